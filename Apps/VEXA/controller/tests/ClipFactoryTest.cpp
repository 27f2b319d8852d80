// The clip factory and the group clips: every kind made under its id from a
// loaded clip list, names that are no clip ids skipped, unknown kinds
// refused, only a group made ahead of its turn for a clip of a song that
// names it, copies of a group with its members, and the group clips'
// membership (cues handed up, previews ended), offsets passed down each
// level, the looped length giving the length, and a member's engine clip
// kept alive for its posted removal; every walk down reaching a clip as deep
// as clips nest, and ending in groups that hold each other. Every test ends
// with no undo macro open.

#include "ArrangerRig.h"
#include "SongSessionRig.h"

#include "Clips/AudioClipController.h"
#include "dsp/ClipEvent.h"
#include "Undo/UndoManager.h"

#include "dsp/VEXACompoundClip.h"

#include "StateMap/StateDeSerializer.h"
#include "StateMap/StateSerializer.h"
#include "StateMap/StateTranslator/ChildListTranslator.h"
#include "StateMap/StateTypes.h"
#include "TestSupport/MessageCapture.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDomDocument>
#include <QStringList>
#include <QUuid>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include <set>
#include <string>
#include <typeinfo>

namespace {

using arrangertest::ArrangerRig;
using arrangertest::SongSession;
using namespace controllers;

class ClipKinds : public ::testing::Test
{
protected:
    void TearDown() override { EXPECT_EQ(rig.undo().macroDepth(), 0); }

    ClipFactory& factory() { return *rig.arranger->clipFactory(); }
    ClipController& make(const char* type)
    {
        ClipController* clip = factory().createClip(type);
        EXPECT_NE(clip, nullptr) << type;
        return *clip;
    }
    CompoundClipController& group(const char* type = "MultiClip")
    {
        auto* made = dynamic_cast<CompoundClipController*>(&make(type));
        EXPECT_NE(made, nullptr);
        return *made;
    }
    bool isOnOf(const ClipController& clip, const char* name) { return isOn(rig.clipState(clip, name)); }
    void join(const ClipController& child, const ClipController& parent)
    {
        rig.setParent(child, QString::fromStdString(parent.name()));
    }
    /// Appends entries (name, type) to the "Clips" list, as a session being
    /// loaded or an undo step does.
    void listClips(const std::vector<std::pair<std::string, std::string>>& added)
    {
        Property* list = rig.state("/Client/Arranger/Clips/children");
        std::vector<ChildListTranslator::Entry> entries;
        ChildListTranslator::parseEntries(list->state(), entries);
        std::vector<std::pair<std::string, std::string>> all;
        for (const auto& e : entries)
            all.emplace_back(std::string(e.name, size_t(std::max(e.nameLength - 1, 0))),
                             std::string(e.type, size_t(std::max(e.typeLength - 1, 0))));
        all.insert(all.end(), added.begin(), added.end());
        // int32 count, then per entry int32 length, text + NUL, twice.
        QByteArray payload;
        const auto put32 = [&payload](int32_t v) { payload.append(reinterpret_cast<const char*>(&v), 4); };
        put32(int32_t(all.size()));
        for (const auto& [name, type] : all) {
            for (const std::string* text : {&name, &type}) {
                put32(text->empty() ? 0 : int32_t(text->size() + 1));
                if (!text->empty())
                    payload.append(text->c_str(), int(text->size() + 1));
            }
        }
        list->setState(State(StateType::ChildList, payload.size(), payload.data()), true);
    }

