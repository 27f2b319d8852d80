/*
 * Provides the common base of the effects, a zero-filled sample buffer, and two parameter types
 * that turn knob positions into text and back. K7Effect::prepare derives the timing values from
 * the stream, and process checks its arguments before passing the block to renderBlock. In the
 * parameter types, parse is the inverse of format, apart from the rounding of the printed number
 * and the limits of the knob.
 */
#include "K7Engine/K7Effect.h"

#include "K7Engine/K7EffectParameterTypes.h"
#include "K7Engine/K7FloatBuffer.h"
#include "K7Engine/k7CLocale.h"
#include "qelBase/Clamp.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

// ---------------------------------------------------------------------------
// K7Effect

K7Effect::K7Effect(qel::INode* parent, qvStreamInfo* streamInfo, K7EffectChannels channels)
    : qvDSP(parent, streamInfo), m_channels(channels)
{
    // Named with its class because a derived prepare cannot run while the base is being
    // constructed.
    K7Effect::prepare(streamInfo);
}

K7Effect::~K7Effect() = default;

void K7Effect::process(float** in, float** out, int frames, unsigned* flags, int offset)
{
    if (!in || !out || frames <= 0)
        return;
    if (m_channels == K7EffectChannels::Stereo && !(in[0] && in[1] && out[0] && out[1]))
        return;
    unsigned none = 0;
    renderBlock(in, out, frames, flags ? *flags : none, offset);
}

bool K7Effect::prepare(qvStreamInfo* info)
{
    if (info) {
        const float rate = info->getSampleRate();
        // An unusable rate leaves the earlier timing values as they are.
        if (rate > 0.0f && std::isfinite(rate)) {
            sampleRate = rate;
            sampleRateReciprocal = 1.0f / rate;
            smoothingStep = 32.0f * sampleRateReciprocal;
            const int block = info->getBlockSize();
            // Keeps the steps of one block from adding up to more than 1. At 48000 Hz the step is
            // 1/1500, so a block of 2048 frames lowers it to 1/2048.
            if (block > 0 && smoothingStep * float(block) > 1.0f)
                smoothingStep = 1.0f / float(block);
            // A fifth of a second in samples: 9600 at 48000 Hz.
            tailLength = int32_t(rate * 0.2f);
        }
    }
    tailCountdown = 0;
    return qvDSP::prepare(info);
}

bool K7Effect::isSilent(float** channels, int frames, int offset, int channelCount)
{
    for (int c = 0; c < channelCount; ++c) {
        const float* p = channels[c];
        if (!p)
            continue;
        p += offset;
        for (int i = 0; i < frames; ++i) {
            // Written as a negation so that NaN counts as sound, not as silence.
            if (!(std::fabs(p[i]) <= 1e-6f))
                return false;
        }
    }
    return true;
}

void k7ZeroFloats(float* p, int count)
{
    if (p && count > 0)
        std::memset(p, 0, sizeof(float) * std::size_t(count));
}

// ---------------------------------------------------------------------------
// K7FloatBuffer

K7FloatBuffer::~K7FloatBuffer()
{
    delete[] data;
}

K7FloatBuffer::K7FloatBuffer(K7FloatBuffer&& other) noexcept
    : data(std::exchange(other.data, nullptr)), size(std::exchange(other.size, 0)),
      spare(std::exchange(other.spare, 0)), flag(std::exchange(other.flag, uint8_t(0)))
{
}

K7FloatBuffer& K7FloatBuffer::operator=(K7FloatBuffer&& other) noexcept
{
    if (this != &other) {
        delete[] data;
        data = std::exchange(other.data, nullptr);
        size = std::exchange(other.size, 0);
        spare = std::exchange(other.spare, 0);
        flag = std::exchange(other.flag, uint8_t(0));
    }
    return *this;
}

