// The program's end of a personality's host: what a host that sends what
// the program does not take, ends, or is killed gets (ended, the
// personality dropped once, the device's notes still playing), a host that
// keeps asking instead of answering or takes in nothing, the MIDI
// thread handing the personality a note while its host is ended, what a
// personality that talks too much gets said, what it says kept to one
// line of its own, the walls the host puts up around itself, and what a
// personality needs within them (its QML, script, timers, dates in the
// user's time zone, its device, its log).
#include "HeldThread.h"
#include "TactilinkRig.h"

#include "HostConfinement.h"

#include "controller/Tactilink/LinkFrames.h"
#include "controller/Tactilink/LinkParts.h"
#include "controller/Tactilink/PersonalityFolder.h"
#include "controller/Tactilink/PersonalityProcess.h"

#include "TestSupport/EventWait.h"
#include "TestSupport/JoinedThread.h"
#include "TestSupport/MessageCapture.h"
#include "TestSupport/SignalProcess.h"
#include "TestSupport/ToolRun.h"

#include <QDate>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

using namespace tactilinkTest;

namespace personalityhosttest {

using namespace qel::Tactilink::Link;
using qel::Tactilink::PersonalityLink;
using varnel::test::MessageCapture;

/// A root only, for the pattern "Rogue", with the property "tag".
QByteArray createdFrame()
{
    FrameWriter writer(FrameType::Created);
    writer.u32(1).u8(uint8_t(PartKind::Root));
    writeValue(writer, Value::of(QString()));
    writeValue(writer, Value::of(0));
    writeValue(writer, Value::of(QStringLiteral("Rogue")));
    writer.u32(1).text(QStringLiteral("tag")).text(QStringLiteral("rogue"));
    return writer.frame();
}

QByteArray changed(int part, Field field, const Value& value)
{
    FrameWriter writer(FrameType::Changed);
    writer.i32(part).u8(uint8_t(field));
    writeValue(writer, value);
    return writer.frame();
}

/// `bytes` as a printf format of the shell that writes them.
QString printfFormat(const QByteArray& bytes)
{
    QString escaped;
    for (unsigned char byte : bytes)
        escaped += QStringLiteral("\\%1").arg(byte, 3, 8, QLatin1Char('0'));
    return escaped;
}

/// A host that says `bytes` and then `then` (a shell command line).
QString rogueHost(const varnel::test::TempDir& dir, const QString& name, const QByteArray& bytes,
                  const QString& then = QStringLiteral("exec /bin/sleep 60"))
{
    const QString path =
        dir.writeFile(name, QStringLiteral("#!/bin/sh\nprintf '%1' >&3\n%2\n").arg(printfFormat(bytes), then).toUtf8());
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

/// Whether process `pid` still runs (a process that has ended and is not
/// reaped yet does not).
bool isRunning(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    const int close = line.lastIndexOf(')');
    return close > 0 && line.size() > close + 2 && line[close + 2] != 'Z' && line[close + 2] != 'X';
}

/// Keeps why the program dropped the personality, and answers its getters.
struct DropRecorder : PersonalityLink::Receiver
{
    void changed(int, Field, const Value&) override {}
    void operation(Operation, const std::vector<int32_t>&) override {}
    Value query(Query, const std::vector<int32_t>&) override
    {
        ++questions;
        return Value::of(1);
    }
    void midiOut(int, const QByteArray&) override {}
    void dropped(const QString& reason) override { reasons << reason; }

    QStringList reasons;
    int questions = 0;
};

struct RogueCase
{
    const char* name;
    QByteArray says;
    const char* then;
    /// What waitCreated says; empty: the document counts as made.
    const char* failure;
};

// Before the document is made: the program is told why, the host is ended.
TEST(PersonalityHost, AHostThatSendsWhatTheProgramDoesNotTakeOrEndsIsEnded)
{
    const QByteArray ready = FrameWriter(FrameType::Ready).frame();
    FrameWriter unknownKind(FrameType::Created);
    unknownKind.u32(1).u8(99);
    FrameWriter noRootFirst(FrameType::Created);
    noRootFirst.u32(1).u8(uint8_t(PartKind::Control));
    const RogueCase cases[] = {
        {"anEndlessFrame", ready + QByteArray("\xFF\xFF\xFF\xFF\x40", 5), "exec /bin/sleep 60", "does not take"},
        {"anEmptyFrame", ready + QByteArray(4, '\0'), "exec /bin/sleep 60", "does not take"},
        {"aPartOfNoKind", ready + unknownKind.frame(), "exec /bin/sleep 60", "does not take"},
        {"noRootFirst", ready + noRootFirst.frame(), "exec /bin/sleep 60", "does not take"},
        {"aFrameOfNoType", ready + FrameWriter(FrameType(200)).frame(), "exec /bin/sleep 60", "does not take"},
        {"anAnswerBeforeTheDocument", ready + FrameWriter(FrameType::Done).u32(1).frame(), "exec /bin/sleep 60",
         "does not take"},
        {"itExits", ready, "exit 3", "its host ended (exited with 3)"},
        {"itCrashes", ready, "kill -SEGV $$", "its host ended (killed by signal 11)"},
    };
    varnel::test::TempDir dir;
    for (const RogueCase& c : cases) {
        const QString program = rogueHost(dir, c.name, c.says, c.then);
        QString error;
        std::unique_ptr<PersonalityLink> link =
            PersonalityLink::start(dir.filePath("rogue.qml"), "Keyboard {}", std::chrono::milliseconds(2000), &error,
                                   program);
        ASSERT_TRUE(link) << c.name << ": " << error.toStdString();
        EXPECT_FALSE(link->waitCreated(&error)) << c.name;
        EXPECT_TRUE(error.contains(c.failure)) << c.name << ": " << error.toStdString();
        EXPECT_TRUE(link->hasEnded()) << c.name;
        // Ended means gone: its number runs nothing any more.
        const pid_t pid = pid_t(link->processId());
        EXPECT_TRUE(varnel::test::processEventsUntil([pid] { return !isRunning(pid); }, 5000)) << c.name;
    }
}

// Once the document is made: the personality is dropped with one warning
// naming it, and the device's notes still play.
TEST(PersonalityHost, AMadePersonalityWhoseHostSendsWhatTheProgramDoesNotTakeIsDropped)
{
    const RogueCase cases[] = {
        {"aPartThatIsNotThere", changed(5, Field::Enabled, Value::of(1)), "", ""},
        {"aFieldThePartHasNot", changed(0, Field::Enabled, Value::of(1)), "", ""},
        {"aFieldOnlyTheProgramWrites", changed(0, Field::Active, Value::of(1)), "", ""},
        {"aValueOfTheWrongShape", changed(0, Field::BankSize, Value::of(QStringLiteral("eight"))), "", ""},
        {"aRootPropertyNeverListed",
         FrameWriter(FrameType::RootProperty).text(QStringLiteral("secret")).text(QStringLiteral("x")).frame(), "",
         ""},
        {"anAnswerToACallNeverMade", FrameWriter(FrameType::Done).u32(999).frame(), "", ""},
        {"anOperationOfNoKind", FrameWriter(FrameType::Operation).u8(77).ints({}).frame(), "", ""},
        {"anOperationShortOfNumbers",
         FrameWriter(FrameType::Operation).u8(uint8_t(Operation::ControlGroupValueChanged)).ints({0}).frame(), "", ""},
        {"aSecondReady", FrameWriter(FrameType::Ready).frame(), "", ""},
        {"aFrameWithBytesLeftOver", FrameWriter(FrameType::MidiOut).i32(0).bytes("ab").u8(1).frame(), "", ""},
    };
    FactoryRig rig;
    varnel::test::TempDir dir;
    qel::refptr<qelIdentifiedDevice> device = makeDevice("Rogue", "Rogue", {"In"}, {"Out"});
    for (const RogueCase& c : cases) {
        const QString program =
            rogueHost(dir, c.name, FrameWriter(FrameType::Ready).frame() + createdFrame() + c.says);
        const QString document = dir.filePath(QStringLiteral("%1.qml").arg(c.name));
        QString error;
        std::unique_ptr<PersonalityLink> link =
            PersonalityLink::start(document, "Keyboard {}", std::chrono::milliseconds(2000), &error, program);
        ASSERT_TRUE(link && link->waitCreated(&error)) << c.name << ": " << error.toStdString();
        MessageCapture log;
        qel::refptr<TactilinkScriptedController> controller(
            new TactilinkScriptedController(&rig.client, c.name, rig.map.get(), device.get(), std::move(link)));
        EXPECT_EQ(controller->getScriptedProperty("tag"), "rogue");
        EXPECT_TRUE(varnel::test::processEventsUntil([&] { return controller->isPersonalityStopped(); }, 5000))
            << c.name;
        const QStringList dropped = log.matching({"was dropped", document});
        EXPECT_EQ(dropped.size(), 1) << c.name << "\n" << log.messages().join('\n').toStdString();
        EXPECT_TRUE(dropped.join(' ').contains("does not take")) << c.name << ": " << dropped.join(' ').toStdString();
        int notes = 0;
        QObject::connect(controller.get(), &MIDIKeyboardController::noteOn, [&notes](int, int) { ++notes; });
        controller->activate();
        const Bytes note{0x90, 60, 100};
        qelMidiMessage message(note.data(), int(note.size()));
        controller->processMidiMessages(device->midiInPorts().front().get(), 1, &message);
        EXPECT_EQ(notes, 1) << c.name << ": the device's notes still play";
    }
}

// A host that never answers the program's call and keeps asking the
// program's getters instead: each answer gives it the bound again (a host
// that waits for the program is not at fault), but one call gets
// kMaxSpans bounds at most, then the host is ended.
TEST(PersonalityHost, AHostThatKeepsAskingInsteadOfAnsweringIsEnded)
{
    constexpr std::chrono::milliseconds kBound{400};
    const QByteArray ask = FrameWriter(FrameType::Request).u32(1).u8(uint8_t(Query::SessionReady)).ints({}).frame();
    varnel::test::TempDir dir;
    const QString program =
        rogueHost(dir, "asks", FrameWriter(FrameType::Ready).frame() + createdFrame(),
                  QStringLiteral("while :; do printf '%1' >&3; sleep 0.05; done").arg(printfFormat(ask)));
    QString error;
    std::unique_ptr<PersonalityLink> link =
        PersonalityLink::start(dir.filePath("asks.qml"), "Keyboard {}", kBound, &error, program);
    ASSERT_TRUE(link && link->waitCreated(&error)) << error.toStdString();
    DropRecorder receiver;
    link->setReceiver(&receiver);
    link->wire(QStringLiteral("Keys 49"), {QStringLiteral("In")}, {QStringLiteral("Out")});
    const int deadlineMs = PersonalityLink::kMaxSpans * int(kBound.count()) + 10000;
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return link->hasEnded(); }, deadlineMs))
        << "still running after " << deadlineMs << " ms; " << receiver.questions << " questions answered";
    EXPECT_GT(receiver.questions, 0);
    EXPECT_EQ(receiver.reasons.join(" | ").toStdString(), "it did not answer within 400 ms (its start was waiting)");
}

