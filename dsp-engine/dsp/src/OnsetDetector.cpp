/*
 * Finds onsets in a sample stream and estimates a tempo from them. process splits each sample into
 * eight bands, updates a short and a long energy window per band and, on every fourth frame, sums
 * the weighted rises into one detection value. decide follows the peaks of that value through a
 * candidate and a held stage before report emits and stores them, so a reported position lies
 * before the current frame. estimateTempo gathers possible bars from the stored onsets, scores
 * them and converts the best one to beats per second. setup ends in reset, which starts a new
 * signal.
 */
#include "K7Dsp/OnsetDetector.h"

#include <algorithm>
#include <cmath>

namespace {

// Low-pass cut-offs between the bands, top down, and the delays (in frames
// at 44.1 kHz, plus one) that line each band's high part up with the
// low-passed rest.
constexpr double kCutoffs[OnsetDetector::Bands - 1] = {8000, 4000, 2000, 1000, 500, 250, 125};
constexpr double kDelays[OnsetDetector::Bands - 1] = {2, 4, 7, 15, 30, 62, 125};
constexpr int kMaxDelay = 1024;

// Short windows per band, in seconds: about 12 ms, a little shorter for the
// low bands whose energy builds up later.
constexpr double kShortWindow[OnsetDetector::Bands] = {0.012,      0.012,      0.012,     0.01186395,
                                                       0.01165987, 0.01118368, 0.0102313, 0.0102313};
constexpr double kLongWindow = 0.03;
// Low bands weigh most: a kick's rise counts 96 times a cymbal's.
constexpr double kWeights[OnsetDetector::Bands] = {12, 8, 4, 2, 1, 0.5, 0.25, 0.125};
// Floor of a squared band value, so that silence compares as equal windows.
constexpr double kEnergyFloor = 1e-7;
// Applied to the weighted sum of rises, and once more in report after the fade-in.
constexpr double kDetectionThreshold = 9.0;

// A denominator of zero counts as the largest ratio, so an empty band yields the full cap instead
// of a division by zero.
double ratioCapped(double a, double b, double cap)
{
    return b > 0.0 ? std::min(a / b, cap) : cap;
}

// On a tie the lower index, which is the higher-pitched band, wins. All-zero input gives band 0,
// so fourOnTheFloorWeight rules that case out with present first.
int strongestBand(const float f[OnsetDetector::Bands])
{
    int best = 0;
    for (int b = 1; b < OnsetDetector::Bands; ++b) {
        if (f[b] > f[best])
            best = b;
    }
    return best;
}

bool present(const float f[OnsetDetector::Bands])
{
    for (int b = 0; b < OnsetDetector::Bands; ++b) {
        if (f[b] != 0.0f)
            return true;
    }
    return false;
}

} // namespace

OnsetDetector::OnsetDetector()
{
    setup(44100.0, Bands, false);
}

OnsetDetector::~OnsetDetector() = default;

