// A song from elsewhere whose clips' ParentIDs form no tree, opened by the
// program's objects: a loop of any length (through the song clip, a group
// and its clip, three groups), a clip naming itself, a plain clip, a group
// left out of the song or one it lacks. The song opens with every clip in
// the group it names where it can be, and at the top level where it cannot,
// its ParentID saying so; the open's one message names each clip put at
// the top level with its group and why, and a save after the open changes
// nothing else. A clip listed before its group joins it without a word.
// Clips nest as deep as ClipController::kMostNesting and no deeper: in a
// longer chain, listed outermost or innermost first, a clip past the bound
// stands at the top level and is told the same way; the stack the open of
// a long chain listed innermost first takes does not grow with the chain.

#include "ClipNumberLoops.h"
#include "ProgramRig.h"
#include "SongStates.h"

#include "Arranger/SongArrangerController.h"
#include "Clips/ClipController.h"
#include "Clips/ClipFactory.h"
#include "Clips/CompoundClipController.h"

#include <QUuid>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace clipparentstest {

using apptest::Program;

using apptest::changedStates;
using apptest::clipState;
using apptest::statesOf;

/// The song's clips: a song clip S holding the groups A and B, A holding
/// a1 and a2, B holding b1, which the list names before B (a song may
/// name a clip before its group).
struct Song
{
    QString S, A, B, a1, a2, b1;
    QByteArray bytes;
};

