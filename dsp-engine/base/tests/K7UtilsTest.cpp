// Conversions, byte order, random numbers and debug text of the engine.
#include "K7Base/k7Debug.h"
#include "K7Base/k7Random.h"
#include "K7Base/k7Utils.h"

#include <gtest/gtest.h>

#include <QLoggingCategory>
#include <QString>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The three bytes go into the upper 24 bits, so the arithmetic shift right by 8 copies the sign
// bit down. The input is little-endian: 00 00 80 becomes 0x80000000 and then -8388608, while FF FF
// 7F gives 8388607.
int32_t decode24(const uint8_t* p) { return int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24) >> 8; }

// Both conversions take a stride in floats: sample i lands in dst[2 * i], and the 7.0f sentinels
// in between must survive the first call.
TEST(K7Convert, Int24ToFloatBothByteOrdersWithStride)
{
    struct Case { uint8_t bytes[3]; bool bigEndian; float expected; };
    const Case cases[] = {
        {{0x80, 0x00, 0x00}, true, -1.0f},
        {{0x7F, 0xFF, 0xFF}, true, 8388607.0f / 8388608.0f},
        {{0x00, 0x00, 0x80}, false, -1.0f},
        {{0xFF, 0xFF, 0x7F}, false, 8388607.0f / 8388608.0f},
        {{0xFF, 0xFF, 0xFF}, false, -1.0f / 8388608.0f},
        {{0x00, 0x00, 0x40}, false, 0.5f},
    };
    for (const Case& c : cases) {
        // Five copies so that the unrolled loop and its remainder both run;
        // stride 2 leaves every other float alone.
        std::vector<uint8_t> src;
        for (int i = 0; i < 5; ++i)
            src.insert(src.end(), c.bytes, c.bytes + 3);
        std::vector<float> dst(10, 7.0f);
        k7Int24ToFloat(dst.data(), src.data(), 5, c.bigEndian, 2);
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(dst[2 * i], c.expected);
            EXPECT_EQ(dst[2 * i + 1], 7.0f);
        }
        // This variant accumulates instead of overwriting, so a second pass over the same input
        // doubles each value. dst[8] is the fifth and last sample.
        k7Int24AddToFloat(dst.data(), src.data(), 5, c.bigEndian, 2);
        EXPECT_EQ(dst[8], 2.0f * c.expected);
    }
}

TEST(K7Convert, Int24ToFloatContiguousMatchesTheSampleBySampleValue)
{
    // Contiguous samples convert in blocks with wide loads: lengths around
    // the block size and all byte patterns at the ends must come out as the
    // sample-by-sample value, and nothing past the input may be read (the
    // input vector has exactly 3 count bytes, which the address sanitizer
    // checks).
    uint32_t state = 12345;
    for (int count : {0, 1, 2, 3, 63, 64, 65, 66, 127, 128, 129, 1000}) {
        for (bool bigEndian : {false, true}) {
            SCOPED_TRACE(testing::Message() << count << (bigEndian ? " big-endian" : " little-endian"));
            std::vector<uint8_t> src(size_t(count) * 3);
            for (size_t i = 0; i < src.size(); ++i) {
                // A linear congruential generator modulo 2^32 has weak low bits, so the bytes come
                // from the top eight. The state carries over between lengths, which gives each
                // case different data but the same data on every run.
                state = state * 1664525u + 1013904223u;
                src[i] = uint8_t(state >> 24);
            }
            // Two samples are needed here, since with a single one the highest value would
            // overwrite the lowest.
            if (count >= 2) {
                // The extremes at both ends.
                const uint8_t lowest[3] = {0x80, 0x00, 0x00};
                const uint8_t highest[3] = {0x7F, 0xFF, 0xFF};
                for (int b = 0; b < 3; ++b) {
                    // lowest and highest are spelled big-endian; the index 2 - b mirrors them for
                    // little-endian input, so 80 00 00 is stored as 00 00 80.
                    src[size_t(bigEndian ? b : 2 - b)] = lowest[b];
                    src[src.size() - 3 + size_t(bigEndian ? b : 2 - b)] = highest[b];
                }
            }
            std::vector<float> dst(static_cast<size_t>(count));
            std::vector<float> sum(size_t(count), 0.25f);
            k7Int24ToFloat(dst.data(), src.data(), count, bigEndian, 1);
            k7Int24AddToFloat(sum.data(), src.data(), count, bigEndian, 1);
            for (int i = 0; i < count; ++i) {
                const uint8_t* p = src.data() + 3 * i;
                // decode24 reads little-endian only, so the outer bytes trade places for
                // big-endian input; the middle byte stays put.
                const uint8_t little[3] = {bigEndian ? p[2] : p[0], p[1], bigEndian ? p[0] : p[2]};
                // A 24-bit integer fits a float's significand and the factor is a power of two, so
                // this product is exact. That is why the comparison can demand equality instead of
                // a tolerance.
                const float expected = float(decode24(little)) * (1.0f / 8388608.0f);
                ASSERT_EQ(dst[size_t(i)], expected) << i;
                // The sum may round, but only once, and in the same way as the expression here. A
                // conversion that scaled and added with other intermediate steps could differ in
                // the last bit.
                ASSERT_EQ(sum[size_t(i)], 0.25f + expected) << i;
            }
            if (count >= 2) {
                EXPECT_EQ(dst.front(), -1.0f);
                EXPECT_EQ(dst.back(), 8388607.0f / 8388608.0f);
            }
        }
    }
}

