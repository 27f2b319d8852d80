// A keyboard's cursor button moves the focus in the main window as the
// arrow key does, on a real X server: the device's control change arrives on
// a MIDI thread, the personality forwards its Navigation's press, and the
// scene's next item takes the focus and lights up (pixel probe at the
// item's place; the frame is kept as a screenshot).
#include "GuiRig.h"

#include "../tactilink/TactilinkRig.h"

#include "gui/VEXADeclarativeView.h"

#include "TestSupport/EventWait.h"
#include "TestSupport/Screenshots.h"

#include "XServerInput.h"

#include <QQuickItem>

#include <gtest/gtest.h>

#include <thread>

namespace navigationkeysxvfbtest {

const QColor kLit("#2e8b57");

// Two items side by side; Right moves the focus from the first to the
// second, and the focused one is lit.
const char kScene[] = "import QtQuick 2.15\n"
                      "Item {\n"
                      "    width: 400; height: 200\n"
                      "    Rectangle { id: first; objectName: \"first\"; x: 0; width: 200; height: 200; focus: true\n"
                      "        color: activeFocus ? \"#2e8b57\" : \"#202020\"; KeyNavigation.right: second }\n"
                      "    Rectangle { id: second; objectName: \"second\"; x: 200; width: 200; height: 200\n"
                      "        color: activeFocus ? \"#2e8b57\" : \"#202020\"; KeyNavigation.left: first }\n"
                      "}\n";

TEST(NavigationKeysOnAnXServer, TheKeyboardsRightButtonMovesTheFocusInTheMainWindow)
{
    ASSERT_TRUE(guitest::onAnXServer());
    registerQmlTypes();
    varnel::test::TempDir folder;
    folder.writeFile("Keys/keys.qml",
                     tactilinkTest::personality("Keys.*", "Navigation { right: 21; left: 20\n"
                                                          "    onButtonPressed: varnel.navigationButtonPressed(button)\n"
                                                          "    onButtonReleased: varnel.navigationButtonReleased(button) }\n"));
    guitest::GuiRig rig({{"UI/AppSkin/Main.qml", kScene}});
    rig.client->tactilinkFactory()->loadPersonalities(folder.path());
    const qel::refptr<qelIdentifiedDevice> device = tactilinkTest::makeDevice("Keys 49", "Keys 49", {"Keys In"}, {});
    rig.client->createKeyboardController({device});
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return qobject_cast<TactilinkScriptedController*>(rig.client->keyboardController("Keys 49")); }));
    auto* controller = qobject_cast<TactilinkScriptedController*>(rig.client->keyboardController("Keys 49"));
    ASSERT_TRUE(controller);
    controller->activate();
    guitest::showAndFocus(rig.gui);

    VEXADeclarativeView* view = rig.gui->view();
    ASSERT_TRUE(view->rootObject());
    auto* second = view->rootObject()->findChild<QQuickItem*>(QStringLiteral("second"));
    auto* first = view->rootObject()->findChild<QQuickItem*>(QStringLiteral("first"));
    ASSERT_TRUE(first && second);
    const QPointF firstCentre = first->mapToScene(QPointF(first->width() / 2, first->height() / 2));
    const QPointF secondCentre = second->mapToScene(QPointF(second->width() / 2, second->height() / 2));
    const auto grab = [view] { return view->grabFramebuffer(); };
    EXPECT_EQ(varnel::test::waitForPixel(grab, firstCentre, kLit, varnel::test::Pixel::Shows, "NavigationKeys-start"),
              QString());

    std::thread midi([&] {
        std::vector<qelMidiMessage> batch{qelMidiMessage(0xB0, 21, 127), qelMidiMessage(0xB0, 21, 0)};
        controller->processMidiMessages(device->midiInPorts()[0].get(), 2, batch.data());
    });
    midi.join();
    EXPECT_EQ(varnel::test::waitForPixel(grab, secondCentre, kLit, varnel::test::Pixel::Shows, "NavigationKeys-right"),
              QString());
    EXPECT_EQ(varnel::test::waitForPixel(grab, firstCentre, kLit, varnel::test::Pixel::DoesNotShow,
                                         "NavigationKeys-right-first"),
              QString());
}

} // namespace navigationkeysxvfbtest