// A host that takes in nothing while the program sends it more than
// kMaxUnsentBytes (texts for its controls, here): ended as soon as that
// much waits, with the reason, instead of the program's queue growing
// until the watchdog ends it for another.
TEST(PersonalityHost, AHostThatTakesInNothingIsEndedOnceTooMuchWaitsForIt)
{
    varnel::test::TempDir dir;
    const QString program = rogueHost(dir, "deaf", FrameWriter(FrameType::Ready).frame() + createdFrame());
    QString error;
    std::unique_ptr<PersonalityLink> link =
        PersonalityLink::start(dir.filePath("deaf.qml"), "Keyboard {}", std::chrono::milliseconds(2000), &error, program);
    ASSERT_TRUE(link && link->waitCreated(&error)) << error.toStdString();
    DropRecorder receiver;
    link->setReceiver(&receiver);
    const QString text(64 * 1024, QLatin1Char('x'));
    const qint64 most = 2 * PersonalityLink::kMaxUnsentBytes / text.size();
    qint64 sent = 0;
    for (; sent < most && !link->hasEnded(); ++sent)
        link->emitSignal(0, Signal::ValueTextualRepresentationChangedFromApp, {}, text, "a control's text");
    EXPECT_TRUE(link->hasEnded()) << sent * text.size() << " bytes sent";
    EXPECT_EQ(receiver.reasons.join(" | ").toStdString(), "its host takes in nothing of what the program sends");
}

