// The arranger as a new user meets it on a small laptop's screen, in the
// whole program on a real X server: a sound dragged from Choose onto "Drop
// a patch here" below an instrument with no clip makes a clip that lies on
// a row, on screen and in the saved song; a dragged clip's frame is red
// around the clip where it cannot land and green where it lands; in a row
// of a clip and its seven Ctrl+D copies the play line lies in the bar that
// plays, as it does over an eight-bar clip below; Space with a clip chosen
// plays the whole song, heard in the file output, and a new instrument
// leaves no clip chosen. Pixels are probed at places computed from the
// items' geometry; the probed frames are kept as screenshots.

#include "../app/SoundChecks.h"
#include "../gui/StartPastHome.h"

#include "Arranger/SongArrangerController.h"
#include "Clips/ClipController.h"
#include "Clips/ClipFactory.h"
#include "Clips/DSPClipController.h"
#include "Requests/InstrumentManager.h"
#include "Session/SessionController.h"

#include "TestSupport/TestShotName.h"

#include "qelDeviceManagerTestSupport/FakeDeviceRun.h"

#include <gtest/gtest.h>

#include <QCursor>
#include <QFile>
#include <QFileInfo>
#include <QQuickItem>
#include <QtEndian>

#include <cmath>
#include <cstring>
#include <vector>

// Named: the build joins the test files into one unit.
namespace arrangerplaystest {

using guitest::Pixel;

/// The theme's colours the probes look for (Controls/Theme.qml).
const QColor kMarker("#3fc98f");
const QColor kRefused("#e8474c");
const QColor kChosen("#3fc98f");

class AsItPlays : public guitest::ProgramOnAnXServer
{
protected:
    QString shot(const char* step) { return varnel::test::testShotName("AsItPlays", step); }

    /// Starts the program past the home page on the Play view, and reads
    /// its grid.
    void startOnPlay()
    {
        guitest::startPastHome(home, program, mouse);
        ASSERT_FALSE(HasFatalFailure());
        show("Play");
        QQuickItem* arranger = item("arranger");
        ASSERT_TRUE(arranger);
        bar = arranger->property("barPixels").toDouble();
        row = arranger->property("rowPixels").toDouble();
        unit = arranger->property("unit").toDouble();
        barBeats = arranger->property("beatsPerBar").toDouble();
        rowUnits = controllers::number(program->state(QStringLiteral("/Client/Arranger/DefaultClipHeight")));
        ASSERT_GT(bar, 0.0);
        ASSERT_GT(row, 0.0);
    }
    /// A click on the clip `clip`, which is then chosen.
    void choose(const QString& clip)
    {
        QQuickItem* box = item("clip:" + clip);
        ASSERT_TRUE(box);
        mouse->click(box, mouse->centreOf(box));
        ASSERT_TRUE(
            varnel::test::processEventsUntil([&] { return text("/Client/Arranger/SelectedClip") == clip; }, 5000));
    }
    /// The play line over `clip`'s box in a frame: its middle in the
    /// view's content (pixels); below 0 while it is not shown.
    double lineIn(const QString& clip)
    {
        QQuickItem* line = program->item("playLine:" + clip, 0);
        QQuickItem* grid = program->item(QStringLiteral("arrangerGrid"), 0);
        if (!line || !grid || !line->isVisible())
            return -1.0;
        return line->mapToItem(grid, QPointF(line->width() / 2, 0)).x();
    }
    /// A one-bar clip at (bar, row) of the top level (from 0) playing
    /// `pitch` on its first beat on `instrument`, cued as a clip the user
    /// makes; its id.
    QString makeCuedClip(double atBar, double atRow, const QString& instrument, int pitch)
    {
        const QString id =
            makeClip("DSPClip", QString(), atBar, atRow, 1, instrument, {ClipEvent::makeNote(0.0, 2.0, pitch, 100)});
        if (!id.isEmpty())
            controllers::setOn(program->state("/Client/Arranger/Clips/" + id + "/PlayCued"), true);
        return id;
    }

