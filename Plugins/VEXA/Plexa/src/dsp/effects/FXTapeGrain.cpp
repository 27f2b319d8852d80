/*
 * Turns the input into repeats with two delays, each keeping one mono line that takes the sum of
 * both channels plus the delay's own feedback. prepare() has to size the line and reset its state
 * before render() can run; tempo and parameter changes work out most distances and coefficients
 * outside the frame loop. The tape feeds back heads 3 and 4 through a limiter and two filters, and
 * passes the mixture through a small drifting ring before it reaches the line. The grain delay
 * crossfades two readers of its line and takes new pitch, delay and pan values only when a grain
 * starts.
 */
#include "FXTapeGrain.h"

#include "PlexaValues.h"

#include "K7Engine/k7CLocale.h"

#include <algorithm>
#include <cmath>

using namespace plexafx;

namespace {

/// "Alt" or "Rnd" and an amount: the modulation texts of Grain Delay.
void modulationText(const char* format, const char* low, const char* high, float x, float amount, char* out,
                    size_t size)
{
    // The format needs one string and then one floating-point conversion, in that order. At
    // exactly 0.5 the callers' amounts are all 0, so it makes no difference to the sound that the
    // high name is shown there.
    k7FormatC(out, size, format, x < 0.5f ? low : high, amount);
}

} // namespace

// -- Tape Delay -------------------------------------------------------------------------------

FX_TapeDel::FX_TapeDel()
{
    // The number that opens each row is the index used for m_values, parameterChanged() and
    // paramText(), so a renumbered row needs all three changed with it.
    static constexpr Parameter kParameters[] = {
        {0, "Mix", Kind::Mix, 0.5f},      {1, "Sync", Kind::Sync, 0.0f},        {2, "Delay", Kind::Delay, 0.5f},
        {3, "Feedback", Kind::Feedback, 0.5f}, {4, "Vintage", Kind::None, 0.0f}, {5, "Head 1", Kind::None, 0.0f},
        {6, "Head 2", Kind::None, 0.0f},  {7, "Head 3", Kind::None, 0.0f},      {8, "Head 4", Kind::None, 0.0f},
        {9, "Pan 3+4", Kind::None, 0.0f}, {10, "Vol 3+4", Kind::None, 0.0f},
    };
    describe("Tape Delay", kParameters);
    // 120 BPM at 44.1 kHz until the engine gives its tempo.
    FX::setTempo(120.0f, 1.0f / 22050.0f);
}

bool FX_TapeDel::prepare(float rate)
{
    // The longest unsynced tape is 2.95 + 0.05 = 3.0 s, and a head at full distance still has to
    // land inside the line.
    m_lineLength = samplesOf(3.01f, rate);
    m_write = 0;
    setTailLength(m_lineLength + BaseTail);
    m_wowRange = rate * 0.0013f;
    m_level = 1.0f;
    m_low = m_high = 0.0f;
    std::fill_n(m_ring, RingSize + 2, 0.0f);
    m_ringWrite = RingSize - 1;
    m_readIndex = 0;
    m_readFraction = 0.0f;
    m_readStep = 0.0f;
    return m_line.size(m_lineLength);
}

void FX_TapeDel::setTempo(float beatsPerMinute, float beatsPerSample)
{
    // The base class takes the tempo first because updateHeads() works from samplesPerBeat().
    // Without sync the heads don't depend on the tempo and stay as they are.
    FX::setTempo(beatsPerMinute, beatsPerSample);
    if (m_values[1] > 0.5f)
        updateHeads();
}

void FX_TapeDel::parameterChanged(int index)
{
    const float x = m_values[index];
    if (index == 4) {
        // As Vintage goes from 0 to 1, the low-pass figure falls from 57000 to 7000, the high-pass
        // figure rises from 0 to 5000 and the limiter's rises from 1 to about 992. The wow depth
        // at full Vintage is 2 % of the range, 1.15 samples at 44.1 kHz.
        m_lpK = poleCoefficient(57000.0f - 50000.0f * x, m_invRate);
        m_hpK = poleCoefficient(5000.0f * x, m_invRate);
        m_levelK = poleCoefficient(std::exp(6.9f * x), m_invRate);
        m_wowDepth = x * m_rate * 0.0013f * 0.02f;
    }
    updateHeads();
}

