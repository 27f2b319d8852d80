/*
 * Gives a stereo pair a moving vowel colour: one lattice filters both channels while its
 * coefficients glide towards table entries. setParameter and prepare turn control values into
 * working numbers through apply(); renderBlock cuts each block at tick boundaries and lets tick()
 * move the filter before the tick's own sample passes it. tick() adds the LFO, the Vowel control
 * and an input envelope into one circular position in the table. With sync on, followSong sets the
 * LFO phase from the song position before a block is rendered.
 */
#include "voice/TalkBox.h"

#include "modulation/ModulationParameterTypes.h"
#include "voice/VoiceParameterTypes.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr ParameterDescriptor kTalkBoxParameters[] = {
    {0, "Vowel", 0, 0.3f, "Vowel", &voxVowelType, nullptr, 0},
    {1, "Formant", 0, 0.5f, "Formant Shift", &voxFormantType, nullptr, 0},
    {2, "LfoSync", 0, 0.0f, "LFO Sync", &voxOnOffType, nullptr, 0},
    {3, "LfoRate", 0, 0.5f, "LFO Rate", &modLfoRateType, nullptr, 0},
    {4, "LfoWave", 0, 0.0f, "LFO Wave", &voxLfoWaveType, nullptr, 0},
    {5, "LfoDepth", 0, 0.5f, "LFO Depth", &voxBiPercentType, nullptr, 0},
    {6, "EnvThresh", 0, 0.5f, "Env Thresh", &voxThresholdType, nullptr, 0},
    {7, "EnvAttack", 0, 0.33f, "Env Attack", &voxEnvelopeTimeType, nullptr, 0},
    {8, "EnvRelease", 0, 0.33f, "Env Release", &voxEnvelopeTimeType, nullptr, 0},
    {9, "EnvDepth", 0, 0.5f, "Env Depth", &voxBiPercentType, nullptr, 0},
    {10, "Mix", 0, 1.0f, "Mix", &voxPercentType, nullptr, 0},
};
static_assert(sizeof(kTalkBoxParameters) / sizeof(kTalkBoxParameters[0]) == TalkBox::ParameterCount,
              "one row per parameter");
constexpr ParameterDescriptor kTalkBoxSyncedRate = {3, "LfoRate", 0, 0.5f, "LFO Rate", &modNoteValueType,
                                                    nullptr, 0};

// The lattices run at most at 64 kHz; above, the state sets double.
constexpr float kTalkBoxTopRate = 64000.0f;
// prepare doubles this once per halving of the rate: 96 kHz halves to 48 kHz with 6 sets, 192 kHz
// takes two halvings and gets 12.
constexpr int kTalkBoxBaseSets = 3;
// Above this (halved) rate the coefficient stretch is 0.91875.
constexpr float kTalkBoxHighRate = 46000.0f;
constexpr float kTalkBoxHighStretch = 0.91875f;
// Modulation ticks every 0.73 ms.
constexpr float kTalkBoxTick = 0.00073f;
// The working filter glides by 1000 / rate per tick.
constexpr float kTalkBoxGlideHz = 1000.0f;
constexpr uint16_t kTalkBoxDitherSeed = 9999;
constexpr uint32_t kTalkBoxLfoSeed = 1;
// The envelope's goal under this is the envelope's floor.
constexpr float kTalkBoxEnvelopeFloor = 1e-8f;
// A synced phase more than this below the last one has wrapped inside the
// block: it goes on above 1 instead of jumping back.
constexpr double kTalkBoxWrapJump = 0.9;

} // namespace

// Sine is two parabolas that meet at 0.5: phase 0 gives 0.5, 0.25 gives 1, 0.5 gives 0.5 again and
// 0.75 gives 0.
float TalkBox::Lfo::value() const
{
    const float p = float(phase);
    switch (wave) {
    case Wave::Sine: return p < 0.5f ? 1.0f - 8.0f * (p - 0.25f) * (p - 0.25f) : 8.0f * (p - 0.75f) * (p - 0.75f);
    case Wave::Tri: return p < 0.5f ? 2.0f * p : 2.0f - 2.0f * p;
    case Wave::Saw: return p;
    case Wave::Square: return p < 0.5f ? 1.0f : 0.0f;
    case Wave::SampleAndHold: return current;
    // Slides from previous at phase 0 to current at phase 1; since step() moves current into
    // previous on a wrap, the output has no jump there.
    case Wave::Random: return (1.0f - p) * (previous - current) + current;
    }
    return 0.0f;
}

