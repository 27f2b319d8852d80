// An export onto a file the user chose to replace, in the whole program (its
// client, controllers and bounce; the dialogs answered by the test): while
// it renders the name holds the old file byte for byte and nothing of the
// new one; the user's Abort, a full disk and the program's quit each leave
// the old file as it was; only an export that ends whole replaces it. The
// song, the selected clip, the stems (into a new folder: no stem stands
// under its final name before it is whole) and the MIDI file. The files lie
// on a small file system of the test's own, which fills for the failures.

#include "ProgramRig.h"

#include "Arranger/SongArrangerController.h"
#include "Session/SessionController.h"
#include "Bouncing/BounceDevice.h"
#include "Clips/ClipFactory.h"
#include "Clips/DSPClipController.h"
#include "dsp/ClipEvent.h"

#include "TestSupport/Gate.h"
#include "TestSupport/SmallFileSystem.h"
#include "qelBase/NewFile.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTimer>

#include <functional>
#include <string>

namespace exportkeepstheoldfiletest {

using apptest::Program;
using apptest::readAll;
using apptest::writeAll;
using varnel::test::FullDisk;
using varnel::test::FullDiskWay;

/// A song of one clip of four notes on the default piano, looped over four
/// bars: long enough that a render is held well before its end. Answers the
/// clip's name.
QString makeSong(Program& program)
{
    SongArrangerController* arranger = program.client->arrangerController();
    const QString channel = controllers::entries(program.state("/Client/Mixer/Channels")).value(0);
    const QString piano = program.text(("/Client/Mixer/" + channel + "/Instrument1").toStdString());
    auto* clip = dynamic_cast<DSPClipController*>(arranger->clipFactory()->createClip("DSPClip"));
    if (!clip || piano.isEmpty())
        return QString();
    clip->setInstrument(piano);
    const std::string path = clip->path() + "/";
    controllers::setNumber(program.state(path + "StartBeat"), 0.0);
    controllers::setNumber(program.state(path + "EndBeat"), 4.0);
    controllers::setNumber(program.state(path + "Length"), 4.0);
    controllers::setNumber(program.state(path + "LoopedLength"), 16.0);
    clip->setEvents({ClipEvent::makeNote(0.0, 0.5, 60, 110), ClipEvent::makeNote(1.0, 1.5, 64, 110),
                     ClipEvent::makeNote(2.0, 2.5, 67, 110), ClipEvent::makeNote(3.0, 3.5, 72, 110)});
    return QString::fromStdString(clip->name());
}

/// Holds the bounce thread once it has written its `block`th block of a
/// file, until the test lets it go or the end of the bounce is about to
/// join it. Made before the export starts, gone after it ended (it keeps
/// the device, which the program's quit lets go of).
class RenderHold
{
public:
    RenderHold(Program& program, int block) : m_device(program.client->bounceController()->bounceDevice())
    {
        m_device->pausePoints().set([this, block](BounceDevice::PausePoint point) {
            if (point == BounceDevice::PausePoint::BlockWritten && ++m_blocks == block) {
                m_held.open();
                EXPECT_TRUE(m_release.wait()) << "the render was never let go";
            } else if (point == BounceDevice::PausePoint::Joining) {
                m_release.open();
            }
        });
    }
    ~RenderHold()
    {
        m_release.open();
        m_device->abort();
        m_device->pausePoints().set(nullptr);
    }
    /// Runs the program until the render is held; false when it never is.
    bool held()
    {
        return varnel::test::processEventsUntil([this] { return m_held.isOpen(); });
    }
    bool isHeld() { return m_held.isOpen(); }
    void release() { m_release.open(); }

private:
    qel::refptr<BounceDevice> m_device;
    varnel::test::Gate m_held;
    varnel::test::Gate m_release;
    // The bounce thread's alone while it runs.
    int m_blocks = 0;
};

/// The folder's entries, hidden ones included, as one text.
std::string entries(const QString& folder)
{
    return QDir(folder)
        .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System, QDir::Name)
        .join(' ')
        .toStdString();
}

