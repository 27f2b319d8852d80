#pragma once
// "Harmonizer": a pitch shifter played from MIDI. It keeps a one-second
// stereo history of its input and follows the input's pitch period; every
// held note plays a voice (from the engine's voice pool) that repeats
// period-long grains of the history at the note's pitch, relative to note
// 60, with the grain reading speed as a formant control. The input passes
// through at the Thru level.
//
// It follows no tail rule: it never flags its output silent itself, and a
// test tone (Test above 0) replaces the input and keeps it running.
//
// Threads: construction, setParameter, idle and destruction on the control
// thread; prepare, process, receiveMidi and the voice operations
// (stealVoice, voiceTakenAway) on the audio thread. A prepare for a higher
// rate (a format change, or a patch adopted after one) grows the history
// there, which the format change permits, but frees nothing: the block it
// outgrew waits for idle. The analysis ring and the tracker have one size
// at every rate and are sized once, at construction.

#include "K7Dsp/AllpassCrossover.h"
#include "K7Engine/K7Effect.h"
#include "K7Engine/K7Relaxed.h"
#include "K7Engine/K7VoiceManager.h"
#include "K7Engine/K7VoiceUser.h"
#include "K7Samples/K7PitchTracker.h"

#include <atomic>
#include <cstddef>
#include <memory>

class Harmonizer : public K7Effect, public K7VoiceUser
{
public:
    enum Parameter { Thru = 0, Mode, Poly, Formant, KeyFormant, Test, ParameterCount };
    /// Engine event kinds and MIDI status types it answers.
    enum EventType { VoiceStart = 0x10, PitchState = 0x30, NoteOff = 0x80, NoteOn = 0x90, Controller = 0xB0 };

    Harmonizer(qel::INode* parent, qvStreamInfo* streamInfo);
    ~Harmonizer() override;

    bool prepare(qvStreamInfo* info) override;
    /// Frees the history blocks prepare outgrew.
    void idle() override;
    void setParameter(int index, float value) override;
    bool receiveMidi(const uint8_t* event) override;
    /// A voice the patch must give up fades out instead of stopping.
    K7Voice* stealVoice(K7Voice* voice, float* out) override;

    /// The detected period in samples (tests).
    float period() const { return m_period; }
    /// History blocks a prepare outgrew that idle has not freed yet.
    int outgrownBlocks() const { return m_ring.outgrownCount(); }
    float bendFactor() const { return m_bend; }

    /// One read position in the history: a ring index and a fraction.
    struct ReadPosition
    {
        int index;
        float fraction;
    };

    struct Voice : K7Voice
    {
        int note;
        float ratio;
        ReadPosition primary;
        ReadPosition secondary;
        ReadPosition nextStart;
        float crossfade;
        float levelTarget;
        float level;
        float smoothL;
        float smoothR;
    };

protected:
    void renderBlock(float** in, float** out, int frames, unsigned& flags, int offset) override;

private:
    void apply(int index);
    void startNote(const uint8_t* event);
    void releaseNote(int note);
    void releaseEveryVoice();
    /// One sample of the analysis band (the split's low output).
    void analyse(double low);
    /// Renders a voice into the outputs; false once it has faded out.
    bool render(Voice& v, float* outL, float* outR, int frames);
    void readHalfSteps(ReadPosition& p, float step, float& left, float& right) const;
    void moveNextStart(ReadPosition& p) const;

    /// Floats that only grow: a larger size takes a new block (at least
    /// twice the old one, so a few growths cover every rate) and parks the
    /// old one until the control thread frees it.
    class GrowingBlock
    {
    public:
        GrowingBlock() = default;
        GrowingBlock(const GrowingBlock&) = delete;
        GrowingBlock& operator=(const GrowingBlock&) = delete;
        ~GrowingBlock();
        /// Audio or control thread: room for `floats`.
        void reserve(std::size_t floats);
        float* get() const { return m_block.get(); }
        /// Control thread: frees the parked blocks.
        void freeOutgrown();
        /// Blocks waiting to be freed (tests).
        int outgrownCount() const;

    private:
        static constexpr int Parked = 8;
        std::unique_ptr<float[]> m_block;
        std::size_t m_capacity = 0;
        // Exchanged whole: the audio thread parks, the control thread takes.
        std::atomic<float*> m_parked[Parked] = {};
    };

    // The history: 2 floats per frame written backwards, plus a guard frame.
    GrowingBlock m_ring;
    int m_ringFloats = 0;
    int m_write = 0;
    // Pitch analysis on the low band, decimated by A; each value is stored
    // twice, L apart, so that a window of L values never wraps.
    AllpassCrossover m_analysisSplit;
    int m_analysisStep = 1;
    int m_analysisCountdown = 1;
    std::unique_ptr<float[]> m_analysisRing;
    int m_analysisLength = 0;
    int m_analysisWrite = 0;
    K7PitchTracker m_tracker;
    int m_detectCountdown = 1;
    float m_period = 0.0f;

    float m_bend = 1.0f;
    float m_thru = 0.0f;
    double m_testPhase = 0.0;
    float m_levelSmoothing = 0.0f;

    K7Relaxed<float> m_thruTarget{0.0f};
    K7Relaxed<float> m_formant{0.0f};
    K7Relaxed<float> m_keyTracking{1.0f};
    K7Relaxed<double> m_testIncrement{0.0};
};
