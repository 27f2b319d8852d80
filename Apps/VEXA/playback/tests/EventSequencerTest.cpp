// The event sequencer and its processor: where MIDI reaches a DSP (at the
// frame, with swing, at two block sizes), what is carried to the next block,
// what passes as an immediate message, the disabled DSP, and the hand-over
// from writer threads while the audio thread renders.
#include "PlaybackTestRig.h"

#include "dsp/DSPAudioEventProcessor.h"
#include "dsp/EventSequencer.h"
#include "dsp/SequencerEvent.h"

#include "K7Engine/qelPluginInterfaces.h"
#include "TestSupport/Gate.h"
#include "TestSupport/AllocationCounter.h"
#include "TestSupport/WorkerFailures.h"

#include "qelUtils/qelMidiMessage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace sequencertest {

using playbacktest::ConductorRig;
using playbacktest::RecordingDSP;

// 8192 Hz at 120 beats per minute: 4096 frames per beat, a power of two, so
// every frame's beat position is exact and swing lands on whole frames
// without rounding doubts. The sixteenth-note off-beat is frame 1024.
constexpr int kRate = 8192;
constexpr int kFramesPerBeat = 4096;
constexpr int kSixteenthOffBeat = kFramesPerBeat / 4;

SequencerEvent note(int frame, int offset, int id)
{
    return SequencerEvent{frame, offset, 0, uint8_t(MidiStatus::NoteOn), uint8_t(id), 100};
}

/// A DSP with its sequencer behind one conductor; the test thread is the
/// audio thread while it runs a block.
struct SequencerRig
{
    explicit SequencerRig(int rate = kRate, size_t reserve = 1 << 16)
        : rig(rate), dsp(new RecordingDSP(rig.conductor.get(), reserve)),
          sequencer(new EventSequencer(dsp.get(), rig.conductor.get()))
    {
    }

    /// One block: `beforeProcess` runs inside the block, before the
    /// sequencer (where clips add their notes); answers the output.
    template <class Before>
    const std::vector<float>& run(int frames, Before&& beforeProcess)
    {
        output.assign(size_t(frames), -1.0f);
        rig.block(unsigned(frames), [&](int n) {
            beforeProcess();
            float* outs[2] = {output.data(), nullptr};
            unsigned flags = 0;
            sequencer->process(0, nullptr, 2, outs, n, &flags, 0);
        });
        return output;
    }
    const std::vector<float>& run(int frames)
    {
        return run(frames, [] {});
    }

    void add(std::initializer_list<SequencerEvent> events)
    {
        const std::vector<SequencerEvent> list(events);
        sequencer->addEvents(int(list.size()), list.data());
    }
    void addMessages(std::initializer_list<qelMidiMessage> messages)
    {
        const std::vector<qelMidiMessage> list(messages);
        sequencer->addMidiMessages(0, int(list.size()), list.data());
    }

    /// The log of each block run by `blocks`, joined by " | ".
    std::string logOf(int blocks, int frames)
    {
        std::string out;
        for (int b = 0; b < blocks; ++b) {
            dsp->entries.clear();
            run(frames);
            out += (b ? " | " : "") + dsp->log();
        }
        return out;
    }

    ConductorRig rig;
    qel::refptr<RecordingDSP> dsp;
    qel::refptr<EventSequencer> sequencer;
    std::vector<float> output;
};

struct DeliveryCase
{
    const char* what;
    std::vector<SequencerEvent> events;
    float swingPercent;
    int blocks;
    const char* expected;
};

