#pragma once
// A piecewise-linear envelope kept as a module data value (a drum layer's
// pitch, filter and level curves, a stretcher's level and pan), and the
// reader that evaluates it at moving positions in constant time per step.
//
// The data value: 8-byte little-endian records; record 0 is {int32 count,
// float value at 0}, records 1 ... count - 1 are {int32 position, float
// value} with ascending positions; exactly count x 8 bytes, 1 to 1000
// points. Data in the other byte order is accepted when its words,
// swapped, hold the right count.
//
// Hand-over: the control thread replaces the curve (setData, setConstant)
// while voices read it on the audio thread. Every replacement is a new
// immutable block, its count and points together, published through the
// engine's list hand-over: the audio thread takes the newest block when a
// reader next looks (an atomic exchange), and a block is freed on the
// control thread only once the audio thread has taken a newer one. So a
// reader never meets a count larger than its points, nor a freed block,
// however often the curve changes within one audio block. A reader whose
// curve became shorter under it clamps to the new last point.

#include "K7Engine/K7ListHandover.h"

#include <cstdint>
#include <vector>

class BreakpointCurve
{
public:
    static constexpr int MaxPoints = 1000;
    static constexpr int RecordBytes = 8;

    struct Point
    {
        /// Frames (or the owner's unit); 0 for the first point, whose record
        /// holds the count instead.
        int32_t position;
        float value;
    };

    /// One immutable curve.
    struct Points
    {
        std::vector<Point> points;
        /// The data value as stored: little-endian records.
        std::vector<unsigned char> bytes;
    };

    /// A one-point curve at defaultValue. The constructing thread counts as
    /// both sides until the curve is handed to the audio thread.
    explicit BreakpointCurve(float defaultValue = 0.5f);
    BreakpointCurve(const BreakpointCurve&) = delete;
    BreakpointCurve& operator=(const BreakpointCurve&) = delete;

    // -- Control thread ---------------------------------------------------------

    /// Null data or length 0: a one-point curve at the default; true. A
    /// length that is no multiple of 8, outside 8 ... 8000 bytes, or whose
    /// count does not match in either byte order: false, the curve stays.
    bool setData(const void* bytes, int length);
    /// The default becomes value and the curve one point at it; true.
    bool setConstant(float value);
    /// The newest curve's data value and its length (count x 8).
    const void* data(int* length) const;
    /// The newest curve.
    const Points& latest() const { return *m_handover.latest(); }
    float defaultValue() const { return m_default; }
    /// Frees the blocks the audio thread has left (each change does too).
    void reclaim() { m_handover.reclaim(); }
    /// Blocks not freed yet, the newest included (tests).
    int blocksAlive() const { return m_handover.listsAlive(); }

    // -- Audio thread -----------------------------------------------------------

    /// The newest curve published, taken now if it was not yet.
    const Points& audioPoints();

private:
    struct NothingRetired
    {
    };
    void install(std::vector<Point> points);

    float m_default;
    K7ListHandover<Points, NothingRetired> m_handover;
};

/// Evaluates one curve for one voice, at positions that mostly move on a
/// little per call. Audio thread; allocates nothing.
class BreakpointCurveReader
{
public:
    /// Starts at the first segment.
    void attach(BreakpointCurve& curve);
    /// The curve at position: linear between points, the first value below
    /// 0, the last beyond the last point.
    float valueAt(double position);

private:
    void follow(const BreakpointCurve::Points& now);
    void recomputeSlope(const std::vector<BreakpointCurve::Point>& p);

    BreakpointCurve* m_curve = nullptr;
    /// The block the index and slope belong to (compared, never read).
    const BreakpointCurve::Points* m_seen = nullptr;
    int32_t m_index = 0;
    float m_slope = 0.0f;
};
