// The piano roll's model on a real MIDI clip: the records as notes and back
// (other kinds in place, ids kept, the buffer never sorted under its other
// holders), drawing with the clip range widened to whole bars, selection as
// undo steps matched by id, and the tables of moving, lengths, velocities,
// copying, deleting and quantising; every edit undone byte for byte.

#include "PianoRollRig.h"

#include "TestSupport/MessageCapture.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <thread>

namespace {

using pianoroll::note;
using pianoroll::record;
using pianoroll::Rig;

// The ids in ascending order, so that comparisons do not depend on the order in which the model
// holds its items.
QList<int> ids(const PianoRollSceneModel& model)
{
    QList<int> result;
    for (const NoteModelItem* item : model.notes())
        result << item->noteId();
    std::sort(result.begin(), result.end());
    return result;
}

// Compares the whole record as raw memory, which is stricter than comparing fields: a record that
// was rebuilt with one differing byte fails.
bool sameBytes(const NoteEvent& a, const NoteEvent& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Deselects whatever is selected before it selects the given ids, so the result does not depend on
// the selection a test had before.
void selectOnly(Rig& r, const QList<int>& which)
{
    r.model->applySelection(r.model->selectedNoteIds(true), false);
    r.model->applySelection(which, true);
}

TEST(PianoRollModel, OtherKindsAreNotShownAndKeepTheirPlaceWhenNotesAreRewritten)
{
    Rig r;
    const NoteEvent bend = NoteEvent::makePitchBend(1.5, 0x10, 0x40);
    // makePitchBend is given no id here, so the copy gets one by hand; the check below then also
    // covers the id of a record that is not a note.
    NoteEvent change = bend;
    change.recordId = 9;
    r.setEvents({note(1, 0.0, 1.0, 60), change, note(2, 2.0, 3.0, 64)});
    EXPECT_EQ(r.model->notes().size(), 2);
    EXPECT_EQ(r.model->notesCount(), 2);

    // Only note 1 moves, so the bend and note 2 must come through the rewrite of the buffer
    // unchanged.
    selectOnly(r, {1});
    r.model->moveSelectedBy(0.0, 2.0);
    const std::vector<NoteEvent> after = r.events();
    // The size is asserted first because the checks below index the three records.
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[0].note, 62);
    EXPECT_TRUE(sameBytes(after[1], change)) << "the bend stays second, byte for byte";
    EXPECT_TRUE(sameBytes(after[2], note(2, 2.0, 3.0, 64)));
}

TEST(PianoRollModel, IdsComeInAnyOrderAndTheSharedBufferIsNeverSortedInPlace)
{
    // The model stays unbound until the events are written and a snapshot is held, so its very
    // first read of the buffer happens under another holder.
    Rig r(false);
    r.setEvents({note(7, 0.0, 1.0, 67), note(3, 1.0, 2.0, 63), note(5, 2.0, 3.0, 65)});
    // A holder of the same value, as the undo stack's snapshot is.
    const State held = r.clipState("Events")->copyState();
    // QByteArray copies the bytes here, so a sort made inside the held buffer would show up as a
    // difference from this copy.
    const QByteArray before(held.data(), held.size());
    r.model->setVexa(&r.root);

    EXPECT_EQ(ids(*r.model), (QList<int>{3, 5, 7}));
    // The next id is one above the highest in use, 7 + 1, and not the number of notes.
    EXPECT_EQ(r.model->nextNoteId(), 8);
    EXPECT_EQ(r.model->findNoteById(3)->y(), 63.0);
    // The argument is an index and not an id: in id order 3, 5, 7 the pitches are 63, 65, 67, so
    // index 0 gives 63 and index 5 is out of range and gives -1.
    EXPECT_EQ(r.model->getNotePitch(0), 63) << "queries count in id order";
    EXPECT_EQ(r.model->getNotePitch(2), 67);
    EXPECT_EQ(r.model->getNotePitch(5), -1);
    EXPECT_EQ(QByteArray(held.data(), held.size()), before) << "the held value did not change";
    EXPECT_EQ(r.eventBytes(), before) << "nor did the property's";
}

TEST(PianoRollModel, RecordsThatShareAnIdAreEachShownAndTheFirstEditGivesThemIdsOfTheirOwn)
{
    // As a writer that numbers nothing leaves them: every note id 0, and
    // one note numbered by the recorder.
    Rig r;
    // Three of the four records share id 0. Matching by stored id alone could not tell them apart,
    // so their times and pitches identify them in the checks.
    const std::vector<NoteEvent> shared = {note(0, 0.0, 0.9, 57), note(0, 1.0, 1.9, 60), note(4, 1.5, 2.0, 72),
                                           note(0, 2.0, 2.9, 64)};
    r.setEvents(shared);
    PianoRollSceneModel& m = *r.model;
    ASSERT_EQ(m.notes().size(), 4);
    EXPECT_EQ(m.notesCount(), 4);
    for (const NoteEvent& e : shared)
        EXPECT_GE(m.noteAt(e.time + 0.1, e.note), 0) << "the note at pitch " << e.note << " is drawn";
    EXPECT_EQ(r.events().size(), 4u) << "showing them writes nothing";

    // The same buffer again (an undo elsewhere): each note keeps its item.
    const int third = m.noteAt(2.1, 64);
    // The id the model gave the fourth record is kept here and must survive the same records being
    // written again, along with its selection.
    selectOnly(r, {third});
    r.setEvents(std::vector<NoteEvent>(shared));
    EXPECT_EQ(m.noteAt(2.1, 64), third);
    EXPECT_EQ(m.selectedNoteIds(true), (QList<int>{third}));

    // An edit of one stores every note, each under an id of its own, in
    // buffer order; the moved one moved, the others where they were.
    const QByteArray before = r.eventBytes();
    // The first edit is where the ids the model handed out reach the buffer. The selected note
    // goes from pitch 64 to 66.
    m.moveSelectedBy(0.0, 2.0);
    const std::vector<NoteEvent> after = r.events();
    ASSERT_EQ(after.size(), 4u);
    // A set drops duplicates, so a size of 4 proves that the four stored ids differ.
    QSet<uint32_t> unique;
    for (const NoteEvent& e : after)
        unique.insert(e.recordId);
    EXPECT_EQ(unique.size(), 4);
    EXPECT_EQ(after[0].note, 57);
    EXPECT_EQ(after[1].note, 60);
    EXPECT_EQ(after[2].note, 72);
    EXPECT_EQ(after[3].note, 66);
    // The stored id is the one the model already showed, so an id held from before the edit still
    // finds the same note.
    EXPECT_EQ(after[3].recordId, uint32_t(third));
    EXPECT_EQ(m.notes().size(), 4);
    r.undo().undo();
    EXPECT_EQ(r.eventBytes(), before) << "one undo step gives the shared ids back";
    EXPECT_EQ(m.notes().size(), 4);
}

TEST(PianoRollModel, AnEmptyBufferClearsTheNotesAndNoStateLeavesThem)
{
    Rig r;
    r.setEvents({note(1, 0.0, 1.0, 60), note(2, 1.0, 2.0, 62)});
    ASSERT_EQ(r.model->notes().size(), 2);
    // The spy is created after the first write, so it counts only the signal that the clearing
    // sends.
    QSignalSpy counted(r.model.get(), &PianoRollSceneModel::notesCountChanged);
    r.setEvents({});
    EXPECT_TRUE(r.model->notes().isEmpty());
    EXPECT_EQ(r.model->notesCount(), 0);
    EXPECT_EQ(counted.count(), 1);
    // With no notes left, index 0 is out of range and the query answers -1 instead of reading an
    // item.
    EXPECT_EQ(r.model->getNoteStart(0), -1);
}

TEST(PianoRollModel, RecordsNoMidiMessageCarriesNeverReachTheRollAndAReversedNoteShowsWithNoLength)
{
    Rig r;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The end lies one beat before the start. The record is kept like this in the clip, and only
    // its display changes.
    const NoteEvent reversed = note(2, 4.0, 3.0, 64);
    // The clip leaves out what no MIDI message carries as it arrives (a
    // start of no number, a pitch of 300): the roll shows the rest.
    r.setEvents({note(1, nan, 1.0, 60), reversed, note(3, 1.0, 2.0, 300, 500), note(4, 2.0, 3.0, 50)});
    EXPECT_EQ(ids(*r.model), (QList<int>{2, 4}));
    // The shown length is held at zero, where 3.0 - 4.0 would give -1.
    EXPECT_EQ(r.model->findNoteById(2)->noteLength(), 0.0) << "a reversed note shows with no length";

    // Editing another note rewrites only that one.
    selectOnly(r, {4});
    // Note 4 goes from 2.0 to 3.0. The reversed record must keep its bytes, which shows that the
    // zero length on display is not written back.
    r.model->moveSelectedBy(1.0, 0.0);
    const std::vector<NoteEvent> after = r.events();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_TRUE(sameBytes(after[0], reversed));
    EXPECT_EQ(after[1].time, 3.0);
}

TEST(PianoRollModel, TrailingBytesGiveTheWholeRecordsAndAWarning)
{
    Rig r;
    std::vector<NoteEvent> two = {note(1, 0.0, 1.0, 60), note(2, 1.0, 2.0, 62)};
    // The buffer is built by hand from whole records, so that an incomplete one can follow them.
    QByteArray bytes(reinterpret_cast<const char*>(two.data()), int(two.size() * sizeof(NoteEvent)));
    bytes.append("xyz", 3);
    varnel::test::MessageCapture log;
    // Written straight to the property and not through setEvents, which takes whole records and
    // could not produce three stray bytes.
    r.clipState("Events")->setState(BufferTranslator::createInitialState(0, bytes.constData(), bytes.size()), true);
    EXPECT_EQ(r.model->notes().size(), 2);
    EXPECT_EQ(r.model->notesCount(), 2);
    // One warning that gives the number of left-over bytes; the two whole records before them are
    // still shown.
    EXPECT_EQ(log.matching({"3 bytes"}).size(), 1) << log.messages().join('\n').toStdString();
}

TEST(PianoRollModel, DrawingStoresTheNoteAndWidensTheClipToWholeBarsWithPushClipsOnMeanwhile)
{
    struct Case
    {
        double start;
        double expectedEnd;
    };
    // In bars of four beats, a note from 3.0 to 4.0 just fits and the end stays at 4.0. One from
    // 3.5 to 4.5 passes it, so the end goes to the next bar line, 8.0.
    for (const Case& c : {Case{3.0, 4.0}, Case{3.5, 8.0}}) {
        Rig r;
        controllers::setNumber(r.clipState("StartBeat"), 0.0);
        controllers::setNumber(r.clipState("EndBeat"), 4.0);
        controllers::setNumber(r.clipState("Length"), 4.0);
        std::vector<bool> pushWhileWritten;
        // Notes the value of "PushClips" at the moment "EndBeat" changes; reading it after the
        // edit would only show the value that was put back.
        struct Watch : Property::Observer
        {
            Property* push = nullptr;
            std::vector<bool>* log = nullptr;
            void stateChanged(Property*) override { log->push_back(controllers::isOn(push)); }
        } watch;
        watch.push = r.clipState("PushClips");
        watch.log = &pushWhileWritten;
        r.clipState("EndBeat")->addObserver(&watch, false);

        r.model->startCreatingNote(60, c.start, 1.0);
        EXPECT_TRUE(r.model->creatingNote());
        EXPECT_TRUE(r.events().empty()) << "not stored while drawn";
        r.model->finishCreatingNote();
        EXPECT_FALSE(r.model->creatingNote());
        // The observer must be removed before the end of this pass: it is declared after the rig
        // and so is destroyed before it, and the property would be left with a dangling pointer.
        r.clipState("EndBeat")->removeObserver(&watch);

        const std::vector<NoteEvent> stored = r.events();
        ASSERT_EQ(stored.size(), 1u);
        // The clip was empty, so the first drawn note gets id 0, and the next id is 1. The drawn
        // note has velocity 100.
        EXPECT_TRUE(sameBytes(stored[0], note(0, c.start, c.start + 1.0, 60, 100)));
        EXPECT_EQ(controllers::number(r.clipState("EndBeat")), c.expectedEnd);
        // The range is written once, with the flag on, when the note passes the end. It is not
        // written at all when the note fits.
        EXPECT_EQ(pushWhileWritten, c.expectedEnd == 4.0 ? std::vector<bool>{} : std::vector<bool>{true});
        EXPECT_FALSE(controllers::isOn(r.clipState("PushClips"))) << "back to its former value";
        EXPECT_EQ(r.model->notes().size(), 1);
        EXPECT_EQ(r.model->nextNoteId(), 1);
    }
}

// A trimmed clip keeps the length the trim gave it while notes are drawn
// inside it, and the notes play where they lie (the content covers them);
// only a note past its end makes it longer, to whole bars, the content
// and the played length agreeing. In 4/4; every clip starts with one bar
// of content. A note drawn in bar 2 of a clip trimmed to 4 bars once made
// it 8 bars long, one in bar 3 then 12.
TEST(PianoRollModel, ANoteDrawnInsideATrimmedClipKeepsItsLengthOnlyOnePastTheEndExtendsIt)
{
    // The three inputs are applied in the order of the fields, content, trim and then notes, since
    // writing the content's end also sets the played length.
    struct Case
    {
        const char* what;
        double content;  // "EndBeat" before the trim
        double trim;     // "LoopedLength" the trim writes
        std::vector<double> noteStarts;  // a beat long each, in this order
        double played;   // "LoopedLength" afterwards
        double length;   // "Length" afterwards
    };
    // In bar 2, a note from 4.0 to 5.0 passes the content of 4 but not the trim of 16, so the
    // content grows to 16 and not just to 8. Past a shorter trim, a note from 9.0 to 10.0 passes
    // 8, so the played length becomes 12 and the content comes down from 16 to 12 to agree with
    // it.
    const Case cases[] = {
        {"in the looped bar 1", 4, 16, {0.5}, 16, 4},
        {"in bar 2", 4, 16, {4.0}, 16, 16},
        {"in bar 2, then bar 3", 4, 16, {4.5, 8.5}, 16, 16},
        {"ending on the last beat", 4, 16, {15.0}, 16, 16},
        {"past the end", 4, 16, {15.5}, 20, 20},
        {"in bar 6", 4, 16, {21.0}, 24, 24},
        {"inside, then past the end", 4, 8, {5.0, 9.0}, 12, 12},
        {"untrimmed, in bar 2", 4, 4, {5.0}, 8, 8},
        {"trimmed shorter than its content", 16, 8, {1.0}, 8, 16},
        {"past a shorter trim, inside the content", 16, 8, {9.0}, 12, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig r;
        r.rig.setNumberOf(*r.clip, "StartBeat", 0.0);
        r.rig.setNumberOf(*r.clip, "EndBeat", c.content);
        // Before the trim the played length follows the content. The trim has to be written after
        // "EndBeat" or this step would replace it.
        ASSERT_EQ(r.rig.numberOf(*r.clip, "LoopedLength"), c.content);
        r.rig.setNumberOf(*r.clip, "LoopedLength", c.trim);
        // Each note is finished before the next one starts, so the second is judged against the
        // range the first left behind.
        for (double start : c.noteStarts) {
            r.model->startCreatingNote(60, start, 1.0);
            r.model->finishCreatingNote();
        }
        EXPECT_EQ(r.rig.numberOf(*r.clip, "LoopedLength"), c.played);
        EXPECT_EQ(r.rig.numberOf(*r.clip, "Length"), c.length);
        // "Length" and the two ends of the content must agree after the edit, whichever of them
        // the edit changed.
        EXPECT_EQ(r.rig.numberOf(*r.clip, "EndBeat") - r.rig.numberOf(*r.clip, "StartBeat"), c.length);
        // Every note lies inside the content, which plays it.
        for (const NoteEvent& e : r.events())
            EXPECT_LE(e.endTime, r.rig.numberOf(*r.clip, "EndBeat")) << e.time;
        EXPECT_FALSE(controllers::isOn(r.clipState("PushClips")));
    }
}

// The same for notes moved: into bar 3 of a clip trimmed to 4 bars they
// keep its length; past its end they extend it.
TEST(PianoRollModel, NotesMovedInsideATrimmedClipKeepItsLength)
{
    // The note from 1.0 to 2.0 ends at 10.0 after a move by 8, inside the 16 beats. A move by 15
    // puts its end at 17.0, which widens the clip to the next bar line at 20.
    for (const double by : {8.0, 15.0}) {
        SCOPED_TRACE(by);
        Rig r;
        r.rig.setNumberOf(*r.clip, "EndBeat", 4.0);
        r.rig.setNumberOf(*r.clip, "LoopedLength", 16.0);
        r.setEvents({note(1, 1.0, 2.0, 60)});
        r.model->selectAllNotes();
        r.model->moveSelectedBy(by, 0.0);
        const double played = by == 8.0 ? 16.0 : 20.0;
        EXPECT_EQ(r.rig.numberOf(*r.clip, "LoopedLength"), played);
        // Content and played length are equal in both cases, since the moved note lies past the
        // one bar of content the clip had.
        EXPECT_EQ(r.rig.numberOf(*r.clip, "Length"), played);
    }
}

TEST(PianoRollModel, ANoteOfNoLengthIsNotDrawn)
{
    Rig r;
    // A zero length still opens the gesture, so the finish is needed to close it even though there
    // is no note to store.
    r.model->startCreatingNote(60, 3.0, 0.0);
    EXPECT_TRUE(r.model->creatingNote());
    EXPECT_TRUE(r.model->notes().isEmpty());
    r.model->finishCreatingNote();
    EXPECT_FALSE(r.model->creatingNote());
    EXPECT_TRUE(r.events().empty());
}

TEST(PianoRollModel, BarLengthFollowsTheSignature)
{
    Rig r;
    struct Case
    {
        const char* signature;
        double beats;
    };
    // The length is counted in quarter notes, numerator * 4 / denominator: 6/8 gives 6 * 4 / 8 = 3
    // and 12/8 gives 6.
    for (const Case& c : {Case{"4/4", 4.0}, Case{"6/8", 3.0}, Case{"12/8", 6.0}, Case{"3/4", 3.0}}) {
        r.rig.setSignature(c.signature);
        EXPECT_EQ(r.model->barLength(), c.beats) << c.signature;
    }
}

TEST(PianoRollModel, TheRepeatsAreTheContentsNotesAgainEveryLoopCutWhereTheClipStops)
{
    // A one-bar clip of three-four stretched to nearly four bars.
    Rig r;
    r.rig.setSignature("3/4");
    controllers::setNumber(r.clipState("StartBeat"), 0.0);
    controllers::setNumber(r.clipState("EndBeat"), 3.0);
    controllers::setNumber(r.clipState("Length"), 3.0);
    QSignalSpy ranged(r.model.get(), &PianoRollSceneModel::clipRangeChanged);
    controllers::setNumber(r.clipState("LoopedLength"), 11.75);
    // At least one signal, as the number sent for one change is not part of the rule.
    EXPECT_GE(ranged.count(), 1);
    // One note past the content's end, which never sounds.
    r.setEvents({note(1, 0.0, 1.0, 60), note(2, 2.5, 3.5, 67), note(3, 4.0, 5.0, 72)});
    PianoRollSceneModel& m = *r.model;
    EXPECT_EQ(m.barLength(), 3.0);
    EXPECT_EQ(m.contentStart(), 0.0);
    EXPECT_EQ(m.loopLength(), 3.0);
    EXPECT_EQ(m.playedLength(), 11.75);
    // The end and the middle pitch take in the silent note 3 too: it ends at 5.0, and the middle
    // lies halfway between the lowest and highest pitch, (60 + 72) / 2 = 66.
    EXPECT_EQ(m.notesEnd(), 5.0);
    EXPECT_EQ(m.middlePitch(), 66.0);

    QList<QRectF> got;
    for (const QVariant& v : m.repeatedNotes())
        got << v.toRectF();
    // Each rectangle is start, pitch, length and a height of one pitch. The repeats are offset by
    // 3, 6 and 9; the first pass is not listed. Note 2 crosses the loop's end at full length, 5.5
    // to 6.5, and only the last one is cut, to 11.75 - 11.5 = 0.25. Note 3 starts at 4.0, past the
    // content, and has no repeats.
    const QList<QRectF> expected = {QRectF(3.0, 60, 1.0, 1), QRectF(5.5, 67, 1.0, 1), QRectF(6.0, 60, 1.0, 1),
                                    QRectF(8.5, 67, 1.0, 1), QRectF(9.0, 60, 1.0, 1), QRectF(11.5, 67, 0.25, 1)};
    EXPECT_EQ(got, expected);

    // A clip that plays its content once repeats nothing; an empty one
    // opens on C4.
    controllers::setNumber(r.clipState("LoopedLength"), 3.0);
    // With a played length of 3.0 equal to the loop, no second pass begins.
    EXPECT_TRUE(m.repeatedNotes().isEmpty());
    r.setEvents({});
    EXPECT_EQ(m.middlePitch(), 60.0);
}

TEST(PianoRollModel, ClicksShiftClicksAndTheRubberBandAreSelectionSteps)
{
    Rig r;
    r.setEvents({note(1, 0.0, 1.0, 60), note(2, 1.0, 2.0, 62), note(3, 2.0, 3.0, 64)});
    const int base = r.undo().count();
    // The selection expected after the action, and how many undo steps the action adds. The rows
    // build on one another, so their order matters.
    struct Step
    {
        const char* what;
        std::function<void()> act;
        QList<int> selected;
        int steps;
    };
    PianoRollSceneModel& m = *r.model;
    // Clicking the selected note or clearing an empty selection adds no step, while selecting all
    // a second time does add one although the selection stays the same.
    const Step steps[] = {
        {"click 1", [&] { m.selectNote(1, 0); }, {1}, 1},
        {"click 1 again", [&] { m.selectNote(1, 0); }, {1}, 0},
        {"shift-click 2", [&] { m.selectNote(2, Qt::ShiftModifier); }, {1, 2}, 1},
        {"shift-click 1", [&] { m.selectNote(1, Qt::ShiftModifier); }, {2}, 1},
        {"click 3", [&] { m.selectNote(3, 0); }, {3}, 1},
        {"select all", [&] { m.selectAllNotes(); }, {1, 2, 3}, 1},
        {"select all again", [&] { m.selectAllNotes(); }, {1, 2, 3}, 1},
        {"clear", [&] { m.clearSelection(); }, {}, 1},
        {"clear again", [&] { m.clearSelection(); }, {}, 0},
        {"band over 1 and 2",
         [&] {
             m.startSelectNotesInRect();
             // The corners are beat and pitch. The band from beat 0.5 to 1.5 and pitch 59.5 to
             // 63.0 touches notes 1 and 2 and ends before note 3, which starts at beat 2.0.
             m.selectNotesInRect(QPointF(0.5, 59.5), QPointF(1.5, 63.0), 0);
             m.finishSelectingNotesInRect();
         },
         {1, 2},
         1},
        {"inverting band over 2, moved away and back",
         [&] {
             m.startSelectNotesInRect();
             // The inversion is worked out from the selection at the start of the band, {1, 2},
             // and not from the last preview. Over note 2 it gives {1}, away from it {1, 2} again,
             // and back over it {1}, all as one step.
             m.selectNotesInRect(QPointF(1.2, 62.2), QPointF(1.4, 62.6), 0, true);
             EXPECT_EQ(m.selectedNoteIds(true), (QList<int>{1}));
             m.selectNotesInRect(QPointF(5.0, 62.2), QPointF(6.0, 62.6), 0, true);
             EXPECT_EQ(m.selectedNoteIds(true), (QList<int>{1, 2}));
             m.selectNotesInRect(QPointF(1.2, 62.2), QPointF(1.4, 62.6), 0, true);
             m.finishSelectingNotesInRect();
         },
         {1},
         1},
        {"band over nothing", [&] {
             m.startSelectNotesInRect();
             m.selectNotesInRect(QPointF(9.0, 10.0), QPointF(10.0, 11.0), 0);
             m.finishSelectingNotesInRect();
         },
         {1},
         0},
    };
    // A running total, so a row that adds a step too many or too few is caught at that row.
    int expectedCount = base;
    for (const Step& step : steps) {
        step.act();
        expectedCount += step.steps;
        EXPECT_EQ(m.selectedNoteIds(true), step.selected) << step.what;
        EXPECT_EQ(r.undo().count(), expectedCount) << step.what;
        if (step.steps)
            EXPECT_EQ(r.undo().text(r.undo().count() - 1), "Selection") << step.what;
    }
    // Undo walks back through the selections.
    r.undo().undo();
    // The band over nothing added no step, so the newest one is the inverting band, and undoing it
    // gives back the selection from before it.
    EXPECT_EQ(m.selectedNoteIds(true), (QList<int>{1, 2}));
}

TEST(PianoRollModel, TheSelectionStaysWithItsNoteWhenAnUndoTakesAnotherNoteAway)
{
    Rig r;
    r.setEvents({note(5, 1.0, 2.0, 65), note(7, 2.0, 3.0, 67)});
    r.model->selectNote(5, 0);
    // Note 3 comes (one step), and an undo takes it away again.
    r.setEvents({note(5, 1.0, 2.0, 65), note(7, 2.0, 3.0, 67), note(3, 0.0, 1.0, 63)});
    // Note 3 has the lowest id and the earliest start, so a selection remembered by position would
    // slide to another note when it comes or goes.
    EXPECT_EQ(r.model->selectedNoteIds(true), (QList<int>{5}));
    r.undo().undo();
    // Adding note 3 was one undo step, so a single undo leaves notes 5 and 7.
    ASSERT_EQ(ids(*r.model), (QList<int>{5, 7}));
    EXPECT_EQ(r.model->selectedNoteIds(true), (QList<int>{5}));
    EXPECT_EQ(r.model->findNoteById(5)->y(), 65.0);
    // Delete removes the note the user selected, nothing else.
    r.model->removeSelectedNotes();
    ASSERT_EQ(r.events().size(), 1u);
    EXPECT_EQ(r.events()[0].recordId, 7u);
}

TEST(PianoRollModel, MovingIsClampedToThePitchRangeAndTheClipStart)
{
    struct Case
    {
        double dx, dy;
        double expectedDx, expectedDy;
    };
    // The limit applies to the selection as a whole, so the notes keep their distances. The note
    // at 120 allows 7 up to 127, the one at 60 allows 60 down to 0, and the start at 2.0 allows
    // two beats to the left.
    for (const Case& c : {Case{0.0, 10.0, 0.0, 7.0}, Case{-10.0, 0.0, -2.0, 0.0}, Case{0.0, -200.0, 0.0, -60.0},
                          Case{1.5, 2.0, 1.5, 2.0}}) {
        Rig r;
        r.setEvents({note(1, 2.0, 3.0, 120), note(2, 4.0, 5.0, 60)});
        r.model->selectAllNotes();
        // The gesture starts away from the notes to show that only the distance from this point
        // counts, not the position itself.
        r.model->startMovingSelected(10.0, 50.0);
        r.model->moveSelected(10.0 + c.dx, 50.0 + c.dy, 0.0, 0);
        r.model->finishMovingSelected();
        const std::vector<NoteEvent> e = r.events();
        ASSERT_EQ(e.size(), 2u);
        EXPECT_EQ(e[0].time, 2.0 + c.expectedDx) << c.dx << "," << c.dy;
        EXPECT_EQ(e[0].note, 120 + int(c.expectedDy));
        EXPECT_EQ(e[1].time, 4.0 + c.expectedDx);
        EXPECT_EQ(e[1].note, 60 + int(c.expectedDy));
    }
}

TEST(PianoRollModel, AMoveIsOneUndoStepThatRestoresTheEventsByteForByte)
{
    Rig r;
    r.setEvents({note(1, 0.0, 1.0, 60, 90), note(2, 1.0, 2.0, 62, 80), note(3, 2.5, 3.0, 64, 70)});
    r.model->selectNote(2, 0);
    r.model->selectNote(3, Qt::ShiftModifier);
    const QByteArray before = r.eventBytes();
    const int count = r.undo().count();
    r.model->startMovingSelected(0.0, 0.0);
    // Each call gives the distance from the start of the drag and does not add to the one before.
    // The last call sets 1.25 beats and 5 pitches, so note 2 ends at 62 + 5 = 67.
    for (int step = 1; step <= 5; ++step)
        r.model->moveSelected(0.25 * step, double(step), 0.0, 0);
    EXPECT_EQ(r.eventBytes(), before) << "nothing is written during the drag";
    r.model->finishMovingSelected();
    EXPECT_EQ(r.undo().macroDepth(), 0);
    ASSERT_EQ(r.undo().count(), count + 1);
    // The count taken before the drag is also the index of the one step the drag added.
    EXPECT_EQ(r.undo().text(count), "Moving notes");
    EXPECT_EQ(r.events()[1].note, 67);
    EXPECT_NE(r.eventBytes(), before);
    r.undo().undo();
    // The comparison covers the whole buffer, so ids, order and velocities have to come back as
    // well as times and pitches.
    EXPECT_EQ(r.eventBytes(), before);
    EXPECT_EQ(r.model->findNoteById(2)->y(), 62.0);
    EXPECT_EQ(r.model->selectedNoteIds(true), (QList<int>{2, 3})) << "still selected";
}

TEST(PianoRollModel, CopiesKeepTheirVelocity)
{
    Rig r;
    r.setEvents({note(1, 0.0, 1.0, 60, 87), note(2, 1.0, 2.0, 62, 40)});
    r.model->selectAllNotes();
    r.model->copySelected();
    std::vector<NoteEvent> e = r.events();
    // The copies follow the two existing records at the same times, so indexes 2 and 3 are the
    // copies of notes 1 and 2.
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e[2].recordId, 3u) << "a new id";
    EXPECT_EQ(e[2].velocity, 87);
    EXPECT_EQ(e[3].velocity, 40);
    EXPECT_EQ(e[2].time, 0.0);
    EXPECT_EQ(r.model->selectedNoteIds(true), (QList<int>{1, 2})) << "the copied notes stay selected";

    // Copies left behind by a drag keep it too.
    Rig d;
    d.setEvents({note(1, 0.0, 1.0, 60, 87)});
    d.model->selectAllNotes();
    d.model->startMovingSelected(0.0, 60.0);
    // The copy stays where the drag began while note 1 moves on: the buffer ends with note 1 at
    // 2.0 and the copy at 0.0. Note 1 also keeps the selection.
    d.model->copyWhileMoving();
    d.model->moveSelected(2.0, 60.0, 0.0, 0);
    d.model->finishMovingSelected();
    e = d.events();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].time, 2.0);
    EXPECT_EQ(e[1].time, 0.0);
    EXPECT_EQ(e[1].velocity, 87);
    EXPECT_EQ(d.model->selectedNoteIds(true), (QList<int>{1}));
}

