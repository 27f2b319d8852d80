// REX loops through the run-time library: the library's load and its
// refusals, slices rendered back to back or at their beats, the library's
// errors, and a REX file when no library is installed. The library is the
// in-process fake (its loop files are a format of its own, its slices hold
// staircase data).
#include "ContentTestSupport.h"

#include "K7ContentManager/SampleREX.h"

#include "TestSupport/TempDir.h"
#include "platform/rex/DlopenRexLibrary.h"
#include "platform/rex/FakeRexLibrary.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

using namespace contenttest;
using platform::FakeRexLibrary;

namespace sampleRexTest {

// Fixture that gives every test its own fake library and log capture. googletest builds a fresh
// fixture for each test, so the fake's counters start anew and the destructor can demand that the
// whole test balanced its loads, unloads and loops. Its body runs before the members are
// destroyed, so the fake is still in place for the checks.
class SampleREXTest : public ::testing::Test
{
protected:
    ~SampleREXTest() override
    {
        // Decoding a REX file leaves the library loaded after the sample is gone, so it must be
        // unloaded here before the counts can match. With nothing loaded the call does nothing,
        // which keeps it usable after every test.
        k7UnloadRexLibrary();
        // No reference was left behind, and no loop.
        EXPECT_EQ(m_library.fake.unloads, m_library.fake.loads);
        EXPECT_EQ(m_library.fake.liveLoops, 0);
    }

    /// Decodes an encoded loop as the content manager would.
    std::unique_ptr<SampleREX> decode(const FakeRexLibrary::Loop& loop, bool renderWhole)
    {
        const std::string bytes = FakeRexLibrary::encode(loop);
        // The bytes go into an array of their own because SampleREX is handed the pointer; the
        // test keeps no use of it afterwards.
        auto* copy = new char[bytes.size()];
        std::memcpy(copy, bytes.data(), bytes.size());
        return std::make_unique<SampleREX>("loop.rx2", copy, int32_t(bytes.size()), renderWhole);
    }

    static float at(const Sample& s, int frame, int channel)
    {
        // Samples are interleaved 32-bit floats: channel 1 of frame 100 in a stereo loop is float
        // 201. There is no range check, so the frame must lie below the sample's frame count.
        return reinterpret_cast<const float*>(s.data)[frame * s.channels + channel];
    }

