// MIDI learn as the program runs it: the "MidiLearn" node and its states,
// the hint of an unassigned control (a presenter that answers as the test
// says, a clock the test moves), and the learnable controller that the
// factory gives a device no personality names, running the repository's
// generic personality: learning a knob, an encoder and a button from the
// device's port, what a learned control then sends the personality (and
// the state it was learned for), the mapping file written, read at the
// next start and deleted by a reset; files that are no regular files and
// targets no learned control may drive refused. And the hand-over between
// the MIDI thread and the GUI thread, held at its bad moments.
#include "FifoRescue.h"
#include "HeldThread.h"
#include "TactilinkRig.h"

#include "controller/Tactilink/Controls.h"
#include "controller/Tactilink/MappingFolder.h"
#include "controller/Tactilink/MidiLearn.h"
#include "controller/Tactilink/StatePaths.h"
#include "controller/Tactilink/TactilinkLearnableController.h"
#include "Support/PropertyValues.h"

#include "StateMap/StateTranslator/NormalizedFloatTranslator.h"
#include "TestSupport/EventWait.h"
#include "TestSupport/JoinedThread.h"
#include "TestSupport/MessageCapture.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QUrl>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <tuple>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tactilinkTest;

namespace midilearntest {

using Entries = std::vector<TactilinkLearnableController::MidiLearnEntry>;
using qel::Tactilink::MappingFolder;
using LearnPoint = TactilinkLearnableController::LearnPoint;

/// Shows nothing: keeps each hint's answer for the test to give.
class FakeHint : public MidiLearnHint
{
public:
    void show(const QString& title, const QString& text, const QString& dontShowAgain, const QString& ok,
              Answer answer) override
    {
        ++shown;
        lastTitle = title;
        lastText = text;
        buttons = QStringList{dontShowAgain, ok};
        pending = std::move(answer);
    }
    void answer(Choice choice)
    {
        Answer taken = std::move(pending);
        pending = nullptr;
        taken(choice);
    }

    int shown = 0;
    QString lastTitle;
    QString lastText;
    QStringList buttons;
    Answer pending;
};

/// The user's settings in a folder of the test's own.
struct OwnSettings
{
    OwnSettings() { QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder.path()); }
    varnel::test::TempDir folder;
};

/// The client's "MidiLearn" node and the factory with the repository's
/// personalities, on one state map, with a user data folder of their own.
struct LearnRig
{
    LearnRig()
    {
        tactilinkTest::loadAndWait(*factoryRig.factory, VARNEL_SOURCE_CONTENT "/Devices/Personalities");
        makeNode();
        device = makeDevice("Keys 49", "Keys 49", {"Keys 49 In"}, {"Keys 49 Out"});
    }
    ~LearnRig()
    {
        controller = nullptr;
        node = nullptr;
    }

