/*
 * Runs one MIDI module inside a patch, with a capture module nested under it that records what the
 * module sends. Each block or single message is bracketed by beginCall and endCall on the capture,
 * which stamp events with a call number and a frame; the note queries then read that record. The
 * rig's frame counter, the stream info and the capture have to advance together, so blocks go
 * through process(). Helpers build MIDI file bytes, reload a saved patch and play while another
 * thread works.
 */
#include "MidiTestRig.h"

#include "K7Midi/K7MidiModules.h"

#include "K7Engine/K7ModuleRegistry.h"
#include "K7Engine/K7PatchParameters.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <ostream>
#include <thread>

namespace miditest {

bool Captured::isNoteOn() const
{
    // These two status bytes are compared whole and count as note-ons whatever their velocity byte
    // holds.
    if (bytes[0] == 0x10 || bytes[0] == 0x60)
        return true;
    return (bytes[0] & 0xF0) == 0x90 && bytes[2] > 0;
}

bool Captured::isNoteOff() const
{
    // A note-on with velocity 0 is a note-off in MIDI, so 0x91 with velocity 0 lands here and not
    // in isNoteOn().
    return (bytes[0] & 0xF0) == 0x80 || ((bytes[0] & 0xF0) == 0x90 && bytes[2] == 0);
}

// ---------------------------------------------------------------------------

MidiCapture::MidiCapture(qel::INode* parent, qvStreamInfo* info) : qvDSP(parent, info) {}

bool MidiCapture::setData(int id, const void*, int)
{
    return uint32_t(id) == qvFourCC("K7pc");
}

bool MidiCapture::receiveMidi(const uint8_t* event)
{
    if (!event)
        return false;
    Captured c;
    // The frame is the block start plus the pieces already processed: in a block starting at 512,
    // an event arriving after a piece of 100 frames is stamped 612.
    c.frame = m_frame;
    c.call = m_call;
    std::memcpy(c.bytes, event, event[0] == 0x60 ? 52 : 32);
    m_events.push_back(c);
    return true;
}

void MidiCapture::process(float**, float**, int frames, unsigned*, int offset)
{
    m_pieces.push_back({m_call, offset, frames});
    m_positions.push_back(m_streamInfo ? m_streamInfo->getPosition() : 0.0);
    m_frame += frames;
}

void MidiCapture::beginCall(int call, int64_t blockStart)
{
    m_call = call;
    m_frame = blockStart;
}

void MidiCapture::clear()
{
    m_events.clear();
    m_pieces.clear();
    m_positions.clear();
}

void MidiCapture::reserve(std::size_t events)
{
    m_events.reserve(events);
    m_pieces.reserve(events);
    m_positions.reserve(events);
}

// ---------------------------------------------------------------------------

void registerTestModules()
{
    // The static initialiser runs once per process, so every rig can call this without registering
    // the types twice.
    static const bool registered = [] {
        k7RegisterMidiModules();
        registerModule("MidiCapture", &k7CreateModule<MidiCapture>, K7ModuleCategory::Instrument);
        registerModule("TestMidiPart", &k7CreateModule<K7MidiPart>, K7ModuleCategory::MidiProcessor);
        registerModule("TestQueuePart", &k7CreateModule<TestQueuePart>, K7ModuleCategory::MidiProcessor);
        return true;
    }();
    (void)registered;
}

std::string partDocument(const char* type)
{
    return std::string("<K7Part Type=\"") + type + "\" Name=\"" + type + "\"/>";
}

RecordingInstance::RecordingInstance() : qvDSP(nullptr, nullptr)
{
    messages.reserve(MaxMessages);
}

bool RecordingInstance::setData(int id, const void* data, int length)
{
    // Messages past MaxMessages are dropped but still accepted; staying within the reserved
    // capacity means push_back does not reallocate.
    if (int(messages.size()) == MaxMessages)
        return true;
    Message m;
    m.code = uint32_t(id);
    // The full length is kept even though at most 16 bytes are copied: a 40 byte message records
    // length 40 and its first 16 bytes.
    m.length = length;
    if (data)
        std::memcpy(m.data, data, std::size_t(std::clamp(length, 0, 16)));
    messages.push_back(m);
    return true;
}

const void* RecordingInstance::getData(int id, int& length)
{
    length = 0;
    const auto found = answers.find(uint32_t(id));
    if (found == answers.end())
        return nullptr;
    length = int(found->second.size());
    // The pointer leads into the stored answer, so it holds only until that entry is changed or
    // removed.
    return found->second.data();
}

// ---------------------------------------------------------------------------

MidiRig::MidiRig(const char* type, int maxBlock, float rate, RigVoices voices)
{
    registerTestModules();
    m_info.setSampleRate(rate);
    m_info.setBlockSize(maxBlock);
    m_streams.prepare(maxBlock, 2, 0);
    for (int c = 0; c < 8; ++c) {
        m_work[c].assign(std::size_t(maxBlock), 0.0f);
        m_workPointers[c] = m_work[c].data();
    }
    for (int c = 0; c < 2; ++c) {
        m_device[c].assign(std::size_t(maxBlock), 0.0f);
        m_devicePointers[c] = m_device[c].data();
    }
    if (voices == RigVoices::Pool)
        m_pool = std::make_unique<K7VoiceManager>();
    m_patch = std::make_unique<K7Patch>(&m_instance, &m_info, nullptr, m_pool.get(), &m_streams);
    // The order matters: the module under test becomes part 0 and the capture part 1, which
    // setPartChildren() below and capture() rely on.
    for (const char* part : {type, "MidiCapture"}) {
        const std::string doc = partDocument(part);
        m_patch->insertPart(m_patch->partCount(), doc.c_str(), int(doc.size()), K7PartAssignments::Keep);
    }
    // A group keeps the parts its value nests; a MIDI processor nests them all.
    m_patch->setPartChildren(0, 1);
    m_patch->prepare(&m_info);
    // The patch's first block sends its pitch state to the parts: taken
    // here, so that the capture starts with what the module makes.
    unsigned flags = 0;
    m_patch->process(m_workPointers, m_workPointers, 0, &flags, 0);
    capture().clear();
}

MidiRig::~MidiRig() = default;

MidiCapture& MidiRig::capture() const
{
    return *dynamic_cast<MidiCapture*>(m_patch->partModule(1));
}

bool MidiRig::midi(uint8_t status, uint8_t d1, uint8_t d2)
{
    const uint8_t message[3] = {status, d1, d2};
    // Call -1 marks events sent between blocks; they carry the frame at which the next block will
    // start.
    capture().beginCall(-1, m_frame);
    const bool used = m_patch->receiveMidi(message);
    capture().endCall();
    return used;
}

void MidiRig::process(int frames)
{
    // The capture is told the block start before the patch runs, and the counters and stream
    // position move on only afterwards, so modules see the position of the block's start. The
    // buffers hold maxBlock frames, so frames must not exceed that.
    capture().beginCall(m_calls, m_frame);
    m_streams.beginBlock(m_devicePointers, frames, 0);
    unsigned flags = 0;
    m_patch->process(m_workPointers, m_workPointers, frames, &flags, 0);
    m_streams.endBlock(frames, 0);
    capture().endCall();
    ++m_calls;
    m_frame += frames;
    m_info.advance(frames);
}

void MidiRig::run(int64_t frames, int block)
{
    // The last block is cut to what remains: 1000 frames in blocks of 256 run as 256, 256, 256 and
    // 232.
    for (int64_t done = 0; done < frames; done += block)
        process(int(std::min<int64_t>(block, frames - done)));
}

// ---------------------------------------------------------------------------

SmfBuilder& SmfBuilder::header(int format, int tracks, uint8_t division0, uint8_t division1)
{
    const uint8_t h[] = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, uint8_t(format), 0, uint8_t(tracks),
                         division0, division1};
    bytes.insert(bytes.end(), std::begin(h), std::end(h));
    return *this;
}