    double bar = 0.0;
    double row = 0.0;
    double unit = 0.0;
    double barBeats = 0.0;
    double rowUnits = 0.0;
};

/// The double of the first state `name` below the node `node` in a saved
/// song; NaN when there is none.
double savedNumber(const QByteArray& song, const QString& node, const char* name)
{
    const int at = song.indexOf("<node name=\"" + node.toUtf8() + "\"");
    const int from = at < 0 ? -1 : song.indexOf(QByteArray("<state name=\"") + name + "\"", at);
    const int data = from < 0 ? -1 : song.indexOf("<![CDATA[", from);
    const int end = data < 0 ? -1 : song.indexOf("]]>", data);
    if (end < 0)
        return std::nan("");
    const QByteArray bytes = QByteArray::fromBase64(song.mid(data + 9, end - data - 9));
    if (bytes.size() != 8)
        return std::nan("");
    const quint64 bits = qFromLittleEndian<quint64>(bytes.constData());
    double value = 0.0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// A clip in row 1, a second instrument made with N (no clip), then a bass
// sound dragged from Choose onto "Drop a patch here": the new instrument's
// clip lies on row 2, the first row where no clip lies, its face filling
// the row and nothing of it in row 3; the song saved holds it there.
TEST_F(AsItPlays, APatchDroppedBelowAnInstrumentWithoutAClipMakesAClipOnARow)
{
    startOnPlay();
    ASSERT_FALSE(HasFatalFailure());
    const QString first = makeClipAt({bar / 2, row / 2});
    ASSERT_FALSE(first.isEmpty());
    const QStringList before = program->channels();
    guitest::typeKeys("n");
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return program->channels().size() == before.size() + 1; }));

    // The sound in Choose, dragged onto the row below the instruments.
    show("Choose");
    mouse->click(item("category:Bass"));
    mouse->click(item("group:Synth and Electric Bass"));
    QQuickItem* sound = item("sound:Round Bass");
    QQuickItem* dropRow = item("patchDropRow");
    ASSERT_TRUE(sound && dropRow);
    const QPoint from = program->view()->mapToGlobal(sound->mapToScene(mouse->centreOf(sound)).toPoint());
    const QPoint to =
        program->view()->mapToGlobal(dropRow->mapToScene(QPointF(dropRow->width() / 2, 10)).toPoint());
    const auto pointerTo = [](const QPoint& at) {
        guitest::xdotool({"mousemove", "--sync", QString::number(at.x()), QString::number(at.y())});
    };
    const QStringList channelsBefore = program->channels();
    bool moved = false;
    pointerTo(from);
    guitest::releaseDuringDrag(program->gui, [&] {
        const QPoint start = QCursor::pos();
        for (int i = 1; i <= 10; ++i)
            pointerTo(start + (to - start) * i / 10);
        varnel::test::processEventsUntil([&] { return dropRow->property("hovering").toBool(); });
        moved = true;
    });
    guitest::xdotool({"mousedown", "1"});
    pointerTo(from + QPoint(0, -12));
    varnel::test::processEventsUntil([&] { return moved; }, 12000);
    ASSERT_TRUE(moved) << "no drag started";
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return program->channels().size() == channelsBefore.size() + 1; }, 15000))
        << "no instrument was made";
    const QString made = text("/Client/Arranger/EditClip");
    ASSERT_NE(made, first);
    ASSERT_FALSE(made.isEmpty());

    // Row 2, bar 1, in its state and on screen.
    EXPECT_EQ(clipText(made, "ParentID"), "");
    EXPECT_EQ(clipNumber(made, "LocalXPosition"), 0.0);
    EXPECT_DOUBLE_EQ(clipNumber(made, "LocalYPosition"), rowUnits);
    show("Play");
    QQuickItem* box = item("clip:" + made);
    QQuickItem* grid = item("arrangerGrid");
    ASSERT_TRUE(box && grid);
    const QRectF shown = box->mapRectToItem(grid, QRectF(0, 0, box->width(), box->height()));
    EXPECT_NEAR(shown.top(), row, 0.5);
    EXPECT_NEAR(shown.height(), row, 0.5);
    // Its face (the chosen clip's colour) a quarter row into row 2, and
    // the grid's own colour a quarter row into row 3.
    EXPECT_TRUE(guitest::framePixel(program->view(), grid, {bar / 2, 1.25 * row}, kChosen, Pixel::Shows,
                                    shot("dropped")));
    EXPECT_TRUE(guitest::framePixel(program->view(), grid, {bar / 2, 2.25 * row}, kChosen, Pixel::DoesNotShow,
                                    shot("dropped")));

    // Saved: the song file holds the same row.
    const QString file = home.filePath(QStringLiteral("Rows.vns"));
    const auto answer = guitest::answerNextFileDialog(file);
    program->gui->menuAction(QStringLiteral("Save As..."))->trigger();
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return answer->closed; })) << "the file dialog is open";
    const QString saved = program->client->sessionController()->sessionFileName();
    QFile song(saved);
    ASSERT_TRUE(song.open(QIODevice::ReadOnly)) << saved.toStdString();
    EXPECT_DOUBLE_EQ(savedNumber(song.readAll(), made, "LocalYPosition"), rowUnits);
}