    ArrangerRig rig;
};

TEST_F(ClipKinds, ALoadedClipListMakesEachKindUnderItsId)
{
    const struct
    {
        const char* type;
        const char* id;
        const std::type_info& kind;
    } rows[] = {
        {"DSPClip", "{00000000-0000-4000-8000-000000000001}", typeid(DSPClipController)},
        {"AudioClip", "{00000000-0000-4000-8000-000000000002}", typeid(AudioClipController)},
        {"MultiClip", "{00000000-0000-4000-8000-000000000003}", typeid(SimpleCompoundClipController)},
        {"SongClip", "{00000000-0000-4000-8000-000000000004}", typeid(MultiCompoundClipController)},
        {"MultiCompoundClipMerger", "00000000-0000-4000-8000-000000000005",
         typeid(MultiCompoundClipControllerMerger)},
    };
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& row : rows)
        entries.emplace_back(row.id, row.type);
    listClips(entries);
    for (const auto& row : rows) {
        ClipController* clip = rig.arranger->findClip(row.id);
        ASSERT_NE(clip, nullptr) << row.type;
        EXPECT_EQ(typeid(*clip), row.kind) << row.type;
        EXPECT_EQ(clip->typeName(), row.type);
        EXPECT_EQ(text(rig.clipState(*clip, "Type")), row.type);
        EXPECT_TRUE(clip->isCreated());
        EXPECT_EQ(clip->engineClip()->controller().get(), clip) << "the engine clip knows its node";
    }
    EXPECT_EQ(rig.arranger->findClip(rows[2].id)->displayName(), "Multi Clip");
    EXPECT_EQ(rig.arranger->findClip(rows[4].id)->displayName(), "Song Clip");
}

TEST_F(ClipKinds, ASavedArrangementComesBackWithItsKindsMembersAndNotes)
{
    DSPClipController& midi = dynamic_cast<DSPClipController&>(make("DSPClip"));
    midi.setEvents({ClipEvent::makeNote(0.5, 1.0, 60, 100), ClipEvent::makeControlChange(1.0, 7, 90)});
    CompoundClipController& g = group();
    join(midi, g);
    rig.setNumberOf(midi, "LocalXPosition", 4.0);
    // The group spans its clips, as the arranger shows it: one from its
    // start, one bar long, the MIDI clip the bar after.
    join(make("DSPClip"), g);
    rig.setNumberOf(g, "LoopedLength", 8.0);
    ClipController& audio = make("AudioClip");
    rig.setNumberOf(audio, "PlayEndBeat", 3.0);
    group("SongClip");
    group("MultiCompoundClipMerger");
    std::map<std::string, std::string> kinds;
    for (const auto& clip : rig.arranger->clips())
        kinds[clip->name()] = clip->typeName().toStdString();
    QString saved;
    qel::refptr<StateSerializer> writer(new StateSerializer(rig.map));
    ASSERT_TRUE(writer->writeDocument(&saved, "/Client/"));

    ArrangerRig other;
    QDomDocument document;
    ASSERT_TRUE(document.setContent(saved));
    {
        qel::refptr<StateDeSerializer> reader(new StateDeSerializer(&document, other.map, "/Client/", false));
        StateDeSerializer::LoadScope load(reader.get());
        ASSERT_TRUE(reader->restoreNode(&other.instruments.client, true, nullptr));
    }
    ASSERT_EQ(other.arranger->clips().size(), kinds.size());
    for (const auto& [id, type] : kinds) {
        ClipController* clip = other.arranger->findClip(QString::fromStdString(id));
        ASSERT_NE(clip, nullptr) << type;
        EXPECT_EQ(clip->typeName().toStdString(), type);
    }
    auto* midiBack = dynamic_cast<DSPClipController*>(other.arranger->findClip(QString::fromStdString(midi.name())));
    ASSERT_NE(midiBack, nullptr);
    ASSERT_EQ(midiBack->events().size(), 2u);
    EXPECT_EQ(midiBack->events()[1].controller(), 7);
    EXPECT_EQ(midiBack->parentClip(), other.arranger->findClip(QString::fromStdString(g.name())));
    EXPECT_EQ(midiBack->position(), 4.0);
    EXPECT_EQ(number(other.clipState(*other.arranger->findClip(QString::fromStdString(audio.name())),
                                     "PlayEndBeat")),
              3.0);
    EXPECT_EQ(other.undo().macroDepth(), 0);
}