    platform::ScopedFakeRexLibrary m_library;
    LogCapture m_log;
};

TEST_F(SampleREXTest, TheLibraryLoadsOnlyWhenItIsWholeAndOfVersionOne)
{
    // Each row breaks one property of a working library. The lambdas capture nothing, which is
    // what lets them convert to plain function pointers.
    struct Row
    {
        const char* name;
        void (*setUp)(FakeRexLibrary&);
        int code;
    };
    // The version rows sit on both sides of the limits: 1.0.1000 is refused and 1.0.1001 accepted,
    // while 0.9.9999 is refused despite its larger last number because the major number counts
    // first. Too old answers 102, too new 104.
    const Row rows[] = {
        {"a usable library", [](FakeRexLibrary&) {}, 1},
        {"not installed", [](FakeRexLibrary& f) { f.status = platform::RexLoadStatus::NotFound; }, 103},
        {"no memory", [](FakeRexLibrary& f) { f.status = platform::RexLoadStatus::OutOfMemory; }, 100},
        {"does not load", [](FakeRexLibrary& f) { f.status = platform::RexLoadStatus::Failed; }, 101},
        {"unreadable version", [](FakeRexLibrary& f) { f.versionReadable = false; }, 101},
        {"version 0", [](FakeRexLibrary& f) { f.version = {0, 9, 9999}; }, 102},
        {"version 1.0.1000", [](FakeRexLibrary& f) { f.version = {1, 0, 1000}; }, 102},
        {"version 1.0.1001", [](FakeRexLibrary& f) { f.version = {1, 0, 1001}; }, 1},
        {"version 2", [](FakeRexLibrary& f) { f.version = {2, 0, 0}; }, 104},
        {"one function missing", [](FakeRexLibrary& f) { f.missing = {"REXSetPreviewTempo"}; }, 101},
        {"Open refuses", [](FakeRexLibrary& f) { f.openResult = 0; }, 101},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeRexLibrary& fake = m_library.fake;
        // All rows share one fake, so everything a row may change is put back first; otherwise one
        // row's failure would carry into the next.
        fake.status = platform::RexLoadStatus::Loaded;
        fake.version = {1, 6, 0};
        fake.versionReadable = true;
        fake.missing.clear();
        fake.openResult = 1;
        row.setUp(fake);
        // The counters run on across the rows, so each row is judged by the difference from these
        // starting values.
        const int loads = fake.loads;
        const int unloads = fake.unloads;
        EXPECT_EQ(k7LoadRexLibrary(), row.code);
        // A successful load holds a reference. It must be released here, or the next row would
        // reuse the loaded library and its changed settings would go unseen.
        if (row.code == 1) {
            EXPECT_EQ(fake.unloads, unloads);
            k7ReleaseRexLibrary();
        }
        // A refused library is not kept loaded.
        EXPECT_EQ(fake.unloads - unloads, fake.loads - loads);
    }
}

TEST_F(SampleREXTest, LoadsAreCountedAndTheLastReleaseClosesTheLibrary)
{
    FakeRexLibrary& fake = m_library.fake;
    EXPECT_EQ(k7LoadRexLibrary(), 1);
    EXPECT_EQ(k7LoadRexLibrary(), 1);
    // The second call only raised the reference count: one load and one open serve both, and so
    // the first release below must not close.
    EXPECT_EQ(fake.loads, 1);
    EXPECT_EQ(fake.opens, 1);
    k7ReleaseRexLibrary();
    EXPECT_EQ(fake.closes, 0);
    k7ReleaseRexLibrary();
    EXPECT_EQ(fake.closes, 1);
    EXPECT_EQ(fake.unloads, 1);
    k7ReleaseRexLibrary(); // one too many: nothing happens
    EXPECT_EQ(fake.closes, 1);

    // The first REX file loads the library for good; a later one reuses it.
    FakeRexLibrary::Loop loop;
    loop.slices = {{0, 10}};
    m_log.clear();
    // The decoded sample dies at the end of this statement, yet the library stays loaded. The
    // total of 2 loads below is one from the explicit calls above and one from the first decode.
    EXPECT_EQ(decode(loop, true)->errorText[0], 0);
    EXPECT_EQ(decode(loop, true)->errorText[0], 0);
    EXPECT_EQ(fake.loads, 2);
    EXPECT_EQ(fake.closes, 1);
    k7UnloadRexLibrary();
    EXPECT_EQ(fake.closes, 2);
    k7UnloadRexLibrary(); // not loaded any more: nothing happens
    EXPECT_EQ(fake.closes, 2);
    // The exact list shows that two decodes and two unload calls log one message each way.
    EXPECT_EQ(m_log.take(), (std::vector<std::string>{"Loaded REX dll", "Unloaded REX dll"}));
}

TEST_F(SampleREXTest, RenderedWholeTheSlicesLieBackToBack)
{
    FakeRexLibrary::Loop loop;
    loop.tempo = 98500;
    loop.bitDepth = 24;
    // Positions count 15360 to the beat, so 7680 is beat 0.5 and 23040 is beat 1.5. The gaps
    // between the beats must not appear in the rendered data: 100 + 50 + 30 gives 180 frames.
    loop.slices = {{0, 100}, {7680, 50}, {23040, 30}}; // beats 0, 0.5, 1.5
    const auto rex = decode(loop, true);
    ASSERT_STREQ(rex->errorText, "");
    EXPECT_EQ(rex->frames, 180);
    EXPECT_EQ(rex->channels, 2);
    // The rendered data is 32-bit float whatever the file holds; the file's own 24 bits are
    // reported separately.
    EXPECT_EQ(rex->bits, 32);
    EXPECT_EQ(rex->fileBits, 24);
    EXPECT_EQ(rex->size, 180 * 2 * 4);
    EXPECT_FLOAT_EQ(rex->sampleRate, 44100.0f);
    EXPECT_FLOAT_EQ(rex->tempo, 98.5f);
    EXPECT_EQ(rex->loopEnd, 180);
    EXPECT_EQ(rex->loopLength, 180);
    EXPECT_EQ(m_library.fake.renderedFrames, (std::vector<int32_t>{100, 50, 30})) << "each slice whole";

    ASSERT_EQ(rex->sliceCount, 3);
    // The table has one entry more than sliceCount: an end mark with the total frame count and the
    // loop's end beat. The last slice starts at 1.5, within the first bar, so the loop ends at
    // beat 4.
    const Sample::Slice expected[] = {{0, 0.0f}, {100, 0.5f}, {150, 1.5f}, {180, 4.0f}};
    for (int i = 0; i <= 3; ++i) {
        EXPECT_EQ(rex->slices[i].frame, expected[i].frame) << i;
        EXPECT_FLOAT_EQ(rex->slices[i].beat, expected[i].beat) << i;
    }
    // Each probe is output frame, slice, frame within the slice. They take the first and last
    // frame of every slice, so a gap, an overlap or a fade at a joint would show.
    const int probes[][3] = {{0, 0, 0}, {99, 0, 99}, {100, 1, 0}, {149, 1, 49}, {150, 2, 0}, {179, 2, 29}};
    for (const auto& p : probes) {
        EXPECT_EQ(at(*rex, p[0], 0), FakeRexLibrary::sampleValue(p[1], p[2], 0)) << p[0];
        EXPECT_EQ(at(*rex, p[0], 1), FakeRexLibrary::sampleValue(p[1], p[2], 1)) << p[0];
    }
}

// Placed: 10 kHz at 120 BPM is 5,000 frames a beat; a 4/4 loop whose last
// slice starts at beat 6 ends at beat 8 (one bar, doubled once).
TEST_F(SampleREXTest, PlacedEachSliceStartsAtItsBeatCutAndFaded)
{
    FakeRexLibrary::Loop loop;
    loop.channels = 1;
    loop.sampleRate = 10000;
    // Slice 0 has 3000 frames but only 2500 before the next slice, and slice 2 would run from
    // 30000 to 50000, past the loop's end at 40000. Slice 1 is shorter than its space and leaves
    // silence.
    loop.slices = {{0, 3000}, {7680, 1000}, {92160, 20000}}; // beats 0, 0.5, 6
    const auto rex = decode(loop, false);
    ASSERT_STREQ(rex->errorText, "");
    EXPECT_EQ(rex->frames, 40000);
    EXPECT_EQ(rex->loopEnd, 40000);
    const Sample::Slice expected[] = {{0, 0.0f}, {2500, 0.5f}, {30000, 6.0f}, {40000, 8.0f}};
    for (int i = 0; i <= 3; ++i) {
        EXPECT_EQ(rex->slices[i].frame, expected[i].frame) << i;
        EXPECT_FLOAT_EQ(rex->slices[i].beat, expected[i].beat) << i;
    }

    // fade = trunc(10000 x 0.0007) = 7 frames: the k-th from the end x k / 7.
    struct Probe
    {
        int frame;
        float value;
    };
    auto v = [](int slice, int frame) { return FakeRexLibrary::sampleValue(slice, frame, 0); };
    // The fade is counted back from where a slice stops sounding, which for a cut slice is the cut
    // and not the end of its data. Frame 2496 is 4 frames before 2500, so its gain is 4/7. Starts
    // are not faded: frame 2500 has full level at once.
    const Probe probes[] = {
        {0, v(0, 0)},
        {2492, v(0, 2492)},              // before the fade
        {2493, v(0, 2493) * 7.0f / 7.0f}, // k = 7
        {2496, v(0, 2496) * float(4.0 / 7.0)},
        {2499, v(0, 2499) * float(1.0 / 7.0)}, // k = 1: cut at the next slice
        {2500, v(1, 0)},
        {3492, v(1, 992)}, // slice 1 keeps its 1,000 frames
        {3499, v(1, 999) * float(1.0 / 7.0)},
        {3500, 0.0f}, // silence up to beat 6
        {29999, 0.0f},
        {30000, v(2, 0)},
        {39999, v(2, 9999) * float(1.0 / 7.0)}, // cut at the loop's end
    };
    for (const Probe& p : probes)
        EXPECT_FLOAT_EQ(at(*rex, p.frame, 0), p.value) << p.frame;
}

TEST_F(SampleREXTest, TheLibrarysErrorsBecomeTheSamplesErrorText)
{
    struct Row
    {
        const char* name;
        void (*change)(FakeRexLibrary::Loop&);
        bool renderWhole;
        const char* text;
    };
    // The rows fail at different stages: creating the loop, reading its info, checking its values
    // and rendering. A missing signature fails even when rendered whole, while the missing tempo
    // is tried in placed mode, where beats must be turned into frames. In the last row 0x7FFFFFFF
    // + 10 frames no longer fits a signed 32-bit count.
    const Row rows[] = {
        {"corrupt file", [](FakeRexLibrary::Loop& l) { l.createResult = 106; }, true,
         "REX file is corrupt, or unknown format"},
        {"too new", [](FakeRexLibrary::Loop& l) { l.infoResult = 107; }, true, "REX file is too new for this REX DLL"},
        {"an unknown code", [](FakeRexLibrary::Loop& l) { l.renderResult = 55; }, true,
         "REX DLL used incorrectly (error 55)"},
        {"no slices", [](FakeRexLibrary::Loop& l) { l.slices.clear(); }, true,
         "REX file has no unmuted slices to play"},
        {"three channels", [](FakeRexLibrary::Loop& l) { l.channels = 3; }, true,
         "REX file is corrupt, or unknown format"},
        {"a slice of negative length", [](FakeRexLibrary::Loop& l) { l.slices[1].frames = -5; }, true,
         "REX file is corrupt, or unknown format"},
        {"no signature", [](FakeRexLibrary::Loop& l) { l.denominator = 0; }, true, "REX file bars/beats undefined"},
        {"placed without a tempo", [](FakeRexLibrary::Loop& l) { l.nativeTempo = 0; }, false,
         "REX file bars/beats undefined"},
        {"longer than a sample may be", [](FakeRexLibrary::Loop& l) { l.slices[0].frames = 0x7FFFFFFF; }, true,
         "REX file is corrupt, or unknown format"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeRexLibrary::Loop loop;
        // Two slices, so that a row can spoil the second one while the first stays valid.
        loop.slices = {{0, 10}, {100, 10}};
        row.change(loop);
        const auto rex = decode(loop, row.renderWhole);
        EXPECT_STREQ(rex->errorText, row.text);
        EXPECT_EQ(rex->data, nullptr);
        EXPECT_EQ(rex->frames, 0);
        // The sample is still alive here, so the loop has to be deleted by the failed decode
        // itself and not by the sample's destructor.
        EXPECT_EQ(m_library.fake.liveLoops, 0) << "the loop is deleted";
    }
    // Bytes the library does not know.
    auto* junk = new char[5]{'j', 'u', 'n', 'k', '!'};
    // The temporary sample lives until the end of the full expression, so its text can still be
    // read by the comparison.
    EXPECT_STREQ(SampleREX("x.rex", junk, 5, true).errorText, "REX file is corrupt, or unknown format");
}

TEST_F(SampleREXTest, TheContentManagerLoadsLoopsAndLogsTheirErrors)
{
    varnel::test::TempDir dir;
    ScopedTestPaths paths;
    FakeRexLibrary::Loop loop;
    loop.slices = {{0, 100}, {15360, 100}};
    // The upper-case extension is deliberate: the file must still be decoded as a REX loop.
    const std::string good = dir.writeFile("good.RX2", QByteArray::fromStdString(FakeRexLibrary::encode(loop)))
                                 .toStdString();
    loop.createResult = 107;
    const std::string bad = dir.writeFile("bad.rcy", QByteArray::fromStdString(FakeRexLibrary::encode(loop)))
                                .toStdString();

    RecordingListener listener; // outlives the manager, which tells it of its end
    content manager;
    manager.setListener(&listener);
    K7ContentItem* item = manager.load(good.c_str(), true, false);
    ASSERT_NE(item, nullptr);
    ASSERT_NE(dynamic_cast<SampleREX*>(item), nullptr);
    // 100 + 100 frames back to back shows that the manager renders whole unless told otherwise;
    // placed, the second slice would start a full beat in.
    EXPECT_EQ(static_cast<Sample*>(item)->frames, 200);

    // The new mode does not touch a loop that is already loaded: the next load returns the same
    // item, still rendered whole.
    manager.setRenderRexWhole(false);
    K7ContentItem* placed = manager.load(good.c_str(), false, false);
    EXPECT_EQ(placed, item) << "shared by path, whatever the render mode";

    m_log.clear();
    EXPECT_EQ(manager.load(bad.c_str(), true, false), nullptr);
    const auto lines = m_log.take();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "REX file is too new for this REX DLL"), lines.end());
    EXPECT_EQ(listener.events.back(), (Event{K7ContentEvent::DecodeFailed, bad}));
    // One entry, although the good file was loaded twice; the failed load left nothing behind.
    EXPECT_EQ(sharedOf(manager), std::vector<K7ContentItem*>{item});
}

