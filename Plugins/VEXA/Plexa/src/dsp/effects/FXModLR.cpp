/*
 * Lets the left input control the right one and adds a dry part of the input. parameterChanged
 * turns the values into coefficients, and render runs one branch per mode for each frame. The
 * modes share m_follower with a different meaning in each, so render clears it when the mode
 * changes. The vocoder keeps its filters in m_memory, where neighbouring levels exchange signals
 * through overlapping floats; vocoder picks the levels that run and runLevel steps one of them.
 */
#include "FXModLR.h"

#include "FXBlocks.h"
#include "FXLevels.h"
#include "PlexaValues.h"

#include <algorithm>
#include <cmath>

using namespace plexafx;

namespace {

constexpr const char* kModLRModes[] = {"Ring Mod", "Env Mod", "Env Duck", "Vocoder"};
constexpr const char* kThruNames[] = {"Left", "Stereo", "Right"};

constexpr int kLevels = 8;
constexpr int kLevelStride = 12;
// Where a level's floats lie, counted from 12 × its number.
enum VocoderOffset {
    ModulatorIn = 3,
    CarrierIn = 7,
    BandA = 12,
    LowA,
    BandB,
    LowB, // the next level's modulator input
    BandC,
    LowC,
    BandD,
    LowD, // the next level's carrier input
    BandS,
    LowS, // read by the level below, at its offset 33
    PreviousS,
    Envelope,
    LowSAbove = 33,
};
static_assert(LowB == kLevelStride + ModulatorIn && LowD == kLevelStride + CarrierIn
                  && LowSAbove == kLevelStride + LowS,
              "a level's outputs are the next level's inputs");
static_assert((kLevels - 1) * kLevelStride + LowSAbove < FX_Mod_L_R::VocoderFloats,
              "the top level reads a float nothing writes, inside the memory");

} // namespace

FX_Mod_L_R::FX_Mod_L_R() : FX(TailPattern::Clearing)
{
    static constexpr Parameter kParameters[] = {
        {0, "Mix", Kind::Mix, 0.5f}, {2, "Mode", Kind::None, 0.5f}, {3, "Smooth", Kind::Depth, 0.5f},
        {4, "Drive", Kind::None, 0.5f}, {5, "Thru", Kind::None, 0.5f}, {6, "", Kind::None, 0.5f},
        {7, "", Kind::None, 0.5f},
    };
    describe("Modulate L->R", kParameters);
}

bool FX_Mod_L_R::prepare(float rate)
{
    setTailLength(int(0.5f * rate));
    m_follower = 0.0f;
    m_countdown = 0;
    std::fill_n(m_memory, VocoderFloats, 0.0f);
    // Limited where a low rate would make the sections unstable.
    m_t = stableStateVariable(0.805f * 32000.0f / rate, 0.2f);
    m_o = stableStateVariable(32000.0f / rate, 0.2f);
    m_synthesis = stableStateVariable(0.805f * 32000.0f / rate, 1.0f);
    return true;
}

void FX_Mod_L_R::parameterChanged(int index)
{
    const float x = m_values[index];
    const double a = 1.0 - double(x);
    switch (index) {
    case 2:
        m_mode = Mode(std::clamp(plexa::scaled(x, 3.9f), 0, 3));
        break;
    case 3:
        // At 44.1 kHz the ring smoother goes from 200200 per second at x = 0 (coefficient 0.989,
        // nearly the raw input) down to 200 per second at x = 1 (0.0045).
        m_ringK = float(-std::expm1(-(200000.0 * a * a * a + 200.0) * double(m_invRate)));
        m_attack = float(-std::expm1(-(600.0 * a * a + 2.0) * double(m_invRate)));
        m_vocoderK = exponentialFollower(0.6f, -8.0f, float(a), m_invRate);
        break;
    case 4:
        // A gain of 1 to 100, 10 at the middle: 4.6052 is ln 100.
        m_drive = std::exp(4.6052f * x);
        break;
    case 5:
        m_thru = Thru(std::clamp(plexa::scaled(x, 2.9f), 0, 2));
        break;
    default:
        break;
    }
}

void FX_Mod_L_R::paramText(int index, char* out, size_t size) const
{
    const float x = getParam(index);
    switch (index) {
    case 2:
        plexa::copyText(kModLRModes[std::clamp(plexa::scaled(x, 3.9f), 0, 3)], out, size);
        break;
    case 4:
        signedDecibelText(40.0f * x - 20.0f, out, size);
        break;
    case 5:
        plexa::copyText(kThruNames[std::clamp(plexa::scaled(x, 2.9f), 0, 2)], out, size);
        break;
    default:
        FX::paramText(index, out, size);
        break;
    }
}