void OnsetDetector::setup(double sampleRate, int, bool finalCheck)
{
    // NaN fails the comparison and so ends at 1000, like infinity or a rate that is too low.
    m_rate = sampleRate >= 1000.0 && std::isfinite(sampleRate) ? sampleRate : 1000.0;
    m_finalCheck = finalCheck;
    // At 44100 Hz these are 1102 frames to confirm, 2205 between onsets, 4410 of fade-in, 661
    // snapped to the start and 3528 of reach.
    m_confirmation = int(0.025 * m_rate);
    m_minimumGap = int(0.05 * m_rate);
    m_fadeIn = std::max(1, int(0.1 * m_rate));
    m_startSnap = int(0.015 * m_rate);
    m_reach = std::max(1, int(0.08 * m_rate));
    // Shortest and longest bar, 1.333 and 4 s: with four beats, about 180 down to 60 beats per
    // minute. They are more than a factor of 2 apart, so repeated halving or doubling cannot jump
    // over the range.
    m_A = 1.333 * m_rate;
    m_B = 4.0 * m_rate;

    for (int i = 0; i < Bands - 1; ++i) {
        Splitter& s = m_splitters[i];
        // The constant is 6.283, as the bands were tuned with it.
        const double t = std::tan(kCutoffs[i] / m_rate * 6.283 * 0.5);
        const double d = 2.0 * t;
        const double g = 1.0 / (d * d + 2.0 * d + 4.0);
        s.c0 = g * (d * d + 2.0 * d + 2.0) / 4.0;
        s.c7 = g * (2.0 * d * d - 4.0) / 4.0;
        s.c14 = g * (d * d - 2.0 * d + 2.0) / 4.0;
        s.c21 = g * (2.0 * d * d - 8.0) / 2.0;
        s.c28 = g * (d * d - 2.0 * d + 4.0) / 2.0;
        s.c35 = -2.0 / (d + 2.0);
        s.c42 = 2.0 / (d + 2.0);
        s.c49 = (d - 2.0) / (2.0 * (d + 2.0));
        // A slot is read before it is overwritten, so the delay equals the ring's length: the
        // entry 125 gives 124 frames at 44100 Hz. The ring needs at least one slot.
        const int length = std::min(kMaxDelay, std::max(1, int(m_rate * kDelays[i] / 44100.0) - 1));
        s.delay.assign(std::size_t(length), 0.0);
    }
    m_longLength = std::max(1, int(kLongWindow * m_rate));
    for (int b = 0; b < Bands; ++b) {
        Tracker& t = m_trackers[b];
        const int shortLength = std::max(1, int(kShortWindow[b] * m_rate));
        t.shortRing.assign(std::size_t(shortLength), 0.0f);
        t.longRing.assign(std::size_t(m_longLength), 0.0f);
        // The energy ratio of the two windows for a steady signal, 529 / 1323 or about 0.4 in the
        // top band at 44100 Hz. process subtracts it, so that only a rise leaves something.
        t.offset = double(shortLength) / double(m_longLength);
        // Band 0 is the part above 8 kHz, so the top band has weight 12 and the one below 125 Hz
        // has 0.125.
        t.weight = kWeights[b];
    }
    // Reserving the full size up front means that storing an onset in process needs no allocation.
    m_onsets.reserve(MaxOnsets);
    m_candidates.reserve(MaxTempoCandidates);
    reset();
}

// The rings are filled with the energy floor and the sums set to match. track adds only
// differences to the sums, so a sum that disagreed with its ring would stay wrong, and the filled
// long window keeps the division in process away from zero.
void OnsetDetector::reset()
{
    for (Splitter& s : m_splitters) {
        s.x1 = s.x2 = s.u1 = s.u2 = s.uPrevious = s.vPrevious = 0.0;
        std::fill(s.delay.begin(), s.delay.end(), 0.0);
        s.delayPosition = 0;
    }
    for (Tracker& t : m_trackers) {
        std::fill(t.shortRing.begin(), t.shortRing.end(), float(kEnergyFloor));
        std::fill(t.longRing.begin(), t.longRing.end(), float(kEnergyFloor));
        t.shortPosition = 0;
        t.shortSum = double(t.shortRing.size()) * double(float(kEnergyFloor));
        t.longSum = double(t.longRing.size()) * double(float(kEnergyFloor));
    }
    m_longPosition = 0;
    m_counter = 0;
    m_detection = 0.0;
    m_state = 0;
    m_hasCandidate = false;
    m_hasHeld = false;
    m_candidate = Peak();
    m_held = Peak();
    m_lastEmitted = -m_minimumGap;
    m_onsets.clear();
    m_candidates.clear();
}

