// The repository's two controller personalities in the whole program on a
// real X server: a knob controller ("USB MIDI Controller") and a keyboard
// ("USB MIDI Keyboard") appear, the known devices identify them and each
// gets a controller running its personality. With the knob controller
// chosen, its first knob moves the first mixer channel's volume (the state,
// and the skin's fader by its pixels) and its bank button pages the knobs
// to channels 9 to 16; with the keyboard chosen, its play button starts
// the song and the keyboard's port gets MIDI clock at the song's tempo.
// Quitting right after a knob turn, its undo step still open, goes cleanly.
//
// The ports are the in-process ones: this machine has no sequencer device
// (/dev/snd/seq), and the program's path from the port list up is the same.
#include "OverMidiPorts.h"
#include "StartPastHome.h"

#include "Session/SessionController.h"
#include "Undo/UndoManager.h"
#include "controller/Tactilink/TactilinkScriptedController.h"

#include "TestSupport/MessageCapture.h"
#include "TestSupport/Screenshots.h"
#include "platform/midiports/FakeMidiPorts.h"
#include "qelHost/qelHost.h"

#include <gtest/gtest.h>

#include <iostream>
#include <thread>
#include <vector>

namespace tactilinkxvfbtest {

using guitest::ProgramRig;
using guitest::SceneMouse;
using Bytes = std::vector<unsigned char>;
namespace Scripted = qel::Tactilink::Scripted;

constexpr char kController[] = "USB MIDI Controller";
constexpr char kKeyboard[] = "USB MIDI Keyboard";
/// The ports' places in the fake port lists (inputs and outputs alike).
constexpr uint32_t kControllerPort = 0;
constexpr uint32_t kKeyboardPort = 1;
/// The knob controller's first knob and its bank-on button.
constexpr unsigned char kFirstKnob = 21;
constexpr unsigned char kBankOn = 30;
constexpr unsigned char kKeyboardPlay = 118;
constexpr int kChannels = 16;

class OurControllers : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(guitest::onAnXServer());
        std::cout << "[ INFO     ] over the in-process MIDI ports: this machine has no /dev/snd/seq" << std::endl;
        ports->setInputs({{kController, false, false}, {kKeyboard, false, false}});
        ports->setOutputs({{kController, false, false}, {kKeyboard, false, false}});
        guitest::startProgram(home, program, mouse, guitest::overMidiPorts(ports));
    }
    void TearDown() override
    {
        mouse.reset();
        program.reset();
    }

    /// Past the home screen, which holds the controllers back while it
    /// shows, by its Start button.
    void start() { guitest::leaveHome(*program, *mouse); }
    /// Past the home screen by its demo button: a song with clips, cued.
    void openDemo()
    {
        const QStringList startChannels = program->channels();
        mouse->click(item("homeDemo"));
        ASSERT_TRUE(varnel::test::processEventsUntil(
            [&] { return program->channels().size() > 1 && program->channels() != startChannels; }, 30000));
        // A cue given while the demo loads would be the loading session's.
        ASSERT_TRUE(varnel::test::processEventsUntil(
            [&] { return !program->client->sessionController()->isLoadingSession(); }, 30000));
        ASSERT_FALSE(controllers::isOn(program->state("/Client/GUI/ShowHomeDialog")));
        // A clip of the song picked in the arranger cues the song.
        mouse->click(item("viewSpace:Play"));
        const QString clip = controllers::text(program->state("/Client/Arranger/SelectedClip"));
        ASSERT_FALSE(clip.isEmpty());
        QString song = clip;
        for (QString parent;
             !(parent = controllers::text(program->state("/Client/Arranger/Clips/" + song + "/ParentID"))).isEmpty();)
            song = parent;
        QQuickItem* box = item("clip:" + clip);
        ASSERT_TRUE(box);
        mouse->click(box, {box->width() / 2, box->height() / 2});
        ASSERT_TRUE(varnel::test::processEventsUntil(
            [&] { return controllers::isOn(program->state("/Client/Arranger/Clips/" + song + "/PlayCued")); }, 5000));
    }
    /// The controller running the personality for `device`, and its key.
    TactilinkScriptedController* controllerFor(const char* device, QString* key = nullptr)
    {
        for (const auto& [name, made] : program->client->keyboardControllers())
            if (auto* scripted = qobject_cast<TactilinkScriptedController*>(made.get()))
                if (scripted->root()->deviceNameRegExp() == QLatin1String(device)) {
                    if (key)
                        *key = name;
                    return scripted;
                }
        return nullptr;
    }
    /// The user picks `device` as the keyboard controller.
    TactilinkScriptedController* choose(const char* device)
    {
        QString key;
        TactilinkScriptedController* controller = controllerFor(device, &key);
        EXPECT_TRUE(controller) << device << " runs its personality";
        if (!controller)
            return nullptr;
        controllers::setText(program->state("/Client/KeyboardControllerName"), key);
        EXPECT_TRUE(varnel::test::processEventsUntil([controller] { return controller->isActive(); }, 5000));
        return controller;
    }
    /// The knob controller's row `name` once the view `view` (a tab of the
    /// window) that enables it is chosen; null when it is not enabled.
    Scripted::ControlGroup* rowIn(TactilinkScriptedController* controller, const char* view, const char* name)
    {
        mouse->click(item(QStringLiteral("viewSpace:") + view));
        auto* row = controller->root()->findChild<Scripted::ControlGroup*>(QString::fromLatin1(name));
        EXPECT_TRUE(row) << name;
        if (!row || !varnel::test::processEventsUntil([row] { return row->isEnabled(); }, 5000))
            return nullptr;
        return row;
    }
    /// Three-byte `messages` from the device on input `port`, on a thread of its own as
    /// the device's input thread would send them.
    void send(uint32_t port, const std::vector<Bytes>& messages)
    {
        std::shared_ptr<platform::FakeMidiInPort> input = ports->input(port);
        ASSERT_TRUE(input);
        std::thread midi([input, messages] {
            for (const Bytes& bytes : messages)
                input->feedShort({bytes.at(0), bytes.at(1), bytes.at(2)});
        });
        midi.join();
    }
    float volume(const QString& channel) { return controllers::normalized(program->channelState(channel, "Volume")); }
    QQuickItem* item(const QString& name)
    {
        QQuickItem* found = program->item(name);
        EXPECT_NE(found, nullptr) << name.toStdString();
        return found;
    }

    varnel::test::TempDir home;
    std::shared_ptr<platform::FakeMidiPorts> ports = std::make_shared<platform::FakeMidiPorts>();
    std::unique_ptr<ProgramRig> program;
    std::unique_ptr<SceneMouse> mouse;
};