float TalkBox::Lfo::step(K7Rand15& random)
{
    phase += increment;
    if (phase > 1.0) {
        phase -= 1.0;
        previous = current;
        current = random.nextUnipolar();
    }
    return value();
}

TalkBox::TalkBox(qel::INode* parent, qvStreamInfo* streamInfo) : K7Effect(parent, streamInfo)
{
    initParameters(kTalkBoxParameters, ParameterCount, ParameterCount);
    TalkBox::prepare(streamInfo);
    m_position = getParameter(Vowel);
}

TalkBox::~TalkBox() = default;

bool TalkBox::prepare(qvStreamInfo* info)
{
    K7Effect::prepare(info);
    float rate = sampleRate;
    m_sets = kTalkBoxBaseSets;
    while (rate > kTalkBoxTopRate) {
        rate *= 0.5f;
        m_sets *= 2;
    }
    m_highRate = rate > kTalkBoxHighRate;
    m_dither.setSeed(kTalkBoxDitherSeed);
    m_lfoRandom.setSeed(kTalkBoxLfoSeed);
    m_lfo = Lfo();
    m_glide = kTalkBoxGlideHz * sampleRateReciprocal;
    m_peak = m_envelope = 0.0f;
    // At 48 kHz, 0.00073 * 48000 = 35.04 gives 35 samples; the floor of 1 keeps the division by
    // m_tickLength in renderBlock valid.
    m_tickLength = std::max(1, int(kTalkBoxTick * sampleRate));
    m_tickCountdown = 1;
    // Comes after the tick length and m_highRate are set, because the LFO increment and the
    // formant stretch are derived from them.
    for (int i = 0; i < ParameterCount; ++i)
        apply(i);
    // The filter starts on the chosen vowel instead of gliding there: Vowel 0.3 gives int(12.6) =
    // entry 12, and Vowel 1 gives 42, which wraps to entry 0.
    int entry = int(float(TalkBoxVowelEntries) * getParameter(Vowel));
    if (entry >= TalkBoxVowelEntries)
        entry = 0;
    std::copy(kTalkBoxVowels[entry], kTalkBoxVowels[entry] + TalkBoxVowelValues, m_working);
    m_lattice.configure(m_working + 1, TalkBoxVowelOrder, m_working, 2 * m_sets);
    m_lattice.clear();
    m_mix.snap();
    return true;
}

void TalkBox::setParameter(int index, float value)
{
    qvDSP::setParameter(index, value);
    apply(index);
    // Sync changes how LFO Rate is displayed, so observers are told about that parameter although
    // its value stayed the same.
    if (index == LfoSync)
        notify(qvObserver::ParameterChanged, LfoRate, getParameter(LfoRate));
}

void TalkBox::applyRate()
{
    const float x = getParameter(LfoRate);
    const double cycles = modCyclesPerBeat(modNoteValueType.toStep(x) - modNoteValueType.stepOffset());
    m_cyclesPerBeat = cycles;
    const qvStreamInfo* info = streamInfo();
    double perSample = 0.0;
    if (m_sync.get())
        perSample = info ? cycles * info->beatsPerSample() : 0.0;
    else
        perSample = double(modLfoRateType.toValue(x)) / double(sampleRate);
    const Wave wave = Wave(m_wave.get());
    // The two random waves draw one value per wrap; at double speed that makes two values per
    // nominal cycle.
    const double doubling = (wave == Wave::SampleAndHold || wave == Wave::Random) ? 2.0 : 1.0;
    m_increment = perSample * double(m_tickLength) * doubling;
}