// A third-order low-pass as a second-order and a first-order section (the
// output is the input plus twice the second section's output: unity at DC,
// zero at the Nyquist frequency); the band is what the low-pass removed,
// taken from the input delayed by the low-pass's own delay.
void OnsetDetector::split(double x, double bands[Bands])
{
    double in = x;
    // Each splitter takes off the top band and passes its low-passed output on; what is left after
    // the last one is the lowest band.
    for (int i = 0; i < Bands - 1; ++i) {
        Splitter& s = m_splitters[i];
        const double u = 2.0 * (s.c0 * in + s.c7 * s.x1 + s.c14 * s.x2 - s.c21 * s.u1 - s.c28 * s.u2);
        s.x2 = s.x1;
        s.x1 = in;
        s.u2 = s.u1;
        s.u1 = u;
        const double v = 2.0 * (s.c35 * u + s.c42 * s.uPrevious - s.c49 * s.vPrevious);
        s.uPrevious = u;
        s.vPrevious = v;
        double y = 2.0 * v + in;
        if (std::fabs(y) < 1e-10)
            y = 0.0;
        double& slot = s.delay[std::size_t(s.delayPosition)];
        const double delayed = slot;
        slot = in;
        if (++s.delayPosition == int(s.delay.size()))
            s.delayPosition = 0;
        bands[i] = delayed - y;
        in = y;
    }
    bands[Bands - 1] = in;
}

// The short window's oldest value moves on into the long window, so the long
// one covers the 30 ms just before the short one.
void OnsetDetector::track(const double bands[Bands])
{
    for (int b = 0; b < Bands; ++b) {
        Tracker& t = m_trackers[b];
        const float e = float(std::max(bands[b] * bands[b], kEnergyFloor));
        float& shortSlot = t.shortRing[std::size_t(t.shortPosition)];
        const float leaving = shortSlot;
        shortSlot = e;
        if (++t.shortPosition == int(t.shortRing.size()))
            t.shortPosition = 0;
        // The sums take in the floats as stored in the rings, so the number that leaves later is
        // the one that entered.
        t.shortSum += double(e) - double(leaving);
        float& longSlot = t.longRing[std::size_t(m_longPosition)];
        t.longSum += double(leaving) - double(longSlot);
        longSlot = leaving;
    }
    // The long rings have equal lengths and share one position, which may advance only after all
    // bands have used it.
    if (++m_longPosition == m_longLength)
        m_longPosition = 0;
}

// Returns true when this frame emits an onset, and only then writes position and strength; either
// pointer may be null. The windows must see each frame, while detection runs on frames 0, 4, 8 and
// so on, or when final is set.
bool OnsetDetector::process(float sample, int* position, float* strength, bool final)
{
    ++m_counter;
    double bands[Bands];
    split(double(sample), bands);
    track(bands);
    m_reported = false;
    if ((m_counter - 1) % 4 == 0 || final) {
        double v = 0.0;
        for (const Tracker& t : m_trackers) {
            // A falling band is left out, so it cannot cancel another's rise. If the short
            // window's mean energy is 10 times the long one's, the excess is 0.4 * 10 - 0.4 = 3.6,
            // and in the top band 43.2 after weighting, well over the threshold.
            const double excess = (t.shortSum / t.longSum - t.offset) * t.weight;
            if (excess > 0.0)
                v += excess;
        }
        m_detection = v;
        decide(final);
    }
    if (m_reported) {
        if (position)
            *position = m_reportedPosition;
        if (strength)
            *strength = m_reportedStrength;
    }
    return m_reported;
}