    void makeNode()
    {
        node = nullptr;
        node = new MidiLearn(&factoryRig.client, map, user.path());
        node->setHintPresenter(hint);
        node->setClock([this] { return clock; });
        factoryRig.factory->setMappingFolder(node->mappingFolder());
    }
    /// The controller the factory makes for the device, active.
    void makeController()
    {
        controller = nullptr;
        qel::refptr<MIDIKeyboardController> made = factoryRig.create(device.get());
        controller = qobject_cast<TactilinkLearnableController*>(made.get());
        ASSERT_TRUE(controller) << "a device no personality names is learnable";
        controller->activate();
    }
    Property* state(const char* name) const { return map->property(std::string("/Client/MidiLearn/") + name).get(); }
    void learn(int index) { controllers::setInteger(state("MidiLearnControlIndex"), index); }
    /// `batch` from the device's port, on this thread.
    std::vector<Bytes> send(const std::vector<Bytes>& batch)
    {
        std::vector<qelMidiMessage> messages;
        for (const Bytes& bytes : batch)
            messages.emplace_back(bytes.data(), int(bytes.size()));
        controller->processMidiMessages(device->midiInPorts().at(0).get(), int32_t(messages.size()),
                                        messages.data());
        std::vector<Bytes> after;
        for (const qelMidiMessage& message : messages)
            after.push_back(message.bytes);
        return after;
    }
    std::vector<Bytes> turn(uint8_t cc, std::vector<uint8_t> values, uint8_t channel = 0)
    {
        std::vector<Bytes> batch;
        for (uint8_t value : values)
            batch.push_back({uint8_t(0xB0 | channel), cc, value});
        return send(batch);
    }
    QString mapFile() const { return user.path() + "/Custom Mapping/Keys 49.map"; }
    QString targetsFile() const { return user.path() + "/Custom Mapping/Keys 49.targets"; }
    /// A state that a learned control may drive, as the program has it.
    qel::refptr<Property> makeTarget(const char* path, float value = 0.0f)
    {
        return map->createProperty(path,
                                   NormalizedFloatTranslator::createInitialState(value, value, 0.0f, 1.0f, 0.01f, "%.2f",
                                                                                 NormalizedCurve::Linear),
                                   true);
    }
    QByteArray fileBytes() const
    {
        QFile file(mapFile());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<no file>");
    }
    /// Keeps what the personality's control `name` hears from now on.
    void listen(const char* name)
    {
        auto* control = controller->root()->findChild<Scripted::Control*>(name);
        ASSERT_TRUE(control) << name;
        std::vector<int>* values = &m_heard[name];
        QObject::connect(control, &Scripted::Control::valueChangedFromDevice,
                         [values](int value) { values->push_back(value); });
    }
    /// What the control `name` heard since listen.
    std::vector<int> heard(const char* name)
    {
        QCoreApplication::processEvents();
        return m_heard[name];
    }

    OwnSettings settings;
    varnel::test::TempDir user;
    FactoryRig factoryRig;
    StateMap* map = factoryRig.map.get();
    std::shared_ptr<FakeHint> hint = std::make_shared<FakeHint>();
    int64_t clock = 1000;
    qel::refptr<MidiLearn> node;
    qel::refptr<qelIdentifiedDevice> device;
    qel::refptr<TactilinkLearnableController> controller;

private:
    std::map<std::string, std::vector<int>> m_heard;
};

TEST(MidiLearnNode, ItsStatesStartAfreshAndALearnedControlClearsTheRequest)
{
    LearnRig rig;
    EXPECT_EQ(controllers::text(rig.state("MidiLearnPropertyPath")), "");
    EXPECT_EQ(controllers::integer(rig.state("MidiLearnControlIndex")), 0);
    for (const char* name : {"MidiLearnFinished", "ResetMidiLearnMapping", "UnmappedMessageReceived", "MidiLearnAvailable"})
        EXPECT_FALSE(controllers::isOn(rig.state(name))) << name;

    controllers::setText(rig.state("MidiLearnPropertyPath"), "/Client/Mixer/Master/Volume");
    rig.learn(4);
    int finishedChanges = 0;
    struct Watch : Property::Observer
    {
        int* changes;
        void stateChanged(Property*) override { ++*changes; }
    } watch;
    watch.changes = &finishedChanges;
    rig.state("MidiLearnFinished")->addObserver(&watch, false);
    controllers::setOn(rig.state("MidiLearnFinished"), true);
    EXPECT_EQ(finishedChanges, 2) << "on, then off again";
    EXPECT_FALSE(controllers::isOn(rig.state("MidiLearnFinished")));
    EXPECT_EQ(controllers::text(rig.state("MidiLearnPropertyPath")), "");
    EXPECT_EQ(controllers::integer(rig.state("MidiLearnControlIndex")), 0);
    rig.state("MidiLearnFinished")->removeObserver(&watch);
}

