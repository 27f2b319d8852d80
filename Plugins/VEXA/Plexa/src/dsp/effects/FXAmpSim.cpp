/*
 * Simulates a driven amplifier: each frame goes through a clipper, a state-variable filter, a
 * two-tap comb and two more filters, and the low-passed output feeds a loop read at the held
 * note's period. prepare sizes the lines, startBlock retunes the loop when the shared pitch
 * changes, and render runs amp once per channel, or once for both in mono. The two comb lines
 * share one write position, which render moves after the channels are done. updateModel turns the
 * model table into the constants amp uses and needs the current rate and comb length.
 */
#include "FXAmpSim.h"

#include "PlexaValues.h"

#include "K7Engine/k7CLocale.h"

#include <algorithm>
#include <cmath>

using namespace plexafx;

namespace {

/// The lowest note's frequency (C-1 at the mono pitch 0).
constexpr double kPitchZeroHz = 16.351599;

} // namespace

// Filter coefficients in Hz become Hz / rate; tap delays in seconds.
const FX_AmpSim::Model FX_AmpSim::Models[8] = {
    {"Brit", 628.0f, 1.0f, 0.00034f, 1.41f, 0.00056f, 1.03f, 22000.0f, 0.8f, 0.5f},
    {"Vint", 208.0f, 0.38f, 0.0004f, 1.57f, 0.00036f, -0.18f, 17200.0f, 0.84f, 1.0f},
    {"2x12", 424.0f, 0.55f, 0.0004f, 0.952f, 0.00036f, 0.952f, 22000.0f, 0.48f, 0.42f},
    {"4x12", 126.0f, 0.28f, 0.00088f, 0.76f, 0.00048f, 1.41f, 22000.0f, 0.5f, 0.5f},
    {"Scoop", 628.0f, 0.22f, 0.0018f, 0.8f, 0.001f, 0.4f, 15000.0f, 0.43f, 1.0f},
    {"Bass1", 1500.0f, 0.83f, 0.0f, 1.52f, 0.0f, 0.0f, 20200.0f, 0.53f, 0.25f},
    {"Bass2", 733.0f, 0.44f, 0.0011f, 0.8f, 0.00008f, 1.0f, 22000.0f, 0.73f, 0.33f},
    {"Radio", 5600.0f, 0.54f, 0.00072f, 0.0f, 0.00048f, -1.0f, 17200.0f, 0.74f, 1.0f},
};

FX_AmpSim::FX_AmpSim() : FX(TailPattern::Clearing)
{
    static constexpr Parameter kParameters[] = {
        {0, "Mix", Kind::Mix, 0.5f},       {2, "Model", Kind::Depth, 0.5f}, {3, "Drive", Kind::None, 0.5f},
        {4, "Feedback", Kind::Depth, 0.0f}, {5, "Treble", Kind::None, 0.0f}, {6, "Mode", Kind::None, 0.0f},
    };
    describe("Amp Simulator", kParameters);
}

bool FX_AmpSim::prepare(float rate)
{
    setTailLength(int(0.1f * rate));
    m_channel[0] = m_channel[1] = Channel{};
    m_lowPass = 0.0f;
    m_recirculation = 0.0f;
    m_lowPassK = 2000.0f / rate;
    // -10 lies under the -9 that startBlock takes as no key held, so the pitch of a held note
    // differs from it and retunes the loop in the next block.
    m_lastPitch = -10.0f;
    m_loopLength = std::max(int(0.05f * rate), 1);
    m_combLength = std::max(int(0.005f * rate), 1);
    m_loopWrite = m_combWrite = 0;
    m_delay = 1;
    m_fraction = 0.0f;
    return m_loop.size(m_loopLength + 1) && m_comb[0].size(m_combLength) && m_comb[1].size(m_combLength);
}

int FX_AmpSim::modelIndex() const
{
    return std::clamp(plexa::scaled(m_values[2], 7.9f), 0, 7);
}

void FX_AmpSim::updateModel()
{
    const Model& m = Models[modelIndex()];
    m_damping1 = m.inputDamping;
    m_k1 = stableStateVariable(m.inputHz * m_invRate, m_damping1);
    m_damping2 = m.cabinetDamping;
    // The coefficient is Hz over rate, capped where the filter would turn unstable: 22000 Hz at 8
    // kHz gives 2.75, which a damping of 0.8 cuts to about 1.33.
    m_k2 = stableStateVariable(m.cabinetHz * m_invRate, m_damping2);
    // Used unscaled and without a limit: amp's last filter has a damping of 1, so the table's
    // largest value, 1.0, gives 1 + 2 = 3, under the stability bound of 4.
    m_k3 = m.outputK;
    // Held inside the line, since an offset of a full length would wrap onto the sample just
    // written. At 44.1 kHz 0.0018 s is 79 samples of 220.
    m_tap1 = std::min(samplesOf(m.tap1Seconds, m_rate), m_combLength - 1);
    m_tap2 = std::min(samplesOf(m.tap2Seconds, m_rate), m_combLength - 1);
    m_gain1 = m.tap1Gain;
    m_gain2 = m.tap2Gain;
}

void FX_AmpSim::parameterChanged(int index)
{
    const float x = m_values[index];
    switch (index) {
    case 2:
        updateModel();
        break;
    case 3:
        m_drive = std::exp(6.0f * x);
        break;
    case 4:
        m_feedback = 0.06f * x * x;
        break;
    case 5:
        // A signed square: 0 in the middle, 0.025 at 1 and -0.025 at 0, so the lower half flips
        // the sign of the treble that amp mixes in.
        m_treble = std::fabs(x - 0.5f) * (x - 0.5f) * 0.1f;
        break;
    case 6:
        m_stereo = x > 0.5f;
        break;
    default:
        break;
    }
}