void FX_TapeDel::updateHeads()
{
    const float x = m_values[2];
    if (m_values[1] > 0.5f)
        m_tape = float(samplesPerBeat() / double(plexa::beatLength(1.0f - x)));
    else
        m_tape = (2.95f * x * x + 0.05f) * m_rate;
    // Only the heads use the fitted length; m_tape keeps the unfitted one for tapeLength() and the
    // text. A head value of 0 reads at an eighth of the tape and 1 at its full length: with Delay
    // at 0.5, unsynced at 44.1 kHz, the tape is 0.7875 s or 34728 samples, and the nearest head
    // position is 4341.
    const double tape = fitSyncedLength(m_tape, std::max(m_lineLength - 1, 0));
    for (int k = 0; k < 4; ++k)
        m_heads[k] = int(tape * (0.125 + 0.875 * double(m_values[5 + k])));
    // At 0 this gives 0.5 and heads 3 and 4 share both sides equally; at 1 it gives 0, which puts
    // head 4 on the left alone and head 3 on the right alone.
    m_pan = 0.5f - 0.5f * m_values[9];
    m_level34 = 2.0f * m_values[10] * m_values[10];
}

void FX_TapeDel::newWowStep()
{
    // The read point drifts to a new distance behind the writes over the
    // next turn of the ring.
    const float now = float(m_readIndex) + m_readFraction;
    // The turn has just written slot 0, so the read position is itself the distance behind the
    // writes. The read moves right after a write: from distance 1 it lands on the newest slot, and
    // from any nearer it would reach one still holding the previous turn. The upper limit stays
    // within the ring even at 192 kHz, where it is 249.6 slots.
    const float target = std::min(std::max(now + plexa::randomBipolar(m_random) * m_wowDepth, 1.0f), m_wowRange);
    // The -1 keeps pace with the writes, which run downwards, and the rest is the drift. From 10
    // to 12 the step is 2 / 256 - 1, so 256 frames move the read by -254 to -244, which wraps to
    // 12.
    m_readStep = (target - now) / float(RingSize) - 1.0f;
}

void FX_TapeDel::render(float* frames, int count, double)
{
    const float vintage = m_values[4];
    const float colour = vintage * vintage + 1.0f;
    const float feedback = m_values[3];
    const float m = m_values[0];
    const float fbGain = colour * feedback * feedback / 4.0f;
    const float wet = colour * m / 4.0f;
    const float dry = powerDry(m);
    const float p = m_pan, q = m_level34;
    float* line = m_line.data();
    const int length = m_lineLength;
    float level = m_level, low = m_low, high = m_high;
    for (int i = 0; i < 2 * count; i += 2) {
        const float left = frames[i];
        const float right = frames[i + 1];
        const float t1 = line[wrap(m_write, m_heads[0], length)];
        const float t2 = line[wrap(m_write, m_heads[1], length)];
        const float t3 = line[wrap(m_write, m_heads[2], length)];
        const float t4 = line[wrap(m_write, m_heads[3], length)];
        // Only heads 3 and 4 feed back; heads 1 and 2 are heard but never return to the line. The
        // feedback uses this sum ahead of pan and volume, so neither control changes how long the
        // repeats last.
        const float s = t3 + t4;
        const float a = t4 + (t3 - t4) * p;
        const float b = s - a;
        frames[i] = wet * (q * a + t2) + dry * left;
        frames[i + 1] = wet * (q * b + t1) + dry * right;

        // Loud repeats pull the feedback down.
        const float loud = 3.0f * std::fabs(s);
        // The level heads for three times the repeats' size but never for less than 1, so quiet
        // repeats are not boosted. Repeats steady at 0.5 bring it towards 1.5, which cuts their
        // feedback to two thirds; below a third nothing is pulled down.
        level -= (level - (loud > level ? loud : 1.0f)) * m_levelK;
        // What goes onto the tape, the repeats and the input, passes the
        // tape's high-pass and low-pass once each (each with the guard that
        // keeps its state out of denormal numbers).
        const float f = s * fbGain / level;
        const float y = f + left + right + DenormalGuard - high;
        high += m_hpK * y;
        low += m_lpK * (y + DenormalGuard - low);

        m_ring[m_ringWrite] = low;
        if (--m_ringWrite < 0) {
            m_ringWrite = RingSize - 1;
            // The slot past the end copies slot 0, so that interpolating from the last slot needs
            // no wrap of its own.
            m_ring[RingSize] = m_ring[0];
            newWowStep();
        }
        m_readFraction += m_readStep;
        while (m_readFraction < 0.0f) {
            m_readFraction += 1.0f;
            if (--m_readIndex < 0)
                m_readIndex = RingSize - 1;
        }
        const float r0 = m_ring[m_readIndex];
        line[m_write] = r0 + m_readFraction * (m_ring[m_readIndex + 1] - r0);
        advance(m_write, length);
    }
    flush(low);
    flush(high);
    m_level = level;
    m_low = low;
    m_high = high;
}