TEST_F(OurControllers, TheKnobsMoveTheMixersVolumesAndTheBankButtonPagesThem)
{
    start();
    // Sixteen channels, made as the user makes them.
    while (program->channels().size() < kChannels) {
        const int before = program->channels().size();
        guitest::typeKeys("n");
        ASSERT_TRUE(varnel::test::processEventsUntil([&] { return program->channels().size() == before + 1; }, 20000));
    }
    const QStringList channels = program->channels();

    TactilinkScriptedController* controller = choose(kController);
    ASSERT_TRUE(controller);
    // Away from the sound page the knobs are the volumes.
    Scripted::ControlGroup* volumes = rowIn(controller, "Edit", "volumes");
    ASSERT_TRUE(volumes);

    // Turned to the top and down to the bottom, the knob picks the volume
    // up on the way and leaves it at 0; the fader's cap shows at the bottom.
    const QString first = channels.first();
    send(kControllerPort, {{0xB0, kFirstKnob, 127}, {0xB0, kFirstKnob, 0}});
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return volume(first) < 0.01f; }, 5000));
    QQuickItem* fader = item("volume:" + first);
    QQuickItem* cap = item("volume:" + first + ":cap");
    ASSERT_TRUE(fader && cap);
    const QColor capColour = cap->property("color").value<QColor>();
    // Beside the line across the cap's middle, at either end of its travel.
    const QPointF top(2.0, cap->height() / 2.0);
    const QPointF bottom(2.0, fader->height() - cap->height() / 2.0);
    EXPECT_TRUE(guitest::framePixel(program->view(), fader, bottom, capColour, varnel::test::Pixel::Shows,
                                    "tactilink-knob-low"));
    send(kControllerPort, {{0xB0, kFirstKnob, 127}});
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return volume(first) > 0.99f; }, 5000));
    EXPECT_TRUE(guitest::framePixel(program->view(), fader, top, capColour, varnel::test::Pixel::Shows,
                                    "tactilink-knob-high"));
    EXPECT_TRUE(guitest::framePixel(program->view(), fader, bottom, capColour, varnel::test::Pixel::DoesNotShow,
                                    "tactilink-knob-high"));

    // The bank button: the knobs are channels 9 to 16 now.
    Property* position = program->state("/Client/TactilinkFactory/CurrentTactilinkBankPosition");
    send(kControllerPort, {{0xB0, kBankOn, 127}, {0xB0, kBankOn, 0}});
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return controllers::integer(position) == 8; }, 5000));
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(controller->isControlAssigned(volumes, i)) << i;
    EXPECT_EQ(controller->getControlGroupParameterName(volumes, 0),
              controllers::text(program->state("/Client/Instruments/" +
                                               controllers::text(program->channelState(channels[8], "Instrument1")) +
                                               "/DisplayName")));
    const QString ninth = channels[8];
    send(kControllerPort, {{0xB0, kFirstKnob, 0}, {0xB0, kFirstKnob, 127}, {0xB0, kFirstKnob, 0}});
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return volume(ninth) < 0.01f; }, 5000));
    EXPECT_GT(volume(first), 0.99f) << "the first channel is in the other bank";
    varnel::test::saveScreenshot(program->gui->grab().toImage(), "tactilink-bank-2");
}

