// A computer without a sound card, in the whole program on a real X server
// (Xvfb, Mesa): with the demo song opened from the home page, the device
// page says there is no sound card, names the file output with its file,
// and the user chooses it with the mouse, which ends the notice; the song
// played is written into the file while it plays, and nothing while the
// program idles before and after nor while File > Export Song... writes the
// whole song, its progress showing. Each probed frame is kept as a
// screenshot. A song named on the command line skips the home page, so no
// output is chosen: File > Export Song... and File > Export Stems... still
// write their files, and tell nothing. A name typed without its ending in
// an export's dialog is asked about as the file it will be.

#include "StartPastHome.h"

#include "Arranger/SongArrangerController.h"
#include "Session/SessionController.h"
#include "StateMap/Translator.h"

#include "TestSupport/TestShotName.h"
#include "qelDeviceManager/FakeToFile/FakeAudioToFileDevice.h"
#include "qelDeviceManager/FakeToFile/FakeDeviceEnumerator.h"
#include "qelDeviceManager/qelDeviceManager.h"
#include "qelHost/qelHost.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QPointer>
#include <QProcess>
#include <QScopeGuard>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <cmath>

namespace fileoutputtest {

using guitest::Pixel;
using guitest::ProgramRig;
using guitest::SceneMouse;

QString shotName(const char* step)
{
    return varnel::test::testShotName("FileOutput", step);
}

/// The frames of a sound file and the RMS of its samples, as sox reads them.
struct Heard
{
    long long frames = 0;
    double rms = 0.0;
};

Heard soxHeard(const QString& path)
{
    Heard heard;
    QProcess soxi;
    soxi.start(QStringLiteral("soxi"), {QStringLiteral("-s"), path});
    soxi.waitForFinished(10000);
    heard.frames = QString::fromLatin1(soxi.readAllStandardOutput()).trimmed().toLongLong();
    QProcess stat;
    stat.start(QStringLiteral("sox"), {path, QStringLiteral("-n"), QStringLiteral("stat")});
    stat.waitForFinished(30000);
    for (const QString& line : QString::fromLatin1(stat.readAllStandardError()).split('\n'))
        if (line.startsWith(QStringLiteral("RMS     amplitude:")))
            heard.rms = line.section(':', 1).trimmed().toDouble();
    return heard;
}

/// Starts the program on a computer without a sound card (and no file
/// output listed by hand); answers the program object.
VEXA* startWithoutASoundCard(const varnel::test::TempDir& home, std::unique_ptr<ProgramRig>& program,
                             std::unique_ptr<SceneMouse>& mouse)
{
    VEXA* started = nullptr;
    guitest::startProgram(home, program, mouse, [&started](VEXA& vexa) {
        QSettings().remove(QStringLiteral("FakeAudioFiles"));
        qelDeviceBackends backends;
        backends.fakeFile = [](qelDeviceManager* m) { return new FakeDeviceEnumerator(m); };
        vexa.setDeviceBackends(backends);
        started = &vexa;
    });
    return started;
}

/// Starts the program without a sound card with the demo song named on the
/// command line: it opens once the program stands, in place of the home
/// page, so no output is chosen.
void startWithTheDemoNamed(const varnel::test::TempDir& home, std::unique_ptr<ProgramRig>& program,
                           std::unique_ptr<SceneMouse>& mouse)
{
    VEXA* vexa = startWithoutASoundCard(home, program, mouse);
    ASSERT_NE(vexa, nullptr);
    const QString song = QStringLiteral(VARNEL_SOURCE_CONTENT "/DemoSongs/Lantern/Lantern.vns");
    vexa->loadSession(song);
    ASSERT_TRUE(guitest::sessionOpens(*program, song));
}

TEST(FileOutput, WithoutASoundCardItIsChosenOnTheDevicePageAndWrittenOnlyWhilePlaying)
{
    ASSERT_TRUE(guitest::onAnXServer());
    // Every device buffer the host hands on, counted on the device thread
    // by a hook of the host's: it outlives the program, so that a check
    // that fails and returns leaves the hook nothing gone to count in.
    std::atomic<int> buffers{0};
    varnel::test::TempDir home;
    std::unique_ptr<ProgramRig> program;
    std::unique_ptr<SceneMouse> mouse;
    startWithoutASoundCard(home, program, mouse);
    ASSERT_FALSE(HasFatalFailure());
    const auto item = [&](const QString& name) {
        QQuickItem* found = program->item(name);
        EXPECT_NE(found, nullptr) << name.toStdString();
        return found;
    };
    qelHost* host = program->client->host();
    ASSERT_EQ(host->currentAudioDevice(), nullptr) << "nothing plays before the user chooses";
    host->pausePoints().set([&buffers](HostPausePoint point) {
        if (point == HostPausePoint::RoutingTaken)
            buffers.fetch_add(1);
    });

    // Without a sound card the home page opens on its devices at start.
    QQuickItem* page = item(QStringLiteral("devicePage"));
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return page->isVisible(); }, 5000));

    // The demo, opened with the home page's button.
    const QStringList startChannels = program->channels();
    mouse->click(item(QStringLiteral("homeDemo")));
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return program->channels().size() > 1 && program->channels() != startChannels; }, 30000));
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return !program->client->sessionController()->isLoadingSession(); }, 30000));

    // Play before an output is chosen would sound nowhere: nothing is cued,
    // and the home page comes back on its devices, which say why.
    ASSERT_FALSE(page->isVisible());
    mouse->click(item(QStringLiteral("playStop")));
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return page->isVisible(); }, 5000));
    EXPECT_FALSE(controllers::isOn(program->state(QStringLiteral("/Client/Arranger/PlayCued"))));
    QQuickItem* notice = item(QStringLiteral("audioOutputNotice"));
    ASSERT_TRUE(notice);
    EXPECT_TRUE(notice->isVisible());
    EXPECT_TRUE(notice->property("text").toString().startsWith(QStringLiteral("No sound card was found")))
        << notice->property("text").toString().toStdString();
    const QString file = home.filePath(QStringLiteral("Varnel Output.wav"));
    QQuickItem* output = item(QStringLiteral("audioOutput:0"));
    ASSERT_TRUE(output);
    EXPECT_EQ(output->property("text").toString(), QStringLiteral("File output: ") + file);
    EXPECT_FALSE(item(QStringLiteral("audioOutputNone"))->isVisible());

    // The button's face, beside its words: lit once chosen (lit wins over
    // the hover of the pointer that chose it).
    const QColor lit = output->property("litColor").value<QColor>();
    const QPointF face = guitest::besideLabel(output);
    EXPECT_TRUE(guitest::framePixel(program->view(), output, face, lit, Pixel::DoesNotShow, shotName("offered")));
    const qreal noticeTop = notice->y();
    mouse->click(output);
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return dynamic_cast<FakeAudioToFileDevice*>(host->currentAudioDevice()) != nullptr; }, 5000));
    // Chosen, the notice has said its piece: it goes, and the chosen
    // output, lit, takes its place.
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return !notice->isVisible() && output->y() == noticeTop; }, 5000))
        << "the notice stays";
    EXPECT_TRUE(guitest::framePixel(program->view(), output->parentItem(),
                                    {face.x(), noticeTop + output->height() / 2}, lit, Pixel::Shows,
                                    shotName("chosen")));

    mouse->click(item(QStringLiteral("homeStart")));
    ASSERT_TRUE(
        varnel::test::processEventsUntil([&] { return !item(QStringLiteral("homeScreen"))->isVisible(); }, 5000));

    // Idle: buffers run, nothing is written.
    const int idleFrom = buffers.load();
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return buffers.load() >= idleFrom + 40; }, 20000));
    EXPECT_FALSE(QFileInfo::exists(file)) << "written while idle";

    // A clip of the song picked in the arranger (which cues the song), then
    // played for a while.
    mouse->click(item(QStringLiteral("viewSpace:Play")));
    const QString clip = controllers::text(program->state(QStringLiteral("/Client/Arranger/SelectedClip")));
    ASSERT_FALSE(clip.isEmpty());
    QString song = clip;
    for (QString parent;
         !(parent = controllers::text(program->state("/Client/Arranger/Clips/" + song + "/ParentID"))).isEmpty();)
        song = parent;
    QQuickItem* box = item(QStringLiteral("clip:") + clip);
    ASSERT_TRUE(box);
    mouse->click(box, {box->width() / 2, box->height() / 2});
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return controllers::isOn(program->state("/Client/Arranger/Clips/" + song + "/PlayCued")); }, 5000));
    Property* playing = program->state(QStringLiteral("/Client/Arranger/ConductorIsPlaying"));
    mouse->click(item(QStringLiteral("playStop")));
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return controllers::isOn(playing); }, 10000));
    const int playFrom = buffers.load();
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return buffers.load() >= playFrom + 150; }, 30000));
    mouse->click(item(QStringLiteral("playStop")));
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return !controllers::isOn(playing); }, 10000));
    const int played = buffers.load() - playFrom;
    const int stoppedAt = buffers.load();
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return buffers.load() >= stoppedAt + 100; }, 20000));
    varnel::test::saveScreenshot(program->view()->grabFramebuffer(), shotName("played"));

    // File > Export Song...: the whole song into the file named in the
    // dialog, whatever clip is selected, its progress along the bottom.
    const QString exported = home.filePath(QStringLiteral("Song.wav"));
    guitest::answerNextFileDialog(exported);
    program->gui->menuAction(QStringLiteral("Export Song..."))->trigger();
    Property* bouncing = program->state(QStringLiteral("/Client/BounceController/IsBouncing"));
    QQuickItem* progress = item(QStringLiteral("exportProgress"));
    QQuickItem* bar = item(QStringLiteral("exportProgressBar"));
    ASSERT_TRUE(progress && bar);
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return controllers::isOn(bouncing); }, 10000));
    EXPECT_TRUE(progress->isVisible());
    // The bar's fill reaches its left end once the first blocks are done.
    const QColor fill = item(QStringLiteral("exportProgressFill"))->property("color").value<QColor>();
    EXPECT_TRUE(guitest::framePixel(program->view(), bar, {3.0, bar->height() / 2.0}, fill, Pixel::Shows,
                                    shotName("exporting")));
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return QFileInfo::exists(exported) && !controllers::isOn(bouncing); }, 60000));
    EXPECT_FALSE(progress->isVisible());
    // The tempo as the transport shows it (a knob's state, not a number's).
    const double tempo = program->state(QStringLiteral("/Client/Conductor/Tempo"))->translator()->string().toDouble();
    const double songSeconds =
        controllers::number(program->state("/Client/Arranger/Clips/" + song + "/LoopedLength")) * 60.0 / tempo;
    EXPECT_GT(songSeconds, 10.0);
    EXPECT_GE(soxHeard(exported).frames, (long long)(songSeconds * 44100)) << "the whole song";

    // The file is complete once the device stops.
    const int frames = program->state(QStringLiteral("/Host/AudioDeviceBufferSizes"))->translator()->string().toInt();
    ASSERT_GT(frames, 0);
    const int ran = buffers.load();
    host->stopAudio();
    host->pausePoints().set(nullptr);
    mouse.reset();
    program.reset();
    const Heard heard = soxHeard(file);
    // The idle pass sees the transport start and stop a tick or so late;
    // the idle time and the export around the playing are hundreds of
    // blocks.
    EXPECT_NEAR(double(heard.frames) / frames, double(played), 30.0)
        << "the blocks while it played, not the " << ran << " it ran";
    EXPECT_GT(heard.rms, 1e-3) << "the song";
}