void TalkBox::apply(int index)
{
    const float x = getParameter(index);
    switch (index) {
    case Vowel: m_vowelBase = x; break;
    // 0.5 is neutral, 0.66 * 0.5 + 0.67 = 1; the ends give 0.67 and 1.33.
    case Formant: m_stretch = (m_highRate ? kTalkBoxHighStretch : 1.0f) * (0.66f * x + 0.67f); break;
    case LfoSync:
        m_sync = voxOnOffType.toStep(x) - voxOnOffType.stepOffset() != 0;
        applyRate();
        break;
    case LfoRate: applyRate(); break;
    case LfoWave:
        m_wave = voxLfoWaveType.toStep(x) - voxLfoWaveType.stepOffset();
        applyRate();
        break;
    case LfoDepth: m_lfoDepth = 4.0f * (x - 0.5f) * std::fabs(x - 0.5f); break;
    case EnvThresh: m_threshold = std::exp(6.9f * (x - 1.0f)); break;
    case EnvAttack: m_attack = 1.0f - std::exp(-std::exp(10.0f - 9.0f * x) * sampleRateReciprocal); break;
    case EnvRelease: m_release = 1.0f - std::exp(-std::exp(10.0f - 9.0f * x) * sampleRateReciprocal); break;
    case EnvDepth: {
        const float goal = x - 0.5f;
        m_envelopeGoal = std::fabs(goal) < kTalkBoxEnvelopeFloor ? kTalkBoxEnvelopeFloor : goal;
        break;
    }
    case Mix: m_mix.target = 2.0f * x - x * x; break;
    default: break;
    }
}

const ParameterDescriptor* TalkBox::getParameterDescriptor(int index) const
{
    if (index == LfoRate && m_descriptors && getParameter(LfoSync) >= 0.5f)
        return &kTalkBoxSyncedRate;
    return qvDSP::getParameterDescriptor(index);
}

void TalkBox::streamInfoChanged(int, double)
{
    if (m_sync.get())
        applyRate();
}

const void* TalkBox::getData(int id, int& length)
{
    if (id == VowelPositionData) {
        m_positionAnswer = m_position.get();
        length = int(sizeof(float));
        return &m_positionAnswer;
    }
    return K7Effect::getData(id, length);
}

void TalkBox::followSong()
{
    const qvStreamInfo* info = streamInfo();
    if (!info)
        return;
    double p = std::fmod(1.0 + (info->position() - info->beatOrigin()) * m_cyclesPerBeat.get(), 1.0);
    if (p < 0.0)
        p += 1.0;
    // A last phase of 0.97 and a new one of 0.02 give 1.02: step() then sees a value above 1,
    // wraps it and draws the next held value.
    if (m_lfo.wave != Wave::Random && p < m_lfo.phase - kTalkBoxWrapJump)
        p += 1.0;
    m_lfo.phase = p;
}

