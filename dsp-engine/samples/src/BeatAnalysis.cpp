/*
 * Finds where the sounds in a sample begin, cuts it into slices there, and derives a tempo and a
 * 12-place drum kit from them. Both constructors run the same chain: setUp fixes the block and
 * band sizes, analyseBands fills one record per block, a slicesFrom... step builds sliceArray, and
 * finish settles the tempo, classifies the slices and writes the debug table. Each step reads
 * members the earlier ones set, so the order matters. Slice boundaries come from the sample's
 * markers when it has them, else from the signal. All slice builders end the array with an extra
 * entry at the sample's length.
 */
#include "K7Samples/BeatAnalysis.h"

#include "SampleFrames.h"

#include "K7Dsp/OnsetDetector.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

// Below this many blocks there is too little to analyse: no band records.
constexpr int kMinimumBlocks = 20;
// Slices closer than 50 ms merge into the earlier one.
constexpr double kMinimumGap = 0.05;
// A slice (or an attack) quieter than this share of the loudest block
// counts as nothing.
constexpr float kQuietShare = 0.03f;
// The half-band splits' two all-pass branches (a classic polyphase pair).
constexpr double kBranch0 = 0.208;
constexpr double kBranch1 = 0.682;

// Channels are summed, not averaged, so a stereo frame with both sides at 0.8 gives 1.6. Data of
// any width but 16 bits are read as float, so the caller answers for the format.
void mixInto(const void* data, int bits, int channels, int frames, float* out)
{
    if (bits == 16) {
        const auto* in = static_cast<const int16_t*>(data);
        for (int f = 0; f < frames; ++f) {
            int sum = 0;
            for (int c = 0; c < channels; ++c)
                sum += in[int64_t(f) * channels + c];
            out[f] = float(sum) * (1.0f / 32768.0f);
        }
    } else {
        const auto* in = static_cast<const float*>(data);
        for (int f = 0; f < frames; ++f) {
            float sum = 0.0f;
            for (int c = 0; c < channels; ++c)
                sum += in[int64_t(f) * channels + c];
            out[f] = sum;
        }
    }
}

// The first frame of the attack around block k: the sample difference (or
// the level) jumping well above what the quiet stretch before it shows.
int onsetSample(const float* x, int k, int block)
{
    const int n = block * k;
    const int a = 3 * block;
    // The first difference below reads x[n - a - 1], so the attack must lie more than three blocks
    // in.
    if (n - a < 1)
        return 0;
    float d = 0.0f, c = 0.0f, e = 0.0f;
    // The stretch from 3 to 1.5 blocks before the attack sets the reference: d is its largest step
    // between frames, c its largest level. e is the largest step in the search range, which ends 3
    // blocks after n; the caller's loop stops 21 blocks before the end, so that range stays inside
    // the signal.
    for (int i = n - a; i < n - a / 2; ++i) {
        d = std::max(d, std::fabs(x[i] - x[i - 1]));
        c = std::max(c, std::fabs(x[i]));
    }
    for (int i = n - a / 2; i < n + a; ++i)
        e = std::max(e, std::fabs(x[i] - x[i - 1]));
    if (d >= e)
        return n;
    // A jump that stands out clearly needs just twice the quiet step, otherwise the midpoint is
    // the bar: d = 0.01 and e = 0.2 give 0.02, d = 0.1 and e = 0.2 give 0.15.
    const float differenceThreshold = d < e / 4.0f ? 2.0f * d : (d + e) / 2.0f;
    const float levelThreshold = 2.0f * c;
    for (int i = n - a / 2; i < n + a; ++i) {
        if (std::fabs(x[i] - x[i - 1]) > differenceThreshold || std::fabs(x[i]) > levelThreshold)
            return i;
    }
    return n + a;
}

// Back from p to where the signal crosses zero (or nearly), at most limit
// frames, so that a slice starts without a click.
int zeroCrossingBefore(const float* x, int p, int limit)
{
    if (std::fabs(x[p]) < 0.003f)
        return p;
    const bool positive = x[p] > 0.0f;
    // The answer is the first frame after the crossing, not the one before it. Without a crossing
    // in reach p stays as it is.
    for (int i = p; i > p - limit && i > 0; --i) {
        const float before = x[i - 1];
        if ((before > 0.0f) != positive || std::fabs(before) < 0.01f)
            return i;
    }
    return p;
}

// One slice's measurements: first raw band sums and a length in frames, then, after normalise,
// positions between the smallest and largest slice of this sample.
struct Features
{
    double low, mid, high, median, length;
};

