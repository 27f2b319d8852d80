/*
 * Decides per block whether a reverb renders or stays silent, and keeps switches ahead of the
 * gains: pending ones are tried against the fades reached by the last block, and only then do the
 * mute and the ramp targets move on.
 */
#include "reverb/SwitchingReverb.h"

#include <algorithm>
#include <cmath>

void SwitchingReverb::renderBlock(float** in, float** out, int frames, unsigned& f, int offset)
{
    const bool inputSilent = (f & qelPlugin::InputSilent) != 0;
    if (inputSilent && tailCountdown <= 0) {
        // Nothing sounds, so there is nothing to fade or to hide: whatever
        // is pending switches at once and the mute is over.
        f |= qelPlugin::OutputSilent;
        switchAllPending();
        m_mute.clear();
        snapRamps();
        return;
    }
    k7BeginEffectBlock(*this, f, frames);

    switchFadedPending();
    m_mute.elapse(frames);
    setGainTargets();
    for (int i = 0; i < m_rampCount; ++i)
        m_ramps[i].begin(smoothingStep);
    renderReverb(in[0] + offset, in[1] + offset, out[0] + offset, out[1] + offset, frames);

    // Sound under a silent input reloads the countdown, so the silent exit above waits for the
    // ringing to die away.
    if (inputSilent && !K7Effect::isSilent(out, frames, offset, 2))
        tailCountdown = tailLength;
}

int SwitchingReverb::prepareRing(K7FloatBuffer& ring, int32_t& size, int32_t& write, float seconds)
{
    // Half a second at 48000 gives 24000 frames in 24001 slots; a time of zero still gives 2 in 3.
    const int frames = std::max(2, int(seconds * sampleRate));
    size = frames + 1;
    ring.resize(size, 0);
    write = 0;
    return frames;
}

void SwitchingReverb::settleGains()
{
    m_mute.clear();
    snapRamps();
}

bool SwitchingReverb::changedAudibly(int index, float previous) const
{
    return std::fabs(getParameter(index) - previous) > 0.001f;
}

void SwitchingReverb::snapRamps()
{
    setGainTargets();
    for (int i = 0; i < m_rampCount; ++i)
        m_ramps[i].snap();
}
