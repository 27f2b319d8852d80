/*
 * Turns stored pattern values into the key, velocity and scale the player uses, by arithmetic on
 * the arguments alone, so either thread may call it.
 */
#include "phrase/PhraseShaping.h"

#include <algorithm>

namespace phrase {

namespace {

// Scale degree by pitch class: keys sharing a degree are the natural note
// and its sharp.
constexpr int kDegree[12] = {0, 1, 1, 2, 2, 3, 4, 4, 5, 5, 6, 6};

int pitchClass(int key)
{
    return ((key % 12) + 12) % 12;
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
    // The untransposed key n picks the side: a sharp goes up, a natural down. In C major, C
    // transposed by 1 lands on C# and returns to C, while C# itself rises to D.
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

int noteVelocity(int stored, int triggerVelocity, float intensity)
{
    // A trigger velocity of 90 leaves the stored one as it is. Intensity 1 gives 127 and -1 gives
    // 0, which the clamp lifts to 1 because MIDI reads velocity 0 as a note off.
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