TEST(MidiLearnNode, AHintAtMostEveryFiveSecondsAndNeverWhileOneIsOpen)
{
    LearnRig rig;
    Property* unmapped = rig.state("UnmappedMessageReceived");
    controllers::setOn(unmapped, true);
    EXPECT_EQ(rig.hint->shown, 1);
    EXPECT_FALSE(controllers::isOn(unmapped)) << "answered at once: the box does not wait";
    EXPECT_EQ(rig.hint->lastTitle, "MIDI Learn");
    EXPECT_TRUE(rig.hint->lastText.startsWith("This control is not assigned yet.")) << rig.hint->lastText.toStdString();
    EXPECT_EQ(rig.hint->buttons, (QStringList{"Don't show this message again", "OK"}));

    rig.clock += 60;
    controllers::setOn(unmapped, true);
    EXPECT_EQ(rig.hint->shown, 1) << "not while the box is open";
    EXPECT_FALSE(controllers::isOn(unmapped));

    rig.hint->answer(MidiLearnHint::Choice::Ok);
    rig.clock += 3;
    controllers::setOn(unmapped, true);
    EXPECT_EQ(rig.hint->shown, 1) << "3 s after the box closed";
    EXPECT_FALSE(controllers::isOn(unmapped));
    rig.clock += 3;
    controllers::setOn(unmapped, true);
    EXPECT_EQ(rig.hint->shown, 2) << "6 s after";
    EXPECT_TRUE(MidiLearn::readHintSetting());
}

// The hint links the User Guide that the program ships: a help page of the
// skin (the content is "vfs:/" in the program, the repository's content
// folder here), not a file beside the program.
TEST(MidiLearnNode, TheHintLinksTheShippedUserGuide)
{
    LearnRig rig;
    controllers::setOn(rig.state("UnmappedMessageReceived"), true);
    ASSERT_EQ(rig.hint->shown, 1);
    const QRegularExpressionMatch link =
        QRegularExpression(QStringLiteral("<a href=\"([^\"]+)\">User Guide</a>")).match(rig.hint->lastText);
    ASSERT_TRUE(link.hasMatch()) << rig.hint->lastText.toStdString();
    const QUrl url(link.captured(1));
    const QString inContent = url.toLocalFile();
    ASSERT_TRUE(url.isLocalFile() && inContent.startsWith("/vfs:/")) << url.toString().toStdString();
    EXPECT_TRUE(QFileInfo(VARNEL_SOURCE_CONTENT + inContent.mid(5)).isFile()) << inContent.toStdString();
    EXPECT_TRUE(inContent.startsWith("/vfs:/UI/AppSkin/Help/")) << "a page of the skin's help";
}

TEST(MidiLearnNode, DontShowHoldsForThisRunAndTheNext)
{
    LearnRig rig;
    Property* unmapped = rig.state("UnmappedMessageReceived");
    controllers::setOn(unmapped, true);
    rig.hint->answer(MidiLearnHint::Choice::DontShowAgain);
    EXPECT_FALSE(MidiLearn::readHintSetting());
    rig.clock += 60;
    controllers::setOn(unmapped, true);
    EXPECT_EQ(rig.hint->shown, 1);
    EXPECT_TRUE(controllers::isOn(unmapped)) << "without hints the flag is left as it is";

    rig.makeNode();
    EXPECT_FALSE(rig.node->showsHint());
    controllers::setOn(rig.state("UnmappedMessageReceived"), false);
    controllers::setOn(rig.state("UnmappedMessageReceived"), true);
    EXPECT_EQ(rig.hint->shown, 1) << "a new node, as at the next start";
}

// An answer that comes after the node went is dropped.
TEST(MidiLearnNode, AnAnswerAfterTheNodeWentIsDropped)
{
    LearnRig rig;
    controllers::setOn(rig.state("UnmappedMessageReceived"), true);
    rig.node = nullptr;
    rig.hint->answer(MidiLearnHint::Choice::DontShowAgain);
    EXPECT_TRUE(MidiLearn::readHintSetting());
}

// A reset with no learnable controller active is answered all the same,
// so the next request is heard.
TEST(MidiLearnNode, AResetWithNoLearnableControllerActiveIsSetBack)
{
    LearnRig rig;
    rig.makeController();
    rig.controller->deactivate();
    Property* reset = rig.state("ResetMidiLearnMapping");
    controllers::setOn(reset, true);
    EXPECT_FALSE(controllers::isOn(reset));
}

struct LearnCase
{
    const char* what;
    int index;
    uint8_t cc;
    std::vector<uint8_t> values;
    /// The batch's message that decides (1-based).
    size_t decidedAt;
    uint8_t type;
};

