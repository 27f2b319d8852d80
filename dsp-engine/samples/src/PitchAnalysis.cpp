#include "K7Samples/PitchAnalysis.h"

#include "K7Samples/K7PitchTracker.h"

#include "k7PitchDot.h"

#include "K7Dsp/AllpassCrossover.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

using Entry = PitchAnalysis::Entry;
constexpr int kEntryFrames = PitchAnalysis::kFramesPerEntry;

// Above this rate the audio is decimated before it is searched.
constexpr float kDecimatingAbove = 15000.0f;
// Decimation factor per Hz of sample rate: the analysis runs near 7.2 kHz.
constexpr double kDecimationPerHz = 0.00013888889;
// A factor this large leaves nothing to measure in any sample that fits in
// memory; the limit only keeps absurd rates from overflowing.
constexpr double kLargestDecimation = 1 << 24;
// The two trackers, in decimated samples: the long one reaches about 30 Hz,
// the short one about 100 Hz; both stop at lag 3 (about 2.4 kHz).
constexpr int kLongWindow = 270;
constexpr int kLongMaxLag = 240;
constexpr int kShortWindow = 85;
constexpr int kShortMaxLag = 75;
constexpr int kDecimatedMinLag = 3;
// The long tracker runs on every eighth entry and decides for the next seven.
constexpr int kLongEvery = 8;
// The period given to entries before any pitch was found (frames).
constexpr float kFirstDecimatedPeriod = 3.0f;
constexpr float kDecimatedSilentPeriod = 75.0f; // times the factor
// Below this confidence an entry has no pitch of its own.
constexpr float kLeastConfidence = 0.01f;
// A period leaving this range of its predecessor marks a jump.
constexpr float kJumpUp = 1.25f;
constexpr float kJumpDown = 0.8f;

// The direct search at low rates: 512 frames around each entry, lags from
// 1/1100 s to 1/70 s.
constexpr int kDirectBlock = 512;
constexpr double kDirectMinLagPerHz = 0.0009090909;
constexpr double kDirectMaxLagPerHz = 0.014285714;
// Longer lags are weighed down slightly: score = t / (lag + 2000).
constexpr double kDirectLagWeight = 2000.0;
// Before any pitch was found: the shortest period searched.
constexpr double kDirectFirstPeriodRate = 1100.0;

/// Marks entry e - 1 when the period jumps from it to entry e's.
void pitchMarkJump(Entry* table, int e)
{
    if (e == 0)
        return;
    Entry& previous = table[e - 1];
    const float period = table[e].period;
    if (period > kJumpUp * previous.period || period < kJumpDown * previous.period)
        previous.confidence = -previous.confidence;
}

/// Entries after the last measured one repeat it.
void pitchCarryForward(Entry* table, int measured, int last)
{
    for (int k = std::max(measured, 1); k <= last; ++k)
        table[k] = table[k - 1];
}

/// The low band of every factor-th sample, the first one included.
std::vector<float> pitchDecimate(const float* samples, int frames, int factor)
{
    AllpassCrossover split;
    split.setFrequency(1.0f / float(factor));
    std::vector<float> low(size_t((int64_t(frames) + factor - 1) / factor));
    size_t kept = 0;
    int countdown = 0;
    for (int i = 0; i < frames; ++i) {
        const AllpassCrossover::Bands bands = split.step(samples[i]);
        if (countdown == 0) {
            low[kept++] = float(bands.low);
            countdown = factor;
        }
        --countdown;
    }
    return low;
}