// The band position, with a fraction, at which the running sum reaches half the total. Bands 1, 1,
// 4 and then zeros have half = 3: two bands give 2, the third passes it, so the result is 1 + (3 -
// 2) / 4 = 1.25.
double medianBand(const float* bands)
{
    double total = 0.0;
    for (int b = 0; b < BeatAnalysis::SliceBands; ++b)
        total += bands[b];
    const double half = total / 2.0;
    double below = bands[0];
    for (int k = 1; k < BeatAnalysis::SliceBands; ++k) {
        const double upTo = below + bands[k];
        if (upTo >= half)
            return bands[k] != 0.0f ? k - 1 + (half - below) / bands[k] : double(k - 1);
        below = upTo;
    }
    return 8.0;
}

// Scales each feature over all slices to 0 ... 1 (0 where all are equal).
void normalise(std::vector<Features>& f, double Features::*member)
{
    double lo = 0.0, hi = 0.0;
    for (std::size_t i = 0; i < f.size(); ++i) {
        const double v = f[i].*member;
        lo = i == 0 ? v : std::min(lo, v);
        hi = i == 0 ? v : std::max(hi, v);
    }
    for (Features& x : f)
        x.*member = hi > lo ? (x.*member - lo) / (hi - lo) : 0.0;
}

} // namespace

// The caller owns the array (delete[]). Null means a format that is neither 16 nor 32 bits, no
// data, or bad counts; zero frames still give a non-null array.
float* mixSampleToMono(const void* data, int bits, int channels, int frames)
{
    if (!data || (bits != 16 && bits != 32) || channels <= 0 || frames < 0)
        return nullptr;
    auto* out = new float[std::size_t(frames)];
    mixInto(data, bits, channels, frames, out);
    return out;
}

// Looks near the end for the frame around which the signal is most nearly its own mirror image,
// and moves *end to half a window past it. A return of 0 means nothing was done and *end is
// unchanged.
float findTailTurn(const float* mono, const Sample* sample, float sampleRate, int start, int* end, int window)
{
    if (!end || !(sampleRate > 0.0f) || start < 0 || window < 0)
        return 0.0f;
    if (*end - start < 3 * window)
        return 0.0f;
    // The candidates are last - n to last, at most 50 ms and a quarter of the room. With start 0,
    // *end 10000, window 200 and 44100 Hz: h = 100, last = 9899, n = 2205, so frames lo = 7594 to
    // hi = 9999 are read, and hi is just inside the end.
    const int h = window / 2;
    const int last = *end - h - 1;
    const int n = std::min((last - start) / 4, int(0.05 * double(sampleRate)));
    const int lo = last - n - h;
    const int hi = last + h;
    // The signal over frames lo ... hi, indexed from lo.
    const float* x = nullptr;
    std::vector<float> copy;
    // mono wins over sample when both are given. A 32-bit mono sample is read in place; other
    // layouts are mixed into a copy of just the frames needed. 16-bit values stay unscaled there,
    // as a common factor does not change which candidate is nearest.
    if (mono) {
        x = mono + lo;
    } else if (sample && hi < k7UsableFrames(*sample)) {
        if (sample->channels == 1 && sample->bits == 32) {
            x = reinterpret_cast<const float*>(sample->data) + lo;
        } else {
            copy.assign(std::size_t(hi - lo + 1), 0.0f);
            const int channels = sample->channels;
            for (int f = lo; f <= hi; ++f) {
                float sum = 0.0f;
                for (int c = 0; c < channels; ++c) {
                    const int64_t at = int64_t(f) * channels + c;
                    sum += sample->bits == 16 ? float(reinterpret_cast<const int16_t*>(sample->data)[at])
                                              : reinterpret_cast<const float*>(sample->data)[at];
                }
                copy[std::size_t(f - lo)] = sum;
            }
            x = copy.data();
        }
    }
    if (!x)
        return 0.0f;
    int winner = last;
    double best = 1e8;
    // Sums the differences between frames equally far before and after i. The strict comparison
    // lets the earliest of equal candidates win.
    for (int i = last - n; i <= last; ++i) {
        double d = 0.0;
        for (int f = -h; f < h; ++f)
            d += std::fabs(x[i + f - lo] - x[i - f - lo]);
        if (d < best) {
            best = d;
            winner = i;
        }
    }
    *end = winner + h;
    // 0.2 seconds as a share of the shortened length, capped: at 44100 Hz a length of 44100 frames
    // gives 0.2, one of 22050 would give 0.4 and is held at 0.35.
    return std::min(0.2f * sampleRate / float(*end - start), 0.35f);
}

