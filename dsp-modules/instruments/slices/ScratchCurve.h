#pragma once
// A scratch curve: points {x beats, y value, c bend} with increasing x, and
// its text form as patches store it.
//
// Text: the point count, a line feed, then one line per point "x, y, c",
// each number printed with four decimals and up to three trailing zeros
// removed ("1.0", "0.1575"), lines separated by CR LF, nothing after the
// last value. Numbers are always in the C locale. Reading takes each number
// as the characters up to the next comma or line feed (at most 31); after a
// number any run of line feeds, spaces, commas and letters t is skipped; a
// number that does not read counts as 0, and so do numbers missing at the
// end. The count is the first number rounded.
//
// Immutable once built: the audio thread reads curves the control thread
// built and published.

#include "slices/ScratcherPresets.h"

#include <memory>
#include <string>
#include <vector>

class ScratchCurve
{
public:
    static constexpr int MaxPoints = 10000;

    /// Null for a count outside 1 ... MaxPoints.
    static std::unique_ptr<ScratchCurve> fromPoints(const ScratchPoint* points, int count);
    /// Null for no text or a count outside 1 ... MaxPoints.
    static std::unique_ptr<ScratchCurve> parse(const char* text, int length);

    std::string text() const;
    int count() const { return int(m_points.size()); }
    const ScratchPoint* points() const { return m_points.data(); }
    float lastValue() const { return m_points.back().y; }

    /// The value at `x`, moving `cursor` forward only (so a pattern's
    /// lookups cost constant time); false outside the curve's segments.
    bool valueAt(float x, int& cursor, float& value) const
    {
        const int n = count();
        const ScratchPoint* p = m_points.data();
        while (cursor < n - 2 && x >= p[cursor + 1].x)
            ++cursor;
        if (cursor + 1 >= n)
            return false;
        const ScratchPoint& a = p[cursor];
        const ScratchPoint& b = p[cursor + 1];
        if (x < a.x || x >= b.x || !(b.x > a.x))
            return false;
        const float d = (x - a.x) / (b.x - a.x);
        value = a.y + d * ((1.0f - d) * b.c + (b.y - a.y));
        return true;
    }

private:
    std::vector<ScratchPoint> m_points;
};