TEST(PianoRollModel, AFinishWithoutMovementDropsTheCopiesWritesNothingAndClosesItsMacro)
{
    Rig r;
    r.setEvents({note(1, 0.0, 1.0, 60)});
    r.model->selectAllNotes();
    const QByteArray before = r.eventBytes();
    const int count = r.undo().count();
    r.model->startMovingSelected(0.0, 0.0);
    r.model->copyWhileMoving();
    // The copy exists only in the scene at this point; the buffer would receive it at a finish
    // that follows a movement.
    EXPECT_EQ(r.model->notes().size(), 2);
    r.model->finishMovingSelected();
    EXPECT_EQ(r.model->notes().size(), 1);
    EXPECT_EQ(r.eventBytes(), before);
    EXPECT_EQ(r.undo().macroDepth(), 0);
    // The limit accepts both outcomes, no step or one step for the closed macro, because only the
    // balance of the macros and the unchanged bytes matter here.
    EXPECT_LE(r.undo().count(), count + 1);
}

TEST(PianoRollModel, AFinishWithoutItsStartClosesNoOtherMacro)
{
    Rig r;
    r.setEvents({note(1, 0.0, 1.0, 60)});
    r.undo().beginMacro("Someone else's");
    // No gesture is open in the model, so this finish must leave alone the macro that was opened
    // directly on the stack.
    r.model->finishMovingSelected();
    EXPECT_EQ(r.undo().macroDepth(), 1);
    r.undo().endMacro();

    // A second start closes the first gesture's macro before it opens one.
    r.model->selectAllNotes();
    r.model->startMovingSelected(0.0, 0.0);
    r.model->startSelectedNotesLengthChange(0.0);
    // The depth is 1 and not 2: the start of the length change ended the move's macro first. One
    // finish is then enough, as it closes either kind of gesture.
    EXPECT_EQ(r.undo().macroDepth(), 1);
    r.model->finishMovingSelected();
    EXPECT_EQ(r.undo().macroDepth(), 0);

    // A model that goes mid-gesture leaves no macro open.
    r.model->startMovingSelected(0.0, 0.0);
    // Destroying the model has to close the macro, because the undo stack belongs to the rig and
    // lives on.
    r.model.reset();
    EXPECT_EQ(r.undo().macroDepth(), 0);
}

