#pragma once
// The engine's arpeggiator and phrase sequencer: it takes the player's
// notes, sustain and all-notes-off before the engine sees them, and hands
// the engine timed events in their place. The render loop asks it, before
// each stretch of frames, how many frames may be rendered before its next
// event (nextEvent); the event is then played between those frames and the
// rest.
//
// Time is counted in beats on the arpeggiator's own clock, which runs with
// the frames rendered and follows the host's position when the transport
// starts or jumps. A step is either the notes of the mode (at the step
// time) or the note-off of the earliest sounding note (at its off time),
// whichever comes first; a note-off wins a tie, so a note can sound again
// on the next step.
//
// Odd steps are late by swing x step / 3 and the even ones back on the
// grid, so swing 1 makes a triplet feel. Random choices (mode "Random",
// "Rand Seq" rows, the chance of a step, the phrase commands that draw) draw
// from the engine's generator.
//
// In "Elem Seq" the keys below the split key are not the arpeggiator's: they
// go on to the elements as played, and so do their releases, even when the
// split or the mode moved while they were held.
//
// In "Phrase" the phrase's commands (PlexaPhraseCommands.h) are acted on,
// never sounded.
//
// The event queue, the held and sounding lists and the phrase are fixed
// arrays: nothing here allocates.
//
// Audio thread only (the engine's render and MIDI calls).

#include "PlexaPhraseCommands.h"

#include <cstdint>

class K7Rand15;

class QVPlexaArpeggiator
{
public:
    static constexpr int SettingCount = 17;
    static constexpr int StepCount = 16;
    static constexpr int StepFields = 5;
    static constexpr int EventCapacity = 32;
    static constexpr int HeldCapacity = 16;
    static constexpr int SoundingCapacity = 32;
    static constexpr int PhraseCapacity = 1000;

    /// The settings (global parameter 17 + index).
    enum Setting {
        On = 0,
        Hold = 1,
        ModeSetting = 2,
        Octaves = 3,
        /// Rows of the step table the step counter runs through (0: none).
        Rows = 4,
        SyncSetting = 5,
        StepLength = 6,
        Gate = 7,
        Swing = 8,
        /// "Elem Seq": keys below this one (0..128) pass to the elements.
        SplitKey = 9,
        Transpose = 11,
        /// Velocity in 64ths of the played one.
        VelocityScale = 12,
        /// A fixed velocity; 128 ("OFF") plays the scaled one.
        FixedVelocity = 13,
        /// Chance of a step in 127ths. 0 is "always": every engine starts
        /// with it, and so loads every patch that never set it.
        Chance = 14,
        /// Semitones of the phrase's second note (0: none).
        Harmony = 15,
        ScaleKey = 16,
    };
    enum class Mode { Up, Down, UpAndDown, AsPlayed, Random, StepSeq, RandSeq, CtrlSeq, ElemSeq, Phrase };
    enum class Sync { FirstNote, EachNote, BeatSync };
    /// Internal controllers that carry a step-table row to the engine.
    enum RowController { RowValueA = 128, RowValueB = 129, RowIndex = 130 };

    explicit QVPlexaArpeggiator(K7Rand15& random) : m_random(random) {}

    /// Setting `index` (global parameter 17 + index) to the normalised value.
    void setParameter(int index, float value);
    float parameter(int index) const;
    /// Field `field` of step `step` (0..15, 0..4), as the engine derives it.
    void setStep(int step, int field, float value);
    float step(int step, int field) const;

    void setSampleRate(float rate, int maxBlockSize);
    /// Transport flags (bit 0 playing, then the stream's flags: 2 stopped,
    /// 4 started, 8 position jumped), tempo and position in beats.
    void setTransport(uint32_t flags, double tempo, double position);

    /// The phrase "Phrase" mode plays: a phrase block (its size field first)
    /// whose int32 at 496 is the offset of its event list and whose int32
    /// at 500 the event count; each event is a float start and a float
    /// length (in units of four steps) and three MIDI bytes, 12 bytes in
    /// all. A block without events, or whose list does not lie inside it,
    /// leaves no phrase.
    void setPhrase(const uint8_t* block, int size);
    /// Whether `block` (`size` bytes) carries an event list setPhrase
    /// takes: a count above 0 at 500 and a list that lies inside it.
    static bool holdsPhrase(const uint8_t* block, int size);
    int phraseEventCount() const { return m_phraseCount; }
    /// What the phrase's commands have set so far.
    const PlexaPhraseCommands::State& phraseCommands() const { return m_commands.state(); }

