// A scripted controller's MIDI input: which part of the personality a
// message reaches, what the batch looks like afterwards (for the base
// class's signals and the MIDI processors), the locks, an inactive
// controller, other devices' ports, note remapping; and the hand-over to
// the MIDI thread: a personality rewriting its lists while a thread
// dispatches, and signals emitted there reaching the personality's host
// from the GUI thread.
#include "HeldThread.h"
#include "TactilinkRig.h"

#include "TestSupport/AllocationCounter.h"
#include "TestSupport/EventWait.h"
#include "TestSupport/JoinedThread.h"

#include "StateMap/StateTranslator/IntegerTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

using namespace tactilinkTest;

namespace dispatchtest {

/// A scripted controller that keeps the numbers nobody took.
class RecordingController : public TactilinkScriptedController
{
public:
    using TactilinkScriptedController::TactilinkScriptedController;
    void unmappedControlReceived(int cc) override { record("unmapped " + std::to_string(cc)); }

    void record(const std::string& event)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(event);
    }
    std::vector<std::string> takeEvents()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::exchange(m_events, {});
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_events;
};

/// The controller on a real state map (with the user's switches the
/// dispatch reads) for a device with the inputs "Keys In" and "Keys Pads"
/// and one output, running `body` as its personality. Every signal of the
/// personality's parts and of the base class is recorded, on whichever
/// thread it is emitted.
struct DispatchRig
{
    explicit DispatchRig(const QString& body)
    {
        // Held by the rig: a property nobody holds leaves the map.
        states.push_back(map->createProperty("/Client/GUI/AutomaticDrumPadMapping",
                                             TwoStateTranslator::createInitialState(true, false, "Off", "On"), true));
        for (const char* lock : {"/Client/TactilinkLockControls", "/Client/TactilinkLockTransport",
                                 "/Client/TactilinkLockNavigation"})
            states.push_back(map->createProperty(lock, IntegerTranslator::createInitialState(0, 0, INT_MAX), true));
        device = makeDevice("Keys 49", "Keys 49", {"Keys In", "Keys Pads"}, {"Keys Out"});
        std::unique_ptr<qel::Tactilink::PersonalityLink> link =
            factoryRig.host("Keys/keys.qml", personality("Keys.*", body));
        if (!link)
            return;
        controller = new RecordingController(&factoryRig.client, "Keys", map, device.get(), std::move(link));
        listen();
        // What the personality does as it is wired (its bindings evaluated
        // again) has reached the copy.
        EXPECT_TRUE(settle(controller.get()));
    }
    ~DispatchRig() { controller = nullptr; }

    void listen()
    {
        RecordingController* c = controller.get();
        for (auto* group : c->controlGroups())
            QObject::connect(group, &Scripted::ControlGroup::valueChangedFromDevice, [c, group](int index, int value) {
                c->record(group->objectName().toStdString() + ' ' + std::to_string(index) + ' ' +
                          std::to_string(value));
            });
        for (auto* control : c->controls())
            QObject::connect(control, &Scripted::Control::valueChangedFromDevice, [c, control](int value) {
                c->record(control->objectName().toStdString() + ' ' + std::to_string(value));
            });
        if (auto* navigation = c->navigation()) {
            QObject::connect(navigation, &Scripted::Navigation::buttonPressed,
                             [c](int button) { c->record("press " + std::to_string(button)); });
            QObject::connect(navigation, &Scripted::Navigation::buttonReleased,
                             [c](int button) { c->record("release " + std::to_string(button)); });
        }
        if (auto* transport = c->transport()) {
            QObject::connect(transport, &Scripted::Transport::buttonPressed,
                             [c](int button) { c->record("transport press " + std::to_string(button)); });
            QObject::connect(transport, &Scripted::Transport::buttonReleased,
                             [c](int button) { c->record("transport release " + std::to_string(button)); });
        }
        QObject::connect(c->root(), &Scripted::Keyboard::noteReceived, [c](int status, int note, int velocity) {
            c->record("note " + std::to_string(status) + ' ' + std::to_string(note) + ' ' + std::to_string(velocity));
        });
        QObject::connect(c->root(), &Scripted::Keyboard::sysExReceived, [c](const QList<int>& bytes) {
            std::string text = "sysex";
            for (int byte : bytes)
                text += ' ' + std::to_string(byte);
            c->record(text);
        });
        QObject::connect(c, &MIDIKeyboardController::noteOn,
                         [c](int note, int velocity) { c->record("on " + std::to_string(note) + ' ' + std::to_string(velocity)); });
        QObject::connect(c, &MIDIKeyboardController::noteOff,
                         [c](int note, int velocity) { c->record("off " + std::to_string(note) + ' ' + std::to_string(velocity)); });
    }