// Events added before the first block of 256 frames; "R<n>" is a segment of
// n frames, "M<id>" a delivered event, "|" a block boundary. An event due
// exactly at a block's end comes with that block, after its audio.
TEST(EventSequencer, DeliversEachEventAtItsFrame)
{
    const std::vector<DeliveryCase> cases = {
        {"no events: one segment", {}, 0, 1, "R256"},
        {"equal frames in the order added", {note(100, 0, 1), note(100, 0, 2)}, 0, 1, "R100 M1 M2 R156"},
        {"descending input, ascending delivery",
         {note(200, 0, 1), note(50, 0, 2), note(120, 0, 3)},
         0,
         1,
         "R50 M2 R70 M3 R80 M1 R56"},
        {"past the block: carried to the next", {note(300, 0, 1)}, 0, 2, "R256 | R44 M1 R212"},
        {"late: before any audio", {note(-5, 0, 1), note(10, 0, 2)}, 0, 1, "M1 R10 M2 R246"},
        {"due at the block's end: after all its audio", {note(256, 0, 1)}, 0, 2, "R256 M1 | R256"},
        {"a negative offset before the current point: at once",
         {note(100, 0, 1), note(150, -80, 2)},
         0,
         1,
         "R100 M1 M2 R156"},
        {"no offset, whatever the swing",
         {note(kSixteenthOffBeat, SequencerEvent::NoOffset, 1)},
         100,
         5,
         "R256 | R256 | R256 | R256 M1 | R256"},
        {"swing 0: no offset", {note(kSixteenthOffBeat, SequencerEvent::SwingOffset, 1)}, 0, 5,
         "R256 | R256 | R256 | R256 M1 | R256"},
        // A third of a sixteenth: 0.08333325 x 4096 = 341.3 frames.
        {"full swing on the off-beat: 341 frames later",
         {note(kSixteenthOffBeat, SequencerEvent::SwingOffset, 1)},
         100,
         6,
         "R256 | R256 | R256 | R256 | R256 | R85 M1 R171"},
        {"swing on the half beat: none", {note(kFramesPerBeat / 2, SequencerEvent::SwingOffset, 1)}, 100, 9,
         "R256 | R256 | R256 | R256 | R256 | R256 | R256 | R256 M1 | R256"},
    };
    for (const DeliveryCase& c : cases) {
        SCOPED_TRACE(c.what);
        SequencerRig s;
        s.rig.setSwingPercent(c.swingPercent);
        s.sequencer->addEvents(int(c.events.size()), c.events.data());
        EXPECT_EQ(s.logOf(c.blocks, 256), c.expected);
    }
}

// More events than the lists hold at first, in shuffled order with many
// equal frames, half of them held from the block before: delivery is by
// frame, held events before new ones on equal frames, and otherwise in the
// order added.
TEST(EventSequencer, ManyEventsInAnyOrderArriveSortedAndStable)
{
    constexpr int kEach = 1500;
    struct Sent
    {
        int frame; // in the second block
        int order; // held ones first, then in the order added
        int id;
    };
    std::mt19937 random(11);
    std::vector<Sent> sent;
    std::vector<SequencerEvent> held, fresh;
    for (int i = 0; i < 2 * kEach; ++i) {
        const int frame = 1 + int(random() % 40) * 4; // past the first block's end
        const SequencerEvent e{i < kEach ? frame + 256 : frame, 0, 0, uint8_t(MidiStatus::NoteOn), uint8_t(i >> 8),
                               uint8_t(i & 0xFF)};
        (i < kEach ? held : fresh).push_back(e);
        sent.push_back({frame, i, i});
    }
    std::stable_sort(sent.begin(), sent.end(), [](const Sent& a, const Sent& b) { return a.frame < b.frame; });

    SequencerRig s;
    s.sequencer->addEvents(int(held.size()), held.data());
    s.run(256);
    ASSERT_EQ(s.dsp->midiCount, 0u);
    s.sequencer->addEvents(int(fresh.size()), fresh.data());
    s.run(256);
    const std::vector<RecordingDSP::Entry> delivered = s.dsp->midiEntries();
    ASSERT_EQ(delivered.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        ASSERT_EQ(delivered[i].data1 << 8 | delivered[i].data2, sent[i].id) << "position " << i;
        ASSERT_EQ(delivered[i].atFrame, 256 + sent[i].frame);
    }
}

int expectedSwing(int64_t frame, float amount)
{
    constexpr float kShift = 0.08333325f;
    const double x = std::fmod(double(frame) / kFramesPerBeat, 0.5);
    float shift = 0.0f;
    if (x < 0.25)
        shift = float(4.0 * x * kShift);
    else
        shift = float((1.0 - 4.0 * (x - 0.25)) * kShift);
    return int(shift * amount * double(kFramesPerBeat));
}

struct TimingCase
{
    int blockSize;
    float swingPercent;
};

class EventTiming : public ::testing::TestWithParam<TimingCase>
{
};

