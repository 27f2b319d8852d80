// Play as a new user meets it, in the whole program on a real X server
// (Xvfb, Mesa) with the fake sound card: from a fresh home, File > New, an
// instrument made, a clip double-clicked into the arranger and trimmed to
// four bars by its edge, a note drawn with the pencil in each of its bars
// (the clip keeps its four bars), then Play pressed with no click on the
// clip. The song plays: the master meter rises, the clip's lamp turns from
// cued to playing, the play line crosses the clip and the transport's
// position readout counts bars and beats (a later position each time: a
// slow frame skips some), each probed in the frame where the items lie. A demo opened from the home page plays on Play alone, with
// no clip clicked. Every probed frame is kept as a screenshot.

#include "StartPastHome.h"

#include "TestSupport/TestShotName.h"

#include <gtest/gtest.h>

#include <QImage>

#include <cmath>
#include <utility>

namespace {

using guitest::Pixel;
using guitest::colourOf;
using guitest::ProgramRig;
using guitest::SceneMouse;

QString playShot(const char* step)
{
    return varnel::test::testShotName("Play", step);
}

class PlayOnAnXServer : public guitest::ProgramOnAnXServer
{
protected:
    Property* clipState(const QString& clip, const char* name)
    {
        return program->state(QStringLiteral("/Client/Arranger/Clips/%1/%2").arg(clip, QLatin1String(name)));
    }
    bool playing() { return controllers::isOn(program->state(QStringLiteral("/Client/Arranger/ConductorIsPlaying"))); }

