// A song as a new user makes it with the mouse, in the whole program on a
// real X server (Xvfb, Mesa) with the fake sound card playing into a file:
// the skin loads without a word from QML; on the factory piano a clip is
// made in the arranger, four notes are drawn in the piano roll, the tempo
// is typed, the song played, exported through the bounce's file dialog
// (its name typed by xdotool), saved, and opened again after a restart.
// The export is read back with sox and measured: each note's pitch in its
// place, and the length the clip has at that tempo. Every probed frame is
// kept as a screenshot.

#include "StartPastHome.h"

#include "Session/SessionController.h"

#include "../app/PeriodOf.h"

#include "TestSupport/MessageCapture.h"

#include "TestSupport/TestShotName.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QMenu>
#include <QProcess>
#include <QRegularExpression>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

using guitest::Pixel;
using guitest::ProgramRig;
using guitest::SceneMouse;

QString shotName(const char* step)
{
    return varnel::test::testShotName("Song", step);
}

/// What QML says about a document of the skin: its warnings name the file.
QStringList qmlWarnings(const varnel::test::MessageCapture& log)
{
    QStringList found;
    for (const QString& message : log.messages())
        if (message.contains(QRegularExpression(QStringLiteral("\\.qml:\\d+"))))
            found << message;
    return found;
}

/// `colour` drawn with `opacity` over `below`.
QColor over(const QColor& colour, double opacity, const QColor& below)
{
    const auto mix = [opacity](int a, int b) { return int(std::lround(opacity * a + (1.0 - opacity) * b)); };
    return QColor(mix(colour.red(), below.red()), mix(colour.green(), below.green()), mix(colour.blue(), below.blue()));
}

/// The samples of a sound file as one channel (sox), and its rate.
std::vector<float> readMono(const QString& path, int* rate)
{
    QProcess soxi;
    soxi.start(QStringLiteral("soxi"), {QStringLiteral("-r"), path});
    soxi.waitForFinished(10000);
    *rate = QString::fromLatin1(soxi.readAllStandardOutput()).trimmed().toInt();
    QProcess sox;
    sox.start(QStringLiteral("sox"), {path, QStringLiteral("-t"), QStringLiteral("f32"), QStringLiteral("-c"),
                                      QStringLiteral("1"), QStringLiteral("-")});
    sox.waitForFinished(30000);
    const QByteArray raw = sox.readAllStandardOutput();
    std::vector<float> samples(size_t(raw.size()) / sizeof(float));
    std::memcpy(samples.data(), raw.constData(), samples.size() * sizeof(float));
    return samples;
}

double rms(const std::vector<float>& samples)
{
    double sum = 0.0;
    for (float s : samples)
        sum += double(s) * s;
    return samples.empty() ? 0.0 : std::sqrt(sum / double(samples.size()));
}

class ASong : public guitest::ProgramOnAnXServer
{
protected:
    void start() { guitest::startPastHome(home, program, mouse); }
    void restart() { start(); }
    /// The notes the piano roll shows, by name.
    QList<QQuickItem*> notesShown()
    {
        QList<QQuickItem*> notes;
        std::vector<QQuickItem*> pending{item("pianoRollNotes")};
        while (!pending.empty()) {
            QQuickItem* next = pending.back();
            pending.pop_back();
            if (!next)
                continue;
            for (QQuickItem* child : next->childItems())
                pending.push_back(child);
            if (next->objectName().startsWith(QStringLiteral("note:")) && next->isVisible())
                notes << next;
        }
        return notes;
    }
    /// The canvas point of (beat, the middle of pitch's row).
    QPointF onCanvas(double beat, int pitch)
    {
        QQuickItem* roll = item("pianoRoll");
        return {beat * roll->property("beatWidth").toDouble(),
                (127 - pitch + 0.5) * roll->property("rowHeight").toDouble()};
    }
    QColor frameColourAt(QQuickItem* at, const QPointF& local)
    {
        return varnel::test::PixelProbe(program->view()->grabFramebuffer()).at(at->mapToScene(local));
    }

};

