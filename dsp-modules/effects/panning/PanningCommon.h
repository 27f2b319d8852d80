#pragma once
// What the channel-handling modules share: the channel-presence bits of the
// flags word, the tail rule of the matrix modules (which finish a pending
// ramp even in silence), the pan kernel and the five-speaker placement.
//
// Buffers. The modules that reach beyond the stereo pair read and write the
// engine's channels in engine order (L, R, Ls, Rs, C, LFE, two extras): a
// patch runs its parts on its working buffers, which always hold all eight
// channels, so those pointers are there whatever the layout bits say. The
// layout bits say which of them carry signal.

#include "K7Engine/K7Effect.h"

#include "common/EffectContract.h"

namespace panning {

/// Presence bits of the flags word.
enum Presence : unsigned {
    SurroundPair = 0x100000u,
    Centre = 0x200000u,
    Lfe = 0x400000u,
    ExtraPair = 0x800000u,
    AllPresence = 0xf00000u,
    /// Five channels plus the LFE.
    FiveOne = SurroundPair | Centre | Lfe,
};

/// Channels of a 5.1 signal in engine order.
constexpr int kFiveOneChannels = 6;

/// The tail rule with one difference from the contract's: with the input
/// silent and the tail run out, a module whose ramp is still pending renders
/// the block in full (the output-silent flag set all the same), so that the
/// ramp ends where it was going.
inline K7EffectBlock beginMatrixBlock(K7Effect& effect, unsigned& flags, int frames, bool rampPending)
{
    if ((flags & qelPlugin::InputSilent) && effect.tailCountdown <= 0) {
        flags |= qelPlugin::OutputSilent;
        return rampPending ? K7EffectBlock::Render : K7EffectBlock::Silent;
    }
    return k7BeginEffectBlock(effect, flags, frames);
}

/// The pan kernel: 1 - 1.225 x^2 + 0.225 x^4 inside |x| < 1, else 0; k(0) =
/// 1, k(0.5) = 0.708 (-3 dB), k(1) = 0, with a flat top and a soft foot.
inline float panKernel(float x)
{
    const float x2 = x * x;
    return x2 < 1.0f ? 1.0f - 1.225f * x2 + 0.225f * x2 * x2 : 0.0f;
}

/// Speakers on the placement circle, clockwise at fifths of a turn.
constexpr int kCircleSpeakers = 5;
/// A speaker that gets nothing still gets this, so gains never reach zero.
constexpr float kPlacementFloor = 1e-15f;

/// Places a source at turn p with amplitude a: the two speakers either side
/// of it share it through the kernel (0.708 a each midway), every other one
/// gets the floor.
void place(float p, float a, float speakers[kCircleSpeakers]);

} // namespace panning
