/*
 * Renders notes as a sine-like carrier whose phase step is bent by two modulators, and adds the
 * same signal to both channels. A MIDI start fills a voice with what stays fixed for the note
 * (step, key and velocity scale, level), and follow combines that with the module's ratios and
 * depths. applyParameter stores those module values and then raises a change count, which a voice
 * compares at the top of a block, so parameter moves reach sounding notes. A release only swaps
 * the voice's multiplier; the voice ends once its amplitude has faded.
 */
#include "simple/FMSynth.h"

#include "K7Engine/EngineParameterTypes.h"

#include <cmath>

namespace {

const qvParameterTypeInt kFmRatio(0, 32, nullptr, nullptr);

const ParameterDescriptor kFmRows[] = {
    {FMSynth::M1Ratio, "M1Ratio", 0, 0.05f, "Mod1 Ratio", &kFmRatio, "Modulator 1 coarse tune", 0},
    {FMSynth::M1Fine, "M1Fine", 0, 0.0f, "Mod1 Fine", &k7types::percent, "Modulator 1 fine tune", 0},
    {FMSynth::M1Depth, "M1Depth", 0, 0.2f, "Mod1 Depth", &k7types::percent, "Modulator 1 level", 0},
    {FMSynth::M1VelSens, "M1VelSens", 0, 0.5f, "Mod1 Vel Sens", &k7types::percent, "Modulator 1 velocity to level", 0},
    {FMSynth::M2Ratio, "M2Ratio", 0, 0.5f, "Mod2 Ratio", &kFmRatio, "Modulator 2 coarse tune", 0},
    {FMSynth::M2Fine, "M2Fine", 0, 0.0f, "Mod2 Fine", &k7types::percent, "Modulator 2 fine tune", 0},
    {FMSynth::M2Depth, "M2Depth", 0, 0.5f, "Mod2 Depth", &k7types::percent, "Modulator 2 level", 0},
    {FMSynth::M2VelSens, "M2VelSens", 0, 0.5f, "Mod2 Vel Sens", &k7types::percent, "Modulator 2 velocity to level", 0},
};
static_assert(sizeof(kFmRows) / sizeof(kFmRows[0]) == FMSynth::ParameterCount, "one row per parameter");

// A factor per sample, so the fade shortens as the rate rises: from full level it takes about 1375
// samples to reach kFmSilence, 31 ms at 44100.
constexpr float kFmRelease = 0.99f;
constexpr float kFmEnvelope2 = 0.999f;
constexpr float kFmSilence = 1e-6f;
// Below this the second modulator's depth moves the carrier's phase by
// less than its float resolution: it ends at zero rather than decaying on
// through numbers too small for the processor's fast path.
constexpr float kFmEnvelopeFloor = 1e-12f;

// p - p^3 over -1 ... 1: one cycle of a sine-like wave.
inline float fmShape(float p)
{
    // Zero at -1, 0 and 1 and about 0.385 at its peak (p = 0.577), so a modulator swings by
    // roughly 0.385 of its depth.
    return p - p * p * p;
}

// Back into -1 ... 1 by whole cycles, however far a step went.
inline float fmWrap(float p)
{
    // 1.3 gives floor(1.15) = 1 and lands on -0.7; -1.2 gives floor(-0.1) = -1 and lands on 0.8.
    return p - 2.0f * std::floor((p + 1.0f) * 0.5f);
}

} // namespace

FMSynth::FMSynth(qel::INode* parent, qvStreamInfo* streamInfo) : K7VoicedInstrument(parent, streamInfo)
{
    initParameters(kFmRows, ParameterCount, ParameterCount);
    applyParameters(ParameterCount);
}

FMSynth::~FMSynth()
{
    retireVoices();
}

void FMSynth::applyParameter(int index, float x)
{
    const int m = index < M2Ratio ? 0 : 1;
    const int first = m == 0 ? M1Ratio : M2Ratio;
    switch (index - first) {
    case 0:
    case 1: {
        // Coarse and fine share one ratio, so a change of either reads both back and x is not
        // used. Squaring gives small offsets more travel: fine 0.5 adds 0.25.
        const float fine = getParameter(first + 1);
        m_ratio[m] = float(kFmRatio.toStep(getParameter(first))) + fine * fine;
        break;
    }
    case 2: m_depth[m] = x * x; break;
    default: break; // the velocity sensitivities are read at a note's start
    }
    // Raised after the stores, with release order: a voice that acquires the new count in follow
    // also sees the new values.
    m_changes.fetch_add(1, std::memory_order_release);
}

bool FMSynth::prepare(qvStreamInfo* info)
{
    K7Instrument::prepare(info);
    // A voice's step is worked out once, from the rate at its start, so no voice may live on into
    // a new rate.
    releaseAll();
    applyParameters(ParameterCount);
    return true;
}

