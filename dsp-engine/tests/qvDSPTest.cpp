// The module base: tree membership, stream information, the process-flag
// protocol, parameters by index and identifier, listener notices.
#include "K7Engine/EngineParameterTypes.h"
#include "K7Engine/qvDSP.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Fixtures

struct Notice
{
    qvDSP* source;
    int kind;
    // Stays -1 in a Released notice, which concerns no table row.
    int index;
    float value;
};

// Records notices into a log that outlives the observer (the module owns and
// deletes its listener).
struct NoticeLog
{
    std::vector<Notice> notices;
    int idleCalls = 0;
    bool destroyed = false;
    // Set from inside the Released notice, where a parameter count can still be asked of the
    // module.
    bool moduleAliveAtRelease = false;
    // Kept for comparing addresses after the release; the tests never read through it.
    qel::INode* parentAtRelease = nullptr;
};

// The test and the observer share the log through a shared_ptr, because the module deletes the
// observer while the test still has results to read.
class RecordingObserver : public qvObserver
{
public:
    explicit RecordingObserver(std::shared_ptr<NoticeLog> log) : m_log(std::move(log)) {}
    // Writing through m_log is allowed here, since members are destroyed only after the destructor
    // body has run.
    ~RecordingObserver() override { m_log->destroyed = true; }

    // The notice is stored before the module is questioned. The stored source pointer may outlive
    // the module, so after a release it can be compared but not dereferenced.
    void notify(qvDSP* source, int kind, int index, float value, void*, int) override
    {
        m_log->notices.push_back({source, kind, index, value});
        if (kind == Released) {
            // The module is still whole and still in the tree.
            m_log->moduleAliveAtRelease = source->getParameterCount(true) >= 0;
            m_log->parentAtRelease = source->parent();
        }
    }
    void idle() override { ++m_log->idleCalls; }

private:
    std::shared_ptr<NoticeLog> m_log;
};

// A 45-row table: 13 automatable rows, a 'text' row (20), a 'butn' row (21),
// a row without identifier (30), identifier "Twin" on rows 40 and 41.
std::vector<ParameterDescriptor> makeTable()
{
    // The rows keep bare c_str() pointers, so the strings need static lifetime. Calling this
    // function a second time would clear them under an earlier table; testTable() calls it once.
    static std::vector<std::string> names;
    names.clear();
    for (int i = 0; i < 45; ++i)
        names.push_back("P" + std::to_string(i));
    // All names reach their final form before the first c_str() is taken. Growing the vector or
    // renaming an entry later could move the characters and leave rows pointing at freed memory.
    names[40] = names[41] = "Twin";
    std::vector<ParameterDescriptor> table;
    for (int i = 0; i < 45; ++i) {
        // The default encodes the row number, so a value read from the wrong row shows up: row 7
        // defaults to 0.07, row 44 to 0.44.
        ParameterDescriptor row{i, names[i].c_str(), ParameterDescriptor::Ordinary,
                                float(i) / 100.0f, "Label", &k7types::percent, nullptr, 0};
        table.push_back(row);
    }
    // The whole row is replaced, so its default becomes 0 rather than the 0.20 the loop gave it.
    table[20] = {20, "Name", ParameterDescriptor::Text, 0.0f, nullptr, nullptr, nullptr, 0};
    table[21] = {21, "Trigger", ParameterDescriptor::Button, 0.0f, "Trigger", &k7types::onOff,
                 "Trigger the user-defined note(s)", 0};
    // Only the identifier goes: the row still counts among the 45 and keeps its default of 0.30,
    // but it cannot be found by name.
    table[30].identifier = nullptr;
    return table;
}

const std::vector<ParameterDescriptor>& testTable()
{
    // Built on first use and kept until the program ends, so modules can hold on to the rows for
    // as long as they live.
    static const std::vector<ParameterDescriptor> table = makeTable();
    return table;
}

// A module with the 45-row table that keeps the text of its 'text' row and
// records what reaches it.
class TestModule : public qvDSP
{
public:
    TestModule(qel::INode* parent, qvStreamInfo* info) : qvDSP(parent, info)
    {
        initParameters(testTable().data(), 13, 45);
    }