TEST_F(ASong, TheSkinLoadsAndShowsEveryViewWithoutAWordFromQml)
{
    varnel::test::MessageCapture log;
    start();
    for (const char* view : {"Play", "Edit", "Shape", "Share", "Choose", "Play"})
        show(view);
    program->gui->menuAction(QStringLiteral("Home"))->trigger();
    mouse->click(item("homeDevices"));
    varnel::test::saveScreenshot(program->view()->grabFramebuffer(), shotName("devices"));
    mouse->click(item("homeStart"));
    EXPECT_TRUE(varnel::test::processEventsUntil(
        [&] { return !controllers::isOn(program->state(QStringLiteral("/Client/GUI/ShowHomeDialog"))); }));
    varnel::test::saveScreenshot(program->view()->grabFramebuffer(), shotName("started"));
    EXPECT_TRUE(qmlWarnings(log).isEmpty()) << qmlWarnings(log).join('\n').toStdString();
}

TEST_F(ASong, MadeByMouseOnTheFactoryPianoIsPlayedExportedSavedAndOpenedAgain)
{
    start();
    // The program starts with the factory piano.
    const QString channel = program->channels().first();
    EXPECT_TRUE(item("name:" + channel) != nullptr);

    // A clip: a double click on the arranger's first cell, then a click on
    // the box it made picks it (selected, edited and cued).
    show("Play");
    QQuickItem* cells = item("arrangerCells");
    ASSERT_TRUE(cells);
    QQuickItem* arranger = item("arranger");
    const double barPixels = arranger->property("barPixels").toDouble();
    const double rowPixels = arranger->property("rowPixels").toDouble();
    ASSERT_GT(barPixels, 0.0);
    mouse->doubleClick(cells, {barPixels / 2, rowPixels / 2});
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return !text("/Client/Arranger/EditClip").isEmpty(); }, 10000));
    const QString clip = text("/Client/Arranger/EditClip");
    QQuickItem* box = item("clip:" + clip);
    ASSERT_TRUE(box);
    mouse->click(box, {box->width() / 2, box->height() / 2});
    ASSERT_TRUE(
        varnel::test::processEventsUntil([&] { return text("/Client/Arranger/SelectedClip") == clip; }, 5000));
    varnel::test::saveScreenshot(program->view()->grabFramebuffer(), shotName("clip"));

    // Four notes drawn with the pencil, a beat each: C5, E5, G5, C6.
    show("Edit");
    mouse->click(item("pianoRollTool:Pencil"));
    QQuickItem* canvas = item("pianoRollCanvas");
    QQuickItem* frame = item("pianoRollFrame");
    ASSERT_TRUE(canvas && frame);
    const int pitches[] = {72, 76, 79, 84};
    const double beatWidth = item("pianoRoll")->property("beatWidth").toDouble();
    // The empty clip's piano roll opens on C4: the wheel brings the octave
    // above into view.
    const auto rowInView = [&](int pitch) {
        return QRectF(0, 0, frame->width(), frame->height()).contains(canvas->mapToItem(frame, onCanvas(0.1, pitch)));
    };
    ASSERT_TRUE(guitest::wheelUntil(program->view(), frame, true, [&] { return rowInView(84) && rowInView(72); }));
    std::vector<QColor> drawn;
    for (int i = 0; i < 4; ++i) {
        const QPointF at = onCanvas(i + 0.1, pitches[i]);
        const QPointF inFrame = canvas->mapToItem(frame, at);
        ASSERT_TRUE(QRectF(0, 0, frame->width(), frame->height()).contains(inFrame)) << "pitch " << pitches[i];
        const QPointF middle = onCanvas(i + 0.5, pitches[i]);
        const QColor below = frameColourAt(canvas, middle);
        mouse->drag(canvas, at, QPoint(int(beatWidth * 0.8), 0));
        ASSERT_TRUE(varnel::test::processEventsUntil([&] { return notesShown().size() == i + 1; }, 5000))
            << "note " << i;
        QQuickItem* note = nullptr;
        for (QQuickItem* shown : notesShown())
            if (QRectF(shown->position(), shown->size()).contains(middle))
                note = shown;
        ASSERT_TRUE(note) << "note " << i << " is not where it was drawn";
        EXPECT_NEAR(note->width(), beatWidth, 1.0) << "a beat long";
        const QColor expected = over(note->property("color").value<QColor>(), note->opacity(), below);
        EXPECT_TRUE(guitest::framePixel(program->view(), canvas, middle, expected, Pixel::Shows,
                                        shotName("notes")));
        drawn.push_back(expected);
    }

    // Tempo 100, typed.
    mouse->click(item("tempoField"));
    guitest::typeText("100");
    guitest::typeKeys("Return");
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return controllers::unnormalized(program->state("/Client/Conductor/Tempo")) == 100.0f; }, 5000));

    // Played: the play button lights while the song plays; a click stops it.
    QQuickItem* play = item("playStop");
    mouse->click(play);
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return controllers::isOn(program->state("/Client/Arranger/ConductorIsPlaying")); }, 10000));
    EXPECT_TRUE(guitest::framePixel(program->view(), play, guitest::besideLabel(play),
                                    play->property("litColor").value<QColor>(), Pixel::Shows, shotName("playing")));
    mouse->click(play);
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return !controllers::isOn(program->state("/Client/Arranger/ConductorIsPlaying")); }, 10000));

    // Exported: the button asks for a file; its name is typed.
    const QString exported = home.filePath(QStringLiteral("Arpeggio.wav"));
    const auto exportAnswer = guitest::answerNextFileDialog(exported);
    mouse->click(item("export"));
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return exportAnswer->closed; })) << "the file dialog is open";

    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] {
            return QFileInfo::exists(exported) && !controllers::isOn(program->state("/Client/BounceController/IsBouncing"));
        },
        60000))
        << text("/Client/BounceController/ProgressText").toStdString();
    varnel::test::saveScreenshot(program->view()->grabFramebuffer(), shotName("exported"));

    int rate = 0;
    const std::vector<float> sound = readMono(exported, &rate);
    ASSERT_GT(rate, 0);
    // As long as the clip at 100 beats a minute (and whatever the piano
    // still rings after it).
    const double beats = controllers::number(program->state("/Client/Arranger/Clips/" + clip + "/LoopedLength"));
    const double seconds = double(sound.size()) / rate;
    EXPECT_GE(seconds, beats * 0.6 - 0.05) << beats << " beats";
    EXPECT_LE(seconds, beats * 0.6 + 6.0) << beats << " beats";
    // Each note's pitch in its beat (0.6 s at 100 beats a minute).
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(pitches[i]);
        const double hz = 440.0 * std::pow(2.0, (pitches[i] - 69) / 12.0);
        const size_t from = size_t((i * 0.6 + 0.15) * rate);
        const size_t count = size_t(0.3 * rate);
        ASSERT_LE(from + count, sound.size());
        const std::vector<float> window(sound.begin() + long(from), sound.begin() + long(from + count));
        EXPECT_GT(rms(window), 1e-3) << "silent where the note is";
        // Within two semitones of the note, the strongest repetition.
        const int shortest = int(rate / (hz * 1.12));
        const int longest = int(rate / (hz / 1.12)) + 1;
        const double measured = rate / apptest::periodOf(window, shortest, longest);
        EXPECT_NEAR(measured / hz, 1.0, 0.015) << measured << " Hz";
    }

    // Saved, the program closed and started again, the session opened from
    // File > Open Recent: the same clip with the same notes.
    const auto saveAnswer = guitest::answerNextFileDialog(home.filePath(QStringLiteral("Arpeggio.vns")));
    program->gui->menuAction(QStringLiteral("Save As..."))->trigger();
    ASSERT_TRUE(saveAnswer->closed) << "the file dialog is open";
    const QString saved = program->client->sessionController()->sessionFileName();
    ASSERT_TRUE(saved.endsWith(QStringLiteral("Arpeggio.vns")) && QFileInfo::exists(saved)) << saved.toStdString();
    restart();
    QMenu* recent = program->gui->menuAction(QStringLiteral("Open Recent"))->menu();
    ASSERT_FALSE(recent->actions().isEmpty());
    recent->actions().first()->trigger();
    ASSERT_TRUE(guitest::sessionOpens(*program, saved));
    show("Play");
    QQuickItem* reopened = item("clip:" + clip);
    ASSERT_TRUE(reopened);
    mouse->click(reopened, {reopened->width() / 2, reopened->height() / 2});
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return text("/Client/Arranger/EditClip") == clip; }, 5000));
    show("Edit");
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return notesShown().size() == 4; }, 5000))
        << notesShown().size() << " notes";
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(guitest::framePixel(program->view(), item("pianoRollCanvas"), onCanvas(i + 0.5, pitches[i]),
                                        drawn[size_t(i)], Pixel::Shows, shotName("reopened")))
            << "note " << i;
}