    /// Hands `batch` in from the input `port` (-1: a port of another
    /// device) and answers the batch as the controller left it.
    std::vector<Bytes> send(const std::vector<Bytes>& batch, int port = 0)
    {
        std::vector<qelMidiMessage> messages;
        for (const Bytes& bytes : batch)
            messages.emplace_back(bytes.data(), int(bytes.size()));
        qelMidiInDevice* source = port < 0 ? foreign.get() : device->midiInPorts().at(size_t(port)).get();
        controller->processMidiMessages(source, int32_t(messages.size()), messages.data());
        std::vector<Bytes> after;
        for (const qelMidiMessage& message : messages)
            after.push_back(message.bytes);
        return after;
    }

    /// What the GUI thread hands on of the values the MIDI thread left:
    /// the events recorded once it has.
    std::vector<std::string> deliveredEvents()
    {
        varnel::test::processEventsUntil([this] { return !controller->deviceValues().isDeliveryRequested(); }, 10000);
        return controller->takeEvents();
    }

    /// The factory's switch that the active controller sets.
    void setSupported(bool on)
    {
        auto* translator = qobject_cast<TwoStateTranslator*>(
            map->getProperty("/Client/TactilinkFactory/AutomaticDrumPadMappingSupported")->translator());
        ASSERT_TRUE(translator);
        translator->setState(on);
    }

    void setLock(const char* path, int value)
    {
        IntegerTranslator* translator = qobject_cast<IntegerTranslator*>(map->getProperty(path)->translator());
        ASSERT_TRUE(translator);
        translator->setValue(value);
    }

    FactoryRig factoryRig;
    StateMap* map = factoryRig.map.get();
    std::vector<qel::refptr<Property>> states;
    qel::refptr<qelIdentifiedDevice> device;
    qel::refptr<qelMidiInDevice> foreign{new NamedInPort("Other In")};
    qel::refptr<RecordingController> controller;
};

const QString kPersonality = QStringLiteral(
    "ControlGroup { objectName: \"knobs\"; cc: [20, 21, 22, 23, 24, 25, 26, 27]; suppress: true }\n"
    "Control { objectName: \"volumeA\"; cc: 7 }\n"
    "Control { objectName: \"volumeB\"; cc: 7 }\n"
    "Control { objectName: \"knob21\"; cc: 21 }\n"
    "Control { objectName: \"quiet\"; cc: 30; suppress: true }\n"
    "Control { objectName: \"off\"; cc: 9; enabled: false }\n"
    "Navigation { left: 40; right: 41; up: 42; down: 43; enter: 44; focusNext: 45; focusPrev: 46 }\n"
    "Transport { record: 50; play: 51; stop: 52; ffwd: 53; rewind: 54; loop: 55 }\n"
    "NoteSubstitution {\n"
    "    portNameRegExp: \"Keys Pads\"\n"
    "    QtObject { id: notARule }\n"
    "    NoteMap { id: kick; noteIn: 60; noteOut: 36 }\n"
    "    NoteMap { id: soft; velocityIn: 64; velocityOut: 10; channelOut: 16 }\n"
    "    noteMap: [notARule, kick, soft]\n"
    "}\n");

enum Lock { None = 0, Controls = 1, Transport = 2, Navigation = 4 };