TEST(PianoRollModel, LengthsChangeAtEitherEndAndNeverReachZero)
{
    Rig r;
    r.setEvents({note(1, 1.0, 2.0, 60), note(2, 1.0, 3.0, 62)});
    r.model->selectAllNotes();
    const int count = r.undo().count();
    r.model->startSelectedNotesLengthChange(5.0);
    // The pointer started at 5.0, so 4.0 means one beat shorter and 3.5 below means 1.5 shorter,
    // both counted from the start of the gesture. Note 2, two beats long, ends up 0.5 long and so
    // ends at 1.5.
    r.model->changeSelectedNotesLength(4.0, 0.0);
    r.model->changeSelectedNotesLength(3.5, 0.0);
    r.model->finishMovingSelected();
    std::vector<NoteEvent> e = r.events();
    EXPECT_EQ(e[0].endTime, 2.0) << "a length of -0.5 leaves the note as it is";
    EXPECT_EQ(e[1].endTime, 1.5);
    EXPECT_EQ(r.undo().text(count), "Changing length of notes");

    r.model->startSelectedNotesLengthChange(1.0);
    // Here the start moves by 1.25 - 1.0 = 0.25 and the end stays, so note 2 shrinks to a quarter
    // of a beat.
    r.model->moveSelectedWithLengthChange(1.25, 0.0);
    r.model->finishMovingSelected();
    e = r.events();
    EXPECT_EQ(e[0].time, 1.25);
    EXPECT_EQ(e[0].endTime, 2.0) << "the end stays";
    EXPECT_EQ(e[1].time, 1.25);
    EXPECT_EQ(e[1].endTime, 1.5);
}

