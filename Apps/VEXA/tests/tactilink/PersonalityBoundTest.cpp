// A personality whose script does not return: each call the program makes
// into it (start, activation, idle, a knob's value, a note, a transport
// button, a system-exclusive message, its end), a tick of its own timer, a
// deferred call or a promise's reaction it queued, and what it does as its
// objects go. The program's thread is never held (the personality runs in
// its host); the host is ended soon after the bound, the personality
// dropped with one warning naming its document, and it hears nothing more.
// The scripts spin for far longer than any test waits, so a host that is
// not ended shows as a missing warning, by the test's own deadline.
#include "TactilinkRig.h"

#include "controller/Tactilink/PersonalityReaper.h"
#include "controller/Tactilink/TactilinkScriptedController.h"

#include "TestSupport/EventWait.h"
#include "TestSupport/MessageCapture.h"

#include "qelUtils/qelMidiMessage.h"

#include <QElapsedTimer>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

using namespace tactilinkTest;

namespace personalitybound {

namespace Scripted = qel::Tactilink::Scripted;

// Far above what a handler that ends takes, on the sanitizer builds too.
constexpr std::chrono::milliseconds kBound{500};
// What a script that does not return spins for: the test waits far less.
constexpr int kSpinMs = 60000;
// The test's own deadline for what must happen soon after the bound.
constexpr int kDeadlineMs = 20 * int(kBound.count());

using Bytes = std::vector<unsigned char>;

struct HangCase
{
    const char* name;
    /// The personality's body; "%SPIN%" sends one message to the device
    /// (so the call is seen to have come) and spins.
    const char* body;
    /// What makes the program call the script.
    enum Trigger { Construction, Activation, Idle, MidiInput, Destruction, ByItself } trigger;
    /// For MidiInput: the message the device sends.
    Bytes message;
    /// Whether the script can still send to the device when it is called
    /// (not while its objects go).
    bool sends = true;
};

void PrintTo(const HangCase& c, std::ostream* out)
{
    *out << c.name;
}

const HangCase kHangs[] = {
    {"start", "onInitialized: { %SPIN% }", HangCase::Construction, {}},
    {"activation", "onActivated: { %SPIN% }", HangCase::Activation, {}},
    {"idle", "onIdle: { %SPIN% }", HangCase::Idle, {}},
    {"knob", "ControlGroup { cc: [20]; onValueChangedFromDevice: { %SPIN% } }", HangCase::MidiInput,
     {0xB0, 20, 64}},
    {"note", "onNoteReceived: { %SPIN% }", HangCase::MidiInput, {0x90, 60, 100}},
    {"transportButton", "Transport { play: 51; onButtonPressed: { %SPIN% } }", HangCase::MidiInput,
     {0xB0, 51, 127}},
    {"systemExclusive", "onSysExReceived: { %SPIN% }", HangCase::MidiInput, {0xF0, 1, 2, 0xF7}},
    {"end", "onFinalized: { %SPIN% }", HangCase::Destruction, {}},
    {"destruction", "Component.onDestruction: { %SPIN% }", HangCase::Destruction, {}, false},
    // Ticking from its making, it spins once its device is wired (on a slow
    // machine the first tick comes before).
    {"ownTimer", "Timer { interval: 1; running: true; repeat: true; onTriggered: if (keys.midiOut) { %SPIN% } }",
     HangCase::ByItself, {}},
    {"deferredCallFromItsStart", "onInitialized: Qt.callLater(function() { %SPIN% })", HangCase::ByItself, {}},
    {"promiseFromItsStart", "onInitialized: Promise.resolve(1).then(function() { %SPIN% })", HangCase::ByItself, {}},
    {"deferredCallFromANote", "onNoteReceived: Qt.callLater(function() { %SPIN% })", HangCase::MidiInput,
     {0x90, 60, 100}},
};

class PersonalityBound : public ::testing::TestWithParam<HangCase>
{
protected:
    void SetUp() override
    {
        rig.factory->setScriptBound(kBound);
        device = makeDevice("Keys 49", "Keys 49", {"Keys In"}, {"Keys Out"});
        QString body = QString::fromUtf8(GetParam().body);
        body.replace("%SPIN%", QStringLiteral("%1 var end = Date.now() + %2; while (Date.now() < end) {}")
                                   .arg(GetParam().sends ? "keys.midiOut.send([0xB0, 1, 1]);" : "")
                                   .arg(kSpinMs));
        path = rig.folder.filePath("Keys/Keys.qml");
        link = rig.host("Keys/Keys.qml", personality("Keys.*", "id: keys\n" + body));
        ASSERT_TRUE(link);
    }