// The table of what a batch reaches: the first taker of a control change
// wins (groups, then controls, then navigation, then transport), a
// suppressing taker empties the message for everyone after it, and the
// base class's signals come from the batch as the dispatch left it, after
// the dispatch.
TEST(TactilinkDispatch, EachMessageReachesItsFirstTakerAndTheBatchIsRewrittenInPlace)
{
    const struct Case
    {
        const char* name;
        bool active;
        int locks;
        int port;
        std::vector<Bytes> batch;
        std::vector<std::string> events;
        std::vector<Bytes> after;
    } cases[] = {
        {"a group before a control, suppressed", true, None, 0, {{0xB0, 21, 100}}, {"knobs 1 100"}, {{}}},
        {"the first of two controls", true, None, 0, {{0xB0, 7, 64}}, {"volumeA 64"}, {{0xB0, 7, 64}}},
        {"a suppressing control", true, None, 0, {{0xB1, 30, 5}, {0x90, 50, 1}}, {"quiet 5", "note 144 50 1", "on 50 1"},
         {{}, {0x90, 50, 1}}},
        {"a disabled control takes nothing", true, None, 0, {{0xB0, 9, 1}}, {"unmapped 9"}, {{0xB0, 9, 1}}},
        {"navigation", true, None, 0, {{0xB0, 41, 127}, {0xB0, 41, 0}}, {"press 1", "release 1"},
         {{0xB0, 41, 127}, {0xB0, 41, 0}}},
        {"transport 127, 64, 0", true, None, 0, {{0xB0, 51, 127}, {0xB0, 51, 64}, {0xB0, 51, 0}},
         {"transport press 1", "transport release 1"}, {{0xB0, 51, 127}, {0xB0, 51, 64}, {0xB0, 51, 0}}},
        {"nobody's number", true, None, 0, {{0xB0, 99, 1}}, {"unmapped 99"}, {{0xB0, 99, 1}}},
        {"controls locked: not even unmapped", true, Controls, 0, {{0xB0, 21, 100}, {0xB0, 99, 1}}, {},
         {{0xB0, 21, 100}, {0xB0, 99, 1}}},
        {"controls locked, navigation still", true, Controls, 0, {{0xB0, 40, 1}}, {"press 0"}, {{0xB0, 40, 1}}},
        {"navigation locked: unmapped", true, Navigation, 0, {{0xB0, 40, 1}}, {"unmapped 40"}, {{0xB0, 40, 1}}},
        {"transport locked: not unmapped", true, Transport, 0, {{0xB0, 51, 127}, {0xB0, 99, 1}}, {},
         {{0xB0, 51, 127}, {0xB0, 99, 1}}},
        {"everything locked", true, Controls | Transport | Navigation, 0, {{0xB0, 7, 1}, {0xB0, 40, 1}}, {},
         {{0xB0, 7, 1}, {0xB0, 40, 1}}},
        {"inactive: no control changes, no notes reported, pads still remapped, system exclusive", false, None, 1,
         {{0xB0, 7, 64}, {0x90, 60, 100}, {0xF0, 0x7E, 0x01, 0xF7}},
         {"sysex 240 126 1 247", "on 36 100"},
         {{0xB0, 7, 64}, {0x90, 36, 100}, {0xF0, 0x7E, 0x01, 0xF7}}},
        {"pads: a note-off of velocity 64 matches velocity 64, channel 16 ignored", true, None, 1,
         {{0x83, 61, 64}}, {"note 131 61 64", "off 61 10"}, {{0x83, 61, 10}}},
        {"the other input keeps its notes", true, None, 0, {{0x90, 60, 100}}, {"note 144 60 100", "on 60 100"},
         {{0x90, 60, 100}}},
        {"another device's port: the base class only", true, None, -1, {{0xB0, 7, 64}, {0x90, 60, 100}},
         {"on 60 100"}, {{0xB0, 7, 64}, {0x90, 60, 100}}},
        {"too short for their kind", true, None, 0, {{0xB0, 7}, {0x90, 60}, {0xB0}, {}}, {"off 60 0"},
         {{0xB0, 7}, {0x90, 60}, {0xB0}, {}}},
    };
    DispatchRig rig(kPersonality);
    for (const Case& c : cases) {
        rig.setLock("/Client/TactilinkLockControls", c.locks & Controls ? 1 : 0);
        rig.setLock("/Client/TactilinkLockTransport", c.locks & Transport ? 2 : 0);
        rig.setLock("/Client/TactilinkLockNavigation", c.locks & Navigation ? 1 : 0);
        if (c.active) {
            rig.controller->activate();
        } else {
            // Another controller with pads is the active one.
            rig.controller->deactivate();
            rig.setSupported(true);
        }
        rig.controller->takeEvents();
        EXPECT_EQ(rig.send(c.batch, c.port), c.after) << c.name;
        EXPECT_EQ(rig.controller->takeEvents(), c.events) << c.name;
    }
}