// ---------------------------------------------------------------------------

BeatAnalysis::BeatAnalysis(const float* mono, int frames, float sampleRate, Sample::Metadata* next_,
                           std::FILE* debug)
    : Sample::Metadata(kId, next_), m_debug(debug)
{
    // mono may be null: setUp then leaves recordCount at 0, analyseBands returns at once and the
    // slicing falls back to a single slice.
    setUp(frames, sampleRate, mono);
    analyseBands(mono);
    slicesFromSignal(mono);
    finish();
}

BeatAnalysis::BeatAnalysis(const float* mono, const Sample& sample, Sample::Metadata* next_, std::FILE* debug)
    : Sample::Metadata(kId, next_), m_debug(debug)
{
    setUp(sample.frames, sample.sampleRate, mono);
    // 0 stands for "not known yet"; slicesFromOnsets and tempoFromLength fill in a tempo only
    // while it is 0.
    m_tempo = std::isfinite(sample.tempo) && sample.tempo > 0.0f ? sample.tempo : 0.0f;
    analyseBands(mono);
    if (recordCount == 0) {
        m_fallbackTempo = 120.0f;
    } else {
        // Takes the whole sample, with the frames cut from it counted back in, as one bar of four
        // beats, then doubles or halves into 60 to 150. At 44100 Hz, 44100 frames give 240, halved
        // to 120. A nonzero recordCount guarantees frames above 0, without which the division and
        // the doubling loop would fail.
        double fallback = double(m_rate) * 240.0 / (double(sample.frames) + std::max(0, sample.framesCut));
        while (fallback < 60.0)
            fallback *= 2.0;
        while (fallback > 150.0)
            fallback /= 2.0;
        m_fallbackTempo = float(fallback);
    }
    // Markers take precedence over the signal. On that path computeAttack does not run, so the
    // envelope and attack values stay at the zeros the records were created with.
    if (sample.sliceCount > 0 && sample.slices)
        slicesFromMarkers(sample);
    else
        slicesFromSignal(mono);
    finish();
}

BeatAnalysis::~BeatAnalysis() = default;

// Onsets where the signal has clear attacks, else the attack curve's peaks.
void BeatAnalysis::slicesFromSignal(const float* mono)
{
    // Has to come first: attacksAreClear and slicesFromAttacks read the attack values and
    // maxAttack it sets.
    computeAttack();
    if (recordCount == 0)
        singleSlice();
    else if (attacksAreClear())
        slicesFromOnsets(mono);
    else
        slicesFromAttacks(mono);
}

void BeatAnalysis::finish()
{
    // Fills the tempo only if no earlier step found one. classify needs the finished slice array,
    // and the debug table shows the results of both.
    tempoFromLength();
    classify();
    writeDebug();
}

BeatAnalysis* BeatAnalysis::of(Sample& sample)
{
    if (auto* attached = dynamic_cast<BeatAnalysis*>(sample.metadata(kId)))
        return attached;
    const int frames = std::max(0, sample.frames);
    // Frames the header promises but the block lacks read as silence.
    std::vector<float> mono(static_cast<std::size_t>(frames), 0.0f);
    const int usable = k7UsableFrames(sample);
    if (usable > 0)
        mixInto(sample.data, sample.bits, sample.channels, usable, mono.data());
    // The constructor only reads mono and keeps no pointer to it, so the local vector may end
    // here. The new object takes the old list as its successor and becomes the head.
    auto* made = new BeatAnalysis(mono.data(), sample, sample.metadataList);
    sample.metadataList = made;
    return made;
}

// The pointer leads into this object, so it is valid only while the object lives and follows later
// changes of the tempo.
const void* BeatAnalysis::serialize(int* id_, int* length_) const
{
    *id_ = kId;
    *length_ = int(sizeof m_tempo);
    return &m_tempo;
}