SmfBuilder& SmfBuilder::track(const std::vector<uint8_t>& events)
{
    const uint32_t n = uint32_t(events.size());
    // The chunk length is big-endian, so 300 bytes are written as 0, 0, 1, 44. The events go in as
    // given, so delta times and the end of track must already be in them.
    const uint8_t h[] = {'M', 'T', 'r', 'k', uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    bytes.insert(bytes.end(), std::begin(h), std::end(h));
    bytes.insert(bytes.end(), events.begin(), events.end());
    return *this;
}

std::ostream& operator<<(std::ostream& out, const NoteAt& n)
{
    return out << (n.on ? "on " : "off ") << n.key << " v" << n.velocity << " @" << n.frame;
}

std::vector<NoteAt> MidiRig::notes(int64_t from) const
{
    std::vector<NoteAt> out;
    for (const Captured& c : capture().events()) {
        if (c.frame < from)
            continue;
        // Events at exactly `from` are included. A note-off is listed with velocity 0, whatever
        // release velocity it carried.
        if (c.isNoteOn())
            out.push_back({true, c.key(), c.frame, c.bytes[2]});
        else if (c.isNoteOff())
            out.push_back({false, c.key(), c.frame, 0});
    }
    return out;
}

std::vector<int64_t> MidiRig::allNotesOff() const
{
    std::vector<int64_t> out;
    for (const Captured& c : capture().events()) {
        if (c.isAllNotesOff())
            out.push_back(c.frame);
    }
    return out;
}

std::unique_ptr<K7Patch> MidiRig::reloadedPatch(K7StreamManager& streams)
{
    int length = 0;
    const char* text = m_patch->getState(&length);
    if (!text)
        return nullptr;
    const std::string document(text, std::size_t(length));
    streams.prepare(256, 2, 0);
    // The new patch is given pointers to the caller's streams and this rig's stream info, so both
    // must outlive it.
    auto loaded = std::make_unique<K7Patch>(nullptr, &m_info, nullptr, nullptr, &streams);
    if (!loaded->setState(document.c_str(), int(document.size()), K7PatchDocument::Scope::WholePatch))
        return nullptr;
    return loaded;
}

void MidiRig::playAlongside(const std::function<void()>& work, int block, int minBlocks)
{
    std::atomic<bool> done{false};
    std::thread worker([&] {
        work();
        done = true;
    });
    // Blocks play on the calling thread until the work is done and at least minBlocks have run:
    // work that ends during block 3 with minBlocks 10 still gets 10 blocks. The flag is atomic
    // because both threads use it.
    for (int blocks = 0; !done || blocks < minBlocks; ++blocks)
        process(block);
    worker.join();
}

std::vector<uint8_t> dataOf(qvDSP& module, int id)
{
    int length = 0;
    const auto* data = static_cast<const uint8_t*>(module.getData(id, length));
    // The bytes are copied, so the result stays valid when the module changes its data; a null
    // pointer or a length of 0 gives an empty vector.
    return data && length > 0 ? std::vector<uint8_t>(data, data + length) : std::vector<uint8_t>();
}

} // namespace miditest