bool FMSynth::receiveMidi(const uint8_t* event)
{
    if (!event)
        return false;
    const int note = event[1] & 0x7F;
    const int velocity = event[2] & 0x7F;
    switch (event[0] & 0xF0) {
    // No velocity test here, unlike 0x90: velocity 0 starts a voice at amplitude 0, which
    // renderVoice reports as finished after one block.
    case 0x10:
    case 0x60:
        start(note, velocity);
        return true;
    case 0x90:
        if (velocity > 0)
            start(note, velocity);
        else
            releaseNote(note, false);
        return true;
    case 0x80:
        releaseNote(note, false);
        return true;
    case 0xB0:
        if (event[1] == 120 || event[1] == 123) {
            releaseNote(0, true);
            return true;
        }
        return false;
    default:
        return false;
    }
}

void FMSynth::releaseNote(int note, bool all)
{
    forEachVoice<FMVoice>([&](FMVoice& v) {
        if (all || v.note == note) {
            v.multiplier = kFmRelease;
            v.state = 1;
        }
    });
}

void FMSynth::start(int note, int velocity)
{
    K7Voice* record = startVoice(0, nullptr);
    if (!record)
        return;
    FMVoice& v = *K7Voice::emplace<FMVoice>(record);
    v.note = note;
    // 880 is twice 440 because a cycle spans 2: note 69 at 44100 steps by about 0.01995, some
    // 100.2 samples a cycle.
    v.baseIncrement = std::exp2(float(note - 69) / 12.0f) * 880.0f / sampleRate();
    const float k = std::exp2(float(note - 60) / 12.0f);
    // Runs from -0.5 at velocity 1 to just under 0.5 at 127. With sensitivity 1 the scale
    // therefore goes from 0 to about 1, with sensitivity 0 it stays at 0.5; k doubles it for each
    // octave above note 60.
    const float f = float(velocity * velocity - 1) * 0.000062f - 0.5f;
    v.keyVelocity1 = k * (f * getParameter(M1VelSens) + 0.5f);
    v.keyVelocity2 = k * (f * getParameter(M2VelSens) + 0.5f);
    const float level = float(velocity) / 127.0f;
    v.envelope2 = v.amplitude = level * level;
    v.multiplier = 1.0f;
    follow(v);
}

void FMSynth::follow(FMVoice& v)
{
    // Read before the values: a change that lands in between leaves the count behind, and the next
    // block follows again.
    v.changesSeen = m_changes.load(std::memory_order_acquire);
    const float ratio1 = m_ratio[0];
    const float ratio2 = m_ratio[1];
    v.increment1 = v.baseIncrement * ratio1;
    v.increment2 = v.baseIncrement * ratio2;
    // A modulator at ratio 0 stands still at phase 0: no modulation.
    if (ratio1 == 0.0f)
        v.modulator1 = 0.0f;
    // Left at another phase, a stopped modulator would add the same amount to each carrier step
    // and detune the note.
    if (ratio2 == 0.0f)
        v.modulator2 = 0.0f;
    v.depth1 = m_depth[0] * v.keyVelocity1;
    v.depth2 = m_depth[1] * v.keyVelocity2;
}

bool FMSynth::renderVoice(FMVoice& v, float* left, float* right, int frames)
{
    if (v.changesSeen != m_changes.load(std::memory_order_relaxed))
        follow(v);
    float c = v.carrier;
    float m1 = v.modulator1;
    float m2 = v.modulator2;
    float envelope = v.envelope2;
    float amplitude = v.amplitude;
    for (int i = 0; i < frames; ++i) {
        m1 = fmWrap(m1 + v.increment1);
        m2 = fmWrap(m2 + v.increment2);
        // The modulators' share stays in the accumulated phase, so they bend the carrier's
        // momentary frequency. Only the second one fades with the envelope.
        c += fmShape(m1) * v.depth1 + v.baseIncrement + fmShape(m2) * v.depth2 * envelope;
        envelope *= kFmEnvelope2;
        // One step can span several cycles: at note 127 k is about 48, so a full depth1 moves the
        // phase by up to 18.
        c = fmWrap(c);
        amplitude *= v.multiplier;
        const float c2 = c * c;
        // The polynomial is zero at -1, 0 and 1, so the wrap causes no jump; it peaks near 0.33.
        const float s = c * (1.0f - 1.5f * c2 + 0.5f * c2 * c2) * amplitude;
        left[i] += s;
        right[i] += s;
    }
    if (envelope < kFmEnvelopeFloor)
        envelope = 0.0f;
    v.carrier = c;
    v.modulator1 = m1;
    v.modulator2 = m2;
    v.envelope2 = envelope;
    v.amplitude = amplitude;
    v.stealLevel = v.priority + amplitude;
    // The multiplier is 1 while a note is held, so only a released voice fades below the limit.
    return amplitude > kFmSilence;
}

bool FMSynth::render(const Block& block)
{
    return renderVoices<FMVoice>([&](FMVoice& v) { return renderVoice(v, block.left, block.right, block.frames); });
}
