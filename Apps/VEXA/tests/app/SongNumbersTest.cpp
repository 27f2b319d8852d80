// A song from elsewhere with a clip whose number the program cannot show or
// play, opened by the program's objects: the clip is left out of the song
// (its name leaves the clip list, the edit and the selected clip leave it
// for the preview clip), the song saved again opens whole and without a
// word, and a song the program made opens as it did. Every number of every
// clip kind below, at and beyond its range, and lengths that disagree: each
// opens taken, set right or left out, what the open left out or changed
// told in its one message, and no state goes round (a loop of writes is
// stopped and named). Places at the end of the range, in a group, of a
// group and of a lone clip: each group spans its clips as the arranger
// shows it, or the clip it cannot span is left out, told with the values
// as written, and a save right after the open changes only what was told.

#include "ClipNumberLoops.h"
#include "ProgramRig.h"
#include "SongStates.h"

#include "Arranger/SongArrangerController.h"
#include "Clips/ClipController.h"
#include "Clips/ClipFactory.h"
#include "Clips/MusicClipController.h"

#include "StateMap/StateTranslator/ChildListTranslator.h"
#include "StateMap/StateTranslator/NormalizedFloatTranslator.h"
#include "TestSupport/MessageCapture.h"

#include <QDir>

#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace songnumberstest {

using apptest::ClipNumber;
using apptest::Program;
using apptest::Reach;

using apptest::clipNode;
using apptest::withNumber;

/// The open's one message of what it left out, changed or did not find:
/// empty when none was shown. Fails when more than one was.
QString openTold(const Program& program)
{
    const QStringList told = program.answers.shown.filter("The session opened without some items");
    EXPECT_LE(told.size(), 1) << program.answers.shown.join("\n").toStdString();
    return told.value(0);
}

/// Every number of the clip `id` of `type` lies in its range.
::testing::AssertionResult numbersInRange(Program& program, const QString& id, const QString& type)
{
    for (const ClipNumber& number : apptest::clipNumbersOf(type)) {
        const double value =
            controllers::number(program.state("/Client/Arranger/Clips/" + id.toStdString() + "/" + number.state));
        if (!apptest::inRange(number, value))
            return ::testing::AssertionFailure() << id.toStdString() << " " << number.state << " " << value;
    }
    return ::testing::AssertionSuccess();
}

/// Opens `song` (a copy in `dir` named `name`) as the command line does,
/// with a loop-stopper over the clips' numbers; whether it opened and went
/// round nowhere.
::testing::AssertionResult openSong(Program& program, const varnel::test::TempDir& dir, const QByteArray& song,
                                    const QString& name)
{
    const QString file = dir.filePath(name + ".vns");
    if (song.isEmpty() || !apptest::writeAll(file, song))
        return ::testing::AssertionFailure() << "no song " << name.toStdString();
    apptest::ClipNumberLoops loops(program.host->stateMap().get(), program.client->arrangerController());
    program.answers.shown.clear();
    program.client->openSession(file);
    if (!program.client->sessionController()->loaded())
        return ::testing::AssertionFailure() << name.toStdString() << " did not open";
    if (loops.stopped())
        return ::testing::AssertionFailure() << loops.report();
    return ::testing::AssertionSuccess();
}

