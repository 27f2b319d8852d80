// Numbers in a song from elsewhere, in the whole program on a real X server:
// a song the program made (a MIDI clip made by a double click, an audio
// clip of a sox-made file, a second MIDI clip that stays, and copies of the
// first two, one for each of their number states) is saved, and copies of
// it with numbers changed are opened by the program's own opener, its
// message boxes answered by keys, its Edit and Play pages shown by their
// tabs. Each number of each clip kind and of the preview clip (the song's
// edit clip when it names none) below, at and beyond its range, no number
// or endless: the clip opens with it, or is left out and the one message of
// the open names it and the state, the Play page showing the song with the
// clips that stay; no state goes round. A signature, a tempo or a row
// height the program cannot show gives way to its own, told. A song of many
// bars at the slowest tempo opens whole.

#include "StartPastHome.h"

#include "../app/ClipNumberLoops.h"
#include "../app/SongStates.h"

#include "Clips/ClipFactory.h"
#include "Session/SessionController.h"
#include "SessionFileManager/SessionFileManager.h"

#include "dsp/VEXAConductor.h"
#include "gui/Components/FastItems.h"

#include "StateMap/StateTranslator/NormalizedFloatTranslator.h"
#include "StateMap/StateTranslator/StringListTranslator.h"
#include "TestSupport/MessageCapture.h"
#include "TestSupport/TestShotName.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>

namespace songnumberstest {

using guitest::ProgramRig;

using apptest::ClipNumber;
using apptest::Reach;

using apptest::clipNode;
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
        // A copy of each for each of its number states, on rows of their own.
        SongArrangerController* arrangerNode = program->client->arrangerController();
        const double row = controllers::number(program->state("/Client/Arranger/Clips/" + kept + "/LocalYPosition"));
        ASSERT_GT(row, 0);
        for (const QString& source : {midi, audio}) {
            ClipController* original = arrangerNode->findClip(source);
            ASSERT_NE(original, nullptr);
            for (const ClipNumber& number : apptest::clipNumbersOf(original->typeName())) {
                ClipController* copy = arrangerNode->clipFactory()->cloneClip(original);
                ASSERT_NE(copy, nullptr);
                const QString id = QString::fromStdString(copy->name());
                controllers::setNumber(program->state("/Client/Arranger/Clips/" + id + "/LocalYPosition"),
                                       row * double(2 + copies.size()));
                copies.push_back({id, original->typeName(), number});
            }
        }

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

    /// What an open gave: the warnings of the open and the drawing, and
    /// the text of its one message box (empty when none showed).
    struct Opened
    {
        QStringList warnings;
        QString told;
    };

    /// `song` in a copy of the saved package in its own folder, opened by
    /// the program's opener, a message box it shows answered by Return;
    /// then the Edit and the Play page are shown by their tabs and drawn.
    /// A state of a clip's numbers that went round fails the test.
    Opened open(const QByteArray& song, const std::string& name)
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
        Opened opened;
        {
            varnel::test::MessageCapture log;
            apptest::ClipNumberLoops loops(program->map, program->client->arrangerController());
            auto done = std::make_shared<bool>(false);
            const auto told = guitest::answerNextMessageBox("Return", [done] { return *done; });
            session->openSession(file);
            *done = true;
            EXPECT_TRUE(guitest::sessionOpens(*program, file));
            EXPECT_TRUE(session->loaded());
            EXPECT_FALSE(loops.stopped()) << loops.report();
            if (told->opened)
                EXPECT_TRUE(told->closed) << "the message stayed open";
            opened.told = told->shown;
            // The Edit page, then the Play page, each reached by its tab.
            for (const char* page : {"Edit", "Play"}) {
                show(page);
                const QImage frame = program->view()->grabFramebuffer();
                EXPECT_FALSE(frame.isNull());
                varnel::test::saveScreenshot(frame, shotName(name + "-" + page));
            }
            opened.warnings = log.warnings();
        }
        return opened;
    }

    /// The clip `id` has its box on the Play page, drawn.
    bool boxShown(const QString& id)
    {
        QQuickItem* box = program->item("clip:" + id, 5000);
        return box && varnel::test::processEventsUntil([box] { return box->isVisible() && box->width() > 0; });
    }

    /// A copy of the MIDI or the audio clip for one of its number states.
    struct Copy
    {
        QString id;
        QString type;
        ClipNumber number;
    };

    QString midi;
    QString kept;
    QString audio;
    std::vector<Copy> copies;
    QString package;
    QByteArray saved;

