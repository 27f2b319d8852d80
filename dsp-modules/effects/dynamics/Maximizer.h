#pragma once
// "Maximizer": a mastering loudness maximiser. The input is raised by the
// threshold's gain (0 ... +40 dB), its lows can be folded to mono, and it
// runs through a delay line while a gain computer, looking at the newest
// samples, lowers the gain before a peak leaves the line, so that the
// output never passes the ceiling.
//
// Two gain computers, chosen by Latency:
// - Look-ahead (Latency from 10 %): the line is 8 segments of P samples
//   long. Each segment's peak gives a reduction that an eight-stage cascade
//   brings in over the segments it spends in the line, and the gain target
//   moves linearly between segment ends; the gain falls with the target at
//   once and rises again only after a zero crossing, at the release rate.
// - Low latency (under 10 %, a line of 8 samples): a peak hold run backward
//   over the block (and the samples still in the line) gives each sample
//   the largest decayed peak ahead of it; the gain falls to it at once and
//   recovers at the release rate.
// Either way the gain applied to a sample never exceeds
// 1 / (knee + its own peak), so a sample leaving the line stays under the
// ceiling even while a latency change cross-fades between two delays.
//
// Threads: setParameter on the control thread (or the audio thread for
// automation); prepare and process on the audio thread; getData (meters) on
// the user-interface thread.

#include "K7Engine/K7Effect.h"
#include "K7Engine/K7FloatBuffer.h"
#include "K7Engine/K7Relaxed.h"
#include "K7Engine/ParameterDescriptor.h"

#include "common/EffectContract.h"

#include <atomic>

class Maximizer : public K7Effect
{
public:
    enum Parameter { Threshold = 0, Ceiling, LookAhead, Release, Knee, LowMono, ParameterCount };
    enum DataCode : int {
        /// The input peak (0 ... 1), one float; each read moves it 10 % of
        /// the way toward 1e-8.
        InputMeterData = int(qvFourCC("metr")),
        /// The gain reduction since the last read, one float: 1 + 0.2171
        /// ln(smallest gain), i.e. 1 - dB / 40, or 0 at 40 dB and beyond;
        /// 1 without reduction. A read starts a new period.
        ReductionMeterData = int(qvFourCC("met2")),
    };
    static constexpr int CascadeStages = 8;

    Maximizer(qel::INode* parent, qvStreamInfo* streamInfo);
    ~Maximizer() override;

    bool prepare(qvStreamInfo* info) override;
    void setParameter(int index, float value) override;
    const void* getData(int id, int& length) override;

    /// The delay of the audio in samples (8 segments), for tests.
    int delay() const { return CascadeStages * m_segment.get(); }

protected:
    /// Blocks longer than the prepared block size are processed in pieces of
    /// that size.
    void renderBlock(float** in, float** out, int frames, unsigned& flags, int offset) override;

private:
    void apply(int index);
    void applyLatency();
    void rest();
    void beginRamps();
    void renderChunk(float** in, float** out, int frames, int offset);
    int writeInput(float** in, int frames, int offset);
    void holdBackward(int newest, int count);
    template <bool lowLatency>
    void renderOutput(float** out, int frames, int offset, int first);

    // Written by setParameter, read by process at the start of each block.
    K7Ramp m_inputGain;
    K7Ramp m_ceiling;
    K7Ramp m_knee; // 0 hard, 1 soft
    K7RampFlag m_rampFlag;
    K7Relaxed<float> m_lowMonoCoefficient{0.0f};
    K7Relaxed<float> m_releaseCoefficient{1.0f};
    K7Relaxed<int> m_segment{1}; // P
    K7Relaxed<bool> m_lowLatency{true};

    // Audio thread: the delay line (left, right, and each slot's peak, the
    // largest magnitude the gain computer has seen at or after that slot).
    K7FloatBuffer m_left;
    K7FloatBuffer m_right;
    K7FloatBuffer m_peaks;
    int m_length = 0;   // L
    int m_maxBlock = 0;
    int m_write = 0;    // the slot of the next input sample; moves downward
    int m_tapFrom = 0;  // the delay faded from
    int m_tapTo = 0;    // the delay faded to
    float m_fraction = 0.0f;
    float m_side1 = 0.0f, m_side2 = 0.0f; // LF-mono filter
    float m_holdCoefficient = 0.0f;
    // Look-ahead gain computer.
    int m_segmentCount = 0;
    float m_segmentPeak = 0.0f;
    float m_cascade[CascadeStages] = {};
    float m_target = 1.0f; // moves by the slope until it reaches the goal
    float m_slope = 0.0f;
    float m_goal = 1.0f;
    float m_previousMid = 0.0f;
    // Both.
    float m_gain = 1.0f;
    float m_releaseInUse = 0.0f;

    std::atomic<float> m_inputMeter{0.0f};
    std::atomic<float> m_smallestGain{1.0f};
    float m_inputAnswer = 0.0f;     // the reader's copies
    float m_reductionAnswer = 1.0f;
};
