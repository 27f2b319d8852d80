// Teaching a controller that has no layout of its own, in the whole program
// on a real X server: a port named "USB MIDI Interface" (a known device
// that no personality names) gets the learnable controller; on the device
// page the user clicks "Learn" for the first knob with the master volume as
// its target and turns a knob on the device. The program writes the
// device's 4-byte mapping; away from the home screen (which holds the
// controllers back) the knob then moves the master volume (its state, and
// the page's fader by its pixels); the next start reads the mapping again
// and the knob moves the master volume as before, and "Reset" (answered
// "Yes") deletes it.
//
// The ports are the in-process ones: this machine's sequencer may be
// missing, and the program's path from the port list up is the same.
#include "OverMidiPorts.h"
#include "StartPastHome.h"

#include "controller/Tactilink/TactilinkLearnableController.h"
#include "gui/QelWebView.h"

#include "TestSupport/Screenshots.h"
#include "platform/midiports/FakeMidiPorts.h"
#include "qelHost/qelHost.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QSettings>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest.h>

#include <iostream>
#include <thread>

namespace midilearnxvfbtest {

using guitest::ProgramRig;
using guitest::SceneMouse;

constexpr char kInterface[] = "USB MIDI Interface";

/// Answers the next modal message box by clicking its button `text`.
void answerNextBox(const QString& text)
{
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, poll, [poll, text] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        poll->stop();
        poll->deleteLater();
        for (QAbstractButton* button : box->buttons())
            if (button->text() == text)
                button->click();
    });
    poll->start(20);
}

class MidiLearnOnTheDevicePage : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(guitest::onAnXServer());
        std::cout << "[ INFO     ] over the in-process MIDI ports" << std::endl;
        ports->setInputs({{kInterface, false, false}});
        ports->setStreamClock(platform::FakeMidiStream::Clock::Immediate);
        start();
    }
    void TearDown() override
    {
        mouse.reset();
        program.reset();
    }

    void start()
    {
        guitest::startProgram(home, program, mouse, guitest::overMidiPorts(ports));
        if (HasFatalFailure())
            return;
        controller = nullptr;
        const auto find = [this] {
            for (const auto& [key, made] : program->client->keyboardControllers())
                if (auto* learnable = qobject_cast<TactilinkLearnableController*>(made.get())) {
                    controller = learnable;
                    controllerKey = key;
                }
            return controller != nullptr;
        };
        // Made once its host has made the personality.
        ASSERT_TRUE(varnel::test::processEventsUntil(find)) << "the interface gets the learnable controller";
        // The user picks the interface as the keyboard controller.
        controllers::setText(program->state("/Client/KeyboardControllerName"), controllerKey);
        ASSERT_TRUE(varnel::test::processEventsUntil(
            [this] { return controllers::isOn(program->state("/Client/MidiLearn/MidiLearnAvailable")); }, 5000));
        showDevicePage();
    }

    /// The home screen, with its device page open.
    void showDevicePage()
    {
        if (!controllers::isOn(program->state("/Client/GUI/ShowHomeDialog")))
            program->gui->menuAction(QStringLiteral("Home"))->trigger();
        ASSERT_TRUE(varnel::test::processEventsUntil([this] { return item("homeDevices")->isVisible(); }, 5000));
        if (!item("devicePage")->isVisible())
            mouse->click(item("homeDevices"));
        ASSERT_TRUE(varnel::test::processEventsUntil([this] { return item("devicePage")->isVisible(); }, 5000));
    }
    /// Closes the home screen as the user does, by starting.
    void leaveHome() { guitest::leaveHome(*program, *mouse); }

    QQuickItem* item(const QString& name)
    {
        QQuickItem* found = program->item(name);
        EXPECT_NE(found, nullptr) << name.toStdString();
        return found;
    }
    /// The knob on controller 20 turned to `value`, on a thread of its own
    /// as the device's input thread would.
    void turnKnob(unsigned char value)
    {
        std::shared_ptr<platform::FakeMidiInPort> port = ports->input(0);
        ASSERT_TRUE(port);
        std::thread midi([port, value] { port->feedShort({0xB0, 20, value}); });
        midi.join();
    }
    QString mapFile() const
    {
        const QString user = QString::fromStdString(program->client->host()->setting("UserDataDir"));
        return user + "/Custom Mapping/" + controllerKey + ".map";
    }
    float masterVolume() { return controllers::normalized(program->state("/Client/Mixer/Master/Volume")); }

    varnel::test::TempDir home;
    std::shared_ptr<platform::FakeMidiPorts> ports = std::make_shared<platform::FakeMidiPorts>();
    std::unique_ptr<ProgramRig> program;
    std::unique_ptr<SceneMouse> mouse;
    TactilinkLearnableController* controller = nullptr;
    QString controllerKey;
};

