#pragma once
// The commands a phrase carries among its notes. A note-on on MIDI channel
// 16 whose key lies in 0x24..0x5F is no note: the phrase player acts on it
// at its time, in the order the phrase lists its events, and never sounds
// it. One table (kCommands in the .cpp) says what each code does; a code it
// leaves empty does nothing. Four kinds:
//
// - variations: the phrase's events on channels 2 to 5 sound only while
//   variation A to D is chosen; events on any other channel always sound;
// - step-pattern presets: one of ten rows of four velocity factors, for the
//   four steps of every four-step unit of the phrase (0 silences the step);
// - octave changes: whole octaves on every note;
// - velocity changes: a share of the written velocity, an offset, and a
//   random spread per note.
//
// What the commands set lasts until the phrase starts again (a new start of
// the arpeggiator, another phrase), not just until the phrase comes round:
// so "next variation" at its start gives each round the next variation.
// Draws come from the engine's generator. Nothing here allocates.
//
// Audio thread only (inside the arpeggiator).

#include <cstdint>

class K7Rand15;

class PlexaPhraseCommands
{
public:
    /// Zero-based channel 15 (MIDI channel 16).
    static constexpr uint8_t CommandStatus = 0x9F;
    static constexpr int FirstCode = 0x24;
    static constexpr int LastCode = 0x5F;
    static constexpr int CodeCount = LastCode - FirstCode + 1;
    static constexpr int VariationCount = 4;
    static constexpr int PresetCount = 10;
    static constexpr int PresetSteps = 4;

    /// What the commands have set; the defaults play the phrase as written.
    struct State
    {
        /// 0..3: variation A..D.
        int variation = 0;
        /// Row of the preset table.
        int preset = 0;
        /// Octaves added to every note, -3..3.
        int octave = 0;
        /// The written velocity in percent, and then added.
        int velocityPercent = 100;
        int velocityOffset = 0;
        /// Each note's velocity moves by a random -12..+12.
        bool humanise = false;
    };

    /// Whether the three bytes are a command (an event never sounded, even
    /// with velocity 0).
    static bool isCommand(const uint8_t message[3]);

    /// Acts on command code `code`; a code without an action, or outside
    /// the range, does nothing.
    void apply(int code, K7Rand15& random);
    /// Whether an event on `channel` (0..15) sounds in the chosen variation.
    bool sounds(int channel) const;
    /// The velocity of a note written at `velocity` (1..127) on `step` of
    /// its four-step unit (0..3); 0 when the step is silenced.
    int velocity(int velocity, int step, K7Rand15& random) const;
    /// Semitones the chosen octave adds.
    int shift() const { return 12 * m_state.octave; }
    void reset() { m_state = State{}; }
    const State& state() const { return m_state; }

private:
    State m_state;
};