// Notes every 97 frames over two beats; a third are added up front with
// their frame from the start, a third before their block from the test
// thread, a third inside their block on the audio thread (as clips do). Each
// must reach the DSP at its frame plus its swing, at either block size, and
// the audio between them must land where it belongs.
TEST_P(EventTiming, EveryEventArrivesAtItsFramePlusItsSwing)
{
    const TimingCase param = GetParam();
    const int block = param.blockSize;
    const float amount = param.swingPercent / 100.0f;
    SequencerRig s;
    s.rig.setSwingPercent(param.swingPercent);

    constexpr int kSpacing = 97;
    constexpr int kTotal = 2 * kFramesPerBeat;
    std::vector<int> frames;
    for (int f = 3; f < kTotal - 400; f += kSpacing)
        frames.push_back(f);
    const auto eventAt = [&](int frame, int from) {
        return SequencerEvent{frame - from, SequencerEvent::SwingOffset, 0, uint8_t(MidiStatus::NoteOn),
                              uint8_t(frame >> 8), uint8_t(frame & 0xFF)};
    };
    for (size_t i = 0; i < frames.size(); i += 3) {
        const SequencerEvent e = eventAt(frames[i], 0);
        s.sequencer->addEvents(1, &e);
    }

    for (int start = 0; start < kTotal; start += block) {
        std::vector<SequencerEvent> writer, audio;
        for (size_t i = 0; i < frames.size(); ++i) {
            if (frames[i] < start || frames[i] >= start + block || i % 3 == 0)
                continue;
            (i % 3 == 1 ? writer : audio).push_back(eventAt(frames[i], start));
        }
        s.sequencer->addEvents(int(writer.size()), writer.data());
        const std::vector<float>& out =
            s.run(block, [&] { s.sequencer->addEvents(int(audio.size()), audio.data()); });
        for (int i = 0; i < block; ++i)
            ASSERT_EQ(out[size_t(i)], float(start + i)) << "frame " << i << " of the block at " << start;
    }

    const std::vector<RecordingDSP::Entry> delivered = s.dsp->midiEntries();
    ASSERT_EQ(delivered.size(), frames.size());
    for (size_t i = 0; i < delivered.size(); ++i) {
        const int frame = delivered[i].data1 << 8 | delivered[i].data2;
        ASSERT_EQ(frame, frames[i]) << "in frame order";
        EXPECT_EQ(delivered[i].atFrame, frame + expectedSwing(frame, amount)) << "the note of frame " << frame;
    }
    for (const RecordingDSP::Entry& e : s.dsp->entries) {
        if (e.kind != RecordingDSP::Kind::Render)
            continue;
        EXPECT_EQ(e.position, double(e.atFrame) / kFramesPerBeat) << "the DSP sees its segment's position";
        EXPECT_EQ(e.offset, int(e.atFrame % block)) << "the offset is the segment's first frame in the block";
    }
}

INSTANTIATE_TEST_SUITE_P(BlockSizesAndSwing, EventTiming,
                         ::testing::Values(TimingCase{64, 0}, TimingCase{256, 0}, TimingCase{64, 100},
                                           TimingCase{256, 100}, TimingCase{64, 50}, TimingCase{256, 50}),
                         [](const ::testing::TestParamInfo<TimingCase>& info) {
                             return "Block" + std::to_string(info.param.blockSize) + "Swing"
                                    + std::to_string(int(info.param.swingPercent));
                         });

// Phases within the half beat at 24,000 frames per beat; the largest shift
// is 0.08333325 beats.
TEST(EventSequencer, SwingIsATriangleOverEachHalfBeat)
{
    struct Row
    {
        double sinceOrigin;
        float amount;
        int frames;
    };
    const Row rows[] = {
        {0.0, 1.0f, 0},      // on the beat
        {0.125, 1.0f, 999},  // half way up
        {0.25, 1.0f, 1999},  // the sixteenth-note off-beat
        {0.375, 1.0f, 999},  // half way down
        {0.5, 1.0f, 0},      // the half beat
        {0.75, 1.0f, 1999},  // the next off-beat
        {0.25, 0.0f, 0},     // no swing
        {0.25, 0.5f, 999},   // half the swing
        {-0.125, 1.0f, -999}, // before the origin, in the rising half: earlier
        {-0.375, 1.0f, 0},   // before the origin, in the falling half: none
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.sinceOrigin);
        const EventSequencer::SwingTiming timing{row.sinceOrigin, 1.0 / 24000.0, 24000.0, row.amount};
        EXPECT_EQ(EventSequencer::swingOffset(timing, 0), row.frames);
    }
}