// Navigation over control changes: two presses are one, two releases are
// one; a button held while its number changes is released once, and its
// new number takes over.
TEST(TactilinkDispatch, NavigationButtonsArePressedAndReleasedOnce)
{
    DispatchRig rig(kPersonality);
    rig.controller->activate();
    rig.send({{0xB0, 40, 127}, {0xB0, 40, 100}, {0xB0, 40, 0}, {0xB0, 40, 0}});
    EXPECT_EQ(rig.controller->takeEvents(), (std::vector<std::string>{"press 0", "release 0"}));

    rig.send({{0xB0, 40, 127}});
    rig.controller->navigation()->setLeft(47);
    rig.controller->navigation()->setLeft(47);
    rig.send({{0xB0, 40, 0}, {0xB0, 47, 1}});
    EXPECT_EQ(rig.controller->takeEvents(), (std::vector<std::string>{"press 0", "release 0", "unmapped 40", "press 0"}));
}

// Duplicated transport numbers: the first button in order wins.
TEST(TactilinkDispatch, ATransportNumberSharedByTwoButtonsIsTheFirst)
{
    DispatchRig rig("Transport { record: 20; play: 20; stop: 21 }\n");
    rig.controller->activate();
    rig.send({{0xB0, 20, 127}, {0xB0, 21, 127}});
    EXPECT_EQ(rig.controller->takeEvents(),
              (std::vector<std::string>{"transport press " + std::to_string(Scripted::Transport::Record),
                                        "transport press " + std::to_string(Scripted::Transport::Stop)}));
}

// The rules of note substitution, one table: wildcards, the first match
// only, outputs out of range keep their byte.
TEST(TactilinkDispatch, TheFirstMatchingNoteRuleRewritesTheNote)
{
    using Rule = Scripted::NoteMap::Rule;
    const struct Case
    {
        const char* name;
        std::vector<Rule> rules;
        Bytes in;
        Bytes out;
    } cases[] = {
        {"no rules", {}, {0x90, 60, 100}, {0x90, 60, 100}},
        {"all wildcards to note 36", {{-1, -1, -1, -1, 36, -1}}, {0x95, 61, 7}, {0x95, 36, 7}},
        {"channel and velocity", {{5, -1, -1, 9, -1, 127}}, {0x95, 61, 7}, {0x99, 61, 127}},
        {"the channel does not match", {{4, -1, -1, 9, 1, 1}}, {0x95, 61, 7}, {0x95, 61, 7}},
        {"note-off velocity 64", {{-1, -1, 64, -1, 40, -1}}, {0x80, 61, 64}, {0x80, 40, 64}},
        {"out of range outputs", {{-1, -1, -1, 16, 128, -2}}, {0x93, 61, 7}, {0x93, 61, 7}},
        {"the first match only", {{-1, 61, -1, -1, 1, -1}, {-1, -1, -1, -1, 2, 2}}, {0x90, 61, 7}, {0x90, 1, 7}},
        {"a later rule", {{-1, 62, -1, -1, 1, -1}, {-1, -1, -1, -1, 2, 2}}, {0x90, 61, 7}, {0x90, 2, 2}},
    };
    for (const Case& c : cases) {
        Scripted::DispatchTable table;
        table.noteRules = c.rules;
        Bytes bytes = c.in;
        table.substituteNote(bytes[0], bytes[1], bytes[2]);
        EXPECT_EQ(bytes, c.out) << c.name;
    }
}

