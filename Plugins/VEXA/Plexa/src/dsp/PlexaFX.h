#pragma once
// An insert effect of the synth, as an Effect element drives it: created by
// code through createFX, then given the tempo, the engine's shared values,
// the sample rate and its twelve parameters, and run in place on
// interleaved stereo frames. The effects themselves derive from FX.
//
// The base does what every effect shares, so an effect only says what it is
// and how it sounds:
// - its parameters: twelve values 0..1, each with a kind that gives the
//   base's name and text (Mix, Sync, Rate, ...); an effect names its own
//   parameters (describe) and overrides the texts that differ;
// - silence and the tail: process checks the caller's silent flag, keeps the
//   tail counter by the effect's pattern (TailPattern) and calls render only
//   while there is something to do, so an effect costs nothing once its tail
//   is over, until sound returns. When the tail runs out the effect is
//   cleared as setSampleRate clears it, so the next sound finds it as a new
//   one would, not with what its buffers and states held below hearing
//   (an owner that stops calling once the effect is quiet would otherwise
//   let that out later, at a time nobody played it);
// - the rate: setSampleRate stores it, lets the effect size and clear its
//   buffers (prepare) and applies the twelve values again, since most
//   coefficients follow the rate. Until prepare has succeeded, process
//   leaves the frames alone.
//
// Threads: an effect is built and configured on the main thread
// (setSampleRate allocates its buffers); once handed to the audio thread,
// only that thread calls it, except during a format change (setSampleRate in
// prepare). process and setParam allocate nothing: the clearing at a tail's
// end prepares the effect again at its own rate, where every buffer keeps
// its memory. Texts are UTF-8 with numbers in the C locale, cut to the
// caller's size and terminated.

#include <cstddef>
#include <cstdint>

class FX
{
public:
    static constexpr int ParameterCount = 12;
    /// Samples an effect keeps processing after its input fell silent,
    /// unless it sets its own: about 4.5 s at 44.1 kHz.
    static constexpr int BaseTail = 200000;
    /// A frame whose |left| + |right| exceeds this is sound to the output
    /// check: -100 dB.
    static constexpr float SoundThreshold = 0.00001f;
    /// Rates an effect accepts (Hz); others are ignored.
    static constexpr float LowestRate = 1000.0f;
    static constexpr float HighestRate = 1000000.0f;

    /// What a parameter is, for the base's name and value text.
    enum class Kind : int32_t {
        None = 0,
        Mix = 1,
        Sync = 2,
        Rate = 3,
        Depth = 4,
        Delay = 5,
        Gain = 6,
        Feedback = 7,
        Phase = 8,
        HFDamp = 9,
    };

    /// How an effect passes a block the caller flags silent while its tail
    /// runs. Either way a silent block passes untouched (and stays flagged)
    /// once the tail counter has run out, and a block of sound loads it.
    enum class TailPattern {
        /// The block is processed and stays flagged silent unless its output
        /// holds sound, which loads the counter again: the effect runs for
        /// its tail after its output fell below SoundThreshold.
        OutputCheck,
        /// The flag is cleared and the block processed: the effect runs for
        /// its tail after its input fell silent, whatever its output.
        Clearing,
    };

    /// How a block begins, before the tail bookkeeping (startBlock).
    enum class BlockStart {
        /// As the caller's flag says.
        AsFlagged,
        /// As sound whatever the flag says: the tail counter is loaded and
        /// the block processed and flagged sound.
        AsSound,
        /// Not at all: the block passes untouched, and the flag and the tail
        /// counter stay as they are.
        Skip,
    };

    virtual ~FX();
    FX(const FX&) = delete;
    FX& operator=(const FX&) = delete;

    /// Stores the rate, sizes and clears the effect's buffers for it (a
    /// buffer keeps its memory when its length stays), clears its states and
    /// its tail countdown and applies its twelve values again: it then
    /// sounds as a new effect would. A rate outside LowestRate..
    /// HighestRate (or NaN) changes nothing.
    void setSampleRate(float rate);
    /// The rate an effect that only shows texts (and is never prepared)
    /// works its texts out for: stored as setSampleRate stores it, nothing
    /// prepared. A rate outside LowestRate..HighestRate changes nothing.
    void setTextRate(float rate);
    /// The engine's block of shared values (its first float the mono pitch,
    /// below -9 while no key is held); it outlives the effect. Null: none.
    virtual void setSharedValues(float* block);
    /// The tempo; a beats-per-sample value at or below 0 counts as 120 BPM.
    virtual void setTempo(float beatsPerMinute, float beatsPerSample);
    /// Processes `count` interleaved stereo frames in place. `silent` says
    /// on entry whether the input is silence and on return whether the
    /// output is (null: sound, and nothing is written back). Does nothing
    /// before a successful setSampleRate.
    void process(float* frames, int count, double songPosition, uint8_t* silent);
    /// Whether the effect runs its tail after the last block: that block
    /// was processed and its tail counter has not run out, so a silent
    /// block after it is processed too (an echo may be on its way through a
    /// quiet stretch). False before the first block, once the tail is over
    /// and while the effect skips its blocks. Audio thread.
    bool ringing() const { return m_ringing; }
    /// Stores value `index` (0..11; others are ignored), limited to 0..1
    /// (NaN to 0), and derives what depends on it.
    void setParam(int index, float value);
    /// Stores all twelve values (each limited as setParam does) and derives
    /// nothing: the next setSampleRate derives them once. An owner building
    /// an effect hands over its values so, instead of having the rate's
    /// preparation derive the effect's own defaults and then each value
    /// derived again.
    void loadParams(const float (&values)[ParameterCount]);
    /// The stored value; 0 for an index outside 0..11.
    float getParam(int index) const;
    /// The name of parameter `index`; index -1 gives the effect's title; ""
    /// for other indexes.
    virtual void paramName(int index, char* out, size_t size) const;
    /// The text of parameter `index`'s current value; "" outside 0..11.
    virtual void paramText(int index, char* out, size_t size) const;