TEST(FileOutput, ASongFromTheCommandLineExportsWithoutAnOutputChosen)
{
    ASSERT_TRUE(guitest::onAnXServer());
    varnel::test::TempDir home;
    std::unique_ptr<ProgramRig> program;
    std::unique_ptr<SceneMouse> mouse;
    startWithTheDemoNamed(home, program, mouse);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_FALSE(controllers::isOn(program->state(QStringLiteral("/Client/GUI/ShowHomeDialog"))));
    ASSERT_EQ(program->client->host()->currentAudioDevice(), nullptr);
    Property* bouncing = program->state(QStringLiteral("/Client/BounceController/IsBouncing"));
    Property* exporting = program->state(QStringLiteral("/Client/BounceController/IsExportingByInstrument"));

    // File > Export Song..., the file named in its dialog: written, and
    // nothing told (a message would be answered, and fail the test).
    const QString mixed = home.filePath(QStringLiteral("Song.wav"));
    const auto named = guitest::answerNextFileDialog(mixed);
    ASSERT_TRUE(guitest::pickFromMenuBar(program->gui->menuBar(), program->gui->menuAction(QStringLiteral("Export Song..."))));
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return named->closed; })) << "the file dialog is open";
    const auto done = [&] { return !controllers::isOn(bouncing) && !controllers::isOn(exporting); };
    // The watch for a message may still run while the test's end lets the
    // program go: it reads no more than a flag of its own, set once the
    // export is over (or the test ends), never the program.
    auto settled = std::make_shared<bool>(false);
    const auto settle = qScopeGuard([&settled] { *settled = true; });
    auto told = guitest::answerNextMessageBox("Return", [settled] { return *settled; });
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return done() && (QFileInfo::exists(mixed) || told->opened); }));
    *settled = true;
    EXPECT_FALSE(told->opened) << told->shown.toStdString();
    double beats = 0.0;
    for (const QString& clip : program->client->arrangerController()->songClips())
        beats = std::max(beats, controllers::number(program->state("/Client/Arranger/Clips/" + clip + "/LoopedLength")));
    const double tempo = program->state(QStringLiteral("/Client/Conductor/Tempo"))->translator()->string().toDouble();
    const double seconds = beats * 60.0 / tempo;
    EXPECT_GT(seconds, 10.0);
    const Heard heard = soxHeard(mixed);
    EXPECT_GE(heard.frames, (long long)(seconds * 44100)) << "the whole song";
    EXPECT_GT(heard.rms, 1e-3) << "the song sounds";

    // The keys came back to the window with the dialog's close: Ctrl+S, the
    // README's next step, asks where to save (the question is cancelled).
    auto saveAsked = std::make_shared<bool>(false);
    guitest::whenNextModalShows<QFileDialog>([saveAsked](QFileDialog* dialog) {
        *saveAsked = true;
        dialog->reject();
    });
    guitest::typeKeys("ctrl+s");
    EXPECT_TRUE(varnel::test::processEventsUntil([saveAsked] { return *saveAsked; }))
        << "Ctrl+S after the export's dialog asked nothing: the keys stayed elsewhere";

    // File > Export Stems..., a folder named in its dialog: a stems folder
    // in it, a sounding file per instrument.
    const QString folder = home.filePath(QStringLiteral("Stems"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const auto chosen = guitest::answerNextFileDialog(folder);
    ASSERT_TRUE(guitest::pickFromMenuBar(program->gui->menuBar(), program->gui->menuAction(QStringLiteral("Export Stems..."))));
    const auto stems = [&] { return QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot); };
    settled = std::make_shared<bool>(false);
    told = guitest::answerNextMessageBox("Return", [settled] { return *settled; });
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return chosen->closed && done() && (!stems().isEmpty() || told->opened); }));
    *settled = true;
    EXPECT_FALSE(told->opened) << told->shown.toStdString();
    ASSERT_EQ(stems().size(), 1);
    const QDir written(QDir(folder).filePath(stems().first()));
    const QStringList files = written.entryList({QStringLiteral("*.wav")}, QDir::Files);
    EXPECT_EQ(files.size(), program->channels().size()) << files.join(' ').toStdString();
    for (const QString& file : files)
        EXPECT_GT(soxHeard(written.filePath(file)).rms, 1e-4) << file.toStdString() << " sounds";
}