TEST(PianoRollModel, VelocitiesAreClampedAndWrittenAtTheFinish)
{
    Rig r;
    r.setEvents({note(1, 0.0, 1.0, 60, 110), note(2, 1.0, 2.0, 62, 10)});
    r.model->selectAllNotes();
    // Each velocity is clamped on its own: 110 + 30 stops at 127 and 10 + 30 gives 40.
    r.model->adjustVelocityOfSelectedNotes(30);
    EXPECT_EQ(r.model->findNoteById(1)->velocity(), 127);
    EXPECT_EQ(r.model->findNoteById(2)->velocity(), 40);
    EXPECT_EQ(r.events()[0].velocity, 110) << "not written before the finish";
    // The change applies to the clamped value, so note 1 goes from 127 to 27 and not back through
    // 110 + 30 to 40. Note 2 stops at 0.
    r.model->adjustVelocityOfSelectedNotes(-100);
    EXPECT_EQ(r.model->findNoteById(2)->velocity(), 0);
    // Setting a value outside 0 to 127 is ignored and not clamped, unlike an adjustment; 128 and
    // -1 both leave note 1 at 27.
    r.model->setVelocityOfSelectedNotes(128);
    EXPECT_EQ(r.model->findNoteById(1)->velocity(), 27);
    r.model->setVelocityOfSelectedNotes(-1);
    EXPECT_EQ(r.model->findNoteById(1)->velocity(), 27);
    // The finish writes the shown velocities to the clip, so the steps in between never touched
    // the buffer.
    r.model->setVelocitySelectedFinished();
    EXPECT_EQ(r.events()[0].velocity, 27);
    EXPECT_EQ(r.events()[1].velocity, 0);
}