    float sampleRate() const { return m_rate; }
    /// Whether setSampleRate has sized the buffers, so process works.
    bool isPrepared() const { return m_prepared; }
    Kind kind(int index) const;
    TailPattern tailPattern() const { return m_pattern; }
    /// What the tail counter is loaded with, in samples.
    int tailLength() const { return m_tailLength; }

protected:
    /// The base parameters: Mix 0.5, Sync, Rate 0.5, Depth 0.5 (kinds 1..4),
    /// the base tail and `pattern`.
    explicit FX(TailPattern pattern = TailPattern::OutputCheck);

    /// One row of an effect's parameter table.
    struct Parameter
    {
        int index;
        const char* name;
        Kind kind;
        float value;
    };
    /// The effect's title and parameters: those not in `table` have no
    /// name, kind None and value 0.
    void describe(const char* title, const Parameter* table, int count);
    template <int N>
    void describe(const char* title, const Parameter (&table)[N])
    {
        describe(title, table, N);
    }

    /// Sizes and clears the buffers for `rate` and clears the states; false
    /// when a buffer cannot be had. The rate is stored before. Base: true.
    virtual bool prepare(float rate);
    /// Processes `count` frames (at least one) in place.
    virtual void render(float* frames, int count, double songPosition) = 0;
    /// Runs instead of render for a silent block once the tail is over,
    /// which then passes untouched: what must go on without sound (a rotor
    /// that keeps turning), or what an effect clears for the next sound (a
    /// detector's envelope). Base: nothing.
    virtual void idle(int count);
    /// Derives what depends on value `index`, which is stored already.
    virtual void parameterChanged(int index);
    /// Called first in every block of a prepared effect: an effect with
    /// nothing to do skips the block, one that sounds on its own (a held
    /// note ringing through a feedback loop) takes it as sound. Base:
    /// AsFlagged.
    virtual BlockStart startBlock();
    /// While render runs: whether the caller flagged the block's input
    /// silent (the tail pattern may have cleared the flag since).
    bool inputSilent() const { return m_inputSilent; }

    /// What the tail counter is loaded with from now on.
    void setTailLength(int samples) { m_tailLength = samples; }
    /// Samples per beat of the tempo last given; 120 BPM while none (or a
    /// beats-per-sample value at or below 0) was given.
    double samplesPerBeat() const;
    /// A tempo-synced length fitted to `limit`: halved while it exceeds
    /// the limit, at most 32 times, then limited, so that a beat of no time
    /// or of all time never keeps the caller halving for ever.
    static double fitSyncedLength(double length, double limit);
    /// The engine's shared values (null while none were given) and what the
    /// effects read of them.
    const float* sharedValues() const { return m_shared; }
    /// The mono pitch, -10 without shared values.
    float monoPitch() const;
    /// Whether a key is held (the mono pitch above -9).
    bool noteHeld() const { return monoPitch() > -9.0f; }

    float m_rate = 44100.0f;
    float m_invRate = 1.0f / 44100.0f;
    float m_values[ParameterCount] = {};

private:
    void setDefault(int index, Kind kind, float value);
    /// Sizes and clears the buffers for the stored rate, then derives every
    /// value again.
    void restart();

    int32_t m_tailCounter = 0;
    int32_t m_tailLength = BaseTail;
    TailPattern m_pattern;
    bool m_prepared = false;
    bool m_inputSilent = false;
    bool m_ringing = false;
    Kind m_kinds[ParameterCount] = {};
    const char* m_names[ParameterCount] = {};
    const char* m_title = "";
    float* m_shared = nullptr;
    float m_beatsPerSample = 0.0f;
};

/// The factory of the synth's effects. With `menuName`, writes the menu name
/// of `code` (cut to `size`) and creates nothing; without, creates the
/// effect of `code`. Null, and the name left as it was, for a code that has
/// no effect; null also when the memory cannot be had, or for a code whose
/// effect this build does not make yet.
FX* createFX(int code, char* menuName = nullptr, size_t size = 0);

/// One row of createFX's table.
struct FXType
{
    int code;
    const char* menuName;
    /// Null while this build does not make the effect.
    FX* (*create)();
};
/// The table, in code order.
const FXType* fxTypes(int& count);

/// How an engine creates effects: createFX, unless a test gives another.
using PlexaEffectFactory = FX* (*)(int code);
