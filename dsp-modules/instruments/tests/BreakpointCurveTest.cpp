// Breakpoint curves: the data value's rules, the reader, and a replacement
// while the audio thread reads.
#include "common/BreakpointCurve.h"
#include "common/K7InstrumentPausePoint.h"

#include "TestSupport/PointHold.h"

#include "TestSupport/JoinedThread.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace breakpointcurvetest {

using Point = BreakpointCurve::Point;

// The data value of points (the first point's position is the count), in
// little-endian or swapped byte order.
std::vector<unsigned char> bytesOf(std::vector<Point> points, bool swapped = false, int count = -1)
{
    points[0].position = count < 0 ? int32_t(points.size()) : count;
    std::vector<unsigned char> b(points.size() * 8);
    for (std::size_t i = 0; i < points.size(); ++i) {
        uint32_t words[2];
        std::memcpy(&words[0], &points[i].position, 4);
        std::memcpy(&words[1], &points[i].value, 4);
        for (int w = 0; w < 2; ++w) {
            for (int k = 0; k < 4; ++k) {
                const int shift = 8 * (swapped ? 3 - k : k);
                b[i * 8 + std::size_t(4 * w + k)] = uint8_t(words[w] >> shift);
            }
        }
    }
    return b;
}

bool set(BreakpointCurve& c, const std::vector<unsigned char>& b)
{
    return c.setData(b.data(), int(b.size()));
}

float firstValue(BreakpointCurve& c)
{
    BreakpointCurveReader r;
    r.attach(c);
    return r.valueAt(0.0);
}

TEST(BreakpointCurve, TakesWholeCurvesOfUpToAThousandPointsInEitherByteOrder)
{
    BreakpointCurve c;
    EXPECT_EQ(firstValue(c), 0.5f);
    std::vector<Point> thousand(1000);
    for (int i = 0; i < 1000; ++i)
        thousand[std::size_t(i)] = {i * 10, float(i)};
    thousand[0].value = 0.25f;
    EXPECT_TRUE(set(c, bytesOf(thousand)));
    int length = 0;
    const void* stored = c.data(&length);
    EXPECT_EQ(length, 8000);
    EXPECT_EQ(std::memcmp(stored, bytesOf(thousand).data(), 8000), 0);
    EXPECT_EQ(firstValue(c), 0.25f);

    // Refused, the curve staying as it was: one record too many, a length
    // that is no multiple of 8, a count that matches in neither order.
    std::vector<Point> tooMany(1001, Point{0, 1.0f});
    EXPECT_FALSE(set(c, bytesOf(tooMany)));
    std::vector<unsigned char> odd = bytesOf({{0, 1.0f}, {5, 2.0f}});
    odd.push_back(0);
    EXPECT_FALSE(set(c, odd));
    for (bool swapped : {false, true})
        EXPECT_FALSE(set(c, bytesOf({{0, 1.0f}, {5, 2.0f}}, swapped, 3))) << swapped;
    EXPECT_EQ(firstValue(c), 0.25f);
    c.data(&length);
    EXPECT_EQ(length, 8000);

    // The other byte order is read and stored little-endian.
    EXPECT_TRUE(set(c, bytesOf({{0, 0.75f}, {100, 1.0f}}, true)));
    c.data(&length);
    EXPECT_EQ(length, 16);
    EXPECT_EQ(std::memcmp(c.data(nullptr), bytesOf({{0, 0.75f}, {100, 1.0f}}).data(), 16), 0);
    EXPECT_EQ(firstValue(c), 0.75f);

    // No data: one point at the default; a constant moves the default.
    EXPECT_TRUE(c.setData(nullptr, 0));
    EXPECT_EQ(firstValue(c), 0.5f);
    EXPECT_TRUE(c.setConstant(0.125f));
    EXPECT_TRUE(c.setData(nullptr, 0));
    EXPECT_EQ(firstValue(c), 0.125f);
}

TEST(BreakpointCurve, TheReaderInterpolatesHoldsTheEndsAndMovesBothWays)
{
    BreakpointCurve c;
    ASSERT_TRUE(set(c, bytesOf({{0, 0.0f}, {100, 1.0f}, {200, 0.5f}, {300, 0.5f}})));
    BreakpointCurveReader r;
    r.attach(c);
    const struct
    {
        double position;
        float value;
    } rows[] = {{0, 0.0f},     {50, 0.5f},  {100, 1.0f}, {150, 0.75f}, {250, 0.5f}, {1e9, 0.5f},
                {120, 0.9f},   {10, 0.1f},  {-40, 0.0f}, {299.5, 0.5f}, {75, 0.75f}};
    for (const auto& row : rows)
        EXPECT_FLOAT_EQ(r.valueAt(row.position), row.value) << row.position;
}

TEST(BreakpointCurve, AReaderOnAPointPastANewShorterCurveClampsToItsLastPoint)
{
    BreakpointCurve c;
    ASSERT_TRUE(set(c, bytesOf({{0, 0.0f}, {100, 1.0f}, {200, 2.0f}, {300, 3.0f}})));
    BreakpointCurveReader r;
    r.attach(c);
    EXPECT_FLOAT_EQ(r.valueAt(250.0), 2.5f);
    ASSERT_TRUE(set(c, bytesOf({{0, 7.0f}, {100, 8.0f}})));
    EXPECT_FLOAT_EQ(r.valueAt(260.0), 8.0f);
    EXPECT_FLOAT_EQ(r.valueAt(50.0), 7.5f);
}

TEST(BreakpointCurve, ReplacementsWhileTheAudioThreadReadsNeverFreeWhatItReads)
{
    BreakpointCurve c;
    std::vector<Point> old(200);
    for (int i = 0; i < 200; ++i)
        old[std::size_t(i)] = {i * 10, 0.25f};
    ASSERT_TRUE(set(c, bytesOf(old)));
    BreakpointCurveReader r;
    r.attach(c);
    r.valueAt(1500.0); // the reader stands on a high point
    // Holds the audio thread inside valueAt, between taking the curve's
    // block and reading its points.
    varnel::test::PointHold gate(K7InstrumentPausePoint::CurveRead);
    float during = 0.0f;
    varnel::test::JoinedThread audio([&] { gate.release(); }, [&] { during = r.valueAt(1600.0); });
    ASSERT_TRUE(gate.waitHeld()) << "the audio thread was never held";
    // Two edits (and a third) inside one audio block, to a shorter curve.
    ASSERT_TRUE(set(c, bytesOf({{0, 0.5f}, {10, 0.5f}})));
    ASSERT_TRUE(set(c, bytesOf({{0, 0.75f}, {10, 0.75f}})));
    ASSERT_TRUE(set(c, bytesOf({{0, 1.0f}, {10, 1.0f}})));
    // The block being read and the newest are alive; the ones in between,
    // never taken, are gone.
    EXPECT_EQ(c.blocksAlive(), 2);
    gate.release();
    audio.join();
    EXPECT_EQ(during, 0.25f);
    // The next read takes the newest curve, clamped to its last point.
    EXPECT_EQ(r.valueAt(1700.0), 1.0f);
    c.reclaim();
    EXPECT_EQ(c.blocksAlive(), 1);
}

} // namespace breakpointcurvetest