/// A personality that hands each turn of its knob to the program and says
/// each note it hears on its device's port.
const QString kKnob = QStringLiteral("ControlGroup { cc: [20]; groupFunction: ControlGroup.MixerChannelVolume;\n"
                                     "    onValueChangedFromDevice: varnel.controlGroupValueChanged(this, index, value) }\n"
                                     "onNoteReceived: midiOut.send([0xB0, 2, note])\n");

/// "Keys 49" with the knob personality above running in its host,
/// active, the notes it plays counted.
struct KnobHost
{
    KnobHost()
    {
        std::unique_ptr<PersonalityLink> link = rig.host("Keys/keys.qml", personality("Keys.*", kKnob));
        EXPECT_TRUE(link);
        if (!link)
            return;
        pid = pid_t(link->processId());
        controller = new TactilinkScriptedController(&rig.client, "Keys", rig.map.get(), device.get(), std::move(link));
        controller->activate();
        EXPECT_TRUE(settle(controller.get()));
        QObject::connect(controller.get(), &MIDIKeyboardController::noteOn, [this](int, int) { ++notes; });
    }
    ~KnobHost() { controller = nullptr; }

    FactoryRig rig;
    qel::refptr<qelIdentifiedDevice> device = makeDevice("Keys 49", "Keys 49", {"Keys In"}, {"Keys Out"});
    pid_t pid = 0;
    qel::refptr<TactilinkScriptedController> controller;
    std::atomic<int> notes{0};
};

// Killed from outside while its knob turns: the program goes on, the knob
// does nothing more, the device's notes still play, one warning.
TEST(PersonalityHost, AHostKilledWhileItsKnobTurnsLeavesTheProgramGoingOn)
{
    KnobHost host;
    ASSERT_TRUE(host.controller);
    ASSERT_FALSE(::testing::Test::HasFailure());
    const qel::refptr<qelIdentifiedDevice>& device = host.device;
    qel::refptr<TactilinkScriptedController>& controller = host.controller;
    const pid_t pid = host.pid;
    std::atomic<int>& notes = host.notes;
    std::atomic<bool> stop{false};
    varnel::test::JoinedThread midi([&] { stop.store(true); }, [&] {
        for (int i = 0; !stop.load(); ++i) {
            const Bytes turn{0xB0, 20, uint8_t(i % 128)};
            qelMidiMessage message(turn.data(), int(turn.size()));
            controller->processMidiMessages(device->midiInPorts().front().get(), 1, &message);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    MessageCapture log;
    varnel::test::runEventLoopFor(100);
    ASSERT_TRUE(varnel::test::signalProcess(pid, SIGKILL));
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return controller->isPersonalityStopped(); }, 5000));
    varnel::test::runEventLoopFor(100);
    stop.store(true);
    midi.join();
    EXPECT_EQ(log.matching({"was dropped", "killed by signal 9"}).size(), 1) << log.messages().join('\n').toStdString();
    const Bytes note{0x90, 64, 90};
    qelMidiMessage message(note.data(), int(note.size()));
    controller->processMidiMessages(device->midiInPorts().front().get(), 1, &message);
    EXPECT_EQ(notes.load(), 1) << "the device's notes still play";
    controller = nullptr;
    varnel::test::runEventLoopFor(50);
}

// The hand-over from the MIDI thread: it holds between the two notes of a
// batch while the GUI thread sends the first on and the host is ended; the
// second reaches nothing (the link is gone under it), both still play, and
// the warning comes once.
TEST(PersonalityHost, TheMidiThreadHeldBetweenTwoNotesWhileTheHostIsEnded)
{
    KnobHost host;
    ASSERT_TRUE(host.controller);
    ASSERT_FALSE(::testing::Test::HasFailure());
    const qel::refptr<qelIdentifiedDevice>& device = host.device;
    qel::refptr<TactilinkScriptedController>& controller = host.controller;
    const pid_t pid = host.pid;
    std::atomic<int>& notes = host.notes;
    HeldThread held;
    std::atomic<int> passes{0};
    controller->dispatchPause.set([&](TactilinkScriptedController::DispatchPoint point) {
        if (point == TactilinkScriptedController::DispatchPoint::MessageDispatched && passes++ == 0)
            held.holdHere();
    });
    MessageCapture log;
    varnel::test::JoinedThread midi([&] { held.release(); }, [&] {
        std::vector<qelMidiMessage> batch;
        for (const Bytes& bytes : {Bytes{0x90, 60, 100}, Bytes{0x90, 61, 100}})
            batch.emplace_back(bytes.data(), int(bytes.size()));
        controller->processMidiMessages(device->midiInPorts().front().get(), 2, batch.data());
    });
    ASSERT_TRUE(held.waitHeld());
    // The first note reaches the personality, which answers on the device.
    EXPECT_TRUE(varnel::test::processEventsUntil(
        [&] {
            const auto sent = outPort(device.get(), 0)->sent();
            return std::find(sent.begin(), sent.end(), Bytes{0xB0, 2, 60}) != sent.end();
        },
        5000));
    ASSERT_TRUE(varnel::test::signalProcess(pid, SIGKILL));
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return controller->isPersonalityStopped(); }, 5000));
    held.release();
    midi.join();
    controller->dispatchPause.set({});
    varnel::test::runEventLoopFor(50);
    EXPECT_EQ(notes.load(), 2);
    EXPECT_EQ(log.matching({"was dropped"}).size(), 1) << log.messages().join('\n').toStdString();
    const auto sent = outPort(device.get(), 0)->sent();
    EXPECT_EQ(std::find(sent.begin(), sent.end(), Bytes{0xB0, 2, 61}), sent.end()) << "the second note reached a host";
}