// The state: 0 nothing, 1 a candidate, 2 a held onset, 3 a held onset and a
// newer candidate.
void OnsetDetector::decide(bool final)
{
    // Dates the peak to about the start of the top band's short window, 531 frames back at 44100
    // Hz. This is negative in the first frames, hence the clamp below.
    const int32_t c = m_counter - (int32_t(m_trackers[0].shortRing.size()) + 2);
    const double v = m_detection;
    // An equal or larger value moves the candidate forward, and the 25 ms of confirmation start
    // again from there.
    if (v > kDetectionThreshold && v >= (m_hasCandidate ? m_candidate.value : 0.0)) {
        m_candidate.position = std::max(c, 0);
        m_candidate.value = v;
        for (int b = 0; b < Bands; ++b)
            m_candidate.fingerprint[b] = float(m_trackers[b].shortSum);
        m_hasCandidate = true;
        if (m_state == 0)
            m_state = 1;
        else if (m_state == 2)
            m_state = 3;
    }
    if (m_hasCandidate && (c >= m_candidate.position + m_confirmation || final)) {
        if (m_state == 1) {
            m_held = m_candidate;
            m_hasHeld = true;
        } else if (m_state == 3) {
            // Peaks less than 50 ms apart count as one onset: the stronger stays, on a tie the
            // later. Farther apart, the held one is reported and the new one takes its place.
            if (m_candidate.position < m_held.position + m_minimumGap) {
                if (m_candidate.value >= m_held.value)
                    m_held = m_candidate;
            } else {
                // With the final check on, the last frame does not report a held onset within 50
                // ms of the signal's end.
                if (!final || !m_finalCheck || m_counter - m_held.position > m_minimumGap)
                    report(m_held);
                m_held = m_candidate;
            }
            m_hasHeld = true;
        }
        m_state = 2;
        m_hasCandidate = false;
        m_candidate = Peak();
        // Leaving here keeps a call to one report at most, as process has room for a single
        // result.
        return;
    }
    if (m_hasHeld && (c >= m_held.position + m_minimumGap || final)) {
        const bool mayReport = !final || !m_finalCheck || m_counter - m_held.position > m_minimumGap;
        // A pending candidate that is already stronger replaces the held onset unreported, and the
        // 50 ms run anew from its position.
        if (m_state == 3 && m_hasCandidate && m_candidate.value > m_held.value) {
            m_held = m_candidate;
            m_hasCandidate = false;
            m_candidate = Peak();
            m_state = 2;
            return;
        }
        if (mayReport)
            report(m_held);
        m_hasHeld = false;
        // A weaker candidate is dropped together with the held onset.
        if (m_state == 3) {
            m_hasCandidate = false;
            m_candidate = Peak();
            m_state = 0;
        } else {
            m_state = m_hasCandidate ? 1 : 0;
        }
    }
}

// A value that fails after the fade leaves m_lastEmitted alone, so a rejected onset does not
// restart the fade. At frame 0 with nothing emitted yet the factor is 2205 / 4410 = 0.5: a value
// of 20 passes as 10, one of 16 fails as 8.
bool OnsetDetector::report(const Peak& held)
{
    int32_t m = held.position;
    if (m < m_startSnap)
        m = 0;
    double v = held.value;
    // Sensitivity fades in over 100 ms after the last onset (and from the
    // start, which counts as an onset 50 ms before the signal).
    if (m - m_lastEmitted < m_fadeIn)
        v *= double(m - m_lastEmitted) / double(m_fadeIn);
    if (!(v > kDetectionThreshold))
        return false;
    m_reported = true;
    m_reportedPosition = m;
    m_reportedStrength = strengthOf(v);
    // Once the list is full, onsets are still reported but no longer take part in the tempo
    // search.
    if (int(m_onsets.size()) < MaxOnsets) {
        Onset o;
        o.position = m;
        o.strength = m_reportedStrength;
        std::copy(held.fingerprint, held.fingerprint + Bands, o.fingerprint);
        m_onsets.push_back(o);
    }
    m_lastEmitted = m;
    return true;
}

// Continuous and piecewise linear: 100 gives 0.1, 1000 gives 0.2, 10000 gives 0.4 and 100000 gives
// 0.8, so 550 becomes 0.15. From a million on the result is fixed at 0.9999.
float OnsetDetector::strengthOf(double v)
{
    if (v < 100.0)
        return float(0.001 * v);
    if (v < 1000.0)
        return float(0.1 + (v - 100.0) / 9000.0);
    if (v < 10000.0)
        return float(0.2 + (v - 1000.0) * 0.2 / 9000.0);
    if (v < 100000.0)
        return float(0.4 + (v - 10000.0) * 0.4 / 90000.0);
    if (v < 1000000.0)
        return float(0.8 + (v - 100000.0) * 0.2 / 900000.0);
    return 0.9999f;
}

// ---------------------------------------------------------------------------
// Tempo

bool OnsetDetector::fingerprintAt(double t, float out[Bands]) const
{
    // Cleared first because barScore ignores the return value and relies on zeros where no onset
    // is near.
    std::fill(out, out + Bands, 0.0f);
    const int n = nearestOnset(t);
    if (n < 0)
        return false;
    const double distance = std::fabs(double(m_onsets[std::size_t(n)].position) - t);
    if (!(distance < double(m_reach)))
        return false;
    // Energies fade linearly with distance: an onset 20 ms from t keeps three quarters of them.
    const double scale = (double(m_reach) - distance) / double(m_reach);
    for (int b = 0; b < Bands; ++b)
        out[b] = float(double(m_onsets[std::size_t(n)].fingerprint[b]) * scale);
    return true;
}

