// The personalities the repository's content brings: each loads, each is
// picked for its device of the known-device list, and the keyboard's
// buttons, pads and cursor buttons reach the program.
#include "StateBuilder.h"
#include "TactilinkRig.h"

#include "Support/PropertyValues.h"

#include "TestSupport/MessageCapture.h"

#include "StateMap/StateTranslator/TwoStateTranslator.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace tactilinkTest;

namespace ourpersonalitiestest {

const QString kFolder = QStringLiteral(VARNEL_SOURCE_CONTENT "/Devices/Personalities");

/// Hands `batch` in from the device's first input and answers the batch as
/// the controller left it, once the personality has handled it.
std::vector<Bytes> sendTo(TactilinkScriptedController* controller, qelIdentifiedDevice* device,
                          const std::vector<Bytes>& batch)
{
    std::vector<qelMidiMessage> messages;
    for (const Bytes& bytes : batch)
        messages.emplace_back(bytes.data(), int(bytes.size()));
    controller->processMidiMessages(device->midiInPorts().at(0).get(), int32_t(messages.size()), messages.data());
    std::vector<Bytes> after;
    for (const qelMidiMessage& message : messages)
        after.push_back(message.bytes);
    EXPECT_TRUE(settle(controller));
    return after;
}

/// What the knob controller's displays show, by what it sent them last:
/// F0 7D 01, the knob, the characters, F7.
QStringList displaysOf(const RecordingOutPort* port)
{
    QStringList shown;
    for (int knob = 0; knob < 8; ++knob)
        shown << QString();
    for (const Bytes& message : port->sent())
        if (message.size() >= 5 && message[0] == 0xF0 && message[1] == 0x7D && message[2] == 0x01 && message[3] < 8)
            shown[message[3]] = QString::fromLatin1(reinterpret_cast<const char*>(message.data()) + 4,
                                                    int(message.size()) - 5);
    return shown;
}

TEST(OurPersonalities, EachLoadsAndRunsItsKnownDevice)
{
    FactoryRig rig;
    varnel::test::MessageCapture log;
    tactilinkTest::loadAndWait(*rig.factory, kFolder);
    EXPECT_EQ(rig.factory->personalities().size(), 3u);
    EXPECT_TRUE(log.messages(QtWarningMsg).isEmpty()) << log.messages().join(QLatin1Char(10)).toStdString();

    qel::refptr<qelIdentifiedDevice> keys =
        makeDevice("USB MIDI Keyboard", "USB MIDI Keyboard", {"USB MIDI Keyboard"}, {"USB MIDI Keyboard"});
    qel::refptr<TactilinkScriptedController> keyboard = rig.scripted(keys.get());
    ASSERT_TRUE(keyboard);
    EXPECT_TRUE(keyboard->transport() && keyboard->navigation() && keyboard->noteSubstitution());
    EXPECT_EQ(keyboard->noteSubstitution()->noteMapRules().size(), 8);
    EXPECT_EQ(outPort(keys.get(), 0)->sent(), (std::vector<Bytes>{{0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}}));

    qel::refptr<qelIdentifiedDevice> knobs =
        makeDevice("USB MIDI Controller", "USB MIDI Controller", {"USB MIDI Controller"}, {});
    qel::refptr<TactilinkScriptedController> controller = rig.scripted(knobs.get());
    ASSERT_TRUE(controller);
    ASSERT_EQ(controller->controlGroups().size(), 2);
    EXPECT_EQ(controller->controlGroups()[0]->size(), 8);
    EXPECT_EQ(controller->controlGroups()[0]->groupFunction(), Scripted::ControlGroup::MixerChannelVolume);
    EXPECT_EQ(controller->controlGroups()[1]->size(), 8);
    EXPECT_EQ(controller->controlGroups()[1]->groupFunction(), Scripted::ControlGroup::SmartKnobs);
    EXPECT_EQ(controller->controls().size(), 2) << "two bank buttons";
    EXPECT_EQ(controller->root()->bankSize(), 8);

    // Any other device runs the learnable personality: twelve controls on
    // the numbers learned controls are rewritten to.
    qel::refptr<qelIdentifiedDevice> other = makeDevice("Pads 16", "Pads 16", {"Pads 16"}, {});
    qel::refptr<TactilinkScriptedController> learnable = rig.scripted(other.get());
    ASSERT_TRUE(learnable);
    EXPECT_FALSE(learnable->isScripted());
    std::vector<int> numbers;
    for (const Scripted::Control* control : learnable->controls())
        numbers.push_back(control->cc());
    EXPECT_EQ(numbers, (std::vector<int>{17, 18, 19, 20, 21, 22, 23, 24, 7, 116, 117, 118}));

    QFile readme(kFolder + QStringLiteral("/README.md"));
    ASSERT_TRUE(readme.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(readme.readAll());
    for (const char* name : {"USB MIDI Keyboard", "USB MIDI Controller", "GenericKeyboard", "EightKnobController",
                             "LearnableController", "MIDI Learnable Controller"})
        EXPECT_TRUE(text.contains(QLatin1String(name))) << name;
}

// Play reaches the personality, a pad's note on channel 10 is remapped to
// the kit's note (other channels keep theirs), the cursor buttons press the
// Navigation's buttons, and a knob turn reaches the group.
TEST(OurPersonalities, TheKeyboardsButtonsPadsAndCursorReachTheProgram)
{
    FactoryRig rig;
    const qel::refptr<Property> drumPads = rig.map->createProperty(
        "/Client/GUI/AutomaticDrumPadMapping", TwoStateTranslator::createInitialState(true, false, "Off", "On"), true);
    tactilinkTest::loadAndWait(*rig.factory, kFolder);
    qel::refptr<qelIdentifiedDevice> keys =
        makeDevice("USB MIDI Keyboard", "USB MIDI Keyboard", {"USB MIDI Keyboard"}, {});
    qel::refptr<TactilinkScriptedController> keyboard = rig.scripted(keys.get());
    ASSERT_TRUE(keyboard);
    keyboard->activate();

    EXPECT_EQ(sendTo(keyboard.get(), keys.get(), {{0xB0, 118, 127}, {0xB0, 118, 0}}),
              (std::vector<Bytes>{{0xB0, 118, 127}, {0xB0, 118, 0}}));
    EXPECT_EQ(keyboard->getScriptedProperty("lastTransport"), "Play");
    EXPECT_EQ(sendTo(keyboard.get(), keys.get(), {{0x99, 37, 100}, {0x89, 43, 0}, {0x90, 37, 100}, {0x99, 50, 1}}),
              (std::vector<Bytes>{{0x99, 38, 100}, {0x89, 51, 0}, {0x90, 37, 100}, {0x99, 50, 1}}));
    sendTo(keyboard.get(), keys.get(), {{0xB0, 103, 127}});
    EXPECT_TRUE(keyboard->navigation()->isPressed(Scripted::Navigation::Right));
    sendTo(keyboard.get(), keys.get(), {{0xB0, 103, 0}});
    EXPECT_FALSE(keyboard->navigation()->isPressed(Scripted::Navigation::Right));

    qel::refptr<qelIdentifiedDevice> knobs =
        makeDevice("USB MIDI Controller", "USB MIDI Controller", {"USB MIDI Controller"}, {});
    qel::refptr<TactilinkScriptedController> controller = rig.scripted(knobs.get());
    ASSERT_TRUE(controller);
    controller->activate();
    std::vector<std::pair<int, int>> turned;
    QObject::connect(controller->controlGroups()[0], &Scripted::ControlGroup::valueChangedFromDevice,
                     [&](int index, int value) { turned.emplace_back(index, value); });
    sendTo(controller.get(), knobs.get(), {{0xB0, 24, 90}});
    EXPECT_EQ(turned, (std::vector<std::pair<int, int>>{{3, 90}}));
}

/// The knob controller's device over a mixer of ten channels, {1} to {10},
/// on the rig's map, with the repository's personalities.
struct KnobControllerRig
{
    KnobControllerRig()
    {
        states.translators = rig.translators;
        states.map = rig.map;
        for (int i = 1; i <= 10; ++i)
            channels << QStringLiteral("{%1}").arg(i);
        states.channels(channels);
    }
    /// Its controller, made as the factory makes it and chosen.
    qel::refptr<TactilinkScriptedController> make()
    {
        tactilinkTest::loadAndWait(*rig.factory, kFolder);
        qel::refptr<TactilinkScriptedController> controller = rig.scripted(knobs.get());
        if (controller)
            controller->activate();
        EXPECT_TRUE(settle(controller.get()));
        return controller;
    }
    std::vector<Bytes> send(TactilinkScriptedController* controller, const std::vector<Bytes>& batch)
    {
        return sendTo(controller, knobs.get(), batch);
    }

    FactoryRig rig;
    StateBuilder states;
    QStringList channels;
    qel::refptr<qelIdentifiedDevice> knobs = makeDevice("USB MIDI Controller", "USB MIDI Controller",
                                                        {"USB MIDI Controller"}, {"USB MIDI Controller"});
};

// The knob controller: away from the sound page its knobs are the mixer's
// volumes (their rings and displays told the values and names), the bank
// button pages them; on the sound page they are the instrument's knobs.
TEST(OurPersonalities, TheKnobControllerDrivesTheVolumesAndOnTheSoundPageTheInstrument)
{
    KnobControllerRig knobRig;
    FactoryRig& rig = knobRig.rig;
    StateBuilder& states = knobRig.states;
    states.editClip("c1", "inst{1}");
    for (int k = 0; k < 6; ++k) {
        const std::string dsp = "/Client/Instruments/inst{1}/DSP/";
        states.normalized(dsp + "Param" + std::to_string(k), 0.5f);
        states.text(dsp + "ParamName" + std::to_string(k), "Knob " + std::to_string(k));
    }
    states.held.push_back(rig.map->createProperty("/Client/GUI/ViewSpace",
                                                  IntegerTranslator::createInitialState(3, INT_MIN, INT_MAX), true));
    Property* viewSpace = states.held.back().get();
    states.held.push_back(rig.map->createProperty("/Client/GUI/Scripted/SoundComponent",
                                                  IntegerTranslator::createInitialState(0, INT_MIN, INT_MAX), true));
    qel::refptr<TactilinkScriptedController> controller = knobRig.make();
    ASSERT_TRUE(controller);
    qelIdentifiedDevice* knobs = knobRig.knobs.get();
    auto* volumes = controller->root()->findChild<Scripted::ControlGroup*>(QStringLiteral("volumes"));
    auto* instrument = controller->root()->findChild<Scripted::ControlGroup*>(QStringLiteral("knobs"));
    ASSERT_TRUE(volumes && instrument);
    EXPECT_TRUE(volumes->isEnabled());
    EXPECT_FALSE(instrument->isEnabled());
    // The displays were told the channels' names when it was chosen.
    const std::vector<Bytes> sent = outPort(knobs, 0)->sent();
    Bytes firstName{0xF0, 0x7D, 0x01, 0};
    const QByteArray shortName = controller->getControlGroupParameterName(volumes, 0, 8).toLatin1();
    ASSERT_FALSE(shortName.isEmpty());
    firstName.insert(firstName.end(), shortName.begin(), shortName.end());
    firstName.push_back(0xF7);
    EXPECT_NE(std::find(sent.begin(), sent.end(), firstName), sent.end());

    sendTo(controller.get(), knobs, {{0xB0, 21, 127}, {0xB0, 21, 0}});
    EXPECT_FLOAT_EQ(states.value("/Client/Mixer/{1}/Volume"), 0.0f);
    EXPECT_EQ(outPort(knobs, 0)->sent().back(), (Bytes{0xB0, 21, 0})) << "the ring follows";
    sendTo(controller.get(), knobs, {{0xB0, 30, 127}, {0xB0, 30, 0}});
    EXPECT_EQ(controllers::integer(rig.state("CurrentTactilinkBankPosition")), 8);
    sendTo(controller.get(), knobs, {{0xB0, 22, 0}, {0xB0, 22, 127}});
    EXPECT_FLOAT_EQ(states.value("/Client/Mixer/{10}/Volume"), 1.0f);
    sendTo(controller.get(), knobs, {{0xB0, 29, 127}});
    EXPECT_EQ(controllers::integer(rig.state("CurrentTactilinkBankPosition")), 0);

    // The sound page: the instrument's knobs.
    controllers::setInteger(viewSpace, 1);
    ASSERT_TRUE(settle(controller.get()));
    EXPECT_FALSE(volumes->isEnabled());
    EXPECT_TRUE(instrument->isEnabled());
    EXPECT_EQ(controller->getControlGroupParameterName(instrument, 2), "Knob 2");
    sendTo(controller.get(), knobs, {{0xB0, 23, 127}, {0xB0, 23, 0}});
    EXPECT_FLOAT_EQ(states.value("/Client/Instruments/inst{1}/DSP/Param2"), 0.0f);
    EXPECT_FLOAT_EQ(states.value("/Client/Mixer/{3}/Volume"), 0.5f);
}

// Paging on into a last bank shorter than the row: the knobs without a
// channel are bound to nothing (a turn moves no channel's volume) and their
// displays say so (blank), also after "next" is pressed again past the end.
TEST(OurPersonalities, KnobsPastTheLastChannelAreUnboundAndTheirDisplaysSaySo)
{
    KnobControllerRig rig;
    qel::refptr<TactilinkScriptedController> controller = rig.make();
    ASSERT_TRUE(controller);
    auto* volumes = controller->root()->findChild<Scripted::ControlGroup*>(QStringLiteral("volumes"));
    ASSERT_TRUE(volumes);
    const auto displays = [&] { return displaysOf(outPort(rig.knobs.get(), 0)); };
    ASSERT_EQ(displays().size(), 8);
    EXPECT_FALSE(displays().at(7).isEmpty()) << "the eighth channel's name";

    for (int press = 0; press < 2; ++press) {
        rig.send(controller.get(), {{0xB0, 30, 127}, {0xB0, 30, 0}});
        EXPECT_EQ(controllers::integer(rig.rig.state("CurrentTactilinkBankPosition")), 8) << press;
        const QStringList shown = displays();
        for (int knob = 0; knob < 8; ++knob) {
            EXPECT_EQ(controller->isControlAssigned(volumes, knob), knob < 2) << press << " knob " << knob;
            EXPECT_EQ(shown.at(knob).isEmpty(), knob >= 2) << press << " knob " << knob << ": " << shown.at(knob).toStdString();
        }
    }
    // A knob past the end moves nothing.
    rig.send(controller.get(), {{0xB0, 28, 127}, {0xB0, 28, 0}});
    for (const QString& channel : rig.channels)
        EXPECT_FLOAT_EQ(rig.states.value("/Client/Mixer/" + channel.toStdString() + "/Volume"), 0.5f) << channel.toStdString();
}

// The keyboard lights the last transport button pressed on its own port
// (the one before goes dark), and its data wheel is a relative control the
// personality handles, not an unmapped number.
TEST(OurPersonalities, TheKeyboardLightsItsLastTransportButtonAndTakesItsDataWheel)
{
    FactoryRig rig;
    tactilinkTest::loadAndWait(*rig.factory, kFolder);
    qel::refptr<qelIdentifiedDevice> keys =
        makeDevice("USB MIDI Keyboard", "USB MIDI Keyboard", {"USB MIDI Keyboard"}, {"USB MIDI Keyboard"});
    qel::refptr<TactilinkScriptedController> keyboard = rig.scripted(keys.get());
    ASSERT_TRUE(keyboard);
    keyboard->activate();

    sendTo(keyboard.get(), keys.get(), {{0xB0, 118, 127}, {0xB0, 118, 0}, {0xB0, 117, 127}, {0xB0, 117, 0}});
    EXPECT_EQ(outPort(keys.get(), 0)->sent(),
              (std::vector<Bytes>{{0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}, {0xB0, 118, 127}, {0xB0, 118, 0},
                                  {0xB0, 117, 127}}));

    ASSERT_EQ(keyboard->controls().size(), 1);
    const Scripted::Control* wheel = keyboard->controls()[0];
    EXPECT_EQ(wheel->cc(), 109);
    EXPECT_EQ(wheel->type(), Scripted::Control::Relative);
    std::vector<int> turns;
    QObject::connect(wheel, &Scripted::Control::valueChangedFromDevice, [&](int value) { turns.push_back(value); });
    sendTo(keyboard.get(), keys.get(), {{0xB0, 109, 2}, {0xB0, 109, 127}});
    EXPECT_EQ(turns, (std::vector<int>{2, 127}));
}

} // namespace ourpersonalitiestest