void BeatAnalysis::setUp(int frames, float sampleRate, const float* mono)
{
    // -1 marks an empty kit place; classify leaves the map like this when there are fewer than two
    // slices.
    std::fill(kitMap, kitMap + KitSize, -1);
    // A positive rate below 1000, or infinity, becomes 1000; zero, negative and NaN become 44100.
    // Later divisions by the rate and the logarithm below rely on this.
    m_rate = std::isfinite(sampleRate) && sampleRate >= 1000.0f ? sampleRate : (sampleRate > 0.0f ? 1000.0f : 44100.0f);
    // 2^k <= rate: bands of an octave each from the top down to about
    // 40 Hz, blocks of about 3 ms (2^(k - 8) frames).
    const int k = std::max(9, std::min(16, int(std::floor(std::log2(double(m_rate))))));
    // 44100 Hz gives k = 15, so 9 bands and blocks of 128 frames; 96000 Hz gives k = 16, so 10
    // bands and 256 frames. Band 0 then ends near 86 and 94 Hz, so a band index means about the
    // same pitch range at both rates. The limits on k keep the block at 2 to 256 frames.
    bandCount = k - 6;
    blockSize = 1 << (k - 8);
    length = std::max(0, frames);
    // Without a signal there is nothing to measure, but markers and the
    // length still count.
    recordCount = mono && length >= kMinimumBlocks * blockSize ? length / blockSize : 0;
}

void BeatAnalysis::analyseBands(const float* mono)
{
    if (recordCount == 0 || !mono)
        return;
    records.reset(new BandRecord[std::size_t(recordCount)]());
    // Energies start over in every block, while the filter states and half-collected pairs below
    // carry on across blocks, since the filters run over one continuous signal.
    double energy[MaxBands];
    std::fill(energy, energy + MaxBands, 1e-8);
    // Per split: its two branch states, the first sample of the pair it is
    // collecting and whether it holds one.
    double state0[MaxBands] = {}, state1[MaxBands] = {}, first[MaxBands] = {};
    bool holding[MaxBands] = {};
    const int top = bandCount - 1;
    for (int r = 0; r < recordCount; ++r) {
        const float* x = mono + int64_t(r) * blockSize;
        float peak = 0.0f;
        for (int i = 0; i < blockSize; ++i) {
            peak = std::max(peak, std::fabs(x[i]));
            // The tiny offset keeps the recursive filter states from sinking into denormal numbers
            // during silence, which slow down many processors.
            double value = double(x[i]) + 1e-8;
            // Each split takes samples in pairs and passes one low-half
            // sample per pair down: a band runs at half the rate of the one
            // above it.
            for (int b = top; b >= 1; --b) {
                // The first sample of a pair just waits, and nothing goes further down. The top
                // split therefore runs on every frame, the next on every second, and so on: fewer
                // than two visits per frame on average.
                if (!holding[b]) {
                    first[b] = value;
                    holding[b] = true;
                    value = 0.0;
                    break;
                }
                holding[b] = false;
                // Each branch is a first-order all-pass, one fed the later sample of the pair, the
                // other the earlier. Their difference is the upper half of the band, their sum the
                // lower half that goes down; below split 1 that remainder is band 0.
                const double t = kBranch0 * value + state0[b];
                state0[b] = value - kBranch0 * t;
                const double w = kBranch1 * first[b] + state1[b];
                state1[b] = first[b] - kBranch1 * w;
                energy[b] += (t - w) * (t - w);
                value = t + w;
                if (b == 1)
                    energy[0] += value * value;
            }
        }
        BandRecord& rec = records[std::size_t(r)];
        rec.values[0] = peak;
        maxPeak = std::max(maxPeak, peak);
        // Each split's low half carries twice the amplitude: 4^b brings the
        // bands back to one scale.
        double scale = 1.0;
        for (int b = 0; b < MaxBands; ++b) {
            rec.values[1 + b] = b < bandCount ? float(energy[b] * scale) : 0.0f;
            energy[b] = 1e-8;
            scale *= 4.0;
        }
        // The lowest two bands change slowly: let them fall only halfway per
        // block, so that a kick's tail is not taken for a new attack.
        if (r > 0) {
            // The comparison uses the already smoothed previous value: after 8, a measured 2 is
            // stored as 5, and another 2 as 3.5.
            for (int b = 0; b < 2; ++b) {
                const float previous = records[std::size_t(r - 1)].values[1 + b];
                float& v = rec.values[1 + b];
                if (v < previous)
                    v = previous + (v - previous) / 2.0f;
            }
        }
    }
}