// A song whose clip names as its group a clip the list brings after it: a
// group is made ahead of its turn as the song opens, for the clip to join;
// a MIDI or an audio clip is made in its own turn only, and the clip is put
// at the top level, which the open tells.
TEST(ClipsOfASong, OnlyAGroupIsMadeAheadOfItsTurnForAClipThatNamesIt)
{
    const struct
    {
        const char* type;
        bool isGroup;
    } rows[] = {{"MultiClip", true}, {"SongClip", true}, {"DSPClip", false}, {"AudioClip", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.type);
        SongSession song;
        ClipFactory* factory = song.rig.arranger->clipFactory();
        ClipController* clip = factory->createClip(QStringLiteral("DSPClip"));
        ClipController* named = factory->createClip(QString::fromLatin1(row.type));
        ASSERT_TRUE(clip && named);
        const QString clipId = QString::fromStdString(clip->name());
        const QString namedId = QString::fromStdString(named->name());
        ASSERT_EQ(song.rig.clipNames().indexOf(clipId), song.rig.clipNames().indexOf(namedId) - 1)
            << "the list names the clip right before the one it names";
        // Saved as written, whether the clip could join or not.
        song.rig.setParent(*clip, namedId);
        song.rig.undo().clear();
        ASSERT_TRUE(song.session->saveSession(song.dir.filePath("Song.vns")));
        const QString file = song.session->sessionFileName();
        song.session->onNewSession();

        QStringList made;
        {
            QObject watching;
            // After the arranger's own slot, which completes the clip: a
            // clip made ahead of its turn is made inside it.
            QObject::connect(song.rig.arranger.get(), &SongArrangerController::createdClip, &watching,
                             [&](ClipController* c) {
                                 const QString id = QString::fromStdString(c->name());
                                 if (id == clipId || id == namedId)
                                     made << id;
                             });
            song.session->openSession(file);
        }
        ASSERT_TRUE(song.session->loaded()) << song.dialogs.lastText().toStdString();
        EXPECT_EQ(made, row.isGroup ? QStringList({namedId, clipId}) : QStringList({clipId, namedId}))
            << "the order the two were made in";
        ClipController* clipRead = song.rig.arranger->findClip(clipId);
        ClipController* namedRead = song.rig.arranger->findClip(namedId);
        ASSERT_TRUE(clipRead && namedRead);
        EXPECT_EQ(namedRead->typeName(), row.type);
        EXPECT_EQ(clipRead->parentClip(), row.isGroup ? namedRead : nullptr);
        EXPECT_EQ(text(song.rig.clipState(*clipRead, "ParentID")), row.isGroup ? namedId : QString());
        const QString told = QStringLiteral("The clip \"Clip\" (%1) is put at the top level: its parent \"Clip\" (%2) "
                                            "is no group")
                                 .arg(clipId, namedId);
        EXPECT_EQ(song.dialogs.lastText().contains(told), !row.isGroup) << song.dialogs.lastText().toStdString();
        EXPECT_EQ(song.rig.undo().macroDepth(), 0);
    }
}

TEST_F(ClipKinds, NamesThatAreNoClipIdsAndUnknownKindsMakeNothing)
{
    const size_t before = rig.arranger->clips().size();
    varnel::test::MessageCapture messages;
    listClips({{"a/b", "DSPClip"},
               {"../Instruments/x", "DSPClip"},
               {"{00000000-0000-4000-8000-00000000000g}", "DSPClip"},
               {"{00000000-0000-4000-8000-000000000009}/x", "DSPClip"},
               {"{00000000-0000-4000-8000-000000000007}", "PianoClip"}});
    EXPECT_EQ(rig.arranger->clips().size(), before);
    EXPECT_EQ(rig.map->hasProperty("/Client/Arranger/Clips/a/b/Type"), false);
    EXPECT_EQ(messages.warnings().size(), 5);
    EXPECT_EQ(factory().createClip("PianoClip"), nullptr);
}

