#pragma once
// "ZaxoCompressor": a compressor that works on levels in log2 units (one
// unit = 6.02 dB). The envelope of the louder channel is turned into a level
// through a 4097-entry log2 table, the gain curve is three quadratic
// segments in that domain (flat below the knee, a parabola across it, the
// ratio's line above), and the gain is 2 to the power of the curve plus the
// make-up. The curve's coefficients glide toward new settings in steps
// every 8 samples, so settings change without clicks.
//
// Threads: setParameter on the control thread (or the audio thread for
// automation); prepare and process on the audio thread; getData (meter) on
// the user-interface thread.

#include "K7Engine/K7Effect.h"
#include "K7Engine/K7Relaxed.h"
#include "K7Engine/ParameterDescriptor.h"

#include "dynamics/DynamicsMeters.h"

class ZaxoCompressor : public K7Effect
{
public:
    enum Parameter { Threshold = 0, Ratio, Knee, Attack, Release, Output, ParameterCount };
    enum DataCode : int {
        /// The reduction meter, one float: 1 without reduction, falling by
        /// 0.15 per log2 unit (6 dB) of reduction, 0 at 40 dB and beyond. A
        /// read answers the deepest reduction since the previous read and
        /// starts a new period; a read with no block since answers the same.
        MeterData = int(qvFourCC("metr")),
    };
    /// Entries of the log table past the first: levels 0 ... 1 in 4096 steps.
    static constexpr int LogTableSteps = 4096;

    ZaxoCompressor(qel::INode* parent, qvStreamInfo* streamInfo);
    ~ZaxoCompressor() override;

    bool prepare(qvStreamInfo* info) override;
    void setParameter(int index, float value) override;
    const void* getData(int id, int& length) override;

protected:
    void renderBlock(float** in, float** out, int frames, unsigned& flags, int offset) override;

private:
    // The smoothed values: the make-up, where the knee starts and how wide
    // it is, and the three coefficients (l^2, l, 1) of each segment.
    enum Smoothed {
        MakeUp = 0,
        KneeStart,
        KneeWidth,
        Below0, Below1, Below2,
        Across0, Across1, Across2,
        Above0, Above1, Above2,
        SmoothedCount
    };

    void apply(int index);
    void applyMakeUp();
    void applyCurve();
    float level(float envelope) const;
    void snapSmoothed();

    const float* m_log; // the shared log2 table, LogTableSteps + 1 entries

    K7Relaxed<float> m_targets[SmoothedCount];
    K7Relaxed<float> m_attackCoefficient{1.0f};
    K7Relaxed<float> m_releaseCoefficient{1.0f};

    // Audio thread.
    float m_current[SmoothedCount] = {};
    float m_smoothing = 0.0f; // per step of 8 samples
    int m_countdown = 1;
    float m_envelope = 0.0f;

    DynGainMeter m_meter;
};
