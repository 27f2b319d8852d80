// The DSP plug-in factory against real plug-in files copied into temporary
// plug-in folders: loading order, files that are not plug-ins or offer no
// creator, names claimed twice, creation by type name, and when libraries
// are unloaded (checked in the process's memory map).
#include "vexaDSPFactory/vexaDSPFactory.h"

#include "vexaDSPAPI/vexaDSP.h"

#include "K7Engine/qelPluginInterfaces.h"
#include "K7Engine/qvStreamInfo.h"
#include "StateMap/StateNode.h"
#include "StateMap/StateTranslator/ChildListTranslator.h"
#include "StateMap/StateTranslator/DoubleTranslator.h"
#include "StateMap/StateTranslator/IntegerTranslator.h"
#include "StateMap/StateTranslator/StringTranslator.h"
#include "StateMap/TranslatorFactory.h"

#include "TestSupport/MessageCapture.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtPlugin>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

// Qt's macro has to stand at global scope, since inside the unnamed namespace it would declare a
// different symbol from the one the plug-in defines. The types "Broken" and "Builtin" that a fresh
// factory lists below need no plug-in folder.
Q_IMPORT_PLUGIN(StaticTestCreator)

namespace {

using varnel::test::MessageCapture;

/// True while the file is mapped into this process.
bool isMapped(const QString& file)
{
    // The kernel lists resolved paths, so symbolic links in the temporary path must be resolved
    // first. A file that does not exist gives an empty path, and without the check below an empty
    // suffix would match the first line read. The file must therefore still be on disk when this
    // is asked.
    const std::string path = QFileInfo(file).canonicalFilePath().toStdString();
    if (path.empty())
        return false;
    // Linux only: where this file cannot be opened, the loop ends at once and the answer is false.
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        // The path is the last field of a line, so a match at the end is enough. The size check
        // comes first because the subtraction would wrap around on a line shorter than the path.
        if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0)
            return true;
    }
    return false;
}

// A null property or one of another type gives "<no string>", so a wrong state shows up as a
// failed comparison instead of a crash.
QString stringOf(Property* p)
{
    auto* t = p ? qobject_cast<StringTranslator*>(p->translator()) : nullptr;
    return t ? t->string() : QStringLiteral("<no string>");
}

class vexaDSPFactoryTest : public ::testing::Test
{
protected:
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs without its folder.
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    /// Copies a built plug-in to `name` below the temporary folder.
    QString install(const char* built, const QString& name)
    {
        const QString target = dir.filePath(name);
        // QFile::copy neither creates folders nor overwrites a file, so the folder is made first
        // and each target name can be installed once per test.
        QDir().mkpath(QFileInfo(target).path());
        EXPECT_TRUE(QFile::copy(QString::fromUtf8(built), target)) << built << " -> " << target.toStdString();
        return target;
    }
    QString folder(const QString& name)
    {
        QDir().mkpath(dir.filePath(name));
        return dir.filePath(name);
    }
    /// The "Maker" state of a fresh DSP of `type`, or "<none>".
    QString makerOf(vexaDSPFactory* factory, const QString& type)
    {
        qel::refptr<vexaDSP> dsp(factory->createDSP(nullptr, "DSP", map.get(), type, nullptr));
        // The state is read while the DSP is alive, by the DSP's own path, since it was created
        // without a parent.
        const QString maker = dsp ? stringOf(map->property(dsp->path() + "/Maker").get()) : QStringLiteral("<none>");
        dsp.reset();
        // Lets go of the library the DSP held.
        QCoreApplication::sendPostedEvents();
        return maker;
    }

    // Members are destroyed in reverse order: the map before the translators it was built with,
    // and the temporary folder last. Whatever a test body holds, factories and DSPs included, is
    // gone before any of them.
    varnel::test::TempDir dir;
    qel::refptr<TranslatorFactory> translators{new TranslatorFactory};
    qel::refptr<StateMap> map{new StateMap(translators.get())};
};

