/*
 * Holds the behaviour effects share: parameter storage with names and texts, the rate, and the
 * block loop with its tail countdown. A value goes through setParam, which clamps and stores it,
 * then calls parameterChanged so the derived effect can work out its coefficients. process asks
 * startBlock how to take the block, then hands it to render or idle. When the countdown drops
 * below zero, process calls restart, the same path setSampleRate uses, so prepare runs on the
 * audio path too.
 */
#include "PlexaFX.h"

#include "PlexaValues.h"

#include "K7Engine/k7CLocale.h"
#include "qelBase/Clamp.h"

#include <cmath>

namespace {

// ln 400: the Rate kind spans 20 s (x = 0) through 1 s (0.5) to 20 Hz (1).
constexpr float kRateSpan = 5.9914646f;

const char* kindName(FX::Kind kind)
{
    switch (kind) {
    case FX::Kind::Mix:
        return "Mix";
    case FX::Kind::Sync:
        return "Sync";
    case FX::Kind::Rate:
        return "Rate";
    case FX::Kind::Depth:
        return "Depth";
    case FX::Kind::Delay:
        return "Delay";
    case FX::Kind::Gain:
        return "Gain";
    case FX::Kind::Feedback:
        return "Feedback";
    case FX::Kind::Phase:
        return "Phase";
    case FX::Kind::HFDamp:
        return "HF Damp";
    default:
        return "";
    }
}

void kindText(FX::Kind kind, float x, char* out, size_t size)
{
    switch (kind) {
    case FX::Kind::Sync:
        plexa::copyText(x > 0.5f ? "ON" : "OFF", out, size);
        break;
    // Exponential around the middle: x = 0.75 gives exp(0.25 * 5.99), about 4.47 Hz, and x = 0.25
    // gives 4.47 s. Exactly 0.5 takes the second branch and reads 1.00 s.
    case FX::Kind::Rate:
        if (x > 0.5f)
            k7FormatC(out, size, "%.2f Hz", std::exp((x - 0.5f) * kRateSpan));
        else
            k7FormatC(out, size, "%.2f s", std::exp((0.5f - x) * kRateSpan));
        break;
    // Square law, so short times get finer steps: x = 0.5 reads 10.0 ms, x = 1 reads 40.0 ms.
    case FX::Kind::Delay:
        k7FormatC(out, size, "%.1f ms", 40.0f * x * x);
        break;
    case FX::Kind::Gain:
        k7FormatC(out, size, "%.1f dB", 36.0f * x - 18.0f);
        break;
    case FX::Kind::Phase:
        plexa::degreeText(360.0f * x, out, size);
        break;
    // Shown reversed: a stored 1 reads as no damping, a stored 0 as full.
    case FX::Kind::HFDamp:
        plexa::percentText(1.0f - x, out, size);
        break;
    default:
        plexa::percentText(x, out, size);
        break;
    }
}

bool validIndex(int index)
{
    return index >= 0 && index < FX::ParameterCount;
}

} // namespace

FX::FX(TailPattern pattern) : m_pattern(pattern)
{
    setDefault(0, Kind::Mix, 0.5f);
    setDefault(1, Kind::Sync, 0.0f);
    setDefault(2, Kind::Rate, 0.5f);
    setDefault(3, Kind::Depth, 0.5f);
}

FX::~FX() = default;

void FX::setDefault(int index, Kind kind, float value)
{
    m_kinds[index] = kind;
    m_values[index] = value;
}

void FX::describe(const char* title, const Parameter* table, int count)
{
    m_title = title;
    for (int i = 0; i < ParameterCount; ++i) {
        setDefault(i, Kind::None, 0.0f);
        m_names[i] = nullptr;
    }
    // The pass above wiped all slots, so the constructor's defaults do not survive here. Names are
    // kept as pointers, so the table's strings must outlive the effect.
    for (int row = 0; row < count; ++row) {
        const Parameter& p = table[row];
        if (!validIndex(p.index))
            continue;
        setDefault(p.index, p.kind, p.value);
        m_names[p.index] = p.name;
    }
}

FX::Kind FX::kind(int index) const
{
    return validIndex(index) ? m_kinds[index] : Kind::None;
}

void FX::setSampleRate(float rate)
{
    // Written as a negated range test because NaN fails both comparisons and is turned away as
    // well.
    if (!(rate >= LowestRate && rate <= HighestRate))
        return;
    m_rate = rate;
    m_invRate = 1.0f / rate;
    restart();
    // As new in its tail too: a countdown left from the stream before would
    // have it run its sweeps through the quiet start of the next one.
    m_tailCounter = 0;
    m_ringing = false;
}