void pitchAnalyseDecimated(Entry* table, int entryCount, const float* samples, int frames, float sampleRate)
{
    const int factor = int(std::min(std::trunc(double(sampleRate) * kDecimationPerHz), kLargestDecimation));
    const std::vector<float> low = pitchDecimate(samples, frames, factor);
    const int64_t available = int64_t(low.size());
    const float scale = float(factor);

    K7PitchTracker longTracker;
    K7PitchTracker shortTracker;
    longTracker.setSize(kLongWindow, kLongMaxLag);
    shortTracker.setSize(kShortWindow, kShortMaxLag);
    bool longMode = false;
    int measured = 0;
    for (int e = 0; e <= entryCount; ++e) {
        const int64_t at = int64_t(e) * kEntryFrames / factor;
        const bool deciding = e % kLongEvery == 0;
        float period = 0.0f;
        float confidence = 0.0f;
        bool done = false;
        if (deciding || longMode) {
            if (at + kLongWindow + kLongMaxLag >= available)
                break;
            period = longTracker.detect(low.data() + at, kDecimatedMinLag, kLongMaxLag, &confidence) * scale;
            if (deciding)
                longMode = period > 0.5f * kShortMaxLag * scale;
            done = longMode;
        }
        if (!done) {
            if (at + kShortWindow + kShortMaxLag >= available)
                break;
            period = shortTracker.detect(low.data() + at, kDecimatedMinLag, kShortMaxLag, &confidence) * scale;
        }
        if (confidence < kLeastConfidence) {
            // No pitch of its own: the entry goes on with the previous one.
            period = e > 0 ? table[e - 1].period : kFirstDecimatedPeriod;
            confidence = 0.0f;
        }
        table[e] = {period, confidence};
        pitchMarkJump(table, e);
        if (e >= 2) {
            // A single confident entry an octave off both neighbours is an
            // octave error of the tracker: it takes the period before it.
            const float o = table[e - 2].period;
            Entry& p = table[e - 1];
            const float n = table[e].period;
            const bool dip = 0.55f * o > p.period && p.period < 0.55f * n;
            const bool leap = p.period > 1.82f * o && p.period > 1.82f * n;
            if ((dip || leap) && std::fabs(p.confidence) > 0.25f)
                p.period = o;
        }
        measured = e + 1;
    }
    if (measured == 0) {
        table[0] = {kDecimatedSilentPeriod * scale, 0.0f};
        measured = 1;
    }
    pitchCarryForward(table, measured, entryCount);
}

void pitchAnalyseDirect(Entry* table, int entryCount, const float* samples, int frames, float sampleRate)
{
    const double rate = sampleRate > 0.0f ? double(sampleRate) : 0.0;
    const int minLag = int(rate * kDirectMinLagPerHz);
    const int maxLag = int(rate * kDirectMaxLagPerHz);
    // Below about 1100 Hz there is no lag range to search.
    if (int64_t(maxLag) + kDirectBlock >= frames || minLag < 1 || maxLag - minLag < 2) {
        table[0] = {float(maxLag), 0.0f};
        pitchCarryForward(table, 1, entryCount);
        return;
    }

    float w[kDirectBlock];
    const float step = float(6.283185307179586 / (kDirectBlock + 2));
    float phase = 0.0f;
    for (float& v : w) {
        phase += step;
        v = 1.0f - std::cos(phase);
    }
    float windowed[kDirectBlock];
    std::vector<double> t(size_t(maxLag) + 1);
    int measured = 0;
    for (int b = 0; b < entryCount; ++b) {
        const float* x = samples + int64_t(b) * kEntryFrames;
        for (int i = 0; i < kDirectBlock; ++i)
            windowed[i] = w[i] * x[i];
        const double energy = pitchDot(windowed, x, kDirectBlock);
        const double norm = energy > 0.0 ? 1.0 / energy : 0.0;
        // Lags up to maxLag itself: the neighbour of a candidate at the last
        // searched lag.
        bool started = false;
        double bestScore = 0.0;
        int m = -1;
        for (int lag = minLag; lag <= maxLag; ++lag) {
            const double sum = pitchDot(windowed, x + lag, kDirectBlock);
            t[size_t(lag)] = sum;
            if (lag == maxLag)
                break;
            if (!started) {
                started = sum < 0.0;
                continue;
            }
            const double score = sum / (lag + kDirectLagWeight);
            if (score > bestScore) {
                bestScore = score;
                m = lag;
            }
        }
        if (m < 0) {
            const float previous = b > 0 ? table[b - 1].period : float(rate / kDirectFirstPeriodRate);
            table[b] = {previous, 0.0f};
        } else {
            const double before = t[size_t(m) - 1], here = t[size_t(m)], after = t[size_t(m) + 1];
            const double curve = before + after - 2.0 * here;
            // The candidate is the best weighted lag, not always a peak of t:
            // without a downward curve the lag itself stands.
            const double offset = curve < 0.0 ? 0.5 * (before - after) / curve : 0.0;
            table[b] = {float(m + offset), float(norm * here)};
            pitchMarkJump(table, b);
            if (b >= 2) {
                // An entry an octave below both neighbours, or standing
                // above both, takes their mean.
                const float r = table[b - 2].period;
                Entry& s = table[b - 1];
                const float q = table[b].period;
                if ((0.55f * r > s.period && s.period < 0.55f * q) || (s.period > 0.95f * r && s.period > 0.95f * q))
                    s.period = (r + q) * 0.5f;
            }
        }
        measured = b + 1;
        if (!(int64_t(maxLag) + int64_t(b) * kEntryFrames + kEntryFrames + kDirectBlock < frames))
            break;
    }
    pitchCarryForward(table, measured, entryCount);
}

} // namespace