/// The old file's bytes: a WAV made by sox, as a user's earlier mix.
QByteArray oldMix()
{
    varnel::test::TempDir made;
    return readAll(apptest::soxSine(made, "old.wav", 440.0, 0.25));
}

enum class End {
    /// The user's Abort while it renders.
    Abort,
    /// The disk fills while it renders.
    FullDisk,
    /// The program quits while it renders (the client lets the bounce
    /// controller go, aborting the bounce).
    Quit,
};

struct ExportCase
{
    const char* name;
    /// The trigger of the export; the selected clip's when it is the clip.
    const char* trigger;
    End end;
};

void PrintTo(const ExportCase& c, std::ostream* os)
{
    *os << c.name;
}

class ExportOntoAFile : public ::testing::TestWithParam<ExportCase>
{
};

// The song, or the selected clip, exported onto "Mix.wav", which holds the
// user's earlier mix: held at its third block, the name holds the old mix
// byte for byte and the new file lies beside it under a name of its own;
// then the export ends the case's way, and the old mix is as it was, with
// nothing left beside it. The user is told which file was not written, and
// why.
TEST_P(ExportOntoAFile, TheFileItWouldReplaceStaysAsItWas)
{
    const ExportCase& c = GetParam();
    FullDisk disk(FullDiskWay::NoSpace);
    if (!disk.isValid())
        GTEST_SKIP() << disk.whyNot().toStdString();
    const QByteArray old = oldMix();
    ASSERT_FALSE(old.isEmpty()) << "sox made no file";
    const QString mix = disk.filePath("Mix.wav");
    ASSERT_TRUE(writeAll(mix, old));

    varnel::test::TempDir dir;
    Program program(dir);
    const QString clip = makeSong(program);
    ASSERT_FALSE(clip.isEmpty());
    controllers::setText(program.state("/Client/Arranger/SelectedClip"), clip);
    {
        RenderHold hold(program, 3);
        std::shared_ptr<void> full;
        if (c.end == End::FullDisk) {
            full = disk.fill(64 * 1024);
            ASSERT_TRUE(full);
        }
        program.output.file = mix;
        controllers::setOn(program.bounceState(c.trigger), true);
        ASSERT_TRUE(hold.held()) << "the render never wrote its third block: "
                                 << program.output.told.join('\n').toStdString();
        EXPECT_TRUE(readAll(mix) == old) << "something of the new file stands under the name while it renders";
        const QStringList beside = QDir(disk.path()).entryList({".Mix.wav.*.part"}, QDir::Files | QDir::Hidden);
        EXPECT_EQ(beside.size(), 1) << entries(disk.path());
        switch (c.end) {
        case End::Abort:
            controllers::setOn(program.bounceState("AbortBouncing"), true);
            break;
        case End::FullDisk:
            hold.release();
            break;
        case End::Quit:
            program.client->releaseBounceController();
            break;
        }
        if (c.end != End::Quit)
            EXPECT_TRUE(varnel::test::processEventsUntil([&] {
                return !controllers::isOn(program.bounceState("IsBouncing"));
            })) << "the export did not end";
    }
    EXPECT_TRUE(readAll(mix) == old) << "the old mix was not kept byte for byte";
    EXPECT_EQ(entries(disk.path()), "Mix.wav");
    switch (c.end) {
    case End::Abort:
        EXPECT_EQ(program.output.told.join('\n').toStdString(),
                  ("Export aborted: " + mix + " was not finished and was not written.").toStdString());
        break;
    case End::FullDisk:
        EXPECT_EQ(program.output.told.join('\n').toStdString(),
                  ("Bouncing failed: " + mix + ": " + disk.reason() + ". Nothing was exported.").toStdString());
        break;
    case End::Quit:
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, ExportOntoAFile,
                         ::testing::Values(ExportCase{"SongAborted", "StartBouncingSong", End::Abort},
                                           ExportCase{"SongOnAFullDisk", "StartBouncingSong", End::FullDisk},
                                           ExportCase{"SongQuit", "StartBouncingSong", End::Quit},
                                           ExportCase{"ClipAborted", "StartBouncing", End::Abort},
                                           ExportCase{"ClipOnAFullDisk", "StartBouncing", End::FullDisk},
                                           ExportCase{"ClipQuit", "StartBouncing", End::Quit}),
                         [](const auto& info) { return std::string(info.param.name); });

// An export that ends whole replaces the file: the user's choice to replace
// it is carried out, with the new file whole and nothing left beside it.
TEST(ExportKeepsTheOldFile, AWholeExportReplacesTheFile)
{
    varnel::test::TempDir dir;
    const QByteArray old = oldMix();
    const QString mix = dir.writeFile("Mix.wav", old);
    Program program(dir);
    ASSERT_FALSE(makeSong(program).isEmpty());
    ASSERT_GT(program.bounce(mix, "StartBouncingSong"), 0.0) << program.output.told.join('\n').toStdString();
    EXPECT_TRUE(program.output.told.isEmpty()) << program.output.told.join('\n').toStdString();
    const std::vector<float> song = Program::monoOf(mix);
    EXPECT_GE(double(song.size()), 16.0 * 60.0 / program.text("/Client/Conductor/Tempo").toDouble() * apptest::kRate)
        << "the whole song";
    EXPECT_GT(apptest::rmsOf(song, 0, song.size()), 1e-3) << "the song sounds";
    EXPECT_TRUE(QDir(dir.path()).entryList({".Mix.wav.*"}, QDir::Files | QDir::Hidden).isEmpty());
}

// The stems go into a new folder: while the stem renders, no stem stands
// under its final name there (only the info file, and the stem's work file
// beside its name); the user's Abort, a full disk and the quit (the
// window's close and a quit signal end an export first) each leave no stem.
TEST(ExportKeepsTheOldFile, NoStemStandsUnderItsNameBeforeItIsWhole)
{
    const struct
    {
        const char* name;
        End end;
    } cases[] = {{"aborted", End::Abort}, {"on a full disk", End::FullDisk}, {"quit", End::Quit}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FullDisk disk(FullDiskWay::NoSpace);
        if (!disk.isValid())
            GTEST_SKIP() << disk.whyNot().toStdString();
        varnel::test::TempDir dir;
        Program program(dir);
        ASSERT_FALSE(makeSong(program).isEmpty());
        std::shared_ptr<void> full;
        if (c.end == End::FullDisk) {
            full = disk.fill(64 * 1024);
            ASSERT_TRUE(full);
        }
        std::string whileHeld = "never held";
        QString stems;
        {
            RenderHold hold(program, 3);
            // The export runs the program's events itself until its end: the
            // held render is looked at, and ended, from a timer.
            bool acted = false;
            QTimer watch;
            watch.setInterval(1);
            QObject::connect(&watch, &QTimer::timeout, [&] {
                if (acted || !hold.isHeld())
                    return;
                acted = true;
                const QStringList made = QDir(disk.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
                if (made.size() == 1) {
                    stems = disk.filePath(made[0]);
                    whileHeld = entries(stems);
                }
                switch (c.end) {
                case End::Abort:
                    controllers::setOn(program.bounceState("AbortExportByInstrument"), true);
                    break;
                case End::FullDisk:
                    hold.release();
                    break;
                case End::Quit:
                    EXPECT_TRUE(program.client->sessionController()->endExport()) << "the export did not end";
                    break;
                }
            });
            watch.start();
            program.exportStems(disk.path(), "StartExportSongByInstrument");
        }
        ASSERT_FALSE(stems.isEmpty()) << "the render was never held with its stems folder made: "
                                      << program.output.told.join('\n').toStdString();
        const QString name = QFileInfo(stems).fileName();
        const QString stem = "Grand Piano1.wav";
        // The info file and the stem's own work file beside its name.
        EXPECT_TRUE(QRegularExpression(QRegularExpression::anchoredPattern(
                                           QRegularExpression::escape("." + stem + ".") + "[a-z0-9]{8}\\.part "
                                           + QRegularExpression::escape(name + ".txt")))
                        .match(QString::fromStdString(whileHeld))
                        .hasMatch())
            << whileHeld;
        if (c.end == End::FullDisk) {
            EXPECT_EQ(entries(disk.path()), "") << "a failed export leaves nothing";
            EXPECT_EQ(program.output.told.join('\n').toStdString(),
                      ("Export failed: Grand Piano 1 could not be written: " + stems + "/" + stem + ": " + disk.reason()
                       + ". Nothing was exported.")
                          .toStdString());
        } else {
            EXPECT_EQ(entries(stems), (name + ".txt").toStdString()) << "a stem cut short stays behind";
            EXPECT_EQ(program.output.told.join('\n').toStdString(),
                      ("Export aborted: " + stems + "/" + stem + " was not finished and was not written.").toStdString());
        }
    }
}

/// What the MIDI file's name held while the file written over it was held,
/// every byte on the disk, just before it took the name.
struct MidiHold
{
    static void pass(qel::ReplacingFilePausePoint, const void* object)
    {
        const auto* file = static_cast<const qel::ReplacingFile*>(object);
        if (QFile::decodeName(file->destination()) == name)
            seen = readAll(name);
    }
    static QString name;
    static QByteArray seen;
};
QString MidiHold::name;
QByteArray MidiHold::seen;

// File > Export MIDI... onto "Song.mid", which holds the user's earlier
// file: a full disk leaves the old file as it was and says why; a file
// written whole takes the name only once every byte of it is on the disk
// (until then the name holds the old file byte for byte), and nothing is
// left beside it.
TEST(ExportKeepsTheOldFile, TheMidiFileReplacesTheOldOneOnlyWhenWhole)
{
    FullDisk disk(FullDiskWay::NoSpace);
    if (!disk.isValid())
        GTEST_SKIP() << disk.whyNot().toStdString();
    const QByteArray old = "MThd: the user's earlier song, kept as it was";
    const QString mid = disk.filePath("Song.mid");
    ASSERT_TRUE(writeAll(mid, old));
    varnel::test::TempDir dir;
    Program program(dir);
    ASSERT_FALSE(makeSong(program).isEmpty());
    Property* exporting = program.state("/Client/MidiExportController/IsExporting");
    const auto exportMidi = [&] {
        program.answers.shown.clear();
        program.answers.saveAnswer = mid;
        controllers::setOn(program.state("/Client/MidiExportController/StartMidiExportSong"), true);
        return varnel::test::processEventsUntil([&] { return !controllers::isOn(exporting); });
    };
    {
        const auto full = disk.fill(0);
        ASSERT_TRUE(full);
        ASSERT_TRUE(exportMidi());
    }
    EXPECT_TRUE(readAll(mid) == old) << "the old file was not kept byte for byte";
    EXPECT_EQ(entries(disk.path()), "Song.mid");
    ASSERT_EQ(program.answers.shown.size(), 1) << program.answers.shown.join('\n').toStdString();
    EXPECT_TRUE(program.answers.shown[0].startsWith("Cannot write the MIDI file " + mid + ": "))
        << program.answers.shown[0].toStdString();
    EXPECT_TRUE(program.answers.shown[0].contains(disk.reason())) << program.answers.shown[0].toStdString();

    MidiHold::name = mid;
    MidiHold::seen = "(never held)";
    qel::PauseHook<qel::ReplacingFilePausePoint>::set(&MidiHold::pass);
    const auto unhook = qScopeGuard([] { qel::PauseHook<qel::ReplacingFilePausePoint>::set(nullptr); });
    ASSERT_TRUE(exportMidi());
    EXPECT_TRUE(program.answers.shown.isEmpty()) << program.answers.shown.join('\n').toStdString();
    EXPECT_TRUE(MidiHold::seen == old) << "the name held " << MidiHold::seen.left(40).toStdString()
                                       << " while the whole file waited to take it";
    const QByteArray written = readAll(mid);
    EXPECT_TRUE(written.startsWith("MThd") && written != old) << "the MIDI file did not replace the old one";
    EXPECT_EQ(entries(disk.path()), "Song.mid");
}

} // namespace exportkeepstheoldfiletest