    // Takes row 20 only with a non-null pointer and at least one byte; everything else falls
    // through to the base, whose answer is returned.
    bool setData(int id, const void* data, int length) override
    {
        if (id != 20 || !data || length < 1)
            return qvDSP::setData(id, data, length);
        // Copies exactly length bytes, including a terminator if the caller counted one.
        m_text.assign(static_cast<const char*>(data), std::size_t(length));
        return true;
    }
    // The pointer returned is into m_text, so it holds only until the next setData on row 20 or
    // the release of the module.
    const void* getData(int id, int& length) override
    {
        if (id != 20)
            return qvDSP::getData(id, length);
        length = int(m_text.size());
        return m_text.data();
    }
    // Counts, then lets the base do the work. A change of stream information arrives here too,
    // which is how the tests see that setStreamInfo goes through prepare.
    bool prepare(qvStreamInfo* info) override
    {
        ++prepareCalls;
        return qvDSP::prepare(info);
    }
    bool receiveMidi(const uint8_t* event) override
    {
        lastStatus = event[0];
        return true;
    }
    // Every report is filed under kind 1, a filler to complete the Notice; the tests look at
    // source, index and value.
    void onChildParameterChanged(qvDSP* child, int index, float value) override
    {
        childReports.push_back({child, 1, index, value});
    }

    int prepareCalls = 0;
    // A status byte lies in 0..255, so -1 means that no event has arrived.
    int lastStatus = -1;
    std::vector<Notice> childReports;

private:
    std::string m_text;
};

// A module without a table: the base behaviour throughout.
class PlainModule : public qvDSP
{
public:
    using qvDSP::qvDSP;
};

// An effect following the silence convention: fed silence it rings on for
// its tail, then reports silent output without touching its buffers.
class TailModule : public qvDSP
{
public:
    // Counted in frames, not blocks.
    static constexpr int TailLength = 100;

    using qvDSP::qvDSP;

    // With sounding input the tail is reloaded and the block rendered. With silent input the block
    // is rendered while the tail lasts, and after that only OutputSilent is raised.
    void process(float** in, float** out, int frames, unsigned* flags, int offset) override
    {
        if (*flags & qelPlugin::InputSilent) {
            // Tested before the subtraction, so the block in which the tail runs out is still
            // rendered whole: 20 frames left and a block of 40 leave -20, and only the next silent
            // block stops here.
            if (m_countdown <= 0) {
                *flags |= qelPlugin::OutputSilent;
                return;
            }
            m_countdown -= frames;
        } else {
            // Reloaded in full by each sounding block, so the tail is measured from the end of the
            // last one.
            m_countdown = TailLength;
        }
        *flags &= ~unsigned(qelPlugin::OutputSilent | qelPlugin::ClearOutputs);
        // Both output bits are taken off first because the block is about to be filled: the caller
        // must neither treat it as silent nor clear it. The loop is fixed at two channels, so both
        // buffer lists need at least two.
        for (int c = 0; c < 2; ++c) {
            for (int i = 0; i < frames; ++i)
                out[c][offset + i] = 0.5f * in[c][offset + i] + 0.25f; // a ringing stand-in
        }
    }

private:
    // Zero from the start, so a module that has heard nothing yet reports silence on its first
    // silent block.
    int m_countdown = 0;
};

// Another plug-in's stream information: not this engine's object.
class ForeignStreamInfo : public qelPlugin::IStreamInfoInterface
{
public:
    // The setters here discard what they are given and the getters answer constants, so the object
    // has no state; the test needs it only for its type.
    bool setTempo(const double&) override { return false; }
    void advance(const int&) override {}
    float getSampleRate() const override { return 96000.0f; }
    void setSampleRate(const float&) override {}
    int getBlockSize() const override { return 64; }
    void setBlockSize(const int&) override {}
    int getInputChannels() const override { return 2; }
    void setInputChannels(const int&) override {}
    int getOutputChannels() const override { return 2; }
    void setOutputChannels(const int&) override {}
    double getPosition() const override { return 0; }
    void setPosition(const double&) override {}
    double getBarOrigin() const override { return 0; }
    void setBarOrigin(const double&) override {}
    double getBeatsPerBar() const override { return 4; }
    void setBeatsPerBar(const double&) override {}
    double getTempo() const override { return 120; }
    void setTempoValue(const double&) override {}
    double getBeatsPerSample() const override { return 0; }
    void setBeatsPerSample(const double&) override {}
    double getSamplesPerBeat() const override { return 0; }
    void setSamplesPerBeat(const double&) override {}
    bool isPlaying() const override { return false; }
    void setPlaying(const bool&) override {}
    const void* getAuxiliaryBuffer1() const override { return nullptr; }
    const void* getAuxiliaryBuffer2() const override { return nullptr; }
    bool getAuxiliaryFlag() const override { return false; }
    void setAuxiliaryFlag(const bool&) override {}
};

