// The scripted controller's life: what it makes of the device's ports, the
// parts of its personality it finds, activation and the factory's states,
// the senders a personality asks for, the personality's properties asked
// through the client, and what goes when it goes.
#include "TactilinkRig.h"

#include "VEXAClient.h"
#include "Support/PropertyValues.h"

#include "TestSupport/MessageCapture.h"

#include <QPointer>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlProperty>
#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace tactilinkTest;

namespace {

/// Keeps in order what the root of a personality emits.
struct RootEvents
{
    explicit RootEvents(Scripted::Keyboard* root)
    {
        QObject::connect(root, &Scripted::Keyboard::activeChanged, [this, root] {
            events.push_back(root->isActive() ? "active" : "inactive");
        });
        QObject::connect(root, &Scripted::Keyboard::activated, [this] { events.push_back("activated"); });
        QObject::connect(root, &Scripted::Keyboard::deactivated, [this] { events.push_back("deactivated"); });
        QObject::connect(root, &Scripted::Keyboard::idle, [this] { events.push_back("idle"); });
        QObject::connect(root, &Scripted::Keyboard::finalized, [this] { events.push_back("finalized"); });
    }
    std::vector<std::string> events;
};

} // namespace

// A device with inputs only: a controller all the same, named after the
// device's display name, without a sender to the device.
TEST(ScriptedController, AnInputOnlyDeviceGetsAControllerWithoutMidiOut)
{
    FactoryRig rig;
    rig.write("Keys/keys.qml", personality("Keys.*"));
    rig.load();
    qel::refptr<qelIdentifiedDevice> device = makeDevice("Keys 49", "2- Keys 49", {"Keys In", "Keys Pads"}, {});
    qel::refptr<TactilinkScriptedController> controller = rig.scripted(device.get());
    ASSERT_TRUE(controller);
    EXPECT_EQ(controller->deviceName(), "2- Keys 49");
    EXPECT_EQ(controller->root()->midiOut(), nullptr);
    EXPECT_EQ(controller->inputPorts().size(), 2u);
    EXPECT_TRUE(controller->outputPorts().empty());
    EXPECT_TRUE(controller->isScripted());
    EXPECT_EQ(controller->path(), "/Client/MIDI Keyboard Controller for 2- Keys 49");
    EXPECT_EQ(controller->midiOutByRegExp(".*"), nullptr);
}

// The personality is wired before it hears initialized(): its midiOut goes
// to the device's first output, "varnel" is the controller and hands out
// senders to other ports by whole name.
TEST(ScriptedController, APersonalityTalksToItsDeviceFromItsFirstSignalOn)
{
    FactoryRig rig;
    rig.write("Keys/keys.qml",
              personality("Keys.*", "onInitialized: {\n"
                                    "    midiOut.sendIdentityRequest()\n"
                                    "    varnel.midiOutByRegExp(\"Keys DAW\").send([0xB0, 7, 100])\n"
                                    "    partial = varnel.midiOutByRegExp(\"Keys\") === null\n"
                                    "}\n"
                                    "property bool partial: false\n"));
    rig.load();
    qel::refptr<qelIdentifiedDevice> device = makeDevice("Keys 49", "Keys 49", {"Keys In"}, {"Keys Out", "Keys DAW"});
    qel::refptr<TactilinkScriptedController> controller = rig.scripted(device.get());
    ASSERT_TRUE(controller);
    EXPECT_EQ(outPort(device.get(), 0)->sent(), (std::vector<Bytes>{{0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}}));
    EXPECT_EQ(outPort(device.get(), 1)->sent(), (std::vector<Bytes>{{0xB0, 7, 100}}));
    EXPECT_EQ(controller->getScriptedProperty("partial"), "true") << "a partial port name matches nothing";

    const struct
    {
        const char* pattern;
        int port;
    } cases[] = {{"Keys Out", 0}, {"Keys DAW", 1}, {"Keys.*", 0}, {".*DAW", 1}, {"Keys", -1}, {"keys out", -1},
                 {"Keys[", -1}, {"", -1}};
    for (const auto& c : cases) {
        std::unique_ptr<Scripted::MIDISender> sender(controller->midiOutByRegExp(c.pattern));
        ASSERT_EQ(sender != nullptr, c.port >= 0) << c.pattern;
        if (sender) {
            const auto* port = dynamic_cast<const Scripted::qelMidiSender*>(sender->sender().get());
            ASSERT_TRUE(port) << c.pattern;
            EXPECT_EQ(port->port(), device->midiOutPorts()[size_t(c.port)].get()) << c.pattern;
        }
    }
}