TEST(SongNumbers, AClipLeftOutOfASongLeavesTheListAndTheEditorsAndTheSongSavedAgainOpensWhole)
{
    varnel::test::TempDir dir;
    Program program(dir);
    SongArrangerController* arranger = program.client->arrangerController();
    // Two clips, one of them the edit and the selected clip.
    ClipController* clip = arranger->clipFactory()->createClip("DSPClip");
    ClipController* other = arranger->clipFactory()->createClip("DSPClip");
    ASSERT_TRUE(clip && other);
    const QString edited = QString::fromStdString(clip->name());
    const QString kept = QString::fromStdString(other->name());
    controllers::setText(program.state("/Client/Arranger/EditClipProxy"), edited);
    controllers::setText(program.state("/Client/Arranger/SelectedClip"), edited);
    ASSERT_EQ(program.text("/Client/Arranger/EditClip"), edited);
    SessionController* session = program.client->sessionController();
    ASSERT_TRUE(session->saveSession(dir.filePath("Made.vns")));
    const QString made = session->sessionFileName();
    const QByteArray saved = apptest::readAll(made);

    // As the program made it: opened again without a word.
    {
        varnel::test::MessageCapture log;
        program.open(made);
        EXPECT_TRUE(session->loaded());
        EXPECT_NE(arranger->findClip(edited), nullptr);
        EXPECT_TRUE(log.warnings().filter(edited).isEmpty()) << log.warnings().join('\n').toStdString();
    }

    const QString file = dir.filePath("Hostile.vns");
    ASSERT_TRUE(apptest::writeAll(file, withNumber(saved, edited.toUtf8(), "Length", std::nan(""))));
    varnel::test::MessageCapture log;
    program.open(file);
    ASSERT_TRUE(session->loaded());
    EXPECT_EQ(arranger->findClip(edited), nullptr);
    EXPECT_NE(arranger->findClip(kept), nullptr);
    EXPECT_EQ(log.matching({edited, "is left out of the song: its Length of nan"}).size(), 1)
        << log.warnings().join('\n').toStdString();
    const QStringList listed = ChildListTranslator::namesOf(program.state("/Client/Arranger/Clips/children")->copyState());
    EXPECT_TRUE(listed.contains(kept));
    EXPECT_FALSE(listed.contains(edited));
    EXPECT_EQ(program.text("/Client/Arranger/EditClip"), "Preview");
    EXPECT_EQ(program.text("/Client/Arranger/SelectedClip"), "Preview");

    // Saved again: the song without the clip, which opens without a word.
    ASSERT_TRUE(session->saveSession(dir.filePath("Again.vns")));
    const QString again = session->sessionFileName();
    EXPECT_FALSE(apptest::readAll(again).contains(edited.toUtf8()));
    varnel::test::MessageCapture reopened;
    program.open(again);
    EXPECT_TRUE(session->loaded());
    EXPECT_NE(arranger->findClip(kept), nullptr);
    EXPECT_TRUE(reopened.warnings().filter(edited).isEmpty()) << reopened.warnings().join('\n').toStdString();
}

/// Counts the changes stored into the property it filters.
struct StoreCount : Property::Filter
{
    bool filter(int kind, const State&) override
    {
        stores += kind == Store ? 1 : 0;
        return true;
    }
    int stores = 0;
};

// The clips an open leaves out leave the clip list in one change once it is
// in, whatever their number: one change each, of a list as long as the
// song's, made a song of many such clips cost their number times its own.
TEST(SongNumbers, ClipsLeftOutOfASongLeaveTheListInOneChangeWhateverTheirNumber)
{
    varnel::test::TempDir dir;
    Program program(dir);
    SongArrangerController* arranger = program.client->arrangerController();
    SessionController* session = program.client->sessionController();
    constexpr int kKept = 3;
    constexpr int kMost = 40;
    QStringList ids;
    for (int c = 0; c < kKept + kMost; ++c)
        ids << QString::fromStdString(arranger->clipFactory()->createClip("DSPClip")->name());
    ASSERT_TRUE(session->saveSession(dir.filePath("Made.vns")));
    const QByteArray saved = apptest::readAll(session->sessionFileName());
    Property* list = program.state("/Client/Arranger/Clips/children");
    std::map<int, int> changes;
    for (const int leftOut : {1, kMost}) {
        SCOPED_TRACE(std::to_string(leftOut) + " left out");
        QByteArray song = saved;
        for (int c = 0; c < leftOut; ++c)
            song = withNumber(song, ids[kKept + c], "Length", std::nan(""));
        const qel::refptr<StoreCount> count(new StoreCount);
        list->addFilter(count.get());
        ASSERT_TRUE(openSong(program, dir, song, QStringLiteral("LeftOut%1").arg(leftOut)));
        count->detach();
        changes[leftOut] = count->stores;
        const QStringList listed = ChildListTranslator::namesOf(list->copyState());
        // The first `leftOut` after the kept ones are gone.
        for (int c = 0; c < kKept + kMost; ++c)
            EXPECT_EQ(listed.contains(ids[c]), c < kKept || c >= kKept + leftOut) << ids[c].toStdString();
    }
    EXPECT_EQ(changes[kMost], changes[1]) << "changes of the clip list with one clip left out and with " << kMost;
}