TEST(PianoRollModel, DeletingSelectedNotesUndoesWithTheirSelection)
{
    Rig r;
    r.setEvents({note(1, 0.0, 1.0, 60), note(2, 1.0, 2.0, 62), note(3, 2.0, 3.0, 64)});
    r.model->selectNote(1, 0);
    r.model->selectNote(3, Qt::ShiftModifier);
    const QByteArray before = r.eventBytes();
    const int count = r.undo().count();
    r.model->removeSelectedNotes();
    ASSERT_EQ(r.events().size(), 1u);
    // The deletion of two notes is one step, and undoing it restores the records and selects both
    // notes again.
    EXPECT_EQ(r.undo().count(), count + 1);
    r.undo().undo();
    EXPECT_EQ(r.eventBytes(), before);
    EXPECT_EQ(r.model->selectedNoteIds(true), (QList<int>{1, 3}));

    r.model->removeNoteById(2);
    EXPECT_EQ(r.events().size(), 2u);
    // An id that no note has removes nothing and leaves the two records as they are.
    r.model->removeNoteById(42);
    EXPECT_EQ(r.events().size(), 2u);
}

// The expected records are listed in buffer order and compared by index, so the order in which the
// notes are stored counts too.
struct QuantiseCase
{
    const char* what;
    std::vector<NoteEvent> notes;
    QList<int> selected;
    bool quantLength;
    std::vector<NoteEvent> expected;
};