TEST(EventSequencer, ImmediateMessagesPassOnlyTheKindsADspTakes)
{
    struct Row
    {
        qelMidiMessage message;
        bool accepted;
        RawMidiMessage raw;
    };
    const Row rows[] = {
        {qelMidiMessage(0x94, 60, 100), true, {0x90, 60, 100}}, // channel dropped
        {qelMidiMessage(0x84, 60, 64), true, {0x90, 60, 0}},    // note off: velocity 0
        {qelMidiMessage(0x80, 61), true, {0x90, 61, 0}},        // without a velocity byte
        {qelMidiMessage(0xE4, 0x11, 0x40), true, {0xE0, 0x11, 0x40}},
        {qelMidiMessage(0xB4, 7, 90), true, {0xB0, 7, 90}},
        {qelMidiMessage(0x91), true, {0x90, 0, 0}}, // missing bytes read as 0
        {qelMidiMessage(0xC0, 5), false, {}},       // program change
        {qelMidiMessage(0xA0, 60, 10), false, {}},  // polyphonic pressure
        {qelMidiMessage(0xF8), false, {}},          // clock
        {qelMidiMessage(), false, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message.toHexString());
        RawMidiMessage raw{1, 2, 3};
        EXPECT_EQ(raw.assign(row.message), row.accepted);
        if (row.accepted)
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw.bytes()), 3),
                      std::string(reinterpret_cast<const char*>(row.raw.bytes()), 3));
        else
            EXPECT_EQ(raw.status, 1) << "nothing written";
    }
}

TEST(EventSequencer, ImmediateMessagesArriveBeforeTheBlocksAudio)
{
    SequencerRig s;
    s.add({note(10, 0, 3)});
    s.addMessages({qelMidiMessage(0x93, 1, 100), qelMidiMessage(0xC3, 9), qelMidiMessage(0x83, 2, 64)});
    EXPECT_EQ(s.logOf(1, 256), "M1 M2 R10 M3 R246");
    s.addMessages({qelMidiMessage(0xB0, 123, 0)});
    s.addMessages({qelMidiMessage(0xB0, 4, 0)});
    EXPECT_EQ(s.logOf(1, 256), "M123 M4 R256") << "two writes before a block arrive together, in order";
}

TEST(EventSequencer, ADisabledDspGetsItsMidiButRendersNothing)
{
    SequencerRig s;
    s.dsp->setEnabled(false);
    s.add({note(10, 0, 1), note(300, 0, 2)});
    s.addMessages({qelMidiMessage(0x90, 5, 100)});
    double positionAfter = -1.0;
    s.rig.block(256, [&](int n) {
        const double before = s.rig.stream().position();
        float* outs[2] = {nullptr, nullptr};
        unsigned flags = 0;
        s.sequencer->process(0, nullptr, 2, outs, n, &flags, 0);
        positionAfter = s.rig.stream().position() - before;
    });
    EXPECT_EQ(s.dsp->log(), "M5 M1");
    EXPECT_EQ(positionAfter, 0.0) << "the position is back at the block's start";

    s.dsp->setEnabled(true);
    EXPECT_EQ(s.logOf(2, 256), "R44 M2 R212 | R256") << "delivered events are gone; later ones still come";
}

TEST(EventSequencer, TheProcessorHandsEachCallToItsDspOrItsSequencer)
{
    ConductorRig rig(kRate);
    qel::refptr<RecordingDSP> dsp(new RecordingDSP(rig.conductor.get()));
    qel::refptr<DSPAudioEventProcessor> processor(new DSPAudioEventProcessor(dsp.get(), rig.conductor.get()));
    AudioEventProcessor& slot = *processor;
    EXPECT_EQ(slot.getDSP(), dsp.get());

    const SequencerEvent e = note(300, 0, 7);
    slot.addEvents(1, &e);
    const qelMidiMessage allNotesOff(0xB0, 123);
    slot.idle();
    slot.transportChanged(qelPlugin::PositionJumped, -2.5);
    EXPECT_TRUE(slot.prepare(rig.conductor->getStreamInfo()));
    EXPECT_EQ(dsp->idles, 1);
    EXPECT_EQ(dsp->lastStreamFlags, int(qelPlugin::PositionJumped));
    EXPECT_EQ(dsp->lastStreamValue, -2.5);
    EXPECT_EQ(dsp->prepared, rig.conductor->getStreamInfo());

    std::vector<float> out(256);
    float* outs[2] = {out.data(), nullptr};
    unsigned flags = 0;
    rig.block(256, [&](int n) {
        slot.addMidiMessages(0, 1, &allNotesOff); // the mixer, on the audio thread
        slot.process(2, nullptr, 2, outs, n, &flags, 0);
    });
    rig.block(256, [&](int n) { slot.process(2, nullptr, 2, outs, n, &flags, 0); });
    EXPECT_EQ(dsp->log(), "M123 R256 R44 M7 R212") << "idle and transport changes leave pending events alone";
}