// A name typed without its ending names the file that will be written:
// when that file is there, the dialog asks before it is replaced, and No
// leaves it as it was.
TEST(FileOutput, ANameTypedWithoutItsEndingAsksBeforeTheFileWithItIsReplaced)
{
    ASSERT_TRUE(guitest::onAnXServer());
    varnel::test::TempDir home;
    std::unique_ptr<ProgramRig> program;
    std::unique_ptr<SceneMouse> mouse;
    startWithTheDemoNamed(home, program, mouse);
    ASSERT_FALSE(HasFatalFailure());
    struct Row
    {
        const char* menu;
        const char* ending;
    };
    for (const Row& row : {Row{"Export Song...", ".wav"}, Row{"Export MIDI...", ".mid"}}) {
        SCOPED_TRACE(row.menu);
        const QString typed = home.filePath(QStringLiteral("Mix"));
        const QString there = typed + QLatin1String(row.ending);
        const QByteArray kept("the user's own file");
        ASSERT_FALSE(home.writeFile(QFileInfo(there).fileName(), kept).isEmpty());
        auto asked = std::make_shared<std::shared_ptr<const guitest::DialogAnswer>>();
        auto closed = std::make_shared<bool>(false);
        guitest::whenNextModalShows<QFileDialog>([typed, asked, closed](QFileDialog* dialog) {
            const QPointer<QFileDialog> open(dialog);
            const auto close = qScopeGuard([open, closed] {
                if (open && open->isVisible())
                    open->reject();
                *closed = true;
            });
            ASSERT_TRUE(guitest::focusBox(dialog));
            auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            ASSERT_NE(field, nullptr);
            if (!field->hasFocus())
                QTest::mouseClick(field, Qt::LeftButton);
            guitest::typeKeys("ctrl+a");
            guitest::typeText(typed.toUtf8().constData());
            ASSERT_EQ(field->text(), typed);
            // Return asks; Return again answers the question's default, No.
            *asked = guitest::answerNextMessageBox("Return", [open] { return !open || !open->isVisible(); });
            guitest::typeKeys("Return");
            if (open && open->isVisible())
                guitest::typeKeys("Escape");
        });
        ASSERT_TRUE(guitest::pickFromMenuBar(program->gui->menuBar(), program->gui->menuAction(row.menu)));
        ASSERT_TRUE(varnel::test::processEventsUntil([closed] { return *closed; })) << "the file dialog is open";
        ASSERT_TRUE(*asked);
        // The question, when it came, was answered inside the dialog's Return.
        EXPECT_TRUE((*asked)->closed) << "no question before " << there.toStdString() << " is replaced";
        EXPECT_TRUE((*asked)->shown.contains(QFileInfo(there).fileName())) << (*asked)->shown.toStdString();
        EXPECT_FALSE(controllers::isOn(program->state(QStringLiteral("/Client/BounceController/IsBouncing"))));
        QFile file(there);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), kept) << there.toStdString() << " was replaced";
        EXPECT_FALSE(QFileInfo::exists(typed));
    }
}

} // namespace fileoutputtest
