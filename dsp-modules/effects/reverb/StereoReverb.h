#pragma once
// "StereoReverb": the library's full algorithmic reverb for two channels.
//
//   input width -> early reflections (pre-delay, eight reflections per
//   channel from 15 room types, and the tail's feed after the reverb delay)
//   -> tail (four chains of six allpass stages with a 4 x 4 feedback mix
//   and three-band decay) -> reflections/tail balance -> high cut ->
//   output width -> dry/wet.
//
// The balances glide; the decay, filter, width and ambience settings apply
// at once; delays, room type and length, room size and density change
// through a 20 ms fade-out, switch and fade-in of the unit concerned, so a
// running tail never clicks (ReverbUnits.h).
//
// Threads: setParameter and setData on the control thread (or the audio
// thread, for assignments); prepare and process on the audio thread.

#include "K7Engine/K7Effect.h"
#include "K7Engine/K7FloatBuffer.h"
#include "K7Engine/K7Relaxed.h"

#include "common/EffectContract.h"
#include "reverb/ReverbMixDefault.h"
#include "reverb/ReverbUnits.h"

/// The stereo tail: chains C0 and C2 take the left feed, C1 and C3 the
/// right; each chain's input adds a feedback signal made from the four
/// previous chain outputs by orthogonal rows of norm sqrt(2), split into
/// three bands with their own gains.
class StereoReverbTail : public ReverbTailCore<4>
{
public:
    StereoReverbTail();

    /// Replaces the feeds left[0..n), right[0..n) with the tail's output.
    void process(float* left, float* right, int n);

private:
    template <bool Faded>
    void run(float* left, float* right, int n);
};

class StereoReverb : public K7Effect
{
public:
    enum Parameter {
        PreDelay = 0,
        ErTailMix,
        RoomSize,
        RevTime,
        RevTimeHigh,
        RevFreqHigh,
        HighCut,
        Mix,
        InputWidth,
        ErType,
        ErLength,
        ReverbDelay,
        Density,
        Ambience,
        RevTimeLow,
        RevFreqLow,
        OutputWidth,
        ParameterCount
    };

    StereoReverb(qel::INode* parent, qvStreamInfo* streamInfo);
    ~StereoReverb() override;

    bool prepare(qvStreamInfo* info) override;
    void setParameter(int index, float value) override;
    void process(float** in, float** out, int frames, unsigned* flags, int offset) override;
    /// 'K7zz' tames the running decay; 'TRCC' makes this instance fully wet
    /// and its reset-to-defaults Mix 100 %.
    bool setData(int id, const void* data, int length) override;
    /// The defaults, with Mix at 100 % once this instance took 'TRCC'.
    int resetToDefaults() override;

    const ReverbReflections<2>& reflections() const { return m_reflections; }
    /// For tests that pause a setter halfway (ReverbReflections).
    ReverbReflections<2>& reflections() { return m_reflections; }
    const StereoReverbTail& tail() const { return m_tail; }
    /// For tests that pause the tail at its fade midpoint.
    StereoReverbTail& tail() { return m_tail; }
    int preparedBlock() const { return m_preparedBlock; }

private:
    enum Gain { Dry = 0, Wet, Early, Late, GainCount };

    void apply(int index);
    void setPrepared(bool prepared);
    void snapGains();
    void render(float** in, float** out, int frames, int offset);

    // B0, B1: the feeds, then the tail, then the wet signal; B2, B3: the
    // reflections.
    K7FloatBuffer m_scratch[4];
    int m_preparedBlock = 0;
    ReverbReflections<2> m_reflections;
    StereoReverbTail m_tail;

    ReverbFilterBank<2> m_highCut;
    K7Relaxed<float> m_highCutA1{0.0f};
    K7Relaxed<float> m_highCutB0{0.0f};
    K7Ramp m_gains[GainCount];
    K7RampFlag m_rampFlag;
    K7Relaxed<float> m_inDirect{1.0f};
    K7Relaxed<float> m_inCross{0.0f};
    K7Relaxed<float> m_outDirect{1.0f};
    K7Relaxed<float> m_outCross{0.0f};
    ReverbMixDefault m_mixDefault;
};
