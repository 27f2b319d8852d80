#include "utility/Oscilloscope.h"

#include <algorithm>
#include <cmath>

namespace {
constexpr float kScopeSeconds = 0.25f;
// A request spans 20 ms.
constexpr float kScopeSpanSeconds = 0.02f;
// Running extremes start beyond any signal.
constexpr float kScopeStart = 10.0f;
// Scaling: a peak above 1 fills the 16-bit range; smaller peaks are
// magnified, less so near silence.
constexpr float kScopeFullScale = 32760.0f;
constexpr float kScopeMagnify = 34398.0f;
constexpr float kScopeQuiet = 0.05f;
} // namespace

Oscilloscope::Oscilloscope(qel::INode* parent, qvStreamInfo* streamInfo) : K7Effect(parent, streamInfo)
{
    Oscilloscope::prepare(streamInfo);
}

Oscilloscope::~Oscilloscope() = default;

bool Oscilloscope::prepare(qvStreamInfo* info)
{
    qvDSP::prepare(info);
    const float rate = info ? info->getSampleRate() : sampleRate;
    m_ring = std::vector<K7Relaxed<float>>(std::size_t(std::max(1, int(rate * kScopeSeconds))));
    if (rate > 0.0f)
        sampleRate = rate;
    m_write = 0;
    m_previous = 0.0f;
    m_trigger = 0.0;
    return true;
}

void Oscilloscope::renderBlock(float** in, float**, int frames, unsigned&, int offset)
{
    if (m_ring.empty())
        return;
    const float* inL = in[0] + offset;
    const float* inR = in[1] + offset;
    const int size = int(m_ring.size());
    // Two passes: the ring first, then the block's last upward zero
    // crossing (the only one that sets the trigger), sought from the end.
    // On noise, crossings come every few samples: a test in the ring's loop
    // was a branch mispredicted as often.
    const int start = m_write;
    const float before = m_previous;
    auto mono = [&](int i) { return i < 0 ? before : inL[i] + inR[i]; };
    K7Relaxed<float>* ring = m_ring.data();
    int w = start;
    float previous = before;
    for (int i = 0; i < frames; ++i) {
        const float c = inL[i] + inR[i];
        ring[w] = c + previous;
        w = w + 1 < size ? w + 1 : 0;
        previous = c;
    }
    for (int i = frames - 1; i >= 0; --i) {
        const float p = mono(i - 1);
        const float c = mono(i);
        if (p * c <= 0.0f && c > 0.0f) {
            m_trigger = double(p / (p - c)) + double((start + i) % size);
            break;
        }
    }
    m_write = w;
    m_previous = previous;
}

bool Oscilloscope::setData(int id, const void* data, int length)
{
    if (id != Display || length != int(sizeof(Request)) || !data)
        return false;
    Request request;
    std::copy_n(static_cast<const char*>(data), sizeof(Request), reinterpret_cast<char*>(&request));
    const int n = request.count;
    if (n < 1 || n > MaxPoints || !request.output || m_ring.empty())
        return false;
    const int size = int(m_ring.size());
    const float perSample = std::min(1.0f, float(n) / (kScopeSpanSeconds * sampleRate));
    int at = int(m_trigger.get()) % size;
    float accumulator = 0.0f;
    float hi = -kScopeStart, lo = kScopeStart;
    int i = n - 1;
    // Walk back from the trigger; a point is complete when the accumulator
    // reaches 1. The walk ends after the ring at the latest.
    for (int walked = 0; i >= 0 && walked < size; ++walked) {
        const float v = m_ring[std::size_t(at)].get();
        hi = std::max(hi, v);
        lo = std::min(lo, v);
        accumulator += perSample;
        if (accumulator >= 1.0f) {
            m_points[i][0] = lo;
            m_points[i][1] = hi;
            accumulator -= 1.0f;
            --i;
            hi = -kScopeStart;
            lo = kScopeStart;
        }
        at = at > 0 ? at - 1 : size - 1;
    }
    for (; i >= 0; --i)
        m_points[i][0] = m_points[i][1] = 0.0f;
    float peak = 0.0f;
    for (int p = 0; p < n; ++p)
        peak = std::max({peak, std::fabs(m_points[p][0]), std::fabs(m_points[p][1])});
    const float scale = peak > 1.0f ? kScopeFullScale / peak : kScopeMagnify / (peak + kScopeQuiet);
    for (int p = 0; p < n; ++p) {
        request.output[2 * p] = int16_t(int(m_points[p][0] * scale));
        request.output[2 * p + 1] = int16_t(int(m_points[p][1] * scale));
    }
    return true;
}
