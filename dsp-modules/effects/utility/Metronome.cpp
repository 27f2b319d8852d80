#include "utility/Metronome.h"

#include "K7Engine/K7Patch.h"
#include "K7Engine/K7StreamManager.h"
#include "common/EffectContract.h"
#include "utility/UtilityParameterTypes.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr ParameterDescriptor kMetronomeParameters[] = {
    {0, "On", 0, 0.0f, "On", &utilOnOffType, nullptr, 0},
    {1, "Level", 0, 0.5f, "Level", &utilLevelType, nullptr, 0},
    {2, "Decay", 0, 0.5f, "Decay", &utilPercentType, nullptr, 0},
    {3, "Pitch", 0, 0.5f, "Pitch", &utilClickPitchType, nullptr, 0},
    {4, "Accent", 0, 0.2f, "Accent Level", &utilPercentType, nullptr, 0},
    {5, "AccentPitch", 0, 0.5f, "Accent Pitch", &utilPercentType, nullptr, 0},
    {6, "OutputBus", 0, 0.0f, "Output Bus", &utilOutputBusType, nullptr, 0},
};
static_assert(sizeof(kMetronomeParameters) / sizeof(kMetronomeParameters[0]) == Metronome::ParameterCount,
              "one row per parameter");

// Under this amplitude the metronome is silent and renders nothing.
constexpr float kClickQuiet = 0.0001f;
// Decay time constant e^(4.5 v - 7) s: 0.9 ms at 0, 8.7 ms at 0.5, 82 ms at 1.
constexpr float kClickDecayBase = 7.0f;
constexpr float kClickDecaySpan = 4.5f;
// The accent is up to two octaves higher: P x 4^-v (ln 4 = 1.3863).
constexpr float kClickAccentOctaves = 1.3863f;
constexpr float kClickAccentShare = 0.7f;
constexpr double kClickFrameAllowance = 1e-6;

} // namespace

Metronome::Metronome(qel::INode* parent, qvStreamInfo* streamInfo) : K7Effect(parent, streamInfo)
{
    if (K7Patch* patch = k7PatchOf(parent)) {
        m_streams = patch->streamManager();
        m_instance = patch->instance();
    }
    initParameters(kMetronomeParameters, ParameterCount, ParameterCount);
    Metronome::prepare(streamInfo);
}

Metronome::~Metronome() = default;

bool Metronome::prepare(qvStreamInfo* info)
{
    K7Effect::prepare(info);
    for (int i = 0; i < ParameterCount; ++i)
        apply(i);
    m_click.amplitude = 0.0f;
    m_click.phase = 0.0f;
    // An active metronome reports itself again.
    m_reportedOn = false;
    return true;
}

void Metronome::setParameter(int index, float value)
{
    qvDSP::setParameter(index, value);
    apply(index);
}

void Metronome::apply(int index)
{
    const float v = getParameter(index);
    switch (index) {
    case On:
        m_on = v >= 0.5f;
        apply(Level);
        break;
    case Level: {
        const float level = getParameter(Level);
        m_amplitude = m_on.get() ? level * level : 0.0f;
        break;
    }
    case Decay: m_decay = std::exp(-std::exp(kClickDecayBase - kClickDecaySpan * v) * sampleRateReciprocal); break;
    case Pitch:
        m_period = sampleRate / utilClickPitchType.toValue(v);
        apply(AccentPitch);
        break;
    case AccentPitch: m_accentPeriod = m_period.get() * std::exp(-kClickAccentOctaves * getParameter(AccentPitch)); break;
    case Accent: m_accent = kClickAccentShare * v; break;
    case OutputBus: m_bus = utilOutputBusType.toStep(v); break;
    default: break;
    }
}

void Metronome::render(float* left, float* right, int frames)
{
    if (std::fabs(m_click.amplitude) > kClickQuiet)
        m_click.addTo(left, right, frames, m_decay.get());
}

void Metronome::renderBlock(float** in, float** out, int frames, unsigned& f, int offset)
{
    for (int c = 0; c < 2; ++c) {
        if (in[c] != out[c])
            std::copy(in[c] + offset, in[c] + offset + frames, out[c] + offset);
    }
    const bool on = m_on.get();
    if (on != m_reportedOn && m_instance) {
        const uint8_t state = on ? 1 : 0;
        m_instance->setData(int(qvFourCC("play")), &state, 1);
    }
    m_reportedOn = on;
    const float amplitude = m_amplitude.get();
    const qvStreamInfo* info = streamInfo();
    if (amplitude < kClickQuiet || !info) {
        m_click.amplitude = 0.0f;
        return;
    }
    float* left = out[0] + offset;
    float* right = out[1] + offset;
    const int bus = m_bus.get();
    if (bus > 0 && m_streams) {
        float** buffers = m_streams->outputBuffers(bus - 1, 2);
        if (!buffers || !buffers[0] || !buffers[1])
            return;
        left = buffers[0] + offset;
        right = buffers[1] + offset;
    } else {
        f &= ~unsigned(qelPlugin::OutputSilent);
    }
    // The next half-beat: d counts half-beats from the bar origin, one
    // sample back so that a click due on this very frame is caught.
    const int halfBeatsPerBar = std::max(1, int(2.0 * info->getBeatsPerBar() + 0.5));
    const double d = 2.0 * (info->position() - info->beatOrigin() - info->beatsPerSample());
    const double next = d >= 0.0 ? std::floor(d) + 1.0 : std::ceil(d);
    // The half-beat lies (next - d) / 2 beats minus the sample taken back
    // ahead of the block's first frame: the click starts on the first frame
    // at or after it (a small allowance keeps a half-beat that falls exactly
    // on a frame on that frame despite rounding).
    const double ahead = (next - d) * 0.5 * info->getSamplesPerBeat() - 1.0;
    const int h = std::max(0, int(std::ceil(ahead - kClickFrameAllowance)));
    const long e = long(next);
    const bool clicks = (halfBeatsPerBar % 2 != 0) || (e % 2 == 0);
    if (!clicks || h >= frames) {
        render(left, right, frames);
        return;
    }
    render(left, right, h);
    const bool downbeat = ((e % halfBeatsPerBar) + halfBeatsPerBar) % halfBeatsPerBar == 0;
    const float accent = m_accent.get();
    m_click.start(amplitude * (downbeat ? 1.0f + accent : 1.0f - accent),
                  downbeat ? m_accentPeriod.get() : m_period.get());
    render(left + h, right + h, frames - h);
}