// The divisor is 32768 for both signs, so -32768 maps to exactly -1 while 32767 stays just below
// 1. The second call adds to what the first one left, hence the factor of two.
TEST(K7Convert, Int16ToFloatAndAdd)
{
    const int16_t src[] = {-32768, 16384, 0, 32767, -1};
    const float expected[] = {-1.0f, 0.5f, 0.0f, 32767.0f / 32768.0f, -1.0f / 32768.0f};
    float dst[5];
    k7Int16ToFloat(dst, src, 5, 1);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(dst[i], expected[i]);
    k7Int16AddToFloat(dst, src, 5, 1);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(dst[i], 2.0f * expected[i]);
}

// Full scale is 2^23: 0.25 gives 2097152, but 1.0 would give 8388608, one more than 24 signed bits
// hold, and is limited to 8388607. NaN has no order, so a plain limit would not settle it; it must
// come out as 0.
TEST(K7Convert, FloatToInt24WithoutDither)
{
    struct Case { float x; int32_t expected; };
    const Case cases[] = {
        {1.0f, 8388607},    // limited
        {-1.0f, -8388608},
        {0.0f, 0},
        {2.0f, 8388607},
        {-3.0f, -8388608},
        {0.25f, 2097152},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {std::numeric_limits<float>::infinity(), 8388607},
    };
    for (const Case& c : cases) {
        uint8_t out[3];
        k7FloatToInt24(out, &c.x, 1, 0, false);
        EXPECT_EQ(decode24(out), c.expected) << c.x;
    }
}

// Dither adds the difference of two successive draws, and negative results go one lower after
// truncation. For silence, a difference of 0.4 gives 0 and -0.4 gives -1, so about half of the
// samples fall on each side.
TEST(K7Convert, DitheredSilenceIsZeroOrMinusOne)
{
    std::vector<float> silence(10000, 0.0f);
    std::vector<uint8_t> out(silence.size() * 3);
    k7SeedRandom(7);
    k7FloatToInt24(out.data(), silence.data(), int(silence.size()), 0, true);
    int zeros = 0, minusOnes = 0;
    for (size_t i = 0; i < silence.size(); ++i) {
        const int32_t n = decode24(&out[3 * i]);
        ASSERT_TRUE(n == 0 || n == -1) << n;
        (n == 0 ? zeros : minusOnes)++;
    }
    // Triangular dither around zero: both values occur often.
    EXPECT_GT(zeros, 2000);
    EXPECT_GT(minusOnes, 2000);
}