TEST_F(vexaDSPFactoryTest, CreatorsLinkedIntoTheProgramComeFirst)
{
    qel::refptr<vexaDSPFactory> factory(new vexaDSPFactory);
    EXPECT_EQ(factory->dspTypes(), (QStringList{"Broken", "Builtin"}));
    EXPECT_EQ(makerOf(factory.get(), "Builtin"), "Static");
    qel::refptr<vexaDSP> dsp(factory->createDSP(nullptr, "DSP", map.get(), "Builtin", nullptr));
    EXPECT_EQ(dsp->library(), nullptr) << "no library to keep loaded";

    // Capturing starts here so that the count below covers the failing creation alone. The factory
    // turns the creator's exception into a null result and one message that carries the
    // exception's text.
    MessageCapture log;
    EXPECT_EQ(factory->createDSP(nullptr, "DSP", map.get(), "Broken", nullptr), nullptr);
    ASSERT_EQ(log.messages().size(), 1);
    EXPECT_EQ(log.messages()[0], "The creator of \"Broken\" failed: call to empty boost::function");

    // The cast by name must give the address of the refcounted base, which need not be the address
    // of the factory itself. Hence the static_cast before both sides are compared as void
    // pointers.
    EXPECT_EQ(factory->qt_metacast("qel::refcounted"), static_cast<void*>(static_cast<qel::refcounted*>(factory.get())));
    EXPECT_STREQ(factory->metaObject()->className(), "vexaDSPFactory");
}

TEST_F(vexaDSPFactoryTest, AFolderLoadsInCaseInsensitiveOrderAndSkipsWhatIsNoCreator)
{
    // Byte order would load B.plugin first and give it "Reverb".
    const QString a = install(VEXA_TEST_CREATOR_A, "plugins/a.plugin");
    const QString b = install(VEXA_TEST_CREATOR_B, "plugins/B.plugin");
    const QString other = install(VEXA_TEST_OTHER_PLUGIN, "plugins/Other.plugin");
    const QString text = dir.writeFile("plugins/x.plugin", "not a library\n");
    dir.writeFile("plugins/readme.txt", "not a plug-in either\n");
    const QString plugins = dir.filePath("plugins");

    qel::refptr<vexaDSPFactory> factory(new vexaDSPFactory);
    {
        MessageCapture log;
        EXPECT_TRUE(factory->addPluginPath(plugins));
        // Fatal, because the lines below index into the list. The order follows loading: a.plugin
        // adds "Delay" and "Reverb" silently, B.plugin then repeats "Builtin" and "Reverb", and
        // Other and x give one message each.
        ASSERT_EQ(log.messages().size(), 4) << log.messages().join("\n").toStdString();
        EXPECT_EQ(log.messages()[0], "Duplicate entry found in creator! ( \"Builtin\" ) skipping.");
        EXPECT_EQ(log.messages()[1], "Duplicate entry found in creator! ( \"Reverb\" ) skipping.");
        EXPECT_EQ(log.messages()[2], QString("No DSP creator in \"%1\"").arg(plugins + "/Other.plugin"));
        // Just the start is compared, as the rest is the library loader's own wording.
        EXPECT_TRUE(log.messages()[3].startsWith(QString("Couldn't load \"%1\" , error: \"").arg(plugins + "/x.plugin")))
            << log.messages()[3].toStdString();
        EXPECT_TRUE(log.matching({"readme"}).isEmpty());
    }
    EXPECT_EQ(factory->dspTypes(), (QStringList{"Broken", "Builtin", "Chorus", "Delay", "Reverb"}));
    EXPECT_EQ(makerOf(factory.get(), "Reverb"), "CreatorA") << "the first loaded keeps the name";
    EXPECT_EQ(makerOf(factory.get(), "Delay"), "CreatorA");
    EXPECT_EQ(makerOf(factory.get(), "Chorus"), "CreatorB") << "the second plug-in's other names stay available";
    EXPECT_EQ(makerOf(factory.get(), "Builtin"), "Static");

    EXPECT_TRUE(isMapped(a));
    EXPECT_TRUE(isMapped(b));
    EXPECT_TRUE(isMapped(other)) << "a library without the interface stays loaded";
    EXPECT_FALSE(isMapped(text));

    // Each makerOf call above has released its DSP and run the posted events, so the factory is
    // the last holder of these libraries.
    factory.reset();
    EXPECT_FALSE(isMapped(a));
    EXPECT_FALSE(isMapped(b));
    EXPECT_FALSE(isMapped(other));
}