// Returns -1 for an empty list; at equal distance the later onset wins.
int OnsetDetector::nearestOnset(double position) const
{
    int best = -1;
    double bestDistance = 0.0;
    for (int k = 0; k < int(m_onsets.size()); ++k) {
        const double d = std::fabs(double(m_onsets[std::size_t(k)].position) - position);
        if (best < 0 || d <= bestDistance) {
            best = k;
            bestDistance = d;
        }
    }
    return best;
}

// Falls back to the last onset when none is late enough, and to -1 for an empty list.
int OnsetDetector::firstOnsetAtOrAfter(double position) const
{
    for (int k = 0; k < int(m_onsets.size()); ++k) {
        if (double(m_onsets[std::size_t(k)].position) >= position)
            return k;
    }
    return int(m_onsets.size()) - 1;
}

// A downbeat whose energy sits in the two lowest bands, and beats 2 and 4
// whose energy sits higher (a kick and a snare), score towards 1.
double OnsetDetector::barScore(double start, double length) const
{
    float f0[Bands], f1[Bands], f3[Bands];
    fingerprintAt(start, f0);
    fingerprintAt(start + length / 4.0, f1);
    fingerprintAt(start + 3.0 * length / 4.0, f3);
    // Climbs from the lowest band to the first one that is at least as strong as its higher
    // neighbour. With no onset near the start, the zeros fail the 0.5 test below.
    int i = Bands - 1;
    while (i >= 1 && !(f0[i] >= f0[i - 1]))
        --i;
    if (i < 6 || !(f0[i] > 0.5f))
        return 0.0;
    double score = std::min(std::sqrt(double(f0[i])), 4.0);
    // The sum can reach 4 / 28 with neither beat found, 28 / 40 = 0.7 with one and 52 / 52 = 1
    // with both, so a downbeat alone stays below the 0.6 that drumModelSearch asks for.
    double divisor = 28.0;
    for (const float* f : {f1, f3}) {
        int j = i - 1;
        while (j >= 1 && !(f[j] >= f[j - 1]))
            --j;
        if (j >= 4 && f[j] > 1.0f) {
            const int k = std::min(i - 2, j);
            score += std::min(std::sqrt(double(f[j])), 4.0) + ratioCapped(f0[i], f[i], 8.0)
                     + ratioCapped(f0[i], f0[j], 4.0) + ratioCapped(f[j], f0[k], 4.0) + ratioCapped(f[j], f[i], 4.0);
            divisor += 12.0;
        }
    }
    return score / divisor;
}

// Turns the strength-weighted mean distance from the nearest grid line, in steps, into a score: 0
// gives 1, 0.125 gives 0.5, and 0.25, the mean for evenly scattered onsets, gives 0. Onsets before
// start count too.
double OnsetDetector::gridFit(double start, double step, int last) const
{
    if (!(step > 0.0))
        return 0.0;
    double weighted = 0.0;
    double total = 0.0;
    for (int k = 0; k <= last && k < int(m_onsets.size()); ++k) {
        const double d = (double(m_onsets[std::size_t(k)].position) - start) / step;
        weighted += std::fabs(d - std::nearbyint(d)) * m_onsets[std::size_t(k)].strength;
        total += m_onsets[std::size_t(k)].strength;
    }
    return total > 0.0 ? std::max(0.0, 1.0 - 4.0 * weighted / total) : 0.0;
}

// key is the bar's start. The same start with a length within 3 percent is the same bar: the
// better score stays and the weights add up, so support from several searches accumulates. A full
// list takes no new bars.
void OnsetDetector::addCandidate(double length, double score, double weight, double key)
{
    for (Candidate& c : m_candidates) {
        const double r = length / c.length;
        if (c.key == key && r > 0.97 && r < 1.03) {
            c.score = std::max(c.score, score);
            c.weight += weight;
            return;
        }
    }
    if (int(m_candidates.size()) < MaxTempoCandidates)
        m_candidates.push_back({length, score, weight, key});
}

