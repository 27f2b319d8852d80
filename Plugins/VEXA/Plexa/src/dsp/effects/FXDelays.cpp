/*
 * One write per frame and two reads make the echoes: FXEcho owns the line, the write position and
 * the taps, while the effects built on it hold their own filter state and gains and pass down the
 * parameters they don't treat themselves. prepare sizes the line and clears the states, changes of
 * parameter or tempo become taps and coefficients, and render works from those. Within a frame
 * both taps are read before the new value is stored and the write position moves on.
 */
#include "FXDelays.h"

#include "PlexaValues.h"

#include "K7Engine/k7CLocale.h"

#include <algorithm>
#include <cmath>

using namespace plexafx;

// -- The shared line --------------------------------------------------------------------------

FXEcho::FXEcho(float maxSeconds, int channels) : m_maxSeconds(maxSeconds), m_channels(channels) {}

// The taps depend on m_lineLength, so a change of rate calls for updateTaps again before sound is
// rendered. The result is what the sizing of the line reports.
bool FXEcho::prepare(float rate)
{
    m_lineLength = samplesOf(m_maxSeconds, rate);
    m_write = 0;
    setTailLength(m_lineLength + BaseTail);
    return m_line.size(m_channels * m_lineLength);
}

// The base takes the tempo first because updateTaps reads samplesPerBeat(), which has to reflect
// the new value.
void FXEcho::setTempo(float beatsPerMinute, float beatsPerSample)
{
    FX::setTempo(beatsPerMinute, beatsPerSample);
    updateTaps();
}

// Sync, Delay and Balance move the taps. The derived effects pass the indices they don't handle
// down to here, so their tables must keep these three at 1, 2 and 4.
void FXEcho::parameterChanged(int index)
{
    if (index == 1 || index == 2 || index == 4)
        updateTaps();
}

// Works out the longer tap c, then shortens one side of it. Delay is squared for finer control of
// short times: at 0.5, c is 0.999 × 0.25 + 0.001 = 0.25075 of the limit, about 0.379 s on a line
// of 1.51 s. With Sync on, the tempo gives the length instead and the knob enters as 1 - x.
void FXEcho::updateTaps()
{
    const double limit = std::max(m_lineLength - 1, 0);
    const float x = m_values[2];
    double c = (0.999 * double(x) * double(x) + 0.001) * limit;
    if (m_values[1] > 0.5f)
        c = fitSyncedLength(samplesPerBeat() / double(plexa::beatLength(1.0f - x)), limit);
    // The side Balance points away from keeps the full length.
    const double b = m_values[4];
    // Balance 0.75 leaves the left tap at c and sets the right one to 0.75 c; Balance 0 halves the
    // left one. At exactly 0.5 the two are equal.
    if (b > 0.5) {
        m_tap[0] = int(c);
        m_tap[1] = int(c * (1.5 - b));
    } else {
        m_tap[1] = int(c);
        m_tap[0] = int(c * (b + 0.5));
    }
}

// At 0.5 the rate is 95000 × 0.125 + 5000 = 16875, which at 48000 Hz gives about 0.296. A
// coefficient of 1 makes the one-pole low-pass in the loops take over its input whole, so the
// filter drops out. The result holds for the current m_invRate only.
float FXEcho::dampCoefficient(float x) const
{
    return x >= 0.98f ? 1.0f : poleCoefficient(95000.0f * x * x * x + 5000.0f, m_invRate);
}

void FXEcho::paramText(int index, char* out, size_t size) const
{
    const float x = getParam(index);
    if (index == 2) {
        if (m_values[1] > 0.5f)
            plexa::beatLengthText(1.0f - x, out, size);
        else
            k7FormatC(out, size, "%.3f s", (0.999f * x * x + 0.001f) * m_maxSeconds);
    } else if (index == 4) {
        if (x < 0.5f)
            k7FormatC(out, size, "L x %.2f", x + 0.5f);
        else
            k7FormatC(out, size, "R x %.2f", 1.5f - x);
    } else {
        FX::paramText(index, out, size);
    }
}

// -- Delay ------------------------------------------------------------------------------------

FX_Delay::FX_Delay() : FX_Delay("Delay", 1.51f, nullptr) {}