TEST_F(vexaDSPFactoryTest, AFileNameLoadsOnceAcrossFoldersAndRescans)
{
    // Two different plug-ins share one file name, so the types listed at the end tell which of
    // them was loaded.
    const QString first = install(VEXA_TEST_CREATOR_A, "one/Twin.plugin");
    const QString second = install(VEXA_TEST_CREATOR_B, "two/Twin.plugin");

    qel::refptr<vexaDSPFactory> factory(new vexaDSPFactory);
    MessageCapture log;
    EXPECT_TRUE(factory->addPluginPath(dir.filePath("one")));
    EXPECT_TRUE(factory->addPluginPath(dir.filePath("one")));
    EXPECT_TRUE(factory->addPluginPath(dir.filePath("two")));
    // Loading the first file again would have reported its names as duplicates, so silence shows
    // that the rescan and the second folder were both passed over.
    EXPECT_TRUE(log.messages().isEmpty()) << log.messages().join("\n").toStdString();
    EXPECT_TRUE(isMapped(first));
    EXPECT_FALSE(isMapped(second));
    EXPECT_EQ(factory->dspTypes(), (QStringList{"Broken", "Builtin", "Delay", "Reverb"}));

    EXPECT_EQ(factory->createDSP(nullptr, "DSP", map.get(), "Chorus", nullptr), nullptr);
    EXPECT_EQ(factory->createDSP(nullptr, "DSP", map.get(), "delay", nullptr), nullptr) << "names are exact";
    // The log has been open since before the first folder, so the whole list must be these two
    // messages.
    EXPECT_EQ(log.messages(), (QStringList{"There is no creator for this type: \"Chorus\"",
                                      "There is no creator for this type: \"delay\""}));
}

TEST_F(vexaDSPFactoryTest, ABundleDirectoryLoadsTheLibraryInside)
{
    // The library inside a bundle has no extension. It is the directory that carries the ".plugin"
    // name.
    const QString inner = install(VEXA_TEST_CREATOR_B, "bundles/Voices.plugin/Contents/MacOS/Voices");
    qel::refptr<vexaDSPFactory> factory(new vexaDSPFactory);
    EXPECT_TRUE(factory->addPluginPath(dir.filePath("bundles")));
    EXPECT_TRUE(isMapped(inner));
    EXPECT_EQ(makerOf(factory.get(), "Chorus"), "CreatorB");
}

TEST_F(vexaDSPFactoryTest, AFolderThatCannotBeReadIsRefused)
{
    const QString file = dir.writeFile("plain.txt", "x");
    // A missing folder, a plain file and an empty path.
    QStringList cases{dir.filePath("missing"), file, QString()};
    const QString locked = folder("locked");
    install(VEXA_TEST_CREATOR_A, "locked/Locked.plugin");
    // The permissions go after the plug-in is copied in, as nothing could be written there
    // afterwards.
    QFile::setPermissions(locked, QFileDevice::Permissions());
    if (::geteuid() != 0) // root reads it all the same
        cases << locked;

    qel::refptr<vexaDSPFactory> factory(new vexaDSPFactory);
    for (const QString& path : cases) {
        MessageCapture log;
        EXPECT_FALSE(factory->addPluginPath(path)) << path.toStdString();
        EXPECT_EQ(log.messages(), QStringList{QString("Plug-in folder missing or unreadable: \"%1\"").arg(path)});
    }
    // Without its permissions the folder could not be listed or emptied when the temporary folder
    // is cleaned up.
    QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    EXPECT_EQ(factory->dspTypes(), (QStringList{"Broken", "Builtin"}));
}

/// Hears one state from the program's side.
struct Listener : Property::Observer
{
    void stateChanged(Property* p) override
    {
        if (auto* t = qobject_cast<IntegerTranslator*>(p->translator()))
            heard.push_back(t->value());
    }
    std::vector<int> heard;
};