TEST_F(MidiLearnOnTheDevicePage, AKnobIsTaughtWithAClickAndATurnAndKeptUntilReset)
{
    QQuickItem* learn = item("midiLearn");
    ASSERT_TRUE(learn->isEnabled());
    EXPECT_EQ(item("midiLearnControl")->property("text").toString(), "Knob 1");
    EXPECT_EQ(item("midiLearnTargetName")->property("text").toString(), "Master volume");
    mouse->click(learn);
    ASSERT_TRUE(varnel::test::processEventsUntil([this] { return controller->learningIndex() == 1; }, 5000))
        << "the click starts learning the first knob";
    varnel::test::saveScreenshot(program->gui->grab().toImage(), "midiLearn-learning");

    turnKnob(0);
    ASSERT_TRUE(varnel::test::processEventsUntil([this] { return QFile(mapFile()).size() == 4; }, 5000))
        << mapFile().toStdString();
    QFile file(mapFile());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("\x01\x14\x00\x00", 4));
    EXPECT_TRUE(varnel::test::processEventsUntil(
        [this] { return controllers::integer(program->state("/Client/MidiLearn/MidiLearnControlIndex")) == 0; }, 5000));

    // Away from the home screen (which holds the controllers back) the knob
    // drives the master volume: its state, and the page's fader when the
    // page shows again.
    EXPECT_EQ(controller->target(1), "/Client/Mixer/Master/Volume");
    leaveHome();
    turnKnob(0);
    ASSERT_TRUE(varnel::test::processEventsUntil([this] { return masterVolume() < 0.01f; }, 5000));
    showDevicePage();
    QQuickItem* fader = item("midiLearnTarget");
    QQuickItem* cap = item("midiLearnTarget:cap");
    // Beside the line across the cap's middle.
    const QPointF top(2.0, cap->height() / 2.0);
    const QPointF bottom(2.0, fader->height() - cap->height() / 2.0);
    const QColor capColour = cap->property("color").value<QColor>();
    EXPECT_TRUE(guitest::framePixel(program->view(), fader, bottom, capColour, varnel::test::Pixel::Shows,
                                    "midiLearn-volume-low"));
    leaveHome();
    turnKnob(127);
    ASSERT_TRUE(varnel::test::processEventsUntil([this] { return masterVolume() > 0.99f; }, 5000));
    showDevicePage();
    EXPECT_TRUE(guitest::framePixel(program->view(), fader, top, capColour, varnel::test::Pixel::Shows,
                                    "midiLearn-volume-high"));
    EXPECT_TRUE(guitest::framePixel(program->view(), fader, bottom, capColour, varnel::test::Pixel::DoesNotShow,
                                    "midiLearn-volume-high"));

    // The next start reads the mapping again, and the knob drives the
    // master volume as before.
    mouse.reset();
    program.reset();
    start();
    EXPECT_EQ(controller->entries(), (std::vector<TactilinkLearnableController::MidiLearnEntry>{{1, 20, 0, 0}}));
    EXPECT_EQ(controller->target(1), "/Client/Mixer/Master/Volume");
    leaveHome();
    ASSERT_GT(masterVolume(), 0.01f);
    turnKnob(0);
    ASSERT_TRUE(varnel::test::processEventsUntil([this] { return masterVolume() < 0.01f; }, 5000));
    showDevicePage();
    fader = item("midiLearnTarget");
    cap = item("midiLearnTarget:cap");
    EXPECT_TRUE(guitest::framePixel(program->view(), fader, bottom, capColour, varnel::test::Pixel::Shows,
                                    "midiLearn-volume-after-restart"));

    // Reset asks first; "Yes" forgets the mapping and deletes the file.
    answerNextBox("Yes");
    mouse->click(item("midiLearnReset"));
    EXPECT_TRUE(varnel::test::processEventsUntil([this] { return !QFile::exists(mapFile()); }, 5000));
    EXPECT_TRUE(controller->entries().empty());
    varnel::test::saveScreenshot(program->gui->grab().toImage(), "midiLearn-reset");
}

