// Numbers in a song from elsewhere, in the whole program on a real X server:
// a song the program made (a MIDI clip made by a double click, an audio
// clip of a sox-made file, a second MIDI clip that stays) is saved, and
// copies of it with one number of one clip changed (no number, endless,
// 1e30 either way) are opened by the program's own opener. Each opens
// without that clip, with one warning naming the clip and the state, and
// the Play page shows the song with the clip that stays; a signature, a
// tempo or a row height the program cannot show gives way to its own. A
// song of many bars at the slowest tempo opens whole.

#include "StartPastHome.h"

#include "../app/SongStates.h"

#include "Session/SessionController.h"
#include "SessionFileManager/SessionFileManager.h"

#include "dsp/VEXAConductor.h"

#include "StateMap/StateTranslator/NormalizedFloatTranslator.h"
#include "StateMap/StateTranslator/StringListTranslator.h"
#include "TestSupport/MessageCapture.h"
#include "TestSupport/TestShotName.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <algorithm>
#include <cmath>
#include <string>

namespace songnumberstest {

using guitest::ProgramRig;

using apptest::withNumber;
using apptest::withState;

QString shotName(const std::string& step)
{
    return varnel::test::testShotName("SongNumbers", step.c_str());
}

class SongNumbers : public guitest::ProgramOnAnXServer
{
protected:
    void SetUp() override
    {
        guitest::ProgramOnAnXServer::SetUp();
        guitest::startPastHome(home, program, mouse);
        ASSERT_FALSE(HasFatalFailure());
        // Two MIDI clips made by double clicks on the first two rows.
        show("Play");
        QQuickItem* cells = item("arrangerCells");
        QQuickItem* arranger = item("arranger");
        ASSERT_TRUE(cells && arranger);
        const double barPixels = arranger->property("barPixels").toDouble();
        const double rowPixels = arranger->property("rowPixels").toDouble();
        for (int row = 0; row < 2; ++row) {
            const QString before = text("/Client/Arranger/EditClip");
            mouse->doubleClick(cells, {barPixels / 2, rowPixels * (row + 0.5)});
            ASSERT_TRUE(varnel::test::processEventsUntil([&] {
                const QString now = text("/Client/Arranger/EditClip");
                return !now.isEmpty() && now != before && now != QLatin1String("Preview");
            }));
            (row == 0 ? midi : kept) = text("/Client/Arranger/EditClip");
        }
        // An audio clip of a sox-made recording, imported.
        const QString take = home.filePath("take.wav");
        QProcess sox;
        sox.start("sox", {"-n", "-r", "44100", "-c", "1", "-b", "16", take, "synth", "1", "sine", "330", "vol", "0.5"});
        ASSERT_TRUE(sox.waitForFinished(10000) && sox.exitCode() == 0);
        program->client->sessionFileManager()->permitImport(take);
        controllers::setText(program->state("/Client/SessionFileManager/ImportAudioFile"), take);
        ASSERT_TRUE(varnel::test::processEventsUntil([&] { return !(audio = clipOf("AudioClip")).isEmpty(); }));

        SessionController* session = program->client->sessionController();
        ASSERT_TRUE(session->saveSession(home.filePath("Made.vns")));
        package = QFileInfo(session->sessionFileName()).absolutePath();
        ASSERT_TRUE(varnel::test::processEventsUntil(
            [&] { return !QDir(package + "/Audio Files").entryList({"*.wav"}, QDir::Files).isEmpty(); }));
        QFile file(session->sessionFileName());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        saved = file.readAll();
        ASSERT_FALSE(saved.isEmpty());
    }

    /// The id of a clip of `type` the arranger holds; empty when none.
    QString clipOf(const QString& type) const
    {
        for (const auto& clip : program->client->arrangerController()->clips())
            if (clip->typeName() == type && clip->name() != "Preview")
                return QString::fromStdString(clip->name());
        return QString();
    }
    /// What a state shows (its translator's text).
    QString shown(const char* path) { return program->state(QString::fromLatin1(path))->translator()->string(); }
    bool holds(const QString& id) const { return program->client->arrangerController()->findClip(id) != nullptr; }

    /// `song` in a copy of the saved package in its own folder, opened by
    /// the program's opener; then the Play page is shown by its tab and
    /// drawn. Answers the warnings the open and the drawing gave.
    QStringList open(const QByteArray& song, const std::string& name)
    {
        const QString folder = home.filePath(QStringLiteral("song%1").arg(++m_songs));
        QDir().mkpath(folder);
        const QString copy = folder + "/" + QFileInfo(package).fileName();
        EXPECT_TRUE(SessionController::cpDir(package, copy));
        const QString file = copy + "/Made.vns";
        QFile out(file);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate) && out.write(song) == song.size());
        out.close();
        SessionController* session = program->client->sessionController();
        EXPECT_FALSE(session->isModified()) << "an open would ask to save";
        varnel::test::MessageCapture log;
        session->openSession(file);
        EXPECT_TRUE(guitest::sessionOpens(*program, file));
        EXPECT_TRUE(session->loaded());
        // The Play page, reached by its tab.
        show("Edit");
        show("Play");
        const QImage frame = program->view()->grabFramebuffer();
        EXPECT_FALSE(frame.isNull());
        varnel::test::saveScreenshot(frame, shotName(name));
        return log.warnings();
    }

    /// The clip `id` has its box on the Play page, drawn.
    bool boxShown(const QString& id)
    {
        QQuickItem* box = program->item("clip:" + id, 5000);
        return box && varnel::test::processEventsUntil([box] { return box->isVisible() && box->width() > 0; });
    }

    QString midi;
    QString kept;
    QString audio;
    QString package;
    QByteArray saved;

private:
    int m_songs = 0;
};