// The dithered conversion, whichever way it runs (blocks of draws, four
// samples at a time where the processor allows), gives what its definition
// does sample by sample: x * 2^23 + r - r', truncated toward zero and one
// lower when negative, limited, NaN as 0. Lengths around the vector and
// block edges; values at and past the limits, negative integers, NaN and
// infinities.
TEST(K7Convert, DitheredConversionFollowsItsDefinitionAtEveryLength)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float special[] = {1.0f, -1.0f, 0.0f, -0.0f, 2.0f, -3.0f, nan, inf, -inf, 8388607.0f / 8388608.0f,
                             -8388608.0f / 8388608.0f, -5.0f / 8388608.0f, 0.999999f, -0.999999f};
    std::vector<float> input(1100);
    // Every seventh sample, starting at index 3, is a special value. Since 7 and 4 share no
    // factor, these fall in turn on each position of a group of four: 3, 10, 17 and 24 leave 3, 2,
    // 1 and 0. The 14 values repeat after 98 samples, with NaN first at index 45.
    for (size_t i = 0; i < input.size(); ++i)
        input[i] = i % 7 == 3 ? special[(i / 7) % std::size(special)] : float(0.9 * std::sin(0.37 * double(i)));
    // The generator is taken by value, so computing the reference leaves the caller's copy at its
    // start. The conversion under test then sees the same draws.
    const auto reference = [](const float* src, int count, K7Rand15 random) {
        std::vector<int32_t> out(static_cast<size_t>(count));
        float previous = 0.0f;
        for (int i = 0; i < count; ++i) {
            const float r = random.nextUnipolar();
            double d = double(src[i]) * 8388608.0 + double(r) - double(previous);
            previous = r;
            // NaN is the one value unequal to itself. The draw has already been stored in
            // previous, so a NaN sample does not disturb the dither of the next one.
            d = d == d ? d : 0.0;
            // Limiting has to come before the cast, because converting infinity or an oversized
            // double to int32_t is undefined. The bounds lie two past the 24-bit range, so the
            // adjustment below and the final limit still yield the exact extremes.
            d = std::max(-8388610.0, std::min(d, 8388610.0));
            // For a negative fraction this equals rounding down: -4.7 is cut to -4 and becomes -5.
            // A negative whole number also moves, so -5.0 becomes -6; a floor in its place would
            // give different output.
            const int32_t n = int32_t(d) - (d < 0.0 ? 1 : 0);
            out[size_t(i)] = std::max(-8388608, std::min(n, 8388607));
        }
        return out;
    };
    for (int count : {0, 1, 3, 5, 6, 7, 8, 9, 10, 13, 255, 256, 257, 258, 262, 511, 512, 513, 1100}) {
        SCOPED_TRACE(count);
        K7Rand15 random(12345u + uint32_t(count));
        const std::vector<int32_t> expected = reference(input.data(), count, random);
        // The 16 extra bytes act as a guard area that shows whether a wide store runs past the
        // last three-byte sample.
        std::vector<uint8_t> out(size_t(count) * 3 + 16, 0xAB);
        k7FloatToInt24(out.data(), input.data(), count, true, random);
        for (int i = 0; i < count; ++i)
            ASSERT_EQ(decode24(&out[size_t(3 * i)]), expected[size_t(i)]) << "sample " << i << " of " << input[size_t(i)];
        // Nothing past the last sample, and the generator moved on by one
        // draw per sample.
        for (size_t b = size_t(count) * 3; b < out.size(); ++b)
            ASSERT_EQ(out[b], 0xAB) << "byte " << b;
        K7Rand15 after(12345u + uint32_t(count));
        for (int i = 0; i < count; ++i)
            after.next();
        EXPECT_EQ(random.next(), after.next());
    }
}

// Swapping twice must restore the input. The floats are compared only after the second pass, as a
// byte-swapped float is just a bit pattern, possibly a NaN that compares unequal to itself.
TEST(K7ByteOrder, SwapsAndReverse)
{
    int32_t words[] = {0x01020304, int32_t(0x80FF0011), 5, 6, 7};
    k7SwapBytes32Array(words, 5);
    EXPECT_EQ(words[0], 0x04030201);
    EXPECT_EQ(uint32_t(words[1]), 0x1100FF80u);
    k7SwapBytes32Array(words, 5);
    EXPECT_EQ(words[0], 0x01020304);
    EXPECT_EQ(words[4], 7);

    float f[] = {1.5f, -2.25f};
    k7SwapBytes32ArrayF(f, 2);
    k7SwapBytes32ArrayF(f, 2);
    EXPECT_EQ(f[0], 1.5f);
    EXPECT_EQ(f[1], -2.25f);

    uint32_t u = 0xAABBCCDDu;
    k7SwapBytes32ArrayU(&u, 1);
    EXPECT_EQ(u, 0xDDCCBBAAu);

    int16_t h[] = {0x0102, int16_t(0xFF00)};
    k7SwapBytes16Array(h, 2);
    EXPECT_EQ(h[0], 0x0201);
    EXPECT_EQ(h[1], 0x00FF);

    char id[] = "atad";
    // The length 4 leaves the terminating zero in place, which the string comparison below relies
    // on.
    k7ReverseBytes(id, 4);
    EXPECT_STREQ(id, "data");
}

// The range is closed at both ends: 1.0f itself is drawn, so code that scales a draw by n to get
// an index can reach n.
TEST(K7RandomTest, UniformStaysInRangeAndReachesBothEnds)
{
    k7SeedRandom(12345);
    // The extremes start at the opposite ends, so each must be moved there by a real draw.
    float lo = 1.0f, hi = 0.0f;
    double sum = 0.0;
    const int draws = 1000000;
    for (int i = 0; i < draws; ++i) {
        const float r = k7Random();
        ASSERT_GE(r, 0.0f);
        ASSERT_LE(r, 1.0f);
        lo = std::min(lo, r);
        hi = std::max(hi, r);
        sum += r;
    }
    EXPECT_EQ(lo, 0.0f);
    EXPECT_EQ(hi, 1.0f);
    // The mean of a million uniform draws has a standard deviation of about 0.0003, so 0.005
    // leaves ample room for chance and still catches a skewed generator.
    EXPECT_NEAR(sum / draws, 0.5, 0.005);
}