// Channel buffers filled with a marker value.
struct Buffers
{
    // The pointers are collected once the sample vectors have their final size; resizing one
    // afterwards would leave its pointer stale. A copied Buffers would still point at the samples
    // of the original.
    Buffers(int channels, int frames, float fill)
        : data(std::size_t(channels), std::vector<float>(std::size_t(frames), fill))
    {
        for (auto& channel : data)
            pointers.push_back(channel.data());
    }
    float** get() { return pointers.data(); }

    std::vector<std::vector<float>> data;
    std::vector<float*> pointers;
};

// ---------------------------------------------------------------------------
// Tree and stream information

TEST(qvDSPModule, BecomesTheChildOfItsParent)
{
    // Declared ahead of the module, which keeps the address rather than a copy, as the
    // streamInfo() check below shows.
    qvStreamInfo info;
    qvDSP_Parent container;
    container.setName("Patch");
    // Modules are created with new and ended with release(), never deleted by the test; the
    // container itself lives on the stack.
    auto* module = new TestModule(&container, &info);
    // The name is given after the module has joined the container, so child() and path() have to
    // work from the current name.
    module->setName("Delay");

    EXPECT_EQ(module->parent(), &container);
    EXPECT_EQ(module->dspParent(), &container);
    EXPECT_EQ(container.child("Delay"), module);
    EXPECT_EQ(module->path(), "/Patch/Delay");
    EXPECT_EQ(module->streamInfo(), &info);

    // Released while the container still exists, since the module must take itself out of the
    // container's child list.
    module->release();
    EXPECT_TRUE(container.children().empty());
}

TEST(qvDSPModule, ModuleUnderAModuleAndUnderAPlainNode)
{
    qvStreamInfo info;
    auto* outer = new TestModule(nullptr, &info);
    auto* inner = new TestModule(outer, &info);
    // parent() gives whatever node stands above, while dspParent() gives it only if it is a
    // module; the plain node further down shows the difference.
    EXPECT_EQ(inner->dspParent(), outer);
    EXPECT_EQ(outer->children().size(), 1u);

    // The child's report reaches the parent module's own handler.
    static_cast<qelPlugin::IDSPInterface*>(outer)->childParameterChanged(inner, 3, 0.25f);
    ASSERT_EQ(outer->childReports.size(), 1u);
    EXPECT_EQ(outer->childReports[0].source, inner);
    EXPECT_EQ(outer->childReports[0].index, 3);
    EXPECT_EQ(outer->childReports[0].value, 0.25f);

    qel::Node plain;
    auto* orphan = new PlainModule(&plain, &info);
    EXPECT_EQ(orphan->parent(), &plain);
    EXPECT_EQ(orphan->dspParent(), nullptr);
    EXPECT_EQ(plain.children().size(), 1u);

    orphan->release();
    // Children go before their parent, so that the parent's child list can still be checked once
    // it is empty.
    inner->release();
    EXPECT_TRUE(outer->children().empty());
    outer->release();
}

TEST(qvDSPModule, StreamInformationIsKeptUnlessReplaced)
{
    qvStreamInfo first;
    qvStreamInfo second;
    ForeignStreamInfo foreign;
    auto* module = new TestModule(nullptr, &first);
    qelPlugin::IDSPInterface* dsp = module;

    EXPECT_TRUE(dsp->setStreamInfo(&second));
    EXPECT_EQ(module->streamInfo(), &second);
    // Foreign information is accepted, yet the module keeps the object it had. The return value
    // therefore does not tell whether the pointer was taken over.
    EXPECT_TRUE(dsp->setStreamInfo(&foreign));
    EXPECT_EQ(module->streamInfo(), &second);
    EXPECT_TRUE(dsp->setStreamInfo(nullptr));
    EXPECT_EQ(module->streamInfo(), &second);
    EXPECT_TRUE(module->prepare(nullptr));
    EXPECT_EQ(module->streamInfo(), &second);
    // Three setStreamInfo calls and one direct prepare make four. The foreign and the null object
    // count as well, so prepare runs even when nothing is replaced.
    EXPECT_EQ(module->prepareCalls, 4);
    module->release();
}

TEST(qvDSPModule, ReleaseTellsTheListenerFirst)
{
    auto log = std::make_shared<NoticeLog>();
    qvDSP_Parent container;
    auto* module = new TestModule(&container, nullptr);
    module->setListener(new RecordingObserver(log));

    module->release();
    ASSERT_EQ(log->notices.size(), 1u);
    EXPECT_EQ(log->notices[0].kind, qvObserver::Released);
    EXPECT_EQ(log->notices[0].index, -1);
    EXPECT_EQ(log->notices[0].value, 0.0f);
    EXPECT_TRUE(log->moduleAliveAtRelease);
    // The parent was still set when the notice came, so the listener is told before the module
    // leaves the tree.
    EXPECT_EQ(log->parentAtRelease, &container);
    EXPECT_TRUE(log->destroyed); // the module owned its listener
    EXPECT_TRUE(container.children().empty());
}