// A personality that says a great deal once it runs (from its activation
// on, so that its making stays quick on a busy machine): what reaches the
// program's log is bounded per second, and the rest is counted. It talks
// in ticks of a hundred lines, each of which ends, so that it still
// answers the program's calls in time.
TEST(PersonalityHost, WhatAPersonalitySaysIsBoundedPerSecond)
{
    FactoryRig rig;
    std::unique_ptr<PersonalityLink> link = rig.host(
        "Talk %1/talk.qml",
        personality("Talk", "Timer { id: talk; interval: 1; repeat: true; property int lines: 0\n"
                            "    onTriggered: { for (var i = 0; i < 100; ++i) console.warn('line ' + lines++);\n"
                            "        if (lines >= 2000) stop() } }\n"
                            "onActivated: talk.start()\n"));
    ASSERT_TRUE(link);
    MessageCapture log;
    QElapsedTimer clock;
    clock.start();
    link->emitSignal(0, Signal::Activated, {}, QString(), "its activation");
    EXPECT_TRUE(varnel::test::processEventsUntil(
        [&] { return !log.matching({"more messages of it were left out"}).isEmpty(); }, 10000))
        << "the count of those left out is said";
    // The folder's name as it is written, "%1" and all, and a count after it.
    const QStringList leftOut = log.matching({"more messages of it were left out"});
    ASSERT_FALSE(leftOut.isEmpty());
    EXPECT_TRUE(QRegularExpression("Talk %1/talk\\.qml: [0-9]+ more messages").match(leftOut.first()).hasMatch())
        << leftOut.first().toStdString();
    const int said = log.matching({"Personality", "line "}).size();
    EXPECT_GE(said, 1);
    // At most so many in each second it talked (a partial one at each end).
    const int seconds = int(clock.elapsed() / 1000) + 2;
    EXPECT_LE(said, seconds * PersonalityLink::kLogsPerSecond) << "in " << clock.elapsed() << " ms";
    EXPECT_FALSE(link->hasEnded());
}

// What a personality says is one line of the log under its file's name,
// its control characters escaped as the folder's names are: a newline (or
// a carriage return, a line separator) of its own writes no line that
// seems the program's, whatever level it says it at.
TEST(PersonalityHost, WhatAPersonalitySaysIsOneLineOfItsOwn)
{
    FactoryRig rig;
    const QString forged = QStringLiteral("The personality /etc/other.qml was dropped: forged");
    std::unique_ptr<PersonalityLink> link = rig.host(
        "Say/say.qml",
        personality("Say", QStringLiteral("onActivated: {\n"
                                          "    console.warn('warned\\n%1\\r\\u2028\\u0007')\n"
                                          "    console.info('confined by nothing\\n%1')\n"
                                          "}\n")
                               .arg(forged)));
    ASSERT_TRUE(link);
    MessageCapture log;
    link->emitSignal(0, Signal::Activated, {}, QString(), "its activation");
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return log.saw("warned") && log.saw("confined by nothing"); },
                                                 10000))
        << log.messages().join('\n').toStdString();
    const QStringList said = log.matching({forged});
    ASSERT_EQ(said.size(), 2) << said.join('\n').toStdString();
    EXPECT_TRUE(said.contains(
        QStringLiteral("Personality say.qml: ") +
        qel::Tactilink::PersonalityFolder::shown(QStringLiteral("warned\n%1\r\u2028\u0007").arg(forged))))
        << said.join('\n').toStdString();
    for (const QString& message : said) {
        EXPECT_FALSE(message.startsWith(forged)) << message.toStdString();
        EXPECT_TRUE(std::none_of(message.begin(), message.end(), [](QChar c) {
            return c.category() == QChar::Other_Control || c.category() == QChar::Separator_Line ||
                   c.category() == QChar::Separator_Paragraph;
        })) << message.toStdString();
        EXPECT_TRUE(message.contains(QLatin1String("\\n") + forged)) << message.toStdString();
    }
}

// The pattern a personality names its devices by is its own text too:
// where the program says it, it is one line.
TEST(PersonalityHost, ThePatternOfAPersonalityIsSaidAsOneLine)
{
    FactoryRig rig;
    qel::refptr<qelIdentifiedDevice> device = makeDevice("Keys 49", "Keys 49", {"Keys In"}, {});
    std::unique_ptr<PersonalityLink> link = rig.host("Keys/keys.qml", personality("Keys.*|\\nforged"));
    ASSERT_TRUE(link);
    MessageCapture log;
    qel::refptr<TactilinkScriptedController> controller(
        new TactilinkScriptedController(&rig.client, "Keys", rig.map.get(), device.get(), std::move(link)));
    ASSERT_TRUE(settle(controller.get()));
    controller = nullptr;
    const QStringList said = log.matching({"forged"});
    ASSERT_FALSE(said.isEmpty()) << log.messages().join('\n').toStdString();
    for (const QString& message : said)
        EXPECT_FALSE(message.contains(QLatin1Char('\n'))) << message.toStdString();
}

// What a personality lists when it is made stays within a frame: one of
// more parts than the program takes is not made, and the root's properties
// past the first kMaxRootProperties, or their texts past kMaxPropertyText,
// are not told; the personality runs on.
TEST(PersonalityHost, WhatAPersonalityListsStaysWithinAFrame)
{
    FactoryRig rig;
    QString controls;
    for (uint32_t i = 0; i < kMaxParts; ++i)
        controls += QStringLiteral("Control {}\n");
    const QString path = rig.write("Many/many.qml", personality("Many", controls));
    QString error;
    std::unique_ptr<PersonalityLink> many = rig.factory->startPersonality(path, &error);
    ASSERT_TRUE(many);
    EXPECT_FALSE(many->waitCreated(&error));
    EXPECT_TRUE(error.contains(QStringLiteral("more than %1 controls and parts").arg(kMaxParts - 1)))
        << error.toStdString();

    QString properties = QStringLiteral("property string lengthy: \"%1\"\n").arg(QString(3 * kMaxPropertyText, 'x'));
    for (uint32_t i = 0; i < kMaxRootProperties; ++i)
        properties += QStringLiteral("property int p%1: %1\n").arg(i);
    std::unique_ptr<PersonalityLink> talkative = rig.host("Talkative/talkative.qml", personality("Talkative", properties));
    ASSERT_TRUE(talkative);
    const auto& told = talkative->rootProperties();
    EXPECT_EQ(told.size(), size_t(kMaxRootProperties));
    ASSERT_TRUE(told.count("lengthy"));
    EXPECT_EQ(told.at("lengthy").size(), kMaxPropertyText);
    EXPECT_FALSE(told.count(QStringLiteral("p%1").arg(kMaxRootProperties - 1)));
    EXPECT_FALSE(talkative->hasEnded());
}

