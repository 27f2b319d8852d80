// The piano roll as a user meets it, on a real X server (Xvfb, Mesa): the
// skin's Edit view on the program's client (its plug-ins, the arranger, a
// MIDI clip played by the test plug-in's sine voice "TestDSP"), the mouse
// given with QTest to the view's window at places computed from the items'
// geometry. A note drawn with the pencil shows where the probes expect it
// and is in the clip's "Events"; dragged up two rows it is one undo step;
// the clip played by the client sounds the new pitch from the note's frame;
// a click on the on-screen keyboard's C4 sounds C4. Every probed frame is
// kept as a screenshot.

#include "gui/Components/PianoRoll/PianoRollMidiSender.h"
#include "gui/QmlTypes.h"
#include "gui/ScriptRoot.h"

#include "VEXAClient.h"
#include "dsp/VEXAConductor.h"
#include "Arranger/SongArrangerController.h"
#include "Clips/ClipFactory.h"
#include "Clips/DSPClipController.h"
#include "Requests/InstrumentManager.h"
#include "Support/PropertyValues.h"
#include "Undo/UndoManager.h"
#include "dsp/ClipEvent.h"

#include "StateMap/StateMap.h"
#include "StateMap/Translator.h"
#include "StateMap/StateTranslator/IntegerTranslator.h"
#include "TestSupport/EventWait.h"
#include "TestSupport/QuickItems.h"
#include "TestSupport/Screenshots.h"
#include "TestSupport/TempDir.h"
#include "qelDeviceManagerTestSupport/TestDevices.h"
#include "qelHost/qelHost.h"
#include "qelVfs/qelVfs.h"
#include "ContainerBuilder.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>

#include <climits>
#include <cmath>
#include <memory>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr int kBlock = 512;

/// TestDSP's pitch for a note (an octave above concert pitch).
double testDspHz(int note)
{
    return 27.5 * std::pow(2.0, (note - 9) / 12.0);
}

/// The frequency of a steady sine from its rising zero crossings.
double measuredHz(const std::vector<float>& samples, size_t from, size_t count)
{
    int first = -1;
    int last = -1;
    int crossings = 0;
    for (size_t i = from + 1; i < from + count && i < samples.size(); ++i)
        if (samples[i - 1] <= 0.0f && samples[i] > 0.0f) {
            if (first < 0)
                first = int(i);
            last = int(i);
            ++crossings;
        }
    return crossings > 1 ? (crossings - 1) * double(kRate) / double(last - first) : 0.0;
}

/// The first frame whose level passes `threshold`, or -1.
long onset(const std::vector<float>& samples, float threshold = 1e-3f)
{
    for (size_t i = 0; i < samples.size(); ++i)
        if (std::fabs(samples[i]) > threshold)
            return long(i);
    return -1;
}

