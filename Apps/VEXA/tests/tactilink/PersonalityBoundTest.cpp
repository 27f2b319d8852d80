// A personality whose handler does not return: each call the program makes
// into its script (start, activation, idle, a knob's value, a note, a
// transport button, a system-exclusive message, its end) and a tick of its
// own timer gives the program's thread back soon after the engine's bound;
// the personality is stopped
// with one warning naming its document, and it hears nothing more. The
// handlers spin for far longer than any test waits, so a call that is not
// bounded shows as a late return and a personality still running.
#include "TactilinkRig.h"

#include "controller/ConfinedQmlEngine.h"
#include "controller/Tactilink/TactilinkScriptedController.h"

#include "TestSupport/EventWait.h"
#include "TestSupport/MessageCapture.h"

#include "qelUtils/qelMidiMessage.h"

#include <QElapsedTimer>
#include <QQmlContext>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

using namespace tactilinkTest;

namespace personalitybound {

namespace Scripted = qel::Tactilink::Scripted;

// Far above what a handler that ends takes, on the sanitizer builds too.
constexpr std::chrono::milliseconds kBound{500};
// What a handler that does not return spins for: the test waits far less.
constexpr int kSpinMs = 60000;

using Bytes = std::vector<unsigned char>;

struct HangCase
{
    const char* name;
    /// The personality's body; "%SPIN%" spins, after counting the call in
    /// the root's property "calls".
    const char* body;
    /// What makes the program call the handler.
    enum Trigger { Construction, Activation, Idle, MidiInput, Destruction, OwnTimer } trigger;
    /// For MidiInput: the message the device sends.
    Bytes message;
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
    {"ownTimer", "Timer { interval: 1; running: true; onTriggered: { %SPIN% } }", HangCase::OwnTimer, {}},
};

class PersonalityBound : public ::testing::TestWithParam<HangCase>
{
protected:
    void SetUp() override
    {
        device = makeDevice("Keys 49", "Keys 49", {"Keys In"}, {"Keys Out"});
        QString body = QString::fromUtf8(GetParam().body);
        body.replace("%SPIN%", QStringLiteral("keys.calls++; var end = Date.now() + %1; while (Date.now() < end) {}")
                                   .arg(kSpinMs));
        path = rig.folder.filePath("Keys/Keys.qml");
        context = std::make_unique<QQmlContext>(engine->rootContext());
        QString error;
        std::unique_ptr<QObject> object = engine->make(
            path, personality("Keys.*", "id: keys\nproperty int calls: 0\n" + body), context.get(), &error);
        ASSERT_TRUE(object) << error.toStdString();
        root.reset(qobject_cast<Scripted::Keyboard*>(object.release()));
        ASSERT_TRUE(root);
    }

    void make()
    {
        Scripted::Keyboard* keyboard = root.get();
        controller = new TactilinkScriptedController(&rig.client, "Keys", rig.map.get(), device.get(),
                                                     std::move(root), std::move(context), engine);
        made = keyboard;
    }

    /// Makes the program call the handler.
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
        case HangCase::OwnTimer:
            break; // it ticks by itself
        }
    }

    /// As the device's input thread hands `bytes` in; the GUI thread runs
    /// the handlers later.
    void send(const Bytes& bytes)
    {
        std::thread midi([&] {
            qelMidiMessage message(bytes.data(), int(bytes.size()));
            controller->processMidiMessages(device->midiInPorts().front().get(), 1, &message);
        });
        midi.join();
    }

    int calls() const { return made ? made->property("calls").toInt() : -1; }

    FactoryRig rig;
    std::shared_ptr<ConfinedQmlEngine> engine = std::make_shared<ConfinedQmlEngine>(
        QStringList{QStringLiteral("QtQml"), QStringLiteral("VarnelControl")}, kBound);
    qel::refptr<qelIdentifiedDevice> device;
    QString path;
    std::unique_ptr<QQmlContext> context;
    std::unique_ptr<Scripted::Keyboard> root;
    QPointer<Scripted::Keyboard> made;
    qel::refptr<TactilinkScriptedController> controller;
};

TEST_P(PersonalityBound, AHandlerThatDoesNotReturnIsStoppedAndTheProgramGoesOn)
{
    const HangCase& c = GetParam();
    if (c.trigger != HangCase::Construction)
        make();
    if (c.trigger == HangCase::MidiInput)
        controller->activate();
    MessageCapture log;
    const auto stoppedWarnings = [&] { return log.matching({"was stopped", path}); };

    // The program's own timer, due while the handler spins.
    bool timerFired = false;
    QTimer::singleShot(kBound.count() / 2, [&] { timerFired = true; });
    QElapsedTimer clock;
    clock.start();
    trigger();
    const int waitMs = 20 * int(kBound.count());
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return !stoppedWarnings().isEmpty() && timerFired; }, waitMs))
        << log.messages().join('\n').toStdString();
    EXPECT_LT(clock.elapsed(), waitMs) << "the program had its thread back only after " << clock.elapsed() << " ms";
    if (c.trigger == HangCase::Destruction)
        return; // the personality went with its controller
    EXPECT_TRUE(controller->isPersonalityStopped());
    EXPECT_EQ(calls(), 1);

    // Stopped for good: no call reaches the script any more, and the user
    // is told once.
    clock.restart();
    controller->activate();
    controller->idle();
    for (const HangCase& other : kHangs)
        if (other.trigger == HangCase::MidiInput)
            send(other.message);
    varnel::test::processEventsUntil([] { return false; }, 50);
    EXPECT_LT(clock.elapsed(), kBound.count());
    EXPECT_EQ(calls(), 1);
    EXPECT_EQ(stoppedWarnings().size(), 1) << log.messages().join('\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(Handlers, PersonalityBound, ::testing::ValuesIn(kHangs),
                         [](const ::testing::TestParamInfo<HangCase>& info) { return info.param.name; });

} // namespace personalitybound