// A pad's note is remapped only while pads may be remapped: the user's
// switch and the active personality's support, both on.
TEST(TactilinkDispatch, PadsAreRemappedOnlyWhileTheUsersSwitchAndTheSupportAreOn)
{
    DispatchRig rig(kPersonality);
    rig.controller->deactivate();
    EXPECT_EQ(rig.send({{0x90, 60, 100}}, 1), (std::vector<Bytes>{{0x90, 60, 100}})) << "not supported";
    rig.controller->activate();
    EXPECT_EQ(rig.send({{0x90, 60, 100}}, 1), (std::vector<Bytes>{{0x90, 36, 100}}));
    auto* mapping = qobject_cast<TwoStateTranslator*>(rig.map->getProperty("/Client/GUI/AutomaticDrumPadMapping")->translator());
    mapping->setState(false);
    EXPECT_EQ(rig.send({{0x90, 60, 100}}, 1), (std::vector<Bytes>{{0x90, 60, 100}})) << "switched off";
    mapping->setState(true);
    // A rule changed or replaced counts from the next batch on.
    auto* kick = rig.controller->noteSubstitution()->noteMapRules().at(0);
    kick->setNoteOut(38);
    EXPECT_EQ(rig.send({{0x90, 60, 100}}, 1), (std::vector<Bytes>{{0x90, 38, 100}}));
    rig.controller->noteSubstitution()->setNoteMap({});
    EXPECT_EQ(rig.send({{0x90, 60, 100}}, 1), (std::vector<Bytes>{{0x90, 60, 100}}));
}

// The hand-over: the MIDI thread held with a table in hand while the
// personality, in its host, rewrites its cc lists, disables a control and
// replaces its note rules, and the program's copy follows (the rules it
// had are deleted). The held batch finishes on the table it took (nothing
// it reads is freed under it: the address sanitizer's run checks); the next
// batch sees the new table; the old one is freed once the thread has left
// it.
TEST(TactilinkDispatch, APersonalityRewritesItsListsWhileTheMidiThreadDispatches)
{
    QString body = kPersonality;
    body.replace(QLatin1String("objectName: \"knobs\";"), QLatin1String("id: knobs; objectName: \"knobs\";"))
        .replace(QLatin1String("objectName: \"volumeA\";"), QLatin1String("id: volumeA; objectName: \"volumeA\";"))
        .replace(QLatin1String("NoteSubstitution {\n"), QLatin1String("NoteSubstitution {\n    id: pads\n"));
    body += QStringLiteral("onIdle: { knobs.cc = [30, 31]; volumeA.enabled = false;\n"
                           "    pads.noteMap = [Qt.createQmlObject('import VarnelControl 1.0; NoteMap { noteOut: 40 }',"
                           " pads)] }\n");
    DispatchRig rig(body);
    ASSERT_TRUE(rig.controller);
    rig.controller->activate();
    ASSERT_TRUE(settle(rig.controller.get()));
    const QList<Scripted::NoteMap*> rulesBefore = rig.controller->noteSubstitution()->noteMapRules();
    ASSERT_EQ(rulesBefore.size(), 2);
    QPointer<Scripted::NoteMap> ruleBefore = rulesBefore.at(0);
    HeldThread held;
    rig.controller->dispatchPause.set([&](TactilinkScriptedController::DispatchPoint point) {
        if (point == TactilinkScriptedController::DispatchPoint::MessageDispatched)
            held.holdHere();
    });
    std::vector<Bytes> firstAfter;
    varnel::test::JoinedThread midi([&] { held.release(); },
                                    [&] { firstAfter = rig.send({{0xB0, 20, 1}, {0xB0, 20, 2}, {0x90, 60, 3}}, 1); });
    ASSERT_TRUE(held.waitHeld());

    // The personality rewrites its lists; the copy follows on this thread.
    rig.controller->idle();
    ASSERT_TRUE(settle(rig.controller.get()));
    EXPECT_EQ(rig.controller->controlGroups().at(0)->ccList().count(), 2);
    EXPECT_FALSE(rig.controller->controls().at(0)->isEnabled());
    EXPECT_TRUE(ruleBefore.isNull()) << "the copy's old rules are gone";
    EXPECT_GE(rig.controller->dispatchTablesAlive(), 2) << "the held thread's table stays";
    EXPECT_EQ(rig.controller->takeEvents(), (std::vector<std::string>{"knobs 0 1"}))
        << "the value that came before the hold";

    held.release();
    midi.join();
    EXPECT_EQ(firstAfter, (std::vector<Bytes>{{}, {}, {0x90, 36, 3}})) << "the whole batch on the table it took";
    EXPECT_EQ(rig.controller->takeEvents(), (std::vector<std::string>{"note 144 60 3", "on 36 3"}))
        << "the knob's values wait for the GUI thread";
    EXPECT_EQ(rig.deliveredEvents(), (std::vector<std::string>{"knobs 0 2"}));

    rig.controller->dispatchPause.set({});
    std::thread next([&] { firstAfter = rig.send({{0xB0, 20, 4}, {0xB0, 31, 5}, {0xB0, 7, 6}, {0x90, 60, 7}}, 1); });
    next.join();
    EXPECT_EQ(firstAfter, (std::vector<Bytes>{{0xB0, 20, 4}, {}, {0xB0, 7, 6}, {0x90, 40, 7}}));
    EXPECT_EQ(rig.controller->takeEvents(), (std::vector<std::string>{"unmapped 20", "note 144 60 7", "on 40 7"}));
    ASSERT_TRUE(settle(rig.controller.get()));
    EXPECT_EQ(rig.deliveredEvents(), (std::vector<std::string>{"knobs 1 5", "volumeB 6"}));
    rig.controller->idle();
    EXPECT_EQ(rig.controller->dispatchTablesAlive(), 1) << "the tables the thread left are freed";
}