void TalkBox::tick()
{
    // A peak above the threshold pulls the envelope to the floor near 0 at the attack speed;
    // otherwise it moves to the depth goal at the release speed. So quiet input, not loud, shifts
    // the vowel.
    if (m_threshold.get() < m_peak) {
        const float attack = m_attack.get();
        // Weak peaks slow the attack: below 0.25 the speed shrinks in proportion, so a peak of 0.1
        // moves at 0.4 of it.
        m_envelope += std::min(attack, 4.0f * m_peak * attack) * (kTalkBoxEnvelopeFloor - m_envelope);
    } else {
        m_envelope += (m_envelopeGoal.get() - m_envelope) * m_release.get();
    }
    m_peak *= 0.9f;
    const float lfo = m_lfo.step(m_lfoRandom);
    // The 8 keeps the sum positive when depth and envelope are negative, so fmod wraps it as a
    // circle: 1.2 becomes 0.2.
    const float position = std::fmod(lfo * m_lfoDepth.get() + m_vowelBase.get() + m_envelope + 8.0f, 1.0f);
    m_position = position;

    // The entry: the nearer of the two around the position, by dither.
    const float p = float(TalkBoxVowelEntries) * position;
    // At 12.6, entry 13 is picked when the dither falls below 0.6, otherwise 12; the glide
    // averages the picks into a filter between the two. Above 41 the upper neighbour is entry 0.
    int entry = int(p);
    if (m_dither.nextUnipolar() < p - float(entry))
        ++entry;
    if (entry >= TalkBoxVowelEntries)
        entry = 0;
    const float* target = kTalkBoxVowels[entry];
    m_working[0] += (target[0] - m_working[0]) * m_glide;
    // Coefficient j reads the table stretched by the formant shift.
    const float stretch = m_stretch.get();
    for (int j = 0; j < TalkBoxVowelOrder; ++j) {
        // With stretch 0.83, coefficient 10 reads position 8.3: 0.7 of table coefficient 8 and 0.3
        // of 9. Reads past the last coefficient hold its value, which also keeps target[2 + i]
        // inside the row.
        const float e = stretch * float(j);
        const int i = int(e);
        float goal;
        if (i >= TalkBoxVowelOrder - 1)
            goal = target[TalkBoxVowelOrder];
        else
            goal = target[1 + i] + (e - float(i)) * (target[2 + i] - target[1 + i]);
        m_working[1 + j] += (goal - m_working[1 + j]) * m_glide;
    }
}

void TalkBox::renderBlock(float** in, float** out, int frames, unsigned& f, int offset)
{
    m_lfo.wave = Wave(m_wave.get());
    m_lfo.increment = m_increment.get();
    const bool sync = m_sync.get();
    if ((f & qelPlugin::InputSilent) && tailCountdown < 1) {
        f |= qelPlugin::OutputSilent;
        // A free-running phase moves on by the whole ticks in the block, so the LFO does not stop
        // in silence; a synced phase is recomputed from the song anyway.
        if (!sync)
            m_lfo.phase = std::fmod(m_lfo.phase + double(frames / m_tickLength) * m_lfo.increment, 1.0);
        m_peak = m_envelope = 0.0f;
        m_mix.snap();
        return;
    }
    k7BeginEffectBlock(*this, f, frames);
    if (sync)
        followSong();
    m_mix.begin(smoothingStep);
    const float* inL = in[0] + offset;
    const float* inR = in[1] + offset;
    float* outL = out[0] + offset;
    float* outR = out[1] + offset;
    // Runs between ticks, and each tick's sample alone: a tick reads the
    // peak up to and including its sample and sets the filter that sample
    // passes. Within a run the filter is fixed, so the lattice takes the
    // run in one call (sample by sample inside, the same bits).
    constexpr int kRun = 256;
    float l[kRun], r[kRun];
    float mix = m_mix.current;
    const float mixStep = m_mix.increment;
    for (int i = 0; i < frames;) {
        // With a tick length of 35, the tick's sample runs alone, then a run of 34 brings the
        // countdown back to 1. Runs also end at the block's end and at the buffer size.
        const bool ticks = m_tickCountdown <= 1;
        const int run = ticks ? 1 : std::min({frames - i, kRun, m_tickCountdown - 1});
        float peak = m_peak;
        for (int t = 0; t < run; ++t) {
            l[t] = inL[i + t] + k7DenormalGuard;
            r[t] = inR[i + t] + k7DenormalGuard;
            peak = std::max(peak, std::fabs(l[t] + r[t]));
        }
        m_peak = peak;
        if (ticks) {
            m_tickCountdown = m_tickLength;
            tick();
        } else {
            m_tickCountdown -= run;
        }
        m_lattice.processPairs(l, r, run);
        for (int t = 0; t < run; ++t) {
            // The dry signal is read again since the lattice ran in place over l and r; both input
            // samples are read before the outputs at the same index are written.
            const float e = inL[i + t] + k7DenormalGuard;
            const float g = inR[i + t] + k7DenormalGuard;
            mix += mixStep;
            outL[i + t] = e + mix * (l[t] - e);
            outR[i + t] = g + mix * (r[t] - g);
        }
        i += run;
    }
    m_mix.current = mix;
}