void BeatAnalysis::computeAttack()
{
    if (recordCount == 0)
        return;
    for (int r = 0; r < recordCount; ++r) {
        // The envelope leaves out the two lowest bands, which were slowed above. Its logarithm
        // makes the attack a ratio, independent of loudness; the floor keeps the logarithm finite.
        double sum = 0.0;
        for (int b = 2; b <= 8; ++b)
            sum += records[std::size_t(r)].values[1 + b];
        records[std::size_t(r)].values[11] = float(std::log(std::max(sum, 1e-30)));
        records[std::size_t(r)].values[12] = 0.0f;
    }
    maxAttack = 0.0f;
    if (recordCount <= 12)
        return;
    // Attack: the envelope of the 6 blocks after a block minus that of the
    // block and the 5 before it.
    for (int m = 6; m <= recordCount - 7; ++m) {
        double after = 0.0, before = 0.0;
        for (int j = 1; j <= 6; ++j)
            after += records[std::size_t(m + j)].values[11];
        for (int j = -5; j <= 0; ++j)
            before += records[std::size_t(m + j)].values[11];
        const float attack = float(after - before);
        records[std::size_t(m)].values[12] = attack;
        maxAttack = std::max(maxAttack, attack);
    }
}

bool BeatAnalysis::attacksAreClear() const
{
    if (recordCount <= 40)
        return false;
    const float threshold = std::max(0.1f * maxAttack, 3.0f);
    // The first and last 20 blocks (58 ms each at 44100 Hz) do not count, so a sound at the very
    // start alone does not make the attacks clear.
    for (int r = 20; r <= recordCount - 21; ++r) {
        if (records[std::size_t(r)].values[12] > threshold)
            return true;
    }
    return false;
}

void BeatAnalysis::slicesFromOnsets(const float* mono)
{
    OnsetDetector detector;
    detector.setup(m_rate, OnsetDetector::Bands, true);
    const int gap = int(kMinimumGap * m_rate);
    std::vector<int> onsets{0};
    int p = 0;
    float s = 0.0f;
    for (int i = 0; i < length; ++i) {
        if (detector.process(mono[i] + 1e-8f, &p, &s, false)) {
            // Early in the loop a weak onset is more likely the tail of the
            // sound before it: the bar starts at 0.075 and falls to 0.025
            // over the first 10000 frames.
            const double threshold = p <= 10000 ? 0.075 - 5e-6 * p : 0.025;
            // The comparison uses the last onset kept, so one dropped as weak or too close does
            // not hold back the next. Frame 4000 would need a strength above 0.055.
            if (p > onsets.back() + gap && s > threshold)
                onsets.push_back(p);
        }
    }
    if (detector.process(0.0f, &p, &s, true) && p > onsets.back() + gap && s > 0.025f)
        onsets.push_back(p);
    // Drops onsets that would leave a last slice under 50 ms; the entry at frame 0 stays, so there
    // is at least one slice.
    while (onsets.size() > 1 && length - onsets.back() < gap)
        onsets.pop_back();

    sliceCount = int(onsets.size());
    // The extra entry at length lets the size of every slice, the last included, be taken as the
    // next onset minus its own. A beat of -1 says that no beat position is known.
    sliceArray.reset(new Slice[std::size_t(sliceCount) + 1]());
    for (int i = 0; i < sliceCount; ++i)
        sliceArray[std::size_t(i)] = Slice{-1.0f, onsets[std::size_t(i)], onsets[std::size_t(i)], {}, 0.0f, i, 0};
    sliceArray[std::size_t(sliceCount)] = Slice{-1.0f, length, length, {}, 0.0f, sliceCount, 0};

    // 2 beats per second give 120 and are taken; results outside 60 to 180, or with fewer than
    // four slices, give way to the fallback. If that is 0, tempoFromLength decides.
    if (m_tempo == 0.0f) {
        const double bpm = detector.estimateTempo().beatsPerSecond * 60.0;
        m_tempo = bpm >= 60.0 && bpm <= 180.0 && sliceCount >= 4 ? float(bpm) : m_fallbackTempo;
    }
}