// The GUI thread releases a held navigation button (its number changed)
// while the MIDI thread releases it too: one release, whoever comes first.
TEST(TactilinkDispatch, AButtonReleasedOnBothThreadsAtOnceIsReleasedOnce)
{
    DispatchRig rig(kPersonality);
    rig.controller->activate();
    for (int round = 0; round < 50; ++round) {
        rig.send({{0xB0, 40, 127}});
        std::atomic<bool> go{false};
        std::thread midi([&] {
            while (!go.load())
                std::this_thread::yield();
            rig.send({{0xB0, 40, 0}});
        });
        go.store(true);
        rig.controller->navigation()->setLeft(40);
        midi.join();
        EXPECT_EQ(rig.controller->takeEvents(), (std::vector<std::string>{"press 0", "release 0"})) << round;
    }
}

// Signals emitted on a std::thread reach the personality in its host later,
// sent from the GUI thread, in order, with their arguments.
TEST(TactilinkDispatch, SignalsEmittedOnTheMidiThreadReachThePersonalityFromTheGuiThread)
{
    DispatchRig rig(QStringLiteral(
        "id: keys\n"
        "property string heard: \"\"\n"
        "function hear(what) { heard += (heard ? \",\" : \"\") + what }\n"
        "onNoteReceived: hear(\"note \" + note)\n"
        "onSysExReceived: hear(\"sysex \" + message.length)\n"
        "ControlGroup { cc: [20, 21]; onValueChangedFromDevice: keys.hear(\"group \" + index + \" \" + value) }\n"
        "Navigation { left: 40; onButtonPressed: keys.hear(\"press \" + button) }\n"
        "Transport { play: 51; onButtonPressed: keys.hear(\"play \" + (button === Transport.Play)) }\n"));
    ASSERT_TRUE(rig.controller);
    rig.controller->activate();
    ASSERT_TRUE(settle(rig.controller.get()));
    const uint64_t sentBefore = rig.controller->link()->framesSent();
    std::thread midi(
        [&] { rig.send({{0x90, 64, 1}, {0xF0, 1, 2, 0xF7}, {0xB0, 21, 9}, {0xB0, 40, 127}, {0xB0, 51, 127}}); });
    midi.join();
    EXPECT_EQ(rig.controller->link()->framesSent(), sentBefore) << "queued, not sent from the MIDI thread";
    const std::string expected = "note 64,sysex 4,group 1 9,press 0,play true";
    EXPECT_TRUE(varnel::test::processEventsUntil(
        [&] { return rig.controller->getScriptedProperty("heard") == expected; }, 10000))
        << rig.controller->getScriptedProperty("heard");
}

