// The waveform builder on float WAV files written by the program's own
// format registry, and on a session's audio file reached through the
// service object of a real main window; the waveform view painted into
// images as its scene would paint it; the background's grid as tables.

#include "ComponentsRig.h"
#include "GuiRig.h"

#include "gui/Components/WaveFormBackground.h"
#include "gui/Components/WaveFormView.h"
#include "gui/QmlTypes.h"

#include "SessionFileManager/SessionFileManager.h"
#include "Support/PropertyValues.h"

#include "TestSupport/MessageCapture.h"
#include "TestSupport/Screenshots.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QPainter>
#include <QSignalSpy>

#include <cmath>

namespace {

using componentstest::builderOn;
using componentstest::writeWav;

float square(int frame, int)
{
    return frame % 2 == 0 ? 1.0f : -1.0f;
}

class WaveFormBuilderFiles : public ::testing::Test
{
protected:
    QString wav(const char* name, int frames, int channels, const componentstest::Signal& signal)
    {
        const QString path = m_dir.filePath(QString::fromLatin1(name));
        EXPECT_TRUE(writeWav(path, frames, channels, signal)) << name;
        return path;
    }

    varnel::test::TempDir m_dir;
};

struct SummaryCase
{
    const char* name;
    int channels;
    componentstest::Signal signal;
    int start;
    int end;
    float min;
    float max;
    float rms;
};

TEST_F(WaveFormBuilderFiles, SummariesPoolChannelsAndGuardTheirRanges)
{
    const SummaryCase cases[] = {
        {"full-scale square", 1, square, 0, 100, -1.0f, 1.0f, 1.0f},
        {"stereo square", 2, square, 10, 110, -1.0f, 1.0f, 1.0f},
        {"one frame of a ramp", 1, [](int f, int) { return f / 1000.0f; }, 10, 10, 0.01f, 0.01f, 0.01f},
        {"stereo pooled", 2, [](int, int c) { return c == 0 ? 0.5f : -0.25f; }, 0, 100, -0.25f, 0.5f,
         float(std::sqrt((0.25 + 0.0625) / 2.0))},
        {"one stereo frame pooled", 2, [](int f, int c) { return c == 0 ? f / 1000.0f : -f / 1000.0f; }, 20, 20,
         -0.02f, 0.02f, 0.02f},
        {"a reversed range", 1, square, 50, 40, 0.0f, 0.0f, 0.0f},
        {"past the end (no sample read)", 1, square, 5000, 5100, 0.0f, 0.0f, 0.0f},
    };
    for (const SummaryCase& c : cases) {
        const auto builder = builderOn(wav("case.wav", 1000, c.channels, c.signal));
        EXPECT_EQ(builder->numFrames(), 1000) << c.name;
        EXPECT_EQ(builder->sampleRate(), 44100) << c.name;
        const WaveFormSummary s = builder->summary(c.start, c.end);
        EXPECT_NEAR(s.min, c.min, 1e-6) << c.name;
        EXPECT_NEAR(s.max, c.max, 1e-6) << c.name;
        EXPECT_NEAR(s.rms, c.rms, 1e-6) << c.name;
    }
}

TEST_F(WaveFormBuilderFiles, WithoutSourceEverythingIsZero)
{
    WaveFormBuilder builder;
    EXPECT_EQ(builder.numFrames(), 0);
    EXPECT_EQ(builder.sampleRate(), 0);
    const WaveFormSummary s = builder.summary(0, 100);
    EXPECT_EQ(s.min, 0.0f);
    EXPECT_EQ(s.max, 0.0f);
    EXPECT_EQ(s.rms, 0.0f);
    // An unreadable file: a source of no frames, nothing to draw.
    const QString junk = m_dir.filePath(QStringLiteral("junk.wav"));
    QFile file(junk);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not a wave file at all");
    file.close();
    varnel::test::MessageCapture messages;
    const auto unreadable = builderOn(junk);
    EXPECT_EQ(messages.matching({"cannot be read"}).size(), 1);
    EXPECT_EQ(unreadable->numFrames(), 0);
    EXPECT_EQ(unreadable->summary(0, 10).rms, 0.0f);
}

// -- Through the session ----------------------------------------------------------------------

class WaveFormBuilderInASession : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { registerQmlTypes(); }

    /// Imports `path` as the user does and answers the id of the audio
    /// source it made ("Import_<file name>"), empty when there is none.
    QString import(const QString& path)
    {
        m_rig.client->sessionFileManager()->permitImport(path);
        controllers::setText(m_rig.property("/Client/SessionFileManager/ImportAudioFile"), path);
        const QString id = QStringLiteral("Import_") + QFileInfo(path).fileName();
        const std::string node = "/Client/SessionFileManager/Audio/" + id.toStdString() + "/FileName";
        return controllers::text(m_rig.map->property(node).get()).isEmpty() ? QString() : id;
    }