/// What a clip id is, read through QUuid: the text a QUuid gives back,
/// with or without braces, in any case; never the null id.
bool readsAsUuidText(const QString& id)
{
    if (id == QLatin1String("Preview"))
        return true;
    const QUuid uuid(id);
    return !uuid.isNull()
           && (id.compare(uuid.toString(), Qt::CaseInsensitive) == 0
               || id.compare(uuid.toString(QUuid::WithoutBraces), Qt::CaseInsensitive) == 0);
}

TEST(ClipIds, AreUuidTextsWithOrWithoutBracesInAnyCase)
{
    const QString good = QStringLiteral("{0f1e2d3c-4b5a-6978-8a9b-acbdcedf0123}");
    QStringList ids = {good,
                       good.toUpper(),
                       good.mid(1, 36),
                       good.mid(1, 36).toUpper(),
                       QStringLiteral("Preview"),
                       QStringLiteral("preview"),
                       QString(),
                       QStringLiteral("{00000000-0000-0000-0000-000000000000}"),
                       QStringLiteral("00000000-0000-0000-0000-000000000000"),
                       QStringLiteral("{00000000-0000-0000-0000-000000000001}"),
                       good.left(37),
                       good.mid(1),
                       good + QStringLiteral("}"),
                       QStringLiteral("{") + good,
                       good.mid(1, 36) + QStringLiteral("0"),
                       QStringLiteral("(") + good.mid(1, 36) + QStringLiteral(")"),
                       QStringLiteral("{0f1e2d3c4b5a-6978-8a9b-acbdcedf0123-}"),
                       QStringLiteral("{0f1e2d3c-4b5a-6978-8a9b-acbdcedf012g}"),
                       QStringLiteral("{0f1e2d3c-4b5a-6978-8a9b-acbdcedf012\u00e9}")};
    // Every character of a good id replaced by others, one at a time: hex
    // digits of both cases, the separators, a space, a non-Latin-1 digit.
    const QString replacements = QStringLiteral("0aFG-{} /\u0661\u212a");
    for (const QString& base : {good, good.mid(1, 36)})
        for (int i = 0; i < base.size(); ++i)
            for (const QChar c : replacements) {
                QString id = base;
                id[i] = c;
                ids << id;
            }
    for (const QString& id : ids)
        EXPECT_EQ(ClipFactory::isClipId(id), readsAsUuidText(id)) << id.toStdString();
    EXPECT_TRUE(ClipFactory::isClipId(good));
    EXPECT_TRUE(ClipFactory::isClipId(good.mid(1, 36).toUpper()));
    EXPECT_FALSE(ClipFactory::isClipId(QStringLiteral("{00000000-0000-0000-0000-000000000000}")));
    EXPECT_TRUE(ClipFactory::isClipId(ClipFactory::newClipId()));
}

TEST_F(ClipKinds, AClipMadeHereIsListedOnceAndNotMadeAgain)
{
    ClipController& clip = make("DSPClip");
    const QString id = QString::fromStdString(clip.name());
    EXPECT_EQ(rig.clipNames().count(id), 1);
    EXPECT_EQ(std::count_if(rig.arranger->clips().begin(), rig.arranger->clips().end(),
                            [&](const qel::refptr<ClipController>& c) { return c.get() == &clip; }),
              1);
}

