/*
 * Routes each data id to the slot store or to a stop request, and gives the players the timing,
 * sending and queuing they share. A file set on the control thread is converted with the bar in
 * m_fileBarBeats and waits in m_slots until adoptPhrases takes it on the audio thread and tells
 * the player through phrasesReplaced. takeTempo is the one writer of the tempo and of that bar.
 * The send functions pass an event on at once, while the queue functions give it a due frame and
 * an id by which the player knows it when it comes back.
 */
#include "players/PhraseSlotModule.h"

#include "K7Midi/K7MidiEvents.h"
#include "K7Midi/MidiTiming.h"

#include "K7Engine/K7PartEntry.h"
#include "K7Engine/qvParameterType.h"

#include <algorithm>
#include <cstring>

namespace players {

const qvParameterTypeString swingModeType("1/32|1/16/|1/8|1/4");
const qvParameterTypeInt phraseNumberType(0, SlotCount, nullptr, "%d");

namespace {

constexpr uint32_t kStopRequest = 1u << 0;
// In beats, indexed by the step of swingModeType, so both lists need the same order and length:
// "1/8" is step 2 and gives 0.5.
constexpr double kSwingPeriods[] = {0.125, 0.25, 0.5, 1.0};

const char* const kFileIds[SlotCount] = {"Phrase1", "Phrase2", "Phrase3", "Phrase4", "Phrase5", "Phrase6",
                                         "Phrase7", "Phrase8", "Phrase9", "Phrase10", "Phrase11", "Phrase12"};
const char* const kFileLabels[SlotCount] = {"Phrase 1", "Phrase 2", "Phrase 3", "Phrase 4",
                                            "Phrase 5", "Phrase 6", "Phrase 7", "Phrase 8",
                                            "Phrase 9", "Phrase 10", "Phrase 11", "Phrase 12"};
const char* const kNameIds[SlotCount] = {"PhraseName1", "PhraseName2", "PhraseName3", "PhraseName4",
                                         "PhraseName5", "PhraseName6", "PhraseName7", "PhraseName8",
                                         "PhraseName9", "PhraseName10", "PhraseName11", "PhraseName12"};
const char* const kNameLabels[SlotCount] = {
    "PhraseName 1", "PhraseName 2", "PhraseName 3",  "PhraseName 4",  "PhraseName 5",  "PhraseName 6",
    "PhraseName 7", "PhraseName 8", "PhraseName 9", "PhraseName 10", "PhraseName 11", "PhraseName 12"};

// Slot of a data id in the block of rows starting at `first`, or -1 outside it. With first = 5, id
// 5 is slot 0, 16 is slot 11 and 17 is -1.
int slotOf(int id, int first)
{
    return id >= first && id < first + SlotCount ? id - first : -1;
}

} // namespace

std::vector<ParameterDescriptor> slotTable(std::initializer_list<ParameterDescriptor> own)
{
    std::vector<ParameterDescriptor> table(own);
    // Data rows: no type, saved by the patch under their index.
    for (const char* const* ids : {kFileIds, kNameIds}) {
        const char* const* labels = ids == kFileIds ? kFileLabels : kNameLabels;
        // Each row's index is the table's size before it is added, so a player's own rows must be
        // numbered from 0 without gaps. After five own rows, "Phrase1" gets 5 and "PhraseName1"
        // gets 17, which must agree with the Rows given to the constructor.
        for (int n = 0; n < SlotCount; ++n)
            table.push_back({int32_t(table.size()), ids[n], ParameterDescriptor::Ordinary, 0.0f, labels[n], nullptr,
                             nullptr, 0});
    }
    return table;
}

// ---------------------------------------------------------------------------

SoundingNotes::SoundingNotes()
{
    std::fill(std::begin(m_phraseKey), std::end(m_phraseKey), int16_t(-1));
    std::fill(std::begin(m_owner), std::end(m_owner), int16_t(-1));
}

void SoundingNotes::start(int key, int phraseKey, int owner)
{
    if (m_keys.add(key) < 0)
        return;
    // Both arrays are read only for keys listed in m_keys, so entries left from ended notes do no
    // harm and clear() need not reset them.
    m_phraseKey[key] = int16_t(phraseKey);
    m_owner[key] = int16_t(owner);
}

// ---------------------------------------------------------------------------

PhraseSlotModule::PhraseSlotModule(qel::INode* parent, qvStreamInfo* info, PhraseContent content, Rows rows)
    : K7MidiPartArp(parent, info), m_rows(rows), m_slots(content)
{
}

bool PhraseSlotModule::handleData(int id, const void* data, int length)
{
    const int file = slotOf(id, m_rows.firstFile);
    if (file >= 0) {
        // Kept whatever it holds: a file the reader cannot parse plays
        // nothing, and is saved with the patch as it came.
        m_slots.setFile(file, data, length, m_fileBarBeats.load(std::memory_order_relaxed));
        return true;
    }
    const int name = slotOf(id, m_rows.firstName);
    if (name >= 0)
        return m_slots.setName(name, data, length);
    // Only flagged here, since this is the control thread: handleRequests does the stopping.
    if (uint32_t(id) == qvFourCC("stop") || uint32_t(id) == qvFourCC("K7zz")) {
        request(kStopRequest);
        return true;
    }
    return false;
}

const void* PhraseSlotModule::getData(int id, int& length)
{
    length = 0;
    const int file = slotOf(id, m_rows.firstFile);
    if (file >= 0)
        return m_slots.file(file, length);
    const int name = slotOf(id, m_rows.firstName);
    if (name >= 0) {
        // The whole field goes out, padding included; setName stops at the terminator when the row
        // is loaded again.
        length = NameFieldBytes;
        return m_slots.nameField(name);
    }
    return K7MidiPartArp::getData(id, length);
}

void PhraseSlotModule::idle()
{
    m_slots.reclaim();
    K7MidiPartArp::idle();
}

void PhraseSlotModule::handleRequests(uint32_t requests)
{
    if (requests & kStopRequest)
        stopPlaying();
}

void PhraseSlotModule::onQueuePrepare()
{
    takeTempo();
    stopPlaying();
}

void PhraseSlotModule::streamInfoChanged(int flags, double)
{
    takeTempo();
    if (flags & 2)
        stopPlaying();
}

uint32_t PhraseSlotModule::adoptPhrases()
{
    // One bit per slot: new phrases in slots 0 and 3 give 9. The player hears of them in a single
    // call, and not at all when nothing is new.
    const uint32_t taken = m_slots.adopt();
    if (taken)
        phrasesReplaced(taken);
    return taken;
}

void PhraseSlotModule::setSwingMode(float value)
{
    // The clamp keeps a value outside the list from indexing past the four periods.
    m_timing.swingPeriod = kSwingPeriods[std::clamp(swingModeType.toStep(value), 0, 3)];
}

void PhraseSlotModule::takeTempo()
{
    const qvStreamInfo* info = streamInfo();
    // Written as negated comparisons so that a NaN is refused too; the last good timing then stays
    // in force.
    if (!info || !(info->getTempo() > 0.0) || !(info->getBeatsPerSample() > 0.0))
        return;
    // Must come before the new rate is stored: frames already played have to be counted at the old
    // one. At 1/24000 beat per sample 24000 frames are one beat; counted after a change to 1/48000
    // they would become half a beat and the phrase would jump back.
    rebasePlayheads(m_timing.beatsPerSample);
    m_timing.beatsPerSample = info->getBeatsPerSample();
    m_timing.samplesPerBeat = info->getSamplesPerBeat();
    m_fileBarBeats.store(foldBarBeats(info->getBeatsPerBar()), std::memory_order_relaxed);
}

bool PhraseSlotModule::isAllNotesOff(const uint8_t* event)
{
    // The mask drops the channel, so 0xB0 and 0xB5 match alike.
    return (event[0] & 0xF0) == 0xB0 && (event[1] == 120 || event[1] == 123);
}

void PhraseSlotModule::sendNoteOff(int key) const
{
    const K7EngineEvent off(0x80, uint8_t(key), 0);
    send(off.bytes);
}

void PhraseSlotModule::sendAllNotesOff() const
{
    // Only sends: a player that keeps SoundingNotes has to clear them itself, or later note-offs
    // go out for notes already ended.
    const K7EngineEvent off(0xB0, 123, 0);
    send(off.bytes);
}

void PhraseSlotModule::sendPitch(const uint8_t* pitch) const
{
    K7EngineEvent event;
    // Copies up to the due field, so nothing of the queue's own data is taken along. Byte 0 is
    // then set to the pitch kind, whatever the source held there.
    std::memcpy(event.bytes, pitch, offsetof(K7PitchEvent, due));
    event.bytes[0] = uint8_t(K7MidiKind::Pitch);
    send(event.bytes);
}

void PhraseSlotModule::queuePhraseClock(int frame)
{
    K7MarkerEvent clock;
    clock.due = frame;
    clock.id = PhraseClockId;
    enqueue(clock);
}

void PhraseSlotModule::queuePhraseNoteOff(const SlotEvent& noteOff, int frame)
{
    K7RawMidiEvent off;
    off.status = 0x80;
    // The record is laid out as messageEvent writes it: key in byte 1, velocity in byte 2. They
    // come back as event[2] and event[3] in endPhraseNoteOff.
    off.data1 = noteOff.record[1];
    off.data2 = noteOff.record[2];
    off.due = frame;
    off.id = PhraseNoteOffId;
    enqueue(off);
}

void PhraseSlotModule::endPhraseNoteOff(const uint8_t* event, SoundingNotes& sounding) const
{
    const uint8_t velocity = event[3];
    // One phrase note-off can end several notes: if phrase key 40 sounds as 40 and 47, both get a
    // note-off with the file's release velocity. If it sounds nowhere, nothing is sent.
    sounding.endPhraseKey(event[2], [&](int key) {
        const K7EngineEvent off(0x80, uint8_t(key), velocity);
        send(off.bytes);
    });
}

} // namespace players
