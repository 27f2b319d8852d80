#include "FXPitch.h"

#include "PlexaValues.h"

#include "K7Engine/k7CLocale.h"

#include <algorithm>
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
    m_taps[0] = m_taps[1] = Taps();
    m_last[0] = m_last[1] = 0.0f;
    const float m = m_values[0];
    m_dry = powerDry(m);
    m_wet = powerWet(m);
    m_length = int(1.2f * rate);
    // What a search for the taps' spacing reads: up to a window and a half
    // (of at most 40 ms) and its reading.
    const int search = int(0.06f * rate) + 260;
    return m_line[0].size(m_length + 2) && m_line[1].size(m_length + 2) && m_scratch.size(search);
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

void FX_Detune::layOut(Taps& taps, bool down, int offset) const
{
    const float window = float(m_window);
    taps.down = down;
    taps.window = m_window;
    taps.offset = offset;
    taps.spacing = window;
    // Either way the output starts on a reading a window past the offset.
    taps.to = down ? float(offset) + window : float(offset);
    taps.from = down ? float(offset) : float(offset) + window;
    taps.age = taps.from;
    taps.perAge = 1.0f / (taps.to - taps.from);
}

float FX_Detune::read(const float* line, float age) const
{
    const int whole = int(age);
    const float fraction = age - float(whole);
    int i = m_write + whole;
    if (i > m_length - 1)
        i -= m_length;
    return line[i] + fraction * (line[i + 1] - line[i]);
}

float FX_Detune::spacingFrom(const float* line, float fixed, bool older)
{
    const int window = m_window;
    const int n = m_length;
    const int span = std::clamp(window / 2, 16, 256);
    const int origin = int(fixed);
    // Within half a window of the window, and inside the line.
    const int lowest = std::max(window / 2, 2);
    int highest = window + window / 2;
    if (older)
        highest = std::min(highest, n - 4 - span - origin);
    else
        highest = std::min(highest, origin);
    const float plain = float(std::clamp(window, lowest, std::max(lowest, highest)));
    if (window < 16 || highest - lowest < 4 || highest + span + 1 > m_scratch.length())
        return std::min(plain, float(std::max(highest, 1)));
    // The ages the search reads, copied in age order out of the ring.
    const int base = older ? origin : origin - highest;
    const int length = highest + span;
    float* region = m_scratch.data();
    for (int k = 0, i = m_write + base; k < length; ++k, ++i)
        region[k] = line[i > n - 1 ? i - n : i];
    const float* fixedReading = region + (origin - base);
    // Normalised by the candidate's energy only: the fixed reading's is
    // the same for every candidate.
    auto score = [&](int distance, int step) {
        const float* other = fixedReading + (older ? distance : -distance);
        float product = 0.0f;
        float power = 1e-20f;
        for (int k = 0; k < span; k += step) {
            product += fixedReading[k] * other[k];
            power += other[k] * other[k];
        }
        return product / std::sqrt(power);
    };
    // A coarse pass (every second or fourth distance, on every second or
    // fourth sample), then the best one's neighbours in full, then a
    // parabola through the best three.
    const int stride = window >= 128 ? 4 : 2;
    int best = lowest;
    float top = -1e30f;
    for (int d = lowest; d <= highest; d += stride) {
        const float c = score(d, stride);
        if (c > top) {
            top = c;
            best = d;
        }
    }
    const int first = std::max(lowest, best - stride);
    const int last = std::min(highest, best + stride);
    top = -1e30f;
    for (int d = first; d <= last; ++d) {
        const float c = score(d, 1);
        if (c > top) {
            top = c;
            best = d;
        }
    }
    // Silence, or nothing alike: the plain window.
    if (!(top > 0.0f))
        return plain;
    float spacing = float(best);
    if (best > lowest && best < highest) {
        const float left = score(best - 1, 1);
        const float right = score(best + 1, 1);
        const float curve = left - 2.0f * top + right;
        if (curve < 0.0f)
            spacing += std::clamp(0.5f * (left - right) / curve, -0.5f, 0.5f);
    }
    return spacing;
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
    float* line[2] = {m_line[0].data(), m_line[1].data()};
    // A new window, delay or direction lays the cycle out afresh. The taps
    // are worked on as locals, which no store to a line can touch.
    Taps taps[2] = {m_taps[0], m_taps[1]};
    for (int c = 0; c < 2; ++c) {
        Taps& t = taps[c];
        const bool down = m_tapRate[c] >= 0.0f;
        if (t.window != m_window || t.offset != offset || t.down != down)
            layOut(t, down, offset);
    }
    const float rate[2] = {m_tapRate[0], m_tapRate[1]};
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
            Taps& t = taps[c];
            t.age += rate[c];
            if (t.down && t.age >= t.to) {
                // The younger tap has reached the window's end: it becomes
                // the older, and a new younger one starts in phase with it.
                const float spacing = spacingFrom(buffer, t.age, false);
                t.age -= spacing;
                t.spacing = spacing;
                t.from = t.to - spacing;
                t.perAge = 1.0f / spacing;
            } else if (!t.down && t.age <= t.to) {
                // The younger tap has caught up with the offset: the older
                // takes its place, and a new older one starts in phase.
                t.age += t.spacing;
                t.from = t.to + t.spacing;
                t.perAge = -1.0f / t.spacing;
                t.spacing = spacingFrom(buffer, t.age, true);
            }
            const float young = read(buffer, t.age);
            const float old = read(buffer, t.age + t.spacing);
            const float progress = std::clamp((t.age - t.from) * t.perAge, 0.0f, 1.0f);
            // The tap that fades out weighs all at the cycle's start.
            const float w = 1.0f - progress;
            const float fading = 2.0f * w - w * w;
            const float out = t.down ? young + fading * (old - young) : old + fading * (young - old);
            m_last[c] = out;
            frames[i + c] = frames[i + c] * dry + out * wet;
        }
        wet += wetStep;
        dry += dryStep;
    }
    m_taps[0] = taps[0];
    m_taps[1] = taps[1];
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
