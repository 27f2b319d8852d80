#include "phrase/PhraseShaping.h"

#include "K7Base/k7Random.h"

#include <algorithm>
#include <cmath>

namespace phrase {

namespace {

// Scale degree by pitch class: keys sharing a degree are the natural note
// and its sharp.
constexpr int kDegree[12] = {0, 1, 1, 2, 2, 3, 4, 4, 5, 5, 6, 6};

// Offsets per sixteenth of a bar, with the first repeated at the end.
constexpr float kLaidBack[17] = {0.4f, 0.3f, 0.15f, 0.25f, 0.3f, 0.2f, 0.0f, 0.2f, 0.4f,
                                 0.3f, 0.15f, 0.25f, 0.3f, 0.2f, 0.0f, 0.2f, 0.4f};
constexpr float kAhead[17] = {0.4f, 0.35f, 0.1f, 0.3f, 0.3f, 0.3f, 0.2f, 0.3f, 0.2f,
                              0.3f, 0.1f, 0.3f, 0.3f, 0.35f, 0.2f, 0.3f, 0.4f};
constexpr float kTableScale = 0.2f;
constexpr float kRandomDepth = 0.05f;

int pitchClass(int key)
{
    return ((key % 12) + 12) % 12;
}

// The sixteenth of the bar (0 <= j < 16) at beat y.
double sixteenthOf(double y, double bar)
{
    double j = std::fmod(std::fmod(y, bar) * 4.0, 16.0);
    if (j < 0.0)
        j += 16.0;
    return j;
}

float interpolate(const float* table, double j, int wrap)
{
    const int i = std::clamp(int(j), 0, 15);
    const float frac = float(j - i);
    const float a = table[i];
    const float b = table[wrap ? (i + 1) % 16 : i + 1];
    return a + (b - a) * frac;
}

} // namespace

ScaleChoice scaleOfStep(int step)
{
    if (step <= 0)
        return {};
    return {step % 2 ? ScaleMode::Major : ScaleMode::Minor, std::min((step - 1) / 2, 11)};
}

int stepOfScale(bool minor, int root)
{
    return root * 2 + (minor ? 1 : 0) + 1;
}

int scaleKey(int n, int transposition, ScaleChoice scale)
{
    const int k = n + transposition;
    const int d = pitchClass(k - scale.root + 60);
    const bool sameAsAbove = kDegree[pitchClass(n + 1)] == kDegree[pitchClass(n)];
    const bool sameAsBelow = kDegree[pitchClass(n - 1)] == kDegree[pitchClass(n)];
    switch (scale.mode) {
    case ScaleMode::Major:
        if (d == 1 || d == 3 || d == 6 || d == 8 || d == 10)
            return sameAsAbove ? k + 1 : k - 1;
        break;
    case ScaleMode::Minor:
        if (d == 1 || d == 6)
            return sameAsAbove ? k + 1 : k - 1;
        if (d == 4 || d == 9 || d == 11)
            return sameAsBelow ? k - 1 : k + 1;
        break;
    case ScaleMode::Off:
        break;
    }
    return k;
}

float grooveOffset(double y, GrooveMode mode, double bar, const float* master, K7Rand15* random)
{
    if (!(bar > 0.0))
        bar = 4.0;
    switch (mode) {
    case GrooveMode::Master:
        return master ? interpolate(master, sixteenthOf(y, bar), 1) : 0.0f;
    case GrooveMode::Swing32:
    case GrooveMode::Swing16:
    case GrooveMode::Swing8:
    case GrooveMode::Swing4: {
        // A triangle over two grid steps: 0 on the even step, g / 3 on the
        // odd one.
        const double g = 0.125 * double(1 << (int(mode) - int(GrooveMode::Swing32)));
        double c = std::fmod(y, 2.0 * g);
        if (c < 0.0)
            c += 2.0 * g;
        if (c < g)
            return float(c * (g * 0.333333) / g);
        return float((1.0 - (c - g) / g) * g * 0.333333);
    }
    case GrooveMode::LaidBack:
        return interpolate(kLaidBack, sixteenthOf(y, bar), 0) * kTableScale;
    case GrooveMode::Ahead:
        return interpolate(kAhead, sixteenthOf(y, bar), 0) * kTableScale;
    case GrooveMode::Random:
        return random ? random->nextUnipolar() * kRandomDepth : 0.0f;
    }
    return 0.0f;
}

int noteVelocity(int stored, int triggerVelocity, float intensity)
{
    float y = float(stored) / 127.0f;
    if (triggerVelocity > 0)
        y = y * float(triggerVelocity) / 90.0f;
    if (intensity > 0.0f)
        y = y + intensity * (1.0f - y);
    else
        y = y * (1.0f + intensity);
    return std::clamp(int(y * 127.0f), 1, 127);
}

const char* keyName(int transposition)
{
    static const char* const names[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
    return names[pitchClass(transposition)];
}

} // namespace phrase