private:
    int m_songs = 0;
};

/// The clips whose numbers a song of the table changes: the MIDI clips
/// beside the preview clip, whose numbers change all at once; the audio
/// clips in a song of their own: one message names twenty items at most.
/// A test each: the nine songs of each take a minute on a loaded machine.
struct ClipPart
{
    const char* name;
    const char* type;
    bool preview;
};

void PrintTo(const ClipPart& part, std::ostream* out)
{
    *out << part.name;
}

class EveryClipNumber : public SongNumbers, public ::testing::WithParamInterface<ClipPart>
{
};

TEST_P(EveryClipNumber, BelowAtOrBeyondItsRangeOpensWithItOrLeftOutAndToldWithBothPagesShown)
{
    SongArrangerController* arranger = program->client->arrangerController();
    // The clip of the changed length is the song's edit clip, or the preview
    // clip once it is left out.
    const ClipPart& part = GetParam();
    for (const Reach& reach : apptest::reaches()) {
        const std::string row = std::string(part.name) + "-" + reach.name;
        SCOPED_TRACE(row);
        QByteArray song = saved;
        for (const Copy& copy : copies) {
            if (copy.type != QLatin1String(part.type))
                continue;
            song = withNumber(song, copy.id, copy.number.state, reach.of(copy.number));
            if (QLatin1String(copy.number.state) == QLatin1String("Length")) {
                song = withState(song, "Arranger", "EditClip", copy.id);
                song = withState(song, "Arranger", "EditClipProxy", copy.id);
            }
        }
        if (part.preview)
            for (const ClipNumber& number : apptest::clipNumbersOf("DSPClip"))
                song = withNumber(song, clipNode("Preview"), number.state, reach.of(number));
        ASSERT_FALSE(song.isEmpty());
        const Opened opened = open(song, row);
        for (const Copy& copy : copies) {
            if (copy.type != QLatin1String(part.type))
                continue;
            SCOPED_TRACE(copy.number.state);
            const QString said = copy.id + ") is left out of the song: ";
            // The one message names the clip and the state; the log
            // says it once, besides the reader's note that it found no
            // node for the clip's states.
            const QStringList named = opened.warnings.filter(said);
            if (!reach.inRange) {
                EXPECT_FALSE(holds(copy.id));
                EXPECT_EQ(program->item("clip:" + copy.id, 0), nullptr) << "a box for the clip left out";
                EXPECT_EQ(opened.told.count(said), 1) << opened.told.toStdString();
                EXPECT_TRUE(opened.told.contains(said + "its " + copy.number.state + " of "))
                    << opened.told.toStdString();
                EXPECT_EQ(named.size(), 1) << opened.warnings.join('\n').toStdString();
                continue;
            }
            EXPECT_TRUE(holds(copy.id));
            EXPECT_TRUE(named.isEmpty()) << opened.warnings.join('\n').toStdString();
            for (const ClipNumber& number : apptest::clipNumbersOf(copy.type))
                EXPECT_TRUE(apptest::inRange(
                    number,
                    controllers::number(program->state("/Client/Arranger/Clips/" + copy.id + "/" + number.state))))
                    << number.state;
        }
        for (const ClipNumber& number : apptest::clipNumbersOf("DSPClip"))
            EXPECT_TRUE(apptest::inRange(
                number, controllers::number(program->state(QStringLiteral("/Client/Arranger/Clips/Preview/") +
                                                            number.state))))
                << number.state;
        if (part.preview && !reach.inRange)
            EXPECT_EQ(opened.told.count("(Preview): its "), int(apptest::clipNumbersOf("DSPClip").size()))
                << opened.told.toStdString();
        for (const QString& id : {midi, kept, audio})
            EXPECT_TRUE(boxShown(id)) << id.toStdString();
        EXPECT_FALSE(arranger->findClip(text("/Client/Arranger/EditClip")) == nullptr)
            << text("/Client/Arranger/EditClip").toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(SongNumbers, EveryClipNumber,
                         ::testing::Values(ClipPart{"MIDI", "DSPClip", true}, ClipPart{"audio", "AudioClip", false}),
                         [](const ::testing::TestParamInfo<ClipPart>& info) { return std::string(info.param.name); });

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
        const Opened opened = open(row.song, row.name);
        const QStringList& warnings = opened.warnings;
        EXPECT_EQ(warnings.filter(QString::fromLatin1(row.warned)).size(), 1) << warnings.join('\n').toStdString();
        EXPECT_TRUE(opened.told.contains(QString::fromLatin1(row.warned))) << opened.told.toStdString();
        EXPECT_EQ(shown("/Client/Conductor/Signature"), "4/4");
        EXPECT_EQ(shown("/Client/Conductor/Tempo"), row.tempo);
        EXPECT_EQ(controllers::number(program->state("/Client/Arranger/DefaultClipHeight")), 2.05);
        EXPECT_EQ(controllers::number(program->state("/Client/Arranger/CurrentBarWidth")), 4.0);
        for (const QString& id : {midi, kept, audio})
            EXPECT_TRUE(boxShown(id)) << id.toStdString();
    }
}