    void make()
    {
        controller = new TactilinkScriptedController(&rig.client, "Keys", rig.map.get(), device.get(), std::move(link));
    }

    /// Makes the program call the script.
    void trigger()
    {
        switch (GetParam().trigger) {
        case HangCase::Construction:
            make();
            break;
        case HangCase::Activation:
            controller->activate();
            break;
        case HangCase::Idle:
            controller->idle();
            break;
        case HangCase::MidiInput:
            send(GetParam().message);
            break;
        case HangCase::Destruction:
            controller = nullptr;
            break;
        case HangCase::ByItself:
            break;
        }
    }

    /// As the device's input thread hands `bytes` in.
    void send(const Bytes& bytes)
    {
        std::thread midi([&] {
            qelMidiMessage message(bytes.data(), int(bytes.size()));
            controller->processMidiMessages(device->midiInPorts().front().get(), 1, &message);
        });
        midi.join();
    }

    /// How often the script was called, by what it sent.
    size_t calls() const { return outPort(device.get(), 0)->sent().size(); }

    FactoryRig rig;
    qel::refptr<qelIdentifiedDevice> device;
    QString path;
    std::unique_ptr<qel::Tactilink::PersonalityLink> link;
    qel::refptr<TactilinkScriptedController> controller;
};

TEST_P(PersonalityBound, AScriptThatDoesNotReturnEndsItsHostAndTheProgramGoesOn)
{
    const HangCase& c = GetParam();
    if (c.trigger != HangCase::Construction)
        make();
    if (c.trigger == HangCase::MidiInput)
        controller->activate();
    if (c.trigger != HangCase::Construction && c.trigger != HangCase::ByItself)
        ASSERT_TRUE(settle(controller.get()));
    MessageCapture log;
    const auto warnings = [&] {
        return c.trigger == HangCase::Destruction ? log.matching({"did not end within", path})
                                                  : log.matching({"was dropped", path});
    };

    // The program's own timer, due while the script spins.
    bool timerFired = false;
    QTimer::singleShot(int(kBound.count()) / 2, [&] { timerFired = true; });
    trigger();
    // The script holds its host far longer than the test waits, and only
    // the event loop ends a host at its bound: a call that waited for the
    // script came back with its host ended.
    EXPECT_TRUE(warnings().isEmpty()) << "the call waited for the script:\n"
                                      << log.messages().join('\n').toStdString();
    if (c.trigger != HangCase::Destruction)
        EXPECT_FALSE(controller->isPersonalityStopped()) << "the call waited for the script";
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return !warnings().isEmpty() && timerFired; }, kDeadlineMs))
        << "no warning within " << kDeadlineMs << " ms:\n"
        << log.messages().join('\n').toStdString();
    if (c.sends)
        EXPECT_EQ(calls(), 1u) << "the script was called once";
    if (c.trigger == HangCase::Destruction) {
        EXPECT_TRUE(varnel::test::processEventsUntil(
            [] { return qel::Tactilink::PersonalityReaper::ending() == 0; }, kDeadlineMs));
        EXPECT_EQ(warnings().size(), 1) << log.messages().join('\n').toStdString();
        return;
    }
    EXPECT_TRUE(controller->isPersonalityStopped());

    // Stopped for good: nothing reaches a script any more, the device's
    // notes still play, and the user is told once.
    int notes = 0;
    QObject::connect(controller.get(), &MIDIKeyboardController::noteOn, [&notes](int, int) { ++notes; });
    controller->activate();
    controller->idle();
    for (const HangCase& other : kHangs)
        if (other.trigger == HangCase::MidiInput)
            send(other.message);
    varnel::test::runEventLoopFor(50);
    EXPECT_EQ(notes, 2);
    EXPECT_EQ(calls(), 1u);
    EXPECT_EQ(warnings().size(), 1) << log.messages().join('\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(Handlers, PersonalityBound, ::testing::ValuesIn(kHangs),
                         [](const ::testing::TestParamInfo<HangCase>& info) { return info.param.name; });