// An unassigned control moved (away from the home screen) brings up the
// hint: a box that blocks nothing, whose link opens the User Guide in the
// help window, and whose "Don't show this message again" holds from then
// on.
TEST_F(MidiLearnOnTheDevicePage, AnUnassignedControlShowsAHintThatBlocksNothing)
{
    leaveHome();
    std::shared_ptr<platform::FakeMidiInPort> port = ports->input(0);
    std::thread midi([port] { port->feedShort({0xB0, 50, 3}); });
    midi.join();
    QMessageBox* box = nullptr;
    ASSERT_TRUE(varnel::test::processEventsUntil([&] {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (widget->objectName() == QLatin1String("midiLearnHint") && widget->isVisible())
                box = qobject_cast<QMessageBox*>(widget);
        return box != nullptr;
    }, 5000));
    EXPECT_EQ(box->windowTitle(), "MIDI Learn");
    EXPECT_FALSE(box->isModal());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "the main window stays usable";
    EXPECT_FALSE(controllers::isOn(program->state("/Client/MidiLearn/UnmappedMessageReceived")));
    varnel::test::saveScreenshot(box->grab().toImage(), "midiLearn-hint");

    // Its link opens the User Guide in the program's help window, as the
    // Help menu does. The pointer finds the link where it turns into a
    // hand (from the last line up: the link ends the text).
    auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    ASSERT_TRUE(label);
    QWindow* window = box->windowHandle();
    ASSERT_TRUE(window);
    QPoint onLink;
    for (int y = label->height() - 3; y > 0 && onLink.isNull(); y -= 4)
        for (int x = 2; x < label->width() && onLink.isNull(); x += 5) {
            const QPoint at = label->mapTo(box, QPoint(x, y));
            QTest::mouseMove(window, at);
            if (label->cursor().shape() == Qt::PointingHandCursor)
                onLink = at;
        }
    ASSERT_FALSE(onLink.isNull()) << "a link in the text";
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, onLink);
    QelWebView* help = nullptr;
    EXPECT_TRUE(varnel::test::processEventsUntil([&] {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* view = qobject_cast<QelWebView*>(widget); view && view->isVisible())
                help = view;
        // Its title shows the page was found and loaded.
        return help && help->title() != QString();
    }, 10000));
    ASSERT_TRUE(help);
    EXPECT_TRUE(help->url().path().endsWith(QLatin1String("/Help/UserGuide.html"))) << help->url().toString().toStdString();
    varnel::test::saveScreenshot(help->grab().toImage(), "midiLearn-hint-guide");
    help->close();
    ASSERT_TRUE(box->isVisible()) << "the hint stays until answered";
    QAbstractButton* dontShow = nullptr;
    for (QAbstractButton* button : box->buttons())
        if (button->text() == QLatin1String("Don't show this message again"))
            dontShow = button;
    ASSERT_TRUE(dontShow);
    QTest::mouseClick(dontShow, Qt::LeftButton);
    EXPECT_TRUE(varnel::test::processEventsUntil(
        [] { return !QSettings("Qel Sound Labs", "Varnel").value("ShowMidiLearnHint", true).toBool(); }, 5000));
}

} // namespace midilearnxvfbtest
