#pragma once
// What the MIDI modules' tests and benchmark build on:
// - "MidiCapture" (instrument): records every event that reaches it, with
//   its frame on the rig's time line, and every piece of audio it is run
//   for; it makes no sound;
// - "TestMidiPart" (MIDI processor): the bare MIDI part base;
// - "TestQueuePart" (MIDI processor): the queue base, which tests fill
//   through queue() on the thread that drives it;
// - MidiRig: a patch on a 44.1 kHz, 120 BPM stream with a module under test
//   and a capture nested under it, optionally under a recording instance,
//   driven block by block as the conductor drives the engine (the position
//   advances by each block).

#include "K7Midi/K7MidiPartArp.h"

#include "K7Engine/K7Patch.h"
#include "K7Engine/K7StreamManager.h"
#include "K7Engine/K7VoiceManager.h"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace miditest {

/// One event at the capture.
struct Captured
{
    /// The rig's frame when it arrived.
    int64_t frame = 0;
    /// The process call of the rig it arrived in (-1: outside one).
    int call = -1;
    uint8_t bytes[52] = {};

    uint8_t kind() const { return bytes[0]; }
    /// Note starts: engine notes and note-ons with a velocity.
    bool isNoteOn() const;
    /// Note ends: note-offs and note-ons of velocity 0.
    bool isNoteOff() const;
    bool isAllNotesOff() const { return (bytes[0] & 0xF0) == 0xB0 && (bytes[1] == 123 || bytes[1] == 120); }
    int key() const { return bytes[1]; }
};

/// One piece of audio a capture was run for.
struct Piece
{
    int call;
    int offset;
    int frames;
};

class MidiCapture : public qvDSP
{
public:
    MidiCapture(qel::INode* parent, qvStreamInfo* info);

    bool setData(int id, const void* data, int length) override;
    bool receiveMidi(const uint8_t* event) override;
    void process(float** in, float** out, int frames, unsigned* flags, int offset) override;

    /// The rig says where its time line stands before each call.
    void beginCall(int call, int64_t blockStart);
    void endCall() { m_call = -1; }

    const std::vector<Captured>& events() const { return m_events; }
    const std::vector<Piece>& pieces() const { return m_pieces; }
    void clear();
    /// Storage for `events` entries, so that recording allocates nothing.
    void reserve(std::size_t events);
    /// The stream position (beats) at the start of each piece.
    const std::vector<double>& piecePositions() const { return m_positions; }

private:
    std::vector<Captured> m_events;
    std::vector<Piece> m_pieces;
    std::vector<double> m_positions;
    int m_call = -1;
    int64_t m_frame = 0;
};

/// The queue base with its queue open to tests.
class TestQueuePart : public K7MidiPartArp
{
public:
    using K7MidiPartArp::K7MidiPartArp;
    bool queue(const uint8_t* event) { return enqueue(event); }
    template <class Event>
    bool queue(const Event& event)
    {
        return enqueue(event);
    }
    void control(K7QueueCommand command, int argument = 0) { queueControl(command, argument); }
};

/// Registers the test types once.
void registerTestModules();

/// A one-line "K7Part" document of a type.
std::string partDocument(const char* type);

/// The messages a module sent to its instance (recorded without
/// allocating, as they come from the audio thread).
class RecordingInstance : public qvDSP
{
public:
    static constexpr int MaxMessages = 4096;
    RecordingInstance();
    bool setData(int id, const void* data, int length) override;
    /// Answers what `answers` holds for the code (nothing when absent).
    const void* getData(int id, int& length) override;

    struct Message
    {
        uint32_t code = 0;
        int length = 0;
        /// The first 16 bytes of the data.
        uint8_t data[16] = {};
    };
    /// Reserved for MaxMessages: recording allocates nothing.
    std::vector<Message> messages;
    /// The instance's answers to its parts' questions; tests fill it before
    /// the parts ask.
    std::map<uint32_t, std::vector<uint8_t>> answers;
};

/// A note start or end at the capture.
struct NoteAt
{
    bool on;
    int key;
    int64_t frame;
    int velocity;
    bool operator==(const NoteAt& o) const
    {
        return on == o.on && key == o.key && frame == o.frame && velocity == o.velocity;
    }
};
std::ostream& operator<<(std::ostream& out, const NoteAt& n);

/// Whether a rig's patch has a voice pool, for instruments nested under the
/// module that sound.
enum class RigVoices { None, Pool };

class MidiRig
{
public:
    /// `type` at part 0 with a capture nested under it; the patch under a
    /// recording instance. maxBlock bounds the block sizes run.
    explicit MidiRig(const char* type, int maxBlock = 1024, float rate = 44100.0f,
                     RigVoices voices = RigVoices::None);
    ~MidiRig();

    qvDSP& module() const { return *m_patch->partModule(0); }
    template <class T>
    T* as() const
    {
        return dynamic_cast<T*>(m_patch->partModule(0));
    }
    MidiCapture& capture() const;
    K7Patch& patch() const { return *m_patch; }
    qvStreamInfo& info() { return m_info; }
    RecordingInstance& instance() { return m_instance; }
    K7StreamManager& streams() { return m_streams; }
    /// The device's output channel (0 left, 1 right) after the last block.
    const std::vector<float>& output(int channel) const { return m_device[channel]; }

    /// A three-byte message at the patch's input, at the current frame.
    bool midi(uint8_t status, uint8_t d1, uint8_t d2);
    bool noteOn(int key, int velocity = 100) { return midi(0x90, uint8_t(key), uint8_t(velocity)); }
    bool noteOff(int key) { return midi(0x80, uint8_t(key), 64); }
    /// One block of `frames`; the position then advances by it.
    void process(int frames);
    /// Blocks of `block` frames up to `frames` frames in all.
    void run(int64_t frames, int block);
    /// Runs `work` on a thread of its own while this thread plays blocks of
    /// `block` frames: at least `minBlocks` of them, and on until the work
    /// has returned; then joins it.
    void playAlongside(const std::function<void()>& work, int block = 128, int minBlocks = 50);
    int64_t now() const { return m_frame; }
    /// Notes at the capture from `from` on (note-ons with their velocity;
    /// note-offs with velocity 0).
    std::vector<NoteAt> notes(int64_t from = 0) const;
    /// Frames of the All Notes Off messages at the capture.
    std::vector<int64_t> allNotesOff() const;
    /// The patch saved whole and loaded into a new patch on `streams`;
    /// null when either step fails.
    std::unique_ptr<K7Patch> reloadedPatch(K7StreamManager& streams);

private:
    qvStreamInfo m_info;
    K7StreamManager m_streams;
    RecordingInstance m_instance;
    std::unique_ptr<K7VoiceManager> m_pool;
    std::unique_ptr<K7Patch> m_patch;
    std::vector<float> m_work[8];
    float* m_workPointers[8] = {};
    std::vector<float> m_device[2];
    float* m_devicePointers[2] = {};
    int64_t m_frame = 0;
    int m_calls = 0;
};

/// A data row's bytes as the module answers them (empty for none).
std::vector<uint8_t> dataOf(qvDSP& module, int id);

/// Standard MIDI File bytes, for the reader's tests.
struct SmfBuilder
{
    std::vector<uint8_t> bytes;

    /// "MThd" with its 6 bytes: format, track count and the two division
    /// bytes as given.
    SmfBuilder& header(int format, int tracks, uint8_t division0, uint8_t division1);
    /// "MTrk" with the length of `events`.
    SmfBuilder& track(const std::vector<uint8_t>& events);
};

} // namespace miditest