void FX::restart()
{
    // prepare comes first, since the values are then derived against the new rate and buffers.
    // They are derived even if it returned false, so a parameterChanged override must cope with
    // buffers it did not get.
    m_prepared = prepare(m_rate);
    for (int i = 0; i < ParameterCount; ++i)
        parameterChanged(i);
}

void FX::setTextRate(float rate)
{
    if (!(rate >= LowestRate && rate <= HighestRate))
        return;
    m_rate = rate;
    m_invRate = 1.0f / rate;
}

void FX::setSharedValues(float* block)
{
    m_shared = block;
}

void FX::setTempo(float, float beatsPerSample)
{
    m_beatsPerSample = beatsPerSample;
}

void FX::process(float* frames, int count, double songPosition, uint8_t* silent)
{
    if (!m_prepared || !frames || count <= 0)
        return;
    const BlockStart start = startBlock();
    // Cleared ahead of the two early returns below, so a skipped or idle block reports no ringing.
    m_ringing = false;
    if (start == BlockStart::Skip)
        return;
    m_inputSilent = silent && *silent;
    bool quiet = m_inputSilent && start != BlockStart::AsSound;
    if (quiet) {
        // Only a negative counter means the tail is over. With a length of 200000 and blocks of
        // 512, the 391st silent block takes the counter to -192, is still rendered and then
        // triggers the restart; the 392nd goes to idle.
        if (m_tailCounter < 0) {
            idle(count);
            return;
        }
        m_tailCounter -= count;
        if (m_pattern == TailPattern::Clearing)
            quiet = false;
    } else {
        m_tailCounter = m_tailLength;
    }
    render(frames, count, songPosition);
    // Reached with quiet still set only under OutputCheck; Clearing dropped it above and so skips
    // the scan. One frame over the threshold reloads the whole tail.
    if (quiet) {
        for (int i = 0; i < 2 * count; i += 2) {
            if (std::fabs(frames[i]) + std::fabs(frames[i + 1]) > SoundThreshold) {
                m_tailCounter = m_tailLength;
                quiet = false;
                break;
            }
        }
    }
    if (silent)
        *silent = quiet ? 1 : 0;
    m_ringing = m_tailCounter >= 0;
    // The tail is over: what is left below hearing goes, and the next
    // sound finds the effect as new.
    if (!m_ringing)
        restart();
}

void FX::setParam(int index, float value)
{
    if (!validIndex(index))
        return;
    m_values[index] = qel::clamp01(value);
    parameterChanged(index);
}

void FX::loadParams(const float (&values)[ParameterCount])
{
    for (int i = 0; i < ParameterCount; ++i)
        m_values[i] = qel::clamp01(values[i]);
}

float FX::getParam(int index) const
{
    return validIndex(index) ? m_values[index] : 0.0f;
}

void FX::paramName(int index, char* out, size_t size) const
{
    if (index == -1)
        plexa::copyText(m_title, out, size);
    else if (validIndex(index))
        plexa::copyText(m_names[index] ? m_names[index] : kindName(m_kinds[index]), out, size);
    else
        plexa::copyText("", out, size);
}

void FX::paramText(int index, char* out, size_t size) const
{
    if (validIndex(index))
        kindText(m_kinds[index], m_values[index], out, size);
    else
        plexa::copyText("", out, size);
}

bool FX::prepare(float)
{
    return true;
}

void FX::parameterChanged(int) {}

FX::BlockStart FX::startBlock()
{
    return BlockStart::AsFlagged;
}

void FX::idle(int) {}

double FX::samplesPerBeat() const
{
    const double beatsPerSample = double(m_beatsPerSample);
    if (beatsPerSample > 0.0 && std::isfinite(1.0 / beatsPerSample))
        return 1.0 / beatsPerSample;
    // 120 BPM is two beats a second, so a beat is half the rate: 22050 samples at 44.1 kHz.
    return 0.5 * double(m_rate);
}

double FX::fitSyncedLength(double length, double limit)
{
    if (!(length > 0.0))
        return 0.0;
    // Halving keeps the length a musical division of the beat: 100000 against a limit of 44100
    // becomes 50000, then 25000. An infinite length stays infinite through all 32 rounds and ends
    // at the limit.
    for (int halvings = 0; halvings < 32 && length > limit; ++halvings)
        length *= 0.5;
    return length > limit ? limit : length;
}

float FX::monoPitch() const
{
    // The fallback lies below the -9 that noteHeld compares with, so without shared values no key
    // counts as held.
    return m_shared ? m_shared[0] : -10.0f;
}