// A note's call still unanswered when the device goes: from then on the
// host has the bound to end, counted from the going, and is late by that
// alone. Its call's own time runs out first (well before), and must not
// end it with another warning: which one the user reads would be a matter
// of which timer a busy program ran first.
TEST(PersonalityBoundEnd, ACallWaitingAsTheDeviceGoesIsJudgedByTheEndsBoundAlone)
{
    FactoryRig rig;
    rig.factory->setScriptBound(kBound);
    qel::refptr<qelIdentifiedDevice> device = makeDevice("Keys 49", "Keys 49", {"Keys In"}, {"Keys Out"});
    const QString path = rig.folder.filePath("Keys/Keys.qml");
    std::unique_ptr<qel::Tactilink::PersonalityLink> link = rig.host(
        "Keys/Keys.qml",
        personality("Keys.*", QStringLiteral("id: keys\nonNoteReceived: { keys.midiOut.send([0xB0, 1, 1]); "
                                             "var end = Date.now() + %1; while (Date.now() < end) {} }")
                                  .arg(kSpinMs)));
    ASSERT_TRUE(link);
    qel::refptr<TactilinkScriptedController> controller(
        new TactilinkScriptedController(&rig.client, "Keys", rig.map.get(), device.get(), std::move(link)));
    controller->activate();
    ASSERT_TRUE(settle(controller.get()));
    MessageCapture log;
    std::thread midi([&] {
        const unsigned char note[] = {0x90, 60, 100};
        qelMidiMessage message(note, 3);
        controller->processMidiMessages(device->midiInPorts().front().get(), 1, &message);
    });
    midi.join();
    // The host spins in the note's call; most of its bound has passed
    // when the device goes.
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return outPort(device.get(), 0)->sent().size() == 1; },
                                                 kDeadlineMs));
    varnel::test::runEventLoopFor(int(kBound.count()) * 3 / 5);
    QElapsedTimer clock;
    clock.start();
    controller = nullptr;
    EXPECT_TRUE(varnel::test::processEventsUntil([] { return qel::Tactilink::PersonalityReaper::ending() == 0; },
                                                 kDeadlineMs));
    const QString all = log.messages().join('\n');
    EXPECT_EQ(log.matching({"did not end within", path}).size(), 1) << all.toStdString();
    EXPECT_TRUE(log.matching({"ended badly", path}).isEmpty()) << all.toStdString();
    EXPECT_TRUE(log.matching({"was dropped", path}).isEmpty()) << all.toStdString();
    EXPECT_GE(clock.elapsed(), kBound.count()) << "ended before the bound after its device went";
}

// A document whose making does not end: the factory has no controller for
// the device soon after the bound, with one warning naming the document.
TEST(PersonalityBoundCreation, AMakingThatDoesNotEndGivesNoControllerSoonAfterTheBound)
{
    FactoryRig rig;
    rig.factory->setScriptBound(kBound);
    const QString spin = QStringLiteral("Component.onCompleted: { var end = Date.now() + %1; while (Date.now() < end) {} }")
                             .arg(kSpinMs);
    // Loaded while it still ends, changed before a device comes.
    rig.write("Keys/keys.qml", personality("Keys.*"));
    rig.load();
    const QString path = rig.write("Keys/keys.qml", personality("Keys.*", spin));
    MessageCapture log;
    qel::refptr<qelIdentifiedDevice> device = makeDevice("Keys 49", "Keys 49", {"In"}, {"Out"});
    // Ended by its own bound (the test's deadline kills it otherwise, which
    // says something else).
    {
        HostDeadline deadline{std::chrono::milliseconds(kDeadlineMs)};
        EXPECT_FALSE(rig.create(device.get()));
    }
    EXPECT_EQ(log.matching({"can no longer be made", path, "not made within"}).size(), 1)
        << log.messages().join('\n').toStdString();
    // At start: skipped the same way.
    {
        HostDeadline deadline{std::chrono::milliseconds(kDeadlineMs)};
        rig.load();
    }
    EXPECT_TRUE(rig.factory->personalities().empty());
    EXPECT_EQ(log.matching({"Failed to load personality", path, "not made within"}).size(), 1)
        << log.messages().join('\n').toStdString();
}

} // namespace personalitybound