FX_Delay::FX_Delay(const char* title, float maxSeconds, const char* sixthName) : FXEcho(maxSeconds, 1)
{
    const Parameter parameters[] = {
        {0, "Mix", Kind::Mix, 0.5f},
        {1, "Sync", Kind::Sync, 0.0f},
        {2, "Delay", Kind::Rate, 0.5f},
        {3, "Feedback", Kind::Feedback, 0.5f},
        {4, "Balance", Kind::None, 0.5f},
        {5, "HF Damp", Kind::HFDamp, 1.0f},
        {6, sixthName, Kind::None, 0.5f},
    };
    describe(title, parameters);
}

void FX_Delay::targets(float& wet, float& dry) const
{
    const float m = m_values[0];
    wet = powerWet(m);
    dry = powerDry(m);
}

bool FX_Delay::prepare(float rate)
{
    m_state = 0.0f;
    // A new rate starts at the gains' targets, without a glide.
    targets(m_wet, m_dry);
    return FXEcho::prepare(rate);
}

void FX_Delay::parameterChanged(int index)
{
    const float x = m_values[index];
    if (index == 3)
        m_fb = 0.995f * x;
    else if (index == 5)
        m_damp = dampCoefficient(x);
    else
        FXEcho::parameterChanged(index);
}

// The half sum of the inputs and the fed-back tap run through the low-pass into one mono line, so
// the first echo has been filtered once and each repeat once more. The outputs differ in their dry
// signal and tap length.
void FX_Delay::render(float* frames, int count, double)
{
    float wetTarget, dryTarget;
    targets(wetTarget, dryTarget);
    const float wetStep = glideStep(m_wet, wetTarget, count);
    const float dryStep = glideStep(m_dry, dryTarget, count);
    float wet = m_wet, dry = m_dry;
    float* line = m_line.data();
    const int length = m_lineLength;
    const int tapL = m_tap[0], tapR = m_tap[1];
    const bool fromLeft = feedbackFromLeft();
    const float fb = m_fb, damp = m_damp;
    float s = m_state;
    for (int i = 0; i < 2 * count; i += 2) {
        wet += wetStep;
        dry += dryStep;
        const float left = frames[i];
        const float right = frames[i + 1];
        const float tl = line[wrap(m_write, tapL, length)];
        const float tr = line[wrap(m_write, tapR, length)];
        s += damp * (fb * (fromLeft ? tl : tr) + 0.5f * (left + right) + DenormalGuard - s);
        line[m_write] = s;
        advance(m_write, length);
        frames[i] = dry * left + wet * tl;
        frames[i + 1] = dry * right + wet * tr;
    }
    m_wet = wet;
    m_dry = dry;
    flush(s);
    m_state = s;
}

FX_LongDel::FX_LongDel() : FX_Delay("Long Delay", 4.01f, nullptr) {}

FX_DiffuserDel::FX_DiffuserDel() : FX_Delay("Diffuser Delay", 1.51f, "Diffusion") {}

void FX_DiffuserDel::render(float* frames, int count, double)
{
    // The gains follow Mix at once.
    targets(m_wet, m_dry);
    const float wet = m_wet, dry = m_dry;
    float* line = m_line.data();
    const int length = m_lineLength;
    const int tapL = m_tap[0], tapR = m_tap[1];
    const bool fromLeft = feedbackFromLeft();
    // The sections scale with the shorter tap, to length 1 at Diffusion 0.
    const float d = m_values[6];
    // The section factors add up to about 2.39, so at Diffusion 1 the four take about 0.955 of the
    // shorter tap. A shorter tap of 10000 gives o = 4000 and sections of 1499, 1130, 2924 and
    // 4001, together 9554, which leaves the stored result in front of the tap.
    const float o = 0.4f * d * d * float(std::min(tapL, tapR));
    const int sections[4] = {int(0.3747f * o) + 1, int(0.2823f * o) + 1, int(0.7309f * o) + 1, int(o) + 1};
    const float fb = m_fb, damp = m_damp;
    float s = m_state;
    for (int i = 0; i < 2 * count; i += 2) {
        const float left = frames[i];
        const float right = frames[i + 1];
        const float tl = line[wrap(m_write, tapL, length)];
        const float tr = line[wrap(m_write, tapR, length)];
        s += damp * (fb * (fromLeft ? tl : tr) + 0.5f * (left + right) + DenormalGuard - s);
        int position = m_write;
        // The sections work on a copy, since s has to remain the low-pass state for the next
        // frame, free of the diffusion.
        float x = s;
        for (int section : sections)
            x = allpass(line, length, position, section, 0.5f, x);
        // Stored where the last section read, the taps further back hear
        // the diffused echo.
        line[position] = x;
        advance(m_write, length);
        frames[i] = dry * left + wet * tl;
        frames[i + 1] = dry * right + wet * tr;
    }
    flush(s);
    m_state = s;
}