TEST(SongNumbers, EveryClipNumberBelowAtOrBeyondItsRangeOpensTakenSetRightOrLeftOutAndIsTold)
{
    varnel::test::TempDir dir;
    Program program(dir);
    SongArrangerController* arranger = program.client->arrangerController();
    SessionController* session = program.client->sessionController();
    // A clip per number state of each kind (and one of each that keeps its
    // numbers), one bar long from beat 0.
    struct Placed
    {
        QString id;
        QString type;
        ClipNumber number;
    };
    std::vector<Placed> placed;
    QStringList kept;
    for (const char* type : {"DSPClip", "MultiClip", "SongClip", "AudioClip"}) {
        for (const ClipNumber& number : apptest::clipNumbersOf(type)) {
            ClipController* clip = arranger->clipFactory()->createClip(type);
            ASSERT_NE(clip, nullptr) << type;
            placed.push_back({QString::fromStdString(clip->name()), type, number});
        }
        ClipController* clip = arranger->clipFactory()->createClip(type);
        ASSERT_NE(clip, nullptr) << type;
        kept << QString::fromStdString(clip->name());
    }
    ASSERT_TRUE(session->saveSession(dir.filePath("Made.vns")));
    const QByteArray saved = apptest::readAll(session->sessionFileName());
    constexpr double bar = 4;

    // The song's preview clip (its edit clip when it names none) lives
    // before the song is read: each of its numbers at once, beside the
    // audio clips. The MIDI clips and the groups (of clips, and of groups)
    // in another song: one open tells at most twenty items by name.
    const QStringList previewOrNot[] = {{"DSPClip", "MultiClip", "SongClip"}, {"AudioClip", "Preview"}};
    for (const Reach& reach : apptest::reaches()) {
        for (const QStringList& part : previewOrNot) {
            const std::string row = std::string(reach.name) + " " + part.join(" ").toStdString();
            SCOPED_TRACE(row);
            QByteArray song = saved;
            for (const Placed& p : placed)
                if (part.contains(p.type))
                    song = withNumber(song, p.id, p.number.state, reach.of(p.number));
            if (part.contains("Preview"))
                for (const ClipNumber& number : apptest::clipNumbersOf("DSPClip"))
                    song = withNumber(song, clipNode("Preview"), number.state, reach.of(number));
            varnel::test::MessageCapture log;
            ASSERT_TRUE(openSong(program, dir, song, QString::fromStdString(row)));
            const QString told = openTold(program);
            for (const Placed& p : placed) {
                if (!part.contains(p.type))
                    continue;
                SCOPED_TRACE(p.type.toStdString() + " " + p.number.state);
                const double value = reach.of(p.number);
                const QString state = QString::fromLatin1(p.number.state);
                const bool music = p.type == QLatin1String("DSPClip") || p.type == QLatin1String("AudioClip");
                if (!reach.inRange) {
                    EXPECT_EQ(arranger->findClip(p.id), nullptr);
                    EXPECT_EQ(told.count(p.id + ") is left out of the song: "), 1) << told.toStdString();
                    EXPECT_TRUE(told.contains(p.id + ") is left out of the song: its " + state + " of "))
                        << told.toStdString();
                    EXPECT_EQ(log.matching({p.id, "is left out of the song"}).size(), 1);
                    continue;
                }
                ASSERT_NE(arranger->findClip(p.id), nullptr);
                EXPECT_TRUE(numbersInRange(program, p.id, p.type));
                // Set right: an end more than a bar past the start follows
                // the start and the length (and is told; one before the
                // start is a bar's span), a looped length is no shorter
                // than the length, a group's length is its looped length.
                double expected = value;
                if (music && state == "EndBeat" && value > bar) {
                    expected = bar;
                    EXPECT_TRUE(told.contains(QStringLiteral("its end beat %1 disagrees").arg(value)))
                        << told.toStdString();
                } else if (music && state == "LoopedLength" && value < bar) {
                    expected = bar;
                } else if (!music && state == "Length") {
                    expected = bar;
                }
                EXPECT_EQ(controllers::number(program.state("/Client/Arranger/Clips/" + p.id.toStdString() + "/" +
                                                            p.number.state)),
                          expected);
            }
            for (const QString& id : kept)
                EXPECT_NE(arranger->findClip(id), nullptr);
            if (part.contains("Preview")) {
                EXPECT_TRUE(numbersInRange(program, "Preview", "DSPClip"));
                if (!reach.inRange)
                    for (const ClipNumber& number : apptest::clipNumbersOf("DSPClip"))
                        EXPECT_TRUE(told.contains(QStringLiteral("(Preview): its %1 of ").arg(number.state)))
                            << number.state << "\n" << told.toStdString();
            }
        }
    }
}