TEST(K7RandomTest, FifteenBitsBipolarAndGaussian)
{
    K7Rand15 g(99);
    for (int i = 0; i < 100000; ++i) {
        const int v = g.next();
        ASSERT_GE(v, 0);
        ASSERT_LE(v, 32767);
    }
    for (int i = 0; i < 100000; ++i) {
        const float b = k7RandomBipolar();
        ASSERT_GE(b, -1.0f);
        ASSERT_LE(b, 1.0f);
        const float gauss = k7RandomGaussian(0.3f);
        ASSERT_GE(gauss, 0.0f);
        ASSERT_LE(gauss, 1.0f);
    }
}

// Seeding must reset the whole state: seed 42 gives the same 1000 values again even after other
// draws, and seed 43 gives different ones.
TEST(K7RandomTest, SeedRepeatsAndThreadsDoNotShareState)
{
    auto sequence = [](uint32_t seed) {
        k7SeedRandom(seed);
        std::vector<float> v;
        for (int i = 0; i < 1000; ++i)
            v.push_back(k7Random());
        return v;
    };
    const std::vector<float> reference = sequence(42);
    EXPECT_EQ(sequence(42), reference);
    EXPECT_NE(sequence(43), reference);

    // Each thread draws from its own generator: the same seed on four
    // threads at once gives the same sequence on each.
    std::vector<std::vector<float>> results(4);
    std::vector<std::thread> threads;
    // results has its final size before the threads start, so the references stay valid, and each
    // thread writes only its own element. Joining comes before the comparison.
    for (auto& r : results)
        threads.emplace_back([&r, &sequence] { r = sequence(42); });
    for (auto& t : threads)
        t.join();
    for (const auto& r : results)
        EXPECT_EQ(r, reference);
}

TEST(K7RandomTest, Random16FollowsItsRecurrence)
{
    K7Random16 g;
    // (0x358D * 1234 + 0x3619) mod 65536 = 22467; then (0x358D * 22467 + 0x3619) mod 65536 = 60288,
    // which is -5248 as a signed 16-bit value
    EXPECT_EQ(g.nextUnipolar(), 22467.0f / 65535.0f);
    // The raw draw is the 16-bit state read as signed: 60288 - 65536 = -5248.
    EXPECT_EQ(g.nextRaw(), -5248);
    g.setSeed(0xFFFF);
    // Modulo 65536 the seed 0xFFFF is -1, so the next state is 0x3619 - 0x358D = 140, and the
    // bipolar value is about -0.9957.
    const uint16_t s = uint16_t(0x358Du * 0xFFFFu + 0x3619u);
    EXPECT_FLOAT_EQ(g.nextBipolar(), float(s) * 2.0f / 65535.0f - 1.0f);
}

// ---------------------------------------------------------------- debug text

std::mutex g_linesMutex;
// Guarded by g_linesMutex; captureLine appends and the fixture clears and copies.
std::vector<std::string> g_lines;

// Installed as the debug sink. It stores a copy of the text, so the pointer is used only during
// the call, and the lock lets lines arrive from another thread.
void captureLine(const char* line)
{
    std::lock_guard<std::mutex> lock(g_linesMutex);
    g_lines.emplace_back(line);
}

class K7DebugTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Lines still pending from earlier code go to the previous sink; flushed after the switch,
        // they would show up in this test.
        k7DebugFlush();
        k7SetDebugSink(captureLine);
        std::lock_guard<std::mutex> lock(g_linesMutex);
        g_lines.clear();
    }
    void TearDown() override
    {
        // Pending lines must reach captureLine before the sink is replaced, or they would end up
        // in the default output.
        k7DebugFlush();
        k7SetDebugSink(nullptr);
        k7SetDebugLevel(0);
    }
    std::vector<std::string> lines()
    {
        // The flush comes before the lock because captureLine takes the same mutex while lines are
        // delivered. Flushing with it held could deadlock.
        k7DebugFlush();
        std::lock_guard<std::mutex> lock(g_linesMutex);
        return g_lines;
    }
};

