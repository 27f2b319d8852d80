/*
 * Collects the peak levels of a patch's output for its level meters. update() folds the channels
 * of an audio block into the shared left, right and centre peaks, which stay in m_peaks until a
 * reader takes them and leaves zero behind. takeOutput() and takeStereo() turn the taken peaks
 * into display values on a logarithmic scale. Taking empties the store, so two readers of one
 * object would split the peaks between them.
 */
#include "K7Engine/K7PatchMeters.h"

#include "K7Engine/K7PausePoint.h"
#include "K7Engine/K7Surround.h"

#include <algorithm>
#include <cmath>

void K7PatchMeters::update(float** buffers, int frames, int offset, int channels)
{
    static constexpr int kGroup[K7Surround::MaxChannels] = {Left,   Right,  Left, Right,
                                                            Centre, Centre, Left, Right};
    float peaks[Groups] = {m_peaks[Left], m_peaks[Right], m_peaks[Centre]};
    for (int c = 0; c < std::min(channels, int(K7Surround::MaxChannels)); ++c) {
        const float* samples = buffers[c];
        if (!samples)
            continue;
        float& peak = peaks[kGroup[c]];
        for (int i = 2; i < frames; i <<= 1) {
            const float v = std::fabs(samples[offset + i]);
            if (v > peak)
                peak = v;
        }
    }
    for (int g = 0; g < Groups; ++g)
        m_peaks[g] = peaks[g];
}

float K7PatchMeters::take(Group group)
{
    // Read and reset in one step: a peak the audio thread stores between a
    // read and a separate reset would be wiped unseen.
    return m_peaks[group].exchange(0.0f);
}

float K7PatchMeters::takeOutput()
{
    const float left = take(Left), right = take(Right), centre = take(Centre);
    K7Pause::pass(K7PausePoint::MetersTaken, this);
    return meterValue(std::max(left, std::max(right, centre)));
}

void K7PatchMeters::takeStereo(float pan, float& left, float& right)
{
    const float l = take(Left), r = take(Right), centre = take(Centre);
    K7Pause::pass(K7PausePoint::MetersTaken, this);
    // The centre peak reaches both sides unpanned: pan 0.25 scales left by 0.75 and right by 0.25.
    left = meterValue(std::max(l * (1.0f - pan), centre));
    right = meterValue(std::max(r * pan, centre));
}

void K7PatchMeters::reset()
{
    for (auto& peak : m_peaks)
        peak = 0.0f;
}

float K7PatchMeters::meterValue(float peak)
{
    // The threshold keeps the logarithm away from zero. A peak of 1 gives 1, and 0.1 gives about
    // 0.68.
    return peak < 1e-6f ? 0.0f : 1.0f + 0.14f * std::log(peak);
}