TEST_F(ClipKinds, CopyingAGroupCopiesItsMembersIntoTheCopy)
{
    CompoundClipController& original = group();
    ClipController& a = make("DSPClip");
    ClipController& b = make("AudioClip");
    join(a, original);
    join(b, original);
    rig.setNumberOf(a, "LocalXPosition", 4.0);
    setText(rig.clipState(a, "Name"), "Bass");
    rig.setNumberOf(original, "PlayPositionOffset", 2.0);
    const std::set<std::string> before{original.name(), a.name(), b.name()};

    auto* copy = dynamic_cast<CompoundClipController*>(factory().cloneClip(&original));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->typeName(), "MultiClip");
    const std::vector<qel::refptr<ClipController>> members = copy->childClips();
    ASSERT_EQ(members.size(), 2u);
    std::set<std::string> ids{copy->name()};
    for (const auto& member : members)
        ids.insert(member->name());
    EXPECT_EQ(ids.size(), 3u);
    for (const std::string& id : ids)
        EXPECT_EQ(before.count(id), 0u) << "a new id";
    const ClipController* sources[] = {&a, &b};
    for (int i = 0; i < 2; ++i) {
        ClipController& member = *members[size_t(i)];
        EXPECT_EQ(member.typeName(), sources[i]->typeName());
        EXPECT_EQ(text(rig.clipState(member, "ParentID")), QString::fromStdString(copy->name()));
        for (const char* name : {"Name", "LocalXPosition", "Length", "LoopedLength", "RowIdx", "Height"})
            EXPECT_EQ(rig.clipState(member, name)->state(), rig.clipState(*sources[i], name)->state()) << name;
    }
    EXPECT_EQ(rig.numberOf(*copy, "PlayPositionOffset"), 0.0) << "the offset is not copied";
    EXPECT_EQ(members[0]->parentClip(), copy);
    EXPECT_EQ(factory().cloneClip(nullptr), nullptr);
}

// -- Group clips ---------------------------------------------------------------------

TEST_F(ClipKinds, ACuedMemberHandsItsCueToTheOutermostGroup)
{
    CompoundClipController& outer = group("SongClip");
    CompoundClipController& inner = group();
    join(inner, outer);
    ClipController& clip = make("DSPClip");
    setOn(rig.clipState(clip, "PlayCued"), true);
    ASSERT_TRUE(isOnOf(clip, "PlayCued"));
    join(clip, inner);
    EXPECT_FALSE(isOnOf(clip, "PlayCued"));
    EXPECT_FALSE(isOnOf(inner, "PlayCued"));
    EXPECT_TRUE(isOnOf(outer, "PlayCued"));

    // Into a cued group the member only loses its cue.
    CompoundClipController& cued = group();
    setOn(rig.clipState(cued, "PlayCued"), true);
    ClipController& other = make("DSPClip");
    setOn(rig.clipState(other, "PlayCued"), true);
    join(other, cued);
    EXPECT_FALSE(isOnOf(other, "PlayCued"));
    EXPECT_TRUE(isOnOf(cued, "PlayCued"));
}

TEST_F(ClipKinds, AMemberPreviewEndsWhenItJoins)
{
    CompoundClipController& g = group();
    ClipController& clip = make("DSPClip");
    clip.setPreview(true);
    join(clip, g);
    EXPECT_FALSE(clip.isPreview());
    EXPECT_TRUE(g.containsChild(&clip));
    rig.conductor->runAudioQueue();
    auto* engine = static_cast<VEXACompoundClip*>(g.engineClip());
    ASSERT_EQ(engine->children().size(), 1u);
    EXPECT_EQ(engine->children()[0].get(), clip.engineClip());
}

TEST_F(ClipKinds, AGroupsLengthFollowsItsLoopedLengthExceptWhileUndoing)
{
    CompoundClipController& g = group();
    rig.setNumberOf(g, "LoopedLength", 12.0);
    EXPECT_EQ(rig.numberOf(g, "Length"), 12.0);
    rig.setNumberOf(g, "LoopedLength", 16.0);
    EXPECT_EQ(rig.numberOf(g, "Length"), 16.0);
    // Undoing puts back each state by itself: the length does not follow.
    rig.undo().undo();
    EXPECT_EQ(rig.numberOf(g, "LoopedLength"), 12.0);
    EXPECT_EQ(rig.numberOf(g, "Length"), 16.0);
    rig.undo().undo();
    EXPECT_EQ(rig.numberOf(g, "Length"), 12.0);
}