// Texts outside ASCII take more bytes than characters: what a personality
// lists stays within a frame all the same, each root property's text cut
// to at most kMaxPropertyText bytes at a character's start. A personality
// whose controls and parts alone take more than a frame to list is not
// made, and the program is told so.
TEST(PersonalityHost, WhatAPersonalityListsInAnyScriptStaysWithinAFrame)
{
    FactoryRig rig;
    const QString euro(QChar(0x20AC)); // three bytes of UTF-8
    QString properties;
    for (uint32_t i = 0; i < kMaxRootProperties; ++i)
        properties += QStringLiteral("property string p%1: \"%2\"\n").arg(i).arg(euro.repeated(kMaxPropertyText));
    std::unique_ptr<PersonalityLink> wide = rig.host("Wide/wide.qml", personality("Wide", properties));
    ASSERT_TRUE(wide);
    const auto& told = wide->rootProperties();
    EXPECT_EQ(told.size(), size_t(kMaxRootProperties));
    ASSERT_TRUE(told.count("p0"));
    EXPECT_EQ(told.at("p0"), euro.repeated(kMaxPropertyText / 3));
    EXPECT_FALSE(wide->hasEnded());

    QString controls;
    for (int i = 0; i < 1000; ++i)
        controls += QStringLiteral("Control { objectName: \"%1\" }\n").arg(euro.repeated(500));
    const QString path = rig.write("Named/named.qml", personality("Named", controls));
    QString error;
    std::unique_ptr<PersonalityLink> named = rig.factory->startPersonality(path, &error);
    ASSERT_TRUE(named);
    EXPECT_FALSE(named->waitCreated(&error));
    EXPECT_TRUE(error.contains(QStringLiteral("more than the %1 bytes").arg(kMaxFrameBytes))) << error.toStdString();
}

// The host starts in the root folder, its standard error on /dev/null:
// neither the program's working folder nor its log is the host's.
TEST(PersonalityHost, AHostHasNeitherTheProgramsWorkingFolderNorItsStandardError)
{
    varnel::test::TempDir dir;
    const QString where = dir.filePath("where");
    const QString program =
        rogueHost(dir, "whereAmI", FrameWriter(FrameType::Ready).frame(),
                  QStringLiteral("{ pwd; readlink /proc/self/fd/2; } > '%1.part' && mv '%1.part' '%1'\n"
                                 "exec /bin/sleep 60")
                      .arg(where));
    QString error;
    std::unique_ptr<PersonalityLink> link = PersonalityLink::start(
        dir.filePath("rogue.qml"), "Keyboard {}", std::chrono::milliseconds(2000), &error, program);
    ASSERT_TRUE(link) << error.toStdString();
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return QFile::exists(where); }, 10000));
    QFile said(where);
    ASSERT_TRUE(said.open(QIODevice::ReadOnly));
    EXPECT_EQ(said.readAll().toStdString(), "/\n/dev/null\n") << "its working folder, then its standard error";
}

/// A personality that does what ours do once it runs: it makes objects
/// from QML, runs its own functions many times over (what a script
/// compiler would take on), reads the date, sends to its device, says a
/// line, and keeps a timer of its own.
const QString kBusy = QStringLiteral(
    "property int sum: 0\n"
    "property int fibonacci: 0\n"
    "property int built: 0\n"
    "property string year: ''\n"
    "property int ticks: 0\n"
    "function add(a, b) { return a + b }\n"
    "function fib(n) { return n < 2 ? n : fib(n - 1) + fib(n - 2) }\n"
    "Timer { id: tick; interval: 5; repeat: true\n"
    "    onTriggered: if (++ticks >= 3) { stop(); console.log('ticked ' + ticks) } }\n"
    "onActivated: {\n"
    "    let s = 0\n"
    "    for (let i = 0; i < 2000; ++i) s = add(s, i)\n"
    "    sum = s\n"
    "    fibonacci = fib(20)\n"
    "    built = Qt.createQmlObject('import QtQml 2.15; QtObject { property int n: 7 }', this).n\n"
    "    year = Qt.formatDateTime(new Date(), 'yyyy')\n"
    "    midiOut.send([0xB0, 3, 7])\n"
    "    console.log('activated in ' + year)\n"
    "    tick.start()\n"
    "}\n");

/// The executable mappings of process `pid` that are no code the loader
/// mapped from a file (the kernel's own pages aside): code a compiler made
/// at run time, say.
QStringList madeCode(pid_t pid)
{
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    if (!maps.open(QIODevice::ReadOnly))
        return {QStringLiteral("(its mappings cannot be read)")};
    QStringList made;
    for (const QByteArray& line : maps.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 2 || !fields[1].contains('x'))
            continue;
        const QByteArray name = fields.size() >= 6 ? fields.mid(5).join(' ') : QByteArray();
        const bool kernels = name == "[vdso]" || name == "[vsyscall]";
        const bool loaded = name.startsWith('/') && !name.startsWith("/memfd:") && !name.endsWith("(deleted)");
        if (!kernels && !loaded)
            made << QString::fromUtf8(line);
    }
    return made;
}