void FX_TapeDel::paramText(int index, char* out, size_t size) const
{
    const float x = getParam(index);
    if (index == 2) {
        if (m_values[1] > 0.5f)
            plexa::beatLengthText(1.0f - x, out, size);
        else
            k7FormatC(out, size, "%.3f s", double(m_tape) / double(m_rate));
    } else if (index >= 5 && index <= 8) {
        k7FormatC(out, size, "%.1f %%", 87.5f * x + 12.5f);
    } else {
        FX::paramText(index, out, size);
    }
}

// -- Grain Delay ------------------------------------------------------------------------------

namespace {

/// The frequency of pitch value 0 (C0): a held key's grains last a period.
constexpr float kPitchZeroHz = 16.351599f;

/// The grain length (ms) of "Grain": 2 ms to 200 ms.
float grainMilliseconds(float x)
{
    // This equals 2 x 100^x, so the default of 0.5 gives 20 ms.
    return std::exp(4.60517f * x + 0.69315f);
}

} // namespace

FX_GrainDel::FX_GrainDel()
{
    static constexpr Parameter kParameters[] = {
        {0, "Mix", Kind::Mix, 0.5f},          {1, "Sync", Kind::Sync, 0.0f},      {2, "Delay", Kind::Delay, 0.5f},
        {3, "Feedback", Kind::Feedback, 0.5f}, {4, "Grain", Kind::None, 0.5f},     {5, "Pitch", Kind::None, 0.75f},
        {6, "Pit Mod1", Kind::None, 0.5f},    {7, "Pit Mod2", Kind::None, 0.5f},  {8, "PM2 Rate", Kind::Rate, 0.5f},
        {9, "Del Mod", Kind::None, 0.5f},     {10, "Pan Mod", Kind::None, 0.5f},
    };
    describe("Grain Delay", kParameters);
}

bool FX_GrainDel::prepare(float rate)
{
    m_lineLength = int(3.0f * rate);
    m_write = 0;
    setTailLength(m_lineLength + BaseTail);
    for (Voice& v : m_voice)
        v = Voice{};
    // The first frame starts a grain.
    m_window = 0.0f;
    // Zero also tells startGrain() that no grain length has been set yet, so key tracking without
    // a held note falls back to the Grain length.
    m_decrement = 0.0f;
    m_alternate = 0;
    m_grains = 0;
    m_lfoPhase = 0.0f;
    m_envelope = 0.0f;
    m_dc[0] = m_dc[1] = 0.0f;
    return m_line.size(m_lineLength + 4);
}

void FX_GrainDel::setTempo(float beatsPerMinute, float beatsPerSample)
{
    FX::setTempo(beatsPerMinute, beatsPerSample);
    updateDelay();
}