PitchAnalysis::PitchAnalysis(const float* samples, int frames, float sampleRate, Sample::Metadata* next)
    : Sample::Metadata(kId, next)
{
    if (!samples || frames < 0)
        frames = 0;
    entryCount = frames / kFramesPerEntry + 1;
    table = new Entry[size_t(entryCount) + 1]();
    if (sampleRate > kDecimatingAbove)
        pitchAnalyseDecimated(table, entryCount, samples, frames, sampleRate);
    else
        pitchAnalyseDirect(table, entryCount, samples, frames, sampleRate);
}

PitchAnalysis::PitchAnalysis(const void* record, int length, bool swap, Sample::Metadata* next, int frames)
    : Sample::Metadata(kId, next)
{
    constexpr int kEntryBytes = int(sizeof(Entry));
    static_assert(sizeof(Entry) == 8, "a stored entry is two 32-bit floats");
    if (!record || length < 0 || frames < 0 || length / kEntryBytes != frames / kFramesPerEntry + 2)
        return;
    const int stored = length / kEntryBytes;
    entryCount = stored - 1;
    table = new Entry[size_t(stored)];
    std::memcpy(table, record, size_t(stored) * kEntryBytes);
    if (swap) {
        auto* words = reinterpret_cast<uint32_t*>(table);
        for (int i = 0; i < 2 * stored; ++i)
            words[i] = __builtin_bswap32(words[i]);
    }
}

PitchAnalysis::~PitchAnalysis() { delete[] table; }

const void* PitchAnalysis::serialize(int* id_, int* length) const
{
    *id_ = kId;
    *length = table ? (entryCount + 1) * int(sizeof(Entry)) : 0;
    return table;
}

float PitchAnalysis::pitchAt(double frame) const
{
    const double position = frame / kFramesPerEntry;
    if (!table || !(position >= 0.0) || position >= double(entryCount))
        return 0.0f;
    const int k = int(position);
    const Entry& e = table[k];
    if (e.confidence < 0.0f)
        return e.period;
    const float t = float(position - k);
    return e.period + (table[k + 1].period - e.period) * t;
}

float PitchAnalysis::confidenceAt(double frame) const
{
    if (!table || !(frame >= 0.0) || frame >= double(entryCount) * kFramesPerEntry)
        return 0.0f;
    const int64_t k = int64_t(frame) / kFramesPerEntry;
    return std::fabs(table[k].confidence);
}