void BeatAnalysis::slicesFromAttacks(const float* mono)
{
    const float base = std::max(0.1f * maxAttack, 3.0f);
    float threshold = base;
    float ceiling = 1e8f;
    int sinceLast = 0;
    std::vector<int> onsets{0};
    for (int k = 0; k <= recordCount - 21; ++k) {
        const float attack = records[std::size_t(k)].values[12];
        // The threshold relaxes towards the base 20 blocks after an onset,
        // or sooner when a much stronger attack comes.
        ++sinceLast;
        if (sinceLast > 20 || (sinceLast > 6 && attack > ceiling))
            threshold += (base - threshold) * 0.1f;
        const float nextAttack = records[std::size_t(k + 1)].values[12];
        const bool loud = records[std::size_t(k)].values[0] > kQuietShare * maxPeak
                          || records[std::size_t(k + 1)].values[0] > kQuietShare * maxPeak;
        if (attack > threshold && attack > nextAttack && loud) {
            const int position = onsetSample(mono, k, blockSize);
            // Replaces the attack value by a frame number, which then appears in the "Att" column
            // of the debug table. The next round reads block k + 1, which is still untouched.
            records[std::size_t(k)].values[12] = float(position);
            // Peaks in the first 20 blocks still raise the threshold, but make no slice of their
            // own, as the one at frame 0 covers them.
            if (k >= 20 && position > onsets.back())
                onsets.push_back(position);
            threshold = attack;
            ceiling = 4.0f * threshold;
            sinceLast = 0;
        }
    }
    sliceCount = int(onsets.size());
    sliceArray.reset(new Slice[std::size_t(sliceCount) + 1]());
    sliceArray[0] = Slice{-1.0f, 0, 0, {}, 0.0f, 0, 0};
    const int reach = int(0.01 * m_rate);
    for (int i = 1; i < sliceCount; ++i) {
        const int onset = onsets[std::size_t(i)];
        sliceArray[std::size_t(i)] = Slice{-1.0f, onset, zeroCrossingBefore(mono, onset, reach), {}, 0.0f, i, 0};
    }
    sliceArray[std::size_t(sliceCount)] = Slice{-1.0f, length, length, {}, 0.0f, sliceCount, 0};
}

void BeatAnalysis::slicesFromMarkers(const Sample& sample)
{
    const int gap = int(kMinimumGap * m_rate);
    // The first slice starts at frame 0 on beat 0 even if no marker lies there. At 44100 Hz the
    // gap is 2205 frames, so markers at 0, 1000 and 5000 leave slices at 0 and 5000. Markers out
    // of order are dropped by the same test.
    std::vector<Slice> kept{Slice{0.0f, 0, 0, {}, 0.0f, 0, 0}};
    for (int m = 0; m < sample.sliceCount; ++m) {
        const int position = sample.slices[m].frame;
        // Markers outside the sample are ignored.
        if (position > kept.back().onset + gap && position < length)
            kept.push_back(Slice{sample.slices[m].beat, position, position, {}, 0.0f, int32_t(kept.size()), 0});
    }
    sliceCount = int(kept.size());
    sliceArray.reset(new Slice[std::size_t(sliceCount) + 1]());
    std::copy(kept.begin(), kept.end(), sliceArray.get());
    // Reads one entry past the marker count: the sample's slices array must hold a closing entry
    // with the beat at its end.
    sliceArray[std::size_t(sliceCount)]
        = Slice{sample.slices[sample.sliceCount].beat, length, length, {}, 0.0f, sliceCount, 0};
}

void BeatAnalysis::singleSlice()
{
    sliceCount = 1;
    sliceArray.reset(new Slice[2]());
    sliceArray[0] = Slice{-1.0f, 0, 0, {}, 0.0f, 0, 0};
    sliceArray[1] = Slice{-1.0f, length, length, {}, 0.0f, 1, 0};
}

void BeatAnalysis::tempoFromLength()
{
    if (m_tempo != 0.0f)
        return;
    double beat = double(length) / m_rate;
    double framesPerBeat = m_rate / 2.0;
    // Halves the length until it can pass for one beat: 2 s becomes 0.5 s, so 120 bpm; 3.2 s
    // becomes 0.4 s, so 150. A sample of 0.75 s or less, even an empty one, skips the loop and
    // keeps the 120 bpm set above.
    while (beat > 0.75) {
        beat /= 2.0;
        framesPerBeat = m_rate * beat;
    }
    m_tempo = float(60.0 * m_rate / framesPerBeat);
    if (m_debug)
        std::fprintf(m_debug, "guess fpb %.0f (%.2f bpm) from length %d\n\n", framesPerBeat, double(m_tempo), length);
}