void FX_GrainDel::parameterChanged(int index)
{
    const float x = m_values[index];
    if (index == 1 || index == 2) {
        updateDelay();
    } else if (index == 8) {
        // The phase wraps 0.05 times a second at 0, once at 0.5 and 20 times at 1. The same
        // parameter also sets the envelope follower, whose figure falls from 5010 to 10 as it
        // rises.
        m_lfoStep = std::pow(400.0f, x - 0.5f) * m_invRate;
        m_envelopeK = poleCoefficient((1.0f - x) * (1.0f - x) * 5000.0f + 10.0f, m_invRate);
    }
}

void FX_GrainDel::updateDelay()
{
    // The result is in seconds and startGrain() turns it into samples, so a change is taken up by
    // the next grain while the sounding ones read on undisturbed. Unsynced, 0.5 gives 0.25075 s.
    const float x = m_values[2];
    if (m_values[1] > 0.5f) {
        const double secondsPerBeat = samplesPerBeat() / double(m_rate);
        m_delay = float(fitSyncedLength(secondsPerBeat / double(plexa::beatLength(1.0f - x)), 1.0));
    } else {
        m_delay = 0.999f * x * x + 0.001f;
    }
}

float FX_GrainDel::read(double position) const
{
    const int i = int(position);
    const float fraction = float(position - double(i));
    const float* line = m_line.data();
    // The word after the line mirrors its first one.
    return line[i] + fraction * (line[i + 1] - line[i]);
}

void FX_GrainDel::startGrain()
{
    const float* v = m_values;
    m_window = 1.0f;
    ++m_grains;
    // A grain lasts a period of the held key, or its Grain length.
    const bool keyTrack = v[4] < 0.01f && sharedValues();
    // With key tracking the window falls by frequency / rate per frame: 440 Hz at 44.1 kHz gives
    // 440 / 44100, a grain of about 100 frames. Once the key is released, the last period stays in
    // use.
    if (keyTrack && noteHeld() && std::isfinite(monoPitch()))
        m_decrement = -std::exp(monoPitch()) * kPitchZeroHz * m_invRate;
    else if (!keyTrack || m_decrement >= 0.0f)
        m_decrement = -1.0f / (grainMilliseconds(v[4]) * m_rate * 0.001f);

    m_voice[1] = m_voice[0];
    m_alternate ^= 1;
    const float flag = float(m_alternate);
    Voice& a = m_voice[0];

    const float r1 = v[6] > 0.5f ? plexa::random01(m_random) : flag;
    const float spread = v[6] - 0.5f;
    // Pitch 0.75 without modulation gives 2 - 3 = -1, the speed of writing; 0 gives +2, backwards
    // at double speed. Pit Mod1 at either end moves the step by up to 1 each way, from -1 to
    // between -2 and 0. Squaring the spread makes the control finer near its centre.
    double step = 2.0 - 4.0 * (double(v[5]) + 2.0 * spread * spread * (r1 - 0.5));
    const float depth = v[7] - 0.5f;
    const float modulation = v[7] > 0.5f ? std::sin(m_lfoPhase) : 2.0f * m_envelope;
    step -= 4.0 * double(depth * depth * modulation);
    a.step = std::min(std::max(step, -2.0), 2.0);

    const float r2 = v[9] > 0.5f ? plexa::random01(m_random) : flag;
    const float delaySpread = v[9] - 0.5f;
    double offset = (1.996 * double(delaySpread * delaySpread * r2) + double(m_delay)) * double(m_rate);
    // A grain that would run past the writes starts further back.
    const double travel = a.step / double(m_decrement);
    if (offset + travel < 0.0)
        offset -= travel;
    const double n = double(m_lineLength);
    a.position = std::fmod(double(m_write) + offset, n);
    if (a.position < 0.0)
        a.position += n;

    const float r3 = v[10] > 0.5f ? plexa::random01(m_random) : flag;
    // At full depth the pan reaches both sides; with the alternating flag, successive grains go
    // hard left and hard right in turn.
    a.pan = 0.5f + 2.0f * (v[10] - 0.5f) * (r3 - 0.5f);
}

