/*
 * Adds the engine's live input, scaled by a smoothed gain, to the effect's own input and removes
 * DC from the sum. A level change sets the gain's target through applyLevel, and renderBlock ramps
 * towards it. The same loop tracks the live signal's peak and hands it to getData behind a
 * release/acquire flag, so the logarithm is taken when the meter is read, not while rendering.
 */
#include "utility/AudioInput.h"

#include "K7Engine/K7Patch.h"
#include "K7Engine/K7StreamManager.h"
#include "utility/UtilityParameterTypes.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr ParameterDescriptor kAudioInputParameters[] = {
    {0, "Level", 0, 0.5f, "Level", &utilBoostLevelType, nullptr, 0},
};
static_assert(sizeof(kAudioInputParameters) / sizeof(kAudioInputParameters[0]) == AudioInput::ParameterCount,
              "one row per parameter");

// DC blocker: a one-pole low-pass at 125 / rate per sample (about 20 Hz)
// subtracted from the signal.
constexpr float kInputDcRate = 125.0f;
constexpr float kInputAudible = 1e-6f;
// Meter: 0.15 ln(peak) + 1, so 1 at full scale and 0 at about -58 dB.
constexpr float kMeterSlope = 0.15f;
// Every surround channel carries signal.
constexpr unsigned kInputSurround = qelPlugin::Layout4 | qelPlugin::Layout5 | qelPlugin::Layout6 | qelPlugin::Layout8;

} // namespace

AudioInput::AudioInput(qel::INode* parent, qvStreamInfo* streamInfo)
    : K7Effect(parent, streamInfo, K7EffectChannels::Layout)
{
    // Without a patch m_streams stays null, and renderBlock then treats the live part of two
    // channels as zero.
    if (K7Patch* patch = k7PatchOf(parent))
        m_streams = patch->streamManager();
    initParameters(kAudioInputParameters, ParameterCount, ParameterCount);
    AudioInput::prepare(streamInfo);
}

AudioInput::~AudioInput() = default;

bool AudioInput::prepare(qvStreamInfo* info)
{
    K7Effect::prepare(info);
    m_dcCoefficient = kInputDcRate * sampleRateReciprocal;
    // The state starts at the guard value that renderBlock adds to every sample, so silent input
    // gives s - state = 0 from the first frame.
    for (float& s : m_dc)
        s = k7DenormalGuard;
    applyLevel();
    m_gain.snap();
    m_peak = 0.0f;
    m_peakWaiting.store(false, std::memory_order_relaxed);
    m_meter = 0.0f;
    return true;
}

void AudioInput::setParameter(int index, float value)
{
    qvDSP::setParameter(index, value);
    if (index == Level)
        applyLevel();
}

void AudioInput::applyLevel()
{
    // 4 v^2: 0.5 is unity, 1 is +12 dB.
    const float v = getParameter(Level);
    m_gain.target = 4.0f * v * v;
}

void AudioInput::renderBlock(float** in, float** out, int frames, unsigned& f, int offset)
{
    int n = 2;
    float** live = nullptr;
    if (m_streams)
        live = m_streams->channelPointers(n);
    n = std::min(n, int(K7Surround::MaxChannels));
    m_gain.begin(smoothingStep);
    float peak = 0.0f;
    for (int c = 0; c < n; ++c) {
        if (!in[c] || !out[c])
            continue;
        const float* x = in[c] + offset;
        float* y = out[c] + offset;
        const float* l = live && live[c] ? live[c] + offset : nullptr;
        // Each channel starts from the same gain, so all follow one ramp; the shared value moves
        // on once, after the loop.
        float gain = m_gain.current;
        float state = m_dc[c];
        for (int i = 0; i < frames; ++i) {
            gain += m_gain.increment;
            const float v = l ? gain * l[i] : 0.0f;
            // Taken before x[i] is added: the meter shows the live input after Level, not the mix.
            peak = std::max(peak, std::fabs(v));
            const float s = v + x[i] + k7DenormalGuard;
            state += (s - state) * m_dcCoefficient;
            y[i] = s - state;
        }
        m_dc[c] = state;
    }
    m_gain.current += m_gain.increment * float(frames);
    if (m_gain.increment == 0.0f)
        m_gain.snap();
    // Stored before the flag is released, so a reader that sees the flag also sees this peak or a
    // later one.
    m_peak = peak;
    m_peakWaiting.store(true, std::memory_order_release);
    if (n > 2 && peak > kInputAudible)
        f |= kInputSurround;
    if (peak > kInputAudible || !(f & qelPlugin::InputSilent))
        f &= ~unsigned(qelPlugin::OutputSilent);
    notify(qvObserver::ModuleEvent, Meter, 0.0f);
}

const void* AudioInput::getData(int id, int& length)
{
    if (id != Meter)
        return K7Effect::getData(id, length);
    // A peak of 0.1 gives 0.15 * -2.303 + 1, about 0.65; peaks above full scale are held at 1.
    if (m_peakWaiting.exchange(false, std::memory_order_acquire))
        m_meter = std::min(1.0f, kMeterSlope * std::log(m_peak.get() + k7DenormalGuard) + 1.0f);
    length = int(sizeof(m_meter));
    return &m_meter;
}