// The pause point: the audio thread is held inside the DSP while it receives
// the first immediate message of a block, having taken both inputs. Writers
// then add in several writes, each moving to the half the reader gave up.
// Nothing the reader took may come again, and nothing added may be lost.
TEST(EventSequencer, WritesWhileTheAudioThreadHoldsItsHalvesLoseAndRepeatNothing)
{
    SequencerRig s;
    s.addMessages({qelMidiMessage(0x90, 1, 100), qelMidiMessage(0x90, 2, 100)});
    s.add({note(0, 0, 10)});
    s.dsp->pauseAt = 1;
    std::thread audio([&] { s.run(256); });
    EXPECT_TRUE(varnel::test::spinUntil([&] { return s.dsp->paused.load(std::memory_order_acquire); }))
        << "the audio thread never took its halves";

    s.addMessages({qelMidiMessage(0x90, 3, 100)});
    s.add({note(5, 0, 11)});
    s.addMessages({qelMidiMessage(0x90, 4, 100)});
    s.add({note(6, 0, 12)});
    s.dsp->resume.store(true, std::memory_order_release);
    audio.join();
    EXPECT_EQ(s.dsp->log(), "M1 M2 M10 R256");

    EXPECT_EQ(s.logOf(2, 256), "M3 M4 R5 M11 R1 M12 R250 | R256");
}

// Two writer threads add events and messages with unique numbers while the
// audio thread renders blocks and adds events of its own: every one arrives
// exactly once, and each writer's messages in the order it wrote them.
TEST(EventSequencer, TwoWritersAndTheAudioThreadLoseAndRepeatNothing)
{
#if defined(__SANITIZE_THREAD__)
    constexpr int kPerWriter = 3000;
#else
    constexpr int kPerWriter = 20000;
#endif
    constexpr int kWriters = 2;
    constexpr uint8_t kAudioChannel = 2;
    SequencerRig s(kRate, 4 * kWriters * kPerWriter + (1 << 16));
    std::atomic<int> writing{kWriters};
    std::atomic<int> audioAdded{0};

    std::thread audio([&] {
        // Adds an event of its own per block while the writers write, then
        // runs until everything added has arrived (or clearly never will).
        const size_t writersAdd = size_t(2 * kWriters * kPerWriter);
        int block = 0;
        int blocksAfterWriters = 0;
        for (;; ++block) {
            const bool writersDone = writing.load(std::memory_order_acquire) == 0;
            s.run(64, [&] {
                if (writersDone)
                    return;
                const SequencerEvent own{block % 5 * 30, 0, 0, uint8_t(0x90 | kAudioChannel),
                                         uint8_t(block >> 8 & 0xFF), uint8_t(block & 0xFF)};
                s.sequencer->addEvents(1, &own);
                audioAdded.fetch_add(1, std::memory_order_relaxed);
            });
            if (writersDone
                && (s.dsp->midiCount >= writersAdd + size_t(audioAdded.load()) || ++blocksAfterWriters > 1000))
                break;
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < kPerWriter; ++i) {
                const SequencerEvent e{i % 3 * 50, 0, 0, uint8_t(0x90 | w), uint8_t(i >> 8), uint8_t(i & 0xFF)};
                s.sequencer->addEvents(1, &e);
                const qelMidiMessage m(0xB0, uint8_t(w << 7 | i >> 8), uint8_t(i & 0xFF));
                s.sequencer->addMidiMessages(0, 1, &m);
            }
            writing.fetch_sub(1, std::memory_order_release);
        });
    }
    for (std::thread& t : writers)
        t.join();
    audio.join();

    std::vector<int> eventsSeen(size_t(kWriters * kPerWriter), 0);
    std::vector<int> messagesSeen(size_t(kWriters * kPerWriter), 0);
    std::vector<int> lastMessage(kWriters, -1);
    int audioSeen = 0;
    bool messagesInOrder = true;
    for (const RecordingDSP::Entry& e : s.dsp->midiEntries()) {
        const int low = (e.data1 & 0x7F) << 8 | e.data2;
        if (e.status == 0xB0) {
            const int w = e.data1 >> 7;
            ++messagesSeen[size_t(w * kPerWriter + low)];
            messagesInOrder = messagesInOrder && low > lastMessage[size_t(w)];
            lastMessage[size_t(w)] = low;
        } else if ((e.status & 0x0F) == kAudioChannel) {
            ++audioSeen;
        } else {
            ++eventsSeen[size_t((e.status & 0x0F) * kPerWriter + (e.data1 << 8 | e.data2))];
        }
    }
    EXPECT_TRUE(messagesInOrder);
    EXPECT_EQ(audioSeen, audioAdded.load());
    int wrongEvents = 0;
    int wrongMessages = 0;
    for (size_t i = 0; i < eventsSeen.size(); ++i) {
        wrongEvents += eventsSeen[i] != 1;
        wrongMessages += messagesSeen[i] != 1;
    }
    EXPECT_EQ(wrongEvents, 0) << "events lost or delivered twice";
    EXPECT_EQ(wrongMessages, 0) << "messages lost or delivered twice";
}

