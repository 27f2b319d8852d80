#include "FXPitch.h"

#include "PlexaValues.h"

#include "K7Engine/k7CLocale.h"

#include <cmath>

using namespace plexafx;

namespace {

void latencyText(float x, char* out, size_t size)
{
    k7FormatC(out, size, "%4.0f ms", 35.0f * x + 5.0f);
}

} // namespace

// -- Detune -----------------------------------------------------------------------------------

FX_Detune::FX_Detune() : FX(TailPattern::Clearing)
{
    static constexpr Parameter kParameters[] = {
        {0, "Mix", Kind::Mix, 0.5f},
        {2, "Detune", Kind::Rate, 0.5f},
        {3, "Latency", Kind::Delay, 0.5f},
    };
    describe("Detune", kParameters);
}

void FX_Detune::setWindow(float x)
{
    m_window = std::max(1, int((0.035f * x + 0.005f) * m_rate));
}

bool FX_Detune::prepare(float rate)
{
    m_write = 0;
    m_phase[0] = m_phase[1] = 0.0f;
    m_last[0] = m_last[1] = 0.0f;
    const float m = m_values[0];
    m_dry = powerDry(m);
    m_wet = powerWet(m);
    m_length = int(1.2f * rate);
    return m_line[0].size(m_length + 2) && m_line[1].size(m_length + 2);
}

void FX_Detune::parameterChanged(int index)
{
    const float x = m_values[index];
    if (index == 2) {
        const float r = std::exp(0.028881133f * x * x);
        m_tapRate[0] = r - 1.0f;
        m_tapRate[1] = 1.0f / r - 1.0f;
    } else if (index == 3) {
        setWindow(x);
    }
}

void FX_Detune::render(float* frames, int count, double)
{
    const float wetStep = glideStep(m_wet, powerWet(m_values[0]), count);
    const float dryStep = glideStep(m_dry, powerDry(m_values[0]), count);
    // The output each line takes back, scaled by the feedback.
    const bool noDelay = m_routing == Routing::NoDelay;
    if (noDelay)
        m_last[0] = m_last[1] = 0.0f;
    const float feedback = noDelay ? 0.0f : m_feedback;
    const int leftSource = m_routing == Routing::Crossed || m_routing == Routing::RightToBoth ? 1 : 0;
    const int rightSource = m_routing == Routing::LeftToBoth || m_routing == Routing::Crossed ? 0 : 1;
    const int offset = noDelay ? 0 : m_delayOffset;
    const int n = m_length;
    const int window = m_window;
    const float span = float(window);
    const float invSpan = 1.0f / span;
    float* line[2] = {m_line[0].data(), m_line[1].data()};
    float wet = m_wet, dry = m_dry;
    for (int i = 0; i < 2 * count; i += 2) {
        if (--m_write < 0) {
            m_write = n - 1;
            line[0][n] = line[0][0];
            line[1][n] = line[1][0];
        }
        const float fed[2] = {feedback * m_last[leftSource], feedback * m_last[rightSource]};
        for (int c = 0; c < 2; ++c) {
            float* buffer = line[c];
            buffer[m_write] = frames[i + c] + fed[c];
            // The taps' age within the window: a window change may leave it
            // several windows out.
            float phase = m_phase[c] + m_tapRate[c];
            while (phase >= span)
                phase -= span;
            while (phase < 0.0f)
                phase += span;
            m_phase[c] = phase;
            const int whole = int(phase);
            const float fraction = phase - float(whole);
            int i1 = whole + m_write + offset;
            if (i1 > n - 1)
                i1 -= n;
            int i2 = i1 + window;
            if (i2 > n - 1)
                i2 -= n;
            const float tap1 = buffer[i1] + fraction * (buffer[i1 + 1] - buffer[i1]);
            const float tap2 = buffer[i2] + fraction * (buffer[i2 + 1] - buffer[i2]);
            // All on the older tap just after a wrap, all on the younger just
            // before the next.
            const float w = 1.0f - phase * invSpan;
            const float out = tap1 + (2.0f * w - w * w) * (tap2 - tap1);
            m_last[c] = out;
            frames[i + c] = frames[i + c] * dry + out * wet;
        }
        wet += wetStep;
        dry += dryStep;
    }
    m_wet = wet;
    m_dry = dry;
    flush(m_last[0]);
    flush(m_last[1]);
}

void FX_Detune::paramText(int index, char* out, size_t size) const
{
    const float x = getParam(index);
    if (index == 2)
        k7FormatC(out, size, "%4.1f cent", 50.0f * x * x);
    else if (index == 3)
        latencyText(x, out, size);
    else
        FX::paramText(index, out, size);
}

// -- Pitch Shift ------------------------------------------------------------------------------

FX_Pitch::FX_Pitch()
{
    static constexpr Parameter kParameters[] = {
        {0, "Mix", Kind::Mix, 0.5f},       {1, "Sync", Kind::None, 0.0f},    {2, "Left", Kind::Rate, 0.5f},
        {3, "Right", Kind::Delay, 0.5f},   {4, "Latency", Kind::None, 0.0f}, {5, "Delay", Kind::None, 0.0f},
        {6, "Feedback", Kind::None, 0.0f}, {7, "Routing", Kind::None, 0.0f},
    };
    describe("Pitch Shift", kParameters);
}

void FX_Pitch::parameterChanged(int index)
{
    const float x = m_values[index];
    switch (index) {
    case 2:
    case 3:
        m_tapRate[index - 2] = 1.0f - std::exp2(2.0f * x - 1.0f);
        break;
    case 4:
        setWindow(x);
        updateDelay();
        break;
    case 1:
    case 5:
        updateDelay();
        break;
    case 6:
        m_feedback = -0.999f * x;
        break;
    case 7:
        m_routing = Routing(int(4.9f * x));
        break;
    default:
        break;
    }
}

void FX_Pitch::setTempo(float beatsPerMinute, float beatsPerSample)
{
    FX::setTempo(beatsPerMinute, beatsPerSample);
    updateDelay();
}

void FX_Pitch::updateDelay()
{
    const float delay = m_values[5];
    double d;
    if (m_values[1] > 0.5f)
        d = fitSyncedLength(samplesPerBeat() / double(plexa::beatLength(1.0f - delay)), double(m_rate));
    else
        d = double(m_rate) * (0.999 * double(delay) * double(delay) + 0.001);
    // A delay shorter than the window adds nothing; a longer one puts the
    // middle of the window at it.
    const int e = int(d);
    m_delayOffset = e < m_window ? 0 : e - m_window / 2;
}

void FX_Pitch::paramText(int index, char* out, size_t size) const
{
    static const char* const kRoutings[] = {"L>L, L>R", "L>L, R>R", "No Delay", "R>L, L>R", "R>L, R>R"};
    const float x = getParam(index);
    switch (index) {
    case 2:
    case 3:
        k7FormatC(out, size, "%4.2f", 24.0f * x - 12.0f);
        break;
    case 4:
        latencyText(x, out, size);
        break;
    case 5:
        if (m_values[1] > 0.5f)
            plexa::beatLengthText(1.0f - x, out, size);
        else
            k7FormatC(out, size, "%.3f s", x * x);
        break;
    case 7:
        plexa::copyText(kRoutings[int(4.9f * x)], out, size);
        break;
    default:
        FX::paramText(index, out, size);
        break;
    }
}