TEST(PianoRollModel, QuantisingSnapsStartsAndLengthsAndResolvesConflicts)
{
    // With a grid of 0.25, 1.13 is 4.52 steps and rounds to 5, so the start becomes 1.25 and the
    // length of 0.5 is kept. 1.125 is exactly 4.5 steps and goes up to 1.25. An empty selection
    // quantises the whole clip. Of two notes that land on 1.0 at one pitch, note 1 goes and note 2
    // stays; a selected note wins over an unselected one there.
    const QuantiseCase cases[] = {
        {"start to the nearest line", {note(1, 1.13, 1.63, 60)}, {}, false, {note(1, 1.25, 1.75, 60)}},
        {"length kept at least a grid step", {note(1, 1.0, 1.05, 60)}, {}, true, {note(1, 1.0, 1.25, 60)}},
        {"half-way goes later", {note(1, 1.125, 1.5, 60)}, {}, false, {note(1, 1.25, 1.625, 60)}},
        {"the older duplicate goes", {note(1, 1.0, 1.5, 60), note(2, 1.1, 1.6, 60)}, {}, false,
         {note(2, 1.0, 1.5, 60)}},
        {"only the selected note moves, and is cut where the other starts",
         {note(1, 1.05, 1.55, 60), note(2, 1.1, 1.6, 60)}, {1}, false, {note(1, 1.0, 1.1, 60), note(2, 1.1, 1.6, 60)}},
        {"a selected note landing on another keeps its place over it",
         {note(1, 1.0, 1.5, 60), note(2, 1.05, 1.55, 60)}, {2}, false, {note(2, 1.0, 1.5, 60)}},
        {"an overlap is cut", {note(1, 0.0, 2.0, 60), note(2, 1.0, 2.0, 60)}, {}, false,
         {note(1, 0.0, 1.0, 60), note(2, 1.0, 2.0, 60)}},
        {"other pitches do not conflict", {note(1, 0.0, 2.0, 60), note(2, 1.0, 2.0, 61)}, {}, false,
         {note(1, 0.0, 2.0, 60), note(2, 1.0, 2.0, 61)}},
    };
    for (const QuantiseCase& c : cases) {
        Rig r;
        // A snap level of 16 gives 4 / 16 = 0.25 beats. The level and the length option must be
        // set before the trigger, which runs at once.
        r.model->setSnapLevel(16.0);
        EXPECT_EQ(r.model->grid(), 0.25);
        r.model->setQuantLength(c.quantLength);
        r.setEvents(c.notes);
        // The rig is new and nothing is selected yet, so selecting the listed ids is enough and
        // nothing has to be deselected first.
        r.model->applySelection(c.selected, true);
        controllers::setOn(r.clipState("Quantize"), true);
        EXPECT_FALSE(controllers::isOn(r.clipState("Quantize"))) << c.what << ": the trigger is cleared";
        const std::vector<NoteEvent> got = r.events();
        ASSERT_EQ(got.size(), c.expected.size()) << c.what;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].recordId, c.expected[i].recordId) << c.what << " #" << i;
            // Rounding to the grid and adding the length back can leave a tiny error in the last
            // digits, so an exact comparison would be too strict here.
            EXPECT_DOUBLE_EQ(got[i].time, c.expected[i].time) << c.what << " #" << i;
            EXPECT_DOUBLE_EQ(got[i].endTime, c.expected[i].endTime) << c.what << " #" << i;
        }
    }
}