// A device that floods: control changes of one knob on the MIDI thread,
// 100,000 at least and on until the window has answered, then a note pair,
// while the GUI thread keeps its event loop turning. The window answers
// while the flood goes on (an event posted amid it runs before the flood
// stops: what the knob sent never holds the loop to the end of it), what
// waits for the GUI thread stays bounded (the MIDI thread leaves behind far
// fewer allocations than messages: before, every value was a queued call of
// its own), the knob's handler ends on the last value sent, and both notes
// arrive, in order.
TEST(TactilinkDispatch, AFloodOfControlChangesCoalescesAndTheNotesAfterItArrive)
{
    ASSERT_EQ(varnel::test::uncountedAllocationKinds(), "");
    DispatchRig rig(QStringLiteral(
        "id: keys\n"
        "property int lastValue: -1\n"
        "property int values: 0\n"
        "property string notes: \"\"\n"
        "onNoteReceived: notes += status + \":\" + note + \":\" + velocity + \" \"\n"
        // What a personality's handler does with a value: hands it to the
        // controller.
        "ControlGroup {\n"
        "    cc: [20, 21]\n"
        "    onValueChangedFromDevice: { varnel.controlGroupValueChanged(this, index, value);\n"
        "                                keys.lastValue = value; ++keys.values }\n"
        "}\n"));
    ASSERT_TRUE(rig.controller);
    rig.controller->activate();
    constexpr int kValues = 100000;
    // The flood goes on until the window has answered, or by itself at the
    // hand-over deadline (then the window did not answer amid it).
    std::atomic<bool> answered{false};
    std::atomic<bool> gaveUp{false};
    std::atomic<int> values{0};
    std::atomic<bool> sent{false};
    long leftBehind = 0;
    varnel::test::JoinedThread midi([&] { answered.store(true); }, [&] {
        varnel::test::CountAllocations midiThread;
        const auto until = std::chrono::steady_clock::now() + varnel::test::kHandOverLimit;
        int i = 0;
        for (; i < kValues || !answered.load(); ++i) {
            rig.send({{0xB0, 20, uint8_t(i % 128)}});
            values.store(i + 1);
            if (i >= kValues && std::chrono::steady_clock::now() >= until) {
                gaveUp.store(true);
                break;
            }
        }
        rig.send({{0x90, 60, 100}});
        rig.send({{0x80, 60, 0}});
        leftBehind = midiThread.count() - midiThread.frees();
        sent.store(true);
    });
    TactilinkScriptedController* controller = rig.controller.get();
    const auto property = [controller](const char* name) { return controller->getScriptedProperty(name); };
    // Posted amid the flood: it runs while the flood still goes on.
    bool posted = false;
    const auto amid = std::make_shared<std::optional<bool>>();
    EXPECT_TRUE(varnel::test::processEventsUntil(
        [&] {
            if (!posted && values.load() >= kValues / 2) {
                posted = true;
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(), [amid, &gaveUp] { *amid = !gaveUp.load(); }, Qt::QueuedConnection);
            }
            return amid->has_value();
        },
        60000));
    answered.store(true);
    EXPECT_TRUE(amid->value_or(false)) << "the window did not answer while the device flooded";
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return sent.load(); }, 60000));
    midi.join();
    const int total = values.load();
    const std::string last = std::to_string((total - 1) % 128);
    EXPECT_TRUE(varnel::test::processEventsUntil(
        [&] { return property("notes") == "144:60:100 128:60:0 " && property("lastValue") == last; }, 60000))
        << "notes: " << property("notes") << " last value: " << property("lastValue") << " of " << last;
    EXPECT_LT(leftBehind, total / 10) << "allocations the MIDI thread left for the GUI thread";
    EXPECT_LE(std::stoi(property("values")), total);
    std::cout << "[ INFO     ] " << property("values") << " of " << total << " values reached the handler; "
              << leftBehind << " allocations left behind" << std::endl;
}

} // namespace dispatchtest