TEST_F(ClipKinds, OffsetsGoDownEachLevelLessThePositionInside)
{
    CompoundClipController& root = group("SongClip");
    rig.setNumberOf(root, "Length", 32.0);
    CompoundClipController& inner = group();
    rig.setNumberOf(inner, "Length", 16.0);
    ClipController& clip = make("DSPClip");
    rig.setNumberOf(clip, "Length", 8.0);
    join(inner, root);
    rig.setNumberOf(inner, "LocalXPosition", 8.0);
    join(clip, inner);
    rig.setNumberOf(clip, "LocalXPosition", 4.0);

    root.setPlayPositionOffset(nullptr, 13.0);
    EXPECT_EQ(rig.numberOf(root, "PlayPositionOffset"), 13.0);
    EXPECT_EQ(rig.numberOf(inner, "PlayPositionOffset"), 5.0);
    EXPECT_EQ(rig.numberOf(clip, "PlayPositionOffset"), 1.0);
}

// Groups as deep as clips nest, each inside the one before it a beat in,
// and a MIDI clip in the last, kMostNesting deep: an offset set at the top
// reaches it less every position on the way, it is the top's one clip to
// export, a copy of the top holds a copy of it as deep, and deleting the
// top deletes it.
TEST_F(ClipKinds, EveryWalkDownFromTheTopReachesAClipAsDeepAsClipsNest)
{
    std::vector<CompoundClipController*> groups;
    for (int depth = 1; depth < ClipController::kMostNesting; ++depth) {
        CompoundClipController& g = group(depth == 1 ? "SongClip" : "MultiClip");
        rig.setNumberOf(g, "LoopedLength", 64.0);
        if (!groups.empty()) {
            join(g, *groups.back());
            rig.setNumberOf(g, "LocalXPosition", 1.0);
        }
        groups.push_back(&g);
    }
    ClipController& clip = make("DSPClip");
    rig.setNumberOf(clip, "Length", 16.0);
    join(clip, *groups.back());
    rig.setNumberOf(clip, "LocalXPosition", 1.0);
    ASSERT_EQ(clip.parentClip(), groups.back()) << "the deepest clip was refused its group";
    CompoundClipController& top = *groups.front();

    top.setPlayPositionOffset(nullptr, 40.0);
    EXPECT_EQ(rig.numberOf(clip, "PlayPositionOffset"), 40.0 - (ClipController::kMostNesting - 1));
    EXPECT_EQ(CompoundClipController::leafClipsOf(&top), std::vector<ClipController*>{&clip});

    auto* copy = dynamic_cast<CompoundClipController*>(factory().cloneClip(&top));
    ASSERT_NE(copy, nullptr);
    const std::vector<ClipController*> copied = CompoundClipController::leafClipsOf(copy);
    ASSERT_EQ(copied.size(), 1u);
    EXPECT_NE(copied[0], &clip);
    EXPECT_EQ(copied[0]->rootClip(), copy);
    int depth = 1;
    for (const ClipController* above = copied[0]->parentClip(); above; above = above->parentClip())
        ++depth;
    EXPECT_EQ(depth, ClipController::kMostNesting);

    const qel::refptr<ClipController> held(&clip);
    rig.arranger->deleteClip(&top, true);
    EXPECT_EQ(rig.arranger->findClip(QString::fromStdString(clip.name())), nullptr);
}