// -- Ducking Delay ------------------------------------------------------------------------------

FX_DuckDelay::FX_DuckDelay() : FXEcho(1.51f, 1)
{
    static constexpr Parameter kParameters[] = {
        {0, "Mix", Kind::Mix, 0.5f},         {1, "Sync", Kind::Sync, 0.0f},     {2, "Delay", Kind::Rate, 0.5f},
        {3, "Feedback", Kind::Feedback, 0.5f}, {4, "Balance", Kind::None, 0.5f}, {5, "Lo Damp", Kind::None, 0.0f},
        {6, "HF Damp", Kind::HFDamp, 1.0f},  {7, "Depth", Kind::None, 0.0f},    {8, "Thresh", Kind::None, 0.0f},
        {9, "Attack", Kind::None, 0.0f},     {10, "Release", Kind::None, 0.0f},
    };
    describe("Ducking Delay", kParameters);
}

bool FX_DuckDelay::prepare(float rate)
{
    m_envelope = m_state = m_low = 0.0f;
    return FXEcho::prepare(rate);
}

void FX_DuckDelay::parameterChanged(int index)
{
    const float x = m_values[index];
    switch (index) {
    case 3:
        m_fb = 0.999f * x;
        break;
    case 5:
        // Lo Damp counts twice: here it sets how fast the low-pass h follows, and render takes it
        // as the share of h to subtract, so at 0 nothing is cut.
        m_lowCut = (x + 1.0f) * 2500.0f * m_invRate;
        break;
    case 6:
        m_damp = dampCoefficient(x);
        break;
    case 7:
        // Above the middle the echo rests at full level and a loud input
        // ducks it to 2 - 2 Depth; below it rests at 2 Depth and a loud
        // input opens it to full level.
        m_base = x > 0.498f ? 1.0f : 2.0f * x;
        // The target is an offset on m_base: Depth 0.75 rests at 1 and goes to 1 - 0.5 = 0.5,
        // Depth 0.25 rests at 0.5 and goes to 0.5 + 0.5 = 1.
        m_target = 1.0f - 2.0f * x;
        break;
    case 8:
        // The cube gives 0.125 at 0.5, shown as -18.1 dB. It is compared with |left + right|, so
        // two equal channels reach it at half that level each.
        m_threshold = x < 0.01f ? 0.03f : x * x * x;
        break;
    case 9:
        m_attack = poleCoefficient(std::exp(5.0f - 4.0f * x), m_invRate);
        break;
    case 10:
        m_release = poleCoefficient(std::exp(4.0f - 4.0f * x), m_invRate);
        break;
    default:
        FXEcho::parameterChanged(index);
        break;
    }
}

void FX_DuckDelay::render(float* frames, int count, double)
{
    // A held key lowers the threshold tenfold, silence on the keys raises it.
    float threshold = m_threshold;
    if (sharedValues())
        threshold *= noteHeld() ? 0.1f : 10.0f;
    const float m = m_values[0];
    const float dry = powerDry(m);
    // The inputs enter this line as a full sum, and the half is made up here.
    const float wet = 0.5f * powerWet(m);
    const float lowAmount = m_values[5];
    float* line = m_line.data();
    const int length = m_lineLength;
    const int tapL = m_tap[0], tapR = m_tap[1];
    const bool fromLeft = feedbackFromLeft();
    float e = m_envelope, s = m_state, h = m_low;
    for (int i = 0; i < 2 * count; i += 2) {
        const float left = frames[i];
        const float right = frames[i + 1];
        // The gain acts on the taps before they feed back, so a ducked echo also returns to the
        // line quieter and stays so in its later repeats.
        const float g = e + m_base;
        const float tl = g * line[wrap(m_write, tapL, length)];
        const float tr = g * line[wrap(m_write, tapR, length)];
        const float u = left + right;
        // The release aims at DenormalGuard instead of 0, which keeps a resting envelope from
        // decaying into denormal numbers; e is therefore not flushed after the loop.
        if (std::fabs(u) > threshold)
            e += m_attack * (m_target - e);
        else
            e += m_release * (DenormalGuard - e);
        s += m_damp * (u + DenormalGuard + m_fb * (fromLeft ? tl : tr) - s);
        h += m_lowCut * (s - h);
        line[m_write] = s - lowAmount * h;
        advance(m_write, length);
        frames[i] = dry * left + wet * tl;
        frames[i + 1] = dry * right + wet * tr;
    }
    flush(s);
    flush(h);
    m_envelope = e;
    m_state = s;
    m_low = h;
}