// Steady state: a block with events from another thread, from the audio
// thread, immediate messages and swing allocates nothing on the audio thread.
TEST(EventSequencer, ABlockAllocatesNothingOnTheAudioThread)
{
    ASSERT_EQ(varnel::test::uncountedAllocationKinds(), "");
    SequencerRig s;
    s.rig.setSwingPercent(60.0f);
    std::vector<SequencerEvent> fromWriter, fromAudio;
    for (int i = 0; i < 200; ++i) {
        fromWriter.push_back(note((i * 37) % 300, SequencerEvent::SwingOffset, i & 0x7F));
        fromAudio.push_back(note((i * 53) % 300, 0, i & 0x7F));
    }
    const qelMidiMessage message(0x90, 60, 100);
    long allocations = 0;
    for (int b = 0; b < 40; ++b) {
        s.sequencer->addEvents(int(fromWriter.size()), fromWriter.data());
        s.sequencer->addMidiMessages(0, 1, &message);
        s.dsp->entries.clear();
        varnel::test::CountAllocations counted;
        s.run(256, [&] { s.sequencer->addEvents(int(fromAudio.size()), fromAudio.data()); });
        if (b >= 4) // the first blocks size the lists
            allocations += counted.count();
    }
    EXPECT_EQ(allocations, 0);
}

// A DSP that no channel plays (its instrument lost its channel) keeps
// receiving live MIDI and clip notes, on the audio thread and from other
// threads, and its sequencer never runs: nothing piles up without bound,
// the audio thread allocates nothing for it, and once a channel plays it
// again it gets what its lists held.
TEST(EventSequencer, WhatNobodyPlaysStaysBoundedAndTheAudioThreadAllocatesNothingForIt)
{
    ASSERT_EQ(varnel::test::uncountedAllocationKinds(), "");
    SequencerRig s;
    const qelMidiMessage message(0x90, 60, 100);
    const SequencerEvent event = note(10, 0, 64);
    constexpr int kBlocks = 200;
    constexpr int kPerBlock = 40;
    long allocations = 0;
    for (int b = 0; b < kBlocks; ++b) {
        for (int i = 0; i < kPerBlock; ++i) {
            s.sequencer->addMidiMessages(0, 1, &message);
            s.sequencer->addEvents(1, &event);
        }
        s.rig.block(256, [&](int) {
            varnel::test::CountAllocations counted;
            for (int i = 0; i < kPerBlock; ++i) {
                s.sequencer->addMidiMessages(0, 1, &message);
                s.sequencer->addEvents(1, &event);
            }
            allocations += counted.count() + counted.frees();
        });
    }
    EXPECT_EQ(allocations, 0);
    const long added = 2L * kBlocks * kPerBlock;
    const long kept = long(EventSequencer::ReservedMessages + EventSequencer::ReservedEvents)
                      + 2L * std::min(long(EventSequencer::InboxLimit), long(kBlocks * kPerBlock));
    EXPECT_EQ(s.sequencer->dropped(), 2 * added - kept);

    s.dsp->entries.clear();
    s.run(256);
    EXPECT_EQ(s.dsp->midiCount, size_t(kept));
}

} // namespace sequencertest
