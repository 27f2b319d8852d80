/*
 * Turns the reader's four heads into output frames. The read method checks its input, the heads
 * and the fade phase, then picks one of the readFrames loops by data type, layout and gains. That
 * loop moves the fade phase first, then the heads, and writes their weighted sum. Heads,
 * fractions, phase and the finished flag live in the SampleLoopReader itself, so a call can stop
 * at any frame and the next one goes on from there. Data has to be attached first, since start
 * multiplies positions by the channel count and setFadeShape takes its scale from the data type.
 */
#include "SampleLoopReader.h"

namespace {

// Which heads a call reads: A alone, A fading to C, or both pairs.
enum class Mode { Plain, SingleFade, TwoPair };

// One call's reading over data of type T, stereo or mono (channel 0 only).
// The per-frame loops below are instantiated for the 12 combinations of
// data type, layout and mode, so the only branches inside them are the head
// advance and its end test.
template <class T, bool Stereo>
class Heads
{
public:
    Heads(SampleLoopReader& r, const T* data, float rate) : m_r(r), m_x(data), m_half(rate * 0.5f)
    {
        m_stride[0] = r.stepCurrent;
        m_stride[1] = r.stepNext;
        // Forwards a pair ends on the last frame's index, backwards on index 0: 100 stereo frames
        // end at 198 or at 0.
        for (int pair = 0; pair < 2; ++pair)
            m_end[pair] = m_stride[pair] > 0 ? (r.frameCount - 1) * r.channels : 0;
    }

    /// Both takes of head h, summed: false when the head met the end
    /// without a loop (finished is set).
    bool take(int h, float& first, float& second)
    {
        // Each take moves the head by half the rate before reading, so a frame's two takes add up
        // to one full rate.
        if (!advance(h))
            return false;
        float a1, b1;
        value(h, a1, b1);
        if (!advance(h))
            return false;
        float a2, b2;
        value(h, a2, b2);
        first = a1 + a2;
        second = b1 + b2;
        return true;
    }

private:
    bool advance(int h)
    {
        float& f = m_r.frac[h];
        f += m_half;
        // Whole frames are walked one at a time, so that the equality test against the end cannot
        // be jumped over at rates above 1. The rate must not be negative: direction comes from the
        // stride alone.
        while (f >= 1.0f) {
            f -= 1.0f;
            const int pair = h >> 1;
            int32_t& at = m_r.head[h];
            at += m_stride[pair];
            // With 100 mono frames and a loop of 10, a forward head reaching 99 goes to 89 and so
            // plays from 89 to 98, with 99 only as an interpolation target. The fraction is kept
            // across the jump.
            if (at == m_end[pair]) {
                if (m_r.loopLength == 0) {
                    m_r.finished = true;
                    return false;
                }
                // Forwards the loop starts loopLength frames before the last
                // frame, backwards loopLength frames after the first.
                at -= m_stride[pair] * m_r.loopLength;
                // A loop longer than the data lands on the first or last frame instead of outside
                // it.
                if (at < 0)
                    at = 0;
                const int32_t top = (m_r.frameCount - 1) * m_r.channels;
                if (at > top)
                    at = top;
            }
        }
        return true;
    }

    // Linear interpolation towards the frame one stride further, so a head
    // reading backwards leans on the frame before it.
    void value(int h, float& first, float& second) const
    {
        const int32_t i = m_r.head[h];
        const int32_t s = m_stride[h >> 1];
        const float f = m_r.frac[h];
        const float x0 = float(m_x[i]);
        first = x0 + f * (float(m_x[i + s]) - x0);
        if (Stereo) {
            const float y0 = float(m_x[i + 1]);
            second = y0 + f * (float(m_x[i + s + 1]) - y0);
        } else {
            second = 0.0f;
        }
    }

