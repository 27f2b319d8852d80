// The operations a personality's script calls on "varnel": where each sits
// in the meta-object of the host's "varnel" (the script finds them there)
// and of the controller (where the host's calls come to), the bank
// steps, the transport buttons, names and value texts of what controls are
// bound to, device values sent to a group, the time-out and the wait, and
// what null objects and bad indexes give.
#include "ControllerRig.h"

#include "HostOperations.h"

#include "Support/PropertyValues.h"

#include "TestSupport/MessageCapture.h"

#include <QMetaMethod>
#include <QQmlProperty>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <chrono>

using namespace tactilinkTest;

namespace controlleroperationstest {

/// Eight faders over the mixer's volumes, a bank of eight, and the
/// master volume on one knob.
const QString kMixer = QStringLiteral("bankSize: 8\n"
                                      "ControlGroup {\n"
                                      "    cc: [1, 2, 3, 4, 5, 6, 7, 8]\n"
                                      "    groupFunction: ControlGroup.MixerChannelVolume\n"
                                      "}\n"
                                      "Control { cc: 9; controlFunction: Control.MasterVolume }\n");

// Gives the names "{0}" to "{count - 1}", so the number in a name is the channel's index. The bank
// tests rely on that: "{8}" is the first channel of the second bank of eight. A count of 0 gives
// an empty list.
QStringList channelNames(int count)
{
    QStringList names;
    for (int i = 0; i < count; ++i)
        names << QStringLiteral("{%1}").arg(i);
    return names;
}

// Compares two meta-objects, entry by entry, with one list. An operation added, removed, renamed
// or moved on one side only fails here, and so does a changed argument type.
TEST(ControllerOperations, TheScriptFindsTheTwentySixOperationsInTheirPlaces)
{
    // The order counts as much as the text, because entry i is compared with the class's own
    // method i. Where a name comes in two forms, the one with the extra int stands first.
    const char* const expected[] = {
        "midiOutByRegExp(QString)",
        "controlGroupValueChanged(qel::Tactilink::Scripted::ControlGroup*,int,int)",
        "controlValueChanged(qel::Tactilink::Scripted::Control*,int)",
        "navigationButtonPressed(int)",
        "navigationButtonReleased(int)",
        "transportButtonPressed(int)",
        "transportButtonReleased(int)",
        "bankPrev()",
        "bankNext()",
        "getCurrentInstrumentName(int)",
        "getCurrentInstrumentName()",
        "getControlParameterName(qel::Tactilink::Scripted::Control*,int)",
        "getControlParameterName(qel::Tactilink::Scripted::Control*)",
        "getControlParameterTextualRepresentation(qel::Tactilink::Scripted::Control*,int)",
        "getControlParameterTextualRepresentation(qel::Tactilink::Scripted::Control*)",
        "getControlGroupParameterName(qel::Tactilink::Scripted::ControlGroup*,int,int)",
        "getControlGroupParameterName(qel::Tactilink::Scripted::ControlGroup*,int)",
        "getControlGroupParameterTextualRepresentation(qel::Tactilink::Scripted::ControlGroup*,int,int)",
        "getControlGroupParameterTextualRepresentation(qel::Tactilink::Scripted::ControlGroup*,int)",
        "isControlAssigned(qel::Tactilink::Scripted::ControlGroup*,int)",
        "isControlAssigned(qel::Tactilink::Scripted::Control*)",
        "isSessionReady()",
        "wait(int)",
        "setTimeOut(int)",
        "timeOutExpired()",
        "updateContorlGroup(qel::Tactilink::Scripted::ControlGroup*)",
    };
    for (const QMetaObject* meta :
         {&qel::PersonalityHost::HostOperations::staticMetaObject, &TactilinkScriptedController::staticMetaObject}) {
        // methodCount() includes what the base classes declare and methodOffset() is where the
        // class's own methods begin, so the difference counts only its own. It is an assertion
        // because the loop below indexes as many methods as the list has.
        ASSERT_EQ(meta->methodCount() - meta->methodOffset(), int(std::size(expected)))
            << meta->className() << " declares no other method the script sees";
        for (int i = 0; i < int(std::size(expected)); ++i) {
            // method() takes an index over the whole inheritance chain, so the class's own i-th
            // method needs the offset added.
            const QMetaMethod method = meta->method(meta->methodOffset() + i);
            EXPECT_EQ(method.methodSignature().toStdString(), expected[i]) << meta->className() << ' ' << i;
            // Signals and slots are in the same table; this holds each operation to being a plain
            // invokable method.
            EXPECT_EQ(method.methodType(), QMetaMethod::Method) << meta->className() << ' ' << i;
        }
    }
}

TEST(ControllerOperations, BankStepsStopAtTheFirstChannelAndBeforeTheLast)
{
    ControllerRig rig;
    // Ten channels in banks of eight: the first bank holds {0} to {7}, the second only {8} and
    // {9}.
    rig.states.channels(channelNames(10));
    qel::refptr<TactilinkScriptedController> controller = rig.make(kMixer);
    ASSERT_TRUE(controller);
    controller->activate();
    Property* position = rig.state("/Client/TactilinkFactory/CurrentTactilinkBankPosition");
    ASSERT_EQ(controllers::integer(rig.state("/Client/TactilinkFactory/CurrentTactilinkBankSize")), 8);
    Scripted::ControlGroup* faders = controller->controlGroups().at(0);

    // From 0 the step goes to 0 + 8 = 8, which is below 10, so a channel is there to start the
    // bank.
    controller->bankNext();
    EXPECT_EQ(controllers::integer(position), 8);
    EXPECT_EQ(controller->getControlGroupParameterName(faders, 0), "Name of {8}") << "the faders follow the bank";
    // Member 2 would be channel 8 + 2 = 10, one past the last, {9}.
    EXPECT_FALSE(controller->isControlAssigned(faders, 2)) << "two channels in the last bank";
    controller->bankNext();
    EXPECT_EQ(controllers::integer(position), 8) << "8 + 8 starts no bank of 10 channels";
    controller->bankPrev();
    EXPECT_EQ(controllers::integer(position), 0);
    EXPECT_EQ(controller->getControlGroupParameterName(faders, 0), "Name of {0}");

    // A position that is no multiple of the bank size: 3 - 8 would be -5, and the step back is
    // held at 0 instead.
    controllers::setInteger(position, 3);
    controller->bankPrev();
    EXPECT_EQ(controllers::integer(position), 0);
    controller->bankPrev();
    EXPECT_EQ(controllers::integer(position), 0);

    // The preview channel is in no bank: seventeen entries with it are
    // sixteen channels, two banks.
    QStringList withPreview = channelNames(16);
    withPreview.insert(3, QStringLiteral("Preview"));
    controllers::setEntries(rig.state("/Client/Mixer/Channels"), withPreview);
    // The position is 0 again here. The first step gives 8; the second would give 16, which is
    // below the seventeen entries but not below the sixteen channels, so the position stays at 8
    // only if the preview entry is left out of the count.
    controller->bankNext();
    controller->bankNext();
    EXPECT_EQ(controllers::integer(position), 8);
}

TEST(ControllerOperations, TransportButtonsToggleRecordAndPlayAndHoldStop)
{
    ControllerRig rig;
    Property* record = rig.states.twoState("/Client/Arranger/RecordTrigger", false);
    Property* play = rig.states.twoState("/Client/Arranger/PlayCued", false);
    Property* stop = rig.states.twoState("/Client/Arranger/StopAll", false);
    qel::refptr<TactilinkScriptedController> controller = rig.make(QString());
    ASSERT_TRUE(controller);
    // Reads the three states afresh at each call, in the order record, play, stop, which is also
    // the order of the values in each step's `after`.
    const auto states = [&] {
        return std::vector<bool>{controllers::isOn(record), controllers::isOn(play), controllers::isOn(stop)};
    };
    // The steps build on each other: each starts from the states the one before it left, so a row
    // can't be moved or removed without working out the later ones again. Record and play flip on
    // a press and ignore the release, while stop is on only between its press and its release and
    // leaves play as it was. The other buttons and the unknown numbers change none of the three.
    const struct
    {
        bool press;
        int button;
        std::vector<bool> after;
    } steps[] = {
        {true, Scripted::Transport::Record, {true, false, false}},
        {false, Scripted::Transport::Record, {true, false, false}},
        {true, Scripted::Transport::Record, {false, false, false}},
        {true, Scripted::Transport::Play, {false, true, false}},
        {true, Scripted::Transport::Stop, {false, true, true}},
        {false, Scripted::Transport::Stop, {false, true, false}},
        {true, Scripted::Transport::Play, {false, false, false}},
        {true, Scripted::Transport::Ffwd, {false, false, false}},
        {true, Scripted::Transport::Rewind, {false, false, false}},
        {true, Scripted::Transport::Loop, {false, false, false}},
        {true, 99, {false, false, false}},
        {true, -1, {false, false, false}},
        {false, 99, {false, false, false}},
    };
    for (const auto& step : steps) {
        if (step.press)
            controller->transportButtonPressed(step.button);
        else
            controller->transportButtonReleased(step.button);
        // The whole triple is compared, so a button that also moved another button's state would
        // be noticed.
        EXPECT_EQ(states(), step.after) << (step.press ? "press " : "release ") << step.button;
    }
}

TEST(ControllerOperations, NamesAndTextsOfWhatControlsAreBoundTo)
{
    ControllerRig rig;
    // Five channels under eight faders leave members 5 to 7 in the group but bound to nothing.
    rig.states.channels({"{A}", "{B}", "{C}", "{D}", "{E}"});
    rig.states.normalized("/Client/Mixer/Master/Volume", 0.25f);
    // The "Ü" takes two bytes in UTF-8, so this name has 18 characters but 19 bytes. The limits
    // below are checked in bytes.
    rig.states.text("/Client/Instruments/piano/DisplayName", "Grand Piano Ünique");
    rig.states.editClip("c1", "piano");
    qel::refptr<TactilinkScriptedController> controller = rig.make(kMixer);
    ASSERT_TRUE(controller);
    Scripted::ControlGroup* faders = controller->controlGroups().at(0);
    Scripted::Control* master = controller->controls().at(0);

    EXPECT_EQ(controller->getControlGroupParameterName(faders, 1), "Name of {B}");
    // A limit of 0 means no limit: the full name comes back, as from the form without the
    // argument.
    EXPECT_EQ(controller->getControlGroupParameterName(faders, 1, 0), "Name of {B}");
    // "Name of {B}" has 11 bytes, so a limit of 5 has to shorten it. Only the size and that
    // something is left are checked, not how the name is shortened.
    EXPECT_LE(controller->getControlGroupParameterName(faders, 1, 5).toUtf8().size(), 5);
    EXPECT_FALSE(controller->getControlGroupParameterName(faders, 1, 5).isEmpty());
    // No text state for a volume: its value's own text.
    EXPECT_EQ(controller->getControlGroupParameterTextualRepresentation(faders, 0), "0.50");
    EXPECT_EQ(controller->getControlParameterTextualRepresentation(master), "0.25");
    EXPECT_EQ(controller->getCurrentInstrumentName(), "Grand Piano Ünique");
    EXPECT_LE(controller->getCurrentInstrumentName(8).toUtf8().size(), 8);

    // Null objects, bad indexes, unbound members: empty or false.
    EXPECT_TRUE(controller->isControlAssigned(faders, 0));
    EXPECT_TRUE(controller->isControlAssigned(master));
    // One index below the range, the first member without a channel (5), the first past the eight
    // members (8), and one far outside.
    for (int index : {-1, 5, 8, 1000}) {
        EXPECT_FALSE(controller->isControlAssigned(faders, index)) << index;
        // QString compares a null and an empty string as equal, so either passes.
        EXPECT_EQ(controller->getControlGroupParameterName(faders, index), QString()) << index;
        EXPECT_EQ(controller->getControlGroupParameterTextualRepresentation(faders, index, 4), QString()) << index;
    }
    EXPECT_FALSE(controller->isControlAssigned(static_cast<Scripted::ControlGroup*>(nullptr), 0));
    EXPECT_FALSE(controller->isControlAssigned(static_cast<Scripted::Control*>(nullptr)));
    EXPECT_EQ(controller->getControlGroupParameterName(nullptr, 0), QString());
    EXPECT_EQ(controller->getControlParameterName(nullptr), QString());
    EXPECT_EQ(controller->getControlParameterTextualRepresentation(nullptr, 3), QString());
    // These three return nothing to compare; the check is that the calls come back.
    controller->controlGroupValueChanged(nullptr, 0, 127);
    controller->controlValueChanged(nullptr, 127);
    controller->updateContorlGroup(nullptr);
}

TEST(ControllerOperations, NoClipEditedGivesNoInstrumentName)
{
    ControllerRig rig;
    qel::refptr<TactilinkScriptedController> controller = rig.make(QString());
    ASSERT_TRUE(controller);
    // With no clip set up as edited there is no instrument to name, and a length limit makes no
    // difference to that.
    EXPECT_EQ(controller->getCurrentInstrumentName(), QString());
    EXPECT_EQ(controller->getCurrentInstrumentName(4), QString());
}

TEST(ControllerOperations, DeviceValuesMoveTheBoundStateOfAnEnabledGroup)
{
    ControllerRig rig;
    rig.states.channels({"{A}", "{B}"});
    rig.states.normalized("/Client/Mixer/Master/Volume", 0.25f);
    qel::refptr<TactilinkScriptedController> controller = rig.make(kMixer);
    ASSERT_TRUE(controller);
    Scripted::ControlGroup* faders = controller->controlGroups().at(0);
    // With soft take-over on, a control far from the state's value need not move it at once. Off,
    // the jump from 0.5 to 1.0 below must land with a single value.
    faders->setSoftTakeOver(false);
    // Member 1 is bound to {B}, and the device's 127 is the top of the scale, 1.0. {A} must keep
    // the 0.5 it started with.
    controller->controlGroupValueChanged(faders, 1, 127);
    EXPECT_FLOAT_EQ(rig.states.value("/Client/Mixer/{B}/Volume"), 1.0f);
    EXPECT_FLOAT_EQ(rig.states.value("/Client/Mixer/{A}/Volume"), 0.5f);
    controller->controlGroupValueChanged(faders, 2, 0); // no channel there
    controller->controlGroupValueChanged(faders, -1, 0);
    faders->setEnabled(false);
    // Were the group still enabled, this 0 would pull {B} down from 1.0.
    controller->controlGroupValueChanged(faders, 1, 0);
    EXPECT_FLOAT_EQ(rig.states.value("/Client/Mixer/{B}/Volume"), 1.0f) << "a disabled group moves nothing";

    Scripted::Control* master = controller->controls().at(0);
    master->setSoftTakeOver(false);
    // The master knob is a control of its own, outside the disabled group, so its value still goes
    // through: 0.25 becomes 0.
    controller->controlValueChanged(master, 0);
    EXPECT_FLOAT_EQ(rig.states.value("/Client/Mixer/Master/Volume"), 0.0f);
}

TEST(ControllerOperations, AGroupRefreshSendsEachBindingsValueOnce)
{
    ControllerRig rig;
    rig.states.channels(channelNames(10));
    // One channel differs from the others' 0.5, so the values sent show that each member got its
    // own channel's value.
    controllers::setNormalized(rig.state("/Client/Mixer/{3}/Volume"), 1.0f);
    // Five faders when the controller collects them; the personality makes
    // the row eight long afterwards, so five bindings serve eight members.
    qel::refptr<TactilinkScriptedController> controller =
        rig.make("bankSize: 8\n"
                 "ControlGroup { cc: [1, 2, 3, 4, 5]; groupFunction: ControlGroup.MixerChannelVolume }\n");
    ASSERT_TRUE(controller);
    Scripted::ControlGroup* faders = controller->controlGroups().at(0);
    // From here the group's size, 8, is larger than its number of bindings, 5. A refresh that
    // counted members would go past the last binding.
    faders->setCC({1, 2, 3, 4, 5, 6, 7, 8});
    ASSERT_EQ(faders->size(), 8);
    // The spy counts from its creation, so whatever was sent while the controller was made is not
    // among the five.
    QSignalSpy sent(faders, &Scripted::ControlGroup::valueChangedFromApp);
    controller->updateContorlGroup(faders);
    // Asserted, since the loop below reads entries 0 to 4.
    ASSERT_EQ(sent.count(), 5);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(sent.at(i).at(0).toInt(), i);
        // 0.5 on the 0 to 127 scale is 63.5 and is sent as 63, cut and not rounded up; 1.0 is sent
        // as 127.
        EXPECT_EQ(sent.at(i).at(1).toInt(), i == 3 ? 127 : 63) << i;
    }
    faders->setEnabled(false);
    sent.clear();
    controller->updateContorlGroup(faders);
    EXPECT_EQ(sent.count(), 0) << "a disabled group is not refreshed";
}