void BeatAnalysis::classify()
{
    if (sliceCount < 2)
        return;
    Slice* s = sliceArray.get();
    // Band sums and peaks: every block goes to the slice it starts in.
    int current = 0;
    for (int r = 0; r < recordCount; ++r) {
        // One step per block is enough for slices from onsets or markers: these start more than 50
        // ms apart, far longer than a block.
        if (current + 1 < sliceCount && int64_t(r) * blockSize >= s[current + 1].onset) {
            ++current;
            std::fill(s[current].bands, s[current].bands + SliceBands, 0.0f);
            s[current].peak = 0.0f;
        }
        const BandRecord& rec = records[std::size_t(r)];
        for (int b = 0; b < SliceBands; ++b)
            s[current].bands[b] += rec.values[1 + b];
        s[current].peak = std::max(s[current].peak, rec.values[0]);
    }
    // Slices that no block starts in, and the closing entry, take over the values of the one
    // before. Without records all of them stay 0.
    for (int i = current + 1; i <= sliceCount; ++i) {
        std::copy(s[i - 1].bands, s[i - 1].bands + SliceBands, s[i].bands);
        s[i].peak = s[i - 1].peak;
    }

    std::vector<Features> f(static_cast<std::size_t>(sliceCount));
    for (int i = 0; i < sliceCount; ++i) {
        const float* b = s[i].bands;
        f[std::size_t(i)] = {2.0 * (double(b[0]) + b[1]), double(b[2]) + b[3] + b[4] + b[5],
                             double(b[6]) + 2.0 * b[7] + b[8], medianBand(b), double(s[i + 1].onset) - s[i].onset};
    }
    // From here on the values compare slices within this sample: the longest slice has length 1,
    // the shortest 0. The limits below are therefore relative, not fixed energies or times.
    for (double Features::*member :
         {&Features::low, &Features::mid, &Features::high, &Features::median, &Features::length})
        normalise(f, member);

    // kick and snare fall back to slice 0 when no slice scores above 0, while -1 lets the code
    // after the loop see that a hat is missing.
    hat = openHat = -1;
    kick = snare = 0;
    double bestKick = 0.0, bestSnare = 0.0, bestHat = 0.0, bestOpen = 0.0;
    for (int i = 0; i < sliceCount; ++i) {
        const Features& x = f[std::size_t(i)];
        int32_t flags = 0;
        if (!(s[i].peak < kQuietShare * maxPeak)) {
            // Median 0.2 gives Low, 0.5 Mid and 0.95 High; a strong mid or high feature adds its
            // flag, so a slice can carry several.
            flags = x.median < 0.25 || x.low > 0.6 ? Low : x.median <= 0.9 ? Mid : High;
            if (x.mid > 0.9)
                flags |= Mid;
            if (x.high > 0.7)
                flags |= High;
        }
        // Mid is tested first, so a slice with both Low and Mid competes for the snare and not for
        // the kick. A slice with mid 1, low 0.4 and high 0.2 scores 0.85.
        if (flags & Mid) {
            const double score = x.mid - (x.low + x.high) / 4.0;
            if (score > bestSnare) {
                bestSnare = score;
                snare = i;
            }
        } else if (flags & Low) {
            const double score = x.low - (x.high + x.mid) / 4.0;
            if (score > bestKick) {
                bestKick = score;
                kick = i;
            }
        } else {
            const double score = x.high - (x.low + x.mid) / 2.0;
            if (x.length <= 0.5) {
                if (score > bestHat) {
                    bestHat = score;
                    hat = i;
                } else if (hat == -1) {
                    openHat = i;
                }
            } else {
                flags |= Long;
                if (score > bestOpen) {
                    bestOpen = score;
                    openHat = i;
                } else if (openHat == -1) {
                    openHat = i;
                }
            }
        }
        s[i].classFlags = flags;
    }
    // Each hat stands in for a missing other one, and slice 0 for both. After this all four names
    // are valid slice numbers, which the kit code uses as indexes.
    if (hat == -1)
        hat = openHat != -1 ? openHat : 0;
    if (openHat == -1)
        openHat = hat;

    // The kit: the four named sounds, then the other slices; the two most
    // alike merge (the louder survives, the named four always do) until 12
    // remain.
    constexpr int kMaxKitCandidates = 64;
    // Places 0 to 3 belong to the named sounds throughout, and one slice may hold several of them.
    // The rest follow in time order.
    std::vector<int> list{kick, snare, hat, openHat};
    for (int i = 0; i < sliceCount; ++i) {
        if (i != kick && i != snare && i != hat && i != openHat)
            list.push_back(i);
    }
    // Bounds the pair search below, which compares nearly all pairs again for each merge.
    if (list.size() > std::size_t(kMaxKitCandidates))
        list.resize(kMaxKitCandidates);
    std::vector<bool> entered(static_cast<std::size_t>(sliceCount), false);
    for (int i : list)
        entered[std::size_t(i)] = true;
    std::vector<int> pointsTo(static_cast<std::size_t>(sliceCount));
    for (int i = 0; i < sliceCount; ++i)
        pointsTo[std::size_t(i)] = i;
    while (list.size() > std::size_t(KitSize)) {
        double best = 0.0;
        int bestA = -1, bestB = -1;
        for (int a = 0; a < int(list.size()); ++a) {
            // b starts after the named places, so two named sounds are not compared with each
            // other.
            for (int b = 4; b < int(list.size()); ++b) {
                if (a == b)
                    continue;
                double d = 0.0;
                for (int band = 0; band < SliceBands; ++band) {
                    const double diff = (double(s[list[std::size_t(a)]].bands[band])
                                         - double(s[list[std::size_t(b)]].bands[band]))
                                        * 1e-6;
                    d += diff * diff;
                }
                // The first pair is taken whatever its distance, so both indexes are valid after
                // the loops. The factor 1e-6 scales all distances alike and does not affect the
                // choice.
                if (bestA < 0 || d < best) {
                    best = d;
                    bestA = a;
                    bestB = b;
                }
            }
        }
        // With a named a, b goes; otherwise the quieter goes, and a when both are equally loud.
        // What is dropped thus lies at place 4 or later.
        const bool dropB = bestA < 4 || s[list[std::size_t(bestB)]].peak < s[list[std::size_t(bestA)]].peak;
        const int drop = dropB ? bestB : bestA;
        const int keep = dropB ? bestA : bestB;
        const int dropped = list[std::size_t(drop)];
        // Moves every slice that already pointed to the dropped one as well: if 7 merged into 5
        // and 5 now merges into 0, both point to 0, and no chain has to be followed later.
        for (int& target : pointsTo) {
            if (target == dropped)
                target = list[std::size_t(keep)];
        }
        list[std::size_t(drop)] = list.back();
        list.pop_back();
    }
    list.resize(KitSize, -1);
    // The other sounds of the kit lowest first (8 bubble passes), empty
    // places last.
    auto lowOf = [&](int slice) { return slice < 0 ? -1.0 : f[std::size_t(slice)].low; };
    // Sorts places 4 and up by falling low feature, so the sounds with the most bass come first.
    // Empty places count as -1, below any normalised value, and sink to the end.
    for (int pass = 0; pass < 8; ++pass) {
        for (int i = 4; i + 1 < KitSize; ++i) {
            if (lowOf(list[std::size_t(i)]) < lowOf(list[std::size_t(i + 1)]))
                std::swap(list[std::size_t(i)], list[std::size_t(i + 1)]);
        }
    }
    std::copy(list.begin(), list.end(), kitMap);
    for (int i = 0; i < sliceCount; ++i) {
        // Slices cut off by the limit on candidates were not merged into anything and get their
        // own index as kitPosition.
        if (!entered[std::size_t(i)]) {
            s[i].kitPosition = i;
            continue;
        }
        const int target = pointsTo[std::size_t(i)];
        s[i].kitPosition = i;
        // The first matching place wins: a slice that is both kick and snare gets place 0.
        for (int p = 0; p < KitSize; ++p) {
            if (kitMap[p] == target) {
                s[i].kitPosition = p;
                break;
            }
        }
    }
}

