// A song from elsewhere whose clips' ParentIDs form no tree, opened by the
// program's objects: a loop of any length (through the song clip, a group
// and its clip, three groups), a clip naming itself, a plain clip, a group
// left out of the song or one it lacks. The song opens with every clip in
// the group it names where it can be, and at the top level where it cannot,
// its ParentID saying so; the open's one message names each clip put at
// the top level with its group and why, and a save after the open changes
// nothing else. A clip listed before its group joins it without a word,
// and a long chain of groups listed innermost first opens whole on a stack
// that does not grow with the chain.

#include "ClipNumberLoops.h"
#include "ProgramRig.h"
#include "SongStates.h"

#include "Arranger/SongArrangerController.h"
#include "Clips/ClipController.h"
#include "Clips/ClipFactory.h"

#include <QMap>
#include <QUuid>
#include <QXmlStreamReader>

#include <algorithm>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace clipparentstest {

using apptest::Program;

/// Every state of a saved song by its path (the names of the nodes above
/// it and its own, joined by "/"), as its element's type and payload.
QMap<QString, QString> statesOf(const QByteArray& song)
{
    QMap<QString, QString> states;
    QXmlStreamReader xml(song);
    QStringList nodes;
    while (!xml.atEnd()) {
        const QXmlStreamReader::TokenType token = xml.readNext();
        if (token == QXmlStreamReader::StartElement && xml.name() == QLatin1String("node")) {
            nodes << xml.attributes().value("name").toString();
        } else if (token == QXmlStreamReader::EndElement && xml.name() == QLatin1String("node")) {
            nodes.removeLast();
        } else if (token == QXmlStreamReader::StartElement && xml.name() == QLatin1String("state")) {
            const QString path = (QStringList(nodes) << xml.attributes().value("name").toString()).join('/');
            const QString type = xml.attributes().value("type").toString();
            states.insert(path, type + ":" + xml.readElementText());
        }
    }
    return states;
}

/// The paths whose states differ between two saved songs (or that only one
/// of them has).
QStringList changedStates(const QByteArray& before, const QByteArray& after)
{
    const QMap<QString, QString> was = statesOf(before);
    const QMap<QString, QString> is = statesOf(after);
    QStringList changed;
    for (auto it = was.cbegin(); it != was.cend(); ++it)
        if (is.value(it.key()) != it.value())
            changed << it.key();
    for (auto it = is.cbegin(); it != is.cend(); ++it)
        if (!was.contains(it.key()))
            changed << it.key();
    changed.sort();
    return changed;
}

/// The path statesOf gives the state `name` of the clip `id`.
QString clipState(const QString& id, const char* name)
{
    return "Arranger/Clips/" + id + "/" + name;
}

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
            int steps = 0;
            for (ClipController* above = parent; above && steps < 6; above = above->parentClip())
                ++steps;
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

/// The song as it stands with `links` groups more in a chain, each holding
/// the one before it and listed before the group that holds it (the
/// innermost first), saved in `dir`; its file, and the chain's ids in
/// `chain`.
QString chainOfGroups(Program& program, const varnel::test::TempDir& dir, int links, std::vector<QString>* chain)
{
    SongArrangerController* arranger = program.client->arrangerController();
    chain->clear();
    for (int g = 0; g < links; ++g)
        chain->push_back(QString::fromStdString(arranger->clipFactory()->createClip("MultiClip")->name()));
    for (int g = 0; g + 1 < links; ++g)
        controllers::setText(program.state("/Client/Arranger/Clips/" + (*chain)[g].toStdString() + "/ParentID"),
                             (*chain)[g + 1]);
    SessionController* session = program.client->sessionController();
    if (!session->saveSession(dir.filePath(QStringLiteral("Chain of %1.vns").arg(links))))
        return QString();
    return session->sessionFileName();
}

// A song whose groups nest in a chain, each listed before the group that
// holds it: it opens with the chain whole and without a word, and the stack
// the open takes does not grow with the chain. (A group made ahead of its
// turn for the clip it holds, made for every link of a chain in turn, took
// stack for each link: a long chain ran out of it.)
TEST(ClipParents, AChainOfGroupsEachListedBeforeItsGroupOpensWholeOnAStackOfItsOwnSize)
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
    QObject::connect(arranger, &SongArrangerController::createdClip, [&](ClipController*) {
        if (top)
            deepest = std::max(deepest, top - static_cast<const char*>(__builtin_frame_address(0)));
    });
    std::map<int, std::vector<QString>> chains;
    std::map<int, QString> files;
    for (const int links : {4, 400}) {
        files[links] = chainOfGroups(program, dir, links, &chains[links]);
        ASSERT_FALSE(files[links].isEmpty());
    }
    std::map<int, std::ptrdiff_t> stack;
    for (const int links : {4, 400}) {
        SCOPED_TRACE(std::to_string(links) + " links");
        const std::vector<QString>& chain = chains[links];
        const QString& file = files[links];
        top = static_cast<const char*>(__builtin_frame_address(0));
        deepest = 0;
        program.open(file);
        top = nullptr;
        stack[links] = deepest;
        ASSERT_TRUE(session->loaded()) << program.answers.shown.join("\n").toStdString();
        EXPECT_TRUE(program.answers.shown.isEmpty()) << program.answers.shown.join("\n").left(2000).toStdString();
        for (int g = 0; g + 1 < links; ++g) {
            ClipController* link = arranger->findClip(chain[g]);
            ASSERT_NE(link, nullptr) << g;
            ASSERT_EQ(link->parentClip(), arranger->findClip(chain[g + 1])) << g;
        }
    }
    ASSERT_GT(stack[4], 0);
    EXPECT_LT(stack[400], 2 * stack[4]) << "bytes of stack for 400 links, and for 4: " << stack[400] << ", "
                                        << stack[4];
}

} // namespace clipparentstest