    SampleLoopReader& m_r;
    const T* m_x;
    float m_half;
    int32_t m_stride[2];
    int32_t m_end[2];
};

template <class T, bool Stereo, Mode M>
int readFrames(SampleLoopReader& r, const T* data, float* outFirst, float* outSecond, int count, float rate)
{
    Heads<T, Stereo> heads(r, data, rate);
    const float increment = r.fadeSpeed * rate;
    // These copies stay valid for the whole call: completeFade rewrites the gains, but the loop
    // returns right after it.
    const float gA = r.headGain[0], gB = r.headGain[1], gC = r.headGain[2], gD = r.headGain[3];
    for (int n = 0; n < count; ++n) {
        float wCurrent = 0.0f, wNext = 0.0f;
        if (M != Mode::Plain) {
            const float p = r.fadePhase + increment;
            r.fadePhase = p;
            // Tested before any head moves, so the frame that ends a fade is neither read nor
            // written and the heads lose nothing.
            if (p >= 0.5f) {
                r.completeFade(increment);
                return n;
            }
            // At p = -0.5 the weights are scale and 0, at 0.5 they are 0 and scale, whatever the
            // shape and edges, so making the next pair current causes no jump in level.
            const float even = r.c2 * p * p + r.c0;
            const float odd = r.c3 * p * p * p + r.c1 * p;
            wCurrent = even - odd;
            wNext = even + odd;
        }
        float a1, a2, b1 = 0, b2 = 0, c1 = 0, c2 = 0, d1 = 0, d2 = 0;
        if (!heads.take(SampleLoopReader::A, a1, a2))
            return n;
        if (M == Mode::TwoPair && !heads.take(SampleLoopReader::B, b1, b2))
            return n;
        if (M != Mode::Plain && !heads.take(SampleLoopReader::C, c1, c2))
            return n;
        if (M == Mode::TwoPair && !heads.take(SampleLoopReader::D, d1, d2))
            return n;
        float first, second;
        switch (M) {
        case Mode::Plain:
            // No fade weight carries the data's scale in this mode, so it is applied here.
            first = r.scale * gA * a1;
            second = r.scale * gA * a2;
            break;
        case Mode::SingleFade:
            first = wCurrent * gA * a1 + wNext * gC * c1;
            second = wCurrent * gA * a2 + wNext * gC * c2;
            break;
        case Mode::TwoPair:
            first = wCurrent * (gA * a1 + gB * b1) + wNext * (gC * c1 + gD * d1);
            second = wCurrent * (gA * a2 + gB * b2) + wNext * (gC * c2 + gD * d2);
            break;
        }
        outFirst[n] = first;
        if (Stereo)
            outSecond[n] = second;
    }
    return count;
}

template <class T, bool Stereo>
int readLayout(SampleLoopReader& r, const T* data, float* outFirst, float* outSecond, int count, float rate)
{
    // Weight on B or D needs the two-pair loop even without a fade: at speed 0 the phase stays
    // put, and at -0.5 the current pair has full weight.
    if (r.headGain[SampleLoopReader::B] != 0.0f || r.headGain[SampleLoopReader::D] != 0.0f)
        return readFrames<T, Stereo, Mode::TwoPair>(r, data, outFirst, outSecond, count, rate);
    if (r.fadeSpeed != 0.0f)
        return readFrames<T, Stereo, Mode::SingleFade>(r, data, outFirst, outSecond, count, rate);
    return readFrames<T, Stereo, Mode::Plain>(r, data, outFirst, outSecond, count, rate);
}

template <class T>
int readData(SampleLoopReader& r, const T* data, float* outFirst, float* outSecond, int count, float rate)
{
    // Strides count samples, so data with more than two channels still advances by whole frames on
    // the single-channel path.
    if (r.channels == 2 && outSecond)
        return readLayout<T, true>(r, data, outFirst, outSecond, count, rate);
    return readLayout<T, false>(r, data, outFirst, outSecond, count, rate);
}

// A head the next read may start from: on a frame inside the data and not
// on its pair's end (interpolation reads one stride further).
bool inside(const SampleLoopReader& r, int h, int32_t stride)
{
    const int32_t last = (r.frameCount - 1) * r.channels;
    const int32_t at = r.head[h];
    return stride > 0 ? at >= 0 && at < last : at > 0 && at <= last;
}

} // namespace

void SampleLoopReader::attachFloat(const float* data, int channelCount, int frames)
{
    floatData = data;
    int16Data = nullptr;
    channels = channelCount > 0 ? channelCount : 1;
    frameCount = frames > 0 ? frames : 0;
    stepCurrent = stepNext = channels;
    loopLength = 0;
}

void SampleLoopReader::attachInt16(const int16_t* data, int channelCount, int frames)
{
    // Clearing the float pointer matters: read and setFadeShape look at it first and would
    // otherwise go on with the old data.
    attachFloat(nullptr, channelCount, frames);
    int16Data = data;
}

void SampleLoopReader::setFadeShape(float shape, FadeEdges edges)
{
    scale = floatData ? 0.5f : 1.0f / 65536.0f;
    const float s = scale;
    const bool smooth = edges == FadeEdges::Smooth;
    c0 = s * (0.5f + 0.2071f * shape);
    // For Smooth and shape 0 the odd part's slope is scale x (1.5 - 6 p^2), which is 0 at p = -0.5
    // and at 0.5.
    c1 = smooth ? s * (1.5f - 0.5f * shape) : s;
    c2 = s * (-0.8284f * shape);
    c3 = smooth ? s * (2.0f * shape - 2.0f) : 0.0f;
}

void SampleLoopReader::start(double posCurrent, double posOther, float mix, float speed)
{
    const auto place = [this](int h, double position) {
        const double whole = double(int64_t(position)); // towards zero
        // Position 12.25 in stereo data gives head 24 and fraction 0.25.
        head[h] = int32_t(whole) * channels;
        frac[h] = float(position - whole);
    };
    place(A, posCurrent);
    place(C, posCurrent);
    place(B, posOther);
    place(D, posOther);
    headGain[A] = headGain[C] = 1.0f - mix;
    headGain[B] = headGain[D] = mix;
    fadePhase = -0.5f;
    fadeSpeed = speed;
    finished = false;
    checkHeads = true;
}

int SampleLoopReader::read(float* outFirst, float* outSecond, int count, float rate)
{
    if (!outFirst || count <= 0)
        return 0;
    if (!floatData && !int16Data) {
        finished = true;
        return 0;
    }
    if (checkHeads) {
        // All four heads must pass, even those the chosen mode will not read, so idle heads need
        // valid places too.
        const bool ok = inside(*this, A, stepCurrent) && inside(*this, B, stepCurrent) && inside(*this, C, stepNext)
                        && inside(*this, D, stepNext);
        if (!ok) {
            finished = true;
            return 0;
        }
    }
    const float increment = fadeSpeed * rate;
    // The loop adds the increment before it evaluates the curve, so this floor keeps the first p
    // at -0.5 or above.
    if (fadePhase < -0.5f - increment)
        fadePhase = -0.5f - increment;
    if (floatData)
        return readData(*this, floatData, outFirst, outSecond, count, rate);
    return readData(*this, int16Data, outFirst, outSecond, count, rate);
}

void SampleLoopReader::completeFade(float increment)
{
    head[A] = head[C];
    head[B] = head[D];
    stepCurrent = stepNext;
    frac[A] = frac[C];
    frac[B] = frac[D];
    headGain[A] = headGain[C];
    headGain[B] = headGain[D];
    checkHeads = true;
    // Keeps the overshoot: with increment 0.01, a phase of 0.505 becomes -0.505, and the next
    // frame's step gives -0.495.
    fadePhase -= increment + 1.0f;
}
