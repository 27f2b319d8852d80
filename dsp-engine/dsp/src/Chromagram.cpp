#include "K7Dsp/Chromagram.h"

#include <cmath>
#include <utility>

namespace {

// 12 / ln 2 and the offset that turns 12 log2(f / 440) + 69 into
// 17.31234 ln f - 36.3763, plus 0.5 so that truncation rounds.
constexpr float kClassesPerLn = 17.31234f;
constexpr float kClassOffset = 35.8763f;
constexpr int kOctave = 12;

struct TriadTemplate
{
    float weight[kOctave];
    int rootOffset;
};

// Seen from the strongest class b: b as root, third or fifth of a major
// chord, then of a minor one. The class that would be the root weighs 1.1,
// so that a profile fitting two templates equally names the root it holds.
constexpr TriadTemplate kTriads[] = {
    {{1.1f, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0}, 0},
    {{1, 0, 0, 1, 0, 0, 0, 0, 1.1f, 0, 0, 0}, 4},
    {{1, 0, 0, 0, 0, 1.1f, 0, 0, 0, 1, 0, 0}, 7},
    {{1, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0}, 0},
    {{1, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0}, 3},
    {{1, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0}, 7},
};
constexpr int kMajorTemplates = 3;

} // namespace

Chromagram::Chromagram(int classes) : m_profile(std::size_t(classes > 0 ? classes : 0), 0.0f) {}

void Chromagram::accumulate(const float* magnitudes, int firstBin, int lastBin, float hzPerBin)
{
    for (float& v : m_profile)
        v = 0.0f;
    const int n = classes();
    if (!magnitudes || n == 0)
        return;
    for (int k = firstBin > 1 ? firstBin : 1; k <= lastBin; ++k) {
        const float f = float(k) * hzPerBin;
        if (!(f > 0.0f))
            continue;
        int c = int(kClassesPerLn * std::log(f) - kClassOffset) % kOctave;
        if (c < 0)
            c += kOctave;
        if (c >= n)
            continue;
        m_profile[std::size_t(c)] += magnitudes[k] * magnitudes[k >> 1] * magnitudes[k >> 2];
    }
}

int Chromagram::detectChord(bool* minor) const
{
    if (classes() < kOctave) {
        if (minor)
            *minor = false;
        return minor ? 0 : 3;
    }
    int b = 0;
    for (int i = 1; i < kOctave; ++i) {
        if (m_profile[std::size_t(i)] > m_profile[std::size_t(b)])
            b = i;
    }
    int best = 0;
    float bestScore = 0.0f;
    for (int t = 0; t < int(sizeof(kTriads) / sizeof(kTriads[0])); ++t) {
        float score = 0.0f;
        for (int i = 0; i < kOctave; ++i)
            score += m_profile[std::size_t((b + i) % kOctave)] * kTriads[t].weight[i];
        if (t == 0 || score > bestScore) {
            best = t;
            bestScore = score;
        }
    }
    const int root = (b - kTriads[best].rootOffset + kOctave) % kOctave;
    if (!minor)
        return (root + 3) % kOctave;
    *minor = best >= kMajorTemplates;
    return root;
}

float Chromagram::peak()
{
    float top = 0.0f;
    for (float v : m_profile)
        top = v > top ? v : top;
    if (top > 0.0f) {
        for (float& v : m_profile)
            v /= top;
    }
    return top;
}

float Chromagram::value(int index) const
{
    return index >= 0 && index < classes() ? m_profile[std::size_t(index)] : 0.0f;
}