// The parts the controller finds: the first of each kind, direct children
// before deeper ones, and the ports they name by whole name.
TEST(ScriptedController, ItFindsTheFirstPartOfEachKindAndThePortsTheyName)
{
    FactoryRig rig;
    rig.write("Keys/keys.qml",
              personality("Keys.*", "Keyboard { NoteSubstitution { objectName: \"deep\" } }\n"
                                    "NoteSubstitution { objectName: \"first\"; portNameRegExp: \"Keys Pads\" }\n"
                                    "NoteSubstitution { objectName: \"second\" }\n"
                                    "TempoSync { portNameRegExp: \"Keys DAW\" }\n"
                                    "Navigation {} Transport {} Display {}\n"
                                    "Control { cc: 7 } ControlGroup { cc: [20, 21] } Control { cc: 8 }\n"));
    rig.write("Pads/pads.qml", personality("Pads.*", "NoteSubstitution { portNameRegExp: \"Pads\" }\n"
                                                     "TempoSync { portNameRegExp: \"Nowhere\" }\n"));
    rig.write("Bare/bare.qml", personality("Bare"));
    rig.load();

    qel::refptr<qelIdentifiedDevice> keys = makeDevice("Keys 49", "Keys 49", {"Keys In", "Keys Pads"}, {"Keys Out", "Keys DAW"});
    qel::refptr<TactilinkScriptedController> controller = rig.scripted(keys.get());
    ASSERT_TRUE(controller);
    ASSERT_TRUE(controller->noteSubstitution());
    EXPECT_EQ(controller->noteSubstitution()->objectName(), "first");
    EXPECT_EQ(controller->noteSubstitutionPort(), keys->midiInPorts()[1].get());
    EXPECT_EQ(controller->tempoSyncPort(), keys->midiOutPorts()[1].get());
    EXPECT_TRUE(controller->navigation() && controller->transport() && controller->display() && controller->tempoSync());
    ASSERT_EQ(controller->controls().size(), 2);
    EXPECT_EQ(controller->controls()[0]->cc(), 7);
    EXPECT_EQ(controller->controlGroups().size(), 1);

    // Partial port names match nothing: substitution then covers every input.
    qel::refptr<qelIdentifiedDevice> pads = makeDevice("Pads 16", "Pads 16", {"Pads In"}, {"Pads Out"});
    qel::refptr<TactilinkScriptedController> padsController = rig.scripted(pads.get());
    ASSERT_TRUE(padsController);
    EXPECT_TRUE(padsController->noteSubstitution());
    EXPECT_EQ(padsController->noteSubstitutionPort(), nullptr);
    EXPECT_EQ(padsController->tempoSyncPort(), nullptr);

    qel::refptr<qelIdentifiedDevice> bare = makeDevice("Bare", "Bare", {"In"}, {});
    qel::refptr<TactilinkScriptedController> bareController = rig.scripted(bare.get());
    ASSERT_TRUE(bareController);
    EXPECT_FALSE(bareController->noteSubstitution() || bareController->tempoSync() || bareController->navigation() ||
                 bareController->transport() || bareController->display());
    EXPECT_TRUE(bareController->controls().isEmpty());
}

// Activation shows the personality's bank size and drum-pad support in the
// factory's states; deactivation takes them back. The bank size follows the
// personality whether active or not.
TEST(ScriptedController, ActivationPublishesTheBankSizeAndDeactivationResetsIt)
{
    FactoryRig rig;
    rig.write("Keys/keys.qml", personality("Keys.*", "bankSize: 8\nNoteSubstitution {}\n"));
    rig.write("Pads/pads.qml", personality("Pads", "bankSize: 4\n"));
    rig.load();
    qel::refptr<qelIdentifiedDevice> keysDevice = makeDevice("Keys 49", "Keys 49", {"In"}, {"Out"});
    qel::refptr<TactilinkScriptedController> keys = rig.scripted(keysDevice.get());
    qel::refptr<qelIdentifiedDevice> padsDevice = makeDevice("Pads", "Pads", {"In"}, {"Out"});
    qel::refptr<TactilinkScriptedController> pads = rig.scripted(padsDevice.get());
    ASSERT_TRUE(keys && pads);
    RootEvents events(keys->root());
    EXPECT_FALSE(keys->isActive());

    keys->activate();
    EXPECT_TRUE(keys->isActive());
    EXPECT_TRUE(keys->root()->isActive());
    EXPECT_EQ(rig.text("CurrentTactilinkBankSize"), "8");
    EXPECT_EQ(rig.text("AutomaticDrumPadMappingSupported"), "On");
    keys->deactivate();
    EXPECT_EQ(rig.text("CurrentTactilinkBankSize"), "0");
    EXPECT_EQ(rig.text("AutomaticDrumPadMappingSupported"), "Off");
    EXPECT_FALSE(keys->root()->isActive());
    keys->activate();
    keys->deactivate();
    EXPECT_EQ(events.events, (std::vector<std::string>{"active", "activated", "inactive", "deactivated", "active",
                                                       "activated", "inactive", "deactivated"}));

    pads->activate();
    EXPECT_EQ(rig.text("CurrentTactilinkBankSize"), "4");
    EXPECT_EQ(rig.text("AutomaticDrumPadMappingSupported"), "Off") << "no NoteSubstitution";
    keys->root()->setBankSize(16);
    EXPECT_EQ(rig.text("CurrentTactilinkBankSize"), "16") << "an inactive personality's change shows too";

    keys->idle();
    EXPECT_EQ(events.events.back(), "idle");
    keys = nullptr; // while its events are still heard
    EXPECT_EQ(events.events.back(), "finalized");
}