// The user turns one of the instrument's knobs on the sound page and quits
// at once, while the knob's undo step is still open (it closes only after a
// second or two without a turn): the program goes cleanly, the controller
// ending its step while the undo manager is still there.
TEST_F(OurControllers, QuittingRightAfterAKnobTurnLeavesCleanly)
{
    openDemo();
    if (HasFatalFailure())
        return;
    TactilinkScriptedController* controller = choose(kController);
    ASSERT_TRUE(controller);
    Scripted::ControlGroup* knobs = rowIn(controller, "Shape", "knobs");
    ASSERT_TRUE(knobs);
    const QString clip = controllers::text(program->state("/Client/Arranger/EditClip"));
    ASSERT_FALSE(clip.isEmpty()) << "the demo's clip picked in the arranger is edited";
    const QString instrument = controllers::text(program->state("/Client/Arranger/Clips/" + clip + "/InstrumentId"));
    Property* firstKnob = program->state("/Client/Instruments/" + instrument + "/DSP/Param0");
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return controller->isControlAssigned(knobs, 0); }, 5000));
    // Down, up and down: the knob picks the value up on the way.
    send(kControllerPort, {{0xB0, kFirstKnob, 0}, {0xB0, kFirstKnob, 127}, {0xB0, kFirstKnob, 0}});
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return controllers::normalized(firstKnob) < 0.01f; }, 5000));
    UndoManager* undo = controller->deviceEdits().undoManager();
    ASSERT_TRUE(undo);
    EXPECT_GT(undo->macroDepth(), 0) << "the knob's step is open";
    std::cout << "[ INFO     ] quitting with the knob's undo step open" << std::endl;

    varnel::test::MessageCapture log;
    mouse.reset();
    program.reset();
    EXPECT_TRUE(log.matching({"undo step", "still open"}).isEmpty()) << log.warnings().join('\n').toStdString();
}

TEST_F(OurControllers, TheKeyboardsPlayButtonStartsTheSongAndClocksTheKeyboard)
{
    openDemo();
    TactilinkScriptedController* keyboard = choose(kKeyboard);
    ASSERT_TRUE(keyboard && keyboard->tempoSync());
    Property* playing = program->state("/Client/Arranger/PlayCued");
    // The song can be played once it has clips cued.
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return controllers::isEditable(playing); }, 10000));
    ASSERT_FALSE(controllers::isOn(playing));
    const double bpm = controllers::unnormalized(program->state("/Client/Conductor/Tempo"));
    ASSERT_GT(bpm, 1.0);

    send(kKeyboardPort, {{0xB0, kKeyboardPlay, 127}, {0xB0, kKeyboardPlay, 0}});
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return controllers::isOn(playing); }, 5000));
    EXPECT_TRUE(varnel::test::processEventsUntil(
        [&] { return controllers::isOn(program->state("/Client/Arranger/ConductorIsPlaying")); }, 10000))
        << "the transport runs";
    EXPECT_TRUE(keyboard->tempoSync()->isActive());
    EXPECT_EQ(keyboard->tempoSync()->bpm(), int(bpm));
    varnel::test::saveScreenshot(program->gui->grab().toImage(), "tactilink-playing");

    // 24 clocks a quarter note at the song's tempo.
    std::shared_ptr<platform::FakeMidiStream> out = ports->stream(kKeyboardPort);
    ASSERT_TRUE(out);
    const double quarter = 60000000.0 / bpm;
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return out->tempo() == uint32_t(quarter); }, 5000));
    std::vector<platform::FakeMidiStream::Played> clock;
    for (int step = 0; step < 1000 && clock.size() < 50; ++step) {
        out->waitForQueued(1, std::chrono::milliseconds(500));
        out->advance(1e12);
        clock.clear();
        for (const auto& played : out->played())
            if (played.bytes == Bytes{0xF8})
                clock.push_back(played);
    }
    ASSERT_GE(clock.size(), 50u);
    const double tick = double(uint32_t(quarter)) / 24.0;
    for (size_t i = 1; i < 50; ++i)
        EXPECT_NEAR(clock[i].micros - clock[i - 1].micros, tick, 1e-3 * tick) << i;

    // Stop: the song stops, and so does the clock.
    send(kKeyboardPort, {{0xB0, 117, 127}, {0xB0, 117, 0}});
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return !controllers::isOn(playing); }, 5000));
    EXPECT_FALSE(keyboard->tempoSync()->isActive());
}

} // namespace tactilinkxvfbtest