TEST(qvDSPModule, ReplacingTheListenerDeletesTheOldOne)
{
    auto first = std::make_shared<NoticeLog>();
    auto second = std::make_shared<NoticeLog>();
    auto* module = new TestModule(nullptr, nullptr);
    module->setListener(new RecordingObserver(first));
    module->setListener(new RecordingObserver(second));
    // The first listener must be gone as soon as it is replaced, not only when the module is
    // released.
    EXPECT_TRUE(first->destroyed);
    EXPECT_FALSE(second->destroyed);
    module->idle();
    EXPECT_EQ(second->idleCalls, 1);
    module->release();
    EXPECT_TRUE(second->destroyed);
}

// ---------------------------------------------------------------------------
// Process flags

TEST(qvDSPProcess, DefaultClearsRequestedOutputsFromOffset)
{
    qvStreamInfo info;
    info.setOutputChannels(4);
    auto* module = new PlainModule(nullptr, &info);
    Buffers out(4, 256, 9.0f);
    // 7 is the clear request, 4, plus two lower bits. Serving the request takes its bit off and
    // leaves the others: 7 - 4 = 3.
    unsigned flags = 7;
    module->process(nullptr, out.get(), 128, &flags, 64);
    EXPECT_EQ(flags, 3u);
    for (int c = 0; c < 4; ++c) {
        for (int i = 0; i < 256; ++i) {
            // The offset moves the start and does not shorten the block: frames 64 to 191 are
            // cleared, and the marker must survive on both sides.
            const bool inside = i >= 64 && i < 64 + 128;
            ASSERT_EQ(out.data[c][i], inside ? 0.0f : 9.0f) << "channel " << c << " frame " << i;
        }
    }

    // Without the request bit the default must not write at all, so frame 100, inside the range
    // cleared above, keeps its marker.
    Buffers untouched(4, 256, 9.0f);
    flags = 3;
    module->process(nullptr, untouched.get(), 128, &flags, 64);
    EXPECT_EQ(flags, 3u);
    for (int c = 0; c < 4; ++c)
        EXPECT_EQ(untouched.data[c][100], 9.0f);
    module->release();
}

TEST(qvDSPProcess, DefaultClearsAtMostSixChannels)
{
    qvStreamInfo info;
    // Two channels more than the default clears, so channels 6 and 7 must still hold the marker
    // although the stream information names eight.
    info.setOutputChannels(8);
    auto* module = new PlainModule(nullptr, &info);
    Buffers out(8, 32, 9.0f);
    unsigned flags = qelPlugin::ClearOutputs | 0x800000u;
    module->process(nullptr, out.get(), 32, &flags, 0);
    EXPECT_EQ(flags, 0x800000u); // other bits pass through
    for (int c = 0; c < 8; ++c)
        EXPECT_EQ(out.data[c][31], c < 6 ? 0.0f : 9.0f) << "channel " << c;
    module->release();
}

TEST(qvDSPProcess, SilentInputRingsOnForTheTailThenReportsSilence)
{
    qvStreamInfo info;
    auto* module = new TailModule(nullptr, &info);
    qelPlugin::IDSPInterface* dsp = module;
    Buffers in(2, 64, 1.0f);
    Buffers silence(2, 64, 0.0f);

    Buffers out(2, 64, 9.0f);
    // Both output bits start out set, so a result of 0 proves that the module took them off
    // itself.
    unsigned flags = qelPlugin::OutputSilent | qelPlugin::ClearOutputs;
    dsp->process(in.get(), out.get(), 40, &flags, 0);
    EXPECT_EQ(flags, 0u); // produced sound
    // 0.5 * 1.0 + 0.25.
    EXPECT_EQ(out.data[0][0], 0.75f);

    // Tail of 100 frames in blocks of 40: 100 -> 60 -> 20 -> -20 still sound,
    // the fourth silent block finds the countdown spent.
    int soundingBlocks = 0;
    for (int block = 0; block < 6; ++block) {
        // Fresh buffers for each block: samples left from an earlier block could otherwise pass
        // for output of this one.
        Buffers blockOut(2, 64, 9.0f);
        flags = qelPlugin::InputSilent;
        dsp->process(silence.get(), blockOut.get(), 40, &flags, 0);
        if (flags & qelPlugin::OutputSilent) {
            EXPECT_EQ(blockOut.data[0][0], 9.0f) << "a silent module leaves its outputs alone";
            EXPECT_EQ(flags, unsigned(qelPlugin::InputSilent | qelPlugin::OutputSilent));
        } else {
            ++soundingBlocks;
            // Frame 39 is the last of the block, on the second channel; with silent input only the
            // constant 0.25 remains.
            EXPECT_EQ(blockOut.data[1][39], 0.25f);
        }
    }
    EXPECT_EQ(soundingBlocks, 3);

    // Sound again restarts the countdown.
    flags = 0;
    // The countdown stood at -20 after the loop. This block sets it back to 100, so the silent
    // block that follows is rendered and leaves 60.
    dsp->process(in.get(), out.get(), 40, &flags, 0);
    flags = qelPlugin::InputSilent;
    dsp->process(silence.get(), out.get(), 40, &flags, 0);
    EXPECT_FALSE(flags & qelPlugin::OutputSilent);
    module->release();
}

