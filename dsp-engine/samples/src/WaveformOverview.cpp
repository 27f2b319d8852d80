/*
 * Condenses a sample's audio into minimum and maximum pairs, one per window of frames over all
 * channels together, and turns any stretch of it into pixel pairs for drawing. The constructor
 * scans the audio once, derives a gain from the peak and stores the pairs with that gain applied.
 * An instance hangs in the sample's metadata list, where later requests find it again. Rendering
 * uses the stored pairs when there are enough for the points asked for, and otherwise reads the
 * raw frames and applies the gain itself.
 */
#include "K7Samples/WaveformOverview.h"

#include "SampleFrames.h"

#include <algorithm>
#include <cmath>

namespace {

int16_t toInt16(double v)
{
    // Clamped before the cast, because converting a double outside the range of int16_t is
    // undefined.
    return int16_t(std::max(-32768.0, std::min(32767.0, v)));
}

// Overview entries to pixels: a small value is rounded away from the centre
// line so that it still shows as one pixel; larger ones are truncated.
int16_t scaledMinimum(int value, double scale)
{
    const double v = value * scale;
    // Half a pixel is the limit: -0.6 gives -1, -0.4 gives 0, and -2.7 gives -2.
    return toInt16(v <= -1.0 ? std::trunc(v) : std::trunc(v - 0.5));
}

int16_t scaledMaximum(int value, double scale)
{
    const double v = value * scale;
    return toInt16(v >= 1.0 ? std::trunc(v) : std::trunc(v + 0.5));
}

// Sample values to pixels: below one pixel rounded (halves away from zero),
// above it truncated.
int16_t roundSmall(double v)
{
    return toInt16(std::fabs(v) < 1.0 ? std::round(v) : std::trunc(v));
}

template <class T>
struct MinMax
{
    T minimum;
    T maximum;
};

// Both ends are inclusive. Callers pass a start with minimum and maximum reversed, so that
// ordinary values replace both; an empty range returns it as it is. A NaN changes neither bound,
// since its comparisons fail.
template <class T>
MinMax<T> minMaxOf(const T* values, int64_t first, int64_t last, MinMax<T> start)
{
    for (int64_t i = first; i <= last; ++i) {
        start.minimum = std::min(start.minimum, values[i]);
        start.maximum = std::max(start.maximum, values[i]);
    }
    return start;
}

} // namespace

WaveformOverview::WaveformOverview(const Sample& sample_, Sample::Metadata* next_)
    : Sample::Metadata(kId, next_), sample(sample_)
{
    const int frames = k7UsableFrames(sample);
    const int channels = sample.channels;
    // One more than the whole windows, to leave room for a partial last one.
    entries.reset(new Pair[std::size_t(frames / kWindow + 1)]());
    const int64_t values = int64_t(frames) * channels;
    const int64_t step = int64_t(kWindow) * channels;
    // Each window reaches one value into the next, so that neighbouring
    // pairs overlap and a drawn line has no gaps.
    double peak = 0.001;
    if (sample.bits == 16) {
        const auto* data = reinterpret_cast<const int16_t*>(sample.data);
        for (int64_t w = 0; w < values; w += step) {
            const auto mm = minMaxOf<int16_t>(data, w, std::min(w + step, values - 1), {32767, -32768});
            entries[std::size_t(entryCount++)] = {mm.minimum, mm.maximum};
            peak = std::max({peak, std::fabs(double(mm.minimum)), std::fabs(double(mm.maximum))});
        }
        // Puts the 16-bit peak on the scale of floats: 8192 becomes 0.25.
        peak *= 1.0 / 32768.0;
    } else if (sample.bits == 32) {
        const auto* data = reinterpret_cast<const float*>(sample.data);
        for (int64_t w = 0; w < values; w += step) {
            const auto mm = minMaxOf<float>(data, w, std::min(w + step, values - 1), {1.0f, -1.0f});
            const int16_t low = mm.minimum <= -1.0f ? int16_t(-32767) : int16_t(std::trunc(mm.minimum * 32767.0f));
            const int16_t high = mm.maximum >= 1.0f ? int16_t(32767) : int16_t(std::trunc(mm.maximum * 32767.0f));
            entries[std::size_t(entryCount++)] = {low, high};
            // An infinite value would make the peak infinite and the gain 0, flattening the whole
            // drawing.
            if (std::isfinite(mm.minimum) && std::isfinite(mm.maximum))
                peak = std::max({peak, std::fabs(double(mm.minimum)), std::fabs(double(mm.maximum))});
        }
    }
    // Lifts quiet samples without levelling them: a peak of 0.25 gives gain 2 and is drawn at 0.5,
    // while a full-scale peak keeps gain 1. The peak's small starting value prevents a division by
    // zero on silence.
    gain = float(1.0 / std::sqrt(peak));
    for (int i = 0; i < entryCount; ++i) {
        Pair& p = entries[std::size_t(i)];
        p = {toInt16(std::trunc(p.minimum * double(gain))), toInt16(std::trunc(p.maximum * double(gain)))};
    }
}