TEST(PianoRollModel, ASnapLevelOfZeroRefusesToQuantise)
{
    // The note starts off the grid at 1.13, so a quantise that ran by mistake would change the
    // bytes. A negative level is refused like zero.
    for (double level : {0.0, -4.0}) {
        Rig r;
        r.setEvents({note(1, 1.13, 1.63, 60)});
        const QByteArray before = r.eventBytes();
        r.model->setSnapLevel(level);
        varnel::test::MessageCapture log;
        controllers::setOn(r.clipState("Quantize"), true);
        EXPECT_EQ(r.eventBytes(), before);
        // The trigger is cleared even after a refusal, so setting it again is a new change and can
        // start another attempt.
        EXPECT_FALSE(controllers::isOn(r.clipState("Quantize")));
        EXPECT_EQ(log.matching({"Quantising refused"}).size(), 1);
    }
}

TEST(PianoRollModel, DestroyingTheModelKeepsTheUndoStack)
{
    Rig r;
    r.setEvents({note(1, 0.0, 1.0, 60), note(2, 1.0, 2.0, 62)});
    r.model->selectNote(1, 0);
    r.model->moveSelectedBy(1.0, 0.0);
    const int count = r.undo().count();
    // The selection and the move are steps of their own, and the two undos below need both of
    // them.
    ASSERT_GE(count, 2);
    r.model.reset();
    EXPECT_EQ(r.undo().count(), count);
    // The steps still undo: the move writes the events back, the selection
    // step finds no model and does nothing.
    r.undo().undo();
    EXPECT_EQ(r.events()[0].time, 0.0);
    r.undo().undo();
    // The second undo must still take its step off the stack without a model to apply it to; a
    // step left to redo shows that the undos went through.
    EXPECT_TRUE(r.undo().canRedo());
}

