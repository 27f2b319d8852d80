/*
 * Finds where a step ends, resets a pattern, and turns a row's bytes into a pattern. Reading runs
 * its checks on the raw bytes first and writes the pattern last, so a refused row never leaves it
 * half filled.
 */
#include "chord/ChordPattern.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace chord {

int ChordPattern::endOf(int i) const
{
    // Capping the count keeps the scan inside the array; with a zero or negative count no i is in
    // range.
    const int n = std::min<int>(count, MaxSteps);
    if (i < 0 || i >= n)
        return -1;
    for (int j = i + 1; j < n; ++j) {
        if (steps[j].isEnd() && steps[j].key == steps[i].key)
            return j;
    }
    return -1;
}

void ChordPattern::clear()
{
    count = 0;
    loopStart = 0.0f;
    loopEnd = 4.0f;
}

bool readPatternImage(const void* data, int length, ChordPattern& out)
{
    if (!data || length < ChordPattern::HeaderBytes || length > int(sizeof(ChordPattern)))
        return false;
    const auto* bytes = static_cast<const uint8_t*>(data);
    int32_t count = 0;
    float loopStart = 0.0f;
    float loopEnd = 0.0f;
    // Copied bytewise because the data need not be aligned for these types.
    std::memcpy(&count, bytes, 4);
    std::memcpy(&loopStart, bytes + 4, 4);
    std::memcpy(&loopEnd, bytes + 8, 4);
    // Two steps need 12 + 2 * 12 = 36 bytes; a longer row passes, its tail unread.
    if (count < 0 || count > ChordPattern::MaxSteps
        || length < ChordPattern::HeaderBytes + count * int(sizeof(ChordStep)))
        return false;
    const auto inRange = [](float beats) {
        return std::isfinite(beats) && beats >= 0.0f && beats <= ChordPattern::MaxBeats;
    };
    if (!inRange(loopStart) || !inRange(loopEnd) || !(loopStart < loopEnd))
        return false;
    float previous = 0.0f;
    for (int i = 0; i < count; ++i) {
        float time = 0.0f;
        std::memcpy(&time, bytes + ChordPattern::HeaderBytes + i * int(sizeof(ChordStep)) + 4, 4);
        if (!inRange(time) || time < previous)
            return false;
        previous = time;
    }
    out.count = count;
    out.loopStart = loopStart;
    out.loopEnd = loopEnd;
    std::memcpy(out.steps, bytes + ChordPattern::HeaderBytes, std::size_t(count) * sizeof(ChordStep));
    return true;
}

} // namespace chord