// The demo song, opened with the home page's button and played: the master
// strip's meter rises from its floor while it plays, and the sound card
// heard it.
TEST_F(ASong, TheDemoOpenedFromTheHomePagePlaysAndTheMasterMeterMoves)
{
    program = std::make_unique<ProgramRig>(home);
    guitest::showAndFocus(program->gui);
    mouse = std::make_unique<SceneMouse>(program->view());
    ASSERT_TRUE(varnel::test::processEventsUntil([this] { return !program->channels().isEmpty(); }));
    const QStringList startChannels = program->channels();
    mouse->click(item("homeDemo"));
    // The demo's instruments in place of the new session's piano.
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return program->channels().size() > 1 && program->channels() != startChannels; }, 30000))
        << program->channels().join(", ").toStdString();
    ASSERT_FALSE(item("homeScreen")->isVisible());
    // The user waits for the demo to finish opening: a cue given while it
    // loads is the loading session's, not the song's.
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return !program->client->sessionController()->isLoadingSession(); }, 30000));
    // A clip of the song picked in the arranger (which cues the song), then
    // played.
    show("Play");
    const QString clip = text("/Client/Arranger/SelectedClip");
    ASSERT_FALSE(clip.isEmpty());
    QString song = clip;
    for (QString parent; !(parent = controllers::text(program->state("/Client/Arranger/Clips/" + song + "/ParentID"))).isEmpty();)
        song = parent;
    QQuickItem* box = item("clip:" + clip);
    ASSERT_TRUE(box);
    mouse->click(box, {box->width() / 2, box->height() / 2});
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return controllers::isOn(program->state("/Client/Arranger/Clips/" + song + "/PlayCued")); }, 5000))
        << song.toStdString();
    // Closed while nothing plays.
    QQuickItem* meter = item("meterLeft:Master");
    ASSERT_TRUE(meter);
    const QColor low = meter->property("lowColour").value<QColor>();
    EXPECT_TRUE(guitest::framePixel(program->view(), meter, {meter->width() / 2, meter->height() - 2}, low,
                                    Pixel::DoesNotShow, shotName("stopped")));
    mouse->click(item("playStop"));
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return controllers::isOn(program->state("/Client/Arranger/ConductorIsPlaying")); }, 10000));
    EXPECT_TRUE(guitest::framePixel(program->view(), meter, {meter->width() / 2, meter->height() - 2}, low,
                                    Pixel::Shows, shotName("playing"), 20000));
    mouse->click(item("playStop"));
    // The fake sound card's file is complete once the program ends.
    mouse.reset();
    program.reset();
    int rate = 0;
    const std::vector<float> heard = readMono(home.filePath(QStringLiteral("device.wav")), &rate);
    ASSERT_GT(rate, 0);
    EXPECT_GT(rms(heard), 1e-3);
}

} // namespace