class PianoRollOnAnXServer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "run on an X server (ctest does)";
        ASSERT_TRUE(vfstest::ContainerBuilder()
                        .add("Instrument/Tone.xml",
                             QByteArray("<instrument name=\"Tone\"><dsp type=\"TestDSP\"><content path=\"Tone\"/>"
                                        "<patch name=\"Tone\"/></dsp><vfs name=\"Factory\" url=\"\"/></instrument>"))
                        .write(dir.filePath("Factory.vfsb")));
        ASSERT_TRUE(vfs->addPath(dir.path()));
        host = std::make_unique<qelHost>(std::map<std::string, std::string>{{"UserDataDir", dir.path().toStdString()}});
        client = new VEXAClient(host.get(), vfs.get(), host->stateMap().get(), &undo);
        client->initPlugins();
        client->initContent();
        client->initControlLayer();
        map = host->stateMap().get();

        instrument = client->instrumentManager()->createInstrument("vfs:/Instrument/Tone.xml", QString(), false);
        ASSERT_FALSE(instrument.isEmpty());
        clip = dynamic_cast<DSPClipController*>(client->arrangerController()->clipFactory()->createClip("DSPClip"));
        ASSERT_NE(clip, nullptr);
        clipId = QString::fromStdString(clip->path()).section(QLatin1Char('/'), -1);
        controllers::setNumber(clipState("StartBeat"), 0.0);
        controllers::setNumber(clipState("EndBeat"), 8.0);
        controllers::setNumber(clipState("Length"), 8.0);
        controllers::setNumber(clipState("LoopedLength"), 8.0);
        controllers::setText(clipState("InstrumentId"), instrument);
        controllers::setText(state("/Client/Arranger/EditClip"), clipId);
        // The main window's states the page uses (the window itself is not
        // made here): the tool, pointer first, and the keyboard's octave.
        held.push_back(map->createProperty("/Client/GUI/PianoRollToolMode",
                                           IntegerTranslator::createInitialState(1, INT_MIN, INT_MAX), true));
        held.push_back(map->createProperty("/Client/GUI/OnscreenKeyboardOctave",
                                           IntegerTranslator::createInitialState(0, -2, 3), true));
        undo.clear();

        root = std::make_unique<ScriptRoot>(map, nullptr, nullptr);
        root->setUndoManager(&undo);
        guiSender = std::make_unique<PianoRollMidiSender>(host.get(), true);
        rollSender = std::make_unique<PianoRollMidiSender>(host.get(), false);
        registerQmlTypes();
        window = std::make_unique<QQuickView>();
        window->rootContext()->setContextProperty("VEXA", root.get());
        window->rootContext()->setContextProperty("guiMidiSender", guiSender.get());
        window->rootContext()->setContextProperty("pianoRollMidiSender", rollSender.get());
        window->setResizeMode(QQuickView::SizeRootObjectToView);
        window->resize(900, 700);
        window->setSource(QUrl::fromLocalFile(QStringLiteral(VARNEL_SOURCE_CONTENT "/UI/AppSkin/Views/EditView.qml")));
        ASSERT_EQ(window->status(), QQuickView::Ready) << window->errors().value(0).toString().toStdString();
        window->setPosition(0, 0);
        window->show();
        ASSERT_TRUE(varnel::test::processEventsUntil([this] { return window->isExposed(); }, 10000));
        canvas = item("pianoRollCanvas");
        roll = item("pianoRoll");
        ASSERT_TRUE(canvas && roll);
    }
    void TearDown() override
    {
        window.reset();
        guiSender.reset();
        rollSender.reset();
        root.reset();
        delete client;
        client = nullptr;
        host.reset();
    }

    Property* state(const char* path)
    {
        held.push_back(map->getProperty(path));
        return held.back().get();
    }
    Property* clipState(const char* name)
    {
        held.push_back(map->property(clip->path() + "/" + name));
        return held.back().get();
    }
    QQuickItem* item(const char* name)
    {
        QQuickItem* found = varnel::test::findItem(window->rootObject(), QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    /// The window point of (beat, pitch row centre) on the canvas.
    QPoint at(double beat, int pitch)
    {
        const double beatWidth = roll->property("beatWidth").toDouble();
        const double rowHeight = roll->property("rowHeight").toDouble();
        return canvas->mapToScene(QPointF(beat * beatWidth, (127 - pitch + 0.5) * rowHeight)).toPoint();
    }
    void click(QQuickItem* target)
    {
        const QPoint centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint();
        QTest::mouseClick(window.get(), Qt::LeftButton, Qt::NoModifier, centre);
        QCoreApplication::processEvents();
    }
    QImage shot() { return window->grabWindow(); }

    /// Runs the client for `frames` frames; the left output channel.
    std::vector<float> render(int frames)
    {
        std::vector<float> left;
        transportStart = -1;
        std::vector<float> out[2] = {std::vector<float>(kBlock), std::vector<float>(kBlock)};
        std::vector<float> in[2] = {std::vector<float>(kBlock), std::vector<float>(kBlock)};
        for (int done = 0; done < frames; done += kBlock) {
            float* inputs[2] = {in[0].data(), in[1].data()};
            float* outputs[2] = {out[0].data(), out[1].data()};
            std::fill(out[0].begin(), out[0].end(), 0.0f);
            std::fill(out[1].begin(), out[1].end(), 0.0f);
            const bool wasPlaying = client->conductor()->isPlaying();
            client->process(device.get(), 2, inputs, 2, outputs, kBlock);
            if (!wasPlaying && client->conductor()->isPlaying() && transportStart < 0)
                transportStart = long(left.size());
            left.insert(left.end(), out[0].begin(), out[0].end());
            client->idle();
        }
        return left;
    }

    varnel::test::TempDir dir;
    qel::refptr<qelVfs> vfs{new qelVfs};
    UndoManager undo;
    std::unique_ptr<qelHost> host;
    VEXAClient* client = nullptr;
    StateMap* map = nullptr;
    std::vector<qel::refptr<Property>> held;
    QString instrument;
    DSPClipController* clip = nullptr;
    QString clipId;
    std::unique_ptr<ScriptRoot> root;
    std::unique_ptr<PianoRollMidiSender> guiSender;
    std::unique_ptr<PianoRollMidiSender> rollSender;
    std::unique_ptr<QQuickView> window;
    QQuickItem* canvas = nullptr;
    QQuickItem* roll = nullptr;
    /// The first frame of the first block the transport played in, counted
    /// from the start of the last render(); -1 before.
    long transportStart = -1;
    qel::refptr<deviceTestSupport::TestAudioDevice> device{new deviceTestSupport::TestAudioDevice("Audio::Test")};
};

TEST_F(PianoRollOnAnXServer, APencilNoteDraggedUpTwoRowsIsOneStepAndSoundsItsNewPitchFromItsFrame)
{
    click(item("pianoRollTool:Pencil"));
    EXPECT_EQ(controllers::integer(state("/Client/GUI/PianoRollToolMode")), 2);

    // Drawn at beat 2 (inside its first grid step), pitch 60.
    const QPoint drawAt = at(2.1, 60);
    QTest::mouseClick(window.get(), Qt::LeftButton, Qt::NoModifier, drawAt);
    QCoreApplication::processEvents();
    std::vector<ClipEvent> events = clip->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].note, 60);
    EXPECT_EQ(events[0].time, 2.0);
    EXPECT_EQ(events[0].endTime, 2.25);
    EXPECT_EQ(events[0].velocity, 100);

    // The note shows on its row.
    // The empty grid of pitch 60's row, a few beats later.
    const QColor background = varnel::test::PixelProbe(shot()).at(at(5.1, 60));
    const QString drawn =
        varnel::test::waitForPixel([this] { return shot(); }, at(2.1, 60), background, varnel::test::Pixel::DoesNotShow,
                                   "PianoRoll-drawn");
    EXPECT_TRUE(drawn.isEmpty()) << drawn.toStdString();
    const QColor noteColour = varnel::test::PixelProbe(shot()).at(at(2.1, 60));
    EXPECT_GT(noteColour.blue(), noteColour.red() + 60) << "the note's blue";

    // Dragged up two rows with the pointer.
    click(item("pianoRollTool:Pointer"));
    const int before = undo.count();
    const QByteArray drawnBytes = [this] {
        const State s = clipState("Events")->copyState();
        return QByteArray(s.data(), s.size());
    }();
    QTest::mousePress(window.get(), Qt::LeftButton, Qt::NoModifier, drawAt);
    for (int step = 1; step <= 6; ++step) {
        QTest::mouseMove(window.get(), drawAt - QPoint(0, int(step * 2 * roll->property("rowHeight").toDouble() / 6)));
        QCoreApplication::processEvents();
    }
    QTest::mouseRelease(window.get(), Qt::LeftButton, Qt::NoModifier, at(2.1, 62));
    QCoreApplication::processEvents();
    events = clip->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].note, 62);
    EXPECT_EQ(events[0].time, 2.0);
    // The click selected the note (one step), the drag moved it (one step).
    EXPECT_EQ(undo.count(), before + 2);
    EXPECT_EQ(undo.text(undo.count() - 1), "Moving notes");
    const QString moved = varnel::test::waitForPixel([this] { return shot(); }, at(2.1, 60), background,
                                                     varnel::test::Pixel::Shows, "PianoRoll-moved");
    EXPECT_TRUE(moved.isEmpty()) << moved.toStdString();
    undo.undo();
    {
        const State s = clipState("Events")->copyState();
        EXPECT_EQ(QByteArray(s.data(), s.size()), drawnBytes) << "one undo step takes the whole drag back";
    }
    undo.redo();
    ASSERT_EQ(clip->events().at(0).note, 62);

    // The clip played by the client: silent until beat 2, then pitch 62.
    const double tempo = controllers::unnormalized(state("/Client/Conductor/Tempo"));
    ASSERT_GT(tempo, 0.0);
    const long noteFrame = std::lround(2.0 * 60.0 / tempo * kRate);
    // Cued, the idle pass makes the song playable; then play.
    controllers::setOn(clipState("PlayCued"), true);
    render(kBlock);
    ASSERT_TRUE(controllers::isEditable(state("/Client/Arranger/PlayCued")));
    controllers::setOn(state("/Client/Arranger/PlayStop"), true);
    const std::vector<float> played = render(int(noteFrame) + kRate / 4);
    EXPECT_EQ(clipState("PlayStatus")->translator()->string(), "Play");
    const long heard = onset(played);
    ASSERT_GE(heard, 0) << "the note never sounded";
    ASSERT_GE(transportStart, 0) << "the song never played";
    // The transport starts inside a block, where the start request falls:
    // the song's first frame is where its position, counted back from the
    // end of the last block, was 0.
    const VEXAConductor::StreamFigures figures = client->conductor()->publishedStream();
    const double songStart = double(played.size()) - figures.position * figures.samplesPerBeat;
    // Nothing sounds before the note's frame; the output stage (the master
    // limiter looks ahead by about 1.4 ms) delays it by at most 2 ms.
    const double late = double(heard) - (songStart + double(noteFrame));
    EXPECT_GE(late, -2.0) << "sounded before its frame";
    EXPECT_LE(late, 0.002 * kRate) << "sounded long after its frame";
    EXPECT_NEAR(measuredHz(played, size_t(heard) + 64, kRate / 8), testDspHz(62), 2.0);
    qInfo("The note sounded from frame %ld; the song started at %.1f, the note's beat %ld later", heard, songStart,
          noteFrame);
}