TEST(qvDSPProcess, LayoutBitsNameTheChannelCount)
{
    EXPECT_EQ(qelPlugin::channelsOfLayout(0), 2);
    EXPECT_EQ(qelPlugin::channelsOfLayout(0x800000 | 0x100000), 8);
    EXPECT_EQ(qelPlugin::channelsOfLayout(0x400000 | 0x200000), 6);
    EXPECT_EQ(qelPlugin::channelsOfLayout(0x200000 | 0x100000), 5);
    // The low bits 3 have no say in the channel count, so a full flag word can be passed in.
    EXPECT_EQ(qelPlugin::channelsOfLayout(0x100000 | 3), 4);
}

TEST(qvDSPModule, MidiAndReservedOperations)
{
    auto* module = new TestModule(nullptr, nullptr);
    const uint8_t noteOn[3] = {0x90, 60, 100};
    // TestModule overrides only receiveMidi, so the status it records proves that the base hands
    // bus events on to that method and returns its answer.
    EXPECT_TRUE(module->receiveMidiOnBus(noteOn, 3, true));
    EXPECT_EQ(module->lastStatus, 0x90);

    auto* plain = new PlainModule(nullptr, nullptr);
    EXPECT_FALSE(plain->receiveMidiOnBus(noteOn, 0, false));
    // Starts at 7 so that the 0 checked below must have been written by the call; length further
    // down starts at 9 for the same reason.
    int out = 7;
    EXPECT_EQ(plain->reservedParameter(0, out), 0.0f);
    EXPECT_EQ(out, 0);
    EXPECT_EQ(plain->reservedData(5), 0);
    EXPECT_TRUE(plain->isActive());
    int length = 9;
    EXPECT_EQ(plain->getData(qvFourCC("disp"), length), nullptr);
    EXPECT_EQ(length, 0);
    EXPECT_FALSE(plain->setData(qvFourCC("K7zz"), "x", 2));
    plain->release();
    module->release();
}

// ---------------------------------------------------------------------------
// Parameters

TEST(qvDSPParameters, CountsDefaultsAndReset)
{
    auto* module = new TestModule(nullptr, nullptr);
    EXPECT_EQ(module->getParameterCount(true), 45);
    EXPECT_EQ(module->getParameterCount(false), 13);
    EXPECT_FLOAT_EQ(module->getParameter(7), 0.07f);

    module->setParameter(7, 0.9f);
    // Row 44 lies beyond the 13 automatable rows; it can be set and reset like the others.
    module->setParameter(44, 0.1f);
    // The result is the number of rows gone through, not of values changed: two were changed, 45
    // are reported.
    EXPECT_EQ(module->resetToDefaults(), 45);
    EXPECT_FLOAT_EQ(module->getParameter(7), 0.07f);
    EXPECT_FLOAT_EQ(module->getParameter(44), 0.44f);
    module->release();
}