void FX_AmpSim::paramText(int index, char* out, size_t size) const
{
    const float x = getParam(index);
    switch (index) {
    case 2:
        plexa::copyText(Models[std::clamp(plexa::scaled(x, 7.9f), 0, 7)].name, out, size);
        break;
    case 5:
        if (x > 0.5f)
            k7FormatC(out, size, "%.0f %%", 200.0f * x - 100.0f);
        else
            k7FormatC(out, size, "Inv %.0f %%", 100.0f - 200.0f * x);
        break;
    case 6:
        plexa::copyText(x > 0.5f ? "Stereo" : "Mono", out, size);
        break;
    default:
        FX::paramText(index, out, size);
        break;
    }
}

FX::BlockStart FX_AmpSim::startBlock()
{
    if (m_values[0] <= 0.0f)
        return BlockStart::Skip;
    if (sharedValues()) {
        // The pitch is the natural logarithm of the frequency over kPitchZeroHz: 440 Hz is about
        // 3.29, and at 44.1 kHz its period of 100.23 samples becomes a delay of 100 and a fraction
        // of 0.23.
        const float v = monoPitch();
        if (v != m_lastPitch) {
            m_lastPitch = v;
            if (v > -9.0f) {
                // The loop's period is the note's; below about 20 Hz it is
                // held at the line's length.
                const double period = double(m_rate) / (kPitchZeroHz * std::exp(double(v)));
                if (period >= double(m_loopLength)) {
                    // A delay of the whole length works because render reads the old entry at the
                    // write position before replacing it.
                    m_delay = m_loopLength;
                    m_fraction = 0.0f;
                } else {
                    m_delay = std::max(int(period), 1);
                    m_fraction = float(period - double(int(period)));
                }
                m_recirculation = 0.99f;
            } else {
                // The loop takes in zeros from here on, since render also drops the feedback while
                // no key is held; what it still stores is heard for one more pass.
                m_recirculation = 0.0f;
            }
        }
    }
    // A held note rings on through the loop, whatever the input.
    return m_lastPitch > -9.0f ? BlockStart::AsSound : BlockStart::AsFlagged;
}

float FX_AmpSim::clip(float x)
{
    return std::clamp(x, -0.3f, 0.6f);
}

float FX_AmpSim::tap(const float* comb) const
{
    return m_gain1 * comb[wrap(m_combWrite, m_tap1, m_combLength)]
           + m_gain2 * comb[wrap(m_combWrite, m_tap2, m_combLength)];
}

float FX_AmpSim::combStep(float v)
{
    float* comb = m_comb[0].data();
    comb[m_combWrite] = v;
    const float d = v + tap(comb);
    advance(m_combWrite, m_combLength);
    return d;
}

float FX_AmpSim::amp(Channel& c, float* comb, float k, float& h)
{
    // The clipped signal is added to the unclipped one, so the level still grows with k beyond the
    // clipper's limits. The comb is fed v, the filter's high-pass output.
    const float v = clip(m_drive * k) + k - c.low1 - m_damping1 * c.band1;
    c.band1 += m_k1 * v;
    c.low1 += m_k1 * c.band1;
    // A tap of no delay reads the value just written.
    comb[m_combWrite] = v;
    const float d = v + tap(comb);
    h = c.previous + c.low2 + d + m_damping2 * c.band2;
    c.band2 -= m_k2 * h;
    c.low2 += m_k2 * c.band2;
    c.previous = d;
    c.band3 -= m_k3 * (c.low2 + c.band3 + c.low3);
    c.low3 += m_k3 * c.band3;
    // The guard keeps the output (and the loop it feeds) clear of
    // denormal numbers while the filters ring down.
    return 0.05f * c.low3 - m_treble * h + DenormalGuard;
}

void FX_AmpSim::render(float* frames, int count, double)
{
    const float feedback = m_lastPitch > -9.0f ? m_feedback : 0.0f;
    const float mix = m_values[0];
    float* loop = m_loop.data();
    float* combL = m_comb[0].data();
    float* combR = m_comb[1].data();
    int read = m_loopWrite + m_delay;
    if (read >= m_loopLength)
        read -= m_loopLength;
    for (int i = 0; i < 2 * count; i += 2) {
        // The guard entry after the line's end repeats entry 0.
        const float fb = loop[read] + m_fraction * (loop[read + 1] - loop[read]);
        float yL, yR, h;
        if (m_stereo) {
            // Doubling one channel matches the mono sum when both are equal: 0.3 on each side
            // gives 0.6 either way.
            yL = amp(m_channel[0], combL, fb + 2.0f * frames[i], h);
            yR = amp(m_channel[1], combR, fb + 2.0f * frames[i + 1], h);
        } else {
            yL = yR = amp(m_channel[0], combL, fb + frames[i] + frames[i + 1], h);
        }
        advance(m_combWrite, m_combLength);
        m_lowPass += m_lowPassK * (0.5f * (yL + yR) - m_lowPass);
        // While a key is held, each pass returns 0.99 of the loop's signal with its sign inverted;
        // without new input about 69 passes halve it.
        loop[m_loopWrite] = feedback * m_lowPass - m_recirculation * fb;
        if (m_loopWrite == 0)
            loop[m_loopLength] = loop[0];
        advance(m_loopWrite, m_loopLength);
        advance(read, m_loopLength);
        frames[i] += mix * (yL - frames[i]);
        frames[i + 1] += mix * (yR - frames[i + 1]);
    }
    flush(m_lowPass);
    for (Channel& c : m_channel) {
        for (float* s : {&c.band1, &c.low1, &c.band2, &c.low2, &c.previous, &c.band3, &c.low3})
            flush(*s);
    }
}