    /// The lamp of `clip` shows `light` (its middle) in its dark ring.
    ::testing::AssertionResult lampShows(const QString& clip, const QColor& light, const char* shot)
    {
        QQuickItem* lamp = item("playLamp:" + clip);
        QQuickItem* middle = item("playLampLight:" + clip);
        if (!lamp || !middle)
            return ::testing::AssertionFailure() << "no lamp";
        const ::testing::AssertionResult lit = guitest::framePixel(
            program->view(), middle, {middle->width() / 2, middle->height() / 2}, light, Pixel::Shows, playShot(shot));
        if (!lit)
            return lit;
        return guitest::framePixel(program->view(), lamp, {1.5, lamp->height() / 2}, colourOf(lamp), Pixel::Shows,
                                   playShot(shot));
    }
    /// A frame and where the play line of `clip` lies in it (scene x of its
    /// middle); -1 while it is not shown.
    double playLineIn(const QString& clip, QImage* frame)
    {
        QQuickItem* line = item("playLine:" + clip);
        // Grabbing renders the scene as it is now: nothing moves between
        // the two reads.
        *frame = program->view()->grabFramebuffer();
        return line && line->isVisible() ? line->mapToScene({line->width() / 2, 0}).x() : -1.0;
    }
    /// The play line of `clip` is drawn (probed on a frame at its place) at
    /// a place other than `notAt`; where.
    double playLineDrawnAwayFrom(const QString& clip, double notAt, const char* shot)
    {
        QQuickItem* line = item("playLine:" + clip);
        if (!line)
            return -1.0;
        double x = -1.0;
        QImage frame;
        varnel::test::processEventsUntil(
            [&] {
                x = playLineIn(clip, &frame);
                return x >= 0 && std::abs(x - notAt) > 6;
            },
            10000);
        varnel::test::saveScreenshot(frame, playShot(shot));
        EXPECT_GE(x, 0) << "no play line";
        const QPointF at(x, line->mapToScene({0, line->height() / 2}).y());
        varnel::test::PixelProbe probe(frame);
        EXPECT_TRUE(probe.near(at, colourOf(line))) << probe.describe(at).toStdString();
        return x;
    }
    /// The pixels of `item` in a frame.
    QImage pixelsOf(QQuickItem* at)
    {
        const QRect area = at->mapRectToScene(QRectF(0, 0, at->width(), at->height())).toAlignedRect();
        return program->view()->grabFramebuffer().copy(area);
    }
    /// A readout's "bar.beat" as a pair to compare; (0, 0) for any other
    /// text.
    static std::pair<int, int> barAndBeat(const QString& text)
    {
        const QStringList parts = text.split(QLatin1Char('.'));
        bool barRead = false, beatRead = false;
        const int bar = parts.value(0).toInt(&barRead);
        const int beat = parts.value(1).toInt(&beatRead);
        return parts.size() == 2 && barRead && beatRead ? std::make_pair(bar, beat) : std::make_pair(0, 0);
    }
    /// The readout reaches `atLeast` ("bar.beat") or a later position (a
    /// frame that came late shows a later one), and its pixels differ from
    /// `before`; its pixels then. The new text is drawn at the view's next
    /// frame, which a busy machine may put off: the pixels are looked at
    /// until they change.
    QImage readoutReaches(const QString& atLeast, const QImage& before)
    {
        QQuickItem* readout = item("songPosition");
        const auto wanted = barAndBeat(atLeast);
        bool reached = false;
        QImage now;
        const bool drawn = varnel::test::processEventsUntil([&] {
            reached = barAndBeat(readout->property("text").toString()) >= wanted;
            if (!reached)
                return false;
            now = pixelsOf(readout);
            return now != before;
        });
        EXPECT_TRUE(reached) << readout->property("text").toString().toStdString() << " for " << atLeast.toStdString()
                             << " or later";
        EXPECT_TRUE(!reached || drawn) << "the readout drawn as before, at "
                                       << readout->property("text").toString().toStdString();
        return now.isNull() ? pixelsOf(readout) : now;
    }
};

TEST_F(PlayOnAnXServer, ANewSongPlaysOnPlayWithItsPositionAndPlayLineMoving)
{
    guitest::startPastHome(home, program, mouse);
    program->gui->menuAction(QStringLiteral("New..."))->trigger();
    const QStringList before = program->channels();
    mouse->click(item("createInstrument"));
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return program->channels().size() == before.size() + 1; }));

    // A clip, double-clicked into the arranger's first cell, trimmed to
    // four bars by its right edge.
    show("Play");
    QQuickItem* arranger = item("arranger");
    ASSERT_TRUE(arranger);
    const double barPixels = arranger->property("barPixels").toDouble();
    const double rowPixels = arranger->property("rowPixels").toDouble();
    ASSERT_GT(barPixels, 0.0);
    mouse->doubleClick(item("arrangerCells"), {barPixels / 2, rowPixels / 2});
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return !text("/Client/Arranger/EditClip").isEmpty(); }, 10000));
    const QString clip = text("/Client/Arranger/EditClip");
    QQuickItem* box = item("clip:" + clip);
    ASSERT_TRUE(box);
    QQuickItem* edge = varnel::test::findItem(box, QStringLiteral("rightEdge"));
    ASSERT_TRUE(edge);
    mouse->drag(edge, {edge->width() / 2, edge->height() / 2}, QPoint(int(barPixels * 3), 0), 12);
    const double bar = controllers::number(program->state(QStringLiteral("/Client/Arranger/CurrentBarWidth")));
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return controllers::number(clipState(clip, "LoopedLength")) == 4 * bar; }, 5000))
        << controllers::number(clipState(clip, "LoopedLength"));

    // Notes in bars 1, 2 and 3: the clip keeps its four bars.
    show("Edit");
    mouse->click(item("pianoRollTool:Pencil"));
    QQuickItem* roll = item("pianoRoll");
    QQuickItem* canvas = item("pianoRollCanvas");
    QQuickItem* rollFrame = item("pianoRollFrame");
    ASSERT_TRUE(roll && canvas && rollFrame);
    QObject* notes = roll->property("model").value<QObject*>();
    ASSERT_TRUE(notes);
    const double beatWidth = roll->property("beatWidth").toDouble();
    const double rowHeight = roll->property("rowHeight").toDouble();
    const struct
    {
        double beat;
        int pitch;
    } drawn[] = {{0, 72}, {bar + 1, 76}, {2 * bar + 1, 79}};
    // The empty clip's piano roll opens on C4: the wheel brings the
    // octave above into view.
    const auto rowInView = [&](int pitch) {
        const QPointF at(0.1 * beatWidth, (127 - pitch + 0.5) * rowHeight);
        return QRectF(0, 0, rollFrame->width(), rollFrame->height()).contains(canvas->mapToItem(rollFrame, at));
    };
    ASSERT_TRUE(guitest::wheelUntil(program->view(), rollFrame, true, [&] { return rowInView(79) && rowInView(72); }));
    int count = 0;
    for (const auto& note : drawn) {
        const QPointF at((note.beat + 0.1) * beatWidth, (127 - note.pitch + 0.5) * rowHeight);
        ASSERT_TRUE(QRectF(0, 0, rollFrame->width(), rollFrame->height()).contains(canvas->mapToItem(rollFrame, at)))
            << "beat " << note.beat << " is off the piano roll's frame";
        mouse->drag(canvas, at, QPoint(int(beatWidth * 0.8), 0));
        ++count;
        ASSERT_TRUE(varnel::test::processEventsUntil([&] { return notes->property("notesCount").toInt() == count; },
                                                     5000));
        EXPECT_EQ(controllers::number(clipState(clip, "LoopedLength")), 4 * bar) << "after the note at beat "
                                                                                  << note.beat;
    }

    // In the arranger the clip waits, cued, the song at 1.1, and the
    // notes heard while drawing have died away.
    show("Play");
    QQuickItem* play = item("playStop");
    QQuickItem* readout = item("songPosition");
    QQuickItem* meter = item("meterLeft:Master");
    ASSERT_TRUE(play && readout && meter);
    const QColor playingColour = colourOf(play, "litColor");
    const QColor cuedColour = colourOf(item("playLampLight:" + clip));
    EXPECT_NE(cuedColour, playingColour);
    EXPECT_TRUE(lampShows(clip, cuedColour, "cued"));
    EXPECT_EQ(readout->property("text").toString(), QStringLiteral("1.1"));
    const QImage standing = pixelsOf(readout);
    const QColor floor = colourOf(meter, "lowColour");
    const QPointF meterBottom(meter->width() / 2, meter->height() - 2);
    ASSERT_TRUE(guitest::framePixel(program->view(), meter, meterBottom, floor, Pixel::DoesNotShow,
                                    playShot("silent"), 20000));

    // Play, with no click on the clip: the song sounds, the lamp shows it
    // playing, the play line crosses the clip and the readout counts.
    mouse->click(play);
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return playing(); }, 10000));
    EXPECT_TRUE(guitest::framePixel(program->view(), meter, meterBottom, floor, Pixel::Shows, playShot("sounding"),
                                    10000));
    EXPECT_TRUE(lampShows(clip, playingColour, "playing"));
    const double first = playLineDrawnAwayFrom(clip, -100, "line");
    const double second = playLineDrawnAwayFrom(clip, first, "lineMoved");
    EXPECT_GT(second, first) << "the line moves on";
    const QImage beat2 = readoutReaches(QStringLiteral("1.2"), standing);
    readoutReaches(QStringLiteral("2.1"), beat2);
    varnel::test::saveScreenshot(program->view()->grabFramebuffer(), playShot("bar2"));

    // Stopped: the readout is back at 1.1, the line gone, the clip cued.
    mouse->click(play);
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return !playing(); }, 10000));
    EXPECT_TRUE(varnel::test::processEventsUntil(
        [&] { return readout->property("text").toString() == QStringLiteral("1.1"); }, 5000));
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return !item("playLine:" + clip)->isVisible(); }, 5000));
    EXPECT_TRUE(lampShows(clip, cuedColour, "stopped"));
}