// Two groups that hold each other, as they would stand should a chain of
// clips that goes round get past the joins, and a MIDI clip in the first:
// every walk down from them (the engine's as they join, an offset handed
// down, the clips to export, a copy, a deletion) ends. (Walked for good,
// each ran the thread out of stack; in a child process first, so that one
// that does fails this test by name.)
TEST_F(ClipKinds, EveryWalkDownGroupsThatHoldEachOtherEnds)
{
    struct Loop
    {
        qel::refptr<CompoundClipController> a, b;
        qel::refptr<ClipController> clip;
    };
    const auto makeLoop = [this] {
        Loop loop{&group(), &group(), &make("DSPClip")};
        rig.setNumberOf(*loop.clip, "Length", 8.0);
        for (CompoundClipController* g : {loop.a.get(), loop.b.get()})
            rig.setNumberOf(*g, "LoopedLength", 8.0);
        join(*loop.clip, *loop.a);
        // Past the joins, which refuse it.
        loop.a->addChildClip(loop.b.get());
        loop.b->addChildClip(loop.a.get());
        rig.conductor->runAudioQueue();
        return loop;
    };
    /// What the walks leave: the clip's offset, the clips to export, the copy.
    struct Walked
    {
        double offset;
        size_t leaves;
        ClipController* copy;
    };
    const auto walkDown = [this](Loop& loop) {
        loop.a->setPlayPositionOffset(nullptr, 2.0);
        const double offset = rig.numberOf(*loop.clip, "PlayPositionOffset");
        const size_t leaves = CompoundClipController::leafClipsOf(loop.a.get()).size();
        loop.b->midiMessages();
        bool ok = false;
        int size = 0;
        loop.a->exportMidi(&ok, &size, 120.0, 4.0, 4.0, 0.0);
        ClipController* copy = factory().cloneClip(loop.a.get());
        rig.arranger->deleteClip(loop.a.get(), true);
        return Walked{offset, leaves, copy};
    };
    ASSERT_EXIT(
        {
            // A copy that went on for good would make clips until the
            // memory ran out: ended long before that.
            int made = 0;
            QObject::connect(rig.arranger.get(), &SongArrangerController::createdClip, [&made](ClipController*) {
                if (++made > 10 * 3 * ClipController::kMostNesting) {
                    std::fputs("the copy made clips for good\n", stderr);
                    std::_Exit(1);
                }
            });
            Loop loop = makeLoop();
            walkDown(loop);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << "a walk went on for good";

    Loop loop = makeLoop();
    const Walked walked = walkDown(loop);
    EXPECT_EQ(walked.offset, 2.0);
    EXPECT_GE(walked.leaves, 1u);
    EXPECT_LE(walked.leaves, size_t(ClipController::kMostNesting)) << "the clip is listed once per level at most";
    EXPECT_NE(walked.copy, nullptr);
    for (const ClipController* clip : {static_cast<ClipController*>(loop.a.get()),
                                       static_cast<ClipController*>(loop.b.get()), loop.clip.get()})
        EXPECT_EQ(rig.arranger->findClip(QString::fromStdString(clip->name())), nullptr) << "not deleted";
    // Each held by the other, their engine clips too, also by the lists the
    // audio thread walked: both let go, the audio thread takes the new
    // lists, and the next edit frees the old ones; else none is ever freed.
    loop.a->removeChildClip(loop.b.get());
    loop.b->removeChildClip(loop.a.get());
    rig.conductor->runAudioQueue();
    for (CompoundClipController* g : {loop.a.get(), loop.b.get()})
        g->engineClip()->silence(0);
    loop.a->removeChildClip(loop.clip.get());
    loop.b->addChildClip(loop.clip.get());
}

TEST_F(ClipKinds, ALeavingMembersEngineClipLivesUntilItsRemovalRan)
{
    CompoundClipController& g = group();
    qel::refptr<ClipController> clip(&make("DSPClip"));
    join(*clip, g);
    rig.conductor->runAudioQueue();
    qel::weakptr<VEXAClip> engine(clip->engineClip());
    // The arranger lets go first; the group holds the last reference.
    rig.arranger->removeClipController(clip.get(), false);
    ClipController* member = clip.get();
    clip = nullptr;
    g.removeChildClip(member);
    EXPECT_TRUE(engine.lock()) << "the posted removal holds it";
    rig.conductor->runAudioQueue();
    EXPECT_TRUE(static_cast<VEXACompoundClip*>(g.engineClip())->children().empty());
}

TEST_F(ClipKinds, PlayingIsHandedToTheMembersThatHaveAPlayState)
{
    CompoundClipController& g = group();
    ClipController& a = make("DSPClip");
    ClipController& b = make("DSPClip");
    join(a, g);
    join(b, g);
    qel::refptr<Property> play = rig.map->createProperty(
        a.path() + "/Play", TwoStateTranslator::createInitialState(false, false, "", ""), true);
    g.setPlaying(true);
    EXPECT_TRUE(g.isPlaying());
    EXPECT_TRUE(isOn(play.get()));
    EXPECT_FALSE(rig.map->hasProperty((b.path() + "/Play").c_str())) << "none made";
}

} // namespace
