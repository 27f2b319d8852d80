#pragma once
// LFOs: ModulatorParams is the parameter block of one LFO with its custom
// shape (the patch has two, the synth modules two more); K7Modulator is the
// per-voice state that plays it, one control tick (32 samples) at a time.
//
// Threads: setParameter and setData run on the control thread or, driven by
// assignments, on the audio thread; prepare, streamInfoChanged, advance and
// every K7Modulator operation run on the audio thread (prepare also while no
// stream runs). Values set from one thread and read on the other are relaxed
// atomics; a shape replaced while a voice walks it may give that voice one
// segment mixed from the old and the new shape, never an index outside it.
// Nothing on the audio thread allocates or locks.

#include "K7Engine/K7Relaxed.h"

#include <cstdint>

class qvParameterType;
class qvStreamInfo;

/// The custom shape blob: an 8-byte header, then `count` points of {phase
/// 0..1, value -1..1} as 32-bit floats. Byte 1 non-zero marks a blob whose
/// floats are stored byte-reversed.
struct K7LfoShapeBlob
{
    static constexpr int MaxPoints = 33;
    static constexpr int HeaderSize = 8;
    static constexpr int PointSize = 8;
    /// setData refuses a shorter blob (the header and two points).
    static constexpr int ShortestTaken = 24;
    static constexpr uint8_t Version = 1;

    uint8_t version;
    uint8_t byteOrder;
    uint8_t marker;    // 33 in the default shape
    uint8_t count;
    uint8_t loopStart;
    uint8_t loopEnd;
    uint8_t steps;     // quantises the random start in step mode
    uint8_t reserved;
    struct Point
    {
        float phase;
        float value;
    } points[MaxPoints];
};
static_assert(sizeof(K7LfoShapeBlob) == K7LfoShapeBlob::HeaderSize
                                          + K7LfoShapeBlob::MaxPoints * K7LfoShapeBlob::PointSize,
              "the blob is its header followed by the points");

class ModulatorParams
{
public:
    /// setParameter indexes (the patch's parameters 47..56 and 60..69).
    enum Index { On = 0, Mode, Sync, Rate, KeyTrig, Delay, Fade, RandomRate, RandomDepth, RandomStart,
                 ParameterCount };
    enum Trigger { TriggerOff = 0, TriggerFirst = 1, TriggerOn = 2 };

    /// Default shape; parameters at their defaults (on, ramp, free, rate 0.5 =
    /// 1 Hz, trigger off, no delay or fade, no spreads), 44.1 kHz stream.
    ModulatorParams();

    /// Control rate = sample rate / 32. Stores the reciprocals and the stream,
    /// clears the phases and recomputes everything that depends on the rate.
    void prepare(float controlRate, qvStreamInfo* streamInfo);
    /// Every change increments the change counter. See the index enum.
    void setParameter(int index, float value);
    float parameter(int index) const;
    /// On a tempo change (0x20) while synced, re-applies the rate.
    void streamInfoChanged(int flags);
    /// Once per block: the transport-locked phase from the song position in
    /// beats since the bar origin, and the free-running phase moved by the
    /// previous block's increment.
    void advance(int frames, double beatPosition);
    /// The type of the Rate parameter: the note-value list while synced,
    /// else the free rate 0.01..20 Hz.
    const qvParameterType* rateType() const;

    /// Installs a shape blob (see K7LfoShapeBlob). A blob that is not version
    /// 1, shorter than 24 bytes, with 0 or more than 33 points, or shorter than
    /// its points installs the default shape and answers false.
    bool setData(const void* blob, int length);
    /// The header and the points in use: 8 + 8 x count bytes, and never
    /// fewer than setData takes (a one-point shape answers the filler point
    /// after its own, so that a saved shape loads back). Control thread.
    const void* getData(int& length) const;
    void setDefaultShape();

    // -- Read by the voices -----------------------------------------------------

    bool isOn() const { return m_on; }
    bool stepMode() const { return m_stepMode; }
    bool isSynced() const { return m_sync; }
    int trigger() const { return m_trigger; }
    /// Rate in Hz after sync.
    double rateHz() const { return m_rateHz; }
    double cyclesPerBeat() const { return m_cyclesPerBeat; }
    /// Phase per control tick and per sample.
    double tickStep() const { return m_tickStep; }
    double sampleStep() const { return m_sampleStep; }
    float delayTicks() const { return m_delayTicks; }
    float fadeCoefficient() const { return m_fadeCoefficient; }
    float randomRateSpread() const { return m_randomRate; }
    float randomDepthSpread() const { return m_randomDepth; }
    float randomStartSpread() const { return m_randomStart; }
    double freePhase() const { return m_freePhase; }
    void resetFreePhase() { m_freePhase = 0.0; }
    double lockedPhase() const { return m_lockedPhase; }
    float controlRate() const { return m_controlRate; }
    uint32_t changeCounter() const { return m_changes; }