TEST_F(K7DebugTest, LevelMaskSelectsLines)
{
    k7SetDebugLevel(K7DebugObjectLife | K7DebugContentLoading);
    k7DebugPrint(0, "always %d", 1);
    k7DebugPrint(K7DebugObjectLife, "instance %p", static_cast<void*>(nullptr));
    k7DebugPrint(K7DebugPatchLoading, "not shown");
    // One shared bit is enough to print: the content bit is on although the patch bit is off. A
    // mask of 0 prints at any level.
    k7DebugPrint(K7DebugPatchLoading | K7DebugContentLoading, "content %s", "x.wav");
    const auto got = lines();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "[K7] always 1\n");
    EXPECT_EQ(got[1].rfind("[K7] instance ", 0), 0u);
    EXPECT_EQ(got[2], "[K7] content x.wav\n");
}

// The limit applies to the formatted text alone. The prefix and the newline come on top, for 5 +
// 1023 + 1 characters.
TEST_F(K7DebugTest, LongTextIsCutAt1023Characters)
{
    const std::string longText(3000, 'a');
    k7DebugPrint(0, "%s", longText.c_str());
    const auto got = lines();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "[K7] " + std::string(1023, 'a') + "\n");
}

TEST_F(K7DebugTest, ManyThreadsPrintWithoutLosingOrMixingLines)
{
    const int threads = 4, perThread = 50;
    // The counter keeps running across tests, so only its growth counts here.
    const uint64_t droppedBefore = k7DebugDroppedLines();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([t] {
            for (int i = 0; i < perThread; ++i)
                k7DebugPrint(0, "thread %d line %d", t, i);
        });
    for (auto& w : workers)
        w.join();
    const auto got = lines();
    const uint64_t dropped = k7DebugDroppedLines() - droppedBefore;
    // Lines may be dropped under load, but each must be accounted for: captured plus dropped makes
    // 200.
    EXPECT_EQ(got.size() + dropped, size_t(threads * perThread));
    for (const auto& line : got)
        EXPECT_EQ(line.rfind("[K7] thread ", 0), 0u) << line;
}

/// The program's log as the default output sees it: debug messages of the
/// engine's category, captured for the scope with the given logging rules.
class EngineLogCapture
{
public:
    // Flushing first keeps older lines out of the capture, and the null sink selects the default
    // output, which goes through Qt's logging. Only one capture may exist at a time: the state is
    // static, and a nested one would overwrite the saved handler.
    explicit EngineLogCapture(const char* rules)
    {
        k7DebugFlush();
        k7SetDebugSink(nullptr);
        QLoggingCategory::setFilterRules(QString::fromLatin1(rules));
        std::lock_guard<std::mutex> lock(s_mutex);
        s_messages.clear();
        s_previous = qInstallMessageHandler(&capture);
    }
    ~EngineLogCapture()
    {
        // The lines of this scope are delivered while the capturing handler is still installed;
        // only then do the old handler and rules return.
        k7DebugFlush();
        qInstallMessageHandler(s_previous);
        QLoggingCategory::setFilterRules(QString());
    }
    std::vector<std::string> messages()
    {
        k7DebugFlush();
        std::lock_guard<std::mutex> lock(s_mutex);
        return s_messages;
    }

private:
    // Qt takes a plain function pointer as handler, so this is static and works on static members.
    // Each message is stored as type number, category and text; a null category becomes an empty
    // one, since appending a null pointer to a string is undefined.
    static void capture(QtMsgType type, const QMessageLogContext& context, const QString& text)
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        s_messages.push_back(std::to_string(int(type)) + " " + (context.category ? context.category : "") + " " +
                             text.toStdString());
    }
    static std::mutex s_mutex;
    static std::vector<std::string> s_messages;
    static QtMessageHandler s_previous;
};
std::mutex EngineLogCapture::s_mutex;
std::vector<std::string> EngineLogCapture::s_messages;
QtMessageHandler EngineLogCapture::s_previous = nullptr;

TEST(K7DebugLog, LinesReachTheLogOnlyWhenItsRulesAskForThem)
{
    const std::string debug = std::to_string(int(QtDebugMsg));
    {
        // The inner scopes matter: the first capture must restore the handler before the second
        // one saves it. The expected text has no newline, unlike the lines a sink receives.
        EngineLogCapture log("varnel.engine.debug=true");
        k7DebugPrint(0, "chord %s", "C#");
        EXPECT_EQ(log.messages(), std::vector<std::string>{debug + " varnel.engine [K7] chord C#"});
    }
    {
        // Off by default: nobody asked.
        EngineLogCapture log("");
        k7DebugPrint(0, "chord %s", "C#");
        EXPECT_TRUE(log.messages().empty());
    }
}

} // namespace