void OnsetDetector::gridCandidate(double start, double length, double weight, int last)
{
    double best = 0.0;
    for (double steps : {8.0, 12.0, 16.0, 24.0})
        best = std::max(best, gridFit(start, length / steps, last));
    if (best >= 0.35)
        addCandidate(length, best, weight, start);
}

// Needs an onset on all eight eighths of the bar, strongest in the two lowest bands on the
// quarters and above them in between; a single miss gives the low weight.
double OnsetDetector::fourOnTheFloorWeight(double start, double length) const
{
    for (int e = 0; e < 8; ++e) {
        float f[Bands];
        if (!fingerprintAt(start + e * length / 8.0, f) || !present(f))
            return 0.1;
        const int band = strongestBand(f);
        const bool onQuarter = e % 2 == 0;
        if (onQuarter ? band < 6 : band > 5)
            return 0.1;
    }
    return 0.25;
}

void OnsetDetector::sourcesFromTheFirstOnset(double span)
{
    const double f = m_onsets.front().position;
    // Treats the stretch from the first onset to the end as a power of two of bars. For 16 s, the
    // lengths 16, 8 and 4 are passed over, as the upper bound is exclusive, and 2 s is tried.
    for (double length = span - f; length > m_A; length /= 2.0) {
        if (length < m_B)
            gridCandidate(f, length, fourOnTheFloorWeight(f, length), firstOnsetAtOrAfter(f + length));
    }
    // A first onset between a sixth of a second and one second in may not be the downbeat, so bars
    // that start at frame 0 are tried as well.
    if (f >= m_A / 8.0 && f <= m_B / 4.0) {
        for (double length = span; length > m_A; length /= 2.0) {
            if (length < m_B)
                gridCandidate(0.0, length, 0.1, firstOnsetAtOrAfter(f + length));
        }
    }
}

void OnsetDetector::drumModelSearch(double span)
{
    const double first = m_onsets.front().position;
    // Up to 64 s only the first onset is tried as a downbeat, beyond that each onset less than m_A
    // after it.
    const bool onlyFirst = span <= 64.0 * m_rate;
    for (const Onset& startOnset : m_onsets) {
        const double s = startOnset.position;
        if (onlyFirst ? s != first : s >= first + m_A)
            break;
        double best = 0.0;
        double bestLength = 0.0;
        // Whole bars, then a bar from its second beat (times 4) or its
        // fourth (times 4/3).
        const struct
        {
            double low, high, factor;
        } ranges[] = {{m_A, m_B, 1.0}, {m_A / 4.0, m_B / 4.0, 4.0}, {3.0 * m_A / 4.0, 3.0 * m_B / 4.0, 1.333}};
        for (int r = 0; r < 3; ++r) {
            // Guessing from the second or fourth beat is for when no whole bar has reached 0.6, or
            // when the signal is shorter than the longest bar and may lack the next downbeat.
            if (r > 0 && !(best < 0.6 || span < m_B))
                break;
            for (const Onset& endOnset : m_onsets) {
                const double e = endOnset.position;
                if (e < s + ranges[r].low || e >= s + ranges[r].high)
                    continue;
                const double length = ranges[r].factor * (e - s);
                const double score = barScore(s, length);
                if (score > best) {
                    best = score;
                    bestLength = length;
                }
            }
        }
        // The surplus becomes the weight: a bar score of 0.8 adds 0.2, provided the grid fits too.
        if (best >= 0.6)
            gridCandidate(s, bestLength, best - 0.6, firstOnsetAtOrAfter(s + bestLength));
        if (onlyFirst)
            break;
    }
}

