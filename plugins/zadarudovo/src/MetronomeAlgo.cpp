#include "MetronomeAlgo.h"

#include "K7Engine/qelPluginInterfaces.h"
#include "K7Engine/qvStreamInfo.h"

#include <algorithm>
#include <cmath>

namespace {

// Under this amplitude a click is over and nothing is rendered.
constexpr float kQuiet = 0.0001f;
// Decay time constant e^(4.5 v - 7) s.
constexpr float kDecayBase = 7.0f;
constexpr float kDecaySpan = 4.5f;
// The normal click's sign changes every rate / 440 samples: 220 Hz.
constexpr float kHalfPeriodPerRate = 0.0022727272f;
// The accent is up to two octaves higher: 4^-v = e^(-1.3863 v).
constexpr float kAccentOctaves = 1.3863f;
constexpr float kAccentShare = 0.7f;
// A boundary within this many frames after a frame starts on that frame:
// far above the rounding of positions in double (under 1e-6 frames even
// after days of playing), far below anything audible.
constexpr double kOnsetAllowance = 1e-3;
// Positions beyond this many eighths are no grid (and would not fit the
// integer the grid counts in).
constexpr double kLargestEighth = 1e15;

} // namespace

MetronomeAlgo::MetronomeAlgo(qvStreamInfo* info) : EffectAlgo(info)
{
    updateRateValues();
}

MetronomeAlgo::~MetronomeAlgo() = default;

bool MetronomeAlgo::prepare(qvStreamInfo* info)
{
    if (!EffectAlgo::prepare(info))
        return false;
    updateRateValues();
    m_click.amplitude = 0.0f;
    m_playing = false;
    return true;
}

void MetronomeAlgo::updateRateValues()
{
    setDecay(m_decaySetting);
    setPitch(0.0f);
    setAccentPitch(m_accentPitchSetting);
}

void MetronomeAlgo::setOn(bool on)
{
    m_on = on;
    setLevel(m_levelSetting);
}

void MetronomeAlgo::setLevel(float level)
{
    m_levelSetting = level;
    m_level = m_on ? level * level : 0.0f;
}

void MetronomeAlgo::setDecay(float decay)
{
    m_decaySetting = decay;
    m_decay = std::exp(-std::exp(kDecayBase - kDecaySpan * decay) * inverseRate);
}

void MetronomeAlgo::setPitch(float)
{
    m_normalHalfPeriod = sampleRate * kHalfPeriodPerRate;
}

void MetronomeAlgo::setAccentPitch(float accentPitch)
{
    m_accentPitchSetting = accentPitch;
    m_accentHalfPeriod = std::exp(-kAccentOctaves * accentPitch) * m_normalHalfPeriod;
}

void MetronomeAlgo::setAccent(float accent)
{
    m_accentAmount = kAccentShare * accent;
}

void MetronomeAlgo::process(float* const* out, int frames, unsigned& flags, int offset)
{
    const qvStreamInfo* info = streamInfo;
    m_playing = m_on && info && info->isPlaying();
    bool wrote = false;
    if (m_playing && m_level < kQuiet) {
        m_click.amplitude = 0.0f;
    } else if (m_playing) {
        bool accent = false;
        const int onset = nextOnset(frames, offset, accent);
        if (onset < 0) {
            wrote = render(out, 0, frames);
        } else {
            wrote = render(out, 0, onset);
            m_click.start((accent ? 1.0f + m_accentAmount : 1.0f - m_accentAmount) * m_level,
                          accent ? m_accentHalfPeriod : m_normalHalfPeriod);
            wrote = render(out, onset, frames - onset) || wrote;
        }
    }
    if (wrote)
        flags &= ~unsigned(qelPlugin::OutputSilent);
    else
        flags |= qelPlugin::OutputSilent;
}

int MetronomeAlgo::nextOnset(int frames, int offset, bool& accent) const
{
    const qvStreamInfo& info = *streamInfo;
    const double numerator = info.signatureNumerator();
    const double denominator = info.signatureDenominator();
    if (!(denominator >= 1.0 && denominator <= 8.0))
        return -1;
    const double eighthsInBar = numerator / denominator * 8.0;
    if (!(eighthsInBar >= 1.0 && eighthsInBar <= kLargestEighth))
        return -1;
    const auto eighthsPerBar = static_cast<long long>(eighthsInBar);
    const auto eighthsPerBeat = static_cast<long long>(8.0 / denominator);
    const double beatsPerSample = info.beatsPerSample();
    const double samplesPerBeat = info.samplesPerBeat();

    // The segment's first frame, in eighths from the bar origin.
    const double first = (info.position() + offset * beatsPerSample - info.beatOrigin()) * 2.0;
    if (!(samplesPerBeat > 0.0 && std::fabs(first) <= kLargestEighth && std::isfinite(beatsPerSample)))
        return -1;
    // The first boundary whose onset is not before this segment: one that
    // lies after the previous frame (less the allowance) starts here.
    const double boundary = std::floor(first - (1.0 - kOnsetAllowance) * 2.0 * beatsPerSample) + 1.0;
    const double ahead = (boundary - first) * 0.5 * samplesPerBeat - kOnsetAllowance;
    if (!(ahead <= double(frames - 1)))
        return -1;
    const auto n = static_cast<long long>(boundary);
    if (n % eighthsPerBeat != 0)
        return -1;
    accent = n % eighthsPerBar == 0;
    return std::max(0, int(std::ceil(ahead)));
}

bool MetronomeAlgo::render(float* const* out, int from, int frames)
{
    if (frames <= 0 || !(std::fabs(m_click.amplitude) > kQuiet))
        return false;
    m_click.addTo(out[0] + from, out[1] + from, frames, m_decay);
    return true;
}