// No library installed (no folder configured): "not found", as a
// null load with the text in the engine's log, for every REX file.
TEST(SampleREXWithoutLibrary, EveryLoopAnswersNotFound)
{
    ASSERT_EQ(platform::rexLibraryFolder(), "");
    varnel::test::TempDir dir;
    ScopedTestPaths paths;
    LogCapture log;
    // Only the encoder of the fake is used here. Without the fixture no fake library is put in
    // place, so the load takes the ordinary path.
    FakeRexLibrary::Loop loop;
    loop.slices = {{0, 100}};
    const std::string file = dir.writeFile("loop.rex", QByteArray::fromStdString(FakeRexLibrary::encode(loop)))
                                 .toStdString();
    RecordingListener listener; // outlives the manager, which tells it of its end
    content manager;
    manager.setListener(&listener);
    // The second attempt proves that a failure is not remembered silently: each load logs the text
    // and reports its own event.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(manager.load(file.c_str(), true, false), nullptr);
        const auto lines = log.take();
        EXPECT_NE(std::find(lines.begin(), lines.end(), "REX DLL not found. Please re-install"), lines.end());
    }
    EXPECT_EQ(listener.events, (std::vector<Event>{{K7ContentEvent::DecodeFailed, file},
                                                   {K7ContentEvent::DecodeFailed, file}}));
    EXPECT_EQ(manager.sharedItems(), nullptr);
    EXPECT_EQ(k7LoadRexLibrary(), 103);
}

} // namespace sampleRexTest