void OnsetDetector::subdivisionSearch(double span)
{
    const int count = int(m_onsets.size());
    const bool onlyFirst = m_onsets.front().position == 0 && span <= 64.0 * m_rate;
    const int lastStart = onlyFirst ? 0 : firstOnsetAtOrAfter(m_A);
    const int endsTried = onlyFirst ? 2 : 4;
    for (int si = 0; si <= lastStart && si < count; ++si) {
        const double s = m_onsets[std::size_t(si)].position;
        // A start on a strong low hit (the lowest two bands well above those
        // of the onsets in the bar after it) earns the subdivision's bars a
        // small weight, halved for every further bar length it supports.
        const float* fs = m_onsets[std::size_t(si)].fingerprint;
        const double b = double(fs[6]) + double(fs[7]);
        double d = 0.0;
        for (int k = si + 1; k < count && m_onsets[std::size_t(k)].position < s + m_A; ++k) {
            const float* fk = m_onsets[std::size_t(k)].fingerprint;
            d = std::max(d, double(fk[6]) + double(fk[7]));
        }
        // b * sqrt(b) / d must reach 10: with b = 16, the strongest low hit that follows may have
        // at most 6.4.
        const bool strongLow = b > 0.0 && (d > 0.0 ? std::sqrt(b) * (b / d) >= 10.0 : true);
        double weight = strongLow ? 0.1 : 0.0;

        // Looks for ends around eight of the longest bars, 32 s, after the start, since a long
        // stretch pins the step down more precisely. Shorter signals use their last onsets.
        const int nearestEnd = nearestOnset(s + 8.0 * m_B);
        for (int ei = nearestEnd; ei > nearestEnd - endsTried && ei > si; --ei) {
            const double distance = m_onsets[std::size_t(ei)].position - s;
            if (!(distance > 0.0))
                continue;
            // Steps run from about a sixteenth of m_B down to a quarter of that: a distance of 8 s
            // gives m0 = 32, hence 32 to 128 steps of 0.25 to 0.0625 s.
            const int m0 = std::max(1, int(16.0 * distance / m_B));
            double bestFit = -1.0;
            double step = 0.0;
            for (int m = m0; m <= 4 * m0; ++m) {
                const double fit = gridFit(s, distance / m, ei);
                // Strictly greater, so the coarsest of equally good grids wins; half the step of a
                // perfect grid would fit just as well.
                if (fit > bestFit) {
                    bestFit = fit;
                    step = distance / m;
                }
            }
            for (double multiple : {8.0, 12.0, 16.0, 24.0}) {
                const double length = multiple * step;
                bool merged = false;
                for (Candidate& c : m_candidates) {
                    const double r = length / c.length;
                    if (c.key == s && r > 0.97 && r < 1.03) {
                        c.score = std::max(c.score, bestFit);
                        c.weight += weight;
                        merged = true;
                        break;
                    }
                }
                if (!merged) {
                    // Only new entries are checked for range. A length skipped here does not halve
                    // the weight.
                    if (length < m_A || length >= m_B || length > span
                        || int(m_candidates.size()) >= MaxTempoCandidates)
                        continue;
                    m_candidates.push_back({length, bestFit, weight, s});
                }
                weight *= 0.5;
            }
        }
    }
}

// Bars whose onsets come back with the same band fingerprints one bar later.
void OnsetDetector::repetitionBonus(double span)
{
    for (Candidate& c : m_candidates) {
        double bar = c.length;
        // The comparison needs two bars within the signal, give or take 30 ms; otherwise it uses
        // half the bar.
        if (2.0 * bar > span + 0.03 * m_rate)
            bar /= 2.0;
        const int first = nearestOnset(c.key);
        const int next = nearestOnset(c.key + bar);
        if (first < 0 || std::fabs(m_onsets[std::size_t(next)].position - (c.key + bar)) > 0.05 * bar)
            continue;
        double total = 0.0;
        for (int k = first; k < int(m_onsets.size()) && m_onsets[std::size_t(k)].position < c.key + bar; ++k) {
            float later[Bands];
            double similarity = 0.0;
            if (fingerprintAt(m_onsets[std::size_t(k)].position + bar, later)) {
                const float* own = m_onsets[std::size_t(k)].fingerprint;
                for (int b = 0; b < Bands; ++b) {
                    // Each band adds the smaller energy over the larger, so an onset's similarity
                    // lies between 0 and 8.
                    const double hi = std::max(own[b], later[b]);
                    if (hi > 0.0)
                        similarity += std::min(own[b], later[b]) / hi;
                }
            }
            // An onset that does not come back ends the run.
            if (similarity < 1.5)
                break;
            total += similarity;
        }
        // Relating the total to the onsets of two bars keeps dense patterns from winning by number
        // alone. Four onsets that return exactly give 32; with the following downbeat nine are
        // counted, u is about 1.18 and the bonus about 0.36.
        const int onsetsInTwoBars = nearestOnset(c.key + 2.0 * bar) - first + 1;
        if (onsetsInTwoBars > 0) {
            const double u = total / onsetsInTwoBars * 0.333;
            c.score += std::min(0.3 * u, 1.0);
        }
    }
}