void FX_DuckDelay::paramText(int index, char* out, size_t size) const
{
    const float x = getParam(index);
    if (index == 7)
        k7FormatC(out, size, "%s%.0f%%", x > 0.498f ? "Duck" : "Gate", 199.8f * std::fabs(x - 0.5f));
    else if (index == 8 && x < 0.01f)
        plexa::copyText("Auto", out, size);
    else if (index == 8)
        k7FormatC(out, size, "%.1f dB", 20.0f * std::log10(x * x * x));
    else
        FXEcho::paramText(index, out, size);
}

// -- Stereo Delay -----------------------------------------------------------------------------

FX_StereoDel::FX_StereoDel() : FXEcho(1.5f, 2)
{
    static constexpr Parameter kParameters[] = {
        {0, "Mix", Kind::Mix, 0.5f},          {1, "Sync", Kind::Sync, 0.0f},     {2, "Delay", Kind::Rate, 0.5f},
        {3, "Feedback", Kind::Feedback, 0.75f}, {4, "Balance", Kind::None, 0.5f}, {5, "HF Damp", Kind::HFDamp, 1.0f},
    };
    describe("Stereo Delay", kParameters);
}

bool FX_StereoDel::prepare(float rate)
{
    m_state[0] = m_state[1] = 0.0f;
    return FXEcho::prepare(rate);
}

void FX_StereoDel::parameterChanged(int index)
{
    const float x = m_values[index];
    // The sign only picks the routing, the size is the feedback: 0.75 gives 0.495 straight, 0.25
    // gives 0.495 crossed. The limit of 0.99 lets the repeats fade at either end.
    if (index == 3)
        m_fb = 1.98f * x - 0.99f;
    else if (index == 5)
        m_damp = dampCoefficient(x);
    else
        FXEcho::parameterChanged(index);
}

void FX_StereoDel::render(float* frames, int count, double)
{
    // Feedback above the middle runs each line into itself, below it into
    // the other one; the outputs follow the same routing.
    const bool crossed = m_fb <= 0.0f;
    const float amount = std::fabs(m_fb);
    float gain[2] = {amount, amount};
    if (!crossed) {
        // The line whose tap Balance shortened repeats more often: it gets
        // more feedback, so both fade alike.
        const float balance = m_values[4];
        // At Balance 1 the right tap is half as long and its gain reaches sqrt(amount), so two of
        // its passes lose as much as one pass on the left. At Balance 0.75 with an amount of 0.495
        // it is 0.495 + (0.704 - 0.495) × 0.5, about 0.599.
        gain[balance > 0.5f ? 1 : 0] = amount + (std::sqrt(amount) - amount) * 2.0f * std::fabs(balance - 0.5f);
    }
    const float m = m_values[0];
    const float wet = powerWet(m);
    const float dry = powerDry(m);
    const float damp = m_damp;
    float* line = m_line.data();
    const int length = m_lineLength;
    const int tapL = m_tap[0], tapR = m_tap[1];
    float sL = m_state[0], sR = m_state[1];
    for (int i = 0; i < 2 * count; i += 2) {
        const float left = frames[i];
        const float right = frames[i + 1];
        const float tl = line[2 * wrap(m_write, tapL, length)];
        const float tr = line[2 * wrap(m_write, tapR, length) + 1];
        const float toLeft = crossed ? tr : tl;
        const float toRight = crossed ? tl : tr;
        sL += damp * (left + gain[0] * toLeft - sL);
        sR += damp * (right + gain[1] * toRight - sR);
        line[2 * m_write] = sL + DenormalGuard;
        line[2 * m_write + 1] = sR + DenormalGuard;
        advance(m_write, length);
        frames[i] = wet * toLeft + dry * left;
        frames[i + 1] = wet * toRight + dry * right;
    }
    flush(sL);
    flush(sR);
    m_state[0] = sL;
    m_state[1] = sR;
}

void FX_StereoDel::paramText(int index, char* out, size_t size) const
{
    const float x = getParam(index);
    if (index == 3) {
        if (x >= 0.5f)
            k7FormatC(out, size, "L/R %.0f%%", (x - 0.5f) * 200.0f);
        else
            k7FormatC(out, size, "R/L %.0f%%", (0.5f - x) * 200.0f);
    } else {
        FXEcho::paramText(index, out, size);
    }
}