    varnel::test::TempDir m_dir;
    guitest::GuiRig m_rig;
};

TEST_F(WaveFormBuilderInASession, AnIdFindsTheSessionFileAnEmptyIdDropsItAnUnknownOneKeepsIt)
{
    const QString path = m_dir.filePath(QStringLiteral("take.wav"));
    ASSERT_TRUE(writeWav(path, 4410, 2, square));
    const QString id = import(path);
    ASSERT_FALSE(id.isEmpty());

    WaveFormBuilder builder;
    QStringList heard;
    QObject::connect(&builder, &WaveFormBuilder::audioIdChanged, [&] { heard << "audioId"; });
    QObject::connect(&builder, &WaveFormBuilder::sourceChanged, [&] { heard << "source"; });
    builder.setVexa(m_rig.gui->scriptRoot());
    builder.setAudioId(id);
    EXPECT_EQ(heard, QStringList({"audioId", "source"}));
    EXPECT_EQ(builder.numFrames(), 4410);
    EXPECT_EQ(builder.sampleRate(), 44100);
    EXPECT_NEAR(builder.summary(0, 100).rms, 1.0f, 1e-6);

    builder.setAudioId(QStringLiteral("no such file"));
    EXPECT_EQ(builder.numFrames(), 4410) << "an unknown id keeps the file shown";
    heard.clear();
    builder.setAudioId(QString());
    EXPECT_EQ(heard, QStringList({"audioId", "source"}));
    EXPECT_EQ(builder.numFrames(), 0);
    EXPECT_EQ(builder.sampleRate(), 0);
}

TEST_F(WaveFormBuilderInASession, AnIdSetBeforeTheServiceObjectIsResolvedWhenItComes)
{
    const QString path = m_dir.filePath(QStringLiteral("early.wav"));
    ASSERT_TRUE(writeWav(path, 2000, 1, square));
    const QString id = import(path);
    ASSERT_FALSE(id.isEmpty());

    WaveFormBuilder builder;
    builder.setAudioId(id);
    EXPECT_EQ(builder.numFrames(), 0);
    QSignalSpy source(&builder, &WaveFormBuilder::sourceChanged);
    builder.setVexa(m_rig.gui->scriptRoot());
    EXPECT_EQ(source.count(), 1);
    EXPECT_EQ(builder.numFrames(), 2000);
}

// -- The view -----------------------------------------------------------------------------------