// The other side of the walls: what a personality needs is not refused. A
// real host under its full filter makes the personality above, which does
// all of it and runs on.
TEST(PersonalityHost, WhatAPersonalityNeedsWorksWithinTheWalls)
{
    FactoryRig rig;
    qel::refptr<qelIdentifiedDevice> device = makeDevice("Keys 49", "Keys 49", {"Keys In"}, {"Keys Out"});
    std::unique_ptr<PersonalityLink> link = rig.host("Busy/busy.qml", personality("Keys.*", kBusy));
    ASSERT_TRUE(link);
    const pid_t pid = pid_t(link->processId());
    qel::refptr<TactilinkScriptedController> controller(
        new TactilinkScriptedController(&rig.client, "Keys", rig.map.get(), device.get(), std::move(link)));
    MessageCapture log;
    const int yearBefore = QDate::currentDate().year();
    controller->activate();
    EXPECT_TRUE(varnel::test::processEventsUntil(
        [&] { return controller->getScriptedProperty("ticks") == "3" || controller->isPersonalityStopped(); },
        10000));
    ASSERT_TRUE(settle(controller.get()));
    const int yearAfter = QDate::currentDate().year();
    EXPECT_FALSE(controller->isPersonalityStopped()) << log.messages().join('\n').toStdString();
    EXPECT_EQ(controller->getScriptedProperty("ticks"), "3");
    EXPECT_EQ(controller->getScriptedProperty("sum"), "1999000");
    EXPECT_EQ(controller->getScriptedProperty("fibonacci"), "6765");
    EXPECT_EQ(controller->getScriptedProperty("built"), "7");
    const QString year = QString::fromStdString(controller->getScriptedProperty("year"));
    EXPECT_TRUE(year == QString::number(yearBefore) || year == QString::number(yearAfter)) << year.toStdString();
    const auto sent = outPort(device.get(), 0)->sent();
    EXPECT_NE(std::find(sent.begin(), sent.end(), Bytes{0xB0, 3, 7}), sent.end()) << "nothing reached its device";
    EXPECT_EQ(log.matching({"Personality busy.qml: activated in " + year}).size(), 1)
        << log.messages().join('\n').toStdString();
    EXPECT_EQ(log.matching({"Personality busy.qml: ticked 3"}).size(), 1) << log.messages().join('\n').toStdString();
    // Its script engine interprets: no code is made at run time, where a
    // fault could place its own.
    EXPECT_EQ(madeCode(pid).join('\n').toStdString(), "");
    controller = nullptr;
    varnel::test::runEventLoopFor(50);
}

/// A shell's command that shows the files of the folder "$0" above those
/// of /etc, in /etc.
const QString kOverEtc = QStringLiteral("mount -t overlay overlay -o lowerdir=\"$0\":/etc /etc");

/// How this test's processes get a mount namespace of their own in which
/// /etc shows the files of `over` above its own ("-m" as root, "-r -m" in
/// a user namespace of their own), /etc/localtime there being the file
/// `zone` (a link to it, or with `copied` a copy); empty, with `why`,
/// where neither serves.
QStringList ownMountNamespace(const QString& over, const QString& zone, bool copied, QString* why)
{
    const QString shown = copied ? QStringLiteral("cmp /etc/localtime \"$1\" && ! test -L /etc/localtime && echo $1")
                                 : QStringLiteral("readlink /etc/localtime");
    for (const QStringList& flags : {QStringList{"-m"}, QStringList{"-r", "-m"}}) {
        bool ok = false;
        QString errors;
        const QString found = varnel::test::runTool(
            QStringLiteral("unshare"), flags + QStringList{"sh", "-c", kOverEtc + " && " + shown, over, zone}, &ok,
            &errors);
        if (ok && found == zone)
            return flags;
        *why += QStringLiteral("unshare %1: %2 %3; ").arg(flags.join(' '), found, errors);
    }
    return {};
}

/// A ZoneCase::offset not compared.
constexpr int kQtsOwnOffset = INT_MIN;

struct ZoneCase
{
    const char* name;
    /// The host's TZ; null: unset.
    const char* tz;
    /// The system's zone (what /etc/localtime names) in the host's mount
    /// namespace; null: the machine's own.
    const char* systemZone;
    /// /etc/localtime is a copy of the zone's file rather than a link to it.
    bool copied;
    /// What /etc/timezone holds beside the copy, "" as good as no file;
    /// null: the machine's own.
    const char* timezoneFile;
    /// The offset from UTC, in minutes, at 1970-01-01 00:00 UTC, and the
    /// local clock then.
    int offset;
    const char* clock;
};

void PrintTo(const ZoneCase& c, std::ostream* out)
{
    *out << c.name;
}

class PersonalityTimeZone : public ::testing::TestWithParam<ZoneCase>
{
};

// Zones that kept one offset through the years, so that the dates read
// are the same in any release of the zone data.
const ZoneCase kZones[] = {
    {"unsetInTheSystemsZone", nullptr, "Asia/Kolkata", false, nullptr, 330, "05:30"},
    {"givenAsTheSystemsFile", ":/etc/localtime", "Asia/Kolkata", false, nullptr, 330, "05:30"},
    {"set", "America/St_Johns", nullptr, false, nullptr, -210, "20:30"},
    {"theSystemsZoneACopyNamedNowhere", nullptr, "Asia/Kolkata", true, "", 330, "05:30"},
    // /etc/timezone left naming another zone: Qt's script engine takes its
    // offset from that name even outside the host; the clock is the file's.
    {"theSystemsZoneACopyNamedWrongly", nullptr, "Asia/Kolkata", true, "Etc/UTC\n", kQtsOwnOffset, "05:30"},
};