/// The items below `root` whose object names start with `prefix`.
int itemsNamed(QQuickItem* root, const QString& prefix)
{
    int count = root && root->objectName().startsWith(prefix) ? 1 : 0;
    if (root)
        for (QQuickItem* child : root->childItems())
            count += itemsNamed(child, prefix);
    return count;
}

TEST_F(SongNumbers, ASongOfManyBarsAtTheSlowestTempoOpensWholeItsRulerAndGridDrawingWhatTheyShow)
{
    // A clip at bar 10,000 and another of one bar played a thousand times
    // (the edit clip), at 30 beats a minute: nearly a day and a half of
    // song.
    QByteArray song = withNumber(saved, midi, "LocalXPosition", 40000.0);
    song = withNumber(song, kept, "LoopedLength", 4000.0);
    song = withState(song, "Arranger", "EditClip", kept);
    song = withState(song, "Arranger", "EditClipProxy", kept);
    ASSERT_FALSE(song.isEmpty());
    song = withState(song, "Conductor", "Tempo",
                     NormalizedFloatTranslator::createInitialState(0.0f, 0.0f, float(VEXAConductor::MinTempo),
                                                                  float(VEXAConductor::MaxTempo), 1.0f, "%.0f",
                                                                  NormalizedCurve::Linear));
    ASSERT_FALSE(song.isEmpty());
    const QStringList warnings = open(song, "long").warnings;
    EXPECT_EQ(shown("/Client/Conductor/Tempo"), "30");
    SongArrangerController* arranger = program->client->arrangerController();
    for (const QString& id : {midi, kept, audio})
        EXPECT_NE(arranger->findClip(id), nullptr) << id.toStdString() << "\n" << warnings.join('\n').toStdString();
    EXPECT_TRUE(warnings.filter("left out").isEmpty()) << warnings.join('\n').toStdString();
    EXPECT_TRUE(boxShown(kept));

    // The ruler has a label for each bar its strip shows, and two more:
    // not one for each of the song's ten thousand bars.
    auto* ruler = qobject_cast<QelDeclarativeFastRepeater*>(item("arrangerRuler"));
    ASSERT_NE(ruler, nullptr);
    const double barWidth = ruler->property("barWidth").toDouble();
    const double stripWidth = ruler->property("shownWidth").toDouble();
    ASSERT_GT(barWidth, 0);
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return ruler->entryCount() > 0; }));
    EXPECT_LE(ruler->entryCount(), int(std::ceil(stripWidth / barWidth)) + 2) << stripWidth << " / " << barWidth;
    // The piano roll of the thousand bars has bar lines and lines where the
    // bar repeats over its view and four of its widths either side: nine
    // widths, not a thousand bars.
    show("Edit");
    QQuickItem* roll = item("pianoRoll");
    QQuickItem* frame = item("pianoRollFrame");
    ASSERT_TRUE(roll && frame);
    const double rollBar = roll->property("barBeats").toDouble() * roll->property("beatWidth").toDouble();
    ASSERT_GT(rollBar, 0);
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return itemsNamed(roll, "pianoRollBarLine:") > 0; }));
    EXPECT_LE(itemsNamed(roll, "pianoRollBarLine:"), int(std::ceil(9 * frame->width() / rollBar)) + 2)
        << frame->width() << " / " << rollBar;
    EXPECT_LE(itemsNamed(roll, "pianoRollLoop:"), int(std::ceil(9 * frame->width() / rollBar)) + 2)
        << frame->width() << " / " << rollBar;
    EXPECT_NE(program->item("pianoRollBarLine:1", 0), nullptr) << "the bar lines in view";
    EXPECT_NE(program->item("pianoRollLoop:1", 0), nullptr) << "the repeats in view";
}