TEST(SongNumbers, LengthsThatDisagreeOpenSetRightOrLeftOutAndAreTold)
{
    varnel::test::TempDir dir;
    Program program(dir);
    SongArrangerController* arranger = program.client->arrangerController();
    SessionController* session = program.client->sessionController();
    QStringList clips;
    for (const char* type : {"DSPClip", "AudioClip"})
        clips << QString::fromStdString(arranger->clipFactory()->createClip(type)->name());
    ASSERT_TRUE(session->saveSession(dir.filePath("Made.vns")));
    const QByteArray saved = apptest::readAll(session->sessionFileName());

    // Each clip starts at beat 0, one bar of 4 beats long.
    struct Lengths
    {
        double start, end, length, looped;
    };
    const struct
    {
        const char* name;
        std::vector<std::pair<const char*, double>> numbers;
        bool withoutLength;
        Lengths opened;
        const char* told;
    } rows[] = {
        {"an end past the length", {{"EndBeat", 12}}, false, {0, 4, 4, 4}, "its end beat 12 disagrees"},
        {"a looped length short of the length", {{"LoopedLength", 2}}, false, {0, 4, 4, 4},
         "its looped length of 2 beats is shorter than its length"},
        {"a length past the end", {{"Length", 8}}, false, {0, 8, 8, 8}, "its end beat 4 disagrees"},
        {"a start and a length that end past the range", {{"StartBeat", 262000}, {"Length", 4000}}, false, {},
         "give an EndBeat of 266000"},
        {"a span longer than any length, without the length", {{"StartBeat", -200000}, {"EndBeat", 200000}}, true, {},
         "gives a Length of 400000"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        QByteArray song = saved;
        const QStringList edited = QStringList(clips) << "Preview";
        for (const QString& id : edited) {
            for (const auto& number : row.numbers)
                song = withNumber(song, clipNode(id), number.first, number.second);
            if (row.withoutLength)
                song = apptest::withSavedState(song, clipNode(id), "Length", QByteArray());
        }
        ASSERT_TRUE(openSong(program, dir, song, row.name));
        const QString told = openTold(program);
        for (const QString& id : clips) {
            auto* clip = dynamic_cast<MusicClipController*>(arranger->findClip(id));
            const auto number = [&](const char* state) {
                return controllers::number(program.state("/Client/Arranger/Clips/" + id.toStdString() + "/" + state));
            };
            EXPECT_EQ(told.count(id), clip ? 0 : 1) << told.toStdString();
            EXPECT_TRUE(told.contains(row.told)) << told.toStdString();
            if (row.opened.length == 0) {
                EXPECT_EQ(clip, nullptr) << id.toStdString();
                continue;
            }
            ASSERT_NE(clip, nullptr) << id.toStdString();
            EXPECT_EQ(number("StartBeat"), row.opened.start);
            EXPECT_EQ(number("EndBeat"), row.opened.end);
            EXPECT_EQ(number("Length"), row.opened.length);
            EXPECT_EQ(number("LoopedLength"), row.opened.looped);
            EXPECT_TRUE(clip->lengthAgrees());
        }
        EXPECT_TRUE(numbersInRange(program, "Preview", "DSPClip"));
    }
}

TEST(SongNumbers, WhatAnOpenLeavesOutPutsRightOrDoesNotFindIsNamedInItsOneMessageAndASaveDropsNothingElse)
{
    varnel::test::TempDir dir;
    Program program(dir);
    const QByteArray demo = apptest::readAll(apptest::committedDemo());
    ASSERT_FALSE(demo.isEmpty());
    // The first MIDI clip of a group, as the demo lists it.
    const int clipAt = demo.indexOf("type=\"DSPClip\"", demo.indexOf("type=\"MultiClip\""));
    ASSERT_GE(clipAt, 0);
    const int nameAt = demo.lastIndexOf("<node name=\"", clipAt) + 12;
    const QString clip = QString::fromUtf8(demo.mid(nameAt, demo.indexOf('"', nameAt) - nameAt));
    const auto withText = [](const QByteArray& song, const char* state, const QString& was, const QString& now) {
        QByteArray edited = song;
        return edited.replace(apptest::textState(state, was), apptest::textState(state, now));
    };
    const QString gone = dir.filePath("gone/Round Bass.xml");
    const QString bass = "vfs:/Instrument/Patches/02 Bass/01 Synth and Electric Bass/Round Bass.xml";
    const QString pad = "vfs:/Instrument/Patches/05 Pads/01 Warm Pads/Slow Pad.xml";
    const QString padGone = "vfs:/Instrument/Patches/05 Pads/01 Warm Pads/Gone Pad.xml";
    // A clip the open leaves out, a tempo range it puts right, an
    // instrument file that is not there and one the content lacks.
    QByteArray song = withNumber(demo, clip, "Length", 0.001);
    song = apptest::withState(song, "Conductor", "Tempo",
                              NormalizedFloatTranslator::createInitialState(0.5f, 0.0f, 0.0f, 0.0f, 1.0f, "%.0f",
                                                                            NormalizedCurve::Linear));
    song = withText(song, "InstrumentXml", bass, gone);
    song = withText(song, "InstrumentXml", pad, padGone);
    for (const QString& kept : {bass, pad})
        ASSERT_FALSE(song.contains(apptest::textState("InstrumentXml", kept))) << kept.toStdString();
    ASSERT_TRUE(openSong(program, dir, song, "Elsewhere"));
    const QString told = openTold(program);
    for (const QString& named : {clip + ") is left out of the song: its Length of 0.001",
                                 QStringLiteral("The Tempo's range of 0 to 0 is not the program's 30 to 350"),
                                 "the instrument file " + gone + " is not read",
                                 "the instrument file " + padGone + " is not read"})
        EXPECT_EQ(told.count(named), 1) << named.toStdString() << " in:\n" << told.toStdString();

    // Saved again, the song lacks what the message named, and has the
    // tempo range the program put right.
    SessionController* session = program.client->sessionController();
    ASSERT_TRUE(session->saveSession(dir.filePath("Again.vns")));
    const QByteArray again = apptest::readAll(session->sessionFileName());
    EXPECT_FALSE(again.contains(clip.toUtf8()));
    EXPECT_EQ(program.text("/Client/Conductor/Tempo"), "30");
}

// A song's clips at, just under and just over the end of the range, and
// at a place of more digits than six: a clip in a group (the group would
// have to reach past the range), a group in the song clip, a lone clip.
// Each group lies and reaches over its clips as the arranger shows it, and
// its length is its looped length: what the open sets right or leaves out
// is told with the values as the file has them, and a save right after the
// open changes only that.
TEST(SongNumbers, PlacesAtTheEndOfTheRangeOpenFittedToTheirGroupsOrLeftOutToldAsWrittenAndSavedSo)
{
    varnel::test::TempDir dir;
    Program program(dir);
    SongArrangerController* arranger = program.client->arrangerController();
    SessionController* session = program.client->sessionController();
    // A song clip S holding the group G, G holding c0 on its first row and
    // c1 on its second, and a lone clip L below them: each clip a bar of
    // 4 beats long from beat 0, each group spanning its clips.
    const auto make = [&](const char* type, const QString& group) {
        ClipController* clip = arranger->clipFactory()->createClip(type);
        const QString id = clip ? QString::fromStdString(clip->name()) : QString();
        controllers::setText(program.state("/Client/Arranger/Clips/" + id.toStdString() + "/ParentID"), group);
        return id;
    };
    const auto set = [&](const QString& id, const char* state, double value) {
        controllers::setNumber(program.state("/Client/Arranger/Clips/" + id.toStdString() + "/" + state), value);
    };
    const QString S = make("SongClip", QString());
    const QString G = make("MultiClip", S);
    const QString c0 = make("DSPClip", G);
    const QString c1 = make("DSPClip", G);
    const QString L = make("DSPClip", QString());
    set(c1, "LocalYPosition", 2.05);
    set(G, "Height", 4.1);
    set(S, "Height", 4.1);
    set(L, "LocalYPosition", 8.2);
    controllers::setText(program.state("/Client/Arranger/EditClipProxy"), c0);
    controllers::setText(program.state("/Client/Arranger/SelectedClip"), c0);
    ASSERT_TRUE(session->saveSession(dir.filePath("Made.vns")));
    const QByteArray made = apptest::readAll(session->sessionFileName());

    const auto group = [](const char* name, const QString& id) { return QStringLiteral("\"%1\" (%2)").arg(name, id); };
    const QString inG = " units down in its group " + group("Multi Clip", G) + ", which cannot be fitted to it: ";
    const QString fitted = " is fitted to its clips: they lie ";
    const QString heights = fitted + "from 0 to 2.05 units down it, and its Height of 4.1 is 2.05";
    const auto leftOut = [](const QString& id, const QString& why) {
        return "The clip \"Clip\" (" + id + ") is left out of the song: " + why;
    };
    const QString pastTheEnd = "its LocalXPosition of 262144.125 is not from -262144 to 262144 beats";
    struct Row
    {
        const char* name;
        QString clip;
        double place;
        /// The lines of the open's message.
        QStringList told;
        /// The states a save after the open changes: a clip's number, and
        /// every state of a clip left out.
        std::vector<std::pair<QString, const char*>> changed;
        QStringList gone;
        /// The state `place` is written to.
        const char* state = "LocalXPosition";
    };
    const Row rows[] = {
        {"as made", c0, 0, {}, {}, {}},
        {"a clip in a group at the most",
         c1,
         262144,
         {leftOut(c1, "it lies from beat 262144 to 262148 and from 2.05 to 4.1" + inG +
                          "its LoopedLength of 262148 is not from 0.015625 to 262144 beats"),
          "The group " + group("Multi Clip", G) + heights, "The group " + group("Song Clip", S) + heights},
         {{G, "Height"}, {S, "Height"}},
         {c1}},
        {"a clip in a group just under",
         c1,
         262140,
         {"The group " + group("Multi Clip", G) + fitted +
              "from beat 0 to 262144 of it, and its LoopedLength of 4 is 262144 (its Length with it)",
          "The group " + group("Song Clip", S) + fitted +
              "from beat 0 to 262144 of it, and its LoopedLength of 4 is 262144 (its Length with it)"},
         {{G, "LoopedLength"}, {G, "Length"}, {S, "LoopedLength"}, {S, "Length"}},
         {}},
        {"a clip in a group just over",
         c1,
         262144.125,
         {leftOut(c1, pastTheEnd), "The group " + group("Multi Clip", G) + heights,
          "The group " + group("Song Clip", S) + heights},
         {{G, "Height"}, {S, "Height"}},
         {c1}},
        {"a clip in a group at a place of ten digits",
         c1,
         123456.8125,
         {"The group " + group("Multi Clip", G) + fitted +
              "from beat 0 to 123460.8125 of it, and its LoopedLength of 4 is 123460.8125 (its Length with it)",
          "The group " + group("Song Clip", S) + fitted +
              "from beat 0 to 123460.8125 of it, and its LoopedLength of 4 is 123460.8125 (its Length with it)"},
         {{G, "LoopedLength"}, {G, "Length"}, {S, "LoopedLength"}, {S, "Length"}},
         {}},
        {"a clip before its group's start",
         c1,
         -4,
         {"The group " + group("Multi Clip", G) + fitted +
              "from beat -4 to 4 of it, and its LocalXPosition of 0 is -4, theirs 4 more, and its LoopedLength of 4 "
              "is 8 (its Length with it)",
          "The group " + group("Song Clip", S) + fitted +
              "from beat -4 to 4 of it, and its LocalXPosition of 0 is -4, theirs 4 more, and its LoopedLength of 4 "
              "is 8 (its Length with it)"},
         {{c0, "LocalXPosition"},
          {c1, "LocalXPosition"},
          {G, "LoopedLength"},
          {G, "Length"},
          {S, "LocalXPosition"},
          {S, "LoopedLength"},
          {S, "Length"}},
         {}},
        {"a group at the most",
         G,
         262144,
         {"The group " + group("Song Clip", S) + fitted +
          "from beat 262144 to 262148 of it, and its LocalXPosition of 0 is 262144, theirs 262144 less"},
         {{S, "LocalXPosition"}, {G, "LocalXPosition"}},
         {}},
        {"a group just under",
         G,
         262140,
         {"The group " + group("Song Clip", S) + fitted +
          "from beat 262140 to 262144 of it, and its LocalXPosition of 0 is 262140, theirs 262140 less"},
         {{S, "LocalXPosition"}, {G, "LocalXPosition"}},
         {}},
        {"a group just over",
         G,
         262144.125,
         {"The clip \"Multi Clip\" (" + G + ") is left out of the song: " + pastTheEnd,
          "The clip \"Clip\" (" + c0 + ") is put at the top level: its group " + group("Multi Clip", G) +
              " is left out of the song",
          "The clip \"Clip\" (" + c1 + ") is put at the top level: its group " + group("Multi Clip", G) +
              " is left out of the song"},
         {{c0, "ParentID"}, {c1, "ParentID"}},
         {G}},
        {"a lone clip at the most", L, 262144, {}, {}, {}},
        {"a lone clip just under", L, 262140, {}, {}, {}},
        {"a lone clip just over", L, 262144.125, {leftOut(L, pastTheEnd)}, {}, {L}},
        {"a group whose length is not its looped length",
         G,
         8,
         {"The group " + group("Multi Clip", G) + ": its Length of 8 beats is its LoopedLength, 4"},
         {{G, "Length"}},
         {},
         "Length"},
    };
    const QString header = "The session opened without some items it names, or with some of their values set right:";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QByteArray song = withNumber(made, row.clip, row.state, row.place);
        ASSERT_TRUE(openSong(program, dir, song, row.name));
        const QString told = openTold(program);
        QStringList lines = told.isEmpty() ? QStringList() : told.mid(header.size()).trimmed().split('\n');
        QStringList expected = row.told;
        lines.sort();
        expected.sort();
        EXPECT_EQ(lines.join('\n').toStdString(), expected.join('\n').toStdString());
        for (const QString& id : {S, G, c0, c1, L})
            EXPECT_EQ(arranger->findClip(id) == nullptr, row.gone.contains(id)) << id.toStdString();

        // Saved right after the open: what the message told, and no more.
        ASSERT_TRUE(session->saveSession(dir.filePath(QStringLiteral("%1 again.vns").arg(row.name))));
        const QByteArray again = apptest::readAll(session->sessionFileName());
        QStringList changed;
        for (const auto& [id, state] : row.changed)
            changed << apptest::clipState(id, state);
        const QMap<QString, QString> given = apptest::statesOf(song);
        for (const QString& id : row.gone)
            for (auto it = given.cbegin(); it != given.cend(); ++it)
                if (it.key().startsWith(apptest::clipState(id, "")))
                    changed << it.key();
        changed.sort();
        EXPECT_EQ(apptest::changedStates(song, again).join('\n').toStdString(), changed.join('\n').toStdString());
    }
}

} // namespace songnumberstest