TEST(PianoRollModel, AnotherClipBringsItsNotesAndAnEmptyEditClipKeepsThem)
{
    Rig r;
    r.setEvents({note(1, 0.0, 1.0, 60), note(2, 1.0, 2.0, 62)});
    r.model->selectNote(2, 0);
    auto* second = dynamic_cast<DSPClipController*>(&r.rig.addDSPClip());
    second->setEvents({note(4, 0.0, 1.0, 70)});
    // The edit clip is named by the last segment of the clip's path, as the rig does for its first
    // clip.
    const QString secondId = QString::fromStdString(second->path()).section(QLatin1Char('/'), -1);
    Property* editClip = r.rig.state("/Client/Arranger/EditClip");
    controllers::setText(editClip, secondId);
    EXPECT_EQ(ids(*r.model), (QList<int>{4}));
    // An empty name is not a clip to switch to, so the notes of the second clip stay on show.
    controllers::setText(editClip, QString());
    EXPECT_EQ(ids(*r.model), (QList<int>{4}));
    controllers::setText(editClip, r.clipId);
    EXPECT_EQ(ids(*r.model), (QList<int>{1, 2}));
    EXPECT_EQ(r.model->selectedNoteIds(true), (QList<int>{2})) << "its selection comes back";
}

TEST(PianoRollModel, StateChangesFromAnotherThreadAreRefused)
{
    Rig r;
    r.setEvents({note(1, 0.0, 1.0, 60)});
    varnel::test::MessageCapture log;
    std::thread other([&] { r.model->stateChanged(r.clipState("Events")); });
    // The other thread is joined before the log and the notes are read, so the checks do not race
    // with the call.
    other.join();
    EXPECT_EQ(log.matching({"stateChanged called from wrong thread!!!"}).size(), 1);
    // The refused call leaves the model as it was, with its one note.
    EXPECT_EQ(r.model->notes().size(), 1);
}

} // namespace

namespace {

TEST(PianoRollModel, WhileASessionLoadsTheViewsHearNothingUntilItEnds)
{
    Rig r;
    r.model->setIsSessionLoading(true);
    // The spies start after loading is switched on, so they record only what is sent while it is
    // on and when it ends.
    QSignalSpy counted(r.model.get(), &PianoRollSceneModel::notesCountChanged);
    QSignalSpy changed(r.model.get(), &AbstractSceneModel::modelChanged);
    r.setEvents({note(1, 0.0, 1.0, 60)});
    EXPECT_EQ(r.model->notes().size(), 1) << "the notes are there";
    EXPECT_EQ(counted.count(), 0);
    EXPECT_EQ(changed.count(), 0);
    r.model->setIsSessionLoading(false);
    // The end of loading sends each signal once to make up for what was held back; without it the
    // views would keep showing the old count.
    EXPECT_EQ(counted.count(), 1);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(r.model->notesCount(), 1);
}

TEST(PianoRollModel, AClipWithoutEventsShowsAndStoresNothing)
{
    Rig r;
    r.setEvents({note(1, 0.0, 1.0, 60)});
    r.rig.addClip(QStringLiteral("Audio"), QStringLiteral("AudioClip"));
    controllers::setText(r.rig.state("/Client/Arranger/EditClip"), QStringLiteral("Audio"));
    // The new edit clip has no events to read, so the notes of the clip before it must go, unlike
    // when the edit clip is set to an empty name.
    EXPECT_TRUE(r.model->notes().isEmpty());
    EXPECT_EQ(r.model->notesCount(), 0);
    EXPECT_EQ(r.model->getNotePitch(0), -1);
    // Drawn notes stay in the scene only.
    r.model->startCreatingNote(60, 0.0, 1.0);
    r.model->finishCreatingNote();
    // The drawn note is an item of the model, but this clip has no buffer to store it in. The
    // count of 1 below is read from the first clip, which the drawing must not touch.
    EXPECT_EQ(r.model->notes().size(), 1);
    EXPECT_EQ(r.events().size(), 1u) << "the MIDI clip keeps its own";
}

} // namespace