TEST(ControllerOperations, ATimeOutExpiresOnceAfterItsSecond)
{
    ControllerRig rig;
    qel::refptr<TactilinkScriptedController> controller = rig.make(QString());
    ASSERT_TRUE(controller);
    int64_t now = 1'700'000'000;
    // The clock counts whole seconds and reads `now` by reference, so changing the variable moves
    // the controller's time without waiting.
    controller->setOperationClock([&now] { return now; });
    EXPECT_FALSE(controller->timeOutExpired()) << "none set";
    controller->setTimeOut(0);
    EXPECT_FALSE(controller->timeOutExpired()) << "the same second";
    ++now;
    EXPECT_TRUE(controller->timeOutExpired());
    // The call that reports the expiry also clears it, so asking has a side effect: a second
    // question gets false until a new time-out is set.
    EXPECT_FALSE(controller->timeOutExpired()) << "once";
    controller->setTimeOut(2);
    // The time-out expires only once more than its seconds have passed. Set at 1'700'000'001 for 2
    // seconds, it has not expired at ...003, exactly two seconds on, and has at ...004.
    now += 2;
    EXPECT_FALSE(controller->timeOutExpired());
    ++now;
    EXPECT_TRUE(controller->timeOutExpired());
}

// A wait blocks the thread it is called on: a long one is cut to a quarter
// of a second and said.
TEST(ControllerOperations, AWaitBlocksAtMostAQuarterOfASecondAndSaysWhenCut)
{
    ControllerRig rig;
    qel::refptr<TactilinkScriptedController> controller = rig.make(QString());
    ASSERT_TRUE(controller);
    std::vector<int> slept;
    // Stands in for the sleep: it notes the length asked for and returns at once, so these waits
    // take no time.
    controller->setOperationSleep([&slept](std::chrono::milliseconds ms) { slept.push_back(int(ms.count())); });
    varnel::test::MessageCapture log;
    for (int ms : {100, -5, 250, 251, 60'000})
        controller->wait(ms);
    // A negative wait becomes 0 without a warning and exactly 250 passes uncut. Only 251 and
    // 60'000 are cut, which makes the two warnings checked next.
    EXPECT_EQ(slept, (std::vector<int>{100, 0, 250, 250, 250}));
    EXPECT_EQ(log.messages(QtWarningMsg).size(), 2) << log.messages().join('\n').toStdString();

    // The real sleep, once.
    controller->setOperationSleep(qel::Tactilink::sleepOnThisThread);
    const auto start = std::chrono::steady_clock::now();
    controller->wait(10'000);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(250));
    // Far above the quarter second so that a busy machine doesn't fail the test, yet well below
    // the ten seconds asked for.
    EXPECT_LT(waited, std::chrono::seconds(5));
}

// A personality's own wait sleeps its host, never the program, and at most
// a quarter of a second; a longer one is said.
TEST(ControllerOperations, APersonalitysWaitSleepsItsHostAtMostAQuarterOfASecond)
{
    ControllerRig rig;
    // The script times its own wait and leaves the result in `waited`. The -1 it starts with would
    // fail the lower bound below if the handler never ran.
    qel::refptr<TactilinkScriptedController> controller =
        rig.make("property int waited: -1\n"
                 "onActivated: { var start = Date.now(); varnel.wait(60000); waited = Date.now() - start }\n");
    ASSERT_TRUE(controller);
    varnel::test::MessageCapture log;
    const auto start = std::chrono::steady_clock::now();
    controller->activate();
    // The script's wait lasts about 250 ms, so returning in under 200 ms shows that activate() did
    // not sit through it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200)) << "the program waited";
    // The result has to wait for the host to finish the handler; read sooner, `waited` could still
    // be -1.
    ASSERT_TRUE(settle(controller.get()));
    const int waited = std::stoi(controller->getScriptedProperty("waited"));
    // A little under 250, because Date.now() counts whole milliseconds of a clock that need not
    // agree exactly with the one the sleep uses.
    EXPECT_GE(waited, 240);
    EXPECT_LT(waited, 5000);
    EXPECT_EQ(log.matching({"asked to wait 60000 ms"}).size(), 1) << log.messages().join('\n').toStdString();
    // Being held up by its own wait must not count against the personality.
    EXPECT_FALSE(controller->isPersonalityStopped());
}

// The personality's own script calls them by name through "varnel".
TEST(ControllerOperations, APersonalityCallsThemFromItsScript)
{
    ControllerRig rig;
    rig.states.channels(channelNames(10));
    // The session is not busy, which is what makes isSessionReady() answer true.
    rig.states.twoState("/Client/Session/Busy", false);
    Property* play = rig.states.twoState("/Client/Arranger/PlayCued", false);
    qel::refptr<TactilinkScriptedController> controller = rig.make(
        "bankSize: 8\n"
        "ControlGroup { id: faders; cc: [1, 2, 3, 4, 5, 6, 7, 8]; groupFunction: ControlGroup.MixerChannelVolume }\n"
        "property string answers\n"
        "onActivated: {\n"
        "    varnel.bankNext()\n"
        "    varnel.transportButtonPressed(Transport.Play)\n"
        "    answers = [varnel.isSessionReady(), varnel.isControlAssigned(faders, -1),\n"
        "               varnel.isControlAssigned(faders, 1), varnel.getControlGroupParameterName(faders, 1),\n"
        "               varnel.getControlGroupParameterName(faders, 1, 4).length <= 4,\n"
        "               varnel.timeOutExpired()].join(\",\")\n"
        "}\n");
    ASSERT_TRUE(controller);
    controller->activate();
    // The handler's calls must have come through before the position and the play state are looked
    // at.
    ASSERT_TRUE(settle(controller.get()));
    EXPECT_EQ(controllers::integer(rig.state("/Client/TactilinkFactory/CurrentTactilinkBankPosition")), 8);
    EXPECT_TRUE(controllers::isOn(play));
    // The answers are in the order of the script's list. The name is {9} because bankNext() ran
    // first in the same handler: member 1 of the bank at 8 is channel 9, so a script sees the new
    // bank at its next call. The last is false because no time-out was set.
    EXPECT_EQ(controller->getScriptedProperty("answers"), "true,false,true,Name of {9},true,false");
}

} // namespace controlleroperationstest