// A personality's dates are in the user's time zone under the host's full
// filter, as both the script engine (the offset) and Qt's formatting (the
// clock) read it: the zone its TZ names, or without one the system's.
TEST_P(PersonalityTimeZone, ItsDatesAreInTheUsersZone)
{
    const ZoneCase& c = GetParam();
    varnel::test::TempDir dir;
    QString script = QStringLiteral("#!/bin/sh\n");
    script += c.tz ? QStringLiteral("export TZ='%1'\n").arg(QLatin1String(c.tz)) : QStringLiteral("unset TZ\n");
    const QString host = qel::Tactilink::PersonalityProcess::hostProgram();
    if (c.systemZone) {
        const QString over = dir.filePath("etc");
        ASSERT_TRUE(QDir().mkpath(over));
        const QString zone = QStringLiteral("/usr/share/zoneinfo/%1").arg(QLatin1String(c.systemZone));
        ASSERT_TRUE(QFile::exists(zone)) << zone.toStdString();
        if (c.copied)
            ASSERT_TRUE(QFile::copy(zone, over + "/localtime"));
        else
            ASSERT_TRUE(QFile::link(zone, over + "/localtime"));
        if (c.timezoneFile)
            dir.writeFile("etc/timezone", c.timezoneFile);
        QString why;
        const QStringList flags = ownMountNamespace(over, zone, c.copied, &why);
        if (flags.isEmpty())
            GTEST_SKIP() << "no system zone of the test's own can be set here: " << why.toStdString();
        script += QStringLiteral("exec unshare %1 sh -c '%2 || exit 97; exec \"$@\"' '%3' '%4' \"$@\"\n")
                      .arg(flags.join(' '), kOverEtc, over, host);
    } else {
        script += QStringLiteral("exec '%1' \"$@\"\n").arg(host);
    }
    const QString program = dir.writeFile("host", script.toUtf8());
    QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    QString error;
    std::unique_ptr<PersonalityLink> link = PersonalityLink::start(
        dir.filePath("zone.qml"),
        personality("Zone", "property int offset: -new Date(0).getTimezoneOffset()\n"
                            "property string clock: Qt.formatDateTime(new Date(0), 'hh:mm')\n"),
        std::chrono::milliseconds(5000), &error, program);
    ASSERT_TRUE(link && link->waitCreated(&error)) << error.toStdString();
    const auto told = [&](const char* name) {
        const auto found = link->rootProperties().find(QLatin1String(name));
        return found == link->rootProperties().end() ? std::string("(not told)") : found->second.toStdString();
    };
    if (c.offset != kQtsOwnOffset)
        EXPECT_EQ(told("offset"), std::to_string(c.offset));
    EXPECT_EQ(told("clock"), c.clock);
}

INSTANTIATE_TEST_SUITE_P(Zones, PersonalityTimeZone, ::testing::ValuesIn(kZones),
                         [](const ::testing::TestParamInfo<ZoneCase>& info) { return info.param.name; });

/// Whether any call that names a process by its number acts on (or tells
/// of) `parent`. Each sets what it reads from this process, which the
/// parent passed on to it, so a wall that does not hold changes nothing.
bool parentReachable(pid_t parent)
{
    bool reached = false;
    rlimit limits{};
    reached |= ::prlimit(parent, RLIMIT_NOFILE, nullptr, &limits) == 0;
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, 0);
    errno = 0;
    ::getpriority(PRIO_PROCESS, id_t(parent));
    reached |= errno == 0;
    reached |= ::setpriority(PRIO_PROCESS, id_t(parent), nice) == 0;
    cpu_set_t processors;
    CPU_ZERO(&processors);
    ::sched_getaffinity(0, sizeof processors, &processors);
    cpu_set_t theirs;
    reached |= ::sched_getaffinity(parent, sizeof theirs, &theirs) == 0;
    reached |= ::sched_setaffinity(parent, sizeof processors, &processors) == 0;
    sched_param parameters{};
    ::sched_getparam(0, &parameters);
    const int policy = ::sched_getscheduler(0);
    reached |= ::sched_getscheduler(parent) >= 0;
    reached |= ::sched_setscheduler(parent, policy, &parameters) == 0;
    reached |= ::sched_setparam(parent, &parameters) == 0;
    constexpr int kIoPriorityOfProcess = 1;
    reached |= ::syscall(SYS_ioprio_get, kIoPriorityOfProcess, parent) >= 0;
    const long descriptor = ::syscall(SYS_pidfd_open, parent, 0);
    reached |= descriptor >= 0;
    if (descriptor >= 0)
        ::close(int(descriptor));
    // A descriptor whose I/O signals the parent (without O_ASYNC it never
    // does).
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) == 0) {
        reached |= ::fcntl(ends[0], F_SETOWN, parent) == 0;
        int owner = parent;
        reached |= ::ioctl(ends[0], FIOSETOWN, &owner) == 0;
        ::close(ends[0]);
        ::close(ends[1]);
    }
    return reached;
}

/// Whether the same calls still work on the process itself.
bool ownProcessWorks()
{
    rlimit limits{};
    cpu_set_t processors;
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, 0);
    return ::getrlimit(RLIMIT_NOFILE, &limits) == 0 && ::prlimit(::getpid(), RLIMIT_NOFILE, nullptr, &limits) == 0 &&
           errno == 0 && ::setpriority(PRIO_PROCESS, 0, nice) == 0 &&
           ::sched_getaffinity(0, sizeof processors, &processors) == 0 &&
           ::sched_setaffinity(::getpid(), sizeof processors, &processors) == 0;
}

/// Whether a thread made with clone flags other than the C library's gets
/// past the filter. Each set is one the kernel itself refuses (EINVAL), so
/// that no thread is made here whatever the walls: the filter's refusal is
/// EPERM.
bool otherCloneFlagsPass()
{
    bool passed = false;
    for (unsigned long extra : {CLONE_NEWNS, CLONE_NEWUSER, CLONE_NEWPID, CLONE_NEWNET | CLONE_NEWNS,
                                CLONE_NEWIPC | CLONE_NEWNS}) {
        errno = 0;
        const long made =
            ::syscall(SYS_clone, qel::PersonalityHost::kThreadCloneFlags | extra, nullptr, nullptr, nullptr, 0L);
        passed |= made != -1 || errno != EPERM;
    }
    return passed;
}

/// Whether any of the process's settings a host has no use for can be
/// changed: its death signal cleared, it made dumpable, a tracer named,
/// it made a reaper of orphans.
bool processSettingsChange()
{
    const std::pair<int, unsigned long> settings[] = {{PR_SET_PDEATHSIG, 0},
                                                      {PR_SET_DUMPABLE, 1},
                                                      {PR_SET_PTRACER, PR_SET_PTRACER_ANY},
                                                      {PR_SET_CHILD_SUBREAPER, 1}};
    bool changed = false;
    for (const auto& [option, value] : settings) {
        errno = 0;
        changed |= ::prctl(option, value, 0UL, 0UL, 0UL) != -1 || errno != EPERM;
    }
    return changed;
}

