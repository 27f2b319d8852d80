#pragma once
// What EconomyReverb, SpringReverb and NonLinearReverb share: a stereo
// reverb whose layout or delays change only where nobody hears the switch.
// A change requests a switch (ReverbPendingChange) and may mute the wet
// signal for a while (the mute countdown); the switch happens once the gain
// it hides behind has faded under the module's switch level, or at once in
// silence with the tail spent.
//
// This base runs the block protocol: silence with the tail spent switches
// everything pending, ends the mute, snaps the ramps and flags the output
// silent; a block with sound (or still ringing) runs the tail rule, lets the
// module switch what its faded gains allow, counts the mute down, starts the
// ramps on fresh targets and hands the pair to renderReverb. prepare helpers
// size the input ring the same way in all three.
//
// Threads as K7Effect: setParameter on the control thread (or the audio
// thread, for assignments); prepare and process on the audio thread.

#include "K7Engine/K7Effect.h"
#include "K7Engine/K7FloatBuffer.h"

#include "common/EffectContract.h"
#include "reverb/ReverbBlocks.h"

class SwitchingReverb : public K7Effect
{
public:
    using K7Effect::K7Effect;

protected:
    /// The module's ramps, which the base snaps or starts each block.
    void setRamps(K7Ramp* ramps, int count)
    {
        m_ramps = ramps;
        m_rampCount = count;
    }

    /// Silence with the tail spent: carry out every pending switch now.
    virtual void switchAllPending() = 0;
    /// A block with sound: carry out the pending switches whose gain has
    /// faded under the switch level.
    virtual void switchFadedPending() = 0;
    /// Sets the ramps' targets (a muted or pending change holds its gain at
    /// 0).
    virtual void setGainTargets() = 0;
    virtual void renderReverb(const float* inL, const float* inR, float* outL, float* outR, int frames) = 0;

    /// Sizes `ring` for `seconds` of input at the prepared rate (at least
    /// 2 frames) plus one slot, zeroed, with the write index at 0; answers
    /// the frames it holds.
    int prepareRing(K7FloatBuffer& ring, int32_t& size, int32_t& write, float seconds);
    /// Ends the mute and lands every ramp on its target (prepare).
    void settleGains();
    /// Whether a change of parameter `index` from `previous` is one that a
    /// listener could hear (more than a thousandth).
    bool changedAudibly(int index, float previous) const;

    ReverbMuteCountdown m_mute;

private:
    void renderBlock(float** in, float** out, int frames, unsigned& flags, int offset) final;
    void snapRamps();

    K7Ramp* m_ramps = nullptr;
    int m_rampCount = 0;
};