TEST(qvDSPParameters, SetByIndexStoresAndNotifies)
{
    auto log = std::make_shared<NoticeLog>();
    auto* module = new TestModule(nullptr, nullptr);
    module->setListener(new RecordingObserver(log));

    module->setParameter(3, 0.4f);
    EXPECT_EQ(module->getParameter(3), 0.4f);
    ASSERT_EQ(log->notices.size(), 1u);
    EXPECT_EQ(log->notices[0].source, module);
    EXPECT_EQ(log->notices[0].kind, qvObserver::ParameterSet);
    EXPECT_EQ(log->notices[0].index, 3);
    EXPECT_EQ(log->notices[0].value, 0.4f);

    // Out-of-range values are limited; indexes outside the table and NaN
    // change nothing and tell nobody.
    module->setParameter(3, 1.5f);
    EXPECT_EQ(module->getParameter(3), 1.0f);
    module->setParameter(3, -0.5f);
    EXPECT_EQ(module->getParameter(3), 0.0f);
    // Taken after the two limited values, which do store something; only the calls from here on
    // have to stay silent.
    const std::size_t before = log->notices.size();
    module->setParameter(3, std::nanf(""));
    module->setParameter(45, 0.5f);
    module->setParameter(-1, 0.5f);
    module->setParameter(qvFourCC("mute"), 0.5f);
    EXPECT_EQ(log->notices.size(), before);
    // Still the 0 from the limited -0.5: the NaN was dropped, not stored and not turned into some
    // other value.
    EXPECT_EQ(module->getParameter(3), 0.0f);
    EXPECT_EQ(module->getParameter(45), 0.0f);
    EXPECT_EQ(module->getParameter(-1), 0.0f);
    module->release();
}

TEST(qvDSPParameters, FindByIdentifierWrapsAround)
{
    auto* module = new TestModule(nullptr, nullptr);
    // The index is where the search starts, not a limit. From 5 it runs to row 44, goes on at row
    // 0 and meets \"P2\" at row 2.
    EXPECT_EQ(module->findParameter("P2", 5), 2);
    EXPECT_EQ(module->findParameter("P2", 45), 2);
    // A start beyond the table is no error; the whole table is still searched.
    EXPECT_EQ(module->findParameter("P2", 1000), 2);
    EXPECT_EQ(module->findParameter("P7", 7), 7);
    EXPECT_EQ(module->findParameter("P44", 0), 44);
    EXPECT_EQ(module->findParameter("Twin", 41), 41);
    // With a repeated identifier the start decides: from 0 the search meets row 40 first, from 41
    // it stops at once.
    EXPECT_EQ(module->findParameter("Twin", 0), 40);
    EXPECT_EQ(module->findParameter("p2", 0), -1); // exact, case-sensitive
    EXPECT_EQ(module->findParameter("P30", 0), -1); // the row has no identifier
    EXPECT_EQ(module->findParameter("Missing", 3), -1);
    // A null name matches nothing, not even row 30, whose identifier is null too.
    EXPECT_EQ(module->findParameter(nullptr, 0), -1);
    module->release();
}

TEST(qvDSPParameters, AttributesByIdentifier)
{
    auto* module = new TestModule(nullptr, nullptr);
    ASSERT_TRUE(module->hasParameter("P12"));
    qvDSP::qvParameter* p = module->parameter("P12");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->index(), 12);
    EXPECT_EQ(p->module(), static_cast<qelPlugin::IDSPInterface*>(module));
    // This lookup has no starting index and gives row 41, whereas findParameter from 0 gives row
    // 40. The two can disagree on repeated identifiers.
    EXPECT_EQ(module->parameter("Twin")->index(), 41); // the later row wins
    EXPECT_EQ(module->parameter("Nope"), nullptr);
    EXPECT_FALSE(module->hasParameter("P30"));

    const std::vector<qvDSP::qvParameter*> all = module->parameters();
    EXPECT_EQ(all.size(), 43u); // 45 rows, one without identifier, "Twin" twice
    for (std::size_t i = 1; i < all.size(); ++i) {
        const char* a = module->getParameterDescriptor(all[i - 1]->index())->identifier;
        const char* b = module->getParameterDescriptor(all[i]->index())->identifier;
        // The list is ordered by the characters of the identifiers, not by row, so \"P10\" comes
        // before \"P2\". Strictly less also rules out a name appearing twice.
        EXPECT_LT(std::strcmp(a, b), 0);
    }
    module->release();
}