// Learning from the device's port: the entry, the file, the states.
TEST(LearnableController, KnobsEncodersAndButtonsAreLearned)
{
    const LearnCase cases[] = {
        {"knob", 3, 20, {0, 1, 2}, 1, 0},
        {"encoder", 3, 30, std::vector<uint8_t>(70, 1), 70, 1},
        {"button", 11, 40, {127, 0}, 1, 0},
    };
    for (const LearnCase& c : cases) {
        LearnRig rig;
        rig.makeController();
        EXPECT_TRUE(controllers::isOn(rig.state("MidiLearnAvailable")));
        rig.learn(c.index);
        std::vector<Bytes> batch;
        for (uint8_t value : c.values)
            batch.push_back({0xB2, c.cc, value});
        rig.send(batch);
        EXPECT_EQ(rig.controller->entries(), (Entries{{c.index, c.cc, 2, c.type}})) << c.what;
        EXPECT_EQ(rig.controller->learningIndex(), 0) << c.what;
        EXPECT_EQ(controllers::integer(rig.state("MidiLearnControlIndex")), c.index)
            << c.what << ": reported at the next idle, not from the MIDI thread";
        rig.controller->idle();
        EXPECT_EQ(controllers::integer(rig.state("MidiLearnControlIndex")), 0) << c.what;
        EXPECT_FALSE(controllers::isOn(rig.state("MidiLearnFinished"))) << c.what;
        QByteArray record;
        record.append(char(c.index)).append(char(c.cc)).append(char(2)).append(char(c.type));
        EXPECT_EQ(rig.fileBytes(), record) << c.what;
    }
}

TEST(LearnableController, AButtonLearnedAsElevenArrivesAsController117)
{
    LearnRig rig;
    rig.makeController();
    rig.learn(11);
    rig.turn(40, {127});
    rig.controller->idle();
    rig.listen("control11");
    EXPECT_EQ(rig.turn(40, {127, 0}), (std::vector<Bytes>{{}, {}})) << "the program's, not the instrument's";
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return rig.heard("control11").size() == 2; }, 5000));
    EXPECT_EQ(rig.heard("control11"), (std::vector<int>{127, 0}));
}

TEST(LearnableController, LearnedRelativeControlsArriveAsAbsoluteValues)
{
    LearnRig rig;
    rig.makeController();
    rig.controller->setEntries({{1, 20, 0, 2}, {9, 7, 0, 1}});
    rig.listen("control1");
    rig.listen("control9");
    rig.turn(20, {65, 63, 64});
    rig.turn(7, {1, 127});
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return rig.heard("control9").size() == 2; }, 5000));
    EXPECT_EQ(rig.heard("control1"), (std::vector<int>{127, 63, 127}));
    EXPECT_EQ(rig.heard("control9"), (std::vector<int>{126, 62}));
}

// While learning, the personality hears no control change, notes still
// play; a cancelled learning learns nothing.
TEST(LearnableController, LearningHoldsBackControlChangesAndCancelStopsIt)
{
    LearnRig rig;
    rig.makeController();
    rig.controller->setEntries({{1, 20, 0, 0}});
    rig.listen("control1");
    rig.learn(2);
    std::vector<int> notes;
    QObject::connect(rig.controller.get(), &MIDIKeyboardController::noteOn,
                     [&](int note, int) { notes.push_back(note); });
    rig.send({{0xB0, 20, 65}, {0x90, 60, 100}, {0xB0, 30, 1}});
    EXPECT_TRUE(rig.heard("control1").empty());
    EXPECT_EQ(notes, std::vector<int>{60});
    rig.learn(0);
    rig.turn(30, std::vector<uint8_t>(80, 1));
    rig.controller->idle();
    EXPECT_EQ(rig.controller->entries(), (Entries{{1, 20, 0, 0}}));
    EXPECT_FALSE(QFile::exists(rig.mapFile()));
}

TEST(LearnableController, AnUnassignedControlRaisesTheHintOncePerControl)
{
    LearnRig rig;
    rig.makeController();
    rig.turn(50, {1});
    rig.controller->idle();
    EXPECT_EQ(rig.hint->shown, 1);
    rig.hint->answer(MidiLearnHint::Choice::Ok);
    rig.clock += 10;
    rig.turn(50, {2});
    rig.controller->idle();
    EXPECT_EQ(rig.hint->shown, 1) << "the same control again";
    rig.turn(51, {2});
    rig.controller->idle();
    EXPECT_EQ(rig.hint->shown, 2) << "another control";
}