// The demo opened from the home page: nothing in it is cued. Play alone,
// with no clip clicked, plays the song the selected clip belongs to.
TEST_F(PlayOnAnXServer, ADemoPlaysOnPlayWithNoClipClicked)
{
    guitest::startProgram(home, program, mouse);
    guitest::openDemoFromHome(*program, *mouse);
    ASSERT_FALSE(HasFatalFailure());
    show("Play");
    QString song = text("/Client/Arranger/SelectedClip");
    ASSERT_FALSE(song.isEmpty());
    for (QString parent; !(parent = controllers::text(clipState(song, "ParentID"))).isEmpty();)
        song = parent;
    EXPECT_FALSE(controllers::isOn(clipState(song, "PlayCued")));

    mouse->click(item("playStop"));
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return playing(); }, 10000)) << "Play did nothing";
    EXPECT_TRUE(varnel::test::processEventsUntil(
        [&] { return controllers::listIndex(clipState(song, "PlayStatus")) == 5; }, 10000))
        << "the song does not play";
    EXPECT_TRUE(lampShows(song, colourOf(item("playStop"), "litColor"), "demo"));
    playLineDrawnAwayFrom(song, -100, "demoLine");
    mouse->click(item("playStop"));
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return !playing(); }, 10000));
}

} // namespace
