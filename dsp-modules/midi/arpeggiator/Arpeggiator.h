#pragma once
// "Arpeggiator": turns the notes held at its input into a rhythmic run of
// single notes or chord inversions, in free time or on the host's beat
// grid, and sends them, with everything it does not use, to the parts
// nested under it.
//
// A step plays a note (or the whole chord) for half a step, then a note-off
// step ends it and the next step follows half a step later. Synced, steps
// fall on the grid of the step length measured from the bar origin.
//
// Threads: MIDI, blocks and steps on the audio thread (K7MidiPart). "stop"
// arrives on the control thread and acts at the next block. The two status
// answers (getData 17 and "stld") are read on the control thread from
// values the audio thread publishes.

#include "K7Midi/K7MidiPart.h"

#include <atomic>
#include <cstdint>

class Arpeggiator : public K7MidiPart
{
public:
    enum Parameter { Active, Rate, Latch, Retrig, Mode, Octaves, Sync, Scale, ParameterCount };
    enum class PlayMode { Up, Down, UpAndDown, UpThenDown, PlayOrder, Random, Chord };
    enum class Retrigger { Off, FirstNote, EachNote };
    enum class RunState { Stopped, Running, Stopping };

    /// Keys held at once; a further key is ignored.
    static constexpr int MaxHeld = 16;
    /// getData: the step counter (int; -1 while stopped).
    static constexpr int StepData = 17;
    /// getData "stld": the step light (float 0..1), which falls by this
    /// much per poll once nothing plays.
    static constexpr float LightFall = 0.3f;

    Arpeggiator(qel::INode* parent, qvStreamInfo* info);
    ~Arpeggiator() override;

    /// Control thread: StepData and "stld" (each poll of the light clears
    /// the step-played flag); nothing else.
    const void* getData(int id, int& length) override;

    // Audio thread (tests read these on the thread that drives the module).
    RunState runState() const { return m_state; }
    int heldCount() const { return m_held.count; }
    int soundingCount() const { return m_soundingCount; }

protected:
    void render(const K7MidiBlock& block) override;
    bool handleMidi(const uint8_t* event) override;
    /// "stop" (any data): the arpeggio stops at the next block; true.
    bool handleData(int id, const void* data, int length) override;
    void applyParameter(int index, float value) override;
    void handleRequests(uint32_t requests) override;
    void onPrepare() override;

private:
    /// The first 32 bytes of a note event, as instruments receive it.
    struct HeldNote
    {
        uint8_t event[32];
        bool released;
    };

    /// The held keys in arrival order, with an order array sorting them
    /// by key.
    struct HeldList
    {
        HeldNote notes[MaxHeld];
        uint8_t byKey[MaxHeld];
        int count = 0;

        /// True when the list now holds exactly one note.
        bool add(const uint8_t* event, bool dropReleased);
        /// True when the list is now empty (latching only marks the key).
        bool remove(int key, bool latching);
        bool removeReleased();
        void removeAt(int index);
        void clear() { count = 0; }
    };

    struct ScaleChoice
    {
        /// 0 none, 1 major, 2 minor.
        int type = 0;
        int root = 0;
    };

    void handleNote(const uint8_t* event);
    bool handleNoteOff(const uint8_t* event, int key);
    void start();
    void deactivate();
    /// Ends what sounds, or plays the next step; positionBeats is the
    /// step's place on the host's time line.
    void stepAction(double positionBeats);
    void advance();
    void playChord();
    /// Sends a held note with another key; playNote also lists it as
    /// sounding.
    void sendNote(const uint8_t* event, int key);
    void playNote(const uint8_t* event, int key);
    /// The stream's position now (outside the piece loop of a block).
    double nowBeats() const;
    int correctToScale(int key) const;
    int waitToNextAction(double positionBeats, bool firstStep) const;
    void sendController(int controller, int value);
    void announcePlay(bool playing);
    void publish();

    HeldList m_held;
    uint8_t m_sounding[MaxHeld] = {};
    int m_soundingCount = 0;
    RunState m_state = RunState::Stopped;
    int m_index = 0;
    int m_octave = 0;
    int m_direction = 1;
    bool m_restart = false;
    int m_step = -1;
    /// Samples until the next step action.
    int m_wait = 0;

    // Settings (audio thread).
    bool m_active = true;
    bool m_latch = false;
    Retrigger m_retrig = Retrigger::FirstNote;
    PlayMode m_mode = PlayMode::Up;
    int m_octaves = 1;
    bool m_sync = false;
    /// Quarter notes.
    double m_stepLength = 0.25;
    bool m_appliedActive = true;
    bool m_appliedLatch = false;
    bool m_pedal = false;
    ScaleChoice m_pendingScale;
    ScaleChoice m_scale;
    bool m_announced = false;

    // Published by the audio thread for the status answers.
    std::atomic<int> m_shownStep{-1};
    std::atomic<bool> m_shownRunning{false};
    std::atomic<bool> m_shownSounding{false};
    std::atomic<bool> m_stepped{false};
    // Control thread.
    float m_light = 0.0f;
    int32_t m_stepAnswer = -1;
    float m_lightAnswer = 0.0f;
};
