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
// Threads as AlgorithmicReverb.

#include "K7Engine/K7FloatBuffer.h"

#include "reverb/AlgorithmicReverb.h"
#include "reverb/ReverbMixDefault.h"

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

class StereoReverb : public AlgorithmicReverb<2, StereoReverbTail>
{
public:
    StereoReverb(qel::INode* parent, qvStreamInfo* streamInfo);
    ~StereoReverb() override;

    bool prepare(qvStreamInfo* info) override;
    /// 'K7zz' tames the running decay; 'TRCC' makes this instance fully wet
    /// and its reset-to-defaults Mix 100 %.
    bool setData(int id, const void* data, int length) override;
    /// The defaults, with Mix at 100 % once this instance took 'TRCC'.
    int resetToDefaults() override;

protected:
    void renderBlock(float** in, float** out, int frames, unsigned& flags, int offset) override;

private:
    void apply(int index) override;
    void render(float** in, float** out, int frames, int offset);

    // B0, B1: the feeds, then the tail, then the wet signal; B2, B3: the
    // reflections.
    K7FloatBuffer m_scratch[4];
    K7Relaxed<float> m_inDirect{1.0f};
    K7Relaxed<float> m_inCross{0.0f};
    ReverbMixDefault m_mixDefault;
};