    /// Queues `message` to be handed out `frames` frames after the start of
    /// the next nextEvent call; false when the queue is full.
    bool queueEvent(const uint8_t message[3], int frames);
    /// Frames the engine renders before the next event (`frames` when none
    /// falls inside them); when the answer is smaller, `message` (four
    /// bytes: the fourth a note-on's pitch offset in semitones) is the event
    /// to apply after those frames. The clock moves on by the answer.
    int nextEvent(int frames, uint8_t message[4]);
    /// Offers a message the player sent; true when the arpeggiator took it
    /// (and the engine must not play it).
    bool takes(const uint8_t* message);
    /// Whether it holds the notes itself, so that the engine's sustain
    /// pedal leaves them alone.
    bool holdsNotes() const { return m_enabled; }
    /// Whether it has events to come (an idle engine with a running
    /// arpeggiator keeps rendering).
    bool running() const { return m_running || m_queued > 0 || m_timedCount > 0; }

    // For tests.
    int heldCount() const { return m_heldCount; }
    int soundingCount() const { return m_soundingCount; }
    double now() const { return m_now; }
    double stepBeats() const { return m_step; }

private:
    struct Held
    {
        uint8_t note, velocity, down;
    };
    struct Sounding
    {
        double off;
        uint8_t note;
    };
    struct Event
    {
        uint8_t bytes[4];
    };
    struct TimedEvent
    {
        int frame;
        uint8_t message[3];
    };
    struct PhraseEvent
    {
        float start, length;
        uint8_t message[3];
    };

    int setting(int index) const { return m_values[index]; }
    Mode mode() const { return Mode(m_values[ModeSetting]); }
    void applySettings();
    void start();
    /// The pattern from its beginning, its first step at `first`.
    void resync(double first);
    void requestStop();
    void stopNow();
    void compactHeld();
    void clearHeld();
    void sortHeld();
    bool addHeld(uint8_t note, uint8_t velocity);
    void releaseHeld(uint8_t note);
    /// Whether the key is the elements' ("Elem Seq" below the split), as
    /// it was when it went down.
    bool passesOn(const uint8_t* message);
    double stepTime(long index) const;
    /// The time of the next step (or phrase event), note-offs aside.
    double nextStepTime() const;
    double phraseSwing(double t) const;
    void playStep();
    void playArpeggio();
    void playRows(bool randomRow);
    void playElements();
    void playPhrase();
    void queueRow(int row);
    void playNote(int note, int velocity, double off, int pitchOffset = 0);
    void endEarliest();
    bool queue(uint8_t status, uint8_t a, uint8_t b, uint8_t extra = 0);
    bool chancePlays(int velocity);
    int scaledVelocity(int velocity) const;
    int inKey(int note) const;
    double phraseTime(float units) const;

    K7Rand15& m_random;
    float m_settings[SettingCount] = {};
    int m_values[SettingCount] = {};
    float m_steps[StepCount][StepFields] = {};

    // Flags.
    bool m_enabled = false;
    bool m_running = false;
    bool m_heldChanged = false;
    bool m_pedal = false;
    bool m_stopRequested = false;

    /// The held notes in order of arrival, and the same by pitch (kept
    /// along with every change of the first).
    Held m_held[HeldCapacity] = {};
    Held m_byPitch[HeldCapacity] = {};
    int m_heldCount = 0;
    Sounding m_sounding[SoundingCapacity] = {};
    int m_soundingCount = 0;
    Event m_events[EventCapacity] = {};
    int m_firstEvent = 0;
    int m_queued = 0;
    TimedEvent m_timed[EventCapacity] = {};
    int m_timedCount = 0;

    int m_appliedMode = 0;

    // Timing, in beats.
    double m_now = 0.0;
    double m_origin = 0.0;
    long m_gridIndex = 0;
    int m_stepCounter = 0;
    double m_step = 0.25;
    double m_gate = 0.125;
    double m_swing = 0.0;
    double m_beatsPerFrame = 120.0 / 60.0 / 48000.0;
    double m_tempo = 120.0;
    float m_rate = 48000.0f;

    /// Keys that went down below the split, one bit each.
    uint32_t m_passed[4] = {};

    PhraseEvent m_phrase[PhraseCapacity] = {};
    int m_phraseCount = 0;
    int m_phraseIndex = 0;
    double m_phraseLength = 1.0;
    bool m_drumPhrase = false;
    PlexaPhraseCommands m_commands;
};
