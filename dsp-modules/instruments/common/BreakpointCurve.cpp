/*
 * Decodes stored curve records into points, hands each new curve to the audio thread as one block,
 * and evaluates it there. setData and setConstant both end in install, which writes the records
 * out in little-endian order and publishes them together with the points. On the audio thread a
 * reader is attached first; valueAt then fetches the current block, walks its kept segment index
 * to the position and interpolates with a slope that is kept until the segment or the block
 * changes.
 */
#include "BreakpointCurve.h"

#include "K7InstrumentPausePoint.h"

#include <cstring>
#include <memory>
#include <utility>

namespace {

uint32_t readWord(const unsigned char* p, bool swapped)
{
    return swapped ? uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24
                   : uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void writeWord(unsigned char* p, uint32_t w)
{
    p[0] = uint8_t(w);
    p[1] = uint8_t(w >> 8);
    p[2] = uint8_t(w >> 16);
    p[3] = uint8_t(w >> 24);
}

float asFloat(uint32_t w)
{
    float f;
    std::memcpy(&f, &w, sizeof f);
    return f;
}

uint32_t asWord(float f)
{
    uint32_t w;
    std::memcpy(&w, &f, sizeof w);
    return w;
}

// Record 0 stores the count where the others store a position, so index 0 has to read as 0; a
// three-point curve would otherwise start at 3.
float positionOf(const std::vector<BreakpointCurve::Point>& p, int i)
{
    return i == 0 ? 0.0f : float(p[std::size_t(i)].position);
}

} // namespace

BreakpointCurve::BreakpointCurve(float defaultValue) : m_default(defaultValue)
{
    install({{1, defaultValue}});
    // No audio thread knows the curve yet: take the first block here, so
    // that readers always find one.
    m_handover.adopt([](const Points&) {});
}

bool BreakpointCurve::setData(const void* bytes, int length)
{
    if (!bytes || length == 0) {
        install({{1, m_default}});
        return true;
    }
    if (length % RecordBytes != 0 || length < RecordBytes || length > MaxPoints * RecordBytes)
        return false;
    const auto* b = static_cast<const unsigned char*>(bytes);
    const int count = length / RecordBytes;
    bool swapped = false;
    // A count of 2 stored big-endian reads here as 33554432, fails, and matches on the swapped
    // read. No count from 1 to 1000 reads the same in both orders, so the choice is never
    // ambiguous.
    if (int32_t(readWord(b, false)) != count) {
        swapped = true;
        if (int32_t(readWord(b, true)) != count)
            return false;
    }
    std::vector<Point> points(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        points[std::size_t(i)].position = int32_t(readWord(b + i * RecordBytes, swapped));
        points[std::size_t(i)].value = asFloat(readWord(b + i * RecordBytes + 4, swapped));
    }
    install(std::move(points));
    return true;
}

bool BreakpointCurve::setConstant(float value)
{
    m_default = value;
    install({{1, value}});
    return true;
}

const void* BreakpointCurve::data(int* length) const
{
    const Points& p = latest();
    if (length)
        *length = int(p.bytes.size());
    return p.bytes.data();
}

// The first point's position must already hold the number of points, since it is written out as
// the count; the one-point curves pass 1 for that reason.
void BreakpointCurve::install(std::vector<Point> points)
{
    auto block = std::make_unique<Points>();
    block->bytes.resize(points.size() * RecordBytes);
    for (std::size_t i = 0; i < points.size(); ++i) {
        writeWord(block->bytes.data() + i * RecordBytes, uint32_t(points[i].position));
        writeWord(block->bytes.data() + i * RecordBytes + 4, asWord(points[i].value));
    }
    block->points = std::move(points);
    m_handover.publish(std::move(block));
}

const BreakpointCurve::Points& BreakpointCurve::audioPoints()
{
    m_handover.adopt([](const Points&) {});
    return *m_handover.audioList();
}

// ---------------------------------------------------------------------------

void BreakpointCurveReader::attach(BreakpointCurve& curve)
{
    m_curve = &curve;
    const BreakpointCurve::Points& now = curve.audioPoints();
    m_seen = &now;
    m_index = 0;
    recomputeSlope(now.points);
}

void BreakpointCurveReader::follow(const BreakpointCurve::Points& now)
{
    // The curve was replaced: stay on the same segment index, or on the new
    // last point when the curve became shorter.
    m_seen = &now;
    const int last = int(now.points.size()) - 1;
    if (m_index > last)
        m_index = last;
    recomputeSlope(now.points);
}

void BreakpointCurveReader::recomputeSlope(const std::vector<BreakpointCurve::Point>& p)
{
    const int last = int(p.size()) - 1;
    m_slope = 0.0f;
    if (m_index < last) {
        const float span = positionOf(p, m_index + 1) - positionOf(p, m_index);
        // Two points may share a position; the slope then stays 0 instead of dividing by zero.
        if (span > 0.0f)
            m_slope = (p[std::size_t(m_index + 1)].value - p[std::size_t(m_index)].value) / span;
    }
}

float BreakpointCurveReader::valueAt(double position)
{
    if (!m_curve)
        return 0.0f;
    const BreakpointCurve::Points& now = m_curve->audioPoints();
    qel::PauseHook<K7InstrumentPausePoint>::pass(K7InstrumentPausePoint::CurveRead, this);
    if (&now != m_seen)
        follow(now);
    const std::vector<BreakpointCurve::Point>& p = now.points;
    const int last = int(p.size()) - 1;
    double at = position;
    const int before = m_index;
    if (at >= positionOf(p, m_index)) {
        // The comparison is strict, so a position that arrives exactly on the next point stays in
        // the segment before it, whose line ends at that same value.
        while (m_index < last && at > positionOf(p, m_index + 1))
            ++m_index;
    } else {
        if (at < 0.0)
            at = 0.0;
        while (m_index > 0 && at < positionOf(p, m_index))
            --m_index;
    }
    if (m_index != before)
        recomputeSlope(p);
    // With points 1.0 at 0, 0.5 at 100 and 0.0 at 300, position 150 uses index 1 and slope
    // -0.0025: 0.5 - 0.0025 x 50 = 0.375. On the last point the slope is 0, so its value holds.
    return p[std::size_t(m_index)].value + m_slope * float(at - positionOf(p, m_index));
}