// The demo song with a clip of its group, or the group, moved to the end of
// the range, opened by the program: the arranger shows each group over its
// clips, and the open's message box says what that set right or left out,
// naming the values as the file has them; Ctrl+S right after the open
// writes the places and lengths the box told, and no others.
class PlacesAtTheEnd : public guitest::ProgramOnAnXServer
{
};

TEST_F(PlacesAtTheEnd, OpenToldInItsBoxAndCtrlSWritesOnlyWhatTheBoxTold)
{
    guitest::startPastHome(home, program, mouse);
    ASSERT_FALSE(HasFatalFailure());
    QFile demo(QStringLiteral(VARNEL_SOURCE_CONTENT "/DemoSongs/Lantern/Lantern.vns"));
    ASSERT_TRUE(demo.open(QIODevice::ReadOnly));
    const QByteArray lantern = demo.readAll();
    const QMap<QString, QString> states = apptest::statesOf(lantern);
    // The song clip, its group and the group's clips, as the demo lists them.
    const auto nameAfter = [&](const char* type, int from) {
        const int at = lantern.lastIndexOf("<node name=\"", lantern.indexOf(QByteArray("type=\"") + type + "\"", from));
        return QString::fromUtf8(lantern.mid(at + 12, lantern.indexOf('"', at + 12) - at - 12));
    };
    const QString songClip = nameAfter("SongClip", 0);
    const QString group = nameAfter("MultiClip", 0);
    const QString clip = nameAfter("DSPClip", lantern.indexOf("type=\"MultiClip\""));
    QStringList members;
    for (auto it = states.cbegin(); it != states.cend(); ++it)
        if (it.key().endsWith("/ParentID") && it.value() == "7:" + QString((group.toUtf8() + '\0').toBase64()))
            members << it.key().section('/', -2, -2);
    ASSERT_TRUE(members.contains(clip)) << members.join(' ').toStdString();
    const auto fitted = [](const char* name, const QString& id) {
        return QStringLiteral("The group \"%1\" (%2) is fitted to its clips: they lie ").arg(name, id);
    };
    struct Row
    {
        const char* name;
        QString moved;
        double place;
        QStringList told;
        std::vector<std::pair<QString, const char*>> changed;
    };
    std::vector<std::pair<QString, const char*>> shifted{{group, "Height"}, {songClip, "Height"},
                                                         {songClip, "LocalYPosition"}};
    for (const QString& member : members)
        if (member != clip)
            shifted.emplace_back(member, "LocalYPosition");
    const Row rows[] = {
        {"clip at 262000",
         clip,
         262000,
         {fitted("Multi Clip", group) + "from beat 0 to 262024 of it, and its LoopedLength of 24 is 262024",
          fitted("Song Clip", songClip) + "from beat 0 to 262024 of it, and its LoopedLength of 24 is 262024"},
         {{group, "LoopedLength"}, {group, "Length"}, {songClip, "LoopedLength"}, {songClip, "Length"}}},
        {"clip at 262144",
         clip,
         262144,
         {QStringLiteral("The clip \"Clip\" (%1) is left out of the song: it lies from beat 262144 to 262168").arg(clip),
          "which cannot be fitted to it: its LoopedLength of 262168 is not from 0.015625 to 262144 beats",
          fitted("Multi Clip", group) + "from 2.05 to 8.2 units down it",
          fitted("Song Clip", songClip) + "from 2.05 to 8.2 units down it"},
         shifted},
        {"group at 262144",
         group,
         262144,
         {fitted("Song Clip", songClip) + "from beat 262144 to 262168 of it, and its LocalXPosition of 0 is 262144"},
         {{songClip, "LocalXPosition"}, {group, "LocalXPosition"}}},
    };
    // A clip's places and lengths, which the box names.
    const QStringList numbers{"LocalXPosition", "LocalYPosition", "LoopedLength", "Length",
                              "Height",         "StartBeat",      "EndBeat",      "PlayPositionOffset"};
    const auto placesAndLengths = [&](const QStringList& paths) {
        QStringList kept;
        for (const QString& path : paths)
            if (path.startsWith("Arranger/Clips/") && numbers.contains(path.section('/', -1)))
                kept << path;
        return kept;
    };
    SessionController* session = program->client->sessionController();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QByteArray song = withNumber(lantern, row.moved, "LocalXPosition", row.place);
        ASSERT_FALSE(song.isEmpty());
        const QString folder = home.filePath(QStringLiteral("%1.vnsp").arg(row.name));
        ASSERT_TRUE(QDir().mkpath(folder));
        const QString file = folder + "/Lantern.vns";
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly) && out.write(song) == song.size());
        out.close();
        auto done = std::make_shared<bool>(false);
        const auto told = guitest::answerNextMessageBox("Return", [done] { return *done; });
        session->openSession(file);
        *done = true;
        ASSERT_TRUE(guitest::sessionOpens(*program, file));
        // The box shows and is answered while the open runs.
        EXPECT_TRUE(told->opened && told->closed) << "no box told the open";
        for (const QString& line : row.told)
            EXPECT_EQ(told->shown.count(line), 1) << line.toStdString() << " in:\n" << told->shown.toStdString();

        // Ctrl+S: the song written over the file it came from, the box
        // having given the keys back to the window.
        ASSERT_TRUE(varnel::test::processEventsUntil([&] { return QApplication::activeWindow() == program->gui; },
                                                     guitest::kSeenWithinMs))
            << "the window did not get the keys back from the box";
        guitest::typeKeys("ctrl+s");
        QByteArray saved;
        ASSERT_TRUE(varnel::test::processEventsUntil([&] {
            QFile written(file);
            saved = written.open(QIODevice::ReadOnly) ? written.readAll() : QByteArray();
            return !saved.isEmpty() && saved != song && !session->isModified();
        })) << "the song was not saved";
        QStringList changed;
        for (const auto& [id, state] : row.changed)
            changed << apptest::clipState(id, state);
        if (row.moved == clip && row.told.front().contains("left out"))
            for (const QString& number : numbers)
                if (states.contains(apptest::clipState(clip, number.toLatin1().constData())))
                    changed << apptest::clipState(clip, number.toLatin1().constData());
        changed.sort();
        EXPECT_EQ(placesAndLengths(apptest::changedStates(song, saved)).join('\n').toStdString(),
                  changed.join('\n').toStdString());
    }
}

} // namespace songnumberstest