TEST_F(vexaDSPFactoryTest, WholePathLoadCreateObserveRelease)
{
    const QString library = install(VEXA_TEST_CREATOR_A, "plugins/Voice.plugin");
    qel::refptr<vexaDSPFactory> factory(new vexaDSPFactory);
    ASSERT_TRUE(factory->addPluginPath(dir.filePath("plugins")));

    // The nodes and the stream information are declared before the DSP, so if an assertion leaves
    // the test early, the DSP is destroyed before its parent.
    StateNode client(nullptr, "Client", map.get(), false);
    StateNode instrument(&client, "Inst1", map.get(), true);
    qvStreamInfo info;
    qel::refptr<vexaDSP> dsp(factory->createDSP(&instrument, "DSP", map.get(), "Delay", &info));
    ASSERT_TRUE(dsp);
    EXPECT_EQ(dsp->typeName(), "Delay");
    EXPECT_TRUE(dsp->enabled());
    EXPECT_NE(dsp->library(), nullptr);
    EXPECT_EQ(instrument.child("DSP"), dsp.get());
    const QStringList names = ChildListTranslator::namesOf(instrument.childrenProperty()->state());
    ASSERT_TRUE(names.contains("DSP"));
    EXPECT_STREQ(instrument.childList()->childTypeAt(names.indexOf("DSP")), "Delay");
    EXPECT_TRUE(map->hasProperty("/Client/Inst1/DSP/Patch"));

    // The plug-in's engine module accepts the program's stream information.
    EXPECT_TRUE(dsp->prepare(&info));
    EXPECT_FALSE(dsp->prepare(nullptr));

    // Program code drives one state of the DSP and observes another.
    qel::refptr<Property> gain = map->property("/Client/Inst1/DSP/Gain");
    qel::refptr<Property> rendered = map->property("/Client/Inst1/DSP/Rendered");
    Listener listener;
    // With false here the listener is not told the current value, so `heard` stays empty until
    // idle publishes.
    rendered->addObserver(&listener, false);
    // This reaches TestDSP::stateChanged, which stores the gain for process to read. 0.5 is exact
    // in float and double, so the samples can be compared for equality.
    qobject_cast<DoubleTranslator*>(gain->translator())->setValue(0.5);

    float left[8] = {};
    float right[8] = {};
    float* out[2] = {left, right};
    // Both bits start set so that process has to clear them, which leaves 0.
    unsigned flags = qelPlugin::OutputSilent | qelPlugin::ClearOutputs;
    dsp->process(0, nullptr, 2, out, 8, &flags, 0);
    EXPECT_EQ(left[0], 0.5f);
    EXPECT_EQ(right[7], 0.5f);
    EXPECT_EQ(flags, 0u);
    EXPECT_TRUE(listener.heard.empty()) << "published at idle, not from process";
    dsp->idle();
    // Frames count once per call and not per channel: 8 frames on 2 outputs give 8, not 16.
    EXPECT_EQ(listener.heard, std::vector<int>{8});

    dsp->setContent("vfs:/Content/Voices");
    dsp->setPatch("Bright");
    EXPECT_EQ(stringOf(map->property("/Client/Inst1/DSP/Content").get()), "vfs:/Content/Voices");
    EXPECT_EQ(stringOf(dsp->patchProperty()), "Bright");
    // `rendered` keeps the property alive beyond the listener, which is destroyed first, so the
    // listener has to leave it here.
    rendered->removeObserver(&listener);

    dsp.reset();
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(instrument.child("DSP"), nullptr);
    EXPECT_FALSE(ChildListTranslator::namesOf(instrument.childrenProperty()->state()).contains("DSP"));
    EXPECT_TRUE(isMapped(library)) << "the factory still holds it";
    // The creator's names live in the plug-in's own data; the list the
    // program was given outlives the library.
    const QStringList types = factory->dspTypes();
    factory.reset();
    EXPECT_FALSE(isMapped(library)) << "no DSP left: unloaded with the factory";
    EXPECT_EQ(types, (QStringList{"Broken", "Builtin", "Delay", "Reverb"}));
}