TEST(ClipParents, ParentsThatFormNoTreeOpenSetRightAreToldOnceAndASaveChangesOnlyWhatWasTold)
{
    varnel::test::TempDir dir;
    Program program(dir);
    SongArrangerController* arranger = program.client->arrangerController();
    SessionController* session = program.client->sessionController();
    ClipFactory* factory = arranger->clipFactory();
    const auto make = [&](const char* type) {
        ClipController* clip = factory->createClip(type);
        return clip ? QString::fromStdString(clip->name()) : QString();
    };
    Song song;
    song.S = make("SongClip");
    song.b1 = make("DSPClip");
    song.B = make("MultiClip");
    song.A = make("MultiClip");
    song.a1 = make("DSPClip");
    song.a2 = make("DSPClip");
    const auto parentState = [&](const QString& id) {
        return program.state("/Client/Arranger/Clips/" + id.toStdString() + "/ParentID");
    };
    for (const auto& [clip, group] : std::vector<std::pair<QString, QString>>{
             {song.A, song.S}, {song.B, song.S}, {song.a1, song.A}, {song.a2, song.A}, {song.b1, song.B}})
        controllers::setText(parentState(clip), group);
    ASSERT_EQ(arranger->findClip(song.b1)->parentClip(), arranger->findClip(song.B));
    ASSERT_TRUE(session->saveSession(dir.filePath("Made.vns")));
    song.bytes = apptest::readAll(session->sessionFileName());
    const auto at = [&](const QString& id) { return song.bytes.indexOf("<node name=\"" + id.toUtf8() + "\""); };
    ASSERT_GE(at(song.b1), 0);
    ASSERT_LT(at(song.b1), at(song.B)) << "the song names b1 before its group";
    const QString nowhere = QUuid::createUuid().toString();

    struct Row
    {
        const char* name;
        /// ParentIDs the song gives (clip, group), in the file as anyone
        /// could write them.
        std::vector<std::pair<QString, QString>> parents;
        /// A group left out of the song for its length.
        QString leftOut;
        /// Each clip put at the top level, and why (the message's words).
        std::vector<std::pair<QString, QString>> told;
    };
    const auto group = [](const char* name, const QString& id) {
        return QStringLiteral("\"%1\" (%2)").arg(name, id);
    };
    const Row rows[] = {
        {"as the program made it", {}, {}, {}},
        {"the song clip inside its own group",
         {{song.S, song.A}},
         {},
         {{song.S, "its group " + group("Multi Clip", song.A) + " lies inside it"}}},
        {"a group and its clip each the other's parent",
         {{song.A, song.a1}},
         {},
         {{song.A, "its parent " + group("Clip", song.a1) + " is no group"}}},
        {"a loop of three groups",
         {{song.S, song.B}, {song.B, song.A}, {song.A, song.S}},
         {},
         {{song.S, "its group " + group("Multi Clip", song.B) + " lies inside it"}}},
        {"a group that names itself", {{song.B, song.B}}, {}, {{song.B, "it names itself as its group"}}},
        {"a clip whose parent is a plain clip",
         {{song.a2, song.b1}},
         {},
         {{song.a2, "its parent " + group("Clip", song.b1) + " is no group"}}},
        {"a group left out of the song",
         {},
         song.A,
         {{song.a1, "its group " + group("Multi Clip", song.A) + " is left out of the song"},
          {song.a2, "its group " + group("Multi Clip", song.A) + " is left out of the song"}}},
        {"a group the song lacks",
         {{song.b1, nowhere}},
         {},
         {{song.b1, "its group " + nowhere + " is not in the song"}}},
        {"a parent named by no clip id",
         {{song.b1, QString(100, 'x')}},
         {},
         {{song.b1, "its group \"" + QString(40, 'x') + "...\" is not in the song"}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QByteArray hostile = song.bytes;
        for (const auto& [clip, parent] : row.parents)
            hostile = apptest::withState(hostile, clip, "ParentID", parent);
        if (!row.leftOut.isEmpty())
            hostile = apptest::withNumber(hostile, row.leftOut, "Length", -1);
        ASSERT_FALSE(hostile.isEmpty());
        const QString file = dir.filePath(QStringLiteral("%1.vns").arg(row.name));
        ASSERT_TRUE(apptest::writeAll(file, hostile));
        apptest::ClipNumberLoops loops(program.host->stateMap().get(), arranger);
        program.open(file);
        ASSERT_TRUE(session->loaded()) << program.answers.shown.join("\n").toStdString();
        EXPECT_FALSE(loops.stopped()) << loops.report();

        // Told once, each clip with its group and why; nothing said to stay.
        const QStringList shown = program.answers.shown.filter("The session opened without some items");
        ASSERT_EQ(shown.size(), row.told.empty() ? 0 : 1) << program.answers.shown.join("\n").toStdString();
        const QString told = shown.value(0);
        for (const auto& [clip, why] : row.told) {
            const QString name =
                clip == song.S ? "Song Clip" : clip == song.A || clip == song.B ? "Multi Clip" : "Clip";
            const QString line =
                QStringLiteral("The clip \"%1\" (%2) is put at the top level: %3").arg(name, clip, why);
            EXPECT_EQ(told.count(line), 1) << line.toStdString() << " in:\n" << told.toStdString();
        }
        EXPECT_EQ(told.count("is put at the top level"), int(row.told.size())) << told.toStdString();
        EXPECT_FALSE(told.contains("stays")) << told.toStdString();

        // Every clip stands where its ParentID says, and the clips form a
        // tree: a walk up from any of them ends at the top.
        std::vector<QString> put;
        for (const auto& entry : row.told)
            put.push_back(entry.first);
        for (const QString& id : {song.S, song.A, song.B, song.a1, song.a2, song.b1}) {
            SCOPED_TRACE(id.toStdString());
            ClipController* clip = arranger->findClip(id);
            if (id == row.leftOut) {
                EXPECT_EQ(clip, nullptr);
                continue;
            }
            ASSERT_NE(clip, nullptr);
            ClipController* parent = clip->parentClip();
            EXPECT_EQ(controllers::text(parentState(id)), parent ? QString::fromStdString(parent->name()) : QString());
            if (std::find(put.begin(), put.end(), id) != put.end())
                EXPECT_EQ(parent, nullptr);
            // No clip is its own ancestor. Should one be, the table ends here:
            // clips that hold each other outlive their song, and the rows
            // after would meet them.
            int steps = 0;
            const ClipController* above = parent;
            for (; above && above != clip && steps < 6; above = above->parentClip())
                ++steps;
            ASSERT_NE(above, clip) << "the clip is its own ancestor " << steps + 1 << " levels up: the clips go round";
            EXPECT_LT(steps, 6) << "the clips go round";
        }
        // Listed before its group, b1 joins it unless the song says otherwise.
        if (row.parents.empty() || row.parents.front().first != song.b1)
            EXPECT_EQ(arranger->findClip(song.b1)->parentClip(), arranger->findClip(song.B));

        // Saved again: the told ParentIDs are the top level's, the left-out
        // group is gone, and nothing else changed.
        ASSERT_TRUE(session->saveSession(dir.filePath(QStringLiteral("%1 again.vns").arg(row.name))));
        const QByteArray again = apptest::readAll(session->sessionFileName());
        QStringList expected;
        for (const QString& id : put)
            expected << clipState(id, "ParentID");
        const QMap<QString, QString> given = statesOf(hostile);
        if (!row.leftOut.isEmpty())
            for (auto it = given.cbegin(); it != given.cend(); ++it)
                if (it.key().startsWith(clipState(row.leftOut, "")))
                    expected << it.key();
        expected.sort();
        EXPECT_EQ(changedStates(hostile, again).join('\n').toStdString(), expected.join('\n').toStdString());
        // As the song clip's, which the song gives none.
        const QString topLevel = statesOf(song.bytes).value(clipState(song.S, "ParentID"));
        for (const QString& id : put)
            EXPECT_EQ(statesOf(again).value(clipState(id, "ParentID")), topLevel) << id.toStdString();
    }
}

/// How deep `clip` lies: the clips from it up to the top, itself included
/// (counted up to twice the bound, should the clips go round).
int depthOf(const ClipController* clip)
{
    int depth = 0;
    for (; clip && depth <= 2 * ClipController::kMostNesting; clip = clip->parentClip())
        ++depth;
    return depth;
}

/// The clips on the longest chain down from `clip`, itself included.
int heightOf(const ClipController* clip)
{
    int height = 1;
    if (const auto* group = dynamic_cast<const CompoundClipController*>(clip))
        for (const qel::refptr<ClipController>& member : group->childClips())
            height = std::max(height, 1 + heightOf(member.get()));
    return height;
}

/// The clips the song `file` names in `parents` (each clip and its group)
/// and their ParentIDs, checked after `program` opened it: each clip stands
/// where its ParentID says and lies no deeper than the bound; a clip that is
/// not in the group the song named stands at the top level, had to (in the
/// group it and its clips would lie deeper than the bound), and is named
/// once in the open's one message. Answers those clips.
std::vector<QString> expectNestedWithinTheBound(Program& program,
                                                const std::vector<std::pair<QString, QString>>& parents)
{
    SongArrangerController* arranger = program.client->arrangerController();
    std::vector<QString> put;
    int deepest = 0;
    for (const auto& [id, named] : parents) {
        SCOPED_TRACE(id.toStdString());
        ClipController* clip = arranger->findClip(id);
        if (!clip) {
            ADD_FAILURE() << "the clip is not in the song";
            continue;
        }
        ClipController* parent = clip->parentClip();
        EXPECT_EQ(controllers::text(program.state("/Client/Arranger/Clips/" + id.toStdString() + "/ParentID")),
                  parent ? QString::fromStdString(parent->name()) : QString());
        deepest = std::max(deepest, depthOf(clip));
        if (parent && QString::fromStdString(parent->name()) == named)
            continue;
        put.push_back(id);
        EXPECT_EQ(parent, nullptr);
        const ClipController* group = arranger->findClip(named);
        EXPECT_NE(group, nullptr);
        if (group)
            EXPECT_GT(depthOf(group) + heightOf(clip), ClipController::kMostNesting)
                << "put at the top level, though its group could take it";
    }
    EXPECT_LE(deepest, ClipController::kMostNesting) << "the deepest clip lies deeper than clips may nest";
    const QStringList shown = program.answers.shown.filter("The session opened without some items");
    EXPECT_EQ(shown.size(), put.empty() ? 0 : 1) << program.answers.shown.join("\n").toStdString();
    const QString told = shown.value(0);
    EXPECT_EQ(told.count("is put at the top level"), int(put.size())) << told.toStdString();
    for (const QString& id : put) {
        const QString named = std::find_if(parents.begin(), parents.end(), [&](const auto& p) {
                                  return p.first == id;
                              })->second;
        const QString name = arranger->findClip(id)->displayName();
        const QString line = QStringLiteral("The clip \"%1\" (%2) is put at the top level: its group \"Multi Clip\" "
                                            "(%3) would hold clips more than %4 deep")
                                 .arg(name, id, named, QString::number(ClipController::kMostNesting));
        EXPECT_EQ(told.count(line), 1) << line.toStdString() << " in:\n" << told.toStdString();
    }
    return put;
}

/// The song as it stands with `links` groups more in a chain, each holding
/// the one before it and listed before the group that holds it (the
/// innermost first), saved in `dir`; its file, the chain's ids in `chain`
/// and their ParentIDs in `parents`.
QString chainOfGroups(Program& program, const varnel::test::TempDir& dir, int links, std::vector<QString>* chain,
                      std::vector<std::pair<QString, QString>>* parents)
{
    SongArrangerController* arranger = program.client->arrangerController();
    chain->clear();
    parents->clear();
    for (int g = 0; g < links; ++g)
        chain->push_back(QString::fromStdString(arranger->clipFactory()->createClip("MultiClip")->name()));
    for (int g = 0; g + 1 < links; ++g)
        parents->emplace_back((*chain)[g], (*chain)[g + 1]);
    SessionController* session = program.client->sessionController();
    if (!session->saveSession(dir.filePath(QStringLiteral("Made %1.vns").arg(links))))
        return QString();
    const QByteArray song = apptest::withParents(apptest::readAll(session->sessionFileName()), *parents);
    const QString file = dir.filePath(QStringLiteral("Chain of %1.vns").arg(links));
    return !song.isEmpty() && apptest::writeAll(file, song) ? file : QString();
}

// A song whose groups nest in a chain, each listed before the group that
// holds it: it opens with the chain whole and without a word as deep as
// clips may nest, and set right past that, and the stack the open takes does
// not grow with the chain. (A group made ahead of its turn for the clip it
// holds, made for every link of a chain in turn, took stack for each link: a
// long chain ran out of it.)
TEST(ClipParents, AChainOfGroupsEachListedBeforeItsGroupOpensOnAStackOfItsOwnSize)
{
    varnel::test::TempDir dir;
    Program program(dir);
    SongArrangerController* arranger = program.client->arrangerController();
    SessionController* session = program.client->sessionController();
    // The deepest the stack reached while the open made a clip, below where
    // the open began: frames' addresses (a sanitizer may keep locals
    // elsewhere).
    const char* top = nullptr;
    std::ptrdiff_t deepest = 0;
    // Gone before what it reads, however the test ends.
    QObject watching;
    QObject::connect(arranger, &SongArrangerController::createdClip, &watching, [&](ClipController*) {
        if (top)
            deepest = std::max(deepest, top - static_cast<const char*>(__builtin_frame_address(0)));
    });
    const int lengths[] = {4, ClipController::kMostNesting, 400};
    std::map<int, std::vector<QString>> chains;
    std::map<int, std::vector<std::pair<QString, QString>>> parents;
    std::map<int, QString> files;
    for (const int links : lengths) {
        files[links] = chainOfGroups(program, dir, links, &chains[links], &parents[links]);
        ASSERT_FALSE(files[links].isEmpty());
    }
    std::map<int, std::ptrdiff_t> stack;
    for (const int links : lengths) {
        SCOPED_TRACE(std::to_string(links) + " links");
        top = static_cast<const char*>(__builtin_frame_address(0));
        deepest = 0;
        program.open(files[links]);
        top = nullptr;
        stack[links] = deepest;
        ASSERT_TRUE(session->loaded()) << program.answers.shown.join("\n").toStdString();
        const std::vector<QString> put = expectNestedWithinTheBound(program, parents[links]);
        if (links <= ClipController::kMostNesting) {
            EXPECT_TRUE(program.answers.shown.isEmpty()) << program.answers.shown.join("\n").left(2000).toStdString();
            EXPECT_TRUE(put.empty()) << put.size() << " links put at the top level";
        } else {
            EXPECT_FALSE(put.empty()) << "the whole chain in one";
        }
    }
    ASSERT_GT(stack[4], 0);
    EXPECT_LT(stack[400], 2 * stack[4]) << "bytes of stack for 400 links, and for 4: " << stack[400] << ", "
                                        << stack[4];
}

// A song whose clips nest in a chain deeper than clips may (a song clip,
// groups each inside the one before it, and a plain clip in the last, listed
// outermost or innermost first) opens with every clip as deep as it may lie
// and no deeper: a clip whose group would hold clips past the bound stands
// at the top level with its own, its ParentID says so, and the open's one
// message names it with its group and why; a save after the open changes
// nothing else. (Every walk along a chain of clips, in the controllers, the
// engine and the arranger's boxes, took stack and time per level: a song of
// a hundred thousand such levels never opened, and its engine clips ran out
// of stack.) A chain as deep as the bound opens whole and without a word.
TEST(ClipParents, AChainOfClipsDeeperThanClipsMayNestOpensWithEachClipPastTheBoundAtTheTopLevelAndTold)
{
    varnel::test::TempDir dir;
    Program program(dir);
    SongArrangerController* arranger = program.client->arrangerController();
    SessionController* session = program.client->sessionController();
    struct Row
    {
        const char* name;
        /// Groups between the song clip and the plain clip.
        int groups;
        bool innermostFirst;
        bool plainClip;
        /// Clips the open puts at the top level.
        bool put;
    };
    constexpr int kBound = ClipController::kMostNesting;
    const Row rows[] = {
        {"as deep as the bound, outermost first", kBound - 2, false, true, false},
        {"as deep as the bound, innermost first", kBound - 2, true, true, false},
        {"one deeper than the bound, outermost first", kBound - 1, false, true, true},
        {"one deeper than the bound, innermost first", kBound - 1, true, true, true},
        {"groups only, outermost first", 2 * kBound, false, false, true},
        {"groups only, innermost first", 2 * kBound, true, false, true},
        {"a clip at the bottom, outermost first", 2 * kBound, false, true, true},
        {"a clip at the bottom, innermost first", 2 * kBound, true, true, true},
    };
    // Every row's clips, made in the order the song lists them and each at
    // the top level: the rows' songs are the one saved, each with its own
    // chain's ParentIDs.
    std::vector<std::vector<QString>> chains;
    for (const Row& row : rows) {
        std::vector<QString> chain(size_t(row.groups + 1 + (row.plainClip ? 1 : 0)));
        const auto make = [&](size_t at) {
            const char* type = at == 0 ? "SongClip" : row.plainClip && at + 1 == chain.size() ? "DSPClip" : "MultiClip";
            chain[at] = QString::fromStdString(arranger->clipFactory()->createClip(type)->name());
        };
        for (size_t k = 0; k < chain.size(); ++k)
            make(row.innermostFirst ? chain.size() - 1 - k : k);
        chains.push_back(chain);
    }
    ASSERT_TRUE(session->saveSession(dir.filePath("Made.vns")));
    const QByteArray made = apptest::readAll(session->sessionFileName());
    for (size_t r = 0; r < std::size(rows); ++r) {
        const Row& row = rows[r];
        SCOPED_TRACE(row.name);
        const std::vector<QString>& chain = chains[r];
        std::vector<std::pair<QString, QString>> parents;
        for (size_t k = 1; k < chain.size(); ++k)
            parents.emplace_back(chain[k], chain[k - 1]);
        const QByteArray song = apptest::withParents(made, parents);
        ASSERT_FALSE(song.isEmpty());
        const QString file = dir.filePath(QStringLiteral("%1.vns").arg(row.name));
        ASSERT_TRUE(apptest::writeAll(file, song));
        program.open(file);
        ASSERT_TRUE(session->loaded()) << program.answers.shown.join("\n").toStdString();

        const std::vector<QString> put = expectNestedWithinTheBound(program, parents);
        EXPECT_EQ(!put.empty(), row.put) << put.size() << " clips put at the top level";
        if (!row.put)
            EXPECT_EQ(depthOf(arranger->findClip(chain.back())), int(chain.size()));

        // Saved again: only the told ParentIDs changed, to the top level's.
        ASSERT_TRUE(session->saveSession(dir.filePath(QStringLiteral("%1 again.vns").arg(row.name))));
        const QByteArray again = apptest::readAll(session->sessionFileName());
        QStringList expected;
        for (const QString& id : put)
            expected << clipState(id, "ParentID");
        expected.sort();
        EXPECT_EQ(changedStates(song, again).join('\n').toStdString(), expected.join('\n').toStdString());
        const QString topLevel = statesOf(song).value(clipState(chain.front(), "ParentID"));
        for (const QString& id : put)
            EXPECT_EQ(statesOf(again).value(clipState(id, "ParentID")), topLevel) << id.toStdString();
    }
}

} // namespace clipparentstest