/// What one paint of `view` draws onto a transparent image of its size.
QImage paint(WaveFormView& view)
{
    QImage image(int(view.width()), int(view.height()), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    view.paint(&painter);
    return image;
}

/// Paints until the picture is complete (at most `limit` paints); the
/// number of paints in `paints`.
QImage paintToTheEnd(WaveFormView& view, int* paints, int limit = 100000)
{
    QImage image;
    *paints = 0;
    do {
        image = paint(view);
        ++*paints;
    } while (!view.cacheComplete() && *paints < limit);
    return image;
}

int alphaAt(const QImage& image, int x, int y)
{
    return image.pixelColor(x, y).alpha();
}

/// The whole picture, however many paints the paint budget takes for it
/// (one on an idle machine; more where the machine is busy or slowed by a
/// sanitizer).
QImage paintWhole(WaveFormView& view)
{
    int paints = 0;
    return paintToTheEnd(view, &paints);
}

/// The rows of column `x` that show anything.
int inkedRows(const QImage& image, int x)
{
    int rows = 0;
    for (int y = 0; y < image.height(); ++y)
        rows += alphaAt(image, x, y) > 0 ? 1 : 0;
    return rows;
}

class WaveFormViewPaint : public WaveFormBuilderFiles
{
};

TEST_F(WaveFormViewPaint, APictureDrawnInSlicesEqualsOneDrawnAtOnce)
{
    // A busy signal: every column is tall and differs from its neighbours.
    const auto busy = [](int f, int c) {
        const double t = f / 44100.0;
        return float(0.6 * std::sin(2 * M_PI * 97 * t + c) * std::sin(2 * M_PI * 0.7 * t) +
                     0.3 * std::sin(2 * M_PI * 3001 * t));
    };
    const QString path = wav("busy.wav", 800000, 2, busy);
    const auto whole = builderOn(path);
    const auto sliced = builderOn(path);
    WaveFormView once;
    WaveFormView slices;
    for (WaveFormView* view : {&once, &slices}) {
        view->setSize(QSizeF(1800, 120));
        view->setFramesPerPixel(400);
        view->setStartFrame(1000);
    }
    once.setWaveFormBuilder(whole.get());
    slices.setWaveFormBuilder(sliced.get());
    once.setPaintBudget(std::chrono::hours(1));
    slices.setPaintBudget(std::chrono::microseconds(100));

    int paints = 0;
    const QImage expected = paintToTheEnd(once, &paints);
    EXPECT_EQ(paints, 1);
    // The first slice shows its columns, and every later paint keeps them.
    const QImage first = paint(slices);
    ASSERT_FALSE(slices.cacheComplete()) << "a 0.1 ms budget must leave columns for later";
    EXPECT_GT(slices.repaintRequests(), 0);
    const QImage last = paintToTheEnd(slices, &paints);
    EXPECT_GT(paints, 2);
    varnel::test::saveScreenshot(expected, QStringLiteral("WaveFormView-once"));
    varnel::test::saveScreenshot(last, QStringLiteral("WaveFormView-sliced"));
    ASSERT_EQ(last.size(), expected.size());
    int differing = 0;
    for (int y = 0; y < last.height(); ++y)
        for (int x = 0; x < last.width(); ++x)
            differing += last.pixel(x, y) != expected.pixel(x, y) ? 1 : 0;
    EXPECT_EQ(differing, 0);
    EXPECT_GT(inkedRows(first, 0), 0);
    EXPECT_EQ(inkedRows(last, 0), inkedRows(first, 0));

    // A scroll in between starts the picture again from the left edge.
    slices.setStartFrame(2000);
    paint(slices);
    EXPECT_FALSE(slices.cacheComplete());
}

TEST_F(WaveFormViewPaint, SilenceIsOneLineThroughTheCentre)
{
    const auto builder = builderOn(wav("silence.wav", 2000, 1, [](int, int) { return 0.0f; }));
    WaveFormView view;
    view.setSize(QSizeF(30, 40));
    view.setWaveFormBuilder(builder.get());
    const QImage image = paintWhole(view);
    varnel::test::saveScreenshot(image, QStringLiteral("WaveFormView-silence"));
    // Each column's flat segment reaches into the next column: the line is
    // the wave colour, a little denser where two segments meet.
    for (int x = 1; x < 30; ++x) {
        const QColor drawn = image.pixelColor(x, 20);
        EXPECT_EQ(drawn.rgb(), view.minMaxColor().rgb()) << "column " << x;
        EXPECT_GE(drawn.alpha(), view.minMaxColor().alpha()) << "column " << x;
        EXPECT_EQ(alphaAt(image, x, 19), 0) << "column " << x;
        EXPECT_EQ(alphaAt(image, x, 21), 0) << "column " << x;
    }
}

TEST_F(WaveFormViewPaint, TheDefaultPlayRangeDimsOnlyTheFirstColumn)
{
    const auto builder = builderOn(wav("square.wav", 4000, 1, square));
    WaveFormView view;
    view.setSize(QSizeF(50, 40));
    view.setWaveFormBuilder(builder.get());
    const QImage image = paintWhole(view);
    const int y = 20; // inside every column's span
    const int full = alphaAt(image, 1, y);
    ASSERT_GT(full, 0);
    EXPECT_NEAR(alphaAt(image, 0, y), full * WaveFormView::kDimmedOpacity, 2);
    for (int x = 2; x < 50; ++x)
        EXPECT_EQ(alphaAt(image, x, y), full) << "column " << x;

    // A play range ending at frame 1200 (column 30) dims from there on.
    view.setPlayEndBeat(1200);
    const QImage ended = paintWhole(view);
    EXPECT_EQ(alphaAt(ended, 29, y), full);
    EXPECT_NEAR(alphaAt(ended, 31, y), full * WaveFormView::kDimmedOpacity, 2);
}

TEST_F(WaveFormViewPaint, LoudAudioIsDrawnTallerThanQuietAudioAndNoSourceDrawsNothing)
{
    const auto builder =
        builderOn(wav("halves.wav", 8000, 2, [](int f, int) { return (f < 4000 ? 0.9f : 0.2f) * square(f, 0); }));
    WaveFormView view;
    view.setSize(QSizeF(200, 100));
    view.setWaveFormBuilder(builder.get());
    const QImage image = paintWhole(view);
    EXPECT_GE(inkedRows(image, 50), 85);
    EXPECT_LE(inkedRows(image, 150), 25);
    EXPECT_GE(inkedRows(image, 150), 15);

    WaveFormBuilder empty;
    // Without a source a paint draws nothing at all, however fast.
    view.setWaveFormBuilder(&empty);
    const QImage none = paint(view);
    EXPECT_EQ(inkedRows(none, 50), 0);
    WaveFormView unbound;
    unbound.setSize(QSizeF(200, 100));
    EXPECT_EQ(inkedRows(paint(unbound), 50), 0);
}

// -- The background's grid ----------------------------------------------------------------------

WaveFormGrid::Input gridInput(double width, double length, double secondsPerBeat, int beatsPerBar, double label)
{
    WaveFormGrid::Input input;
    input.width = width;
    input.height = 50;
    input.lengthInTime = length;
    input.secondsPerBeat = secondsPerBeat;
    input.beatsPerBar = beatsPerBar;
    input.barLabelWidth = label;
    input.hasBeatItem = true;
    return input;
}

TEST(WaveFormGridLayout, NothingIsLaidOutWithoutASignatureATempoOrAWidth)
{
    const struct
    {
        const char* name;
        WaveFormGrid::Input input;
    } cases[] = {
        {"no beats per bar", gridInput(400, 40, 0.5, 0, 30)},
        {"negative beats per bar", gridInput(400, 40, 0.5, -3, 30)},
        {"no seconds per beat", gridInput(400, 40, 0.0, 4, 30)},
        {"negative seconds per beat", gridInput(400, 40, -0.5, 4, 30)},
        {"no width", gridInput(0, 40, 0.5, 4, 30)},
        {"negative width", gridInput(-10, 40, 0.5, 4, 30)},
        {"no time span", gridInput(400, 0, 0.5, 4, 30)},
        // An audio clip of 1e30 beats, 24 pixels a beat.
        {"a width wider than any song", gridInput(2.4e31, 5e29, 0.5, 4, 30)},
        // The grid lays out 2^23 columns at most.
        {"a width one column wider than laid out", gridInput(8388609, 40, 0.5, 4, 30)},
        {"a width that is no number", gridInput(std::nan(""), 40, 0.5, 4, 30)},
        {"a time span that is no number", gridInput(400, std::nan(""), 0.5, 4, 30)},
        {"an endless time span", gridInput(400, HUGE_VAL, 0.5, 4, 30)},
        {"a beat that is no number", gridInput(400, 40, std::nan(""), 4, 30)},
    };
    for (const auto& c : cases) {
        WaveFormGrid grid;
        // One taken for drawable is not laid out here: its walk over the
        // columns could go on for good.
        if (WaveFormGrid::drawable(c.input)) {
            ADD_FAILURE() << c.name << " would be laid out";
            continue;
        }
        grid.layOut(c.input);
        EXPECT_TRUE(grid.markers.empty()) << c.name;
        EXPECT_TRUE(grid.stripes.empty()) << c.name;
    }
    EXPECT_TRUE(WaveFormGrid::drawable(gridInput(8388608, 40, 0.5, 4, 30))) << "a width of 2^23 columns is drawn";
}

TEST(WaveFormGridLayout, BarsAreLabelledEveryBarStepOnceALabelIsWiderThanABar)
{
    // 10 pixels a beat, 40 a bar; a label of 100 pixels needs 3 bars.
    WaveFormGrid grid;
    grid.layOut(gridInput(400, 20, 0.5, 4, 100));
    EXPECT_EQ(grid.barStep, 3);
    EXPECT_FALSE(grid.drawBeats);
    ASSERT_GE(grid.markers.size(), 4u);
    for (size_t i = 0; i < grid.markers.size(); ++i) {
        const WaveFormMarker& m = grid.markers[i];
        EXPECT_TRUE(m.isBar);
        EXPECT_EQ(m.beat, int(i) * 12);
        EXPECT_EQ(m.beat / 4 + 1, 1 + int(i) * 3) << "bar numbers 1, 1 + barStep, ...";
        EXPECT_NEAR(m.x, m.beat * 10, 1);
    }
    // Labels start up to a label's width beyond the right edge.
    EXPECT_GE(grid.markers.back().x, 400 - 120);

    // A narrow label: every bar, and beats between them.
    grid.layOut(gridInput(400, 20, 0.5, 4, 5));
    EXPECT_EQ(grid.barStep, 1);
    EXPECT_TRUE(grid.drawBeats);
    ASSERT_GE(grid.markers.size(), 40u);
    for (size_t i = 0; i < 40; ++i) {
        EXPECT_EQ(grid.markers[i].beat, int(i));
        EXPECT_EQ(grid.markers[i].isBar, i % 4 == 0);
    }
}

TEST(WaveFormGridLayout, StripesShadeEveryOtherBeatWhileBeatsAreMarked)
{
    WaveFormGrid::Input input = gridInput(100, 10, 0.5, 4, 2); // 5 pixels a beat
    input.fillBackground = true;
    input.topOffset = 10;
    WaveFormGrid grid;
    grid.layOut(input);
    ASSERT_FALSE(grid.stripes.empty());
    for (const QRect& stripe : grid.stripes) {
        EXPECT_EQ(stripe.top(), 10);
        EXPECT_EQ(stripe.bottom(), 49);
        EXPECT_EQ(((stripe.left() + 2) / 5) % 2, 1) << "odd beats: " << stripe.left();
    }
}

} // namespace