TEST_F(vexaDSPFactoryTest, ALibraryOutlivesTheFactoryUntilItsLastDspIsGone)
{
    const QString library = install(VEXA_TEST_CREATOR_A, "plugins/Voice.plugin");
    qel::refptr<vexaDSPFactory> factory(new vexaDSPFactory);
    ASSERT_TRUE(factory->addPluginPath(dir.filePath("plugins")));
    qel::refptr<vexaDSP> dsp(factory->createDSP(nullptr, "DSP", map.get(), "Reverb", nullptr));
    ASSERT_TRUE(dsp);
    {
        MessageCapture log;
        factory.reset();
        EXPECT_EQ(log.matching({"stays loaded until the DSP objects made from it are gone"}).size(), 1)
            << log.messages().join("\n").toStdString();
    }
    ASSERT_TRUE(isMapped(library));

    float mono[4] = {};
    float* out[1] = {mono};
    unsigned flags = 0;
    dsp->process(0, nullptr, 1, out, 4, &flags, 0);
    dsp->idle();
    // 1.0 is the initial gain, as this test does not set the state.
    EXPECT_EQ(mono[3], 1.0f) << "the plug-in's code still runs";

    dsp.reset();
    EXPECT_TRUE(isMapped(library)) << "not from inside the DSP's own destructor";
    QCoreApplication::sendPostedEvents();
    EXPECT_FALSE(isMapped(library));
}

/// The parent of a DSP under test. A DSP leaves its parent inside its own
/// destructor chain, after vexaDSP's destructor and before the plug-in's code
/// has returned: once armed, this parent holds a thread other than the main
/// thread right there until the test lets it go.
class HoldingParent : public StateNode
{
public:
    using StateNode::StateNode;
    bool removeChild(qel::INode* child) override
    {
        // The main thread must pass, since it is the one that sets `resume` and would wait for
        // itself. The exchange disarms the parent, so one removal is held per arming.
        if (std::this_thread::get_id() != m_mainThread && armed.exchange(false)) {
            held = true;
            while (!resume.load())
                std::this_thread::yield();
        }
        return StateNode::removeChild(child);
    }
    using StateNode::removeChild;

    std::atomic<bool> armed{false};
    std::atomic<bool> held{false};
    std::atomic<bool> resume{false};

private:
    // Taken at construction, so the object has to be created on the main thread.
    const std::thread::id m_mainThread = std::this_thread::get_id();
};

// The last reference of a plug-in's DSP drops on another thread while the
// main thread's event loop runs on: the plug-in's library stays mapped until
// the DSP's destructor chain, which runs in that library's code, has
// returned, and it is unloaded after that.
TEST_F(vexaDSPFactoryTest, ALibraryStaysWhileADspDestructorRunsOnAnotherThread)
{
    const QString library = install(VEXA_TEST_CREATOR_A, "plugins/Voice.plugin");
    qel::refptr<vexaDSPFactory> factory(new vexaDSPFactory);
    ASSERT_TRUE(factory->addPluginPath(dir.filePath("plugins")));
    StateNode client(nullptr, "Client", map.get(), false);
    HoldingParent parent(&client, "Inst1", map.get(), true);
    qel::refptr<vexaDSP> dsp(factory->createDSP(&parent, "DSP", map.get(), "Reverb", nullptr));
    ASSERT_TRUE(dsp);
    {
        MessageCapture quiet; // the factory says the library stays for the DSP
        factory.reset();
    }
    ASSERT_TRUE(isMapped(library));

    parent.armed = true;
    std::atomic<bool> released{false};
    // The reference moves into the lambda, leaving `dsp` empty, so the reset on this thread drops
    // the last one. `released` is set once the whole destructor chain has returned.
    std::thread other([&released, held = std::move(dsp)]() mutable {
        held.reset();
        released = true;
    });
    // Waiting for `released` as well ends the loop if the destructor runs through without being
    // held.
    while (!parent.held.load() && !released.load()) {
        QCoreApplication::processEvents();
        std::this_thread::yield();
    }
    // Whatever is held or pending, the event loop runs now.
    QCoreApplication::processEvents();
    // If an unload were already posted, it would be delivered here, with the destructor still
    // held.
    QCoreApplication::sendPostedEvents();
    // Sampled before `resume`, because afterwards the library may rightly go. The result is
    // checked after the join, so the thread is finished either way.
    const bool mappedWhileHeld = !parent.held.load() || isMapped(library);
    parent.resume = true;
    other.join();
    EXPECT_TRUE(mappedWhileHeld) << "unloaded under a destructor still running in it";

    // After the join the destructor has returned, and the unload can run from the main thread's
    // events.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(parent.child("DSP"), nullptr);
    EXPECT_FALSE(isMapped(library)) << "unloaded once the DSP is gone";
}

} // namespace
