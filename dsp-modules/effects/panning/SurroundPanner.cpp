/*
 * Drives a rotating gain matrix for derived classes that supply the gain design and the mixing.
 * Rate and Sync changes become a phase increment per update period, and each update advances the
 * phase, turns it into an angle, asks designGains for targets and spreads the difference over the
 * period. renderBlock cuts the block at these updates and hands the pieces to mix, which must step
 * the gains itself. After silence the gains are set directly instead of glided.
 */
#include "panning/SurroundPanner.h"

#include "panning/PanningCommon.h"
#include "panning/PanningParameterTypes.h"

#include <algorithm>
#include <cmath>

namespace {
// 64 frames at 44.1 kHz.
constexpr double kPannerUpdateSeconds = 0.0014512471;
// Auto rotation direction of each step: Off, Left, Right.
constexpr float kPannerAutoDirection[] = {0.0f, -0.5f, 0.5f};
} // namespace

// The gain count is limited to the size of the gain arrays. prepare is left to the derived
// constructors, because it calls designGains, which is pure virtual at this point.
SurroundPanner::SurroundPanner(qel::INode* parent, qvStreamInfo* streamInfo, const RotationControls& controls,
                               int gainCount)
    : K7Effect(parent, streamInfo, K7EffectChannels::Layout), m_gainCount(std::min(gainCount, int(MaxGains))), m_controls(controls)
{
}

bool SurroundPanner::prepare(qvStreamInfo* info)
{
    K7Effect::prepare(info);
    // Truncated to whole frames and at least 1: 48 kHz gives 69.66, so 69. applyRate below depends
    // on this period.
    m_period = std::max(1, int(kPannerUpdateSeconds * double(sampleRate)));
    m_periodReciprocal = 1.0f / float(m_period);
    m_countdown = 1;
    m_phase = 1.0;
    m_increment = 0.0;
    applyRate();
    designNow();
    m_countdown = 1;
    m_reinitialise = false;
    return true;
}

void SurroundPanner::setParameter(int index, float value)
{
    qvDSP::setParameter(index, value);
    if (index == m_controls.rate) {
        applyRate();
    } else if (index == m_controls.sync) {
        applyRate();
        // The Rate value itself is unchanged, but its descriptor now differs, so observers are
        // told to show it anew.
        notify(qvObserver::ParameterChanged, m_controls.rate, getParameter(m_controls.rate));
    }
}

const ParameterDescriptor* SurroundPanner::getParameterDescriptor(int index) const
{
    if (index == m_controls.rate && m_descriptors && getParameter(m_controls.sync) >= 0.5f)
        return m_controls.syncedRate;
    return qvDSP::getParameterDescriptor(index);
}

void SurroundPanner::streamInfoChanged(int, double)
{
    // Only the synced increment depends on the tempo.
    if (getParameter(m_controls.sync) >= 0.5f)
        applyRate();
}

void SurroundPanner::applyRate()
{
    const float x = getParameter(m_controls.rate);
    const double cycles = panCyclesPerBeat(panNoteValueType.toStep(x));
    m_twiceCycles = 2.0 * cycles;
    const qvStreamInfo* info = streamInfo();
    // One cycle spans 2 units of phase, hence the factor 2. At 1 Hz, 48 kHz and a period of 69
    // frames the increment is 2 / 48000 x 69 = 0.002875.
    if (getParameter(m_controls.sync) >= 0.5f)
        m_increment = info ? 2.0 * cycles * info->beatsPerSample() * double(m_period) : 0.0;
    else
        m_increment = 2.0 * double(panRateType.toValue(x)) / double(sampleRate) * double(m_period);
}

float SurroundPanner::theta()
{
    const float rotate = biPercent(getParameter(m_controls.rotate)) / 100.0f;
    const int step = panAutoType.toStep(getParameter(m_controls.autoRotate));
    const float direction = kPannerAutoDirection[std::max(0, std::min(step, 2))];
    if (direction == 0.0f) {
        // Parking the phase at 1 makes a free-running rotation start near zero offset: the first
        // update after Auto is switched on wraps it to just above -1.
        m_phase = 1.0;
        return rotate;
    }
    return rotate + direction * float(m_phase + 1.0);
}

void SurroundPanner::update()
{
    m_phase += m_increment.get();
    // One subtraction is enough as long as the increment stays below 2.
    if (m_phase > 1.0)
        m_phase -= 2.0;
    float targets[MaxGains];
    designGains(theta(), targets);
    // Measured from the gain actually reached, so rounding errors of earlier glides do not add up.
    for (int k = 0; k < m_gainCount; ++k)
        m_step[k] = (targets[k] - m_gain[k]) * m_periodReciprocal;
}

void SurroundPanner::designNow()
{
    designGains(theta(), m_gain);
    for (int k = 0; k < m_gainCount; ++k)
        m_step[k] = 0.0f;
}

void SurroundPanner::renderBlock(float** in, float** out, int frames, unsigned& f, int offset)
{
    const bool sync = getParameter(m_controls.sync) >= 0.5f && streamInfo();
    if (k7BeginEffectBlock(*this, f, frames) == K7EffectBlock::Silent) {
        if (!sync) {
            // Same speed as in update, scaled to the block. A synced phase needs no such step, as
            // it is recomputed from the song position.
            m_phase += double(frames) * m_increment.get() / double(m_period);
            while (m_phase > 1.0)
                m_phase -= 2.0;
        }
        m_reinitialise = true;
        return;
    }
    const float* x[panning::kFiveOneChannels];
    float* y[panning::kFiveOneChannels];
    for (int c = 0; c < panning::kFiveOneChannels; ++c) {
        if (!in[c] || !out[c])
            return;
        x[c] = in[c] + offset;
        y[c] = out[c] + offset;
    }
    if (sync) {
        const qvStreamInfo* info = streamInfo();
        // At the beat origin the phase is 0, and a quarter cycle later it is 0.5. fmod keeps the
        // sign of its input, so positions before the origin are lifted by 2.
        double p = std::fmod((info->position() - info->beatOrigin()) * m_twiceCycles.get() + 1.0, 2.0);
        if (p < 0.0)
            p += 2.0;
        m_phase = p - 1.0;
    }
    if (m_reinitialise) {
        designNow();
        m_countdown = m_period;
        m_reinitialise = false;
    }
    for (int done = 0; done < frames;) {
        if (m_countdown <= 1) {
            // This frame is the update: the run below takes it and the N - 1
            // after it.
            m_countdown = m_period + 1;
            update();
        }
        // Example with a period of 69 and 512 frames from an update: seven runs of 69, then 29.
        // The countdown stands at 41, so the next block runs 40 frames before updating.
        const int run = std::min(frames - done, m_countdown - 1);
        m_countdown -= run;
        const float* xs[panning::kFiveOneChannels];
        float* ys[panning::kFiveOneChannels];
        for (int c = 0; c < panning::kFiveOneChannels; ++c) {
            xs[c] = x[c] + done;
            ys[c] = y[c] + done;
        }
        mix(xs, ys, run);
        done += run;
    }
    f |= panning::FiveOne;
}
