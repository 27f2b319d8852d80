// A keyboard's clip button as the program meets it: the device's press
// arrives on a MIDI thread, the personality's button toggles "PlayCued" of
// the selected clip (a clip node of the real arranger, registered with the
// real undo manager), and the controller closes its undo step once the
// device is quiet. Cueing a clip is a step of its own that the user can
// undo, but no change of the session: nothing to save.
#include "GuiRig.h"

#include "../tactilink/TactilinkRig.h"

#include "Arranger/SongArrangerController.h"
#include "Clips/ClipController.h"
#include "Session/SessionController.h"
#include "Support/PropertyValues.h"

#include "TestSupport/EventWait.h"

#include <gtest/gtest.h>

#include <thread>

namespace controllerclipbuttontest {

using guitest::GuiRig;

TEST(ControllerClipButton, CuesTheSelectedClipAsAnUndoStepThatLeavesTheSessionUnmodified)
{
    registerQmlTypes(); // as the program does at start
    varnel::test::TempDir folder;
    folder.writeFile("Keys/keys.qml",
                     tactilinkTest::personality("Keys.*", "Control { id: cue; objectName: \"cue\"; cc: 50; type: Control.Button\n"
                                                          "    controlFunction: Control.SelectedClipPlayCuedToggle\n"
                                                          "    onValueChangedFromDevice: varnel.controlValueChanged(cue, value) }\n"));
    GuiRig rig({{"UI/AppSkin/Main.qml", "import QtQuick 2.15\nItem { width: 100; height: 100 }\n"}});
    rig.client->tactilinkFactory()->loadPersonalities(folder.path());
    const qel::refptr<qelIdentifiedDevice> device = tactilinkTest::makeDevice("Keys 49", "Keys 49", {"Keys In"}, {});
    rig.client->createKeyboardController({device});
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return qobject_cast<TactilinkScriptedController*>(rig.client->keyboardController("Keys 49")); }));
    auto* controller = qobject_cast<TactilinkScriptedController*>(rig.client->keyboardController("Keys 49"));
    ASSERT_TRUE(controller);
    int64_t now = 1000;
    controller->deviceEdits().setClock([&now] { return now; });

    controller->activate();

    // A clip of the song, picked; then the session as a user opens it:
    // nothing to save, nothing to undo.
    SongArrangerController* arranger = rig.client->arrangerController();
    const size_t before = arranger->clips().size();
    controllers::setText(rig.property("/Client/Arranger/CreateClipOfType"), QStringLiteral("DSPClip"));
    ASSERT_EQ(arranger->clips().size(), before + 1);
    const QString clip = QString::fromStdString(arranger->clips().back()->name());
    controllers::setText(rig.property("/Client/Arranger/SelectedClip"), clip);
    const std::string path = "/Client/Arranger/Clips/" + clip.toStdString() + "/PlayCued";
    Property* cued = rig.property(path.c_str());
    ASSERT_FALSE(controllers::isOn(cued));
    auto* button = controller->root()->findChild<qel::Tactilink::Scripted::Control*>(QStringLiteral("cue"));
    ASSERT_TRUE(button);
    const ParameterBinding* bound = controller->bindings().binding(button);
    ASSERT_TRUE(bound && bound->value) << "the button follows no clip";
    ASSERT_EQ(bound->value->path().str(), path) << "the button follows another clip";
    rig.undo.clear();
    SessionController* session = rig.client->sessionController();
    ASSERT_FALSE(session->isModified());

    // The button pressed and let go on the device.
    std::thread midi([&] {
        std::vector<qelMidiMessage> batch{qelMidiMessage(0xB0, 50, 127), qelMidiMessage(0xB0, 50, 0)};
        controller->processMidiMessages(device->midiInPorts()[0].get(), 2, batch.data());
    });
    midi.join();
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return controllers::isOn(cued); }, 10000));
    // The device quiet for a while: the controller's idle ends its step.
    now += 5;
    controller->idle();
    EXPECT_EQ(rig.undo.macroDepth(), 0) << "the controller's step is closed";
    EXPECT_EQ(rig.undo.count(), 1);
    EXPECT_FALSE(rig.undo.isModified());
    EXPECT_FALSE(session->isModified()) << "cueing a clip marked the session modified";

    // Undone like any step, and still nothing to save.
    rig.undo.undo();
    EXPECT_FALSE(controllers::isOn(cued));
    EXPECT_FALSE(session->isModified());
}

} // namespace controllerclipbuttontest