void BeatAnalysis::writeDebug() const
{
    if (!m_debug)
        return;
    std::fputs("63,125,250,500,1k,2k,4k,8k,16k,Env,Att\n", m_debug);
    for (int r = 0; r < recordCount; ++r) {
        const float* v = records[std::size_t(r)].values;
        for (int b = 0; b < SliceBands; ++b)
            std::fprintf(m_debug, "%.6f,", double(v[1 + b]));
        std::fprintf(m_debug, "%.6f,%.6f\n", double(v[11]), double(v[12]));
    }
    std::fputs("\n\n63,125,250,500,1k,2k,4k,8k,16k,Peak,Pos,Slice\n", m_debug);
    for (int i = 0; i < sliceCount; ++i) {
        const Slice& s = sliceArray[std::size_t(i)];
        for (int b = 0; b < SliceBands; ++b)
            std::fprintf(m_debug, "%.6f,", double(s.bands[b]));
        std::fprintf(m_debug, "%.6f,%d,%d\n", double(s.peak), s.onset, i);
    }
    // The closing entry: its frame is the sample's length, and its bands are those classify copied
    // from the last slice, or zeros if it returned early.
    const Slice& total = sliceArray[std::size_t(sliceCount)];
    for (int b = 0; b < SliceBands; ++b)
        std::fprintf(m_debug, b ? ",%.6f" : "%.6f", double(total.bands[b]));
    std::fprintf(m_debug, ",%d,Total\n\n\n", total.onset);
}