// Onsets that follow their predecessor within a 28th of the bar (flams,
// double hits) count against that bar.
void OnsetDetector::flamPenalty()
{
    double total = 0.0;
    for (const Onset& o : m_onsets)
        total += o.strength;
    if (!(total > 0.0))
        return;
    for (Candidate& c : m_candidates) {
        double close = 0.0;
        for (std::size_t k = 1; k < m_onsets.size(); ++k) {
            if (m_onsets[k].position - m_onsets[k - 1].position < c.length / 28.0)
                close += m_onsets[k].strength;
        }
        // If close followers hold a tenth of the total strength, the bar loses 0.3. For a 2 s bar,
        // close means under about 71 ms.
        c.score -= 3.0 * close / total;
    }
}

OnsetDetector::Tempo OnsetDetector::estimateTempo()
{
    Tempo tempo;
    const double span = double(m_counter) - 1.0;
    double barLength = span;
    // Without room for one bar or with fewer than two onsets, the whole signal counts as a single
    // bar of four beats.
    if (!(span > m_A) || m_onsets.size() < 2) {
        tempo.barStart = 0.0;
        tempo.confidence = 0.0;
        tempo.beatsPerSecond = span > 0.0 ? 4.0 * m_rate / span : 0.0;
        return tempo;
    }
    m_candidates.clear();
    if (span <= 64.0 * m_rate)
        sourcesFromTheFirstOnset(span);
    drumModelSearch(span);
    subdivisionSearch(span);
    // The bonus and the penalty adjust the entries already in the list, so they must follow the
    // searches.
    repetitionBonus(span);
    flamPenalty();

    double confidence = 0.0;
    double barStart = m_onsets.front().position;
    const Candidate* best = nullptr;
    // Breaks ties; through the logarithm, a bar twice this long is as far off as one half as long.
    const double typical = 2.333 * m_rate;
    for (const Candidate& c : m_candidates) {
        const double total = c.score + c.weight;
        if (!best || total > best->score + best->weight
            || (total == best->score + best->weight
                && std::fabs(std::log(c.length / typical)) < std::fabs(std::log(best->length / typical))))
            best = &c;
    }
    if (best) {
        confidence = best->score + best->weight;
        barStart = best->key;
        barLength = best->length;
    }
    // When no bar convinces in a signal of up to about 53 s, the signal itself is taken as 1, 2,
    // 4, 8 or 16 bars: 8 s is scaled by 0.25 to bars of 2 s, or 120 beats per minute.
    if (confidence < 0.51 && span <= 16.0 * 3.333 * m_rate) {
        barLength = span;
        if (span >= 3.333 * m_rate) {
            if (span < 6.667 * m_rate)
                barLength *= 0.5;
            else if (span < 13.33 * m_rate)
                barLength *= 0.25;
            else if (span < 26.67 * m_rate)
                barLength *= 0.125;
            else
                barLength *= 0.0625;
        }
        barStart = m_onsets.front().position;
        confidence = 0.51;
    }
    // Matters where the span itself is still the bar length, as in a longer signal without
    // candidates: 60 s is halved down to 3.75 s.
    while (barLength > m_B)
        barLength /= 2.0;
    while (barLength > 0.0 && barLength < m_A)
        barLength *= 2.0;
    tempo.barStart = barStart;
    // Score and weight together can exceed 1, for instance through the repetition bonus.
    tempo.confidence = std::min(confidence, 1.0);
    tempo.beatsPerSecond = barLength > 0.0 ? 4.0 * m_rate / barLength : 0.0;
    return tempo;
}