TEST(qvDSPParameters, DescriptorRowsAndTextRows)
{
    auto* module = new TestModule(nullptr, nullptr);
    const ParameterDescriptor* row = module->getParameterDescriptor(21);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->index, 21);
    EXPECT_EQ(row->kind, 0x6275746Eu);
    EXPECT_STREQ(row->tooltip, "Trigger the user-defined note(s)");
    EXPECT_EQ(module->getParameterDescriptor(45), nullptr);
    EXPECT_EQ(module->getParameterDescriptor(-1), nullptr);

    // A 'text' row keeps 0; its text travels through setData/getData.
    EXPECT_EQ(module->getParameterDescriptor(20)->kind, 0x74657874u);
    EXPECT_EQ(module->getParameter(20), 0.0f);
    const char text[] = "My Patch";
    // sizeof counts the terminator, so nine bytes go in for eight letters, and the same nine are
    // expected back.
    EXPECT_TRUE(module->setData(20, text, int(sizeof text)));
    int length = 0;
    const char* back = static_cast<const char*>(module->getData(20, length));
    EXPECT_EQ(length, int(sizeof text));
    EXPECT_STREQ(back, "My Patch");
    module->resetToDefaults();
    EXPECT_EQ(module->getParameter(20), 0.0f);
    module->release();

    // With no table the queries answer with null, -1, 0 or an empty list instead of failing.
    auto* plain = new PlainModule(nullptr, nullptr);
    EXPECT_EQ(plain->getParameterDescriptor(0), nullptr);
    EXPECT_EQ(plain->findParameter("P1", 0), -1);
    EXPECT_EQ(plain->getParameterCount(true), 0);
    EXPECT_EQ(plain->resetToDefaults(), 0);
    EXPECT_TRUE(plain->parameters().empty());
    plain->release();
}

TEST(qvDSPParameters, SecondTableOfAnotherSizeIsFullyStored)
{
    auto* module = new PlainModule(nullptr, nullptr);
    // The first table has only three rows. If the second call kept storage of that size, row 44
    // set below would have no place.
    module->initParameters(testTable().data(), 2, 3);
    module->initParameters(testTable().data(), 13, 45);
    EXPECT_EQ(module->getParameterCount(true), 45);
    module->setParameter(44, 0.5f);
    EXPECT_EQ(module->getParameter(44), 0.5f);
    EXPECT_EQ(module->parameter("P44")->index(), 44);
    module->release();
}

TEST(qvDSPParameters, ValuesCrossThreadsWhole)
{
    // An observer that may be called on the audio thread.
    class Counter : public qvObserver
    {
    public:
        explicit Counter(std::atomic<int>* heard) : m_heard(heard) {}
        void notify(qvDSP*, int, int, float, void*, int) override
        {
            // Relaxed order is enough: only the total matters, and it is read after join(), which
            // makes all the additions visible.
            m_heard->fetch_add(1, std::memory_order_relaxed);
        }
        bool acceptsAnyThread() const override { return true; }

    private:
        std::atomic<int>* m_heard;
    };

    // Must outlive the module, whose listener holds a pointer to it.
    std::atomic<int> heard{0};
    auto* module = new TestModule(nullptr, nullptr);
    module->setListener(new Counter(&heard));
    constexpr int kChanges = 20000;
    std::thread audio([module] {
        // 13 is odd, so successive writes to one row alternate: row 0 gets 0.75 at i = 0 and 0.25
        // at i = 13. Each call thus changes the stored value, and the count of notices does not
        // depend on how repeated values are treated.
        for (int i = 0; i < kChanges; ++i)
            module->setParameter(i % 13, (i & 1) ? 0.25f : 0.75f);
    });
    int torn = 0;
    for (int i = 0; i < kChanges; ++i) {
        // Besides the two written values only the row's default can be seen, before its first
        // write. Any other number would be a mixture of two writes.
        const float v = module->getParameter(i % 13);
        if (v != 0.25f && v != 0.75f && v != module->getParameterDescriptor(i % 13)->defaultValue)
            ++torn;
    }
    // The thread uses the module, so it has to end before the total is read and the module
    // released.
    audio.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(heard.load(), kChanges);
    module->release();
}

// A module whose rows beyond its static table are generated from a template
// row, each with its own identifier printed into one shared buffer.
class GeneratedRowsModule : public qvDSP
{
public:
    // Four generated rows after two static ones give indexes 0 to 5.
    static constexpr int Slots = 4;

    GeneratedRowsModule() : qvDSP(nullptr, nullptr)
    {
        // Six rows are announced for a table of three entries, so the rows from 2 on must be
        // fetched through getParameterDescriptor. Called in this constructor's body, the override
        // below is already in force and its buffers are initialized.
        initParameters(s_table, 2, 2 + Slots);
    }