// Learned with a state named: the control drives that state from then on.
TEST(LearnableController, ALearnedControlDrivesTheStateItWasLearnedFor)
{
    LearnRig rig;
    const qel::refptr<Property> volume = rig.map->createProperty(
        "/Client/Mixer/Master/Volume", NormalizedFloatTranslator::createInitialState(0.0f, 0.0f, 0.0f, 1.0f, 0.01f, "%.2f", NormalizedCurve::Linear), true);
    rig.makeController();
    controllers::setText(rig.state("MidiLearnPropertyPath"), "/Client/Mixer/Master/Volume");
    rig.learn(1);
    rig.turn(20, {0});
    rig.controller->idle();
    EXPECT_EQ(rig.controller->target(1), "/Client/Mixer/Master/Volume");
    EXPECT_EQ(controllers::text(rig.state("MidiLearnPropertyPath")), "");
    rig.turn(20, {127});
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return controllers::normalized(volume.get()) > 0.99f; }, 5000));
    // The control is bound to it: the state's changes come back to it.
    QSignalSpy fromApp(rig.controller->control(1), &Scripted::Control::valueChangedFromApp);
    controllers::setNormalized(volume.get(), 0.0f);
    ASSERT_EQ(fromApp.count(), 1);
    EXPECT_EQ(fromApp.at(0).at(0).toInt(), 0);
    // A reset lets go of it.
    controllers::setOn(rig.state("ResetMidiLearnMapping"), true);
    EXPECT_EQ(rig.controller->target(1), "");
    rig.controller->idle();
    controllers::setNormalized(volume.get(), 0.5f);
    EXPECT_EQ(fromApp.count(), 1);
}

// The mapping survives a restart; a reset forgets it and deletes the file.
TEST(LearnableController, TheMappingIsReadAtTheNextStartAndResetForgetsIt)
{
    LearnRig rig;
    rig.makeController();
    rig.learn(5);
    rig.turn(20, {0});
    rig.controller->idle();
    ASSERT_EQ(rig.fileBytes().size(), 4);

    rig.makeController(); // as at the next start
    EXPECT_EQ(rig.controller->entries(), (Entries{{5, 20, 0, 0}}));
    rig.controller->deactivate();
    controllers::setOn(rig.state("ResetMidiLearnMapping"), true);
    EXPECT_EQ(rig.controller->entries().size(), 1u) << "an inactive controller keeps its mapping";
    EXPECT_FALSE(controllers::isOn(rig.state("ResetMidiLearnMapping")));

    rig.controller->activate();
    controllers::setOn(rig.state("ResetMidiLearnMapping"), true);
    EXPECT_TRUE(rig.controller->entries().empty());
    EXPECT_FALSE(QFile::exists(rig.mapFile()));
    EXPECT_FALSE(controllers::isOn(rig.state("ResetMidiLearnMapping")));
}