void K7FloatBuffer::resize(int newSize, int newSpare)
{
    // Summed in 64 bits, since two large int sizes could overflow.
    const int64_t total = int64_t(newSize) + int64_t(newSpare);
    if (total <= 0) {
        flag = 0;
        return;
    }
    if (total != int64_t(size) + int64_t(spare) || !data) {
        // Allocated before the old block is freed, so if new throws the buffer is still intact. A
        // block of the same total is reused, even when size and spare are split differently.
        float* block = new float[std::size_t(total)];
        delete[] data;
        data = block;
    }
    size = newSize;
    spare = newSpare;
    std::memset(data, 0, sizeof(float) * std::size_t(total));
    flag = 0;
}

// ---------------------------------------------------------------------------
// qvParameterTypeDelayRatio

qvParameterTypeDelayRatio::qvParameterTypeDelayRatio()
    : qvParameterTypeFloat(0.0f, 100.0f, nullptr, "%.2f")
{
}

void qvParameterTypeDelayRatio::format(char* out, float x) const
{
    // The larger side is always shown as 100: 0.75 gives "100:75", 0.25 gives "75:100" and 0.5
    // gives "100:100".
    if (x > 0.5f)
        formatNumber(out, "100:%.0f", double(150.0f - 100.0f * x));
    else
        formatNumber(out, "%.0f:100", double(100.0f * x + 50.0f));
}

float qvParameterTypeDelayRatio::parse(const char* text, float current) const
{
    float a = 100.0f;
    float b = 100.0f;
    const char* end = nullptr;
    if (!text || !k7ReadFloat(text, a, &end))
        return current;
    // A number on its own is measured against 100, so "80" gives 0.3.
    if (end && *end == ':')
        k7ReadFloat(end + 1, b);
    float x;
    // Only the quotient counts: "4:3" and "100:75" both give 0.75. The tests on 0.1 keep the
    // divisor away from zero.
    if (a >= b && a > 0.1f)
        x = 1.5f - b / a;
    else if (a < b && b > 0.1f)
        x = a / b - 0.5f;
    else
        x = a;
    return qel::clamp01(x);
}

// ---------------------------------------------------------------------------
// qvParameterTypeLfoRate

qvParameterTypeLfoRate::qvParameterTypeLfoRate(float min, float max, const char* unit)
    : qvParameterTypeFloat(min, max, unit, "%.2f"), m_k1(2.0f * (1.0f - min)),
      m_k3(8.0f * (max - (2.0f - min)))
{
}

float qvParameterTypeLfoRate::toValue(float x) const
{
    // The factors make the curve pass through min at 0, 1 at the middle and max at 1. With min 0.1
    // and max 20, x = 0.75 gives 1 + 0.45 + 2.2625, about 3.71.
    const float d = x - 0.5f;
    if (d < 0.0f)
        return 1.0f + m_k1 * d;
    return 1.0f + m_k1 * d + m_k3 * d * d * d;
}

void qvParameterTypeLfoRate::format(char* out, float x) const
{
    const float v = toValue(x);
    // From 9.95 on one decimal is enough: 9.97 reads "10.0".
    formatNumber(out, v < 9.95f ? "%.2f" : "%.1f", double(v));
}

float qvParameterTypeLfoRate::parse(const char* text, float current) const
{
    float v = current;
    if (text)
        k7ReadFloat(text, v);
    // Below 1 the curve is a straight line and can be inverted directly. With min at 1 that line
    // is flat, and dividing by m_k1 would fail.
    if (v < 1.0f)
        return m_k1 > 0.0f ? std::max(0.0f, (v - 1.0f) / m_k1 + 0.5f) : 0.0f;
    if (v >= m_max)
        return 1.0f;
    // Newton's steps on the cubic until they settle: from 0.25 a rate near
    // 1 Hz (d near 0) takes a dozen of them, and a text must read back to
    // the value it shows.
    float d = 0.25f;
    for (int step = 0; step < 32; ++step) {
        const float f = m_k3 * d * d * d + m_k1 * d + 1.0f - v;
        const float slope = 3.0f * m_k3 * d * d + m_k1;
        // A flat spot gives no direction to move in, and the division below would fail.
        if (slope == 0.0f)
            break;
        const float move = f / slope;
        d -= move;
        if (std::fabs(move) < 1e-7f)
            break;
    }
    return 0.5f + d;
}
