// A keyboard's navigation buttons as keys of the main window: the scripted
// controller posts the key of each button to the window's QML view, and a
// personality that forwards its Navigation's presses moves the view from a
// control change sent on a MIDI thread.
#include "GuiRig.h"

#include "../tactilink/TactilinkRig.h"

#include "TestSupport/EventWait.h"

#include <QKeyEvent>

#include <gtest/gtest.h>

#include <thread>

namespace navigationkeystest {

using guitest::GuiRig;

/// Keeps the key events a widget gets, as "press Left" or "release
/// Backtab+Shift".
class KeyLog : public QObject
{
public:
    explicit KeyLog(QWidget* target) { target->installEventFilter(this); }
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease)
            return false;
        auto* key = static_cast<QKeyEvent*>(event);
        std::string text = event->type() == QEvent::KeyPress ? "press " : "release ";
        text += QKeySequence(key->key()).toString().toStdString();
        if (key->modifiers() & Qt::ShiftModifier)
            text += "+Shift";
        if (!key->text().isEmpty() || key->isAutoRepeat() || key->count() != 1)
            text += " (text, repeat or count)";
        keys.push_back(text);
        return false;
    }
    std::vector<std::string> keys;
};

/// The main window with a client whose device "Keys 49" runs `body`.
struct KeysRig
{
    explicit KeysRig(const QString& body)
        : gui({{"UI/AppSkin/Main.qml", "import QtQuick 2.15\nItem { width: 100; height: 100 }\n"}})
    {
        registerQmlTypes(); // as the program does at start
        folder.writeFile("Keys/keys.qml", tactilinkTest::personality("Keys.*", body));
        gui.client->tactilinkFactory()->loadPersonalities(folder.path());
        gui.client->createKeyboardController({device});
        varnel::test::processEventsUntil(
            [&] { return qobject_cast<TactilinkScriptedController*>(gui.client->keyboardController("Keys 49")); });
        controller = qobject_cast<TactilinkScriptedController*>(gui.client->keyboardController("Keys 49"));
    }

    varnel::test::TempDir folder;
    GuiRig gui;
    qel::refptr<qelIdentifiedDevice> device = tactilinkTest::makeDevice("Keys 49", "Keys 49", {"Keys In"}, {});
    TactilinkScriptedController* controller = nullptr;
};

// Buttons 0 to 6 are Left, Right, Up, Down, Return, Tab and Shift+Backtab,
// posted (they arrive on the next pass of the event loop); anything else
// posts nothing.
TEST(NavigationKeys, EachButtonPostsItsKeyToTheMainView)
{
    KeysRig rig{QString()};
    ASSERT_TRUE(rig.controller);
    KeyLog log(rig.gui.gui->view());
    for (int button : {0, 1, 2, 3, 4, 5, 6, 7, -1, 100})
        rig.controller->navigationButtonPressed(button);
    rig.controller->navigationButtonReleased(6);
    rig.controller->navigationButtonReleased(7);
    EXPECT_TRUE(log.keys.empty()) << "posted, not sent";
    QCoreApplication::processEvents();
    EXPECT_EQ(log.keys, (std::vector<std::string>{"press Left", "press Right", "press Up", "press Down",
                                                  "press Return", "press Tab", "press Backtab+Shift",
                                                  "release Backtab+Shift"}));
}

// The path a user meets: a control change on a MIDI thread presses the
// Navigation's button, the personality hears it on the GUI thread and asks
// for the key, and the view gets it.
TEST(NavigationKeys, ANavigationButtonOnTheDeviceBecomesAKeyInTheMainView)
{
    KeysRig rig(QStringLiteral("Navigation { right: 21\n"
                               "    onButtonPressed: varnel.navigationButtonPressed(button)\n"
                               "    onButtonReleased: varnel.navigationButtonReleased(button) }\n"));
    ASSERT_TRUE(rig.controller);
    rig.controller->activate();
    KeyLog log(rig.gui.gui->view());
    std::thread midi([&] {
        std::vector<qelMidiMessage> batch{qelMidiMessage(0xB0, 21, 127), qelMidiMessage(0xB0, 21, 0)};
        rig.controller->processMidiMessages(rig.device->midiInPorts()[0].get(), 2, batch.data());
    });
    midi.join();
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return log.keys.size() >= 2; }, 10000));
    EXPECT_EQ(log.keys, (std::vector<std::string>{"press Right", "release Right"}));
}

} // namespace navigationkeystest