// A clip in row 1 dragged by the pointer (resting a quarter row below
// where it was grabbed, as a hand does) onto the second bar of a four-bar
// clip in row 2, where it cannot land: its frame is red, around the clip
// itself, and nothing green shows there. On to an empty cell of row 3, a
// bar further: the frame is green there, nothing red is left around the
// clip, and let go the clip lands there (with the four-bar clip above it
// in a group).
TEST_F(AsItPlays, ADraggedClipsFrameIsRedWhereItCannotLandAndGreenWhereItLands)
{
    startOnPlay();
    ASSERT_FALSE(HasFatalFailure());
    const QString dragged = makeClipAt({bar / 2, row / 2});
    const QString longer = makeClipAt({bar / 2, 1.5 * row});
    ASSERT_FALSE(dragged.isEmpty() || longer.isEmpty());
    trimTo(longer, 4);
    ASSERT_FALSE(HasFatalFailure());
    QQuickItem* grid = item("arrangerGrid");
    QQuickItem* box = item("clip:" + dragged);
    ASSERT_TRUE(grid && box);
    // Two pixels inside the top edge of a cell, in the middle of its bar.
    const auto frameOf = [&](int atBar, int atRow) { return QPointF((atBar - 0.5) * bar, (atRow - 1) * row + 2.0); };

    guitest::movePointer(program->view()->mapToGlobal(box->mapToScene(mouse->centreOf(box)).toPoint()));
    guitest::pressButton();
    guitest::movePointerBy(0, int(std::lround(row / 4)));
    guitest::movePointerBy(int(std::lround(bar)), int(std::lround(row)));
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return controllers::isOn(program->state(QStringLiteral("/Client/Arranger/IsClipDragging"))); }, 10000));
    EXPECT_TRUE(guitest::framePixel(program->view(), grid, frameOf(1, 1), kRefused, Pixel::Shows, shot("refused")))
        << "no red frame around the clip over the longer clip";
    EXPECT_TRUE(
        guitest::framePixel(program->view(), grid, frameOf(1, 1), kMarker, Pixel::DoesNotShow, shot("refused")));

    guitest::movePointerBy(int(std::lround(bar)), int(std::lround(row)));
    EXPECT_TRUE(guitest::framePixel(program->view(), grid, frameOf(3, 3), kMarker, Pixel::Shows, shot("lands")))
        << "no green frame where the clip lands";
    EXPECT_TRUE(
        guitest::framePixel(program->view(), grid, frameOf(1, 1), kRefused, Pixel::DoesNotShow, shot("lands")));
    guitest::releaseButton();
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return !controllers::isOn(program->state(QStringLiteral("/Client/Arranger/IsClipDragging"))); }, 10000));
    // Where the green frame was, whatever group it joined there.
    QQuickItem* landed = item("clip:" + dragged);
    ASSERT_TRUE(landed);
    QCoreApplication::processEvents();
    const QRectF at = landed->mapRectToItem(grid, QRectF(0, 0, landed->width(), landed->height()));
    EXPECT_NEAR(at.left(), 2 * bar, 0.5);
    EXPECT_NEAR(at.top(), 2 * row, 0.5);
}

// A one-bar clip in row 1 and its seven copies by Ctrl+D, each made from
// the last (one group of eight bars), and an eight-bar clip in row 2, both
// from the song's start. Played: at every moment looked at the play line
// of the group lies where the eight-bar clip's does, in the bar the song
// is in, and is drawn there.
TEST_F(AsItPlays, TheLineOfARowOfCopiesIsInTheBarThatPlays)
{
    startOnPlay();
    ASSERT_FALSE(HasFatalFailure());
    QString clip = makeClipAt({bar / 2, row / 2});
    const QString eight = makeClipAt({bar / 2, 1.5 * row});
    ASSERT_FALSE(clip.isEmpty() || eight.isEmpty());
    trimTo(eight, 8);
    ASSERT_FALSE(HasFatalFailure());
    for (int i = 0; i < 7; ++i) {
        QString copy;
        duplicateByKeys(clip, &copy);
        ASSERT_FALSE(HasFatalFailure());
        clip = copy;
    }
    const QString group = clipText(clip, "ParentID");
    ASSERT_FALSE(group.isEmpty());
    ASSERT_EQ(clipNumber(group, "LoopedLength"), 8 * barBeats);
    ASSERT_EQ(clipNumber(clip, "LocalXPosition"), 7 * barBeats);

    guitest::typeKeys("space");
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return controllers::isOn(program->state(QStringLiteral("/Client/Arranger/ConductorIsPlaying"))); },
        10000));
    QQuickItem* grid = item("arrangerGrid");
    ASSERT_TRUE(grid);
    // Past bar 2, past bar 3 and past bar 5 of the eight-bar clip's line.
    for (const double beyond : {1.2, 2.5, 4.3}) {
        SCOPED_TRACE(beyond);
        double reference = -1.0;
        double line = -1.0;
        QImage frame;
        ASSERT_TRUE(varnel::test::processEventsUntil(
            [&] {
                reference = lineIn(eight);
                line = lineIn(group);
                if (reference < beyond * bar || line < 0)
                    return false;
                frame = program->view()->grabFramebuffer();
                return true;
            },
            30000))
            << "no line past bar " << beyond + 1;
        varnel::test::saveScreenshot(frame, shot("line"));
        EXPECT_NEAR(line, reference, unit / 2) << "the group's line lies in bar " << int(line / bar) + 1
                                               << ", the song's in bar " << int(reference / bar) + 1;
        QQuickItem* drawn = item("playLine:" + group);
        ASSERT_TRUE(drawn);
        // The grab may be a frame or two behind the line's place (the view
        // draws on its own tick): drawn within a quarter bar of it is
        // drawn in the bar that plays.
        const QPointF at = grid->mapToScene(QPointF(line, row / 2));
        varnel::test::PixelProbe probe(frame);
        bool shown = false;
        for (double dx = -bar / 4; dx <= bar / 4 && !shown; dx += 0.5)
            shown = probe.near(at + QPointF(dx, 0), guitest::colourOf(drawn));
        EXPECT_TRUE(shown) << "no play line drawn near " << probe.describe(at).toStdString();
    }
    guitest::typeKeys("space");
}