void FX_GrainDel::render(float* frames, int count, double)
{
    const float m = m_values[0];
    const float dry = powerDry(m);
    const float wet = powerWet(m);
    const float fb = 0.999f * m_values[3];
    const float dcK = 20.0f * m_invRate;
    const double n = double(m_lineLength);
    float* line = m_line.data();
    for (int i = 0; i < 2 * count; i += 2) {
        const float left = frames[i];
        const float right = frames[i + 1];
        m_envelope += m_envelopeK * (std::fabs(left + right) - m_envelope);
        m_lfoPhase += m_lfoStep;
        m_lfoPhase -= std::floor(m_lfoPhase);
        m_window += m_decrement;
        if (m_window <= 0.0f)
            startGrain();
        // The newest grain fades in with 1 - w² while the older one fades out with w², so the
        // gains always add up to 1: at w = 0.5 they are 0.75 and 0.25. When the window runs out,
        // the newest grain is near full gain and startGrain() makes it the older voice at w = 1,
        // so its level carries on without a jump.
        const float w2 = m_window * m_window;
        const float a = read(m_voice[0].position) * (1.0f - w2) * wet;
        const float b = read(m_voice[1].position) * w2 * wet;
        for (Voice& v : m_voice) {
            // A step is at most 2 either way, so a single correction brings the position back into
            // the line, as read() requires.
            v.position += v.step;
            if (v.position < 0.0)
                v.position += n;
            else if (v.position >= n)
                v.position -= n;
        }
        const float gL = a * (1.0f - m_voice[0].pan) + b * (1.0f - m_voice[1].pan);
        const float gR = a * m_voice[0].pan + b * m_voice[1].pan;
        const float outL = highPass(m_dc[0], dcK, gL);
        const float outR = highPass(m_dc[1], dcK, gR);
        // The two pan gains of a voice add up to 1, so the sum of the sides feeds each grain back
        // whole wherever it is panned. Both sides already carry the wet gain, so Mix also affects
        // the feedback.
        line[m_write] = (outL + outR) * fb + left + right;
        if (--m_write < 0) {
            // Slot 0 has just been written, so this is the moment to renew the copy that read()
            // uses when it interpolates from the last slot.
            line[m_lineLength] = line[0];
            m_write = m_lineLength - 1;
        }
        frames[i] = dry * left + outL;
        frames[i + 1] = dry * right + outR;
    }
    flush(m_envelope);
    flush(m_dc[0]);
    flush(m_dc[1]);
}

void FX_GrainDel::paramText(int index, char* out, size_t size) const
{
    const float x = getParam(index);
    switch (index) {
    case 2:
        if (m_values[1] > 0.5f)
            plexa::beatLengthText(1.0f - x, out, size);
        else
            k7FormatC(out, size, "%.0f ms", 1000.0f * (0.999f * x * x + 0.001f));
        break;
    case 4:
        if (x < 0.01f && sharedValues())
            plexa::copyText("Keytrack", out, size);
        else
            k7FormatC(out, size, "%.1f ms", grainMilliseconds(x));
        break;
    case 5:
        // This is the step with its sign turned, in percent: 0.75 reads +100 % for a step of -1.
        k7FormatC(out, size, "%+.1f %%", 400.0f * x - 200.0f);
        break;
    case 6:
        modulationText("%s %.1f%%", "Alt", "Rnd", x, 400.0f * (x - 0.5f) * (x - 0.5f), out, size);
        break;
    case 7:
        modulationText("%s %.1f%%", "Env", "LFO", x, 400.0f * (x - 0.5f) * (x - 0.5f), out, size);
        break;
    case 9:
        modulationText("%s %.1fms", "Alt", "Rnd", x, 1996.0f * (x - 0.5f) * (x - 0.5f), out, size);
        break;
    case 10:
        modulationText("%s %.1f%%", "Alt", "Rnd", x, std::fabs(200.0f * x - 100.0f), out, size);
        break;
    default:
        FX::paramText(index, out, size);
        break;
    }
}