// What a learned control drives lasts too: at the next start the control
// drives the same state. A state that is gone by then leaves its control
// unbound, with one warning; the others are bound as before.
TEST(LearnableController, ALearnedControlDrivesTheSameStateAfterARestart)
{
    LearnRig rig;
    const auto volumeState = [] {
        return NormalizedFloatTranslator::createInitialState(0.5f, 0.5f, 0.0f, 1.0f, 0.01f, "%.2f",
                                                             NormalizedCurve::Linear);
    };
    const qel::refptr<Property> volume = rig.map->createProperty("/Client/Mixer/Master/Volume", volumeState(), true);
    qel::refptr<Property> gone = rig.map->createProperty("/Client/Conductor/Tempo", volumeState(), true);
    rig.makeController();
    for (const auto& [index, path, cc] : {std::tuple{1, "/Client/Mixer/Master/Volume", 20}, std::tuple{2, "/Client/Conductor/Tempo", 21}}) {
        controllers::setText(rig.state("MidiLearnPropertyPath"), path);
        rig.learn(index);
        rig.turn(uint8_t(cc), {0});
        rig.controller->idle();
    }
    QFile targets(rig.user.path() + "/Custom Mapping/Keys 49.targets");
    ASSERT_TRUE(targets.open(QIODevice::ReadOnly));
    EXPECT_EQ(targets.readAll(), QByteArray("1 /Client/Mixer/Master/Volume\n2 /Client/Conductor/Tempo\n"));

    rig.makeController(); // as at the next start
    EXPECT_EQ(rig.controller->target(1), "/Client/Mixer/Master/Volume");
    EXPECT_EQ(rig.controller->target(2), "/Client/Conductor/Tempo");
    rig.turn(20, {127});
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return controllers::normalized(volume.get()) > 0.99f; }, 5000));

    // The second target goes before the start after that.
    rig.controller = nullptr;
    gone = nullptr;
    ASSERT_FALSE(rig.map->hasProperty("/Client/Conductor/Tempo"));
    varnel::test::MessageCapture log;
    rig.makeController();
    EXPECT_EQ(rig.controller->target(1), "/Client/Mixer/Master/Volume");
    EXPECT_EQ(rig.controller->target(2), "") << "unbound";
    EXPECT_EQ(log.matching({"/Client/Conductor/Tempo"}).size(), 1) << log.messages().join('\n').toStdString();
    EXPECT_EQ(rig.controller->entries(), (Entries{{1, 20, 0, 0}, {2, 21, 0, 0}})) << "both still learned";
    rig.turn(20, {0});
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return controllers::normalized(volume.get()) < 0.01f; }, 5000));

    // A reset forgets the targets with the mapping.
    controllers::setOn(rig.state("ResetMidiLearnMapping"), true);
    EXPECT_FALSE(QFile::exists(targets.fileName()));
}

// A mapping that cannot be saved: a warning, the entries kept.
TEST(LearnableController, AnUnwritableFolderKeepsTheEntries)
{
    LearnRig rig;
    rig.user.writeFile("Custom Mapping", "in the way");
    rig.makeController();
    rig.learn(2);
    rig.turn(20, {0});
    rig.controller->idle();
    EXPECT_EQ(rig.controller->entries(), (Entries{{2, 20, 0, 0}}));
    EXPECT_EQ(controllers::integer(rig.state("MidiLearnControlIndex")), 0) << "learning still finishes";
}

// The user picks another control while the MIDI thread is deciding the
// first: the first is learned, and the new request is not lost.
TEST(LearnableController, AnotherControlPickedWhileTheMidiThreadLearnsIsKept)
{
    LearnRig rig;
    rig.makeController();
    rig.learn(3);
    HeldThread held;
    rig.controller->learnPause.set([&](LearnPoint point) {
        if (point == LearnPoint::EntryStored)
            held.holdHere();
    });
    varnel::test::JoinedThread midi([&] { held.release(); }, [&] { rig.turn(20, {0}); });
    ASSERT_TRUE(held.waitHeld());
    rig.learn(6);
    held.release();
    midi.join();
    rig.controller->learnPause.set({});

    EXPECT_EQ(rig.controller->learningIndex(), 6) << "the new request stands";
    std::thread next([&] { rig.turn(21, {0}); });
    next.join();
    EXPECT_EQ(rig.controller->entries(), (Entries{{3, 20, 0, 0}, {6, 21, 0, 0}}));
    rig.controller->idle();
    EXPECT_EQ(rig.fileBytes(), QByteArray("\x03\x14\x00\x00\x06\x15\x00\x00", 8));
}

// A reset lands while the MIDI thread is about to store a learned entry,
// with another thread reading the entries meanwhile: the lock keeps the
// list whole, and the entry learned after the reset is kept and saved.
TEST(LearnableController, AResetWhileTheMidiThreadWorksLeavesAWholeMapping)
{
    LearnRig rig;
    rig.makeController();
    rig.learn(4);
    HeldThread held;
    rig.controller->learnPause.set([&](LearnPoint point) {
        if (point == LearnPoint::IndexRead)
            held.holdHere();
    });
    varnel::test::JoinedThread midi([&] { held.release(); }, [&] { rig.turn(20, {0}); });
    ASSERT_TRUE(held.waitHeld());
    controllers::setOn(rig.state("ResetMidiLearnMapping"), true);
    std::thread reader([&] {
        for (int i = 0; i < 200; ++i)
            rig.controller->serializeMapping();
    });
    held.release();
    midi.join();
    reader.join();
    rig.controller->learnPause.set({});
    EXPECT_EQ(rig.controller->entries(), (Entries{{4, 20, 0, 0}})) << "learned after the reset";
    rig.controller->idle();
    EXPECT_EQ(rig.fileBytes(), QByteArray("\x04\x14\x00\x00", 4));
}