// Keys (a high C) in row 1 and a bass (a low E) in row 2, both cued as
// clips the user made are; the bass clip chosen by a click, then Space:
// the file output hears both, the whole song, not the chosen clip's group
// alone. A new instrument (N) then leaves no clip chosen.
TEST_F(AsItPlays, SpaceWithAClipChosenPlaysTheWholeSongAndANewInstrumentUnchoosesIt)
{
    startOnPlay();
    ASSERT_FALSE(HasFatalFailure());
    const QStringList channels = program->channels();
    ASSERT_FALSE(channels.isEmpty());
    const QString keys = controllers::text(program->channelState(channels.first(), "Instrument1"));
    const QString bassSound = makeInstrument("02 Bass/01 Synth and Electric Bass/Round Bass.xml");
    const int high = 72;
    const int low = 40;
    const QString keysClip = makeCuedClip(0, 0, keys, high);
    const QString bassClip = makeCuedClip(0, 1, bassSound, low);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return program->item("clip:" + bassClip, 0); }, 10000));
    choose(bassClip);
    ASSERT_FALSE(HasFatalFailure());

    guitest::typeKeys("space");
    Property* playing = program->state(QStringLiteral("/Client/Arranger/ConductorIsPlaying"));
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return controllers::isOn(playing); }, 10000));
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return text("/Client/Arranger/SongPosition").startsWith(QLatin1String("2.")); }, 30000));
    guitest::typeKeys("space");
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return !controllers::isOn(playing); }, 10000));

    // Chosen, then not: a new instrument is shown in the preview clip.
    // Below its name, clear of the lamp.
    const QPointF face(bar / 2, row - 4);
    EXPECT_TRUE(guitest::framePixel(program->view(), item("clip:" + bassClip), face, kChosen, Pixel::Shows,
                                    shot("chosen")));
    const QStringList before = program->channels();
    guitest::typeKeys("n");
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return program->channels().size() == before.size() + 1; }));
    EXPECT_EQ(text("/Client/Arranger/SelectedClip"), "Preview");
    EXPECT_TRUE(guitest::framePixel(program->view(), item("clip:" + bassClip), face, kChosen, Pixel::DoesNotShow,
                                    shot("unchosen")));

    // The program ends, and its file output is complete: the first bar as
    // heard.
    const QString output = home.filePath(QStringLiteral("device.wav"));
    mouse.reset();
    program.reset();
    ASSERT_TRUE(QFileInfo::exists(output));
    const deviceTestSupport::SoxChannel read = deviceTestSupport::soxFirstChannel(output);
    ASSERT_GT(read.rate, 0) << "sox cannot read the file output";
    const int rate = read.rate;
    const std::vector<float>& left = read.samples;
    ASSERT_GT(int(left.size()), rate) << "the song was not heard";
    const std::vector<int> both{high, low};
    EXPECT_TRUE(apptest::noteSounds(left, 0, rate, low, rate, both)) << "the chosen bass is not heard";
    EXPECT_TRUE(apptest::noteSounds(left, 0, rate, high, rate, both)) << "the keys are not heard";
}

} // namespace arrangerplaystest