    // Generated rows share one record and one name buffer, so a returned row is good only until
    // the next one is asked for. Callers must use or copy it first.
    const ParameterDescriptor* getParameterDescriptor(int index) const override
    {
        // Negative indexes take this way as well and are left to the base.
        if (index < 2)
            return qvDSP::getParameterDescriptor(index);
        if (index >= 2 + Slots)
            return nullptr;
        // The copy brings the template's default, label and type along; only index and identifier
        // are then replaced.
        m_row = s_table[2];
        m_row.index = index;
        // The number counts slots, not rows, padded to three digits: index 5 gives \"Pos_003\".
        std::snprintf(m_id, sizeof m_id, "Pos_%.3d", index - 2);
        m_row.identifier = m_id;
        return &m_row;
    }

private:
    static const ParameterDescriptor s_table[3];
    // Mutable because the const accessor builds its answer here.
    mutable ParameterDescriptor m_row{};
    mutable char m_id[16] = {};
};

// Entry 2 serves only as the template: a request for index 2 gets \"Pos_000\", so the bare name
// \"Pos_\" is never offered.
const ParameterDescriptor GeneratedRowsModule::s_table[3] = {
    {0, "Level", ParameterDescriptor::Ordinary, 0.5f, "Level", &k7types::level12dB, nullptr, 0},
    {1, "Content", ParameterDescriptor::Text, 0.0f, nullptr, nullptr, nullptr, 0},
    {2, "Pos_", ParameterDescriptor::Ordinary, 0.25f, "Position", &k7types::percent, nullptr, 0},
};

TEST(qvDSPParameters, RowsBeyondTheStaticTableComeFromTheModule)
{
    auto* module = new GeneratedRowsModule;
    EXPECT_EQ(module->getParameterCount(true), 6);
    EXPECT_EQ(module->getParameter(0), 0.5f);
    EXPECT_EQ(module->getParameter(5), 0.25f);
    ASSERT_TRUE(module->hasParameter("Pos_003"));
    // All generated rows print into the same buffer, so finding the right index here shows that
    // the lookup does not rest on the pointer it once received.
    EXPECT_EQ(module->parameter("Pos_003")->index(), 5);
    // Starts past the match and wraps: rows 4, 5, 0, 1, 2, then 3, which is slot 1.
    EXPECT_EQ(module->findParameter("Pos_001", 4), 3);
    EXPECT_FALSE(module->hasParameter("Pos_"));
    module->setParameter(5, 0.75f);
    EXPECT_EQ(module->resetToDefaults(), 6);
    EXPECT_EQ(module->getParameter(5), 0.25f);
    module->release();
}

// ---------------------------------------------------------------------------
// Descriptor record

TEST(ParameterDescriptorLayout, FieldsInOrderWithNaturalPointerSizes)
{
    // The first character lands in the highest byte: 't' is 0x74, 'e' 0x65, 'x' 0x78, 't' 0x74.
    EXPECT_EQ(qvFourCC("text"), 0x74657874u);
    EXPECT_EQ(qvFourCC("butn"), 0x6275746Eu);
    EXPECT_EQ(qvFourCC("mute"), 0x6D757465u);

    EXPECT_EQ(offsetof(ParameterDescriptor, index), 0u);
    // The tables fill the record by position. Several fields are plain strings, so swapping two of
    // them would still compile and only these order checks would notice.
    EXPECT_LT(offsetof(ParameterDescriptor, index), offsetof(ParameterDescriptor, identifier));
    EXPECT_LT(offsetof(ParameterDescriptor, identifier), offsetof(ParameterDescriptor, kind));
    EXPECT_LT(offsetof(ParameterDescriptor, kind), offsetof(ParameterDescriptor, defaultValue));
    EXPECT_LT(offsetof(ParameterDescriptor, defaultValue), offsetof(ParameterDescriptor, label));
    EXPECT_LT(offsetof(ParameterDescriptor, label), offsetof(ParameterDescriptor, type));
    EXPECT_LT(offsetof(ParameterDescriptor, type), offsetof(ParameterDescriptor, tooltip));
    EXPECT_LT(offsetof(ParameterDescriptor, tooltip), offsetof(ParameterDescriptor, flags));
    // Eight 32-bit fields with 32-bit pointers; pointer-sized fields otherwise.
    const std::size_t expected = sizeof(void*) == 4 ? 32u : 7u * 8u;
    EXPECT_EQ(sizeof(ParameterDescriptor), expected);

    // Rows are found through the module at the stride of the record.
    auto* module = new TestModule(nullptr, nullptr);
    const auto* first = module->getParameterDescriptor(0);
    const auto* last = module->getParameterDescriptor(44);
    // Measured in bytes, so padding counts: with 56-byte records the two rows lie 44 * 56 = 2464
    // bytes apart.
    EXPECT_EQ(reinterpret_cast<const char*>(last) - reinterpret_cast<const char*>(first),
              std::ptrdiff_t(44 * sizeof(ParameterDescriptor)));
    module->release();
}

} // namespace