    // The live shape. Indexes are limited to the points in use.
    int pointCount() const { return m_count; }
    int loopStart() const { return m_loopStart; }
    int loopEnd() const { return m_loopEnd; }
    int shapeSteps() const { return m_steps; }
    float pointPhase(int i) const { return m_phases[i]; }
    float pointValue(int i) const { return m_values[i]; }

private:
    void applyRate();
    void applyDelayAndFade();
    void installShape(const K7LfoShapeBlob& shape);

    // Parameters as set (normalised) and what they give.
    K7Relaxed<float> m_raw[ParameterCount];
    K7Relaxed<bool> m_on{true};
    K7Relaxed<bool> m_stepMode{false};
    K7Relaxed<bool> m_sync{false};
    K7Relaxed<int> m_trigger{TriggerOff};
    K7Relaxed<float> m_delayTicks{0.0f};
    K7Relaxed<float> m_fadeCoefficient{1.0f};
    K7Relaxed<float> m_randomRate{0.0f};
    K7Relaxed<float> m_randomDepth{0.0f};
    K7Relaxed<float> m_randomStart{0.0f};
    K7Relaxed<double> m_cyclesPerBeat{1.0};
    K7Relaxed<double> m_rateHz{1.0};
    K7Relaxed<double> m_tickStep{0.0};
    K7Relaxed<double> m_sampleStep{0.0};
    K7Relaxed<uint32_t> m_changes{0};

    // Control rate (sample rate / 32) and stream.
    K7Relaxed<float> m_controlRate{44100.0f / 32.0f};
    K7Relaxed<qvStreamInfo*> m_streamInfo{nullptr};

    // Phases, audio thread.
    double m_freePhase = 0.0;
    double m_increment = 0.0;
    double m_lockedPhase = 0.0;

    // The live shape, read by the voices.
    K7Relaxed<int> m_count{0};
    K7Relaxed<int> m_loopStart{0};
    K7Relaxed<int> m_loopEnd{0};
    K7Relaxed<int> m_steps{0};
    K7Relaxed<float> m_phases[K7LfoShapeBlob::MaxPoints];
    K7Relaxed<float> m_values[K7LfoShapeBlob::MaxPoints];

    // The installed blob as getData answers it, control thread.
    K7LfoShapeBlob m_blob;
};

/// One voice's LFO. start at note-on, update once per block, tick once per
/// control tick, release at note-off.
class K7Modulator
{
public:
    K7Modulator() = default;

    /// Starts playing `params` for a new note; firstNote resets the
    /// free-running phase of a "1st"-triggered LFO. Answers the first output
    /// (value times gain).
    float start(ModulatorParams* params, bool firstNote);
    /// Follows parameter changes: a moved change counter recomputes the tick
    /// step and switches the gain off (LFO off) or to 1 (LFO on without a
    /// running fade).
    void update();
    /// One control tick; rateFactor scales this tick's step (rate
    /// modulation). Answers the output times the gain.
    float tick(float rateFactor = 1.0f);
    /// Moves on when the remaining distance of the segment is used up.
    void nextSegment();
    /// Note-off: when a point follows the loop end, holds that point's value.
    void release();

    float value() const { return m_output; }
    float gain() const { return m_gain < 0.0f ? 0.0f : m_gain > 1.0f ? 1.0f : m_gain; }
    float output() const { return m_output * gain(); }
    int segment() const { return m_segment; }
    double remaining() const { return m_remaining; }
    float rateFactor() const { return m_rateFactor; }
    float depthFactor() const { return m_depthFactor; }

private:
    void enterSegment(int i);
    void hold(int point);
    void drawFactors();
    float valueAt(int point) const;

    ModulatorParams* m_params = nullptr;
    float m_output = 0.0f;
    float m_end = 0.0f;        // ramp mode: the value at the segment's end
    float m_slope = 0.0f;      // output change per unit of remaining distance
    double m_remaining = 0.0;  // phase left in the current segment
    double m_tickStep = 0.0;
    int m_segment = 0;
    float m_rateFactor = 1.0f;
    float m_depthFactor = 1.0f;
    float m_gain = 1.0f;
    float m_gainStep = 0.0f;
    bool m_held = false;
    bool m_released = false;
    uint32_t m_changesSeen = 0;
};