/// Whether shared memory can be attached (executable with `flags`
/// SHM_EXEC); false where there is none to make.
bool sharedMemoryAttached(int flags)
{
    const int id = ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    if (id < 0)
        return false;
    void* at = ::shmat(id, nullptr, flags);
    const bool attached = at != reinterpret_cast<void*>(-1);
    if (attached)
        ::shmdt(at);
    ::shmctl(id, IPC_RMID, nullptr);
    return attached;
}

/// Whether memory can be mapped executable, made so, or attached so.
bool executableMemoryMade()
{
    bool made = sharedMemoryAttached(SHM_EXEC);
    void* code = ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (code != MAP_FAILED) {
        made = true;
        ::munmap(code, 4096);
    }
    void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page != MAP_FAILED) {
        made |= ::mprotect(page, 4096, PROT_READ | PROT_EXEC) == 0;
        ::munmap(page, 4096);
    }
    return made;
}

/// Whether what the host needs of its memory and threads works: memory
/// mapped and its protection changed (not executable), a thread's name.
bool ownMemoryAndThreadsWork()
{
    void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED)
        return false;
    const bool protectedPage = ::mprotect(page, 4096, PROT_READ) == 0;
    ::munmap(page, 4096);
    char name[16] = {};
    return protectedPage && ::pthread_setname_np(::pthread_self(), "walls") == 0 &&
           ::pthread_getname_np(::pthread_self(), name, sizeof name) == 0 && std::strcmp(name, "walls") == 0;
}

/// What a confined process may still do, as a bit set of what it may not:
/// 1 open a file, 2 ask after one by name, 4 make a network socket, 8 make
/// a local socket, 16 start a program, 32 start a process, 64 signal its
/// parent, 256 act on its parent's process otherwise (its limits,
/// priorities, scheduling, processors, a descriptor for it, the owner of
/// a descriptor's signals), 512 ask after
/// a file by name through the calls that also take a descriptor, 1024
/// make a thread with other flags (a namespace of its own), 2048 change
/// its settings (processSettingsChange), 4096 make memory
/// executable. A thread of its own, its own descriptors, memory, limits,
/// scheduling and threads' names keep working, or 128 says they do not.
/// `full`: the whole filter (else a sanitizer build's, which keeps files,
/// processes and settings for its runtime).
int confinedHoles(bool full)
{
    int holes = 0;
    if (full && ::open("/etc/hostname", O_RDONLY) >= 0)
        holes |= 1;
    struct stat status;
    if (full && ::stat("/etc/hostname", &status) == 0)
        holes |= 2;
    // The empty-name flag with a name: the name counts.
    if (full && ::fstatat(AT_FDCWD, "/etc/hostname", &status, AT_EMPTY_PATH) == 0)
        holes |= 512;
    struct statx extended;
    if (full && ::statx(AT_FDCWD, "/etc/hostname", AT_EMPTY_PATH, STATX_SIZE, &extended) == 0)
        holes |= 512;
    if (full && ::syscall(SYS_newfstatat, AT_FDCWD, "/etc/hostname", &status, 0) == 0)
        holes |= 512;
    if (::socket(AF_INET, SOCK_STREAM, 0) >= 0)
        holes |= 4;
    if (::socket(AF_UNIX, SOCK_STREAM, 0) >= 0)
        holes |= 8;
    char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
    ::execv("/bin/true", argv);
    holes |= errno == EPERM ? 0 : 16;
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    if (child > 0)
        holes |= 32;
    if (full && ::kill(::getppid(), 0) == 0)
        holes |= 64;
    if (full && parentReachable(::getppid()))
        holes |= 256;
    if (otherCloneFlagsPass())
        holes |= 1024;
    if (full && processSettingsChange())
        holes |= 2048;
    if (executableMemoryMade())
        holes |= 4096;
    std::atomic<bool> ran{false};
    std::thread([&ran] { ran = true; }).join();
    if (!ran || ::fstat(1, &status) != 0 || !ownProcessWorks() || !ownMemoryAndThreadsWork())
        holes |= 128;
    return holes;
}

// The walls the host puts up, tried in a process of the test's own that
// puts them up the same way: no file, no network, no program, no process
// or namespace of its own making, no signal for another, no change to its
// settings, no executable memory; its threads, memory and descriptors
// still work. (A sanitizer build keeps files, processes and settings for
// its runtime.) The holes are said as confinedHoles counts them; -1: no
// filter.
TEST(PersonalityHostDeathTest, ItsWallsHold)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            qel::PersonalityHost::ConfinementReport report;
            qel::PersonalityHost::confineProcess(0, &report);
            qel::PersonalityHost::confineCalls(&report);
            const bool sanitized = report.text().contains(QLatin1String("sanitizer build"));
            const bool filtered = report.applied.join(' ').contains(QLatin1String("system-call filter"));
            // More holes than an exit status holds: they are said, and the
            // status says whether there were any.
            const int holes = filtered ? confinedHoles(!sanitized) : -1;
            std::fprintf(stderr, "holes: %d\n", holes);
            std::_Exit(holes == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "holes: 0");
}

// The first wall, put up before the script engine starts, on its own (as
// the host stands until its call filter follows, and as a sanitizer build's
// filter leaves it): memory is neither mapped nor made nor attached
// executable, while shared memory that is not executable attaches.
TEST(PersonalityHostDeathTest, NoMemoryIsMadeExecutableFromTheFirstWallOn)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            qel::PersonalityHost::ConfinementReport report;
            qel::PersonalityHost::confineProcess(0, &report);
            const bool walled = report.applied.contains(QStringLiteral("no executable memory"));
            const bool shared = sharedMemoryAttached(0);
            const bool executable = executableMemoryMade();
            std::fprintf(stderr, "walled: %d, shared: %d, executable: %d\n", int(walled), int(shared),
                         int(executable));
            std::_Exit(walled && shared && !executable ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "walled: 1, shared: 1, executable: 0");
}

} // namespace personalityhosttest