TEST_F(PianoRollOnAnXServer, AClickOnTheKeyboardsC4SoundsC4)
{
    QQuickItem* c4 = item("onscreenKey:60");
    ASSERT_NE(c4, nullptr);
    render(kBlock);
    const QPoint centre = c4->mapToScene(QPointF(c4->width() / 2, c4->height() * 0.8)).toPoint();
    QTest::mousePress(window.get(), Qt::LeftButton, Qt::NoModifier, centre);
    QCoreApplication::processEvents();
    const std::vector<float> held = render(kRate / 4);
    QTest::mouseRelease(window.get(), Qt::LeftButton, Qt::NoModifier, centre);
    QCoreApplication::processEvents();
    const long heard = onset(held);
    ASSERT_GE(heard, 0) << "C4 never sounded";
    EXPECT_NEAR(measuredHz(held, size_t(heard) + 64, kRate / 8), testDspHz(60), 2.0);
    const std::vector<float> after = render(kBlock * 4);
    EXPECT_LT(onset(std::vector<float>(after.begin() + kBlock, after.end())), 0) << "silent after the release";
}

TEST_F(PianoRollOnAnXServer, TheToolbarSelectsAllAlignsToTheGridSwitchesTripletsAndTheVelocityToolDragsLouder)
{
    std::vector<ClipEvent> notes = {ClipEvent::makeNote(1.13, 1.63, 64, 90), ClipEvent::makeNote(3.0, 3.5, 67, 90)};
    notes[1].recordId = 1;
    clip->setEvents(notes);
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [this] {
            return varnel::test::findItem(window->rootObject(), "note:0")
                   && varnel::test::findItem(window->rootObject(), "note:1");
        },
        5000));

    // Select All lights every note in the selection's colour.
    const QColor unselected = varnel::test::PixelProbe(shot()).at(at(3.2, 67));
    click(item("pianoRollSelectAll"));
    const QString lit = varnel::test::waitForPixel([this] { return shot(); }, at(3.2, 67), unselected,
                                                   varnel::test::Pixel::DoesNotShow, "PianoRoll-selectAll");
    EXPECT_TRUE(lit.isEmpty()) << lit.toStdString();
    const QColor selected = varnel::test::PixelProbe(shot()).at(at(3.2, 67));
    EXPECT_GT(selected.red(), selected.blue()) << "the selection's amber";

    // Align to Grid: the selected notes onto sixteenths, the trigger cleared.
    click(item("pianoRollAlign"));
    std::vector<ClipEvent> events = clip->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_DOUBLE_EQ(events[0].time, 1.25);
    EXPECT_DOUBLE_EQ(events[0].endTime, 1.75);
    EXPECT_FALSE(controllers::isOn(clipState("Quantize")));

    // Triplet Grid: the clip's triplet mode, the grid a sixth of a beat.
    QObject* model = roll->property("model").value<QObject*>();
    ASSERT_NE(model, nullptr);
    EXPECT_DOUBLE_EQ(model->property("grid").toDouble(), 0.25);
    click(item("pianoRollTriplets"));
    EXPECT_EQ(controllers::integer(clipState("TripletMode")), 1);
    EXPECT_DOUBLE_EQ(model->property("grid").toDouble(), 4.0 / 24.0);

    // The velocity tool: 20 pixels up on a selected note, 10 steps louder
    // for both, written once at the release.
    click(item("pianoRollTool:Velocity"));
    const int before = undo.count();
    const QPoint from = at(3.2, 67);
    QTest::mousePress(window.get(), Qt::LeftButton, Qt::NoModifier, from);
    for (int step = 1; step <= 4; ++step) {
        QTest::mouseMove(window.get(), from - QPoint(0, 5 * step));
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(clip->events()[1].velocity, 90) << "not written during the drag";
    QTest::mouseRelease(window.get(), Qt::LeftButton, Qt::NoModifier, from - QPoint(0, 20));
    QCoreApplication::processEvents();
    events = clip->events();
    EXPECT_EQ(events[0].velocity, 100);
    EXPECT_EQ(events[1].velocity, 100);
    EXPECT_EQ(undo.count(), before + 1);
}

} // namespace
