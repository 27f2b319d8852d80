#pragma once
// "SurroundReverb": StereoReverb's blocks widened to the five channels L,
// R, Ls, Rs and C (engine order; the LFE is neither read nor written).
//
//   input spread (each reverb channel hears its own input, its two ring
//   neighbours and the sum of all five) -> five reflection lines with a
//   room table of their own -> five tail chains (StereoReverb's feedback
//   mix plus a fifth chain fed from it) -> per channel reflections/tail
//   balance and high cut -> a two-stage output width (left/right, then
//   front/rear) with a level trim on the four corners -> dry/wet.
//
// Internally the channels run in the order L, R, C, Ls, Rs.
//
// A block whose flags announce fewer than five channels is taken as that
// many buffers: the missing inputs count as silent and only the channels
// the layout has are written, so a stereo host never sees a write past its
// two buffers.
//
// Threads as StereoReverb.

#include "K7Engine/K7FloatBuffer.h"

#include "reverb/AlgorithmicReverb.h"

/// The five-chain tail: C0..C4 for L, R, C, Ls, Rs; s0..s3 as in the
/// stereo tail from o0..o3, and s4 = -(o0 + o1) (o4 takes no part in the
/// feedback).
class SurroundReverbTail : public ReverbTailCore<5>
{
public:
    SurroundReverbTail();

    /// Replaces the five feeds with the tail's outputs.
    void process(float* const* channels, int n);

private:
    template <bool Faded>
    void run(float* const* channels, int n);
};

class SurroundReverb : public AlgorithmicReverb<5, SurroundReverbTail>
{
public:
    /// Rows 0 to 7 are automatable.
    static constexpr int AutomatableCount = InputWidth;
    /// Internal channel order.
    enum Channel { L = 0, R, C, Ls, Rs, Channels };

    SurroundReverb(qel::INode* parent, qvStreamInfo* streamInfo);
    ~SurroundReverb() override;

    bool prepare(qvStreamInfo* info) override;
    /// 'K7zz' tames the running decay; every other code (also 'TRCC') is
    /// refused.
    bool setData(int id, const void* data, int length) override;

protected:
    void renderBlock(float** in, float** out, int frames, unsigned& flags, int offset) override;

private:
    void apply(int index) override;
    /// io: the engine-order channels L, R, Ls, Rs, C; null for a channel the
    /// stream does not have.
    void render(float* const* in, float* const* out, int frames, int offset);

    // 0..4: the feeds, then the tail, then the wet signal (L, R, C, Ls, Rs);
    // 5..9: the reflections.
    K7FloatBuffer m_scratch[2 * Channels];
    // Stand-ins for the channels a stream does not have: a silent input and
    // an output nobody reads.
    K7FloatBuffer m_silence;
    K7FloatBuffer m_discard;
    // Input spread: own channel, ring neighbours, sum of all.
    K7Relaxed<float> m_own{1.0f};
    K7Relaxed<float> m_ring{0.0f};
    K7Relaxed<float> m_sum{0.0f};
    K7Relaxed<float> m_outLevel{1.0f};
};
