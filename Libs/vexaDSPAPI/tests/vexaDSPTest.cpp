// The DSP base: its place in the state tree, the "Patch" state through a
// session save and load, the defaults, and the library it keeps loaded.
#include "vexaDSPAPI/vexaDSP.h"

#include "StateMap/StateDeSerializer.h"
#include "StateMap/StateSerializer.h"
#include "StateMap/StateTranslator/ChildListTranslator.h"
#include "StateMap/StateTranslator/StringTranslator.h"
#include "StateMap/TranslatorFactory.h"

#include "TestSupport/AllocationCounter.h"
#include "TestSupport/TempDir.h"
#include "qelBase/RealTimeThread.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>

#include <thread>
#include <vector>

namespace {

/// Implements the operations every DSP must; counts its idle calls.
class PlainDSP : public vexaDSP
{
public:
    using vexaDSP::vexaDSP;
    void idle() override { ++idles; }
    bool prepare(qvStreamInfo*) override { return true; }
    void streamInfoChanged(int, double) override {}
    void process(int, float**, int, float**, int, unsigned*, int) override {}
    bool midi(const unsigned char*) override { return true; }
    int idles = 0;
};

// A null property or a translator of another type gives "<no string>", so a check against ""
// passes only for a string state that really is empty.
QString stringOf(Property* p)
{
    auto* t = p ? qobject_cast<StringTranslator*>(p->translator()) : nullptr;
    return t ? t->string() : QStringLiteral("<no string>");
}

QStringList childrenOf(StateNode& node)
{
    // Reads the names from the node's children state, while `child()` looks up the live object;
    // the tests check both, since a node can be right in one and wrong in the other.
    return ChildListTranslator::namesOf(node.childrenProperty()->state());
}

/// Leaves every operation with a default to the base.
class vexaDSPDefaults : public vexaDSP
{
public:
    using vexaDSP::vexaDSP;
    bool prepare(qvStreamInfo*) override { return true; }
    void streamInfoChanged(int, double) override {}
    void process(int, float**, int, float**, int, unsigned*, int) override {}
    bool midi(const unsigned char*) override { return true; }
};

class vexaDSPTest : public ::testing::Test
{
protected:
    // Declared before `map`, whose initializer uses it; members are destroyed in reverse, so the
    // fixture lets go of the map first.
    qel::refptr<TranslatorFactory> factory{new TranslatorFactory};
    qel::refptr<StateMap> map{new StateMap(factory.get())};
};

TEST_F(vexaDSPTest, WithAParentTheDspIsListedUnderItsTypeAndOwnsPatch)
{
    StateNode client(nullptr, "Client", map.get(), false);
    StateNode instrument(&client, "Piano", map.get(), true);
    qel::refptr<vexaDSP> dsp(new PlainDSP(&instrument, "DSP", map.get(), "Delay", nullptr));

    EXPECT_EQ(dsp->path(), "/Client/Piano/DSP");
    EXPECT_EQ(dsp->parent(), &instrument);
    EXPECT_EQ(instrument.child("DSP"), dsp.get());
    const QStringList names = childrenOf(instrument);
    ASSERT_TRUE(names.contains("DSP"));
    // The position in the decoded name list serves as the index into the translator, so both must
    // keep the children in the same order.
    EXPECT_STREQ(instrument.childList()->childTypeAt(names.indexOf("DSP")), "Delay");

    EXPECT_EQ(dsp->typeName(), "Delay");
    EXPECT_TRUE(dsp->enabled());
    ASSERT_TRUE(dsp->patchProperty());
    EXPECT_EQ(dsp->patchProperty()->path(), "/Client/Piano/DSP/Patch");
    EXPECT_EQ(stringOf(dsp->patchProperty()), "");
    EXPECT_TRUE(childrenOf(*dsp).contains("Patch")) << "listed, so sessions keep it";

    // The weak pointer adds no reference. Its expiry after the reset shows that `dsp` was the last
    // holder: the instrument lists its child without keeping it alive.
    qel::weakptr<qel::refcounted> weak(static_cast<qel::refcounted*>(dsp.get()));
    dsp.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(instrument.child("DSP"), nullptr);
    EXPECT_FALSE(childrenOf(instrument).contains("DSP"));
    EXPECT_FALSE(map->hasProperty("/Client/Piano/DSP/Patch")) << "nobody else held the state";
}

TEST_F(vexaDSPTest, WithoutAParentTheDspIsListedNowhere)
{
    // Shares the map with the parentless DSP below, so a DSP that attached itself to an existing
    // node would show up as a change in this list.
    StateNode other(nullptr, "Client", map.get(), false);
    const QStringList before = childrenOf(other);
    qel::refptr<vexaDSP> dsp(new PlainDSP(nullptr, "DSP", map.get(), "Delay", nullptr));
    EXPECT_EQ(dsp->parent(), nullptr);
    EXPECT_EQ(dsp->path(), "/DSP");
    EXPECT_EQ(childrenOf(other), before);
    EXPECT_EQ(stringOf(dsp->patchProperty()), "");

    // Without a map there is no Patch property to write to, so `setPatch` has to cope with the
    // null; the step passes by returning.
    qel::refptr<vexaDSP> mapless(new PlainDSP(nullptr, "DSP", nullptr, "Delay", nullptr));
    EXPECT_EQ(mapless->patchProperty(), nullptr);
    mapless->setPatch("ignored");
}

TEST_F(vexaDSPTest, ASecondDspOfTheSameNameIsRefusedAndLeavesTheFirstListed)
{
    StateNode instrument(nullptr, "Piano", map.get(), false);
    qel::refptr<vexaDSP> first(new PlainDSP(&instrument, "DSP", map.get(), "Delay", nullptr));
    {
        // The inner block ends the refused DSP while the first still lives. Its destructor must
        // not remove the entry "DSP", which by name alone looks like its own.
        qel::refptr<vexaDSP> second(new PlainDSP(&instrument, "DSP", map.get(), "Reverb", nullptr));
        EXPECT_EQ(instrument.child("DSP"), first.get());
    }
    EXPECT_EQ(instrument.child("DSP"), first.get());
    EXPECT_TRUE(childrenOf(instrument).contains("DSP"));
}

TEST_F(vexaDSPTest, SetPatchChangesOnlyPatchAndASessionKeepsIt)
{
    varnel::test::TempDir dir;
    const QString file = dir.filePath("Session.xml");
    {
        // This block ends the whole first tree before the load, so the text found later can only
        // come from the file. Saving has to happen inside it, because the Patch state goes with
        // its DSP.
        StateNode client(nullptr, "Client", map.get(), false);
        StateNode instrument(&client, "Piano", map.get(), true);
        qel::refptr<vexaDSP> dsp(new PlainDSP(&instrument, "DSP", map.get(), "Delay", nullptr));
        // Holds copies of the bytes rather than the properties, which would show the new content
        // after `setPatch`. The loop below pairs old and new by index, so `states()` must keep its
        // order between the two calls.
        std::vector<State> before;
        for (const auto& s : dsp->states())
            before.push_back(s->copyState());

        dsp->setPatch(QStringLiteral("Grand Ä"));
        EXPECT_EQ(stringOf(dsp->patchProperty()), "Grand Ä");
        const auto states = dsp->states();
        ASSERT_EQ(states.size(), before.size());
        for (size_t i = 0; i < states.size(); ++i) {
            // Patch is the one state meant to change; it is recognised by pointer and left out of
            // the comparison.
            if (states[i] == dsp->patchProperty())
                continue;
            const State now = states[i]->copyState();
            EXPECT_EQ(QByteArray(now.data(), now._size), QByteArray(before[i].data(), before[i]._size))
                << states[i]->path();
        }
        ASSERT_TRUE(StateSerializer(map.get()).saveFile(file, {"/Client/"}, "1.4.1.0", nullptr));
    }
    QFile saved(file);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    const QByteArray xml = saved.readAll();
    // Payload of a string state: the UTF-8 text, then the notify-equal byte.
    const QByteArray value = QByteArray("Grand \xc3\x84") + '\0';
    EXPECT_TRUE(xml.contains("<node name=\"DSP\" type=\"Delay\">")) << xml.constData();
    // The size counts the raw payload, not its Base64 form: "Grand " is 6 bytes, Ä takes 2 in
    // UTF-8 and the trailing byte makes 9, which Base64 writes as 12 characters.
    EXPECT_TRUE(xml.contains("<state name=\"Patch\" type=\"7\" size=\"9\"><![CDATA[" + value.toBase64() + "]]>"))
        << xml.constData();

    // A fresh run: the DSP made while the session loads takes the saved text.
    qel::refptr<StateMap> target(new StateMap(factory.get()));
    // The same names as in the saved tree, so the new DSP has the path /Client/Piano/DSP again.
    StateNode client(nullptr, "Client", target.get(), false);
    StateNode instrument(&client, "Piano", target.get(), true);
    qel::refptr<StateDeSerializer> reader(
        new StateDeSerializer(file, target.get(), "1.4.1.0", QString(), QString(),
                              StateDeSerializer::CheckVersion | StateDeSerializer::Merge));
    ASSERT_TRUE(reader->isRegistered());
    qel::refptr<vexaDSP> dsp;
    {
        // The DSP's constructor is not handed the reader, so the object is made while this scope
        // is open. `dsp` is declared outside to outlive it, and the text is checked after the
        // scope has closed.
        StateDeSerializer::LoadScope scope(reader.get());
        dsp = new PlainDSP(&instrument, "DSP", target.get(), "Delay", nullptr);
    }
    EXPECT_EQ(stringOf(dsp->patchProperty()), "Grand Ä");
}

/// Counts the resets it hears from its parent.
class ChildNode : public StateNode
{
public:
    using StateNode::StateNode;
    void reset() override { ++resets; }
    int resets = 0;
};

TEST_F(vexaDSPTest, ResetReachesIdleAndStillResetsChildNodes)
{
    StateNode instrument(nullptr, "Piano", map.get(), false);
    // The raw pointer is kept only to read `idles`, which `vexaDSP` doesn't have; the `refptr` on
    // the next line owns the object.
    auto* plain = new PlainDSP(&instrument, "DSP", map.get(), "Plexa", nullptr);
    qel::refptr<vexaDSP> dsp(plain);
    ChildNode child(dsp.get(), "Knobs", map.get(), true);

    // One reset from the parent must give one idle call and one child reset, and the direct
    // `dsp->reset()` below brings both to 2. A higher count would mean a node is visited twice.
    instrument.reset();
    EXPECT_EQ(plain->idles, 1) << "the tree reset reaches the DSP's housekeeping";
    EXPECT_EQ(child.resets, 1);
    dsp->reset();
    EXPECT_EQ(plain->idles, 2);
    EXPECT_EQ(child.resets, 2);
}

TEST_F(vexaDSPTest, DefaultsLeaveBuffersAndStatesAlone)
{
    // `PlainDSP` would not do here, as it overrides `idle()` and would hide the base's version.
    qel::refptr<vexaDSP> dsp(new vexaDSPDefaults(nullptr, "DSP", map.get(), "AudioPlayback", nullptr));
    float left[4] = {1, 2, 3, 4};
    float right[4] = {5, 6, 7, 8};
    float* buffers[2] = {left, right};
    int flags = 0;
    dsp->addAudio(2, buffers, 4, &flags, 0);
    dsp->idle();
    dsp->setContent("vfs:/Content/Piano");
    EXPECT_EQ(left[3], 4.0f);
    EXPECT_EQ(right[0], 5.0f);
    EXPECT_EQ(flags, 0);
    EXPECT_EQ(stringOf(dsp->patchProperty()), "");

    dsp->setEnabled(false);
    EXPECT_FALSE(dsp->enabled());
}

/// Stands for a loaded plug-in library; notes the thread it goes on.
struct LibraryProbe : qel::refcounted
{
    // Both pointers refer to locals of the test, which must outlive the probe even when its
    // release waits for the event loop. `goneOn` stays null where the thread doesn't matter.
    explicit LibraryProbe(bool* gone, std::thread::id* goneOn = nullptr) : m_gone(gone), m_goneOn(goneOn) {}
    ~LibraryProbe() override
    {
        *m_gone = true;
        if (m_goneOn)
            *m_goneOn = std::this_thread::get_id();
    }
    bool* m_gone;
    std::thread::id* m_goneOn;
};

TEST_F(vexaDSPTest, TheLibraryGoesOnlyAfterTheDspFromTheEventLoop)
{
    bool gone = false;
    {
        qel::refptr<LibraryProbe> library(new LibraryProbe(&gone));
        // Declared after `library`, so it is destroyed first. The test's own reference goes next,
        // and from the closing brace on only what the DSP left queued keeps the probe alive.
        qel::refptr<vexaDSP> dsp(new PlainDSP(nullptr, "DSP", map.get(), "Delay", nullptr));
        dsp->setLibrary(library.get());
        EXPECT_EQ(dsp->library(), library.get());
    }
    EXPECT_FALSE(gone) << "never inside the DSP's destructor, which runs in the library's code";
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(gone);
}

TEST_F(vexaDSPTest, ADspReleasedOnAnotherThreadLetsGoOfItsLibraryOnTheMainThread)
{
    bool gone = false;
    std::thread::id goneOn;
    qel::refptr<vexaDSP> dsp(new PlainDSP(nullptr, "DSP", nullptr, "Delay", nullptr));
    {
        qel::refptr<LibraryProbe> library(new LibraryProbe(&gone, &goneOn));
        dsp->setLibrary(library.get());
    }
    // The reference is moved, not copied, so the test keeps none and the last release really
    // happens on the other thread. `mutable` lets the lambda reset its capture.
    std::thread other([held = std::move(dsp)]() mutable { held.reset(); });
    // Joining first makes it well defined to read `gone` here, and ensures the release has
    // happened before the event loop runs.
    other.join();
    EXPECT_FALSE(gone);
    QCoreApplication::processEvents(); // the event loop wakes: the DSP goes, its library is queued
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(gone);
    // A default-constructed id stands for no thread, so equality also proves that the probe's
    // destructor ran.
    EXPECT_EQ(goneOn, std::this_thread::get_id());
}

/// Notes the thread its destructor runs on.
class ThreadNotingDSP : public PlainDSP
{
public:
    ThreadNotingDSP(qel::INode* parent, StateMap* map, std::thread::id* diedOn)
        : PlainDSP(parent, "DSP", map, "Delay", nullptr), m_diedOn(diedOn)
    {
    }
    // The most derived destructor runs first, so this notes the thread on which destruction
    // begins, before the base classes detach or release anything.
    ~ThreadNotingDSP() override { *m_diedOn = std::this_thread::get_id(); }

private:
    std::thread::id* m_diedOn;
};

// The audio thread drops the last reference of a DSP that hangs in the state
// tree and keeps a library: it neither allocates, frees nor takes a spin
// lock there. The DSP dies on the main thread once its event loop runs, and
// its library goes after it.
TEST_F(vexaDSPTest, ADspReleasedOnTheAudioThreadDiesOnTheMainThread)
{
    // Unlike the test before, the DSP has a parent and a map, so its destruction also involves the
    // tree and the Patch state, work that must not land on the audio thread.
    StateNode instrument(nullptr, "Piano", map.get(), false);
    std::thread::id diedOn;
    bool libraryGone = false;
    std::thread::id libraryGoneOn;
    qel::refptr<vexaDSP> dsp(new ThreadNotingDSP(&instrument, map.get(), &diedOn));
    {
        qel::refptr<LibraryProbe> library(new LibraryProbe(&libraryGone, &libraryGoneOn));
        dsp->setLibrary(library.get());
    }
    ASSERT_EQ(instrument.child("DSP"), dsp.get());

    // Starting at -1 makes the checks for 0 fail if the thread never stored its counts.
    long allocations = -1, frees = -1;
    // The counter runs on across tests, so only the difference over this release counts.
    const uint64_t blockingBefore = qel::blockingCallsOnRealTimeThreads();
    std::thread audio([&, held = std::move(dsp)]() mutable {
        qel::RealTimeScope realTime;
        // Counting starts inside the running thread, after the thread and its capture were set up,
        // and both results are read right after the reset, so they cover the release alone.
        varnel::test::CountAllocations count;
        held.reset();
        allocations = count.count();
        frees = count.frees();
    });
    audio.join();
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(frees, 0);
    const char* last = qel::lastBlockingCallOnRealTimeThread();
    EXPECT_EQ(qel::blockingCallsOnRealTimeThreads(), blockingBefore) << "last: " << (last ? last : "none");

    // Two rounds, as above: the first destroys the DSP, which queues its library's release, and
    // the second delivers that. `diedOn` and the library variables are written here, so they must
    // still be in scope.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(diedOn, std::this_thread::get_id());
    EXPECT_EQ(instrument.child("DSP"), nullptr);
    EXPECT_TRUE(libraryGone);
    EXPECT_EQ(libraryGoneOn, std::this_thread::get_id());
}

} // namespace
