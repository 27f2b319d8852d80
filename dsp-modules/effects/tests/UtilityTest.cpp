// The utility modules (live input, loop recorder, metronome, scope), the
// tuning reference and the chord display.
#include "EffectTestRig.h"

#include "K7Base/k7Debug.h"
#include "K7Engine/K7Patch.h"
#include "K7Engine/K7StreamManager.h"
#include "utility/AudioInput.h"
#include "utility/AudioRecorder.h"
#include "utility/Metronome.h"
#include "utility/Oscilloscope.h"
#include "utility/TuningReference.h"

#include "TestSupport/JoinedThread.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <atomic>
#include <mutex>
#include <thread>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Renders test signals through the utility modules and compares the samples, meters and files that
// come out with values worked out by hand. Most tests build a module by type name in an EffectRig;
// two place it in EngineAround instead, to see what it sends to the instance and the stream
// manager. Modules that follow the song need renderPlaying, which moves the position on after a
// block. The recorder tests read their exports back through sox, started with the environment
// declared here.
extern char** environ;

namespace utilitytest {

using effecttest::EffectRig;
using effecttest::Stereo;
using qelPlugin::InputSilent;
using qelPlugin::OutputSilent;

// Renders s in blocks, moving the song position on after each block as the
// transport does.
void renderPlaying(EffectRig& rig, Stereo& s, int block)
{
    // The last block is cut short when the length is no multiple of block: 240000 frames in blocks
    // of 512 end with one of 384. The position moves by the same n, so song and signal stay in
    // step across calls.
    for (int done = 0; done < s.frames(); done += block) {
        const int n = std::min(block, s.frames() - done);
        rig.process(s, done, n, 0);
        rig.info().advance(n);
    }
}

// Positive-going zero crossings per second.
double frequencyOf(const std::vector<float>& x, float rate, int from)
{
    // count crossings span count - 1 periods, so rounding to whole frames matters at the two ends
    // alone. For 440 Hz over 43200 frames, one frame of error is about 0.01 Hz. With fewer than
    // two crossings the result is 0, which also avoids dividing by zero.
    int first = -1, last = -1, count = 0;
    for (int i = from + 1; i < int(x.size()); ++i) {
        // A sample of exactly zero belongs to the side before the crossing, so a wave that touches
        // zero on its way up is counted once.
        if (x[std::size_t(i - 1)] <= 0.0f && x[std::size_t(i)] > 0.0f) {
            if (first < 0)
                first = i;
            last = i;
            ++count;
        }
    }
    return count > 1 ? double(count - 1) * rate / double(last - first) : 0.0;
}

// A module of the engine with a patch above it: the patch's stream manager
// and an instance that records what it is told.
struct RecordingInstance : qvDSP
{
    explicit RecordingInstance(qvStreamInfo* info) : qvDSP(nullptr, info) {}
    bool setData(int id, const void* data, int length) override
    {
        // Just the one-byte form is recorded; any other message, or "play" with another length,
        // goes on to the base class.
        if (id == int(qvFourCC("play")) && length == 1) {
            plays.push_back(*static_cast<const uint8_t*>(data));
            return true;
        }
        return qvDSP::setData(id, data, length);
    }
    std::vector<int> plays;
};

struct EngineAround
{
    EngineAround() : instance(&info), patch(&instance, &info, nullptr, nullptr, &streams)
    {
        info.setSampleRate(48000.0f);
        info.setBlockSize(512);
        streams.prepare(512, 2, 2);
    }
    // Members are built in this order and destroyed in reverse: instance and patch take the
    // addresses of the ones above them, so moving a line would hand out pointers to objects not
    // yet built. Modules made on this engine are released before it leaves scope.
    qvStreamInfo info;
    K7StreamManager streams;
    RecordingInstance instance;
    K7Patch patch;
};

// ---------------------------------------------------------------------------
// TuningReference

TEST(TuningReference, PlaysTheSetPitchAndStopsOnTheSafeRangeCommand)
{
    struct Row
    {
        int reference;
        int note;
        double hz;
    };
    // The expected pitch is reference * 2^((note - 69) / 12): note 81 is an octave above 69, so
    // 440 gives 880, and note 57 an octave below gives 220.
    const Row rows[] = {{440, 69, 440.0}, {415, 69, 415.0}, {440, 81, 880.0}, {440, 57, 220.0}, {400, 69, 400.0}};
    for (const Row& row : rows) {
        EffectRig rig("TuningReference");
        qvDSP& m = rig.module();
        // Parameters are set in the range 0 to 1. The reference runs from 400 up over 80 Hz, so
        // 440 becomes 0.5, 415 becomes 0.1875 and 400 becomes 0.
        m.setParameter(TuningReference::Reference, float(row.reference - 400) / 80.0f);
        m.setParameter(TuningReference::Note, float(row.note) / 127.0f);
        m.setParameter(TuningReference::On, 1.0f);
        Stereo s(48000);
        rig.render(s, 256);
        // The first 4800 frames (0.1 s) are left out, so the way the tone starts has no part in
        // the measurement.
        EXPECT_NEAR(frequencyOf(s.left, 48000.0f, 4800), row.hz, 0.2) << row.reference << " " << row.note;
        EXPECT_EQ(s.left, s.right);
    }
    EffectRig rig("TuningReference");
    rig.module().setParameter(TuningReference::On, 1.0f);
    Stereo s(4800);
    rig.render(s, 256);
    // The command carries no data, and On must read back as 0 straight away, before another block
    // is rendered.
    EXPECT_TRUE(rig.module().setData(int(qvFourCC("K7zz")), nullptr, 0));
    EXPECT_EQ(rig.module().getParameter(TuningReference::On), 0.0f);
    // A whole second is rendered and its last frame checked, so the test does not depend on the
    // exact length of the fade.
    Stereo after(48000);
    rig.render(after, 256);
    EXPECT_EQ(after.left[47999], 0.0f); // faded out, then nothing added
}

// ---------------------------------------------------------------------------
// ChordDisplay

std::mutex g_chordMutex;
// The debug sink is a bare function with no context argument, so its lines have to land in a
// global. g_chordMutex guards it because the sink may be called from a thread other than the
// test's.
std::vector<std::string> g_chordLines;

void captureChordLine(const char* line)
{
    std::lock_guard<std::mutex> lock(g_chordMutex);
    g_chordLines.emplace_back(line);
}

std::vector<std::string> chordLinesFor(const std::vector<int>& notes, float amplitude)
{
    {
        // Cleared before the sink is set, so lines from an earlier chord cannot count for this
        // one.
        std::lock_guard<std::mutex> lock(g_chordMutex);
        g_chordLines.clear();
    }
    k7SetDebugSink(&captureChordLine);
    EffectRig rig("ChordDisplay");
    const int frames = int(1.2 * 48000);
    Stereo s(frames);
    for (int i = 0; i < frames; ++i) {
        double v = 0.0;
        for (int note : notes)
            v += amplitude * std::sin(2.0 * M_PI * 440.0 * std::pow(2.0, (note - 69) / 12.0) * i / 48000.0);
        s.left[std::size_t(i)] = s.right[std::size_t(i)] = float(v);
    }
    // render works in place, so the input has to be copied first to be compared afterwards.
    const Stereo input = s;
    rig.render(s, 512);
    EXPECT_EQ(s.left, input.left); // the input passes unchanged
    // The order matters: the flush delivers pending lines while the sink is still set, then the
    // sink is removed, and then the lines are copied out. The copy for the return value is made
    // before the lock is let go.
    k7DebugFlush();
    k7SetDebugSink(nullptr);
    std::lock_guard<std::mutex> lock(g_chordMutex);
    return g_chordLines;
}

TEST(ChordDisplay, NamesSineTriads)
{
    struct Row
    {
        std::vector<int> notes;
        const char* name;
    };
    // Major triads are 4 then 3 semitones, minor ones 3 then 4: 60, 64, 67 is C and 60, 63, 67 is
    // Cm. The lowest note is the root in all rows.
    const Row rows[] = {
        {{60, 63, 67}, "Cm"}, {{60, 64, 67}, "C"}, {{55, 59, 62}, "G"},
        {{57, 60, 64}, "Am"}, {{54, 58, 61}, "F#"}, {{62, 65, 69}, "Dm"},
    };
    for (const Row& row : rows) {
        const std::vector<std::string> lines = chordLinesFor(row.notes, 0.2f);
        ASSERT_FALSE(lines.empty()) << row.name;
        // "[K7] " twelve digits, a space, the name.
        const std::string expected = std::string(" ") + row.name + "\n";
        // The last line alone is judged, so a name printed before the whole chord has been heard
        // does no harm.
        const std::string& last = lines.back();
        ASSERT_GE(last.size(), expected.size());
        EXPECT_EQ(last.substr(last.size() - expected.size()), expected) << last;
        // The suffix check would pass with extra text in front; the size pins the whole layout.
        // For "Cm" it is 5 + 12 + 4 = 21, where the 4 counts the space and the newline.
        EXPECT_EQ(last.size(), 5 + 12 + expected.size()) << last;
    }
}

TEST(ChordDisplay, SilencePrintsNothing)
{
    EXPECT_TRUE(chordLinesFor({60, 63, 67}, 0.0f).empty());
}

// ---------------------------------------------------------------------------
// Metronome

// Frames where a click starts: the first sound after at least 1000 silent frames.
std::vector<int> clickOnsets(const std::vector<float>& x)
{
    std::vector<int> onsets;
    // Starting at the limit lets a click on frame 0 count as an onset.
    int quiet = 1000;
    for (int i = 0; i < int(x.size()); ++i) {
        // A zero inside a click, where the wave crosses, just adds one to quiet and starts no new
        // onset. This relies on the gaps between clicks being exact zeros.
        if (x[std::size_t(i)] != 0.0f) {
            if (quiet >= 1000)
                onsets.push_back(i);
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return onsets;
}

TEST(Metronome, ClicksOnTheBeatGridWithAnAccentedDownbeat)
{
    struct Row
    {
        double tempo;
        double beatsPerBar;
        int framesPerClick;
        int clicksPerBar;
    };
    // At 48 kHz a beat is 48000 * 60 / tempo frames: 24000 at 120 BPM, 32000 at 90. A bar of 3.5
    // beats has no whole number of beats, so it clicks on halves: 7 clicks of 12000 frames.
    const Row rows[] = {
        {120.0, 4.0, 24000, 4}, // 4/4: whole beats
        {90.0, 4.0, 32000, 4},
        {120.0, 3.5, 12000, 7}, // 7/8: every half-beat
    };
    for (const Row& row : rows) {
        EffectRig rig("Metronome");
        rig.info().setTempo(row.tempo);
        rig.info().setBeatsPerBar(row.beatsPerBar);
        rig.module().setParameter(Metronome::On, 1.0f);
        const int bars = 2;
        Stereo s(bars * row.clicksPerBar * row.framesPerClick);
        // 500 divides all three click spacings, so the clicks fall on the first frame of a block.
        renderPlaying(rig, s, 500);
        const std::vector<int> onsets = clickOnsets(s.left);
        ASSERT_EQ(int(onsets.size()), bars * row.clicksPerBar) << row.tempo;
        for (std::size_t k = 0; k < onsets.size(); ++k)
            EXPECT_EQ(onsets[k], int(k) * row.framesPerClick) << row.tempo << " click " << k;
        // The downbeat is louder (1.14 against 0.86 of the level) and its
        // wave flips twice as fast (Accent Pitch 50 %: half the period).
        const float downbeat = s.left[std::size_t(onsets[0])];
        const float beat = s.left[std::size_t(onsets[1])];
        EXPECT_NEAR(downbeat / beat, 1.14f / 0.86f, 1e-3f);
        // Counts the samples above zero from the onset on. The click must start positive, or the
        // result is 0.
        auto firstFlip = [&](int onset) {
            int i = onset;
            while (s.left[std::size_t(i)] > 0.0f)
                ++i;
            return i - onset;
        };
        const auto& metronome = dynamic_cast<const Metronome&>(rig.module());
        EXPECT_EQ(metronome.period(), 48.0f); // 1 kHz
        EXPECT_NEAR(firstFlip(onsets[0]), metronome.accentPeriod(), 1.0f);
        EXPECT_NEAR(firstFlip(onsets[1]), metronome.period(), 1.0f);
        EXPECT_EQ(s.left, s.right);
    }
}

TEST(Metronome, TellsTheInstanceAndPlaysIntoAnOutputBus)
{
    EngineAround engine;
    auto* metronome = new Metronome(&engine.patch, &engine.info);
    metronome->setParameter(Metronome::On, 1.0f);
    // The bus is a step of the parameter's range, passed as a fraction of 16.
    metronome->setParameter(Metronome::OutputBus, 3.0f / 16.0f);
    const int frames = 512;
    std::vector<float> deviceL(frames, 0.0f), deviceR(frames, 0.0f);
    float* device[2] = {deviceL.data(), deviceR.data()};
    Stereo own(frames);
    float* channels[2] = {own.left.data(), own.right.data()};
    // The block has to be open on the stream manager before the module runs, as this is where the
    // bus gets its device buffers.
    ASSERT_TRUE(engine.streams.beginBlock(device, frames, 0));
    // Both flags are set on entry: the module gets a silent input and must leave OutputSilent set,
    // because its sound goes elsewhere.
    unsigned flags = InputSilent | OutputSilent;
    metronome->process(channels, channels, frames, &flags, 0);
    // The whole list is compared, so a message sent twice would fail as well. The song stands at
    // 0, a beat, so the click starts on the block's first frame.
    EXPECT_EQ(engine.instance.plays, std::vector<int>{1});
    // The click went to the bus (which shares the main bus here), not into
    // the module's own outputs, which stay silent.
    EXPECT_NE(deviceL[0], 0.0f);
    EXPECT_EQ(own.left[0], 0.0f);
    EXPECT_TRUE(flags & OutputSilent);
    metronome->setParameter(Metronome::On, 0.0f);
    metronome->process(channels, channels, frames, &flags, 0);
    // The second block after switching off adds a single 0 to the list.
    EXPECT_EQ(engine.instance.plays, (std::vector<int>{1, 0}));
    metronome->release();
}

// ---------------------------------------------------------------------------
// AudioInput

TEST(AudioInput, MixesTheLiveInputWithoutDcAndMetersIt)
{
    EngineAround engine;
    auto* input = new AudioInput(&engine.patch, &engine.info);
    const int frames = 512;
    std::vector<float> liveL(frames), liveR(frames), outL(frames), outR(frames);
    float* live[2] = {liveL.data(), liveR.data()};
    float* device[2] = {outL.data(), outR.data()};
    Stereo s(frames);
    float* channels[2] = {s.left.data(), s.right.data()};
    double sum = 0.0;
    float peakOut = 0.0f;
    // 200 blocks are about 2.1 s. The first 150 (1.6 s) let the high-pass settle, and the last 50
    // are measured.
    for (int b = 0; b < 200; ++b) {
        for (int i = 0; i < frames; ++i) {
            // Time runs on across blocks, so the tone has no phase jump at a block edge that would
            // disturb the peak.
            const double t = double(b * frames + i) / 48000.0;
            liveL[std::size_t(i)] = liveR[std::size_t(i)] = float(0.25 + 0.25 * std::sin(2.0 * M_PI * 1000.0 * t));
            // Refilled for each block, because process writes its result over the same buffers.
            s.left[std::size_t(i)] = s.right[std::size_t(i)] = 0.1f; // DC on the chain too
        }
        // The live input is handed over with the block, so this call comes before process each
        // time.
        ASSERT_TRUE(engine.streams.beginBlock(device, frames, 0, live));
        unsigned flags = 0;
        input->process(channels, channels, frames, &flags, 0);
        if (b >= 150) {
            for (float v : s.left) {
                sum += v;
                peakOut = std::max(peakOut, std::fabs(v));
            }
        }
    }
    // The DC of both is gone (about 20 Hz high-pass); the 1 kHz tone stays.
    EXPECT_NEAR(sum / (50.0 * frames), 0.0, 2e-3);
    // What is left is the tone's own amplitude: the live input's 0.25 offset and the chain's 0.1
    // have both gone.
    EXPECT_NEAR(peakOut, 0.25f, 0.01f);
    int length = 0;
    const float meter = *static_cast<const float*>(input->getData(AudioInput::Meter, length));
    EXPECT_EQ(length, 4);
    // The meter shows the live input before the high-pass: its peak is 0.25 + 0.25 = 0.5, which
    // gives 0.15 * ln 0.5 + 1, about 0.896. The filtered peak of 0.25 would give about 0.792.
    EXPECT_NEAR(meter, 0.15f * std::log(0.5f) + 1.0f, 1e-3f);
    // Reading the meter does not reset it; with no block in between, the value stays.
    EXPECT_EQ(*static_cast<const float*>(input->getData(AudioInput::Meter, length)), meter);
    input->release();
}

// ---------------------------------------------------------------------------
// Oscilloscope

TEST(Oscilloscope, ShowsTwentyMillisecondsEndingAtTheLastRisingCrossing)
{
    EffectRig rig("Oscilloscope");
    const int frames = 24000;
    Stereo s(frames);
    // 200 Hz (240 samples a period); it last rose through zero 100 samples
    // before the end.
    for (int i = 0; i < frames; ++i) {
        // The phase is zero at frame 23900, where the sine rises; that is the crossing the display
        // has to find.
        const double v = 0.5 * std::sin(2.0 * M_PI * (i - (frames - 100)) / 240.0);
        s.left[std::size_t(i)] = s.right[std::size_t(i)] = float(v);
    }
    rig.render(s, 512);
    // A point is a pair of values, so the buffer needs twice the requested count.
    std::vector<int16_t> points(2 * 500);
    Oscilloscope::Request request{500, points.data()};
    ASSERT_TRUE(rig.module().setData(Oscilloscope::Display, &request, int(sizeof(request))));
    // The ring holds the sum of two neighbouring frames of L + R: peaks of
    // about 2, shown at full scale.
    int top = 0, signChanges = 0;
    for (int i = 0; i < 500; ++i) {
        top = std::max({top, std::abs(int(points[std::size_t(2 * i)])), std::abs(int(points[std::size_t(2 * i + 1)]))});
        if (i > 0) {
            // The sign of a pair's sum stands for the point, so a pair that straddles zero counts
            // on one side only.
            const int a = points[std::size_t(2 * i - 2)] + points[std::size_t(2 * i - 1)];
            const int b = points[std::size_t(2 * i)] + points[std::size_t(2 * i + 1)];
            signChanges += (a < 0) != (b < 0);
        }
    }
    EXPECT_NEAR(top, 32760, 2);
    // Four periods cross zero eight times; the tolerance covers a crossing that falls on either
    // end of the window.
    EXPECT_NEAR(signChanges, 8, 1); // 960 samples: four periods
    // The last point sits on the rising zero crossing.
    EXPECT_LT(std::abs(int(points[998])), 2000);
    EXPECT_LT(std::abs(int(points[999])), 2000);
}

TEST(Oscilloscope, DisplaysWhileTheAudioThreadCaptures)
{
    // The display reads the ring as the audio thread writes it: each sample
    // whole, old or new, and never beyond the full scale.
    EffectRig rig("Oscilloscope");
    // Declared before the thread, like rig: if an ASSERT leaves the test early, the thread object
    // is destroyed before the things it refers to.
    std::atomic<bool> capturing{true};
    varnel::test::JoinedThread audio([&] {
        Stereo s = effecttest::noise(512, 0.4f, 5);
        for (int b = 0; b < 2000; ++b)
            rig.process(s, 0, 512, 0);
        capturing.store(false, std::memory_order_release);
    });
    // 999 is the largest count accepted, so a request reads as much of the ring as the display
    // ever can.
    std::vector<int16_t> points(2 * 999);
    int requests = 0;
    // The second condition guarantees one request even when the audio thread has finished before
    // the loop starts.
    while (capturing.load(std::memory_order_acquire) || requests == 0) {
        Oscilloscope::Request request{999, points.data()};
        ASSERT_TRUE(rig.module().setData(Oscilloscope::Display, &request, int(sizeof(request))));
        for (int16_t v : points)
            ASSERT_LE(std::abs(int(v)), 32767);
        ++requests;
    }
    audio.join();
    EXPECT_GT(requests, 0);
}

TEST(Oscilloscope, RefusesRequestsOutsideItsRange)
{
    EffectRig rig("Oscilloscope");
    // Room for 1000 points, so even the refused request for 1000 names a buffer that is large
    // enough.
    std::vector<int16_t> points(2 * 1000);
    struct Row
    {
        int code;
        int count;
        int length;
        bool accepted;
    };
    const int size = int(sizeof(Oscilloscope::Request));
    // Counts from 1 to 999 pass. The other rows break one thing at a time: the count, the length
    // or the code.
    const Row rows[] = {{0, 1, size, true},     {0, 999, size, true}, {0, 0, size, false},
                        {0, 1000, size, false}, {0, -3, size, false}, {0, 500, size - 1, false},
                        {1, 500, size, false}};
    for (const Row& row : rows) {
        Oscilloscope::Request request{row.count, points.data()};
        EXPECT_EQ(rig.module().setData(row.code, &request, row.length), row.accepted)
            << row.code << " " << row.count << " " << row.length;
    }
}

// ---------------------------------------------------------------------------
// AudioRecorder

struct ScratchFolder
{
    ScratchFolder()
    {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal. On failure the path stays empty, which the export tests check
        // first.
        char name[] = "/tmp/recorder-test-XXXXXX";
        path = mkdtemp(name) ? name : "";
    }
    // An empty path means no folder was made or the test has removed it itself, and then nothing
    // is run.
    ~ScratchFolder()
    {
        if (!path.empty())
            std::system(("rm -rf '" + path + "'").c_str());
    }
    std::string path;
};

bool runProgram(const std::vector<std::string>& args)
{
    // The pointers refer to the strings in args, which outlive the call; the list must end with a
    // null pointer.
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp searches PATH and returns an error number, not -1. Where a missing program
    // shows up only in the child, its non-zero exit status gives false below.
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    int status = 0;
    // Waiting for the child means its output file is complete when this returns true.
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool fileExists(const std::string& path)
{
    return std::ifstream(path).good();
}

TEST(AudioRecorder, ExportsAndLoopsTheLastBarUpToTheBarLine)
{
    ScratchFolder folder;
    ASSERT_FALSE(folder.path.empty());
    EffectRig rig("AudioRecorder"); // 48 kHz, 120 BPM, 4/4: a bar is 96000 frames
    auto& recorder = dynamic_cast<AudioRecorder&>(rig.module());
    recorder.setParameter(AudioRecorder::Bars, 0.0f); // 1 Bar
    // 0.5 s a beat * 4 beats * 48000 = 96000 frames.
    EXPECT_EQ(recorder.loopFrames(), 96000);
    const Stereo fed = effecttest::noise(300000, 0.5f, 41);
    // 2.5 bars recorded, then Pause: recording goes on to the bar line at
    // frame 288000.
    Stereo first(240000), rest(60000);
    std::copy(fed.left.begin(), fed.left.begin() + 240000, first.left.begin());
    std::copy(fed.right.begin(), fed.right.begin() + 240000, first.right.begin());
    std::copy(fed.left.begin() + 240000, fed.left.end(), rest.left.begin());
    std::copy(fed.right.begin() + 240000, fed.right.end(), rest.right.begin());
    renderPlaying(rig, first, 512);
    // The pause comes at frame 240000, half way through the third bar. The rest runs to 300000, so
    // the bar line at 288000 is passed and 12000 further frames must stay out of the loop.
    recorder.setParameter(AudioRecorder::Mode, 0.5f); // Pause
    renderPlaying(rig, rest, 512);
    EXPECT_EQ(rest.left, std::vector<float>(fed.left.begin() + 240000, fed.left.end())); // passes through

    const std::string wav = folder.path + "/loop.wav";
    // The length includes the closing zero here; the export during recording leaves it out, and
    // both must work.
    ASSERT_TRUE(recorder.setData(AudioRecorder::Export, wav.c_str(), int(wav.size() + 1)));
    const std::string raw = folder.path + "/loop.raw";
    // -D turns off sox's own dither, which would add to the error measured below. The raw file is
    // little-endian 32-bit, read straight into int32_t.
    ASSERT_TRUE(runProgram({"sox", "-D", wav, "-t", "raw", "-e", "signed-integer", "-b", "32", "-L", raw}));
    std::vector<int32_t> read(2 * 96000);
    {
        std::ifstream again(raw, std::ios::binary);
        again.read(reinterpret_cast<char*>(read.data()), std::streamsize(read.size() * sizeof(int32_t)));
        ASSERT_EQ(again.gcount(), std::streamsize(read.size() * sizeof(int32_t)));
        EXPECT_EQ(again.peek(), std::char_traits<char>::eof()); // exactly one bar
    }
    // The bar before the bar line, frames 192000 ... 287999, to within the
    // writer's dither (1 LSB of 24 bits each way).
    for (int i = 0; i < 96000; ++i) {
        const double lsb = 1.0 / 8388608.0;
        ASSERT_NEAR(read[std::size_t(2 * i)] / 2147483648.0, fed.left[std::size_t(192000 + i)], 2 * lsb) << i;
        ASSERT_NEAR(read[std::size_t(2 * i + 1)] / 2147483648.0, fed.right[std::size_t(192000 + i)], 2 * lsb) << i;
    }

    // Play loops that bar from its start.
    recorder.setParameter(AudioRecorder::Mode, 1.0f);
    // The input is silent, so what comes out is the loop alone. The song stands at frame 300000,
    // an eighth of a bar past a bar line, and the loop still starts at its first frame.
    Stereo played(1024);
    renderPlaying(rig, played, 512);
    for (int i = 0; i < 1024; ++i)
        ASSERT_EQ(played.left[std::size_t(i)], fed.left[std::size_t(192000 + i)]) << i;
    int length = 0;
    const float position = *static_cast<const float*>(recorder.getData(AudioRecorder::PlayPosition, length));
    EXPECT_NEAR(position, 1024.0f / 96000.0f, 1e-6f);
}

// Reads a 24-bit stereo WAV back through sox as frames of two floats.
std::vector<float> readBack(const std::string& wav, const std::string& raw)
{
    std::vector<float> samples;
    // When sox fails the list is empty, and the caller's size check reports it.
    if (!runProgram({"sox", "-D", wav, "-t", "raw", "-e", "signed-integer", "-b", "32", "-L", raw}))
        return samples;
    std::ifstream in(raw, std::ios::binary);
    int32_t v = 0;
    while (in.read(reinterpret_cast<char*>(&v), sizeof(v)))
        samples.push_back(float(v / 2147483648.0));
    return samples;
}

// The stages run 0, 3, 1, 2: nothing yet; 2.5 bars recorded; the export is held; a further bar
// recorded. Each value is stored by one side and waited for by the other, which makes the
// interleaving the same on each run.
std::atomic<int> g_exportStage{0};

// Holds the export between choosing the loop's end and copying the ring
// until the audio thread has recorded another bar over the ring.
void holdExport(AudioRecorder::PausePoint, const void*)
{
    g_exportStage.store(1, std::memory_order_release);
    while (g_exportStage.load(std::memory_order_acquire) != 2)
        std::this_thread::yield();
}

TEST(AudioRecorder, AnExportWhileRecordingOnGivesTheBarItChose)
{
    ScratchFolder folder;
    ASSERT_FALSE(folder.path.empty());
    EffectRig rig("AudioRecorder");
    auto& recorder = dynamic_cast<AudioRecorder&>(rig.module());
    recorder.setParameter(AudioRecorder::Bars, 0.0f); // 1 Bar of 96000 frames
    const Stereo fed = effecttest::noise(336000, 0.5f, 43);
    const int block = 512;
    g_exportStage.store(0);
    // The hook is set before the audio thread starts and removed after it has joined, so it never
    // changes while the two threads are working together.
    AudioRecorder::ExportPause::set(&holdExport);
    std::thread audio([&] {
        // 2.5 bars, then on to 3.5 bars while the export is held.
        Stereo s = fed;
        // done lives outside renderTo, so the second call goes on at frame 240000 where the first
        // stopped.
        int done = 0;
        auto renderTo = [&](int end) {
            for (; done < end; done += block) {
                rig.process(s, done, std::min(block, end - done), 0);
                rig.info().advance(std::min(block, end - done));
            }
        };
        renderTo(240000);
        g_exportStage.store(3, std::memory_order_release); // ready for the export
        while (g_exportStage.load(std::memory_order_acquire) != 1)
            std::this_thread::yield();
        renderTo(336000);
        g_exportStage.store(2, std::memory_order_release);
    });
    while (g_exportStage.load(std::memory_order_acquire) != 3)
        std::this_thread::yield();
    const std::string wav = folder.path + "/held.wav";
    // This thread stays inside setData, in holdExport, until the audio thread has reached frame
    // 336000.
    const bool exported = recorder.setData(AudioRecorder::Export, wav.c_str(), int(wav.size()));
    audio.join();
    AudioRecorder::ExportPause::set(nullptr);
    // Checked after the join and the reset, so a failed export leaves neither a running thread nor
    // a hook for the next test.
    ASSERT_TRUE(exported);
    // The bar before the bar line at 192000, although recording has gone on
    // past the next one.
    const std::vector<float> read = readBack(wav, folder.path + "/held.raw");
    ASSERT_EQ(read.size(), std::size_t(2 * 96000));
    for (int i = 0; i < 96000; ++i) {
        // The last bar line before 240000 is 192000, so the chosen bar is 96000 to 191999.
        // Choosing again after the hold would give the bar that ends at 288000.
        ASSERT_NEAR(read[std::size_t(2 * i)], fed.left[std::size_t(96000 + i)], 2.0 / 8388608.0) << i;
        ASSERT_NEAR(read[std::size_t(2 * i + 1)], fed.right[std::size_t(96000 + i)], 2.0 / 8388608.0) << i;
    }
}

TEST(AudioRecorder, RefusesBadWidthsAndUnwritablePaths)
{
    ScratchFolder folder;
    EffectRig rig("AudioRecorder");
    auto& recorder = dynamic_cast<AudioRecorder&>(rig.module());
    // Widths from 1 to 320 are accepted.
    for (int32_t k : {0, -1, 321, 100000})
        EXPECT_FALSE(recorder.setData(AudioRecorder::OverviewWidth, &k, 4)) << k;
    // 160 comes last on purpose: the point count and the 160 * 4 bytes checked below depend on it.
    for (int32_t k : {1, 320, 160})
        EXPECT_TRUE(recorder.setData(AudioRecorder::OverviewWidth, &k, 4)) << k;
    Stereo s = effecttest::noise(96000, 0.5f, 3);
    renderPlaying(rig, s, 512);
    int length = 0;
    // A bar at the default 2 Bars: K / 2 points at that level (plus the
    // redraw generation).
    EXPECT_GE(*static_cast<const int32_t*>(recorder.getData(AudioRecorder::OverviewCount, length)), 80);
    ASSERT_NE(recorder.getData(AudioRecorder::OverviewPoints, length), nullptr);
    EXPECT_EQ(length, 160 * 4);

    const std::string missing = folder.path + "/no/such/folder/loop.wav";
    EXPECT_FALSE(recorder.setData(AudioRecorder::Export, missing.c_str(), int(missing.size() + 1)));
    // A failed export must leave neither the file nor the ".partial" one beside it.
    EXPECT_FALSE(fileExists(missing));
    EXPECT_FALSE(fileExists(missing + ".partial"));
    // Nothing was left in the folder.
    EXPECT_TRUE(runProgram({"rmdir", folder.path}));
    folder.path.clear();

    // 4 bars at 60 BPM would fill the whole 16 s ring: the loop halves to 2.
    rig.info().setTempo(60.0);
    // The tempo was changed in the stream info directly, so the module has to be told of it here.
    recorder.streamInfoChanged(qelPlugin::TempoChanged, 0.0);
    recorder.setParameter(AudioRecorder::Bars, 1.0f);
    // A bar is now 4 * 48000 = 192000 frames, or 4 s. Four of them are exactly 16 s, so a loop as
    // long as the ring is already too long, and two bars (384000 frames) remain.
    EXPECT_EQ(recorder.loopFrames(), 2 * 4 * 48000);
}

} // namespace utilitytest