void FX_Mod_L_R::runLevel(int level)
{
    float* v = m_memory + kLevelStride * level;
    const float t = m_t;
    const float o = m_o;
    // Each input passes two band/low sections. A section's low output settles at minus its input,
    // so after two of them the octaves below leave with their sign restored. Storing LowB and LowD
    // is also what hands them to the next level.
    v[BandA] -= t * (v[ModulatorIn] + v[LowA] + 0.2f * v[BandA]);
    v[LowA] += t * v[BandA];
    v[BandB] -= o * (v[LowA] + v[LowB] + 0.2f * v[BandB]);
    v[LowB] += o * v[BandB];
    v[BandC] -= t * (v[CarrierIn] + v[LowC] + 0.2f * v[BandC]);
    v[LowC] += t * v[BandC];
    v[BandD] -= o * (v[LowC] + v[LowD] + 0.2f * v[BandD]);
    v[LowD] += o * v[BandD];
    v[Envelope] += (std::fabs(v[BandB]) - v[Envelope]) * m_vocoderK;
    // For slow signals a synthesis section settles at -(s + PreviousS), about -2 s, so -0.5 times
    // the upper level's low restores that level's sign and size. It dates from an earlier frame,
    // as the upper level runs after this one.
    const float s = v[Envelope] * v[BandD] - 0.5f * v[LowSAbove];
    v[BandS] -= m_synthesis * (v[BandS] + s + v[PreviousS] + v[LowS]);
    v[LowS] += m_synthesis * v[BandS];
    v[PreviousS] = s;
}

float FX_Mod_L_R::vocoder(float left, float right)
{
    // Counts 127 down to 0. The first frame after a reset goes from 0 to 127, whose low bits are
    // all set, so all eight levels run; 126 runs level 0 alone, 125 levels 0 and 1, 123 levels 0
    // to 2.
    m_countdown = m_countdown == 0 ? 127 : m_countdown - 1;
    m_memory[ModulatorIn] = left;
    m_memory[CarrierIn] = right;
    runLevel(0);
    for (int level = 1; level < kLevels; ++level) {
        const int lowBits = (1 << level) - 1;
        if ((m_countdown & lowBits) != lowBits)
            break; // the higher levels need even more bits
        runLevel(level);
    }
    // The high band (what the carrier's octaves leave above them) and the
    // synthesised bands, both wet: at Mix 0 only the dry signal remains.
    const float mix = m_values[0];
    // Here m_follower is the previous right sample, so the difference acts as a high-pass, scaled
    // by the envelope of the top octave.
    const float high = (right - m_follower) * m_memory[Envelope] * m_drive * 0.5f;
    const float bands = m_memory[LowS] * m_drive * 0.03f;
    m_follower = right;
    return mix * (high + bands);
}

void FX_Mod_L_R::render(float* frames, int count, double)
{
    // A value left by another mode would be misread, such as a duck gain of 4 taken for a ring
    // signal.
    if (m_mode != m_lastMode) {
        m_follower = 0.0f;
        m_lastMode = m_mode;
        if (m_mode == Mode::Vocoder) {
            std::fill_n(m_memory, VocoderFloats, 0.0f);
            m_countdown = 0;
        }
    }
    const float mix = m_values[0];
    const float dry = powerDry(mix);
    const float wetGain = mix * m_drive;
    const float release = 0.1f * m_attack;
    for (int i = 0; i < 2 * count; i += 2) {
        const float left = frames[i];
        const float right = frames[i + 1];
        float w = 0.0f;
        switch (m_mode) {
        case Mode::Ring:
            m_follower += (left + DenormalGuard - m_follower) * m_ringK;
            w = right * wetGain * m_follower;
            break;
        case Mode::EnvelopeModulation: {
            const float level = std::fabs(left);
            m_follower += (level > m_follower ? m_attack : release) * (level - m_follower);
            w = right * wetGain * m_follower;
            break;
        }
        case Mode::EnvelopeDucking: {
            // A silent left gives d = 4, the full gain; |drive × left| = 1 gives 1, and 2 or more
            // gives 0. The gain recovers at m_attack and drops at a tenth of that speed.
            float d = 2.0f - std::fabs(m_drive * left);
            d = d < 0.0f ? 0.0f : d * d;
            m_follower += (d > m_follower ? m_attack : release) * (d - m_follower);
            w = right * mix * m_follower;
            break;
        }
        case Mode::Vocoder:
            w = vocoder(left, right);
            break;
        }
        const float dryLeft = m_thru == Thru::Right ? right : left;
        const float dryRight = m_thru == Thru::Left ? left : right;
        frames[i] = w + dry * dryLeft;
        frames[i + 1] = w + dry * dryRight;
    }
    if (m_mode != Mode::Vocoder)
        flush(m_follower);
    for (float& v : m_memory)
        flush(v);
}