WaveformOverview::~WaveformOverview() = default;

WaveformOverview* WaveformOverview::of(Sample& sample)
{
    // An attached overview is returned as it is; its pairs are not measured again if the audio has
    // changed since.
    if (auto* attached = dynamic_cast<WaveformOverview*>(sample.metadata(kId)))
        return attached;
    auto* made = new WaveformOverview(sample, sample.metadataList);
    sample.metadataList = made;
    return made;
}

// Start and length are fractions of the whole sample, and length is cut where it would pass the
// end. Without audio, or with a start or length that isn't finite, the points are filled with
// zeros.
void WaveformOverview::render(double start, double length, float height, int heightFactor, int points,
                              Pair* out) const
{
    if (!out || points <= 0)
        return;
    const int frames = k7UsableFrames(sample);
    if (!std::isfinite(start) || !std::isfinite(length) || frames == 0 || entryCount == 0) {
        std::fill(out, out + points, Pair{0, 0});
        return;
    }
    start = std::max(0.0, std::min(start, 1.0));
    length = std::max(0.0, std::min(length, 1.0 - start));
    const int c = entryCount;
    const int s = int(c * start);
    const int n = int(c * length);
    if (n >= points) {
        // Full scale reaches half the height: at height 200 and factor 1, an entry of 16384 gives
        // 50 pixels. The gain is left out here, as the entries already contain it.
        const double scale = double(height) * heightFactor / 65536.0;
        // Carried from point to point, so that no entry is passed over between them. With 10
        // entries for 4 points, last is s, s + 2, s + 5 and s + 7. As n is at least points, last
        // rises each time and no point is left without an entry.
        int next = s;
        for (int i = 0; i < points; ++i) {
            const int last = std::min(s + int(int64_t(i) * n / points), c - 1);
            int low = 32767;
            int high = -32768;
            for (; next <= last; ++next) {
                low = std::min(low, int(entries[std::size_t(next)].minimum));
                high = std::max(high, int(entries[std::size_t(next)].maximum));
            }
            out[i] = {scaledMinimum(low, scale), scaledMaximum(high, scale)};
        }
        return;
    }
    // Fewer entries than points: read the frames themselves.
    const int channels = sample.channels;
    // A start of 1.0 would lie just past the audio, so it is held at the last frame.
    const int first = std::min(int(frames * start), frames - 1);
    const double perPoint = frames * length / points;
    int from = first;
    for (int i = 0; i < points; ++i) {
        // End is exclusive and at least one frame past first. With first 0 and 2.5 frames per
        // point the ends are 1, 2, 5 and 7.
        const int end = std::min(std::max(first + int(i * perPoint), first + 1), frames);
        const int64_t a = int64_t(from) * channels;
        const int64_t b = int64_t(end) * channels - 1;
        if (sample.bits == 16) {
            // Raw frames don't contain the gain, so it enters the scale here.
            const double scale = double(height) * heightFactor * gain / 65536.0;
            const auto mm = minMaxOf<int16_t>(reinterpret_cast<const int16_t*>(sample.data), a, b, {32767, -32768});
            out[i] = {roundSmall(mm.minimum * scale), roundSmall(mm.maximum * scale)};
        } else {
            // A float counts as value x 32768 of the 16-bit scale.
            const double scale = double(height) * heightFactor * gain / 2.0;
            const auto mm = minMaxOf<float>(reinterpret_cast<const float*>(sample.data), a, b, {1.0f, -1.0f});
            out[i] = {toInt16(std::trunc(mm.minimum * scale)), toInt16(std::trunc(mm.maximum * scale))};
        }
        // The next point starts on this one's last frame, which joins the drawn line and gives
        // each point a frame to read even when there are more points than frames.
        from = end - 1;
    }
}