// A device named like a path gets its file inside "Custom Mapping".
TEST(LearnableController, ADeviceNamedLikeAPathKeepsItsFileInsideTheFolder)
{
    LearnRig rig;
    rig.device = makeDevice("a/../b", "a/../b", {"a/../b In"}, {});
    rig.makeController();
    rig.learn(1);
    rig.turn(20, {0});
    rig.controller->idle();
    EXPECT_TRUE(QFile::exists(rig.user.path() + "/Custom Mapping/a_.._b.map"));
    EXPECT_EQ(QDir(rig.user.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList{"Custom Mapping"});
    rig.makeController();
    EXPECT_EQ(rig.controller->entries().size(), 1u);
}

struct OddFileCase
{
    const char* what;
    MappingFolder::Part part;
    /// Makes the odd thing at `path`; returns the FIFO a reader could wait
    /// at, if any.
    std::function<QString(const QString& path, const QString& folder)> make;
};

// Where a device's mapping or targets file should be, something that is no
// regular file: a FIFO (opening it would wait for a writer on the GUI
// thread, for ever), a link to a FIFO, a link to /dev/zero (no end). The
// controller is made all the same, the odd file gives nothing, and one
// warning names it; it answers (nothing is learned beside a link to a
// device: a save that went wrong would replace the device).
TEST(LearnableController, AMappingThatIsNoRegularFileIsRefusedWithOneWarning)
{
    using Part = MappingFolder::Part;
    const auto fifo = [](const QString& path, const QString&) {
        EXPECT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        return path;
    };
    const auto linkToFifo = [](const QString& path, const QString& folder) {
        const QString target = folder + "/elsewhere";
        EXPECT_EQ(::mkfifo(QFile::encodeName(target).constData(), 0600), 0);
        EXPECT_TRUE(QFile::link(target, path));
        return target;
    };
    const auto linkToZero = [](const QString& path, const QString&) {
        EXPECT_TRUE(QFile::link("/dev/zero", path));
        return QString();
    };
    const OddFileCase cases[] = {
        {"the mapping a FIFO", Part::Mapping, fifo},
        {"the targets a FIFO", Part::Targets, fifo},
        {"the mapping a link to a FIFO", Part::Mapping, linkToFifo},
        {"the targets a link to a FIFO", Part::Targets, linkToFifo},
        {"the mapping a link to /dev/zero", Part::Mapping, linkToZero},
        {"the targets a link to /dev/zero", Part::Targets, linkToZero},
    };
    for (const OddFileCase& c : cases) {
        LearnRig rig;
        const qel::refptr<Property> volume = rig.makeTarget(qel::Tactilink::StatePath::MasterVolume);
        ASSERT_TRUE(QDir().mkpath(rig.user.path() + "/Custom Mapping"));
        const QString path = c.part == Part::Mapping ? rig.mapFile() : rig.targetsFile();
        if (c.part == Part::Targets)
            rig.user.writeFile("Custom Mapping/Keys 49.map", QByteArray("\x01\x14\x00\x00", 4));
        const QString waitsAt = c.make(path, rig.user.path());
        FifoRescue rescue(waitsAt.isEmpty() ? rig.user.filePath("none") : waitsAt);
        varnel::test::MessageCapture log;
        rig.makeController();
        EXPECT_FALSE(rescue.stop()) << c.what << ": the load waited for a writer";
        EXPECT_EQ(log.matching({QFileInfo(path).fileName(), "not read"}).size(), 1)
            << c.what << ":\n" << log.messages().join('\n').toStdString();
        if (c.part == Part::Mapping) {
            EXPECT_TRUE(rig.controller->entries().empty()) << c.what;
        } else {
            EXPECT_EQ(rig.controller->entries(), (Entries{{1, 20, 0, 0}})) << c.what << ": the mapping stands";
            EXPECT_EQ(rig.controller->target(1), "") << c.what;
        }
        if (waitsAt.isEmpty())
            continue;
        // It answers: a control is learned and the learning finishes.
        controllers::setText(rig.state("MidiLearnPropertyPath"), qel::Tactilink::StatePath::MasterVolume);
        rig.learn(2);
        rig.turn(21, {0});
        rig.controller->idle();
        EXPECT_EQ(controllers::integer(rig.state("MidiLearnControlIndex")), 0) << c.what;
        EXPECT_EQ(rig.controller->target(2), qel::Tactilink::StatePath::MasterVolume) << c.what;
    }
}

// A targets file may name any state; a learned control drives only what
// the device page offers. A line naming another state (here one that
// would reset the mapping) is refused with a warning and left out of the
// next save; the others are bound.
TEST(LearnableController, ATargetNoLearnedControlMayDriveIsRefused)
{
    LearnRig rig;
    const qel::refptr<Property> volume = rig.makeTarget(qel::Tactilink::StatePath::MasterVolume);
    const qel::refptr<Property> tempo = rig.makeTarget("/Client/Conductor/Tempo");
    const qel::refptr<Property> other = rig.makeTarget("/Client/Mixer/Channels/Other");
    rig.user.writeFile("Custom Mapping/Keys 49.map", QByteArray("\x01\x14\x00\x00\x02\x15\x00\x00\x03\x16\x00\x00", 12));
    rig.user.writeFile("Custom Mapping/Keys 49.targets",
                       "1 /Client/Mixer/Master/Volume\n2 /Client/MidiLearn/ResetMidiLearnMapping\n"
                       "3 /Client/Conductor/Tempo\n4 /Client/Mixer/Channels/Other\n");
    varnel::test::MessageCapture log;
    rig.makeController();
    EXPECT_EQ(rig.controller->target(1), "/Client/Mixer/Master/Volume");
    EXPECT_EQ(rig.controller->target(2), "") << "refused";
    EXPECT_EQ(rig.controller->target(3), "/Client/Conductor/Tempo");
    EXPECT_EQ(log.matching({"/Client/MidiLearn/ResetMidiLearnMapping"}).size(), 1)
        << log.messages().join('\n').toStdString();
    EXPECT_EQ(log.matching({"/Client/Mixer/Channels/Other"}).size(), 1) << "a line without a learned control too";
    EXPECT_EQ(rig.controller->entries().size(), 3u) << "the controls stay learned";

    // Learning one for a state no learned control may drive: learned, not
    // bound, with a warning.
    controllers::setText(rig.state("MidiLearnPropertyPath"), "/Client/Mixer/Channels/Other");
    rig.learn(5);
    rig.turn(23, {0});
    rig.controller->idle();
    EXPECT_EQ(rig.controller->target(5), "");
    EXPECT_EQ(log.matching({"/Client/Mixer/Channels/Other"}).size(), 2);
    QFile targets(rig.targetsFile());
    ASSERT_TRUE(targets.open(QIODevice::ReadOnly));
    EXPECT_EQ(targets.readAll(), QByteArray("1 /Client/Mixer/Master/Volume\n3 /Client/Conductor/Tempo\n"));
}

// Every target the device page offers is one a learned control may drive.
TEST(MidiLearnNode, EveryTargetTheDevicePageOffersIsLearnable)
{
    QFile page(VARNEL_SOURCE_CONTENT "/UI/AppSkin/Screens/MidiLearnPanel.qml");
    ASSERT_TRUE(page.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(page.readAll());
    QStringList offered;
    const QRegularExpression target(QStringLiteral("\\{\\s*name:\\s*\"[^\"]*\",\\s*path:\\s*\"([^\"]+)\"\\s*\\}"));
    for (auto it = target.globalMatch(text); it.hasNext();)
        offered << it.next().captured(1);
    ASSERT_FALSE(offered.isEmpty()) << "the page's list of targets";
    for (const QString& path : offered)
        EXPECT_TRUE(MidiLearn::isLearnableTarget(path)) << path.toStdString();
    EXPECT_FALSE(MidiLearn::isLearnableTarget("/Client/MidiLearn/ResetMidiLearnMapping"));
    EXPECT_FALSE(MidiLearn::isLearnableTarget(""));
}

} // namespace midilearntest