TEST_F(SongNumbers, AClipWithANumberThatCannotBeShownOrPlayedIsLeftOutWithOneWarningAndThePlayPageShowsTheRest)
{
    const double values[] = {std::nan(""), HUGE_VAL, -HUGE_VAL, 1e30, -1e30};
    struct Place
    {
        const char* kind;
        QString* clip;
        const char* state;
    };
    const Place places[] = {
        {"MIDI", &midi, "Length"},          {"MIDI", &midi, "LoopedLength"},   {"MIDI", &midi, "StartBeat"},
        {"MIDI", &midi, "EndBeat"},         {"MIDI", &midi, "Height"},         {"MIDI", &midi, "LocalXPosition"},
        {"audio", &audio, "Length"},        {"audio", &audio, "LoopedLength"}, {"audio", &audio, "StartBeat"},
        {"audio", &audio, "Height"},        {"audio", &audio, "PlayEndBeat"},
    };
    for (const Place& place : places) {
        for (const double value : values) {
            const std::string row =
                std::string(place.kind) + "-" + place.state + "-" + QString::number(value).toStdString();
            SCOPED_TRACE(row);
            const QString id = *place.clip;
            const QByteArray song = withNumber(saved, id, place.state, value);
            ASSERT_FALSE(song.isEmpty());
            const QStringList warnings = open(song, row);
            EXPECT_FALSE(holds(id));
            EXPECT_TRUE(holds(kept));
            // Besides the reader's note that it found no node for the
            // clip's states, one warning names the clip: with the state.
            QStringList named = warnings.filter(id);
            named.erase(std::remove_if(named.begin(), named.end(),
                                       [](const QString& line) { return line.contains("its states are skipped"); }),
                        named.end());
            EXPECT_EQ(named.size(), 1) << warnings.join('\n').toStdString();
            EXPECT_EQ(named.filter(QStringLiteral("is left out of the song: its %1 of ").arg(place.state)).size(), 1)
                << warnings.join('\n').toStdString();
            EXPECT_TRUE(boxShown(kept));
            EXPECT_EQ(program->item("clip:" + id, 0), nullptr) << "a box for the clip left out";
        }
    }
}

TEST_F(SongNumbers, ASignatureTempoOrRowHeightTheProgramCannotShowGivesWayToItsOwnWithAWarning)
{
    const struct
    {
        const char* name;
        QByteArray song;
        const char* warned;
        const char* tempo = "120";
    } rows[] = {
        {"signature",
         withState(saved, "Conductor", "Signature",
                   StringListTranslator::createInitialState(0, 0, QStringList{"2147483647/1"})),
         "The Signature 2147483647/1 is no signature"},
        {"row height", withNumber(saved, "Arranger", "DefaultClipHeight", 1e300),
         "The arranger's DefaultClipHeight of 1e+300"},
        {"row height no number", withNumber(saved, "Arranger", "DefaultClipHeight", std::nan("")),
         "The arranger's DefaultClipHeight of nan"},
        {"bar width", withNumber(saved, "Arranger", "CurrentBarWidth", 1e300),
         "The arranger's CurrentBarWidth of 1e+300"},
        {"tempo",
         withState(saved, "Conductor", "Tempo",
                   NormalizedFloatTranslator::createInitialState(1.0f, 0.0f, 30.0f, 1e30f, 1.0f, "%.0f",
                                                                 NormalizedCurve::Linear)),
         "The Tempo's range of 30 to 1e+30 is not the program's 30 to 350: the song is at 350", "350"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_FALSE(row.song.isEmpty());
        const QStringList warnings = open(row.song, row.name);
        EXPECT_EQ(warnings.filter(QString::fromLatin1(row.warned)).size(), 1) << warnings.join('\n').toStdString();
        EXPECT_EQ(shown("/Client/Conductor/Signature"), "4/4");
        EXPECT_EQ(shown("/Client/Conductor/Tempo"), row.tempo);
        EXPECT_EQ(controllers::number(program->state("/Client/Arranger/DefaultClipHeight")), 2.05);
        EXPECT_EQ(controllers::number(program->state("/Client/Arranger/CurrentBarWidth")), 4.0);
        for (const QString& id : {midi, kept, audio})
            EXPECT_TRUE(boxShown(id)) << id.toStdString();
    }
}

TEST_F(SongNumbers, ASongOfManyBarsAtTheSlowestTempoOpensWhole)
{
    // A clip at bar 10,000 and another a thousand bars long, at 30 beats a
    // minute: nearly a day and a half of song.
    QByteArray song = withNumber(saved, midi, "LocalXPosition", 40000.0);
    song = withNumber(song, kept, "Length", 4000.0);
    song = withNumber(song, kept, "LoopedLength", 4000.0);
    song = withNumber(song, kept, "EndBeat", 4000.0);
    ASSERT_FALSE(song.isEmpty());
    song = withState(song, "Conductor", "Tempo",
                     NormalizedFloatTranslator::createInitialState(0.0f, 0.0f, float(VEXAConductor::MinTempo),
                                                                  float(VEXAConductor::MaxTempo), 1.0f, "%.0f",
                                                                  NormalizedCurve::Linear));
    ASSERT_FALSE(song.isEmpty());
    const QStringList warnings = open(song, "long");
    EXPECT_EQ(shown("/Client/Conductor/Tempo"), "30");
    SongArrangerController* arranger = program->client->arrangerController();
    for (const QString& id : {midi, kept, audio})
        EXPECT_NE(arranger->findClip(id), nullptr) << id.toStdString() << "\n" << warnings.join('\n').toStdString();
    EXPECT_TRUE(warnings.filter("left out").isEmpty()) << warnings.join('\n').toStdString();
    EXPECT_TRUE(boxShown(kept));
}

} // namespace songnumberstest