// What goes with the controller: its copy of the root hears finalized, then
// the copy goes; in its host the personality hears finalized too, what it
// sends then still reaches the device, and the host ends by itself. Another
// controller of the same personality runs on, also once the factory has
// gone.
TEST(ScriptedController, DestructionFinalizesThenTheCopyGoesAndTheHostEndsByItself)
{
    auto rig = std::make_unique<FactoryRig>();
    rig->write("Keys/keys.qml", personality("Keys.*", "onFinalized: midiOut.send([0xB0, 1, 2])\n"));
    rig->load();
    qel::refptr<qelIdentifiedDevice> device = makeDevice("Keys 49", "Keys 49", {"In"}, {"Out"});
    qel::refptr<TactilinkScriptedController> first = rig->scripted(device.get());
    qel::refptr<TactilinkScriptedController> second = rig->scripted(device.get());
    ASSERT_TRUE(first && second);
    QPointer<QObject> root = first->root();
    QPointer<QObject> midiOut = first->root()->midiOut();
    QPointer<qel::Tactilink::PersonalityLink> host = first->link();
    std::vector<std::string> order;
    QObject::connect(first->root(), &Scripted::Keyboard::finalized, [&] {
        order.push_back(root.isNull() ? "finalized without root" : "finalized");
    });
    QObject::connect(first->root(), &QObject::destroyed, [&] { order.push_back("root"); });

    varnel::test::MessageCapture log;
    first = nullptr;
    EXPECT_EQ(order, (std::vector<std::string>{"finalized", "root"}));
    EXPECT_TRUE(root.isNull() && midiOut.isNull());
    EXPECT_TRUE(log.saw("Controller for \"Keys.*\" is destroyed!"));
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return host.isNull(); }, 10000)) << "the host has not ended";
    EXPECT_EQ(outPort(device.get(), 0)->sent(), (std::vector<Bytes>{{0xB0, 1, 2}}));
    EXPECT_TRUE(log.matching({"did not end"}).isEmpty()) << log.messages().join('\n').toStdString();

    rig->factory = nullptr;
    second->idle();
    EXPECT_TRUE(settle(second.get()));
    EXPECT_FALSE(second->isPersonalityStopped());
    second = nullptr;
}

// Through the client: a scripted controller's key is a known controller
// name, and the user interface asks its personality's properties by the
// device's name.
TEST(ScriptedController, TheClientKnowsScriptedControllersAndAsksTheirProperties)
{
    FactoryRig folder;
    folder.write("Keys/keys.qml", personality("Keys.*", "property string layout: \"Row \" + bankSize\nbankSize: 8\n"));
    qel::refptr<TranslatorFactory> translators(new TranslatorFactory);
    qel::refptr<StateMap> map(new StateMap(translators.get()));
    auto* client = new VEXAClient(nullptr, nullptr, map.get(), nullptr);
    client->initControlLayer();
    ASSERT_TRUE(client->tactilinkFactory());
    client->tactilinkFactory()->loadPersonalities(folder.folder.path());

    // Asked for while the personalities load: the personality's controller
    // once they have (on a busy machine another one first).
    client->createKeyboardController({makeDevice("Keys 49", "Keys 49", {"In"}, {"Out"}),
                                      makeDevice("Pads", "Pads", {"In"}, {"Out"})});
    ASSERT_TRUE(varnel::test::processEventsUntil([&] {
        return qobject_cast<TactilinkScriptedController*>(client->keyboardController("Keys 49")) &&
               client->keyboardController("Pads");
    }));
    ASSERT_TRUE(client->keyboardController("Pads"));
    EXPECT_FALSE(qobject_cast<TactilinkScriptedController*>(client->keyboardController("Pads")));

    EXPECT_EQ(client->scriptedDeviceProperty("Keys 49", "layout"), "Row 8");
    EXPECT_EQ(client->scriptedDeviceProperty("Keys 49", "bankSize"), "8");
    EXPECT_EQ(client->scriptedDeviceProperty("Keys 49", "nothing"), "");
    EXPECT_EQ(client->scriptedDeviceProperty("Pads", "bankSize"), "") << "not a scripted controller";
    EXPECT_EQ(client->scriptedDeviceProperty("Keys", "layout"), "") << "the whole device name";

    const qel::refptr<Property> name = map->property("/Client/KeyboardControllerName");
    const qel::refptr<Property> known = map->property("/Client/KeyboardControllerNameIsKnown");
    const std::pair<const char*, bool> cases[] = {
        {"Keys 49", true}, {"Pads", false}, {"My Default", true}, {"Nobody", false}, {"Default", true},
    };
    for (const auto& [selected, expected] : cases) {
        controllers::setText(name.get(), selected);
        EXPECT_EQ(controllers::isOn(known.get()), expected) << selected;
    }
    delete client;
}
