// The poly step sequencer's editor messages, its imports and exports, and
// its randomisation: the control-thread side of the module that edits the
// patterns. Every change builds a new copy of a pattern (m_scratch) and
// publishes it whole, so the audio thread only ever sees finished patterns.

#include "step/PolyStepSequencer.h"

#include "step/StepExchange.h"
#include "step/StepGridEditor.h"
#include "step/StepRandomiser.h"

#include "K7Base/K7MidiFileWriter.h"
#include "K7Base/k7Debug.h"
#include "K7Base/k7Random.h"
#include "K7ContentManager/ContentManager.h"
#include "K7Engine/K7Patch.h"
#include "K7Midi/MidiTrackReader.h"
#include "K7Midi/PatternModels.h"
#include "K7Samples/BeatAnalysis.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>

using step::StepLane;
using step::StepRecord;
using step::StepSeqPattern;

namespace {

constexpr int kExportBytes = 65536;
/// Side records beyond every step of every lane are not notes of ours.
constexpr int kMaxSideRecords = StepSeqPattern::Lanes * StepLane::Steps;

// The path in a message needn't end in a zero: strnlen stops at the first zero or at the message's
// length, so nothing past the message is read.
std::string editPathOf(const uint8_t* bytes, int length)
{
    const char* text = reinterpret_cast<const char*>(bytes);
    return std::string(text, strnlen(text, std::size_t(length)));
}

} // namespace

// ---------------------------------------------------------------------------
// Messages

bool PolyStepSequencer::handleEditData(int id, const uint8_t* bytes, int length, bool& result)
{
    // The return value tells whether the id is one handled here, and result tells whether the
    // message did its work. A message that is too short is therefore still claimed, with result
    // false.
    result = true;
    switch (id) {
    case EditCommandData: {
        int32_t message[4] = {};
        if (!bytes || length < int(sizeof message)) {
            k7DebugPrint(K7DebugAlways, "DrumSequencer: an editor command of %d bytes is too short; ignored", length);
            result = false;
            return true;
        }
        // The bytes come with no promise of alignment, so the integers are copied out rather than
        // read through a cast pointer.
        std::memcpy(message, bytes, sizeof message);
        result = editCommand(message);
        return true;
    }
    case HitTestData: {
        int32_t point[2] = {};
        if (!bytes || length < int(sizeof point)) {
            k7DebugPrint(K7DebugAlways, "DrumSequencer: a hit test of %d bytes is too short; ignored", length);
            result = false;
            return true;
        }
        std::memcpy(point, bytes, sizeof point);
        bool posted = false;
        // The answer is kept in m_hitResult, where the editor fetches it by asking editAnswer for
        // the same id.
        m_hitResult = m_editor->hitTest(point[0], point[1], editorView(), m_bank.latest(editPattern()), posted);
        if (posted)
            postStatus();
        return true;
    }
    case ImportRexFile:
    case ImportRexFile2All:
        // Both ids read the same kind of path and differ in where the result goes: ImportRexFile
        // fills the edit pattern, ImportRexFile2All every pattern.
        result = bytes && length > 0 && importRex(editPathOf(bytes, length).c_str(), id == ImportRexFile2All);
        return true;
    case ImportMidiData:
    case ImportMidiAllData: {
        if (!bytes || length <= 0) {
            result = false;
            return true;
        }
        // Here the message is the MIDI data itself. The two file messages below carry a path
        // instead, and both kinds end in importMidi.
        MidiTrackReader file(bytes, length);
        result = importMidi(file, id == ImportMidiAllData);
        return true;
    }
    case ImportMidiFileData:
    case ImportMidiFileAllData: {
        if (!bytes || length <= 0) {
            result = false;
            return true;
        }
        MidiTrackReader file(editPathOf(bytes, length).c_str());
        result = importMidi(file, id == ImportMidiFileAllData);
        return true;
    }
    case ImportGrooveData:
        result = bytes && length > 0 && importGroove(editPathOf(bytes, length).c_str());
        return true;
    case SideRecordsData: {
        // The length must be a whole number of records within the limit. A length of zero with a
        // non-null pointer is accepted and empties the list. The records wait in m_sideRecords for
        // the next MIDI import, so they have to be sent before it.
        const int count = length / int(sizeof(step::SideRecord));
        if (!bytes || length < 0 || length % int(sizeof(step::SideRecord)) != 0 || count > kMaxSideRecords) {
            result = false;
            return true;
        }
        m_sideRecords.resize(std::size_t(count));
        if (count > 0)
            std::memcpy(m_sideRecords.data(), bytes, std::size_t(length));
        return true;
    }
    case RandomiseData:
        randomise();
        return true;
    case RandomUndoData:
    case RandomRedoData:
        stepRandomisation(id == RandomUndoData);
        return true;
    case OddToEvenData:
        moveOddSteps();
        return true;
    default:
        return false;
    }
}

// The pointers returned here lead to storage the module keeps, so a later question can overwrite
// an earlier answer. The selection count and the random state even share m_answerInts: the caller
// has to read one before asking for the other.
const void* PolyStepSequencer::editAnswer(int id, int& length, bool& answered)
{
    answered = true;
    switch (id) {
    case PatternModelData:
        length = int(sizeof(SequencerUndoModel<PolyStepSequencer>));
        return m_patternModel.get();
    case HitTestData:
        length = 4;
        return &m_hitResult;
    case SelectionCountData:
        m_answerInts[0] = m_editor->selection().count();
        length = 4;
        return m_answerInts;
    case RandomStateData:
        // Two flags in one integer: 1 when steps(false) is above zero, 2 when steps(true) is. Both
        // together give 3, neither gives 0.
        m_answerInts[0] = (m_randomRing->steps(false) > 0 ? 1 : 0) | (m_randomRing->steps(true) > 0 ? 2 : 0);
        length = 4;
        return m_answerInts;
    case GridListData: {
        // The answer is the full list whatever the number of entries built, so entries left from
        // the last call are blanked first; otherwise they would be drawn again.
        std::fill(m_gridList.begin(), m_gridList.end(), step::DisplayEntry());
        m_editor->buildGridList(editorView(), m_bank.latest(editPattern()), m_gridList.data());
        length = int(m_gridList.size() * sizeof(step::DisplayEntry));
        return m_gridList.data();
    }
    case SelectionListData:
        std::fill(m_selectionList.begin(), m_selectionList.end(), step::DisplayEntry());
        m_editor->buildSelectionList(editorView(), m_selectionList.data());
        length = int(m_selectionList.size() * sizeof(step::DisplayEntry));
        return m_selectionList.data();
    case PlayheadListData: {
        std::fill(m_playheadList.begin(), m_playheadList.end(), step::DisplayEntry());
        const int edit = editPattern();
        int steps[Lanes];
        // The player's position means something for the edited pattern only while that pattern is
        // the one playing. In any other case each lane gets -1, meaning no playhead.
        const bool plays = m_shownRunning.load(std::memory_order_relaxed)
                           && m_shownPlaying.load(std::memory_order_relaxed) == edit;
        for (int l = 0; l < Lanes; ++l)
            steps[l] = plays ? m_shownStep[l].load(std::memory_order_relaxed) : -1;
        m_editor->buildPlayheadList(editorView(), m_bank.latest(edit), steps, m_playheadList.data());
        length = int(m_playheadList.size() * sizeof(step::DisplayEntry));
        return m_playheadList.data();
    }
    case ExportMidiData: {
        // The writer and its buffer are made at the first export and reused by later ones.
        if (!m_exportWriter)
            m_exportWriter = std::make_unique<K7MidiFileWriter>(kExportBytes);
        const qvStreamInfo* info = streamInfo();
        // A missing stream or a tempo that isn't positive falls back to 120.
        const double tempo = info && info->getTempo() > 0.0 ? info->getTempo() : 120.0;
        const int playing = m_shownPlaying.load(std::memory_order_relaxed);
        const uint8_t* image = step::exportPatternMidi(m_bank.latest(playing), tempo, *m_exportWriter, length);
        if (!image)
            k7DebugPrint(K7DebugContentLoading, "DrumSequencer: the MIDI export did not fit its buffer");
        return image;
    }
    case SideRecordsData:
        m_exportRecords = step::sideRecords(m_bank.latest(editPattern()));
        length = int(m_exportRecords.size() * sizeof(step::SideRecord));
        return m_exportRecords.empty() ? nullptr : m_exportRecords.data();
    default:
        break;
    }
    if (uint32_t(id) == qvFourCC("CADs")) {
        // The first five lanes of the playing pattern, each as the bar that
        // holds its current step in cells of half a beat.
        const int playing = m_shownPlaying.load(std::memory_order_relaxed);
        const StepSeqPattern& p = m_bank.latest(playing);
        const bool running = m_shownRunning.load(std::memory_order_relaxed);
        std::fill(std::begin(m_cads), std::end(m_cads), 0);
        for (int l = 0; l < 5; ++l) {
            const StepLane& lane = p.lanes[l];
            const int perCell = step::stepsPerBar(lane.stepLength) / 8;
            const int current = m_shownStep[l].load(std::memory_order_relaxed);
            // When stepsPerBar gives 16, a cell is 2 steps. A current step of 21 is then in bar 21
            // / 16 = 1, and its cell is (21 / 2) % 8 = 2. A lane that has no position yet shows
            // its first bar.
            const int bar = std::max(current, 0) / (perCell * 8);
            bool any = false;
            for (int c = 0; c < 8; ++c)
                for (int s = (bar * 8 + c) * perCell; s < (bar * 8 + c + 1) * perCell && s < StepLane::Steps; ++s)
                    if (lane.steps[s].on()) {
                        // A cell is 0 when empty, 2 when one of its steps is on, and 1 where the
                        // lane is playing. The 1 is written last and replaces a 2.
                        m_cads[l * 8 + c] = 2;
                        any = true;
                    }
            // Widens the test from this bar to the whole lane: the position still shows in an
            // empty bar when the lane has steps elsewhere, while a lane with none shows no
            // position.
            any = any || lane.anyOn();
            if (running && current >= 0 && any)
                m_cads[l * 8 + (current / perCell) % 8] = 1;
        }
        length = int(sizeof m_cads);
        return m_cads;
    }
    answered = false;
    return nullptr;
}

// ---------------------------------------------------------------------------
// The editor

void PolyStepSequencer::loopBeats(int p, float& start, float& end) const
{
    // The parameter's steps count from 1 and beats from 0, so step 1 is beat 0 and step 5 is beat
    // 4.
    start = float(parameterStep(FirstLoopStart + p) - 1);
    end = float(parameterStep(FirstLoopEnd + p) - 1);
}

int PolyStepSequencer::defaultVelocity() const
{
    // The 100 stands when the call leaves v as it is. The lower limit is 1 because a MIDI note-on
    // of velocity 0 counts as a note-off.
    int32_t v = 100;
    k7DefaultVelocity(patch(), v);
    return std::clamp(int(v), 1, 127);
}

// Collects what the grid editor needs to know into one value, read anew from the parameters at
// each call. Each index is clamped to its range, so the editor can use it without checking.
step::EditorView PolyStepSequencer::editorView() const
{
    step::EditorView v;
    v.bar = std::clamp(parameterStep(ViewBar), 0, 3);
    // The first lane shown stops ShownLanes short of the end, which keeps the last lane shown
    // within the pattern.
    v.lane = std::clamp(parameterStep(ViewLane), 0, Lanes - step::StepGridEditor::ShownLanes);
    v.page = step::ViewPage(std::clamp(parameterStep(ViewPage), 0, 5));
    v.tool = step::EditTool(std::clamp(parameterStep(EditTool), 0, 2));
    loopBeats(editPattern(), v.loopStart, v.loopEnd);
    // The loop goes along twice: in beats for placing it, and as raw parameter values.
    v.loopStartValue = getParameter(FirstLoopStart + editPattern());
    v.loopEndValue = getParameter(FirstLoopEnd + editPattern());
    v.simplify = step::simplifyFactor(getParameter(Complexity));
    v.defaultVelocity = 100;
    // The steady clock doesn't jump when the system time is changed, so differences between two
    // views' times hold.
    v.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    for (const char* name : m_laneNames)
        if (std::strcmp(name, "SVW") == 0)
            v.spriteOffset = 100;
    return v;
}

bool PolyStepSequencer::editCommand(const int32_t* message)
{
    // The command works on m_scratch, a copy of the newest pattern, and reports in an EditOutcome
    // what has to follow. If the outcome has no change, the copy is simply dropped and nothing is
    // published.
    const int p = editPattern();
    *m_scratch = m_bank.latest(p);
    step::EditorView view = editorView();
    // Only the commands that turn steps on ask the host.
    if (message[0] == step::StepGridEditor::Press || message[0] == step::StepGridEditor::ResetAll
        || message[0] == step::StepGridEditor::ResetAll + 1)
        view.defaultVelocity = defaultVelocity();
    // The pattern as last taken whole, with its loop; takeWhole keeps both up to date.
    const step::StoredPattern stored{m_stored[p].get(), m_storedLoop[p][0], m_storedLoop[p][1]};
    const step::EditOutcome out = m_editor->command(message, view, *m_scratch, stored);
    // The serial moves on before commitEdit records anything, so that the new edit is recorded
    // under its own number.
    if (out.newEdit)
        m_history->nextSerial();
    // The loop parameters must be set before the commit: publishWhole reads the loop back from
    // them and writes it into the pattern. In the other order the pattern would go out with the
    // old loop.
    if (out.setLoop) {
        setParameter(FirstLoopStart + p, out.loopStartValue);
        setParameter(FirstLoopEnd + p, out.loopEndValue);
    }
    if (out.viewLane >= 0)
        setParameterStep(ViewLane, out.viewLane);
    if (out.viewBar >= 0)
        setParameterStep(ViewBar, out.viewBar);
    if (out.changed)
        commitEdit(p, *m_scratch);
    if (out.simplified)
        simplifyOff();
    if (out.audition >= 0)
        audition(out.audition);
    if (out.status)
        postStatus();
    if (out.laneModes)
        notify(qvObserver::ModuleEvent, int(qvFourCC("lnct")), 0.0f);
    // Commands numbered from CopySelection up announce a redraw even when they leave the pattern
    // and the view as they were.
    if (out.changed || out.viewLane >= 0 || out.viewBar >= 0 || message[0] >= step::StepGridEditor::CopySelection)
        displayChanged();
    return true;
}

// The history gets two callbacks, one that copies the published pattern and one that publishes the
// edited one. The first reads the bank at the moment it is called, so it yields the old pattern
// before the publish and the new one after it. The raw copy requires StepSeqPattern to stay
// trivially copyable.
void PolyStepSequencer::commitEdit(int p, StepSeqPattern& edited)
{
    m_history->record(
        p, [&](void* out) { std::memcpy(out, &m_bank.latest(p), sizeof(StepSeqPattern)); },
        [&] { publishWhole(p, edited); });
}

// The one way a finished pattern reaches the bank in this code. The loop in the pattern passed in
// is overwritten from the slot's parameters, and refresh runs after that and before publishing. A
// pattern brought back by undo thus takes the loop the parameters hold now.
void PolyStepSequencer::publishWhole(int p, StepSeqPattern& pattern)
{
    float start = 0.0f;
    float end = 0.0f;
    loopBeats(p, start, end);
    pattern.setLoop(start, end);
    pattern.refresh();
    m_bank.publish(p, pattern);
    laneContentChanged();
}

void PolyStepSequencer::postStatus()
{
    // The status is copied before the event goes out, so an observer that looks at m_status on the
    // event finds the new values.
    const step::EditorStatus& s = m_editor->status();
    m_status[0] = s.kind;
    m_status[1] = s.value;
    m_status[2] = s.value2;
    notify(qvObserver::ModuleEvent, int(qvFourCC("smdt")), 0.0f);
}

void PolyStepSequencer::displayChanged()
{
    notify(qvObserver::ModuleEvent, int(qvFourCC("disp")), 0.0f);
    notify(qvObserver::ModuleEvent, int(qvFourCC("rand")), 0.0f);
}

void PolyStepSequencer::simplifyOff()
{
    // The module's own part, wherever it sits in the patch.
    K7Patch* context = patch();
    const K7PartEntry* self = entry();
    if (context && self && self->record)
        context->setPartParameter(self->record, Complexity, 0.0f);
    else
        setParameter(Complexity, 0.0f);
}

// Clears the timing of every step in every pattern and, in lanes flagged oddSteps, moves the lit
// odd steps to a free even neighbour. Each changed pattern is committed on its own, so each has
// its own place in its undo history.
void PolyStepSequencer::moveOddSteps()
{
    for (int p = 0; p < Patterns; ++p) {
        *m_scratch = m_bank.latest(p);
        bool changed = false;
        for (StepLane& lane : m_scratch->lanes) {
            // The timings are about to be zeroed, yet they decide which way a step moves, so the
            // lane is kept as it was.
            const StepLane before = lane;
            for (StepRecord& s : lane.steps) {
                changed |= s.timing != 0.0f;
                s.timing = 0.0f;
            }
            if (!lane.oddSteps)
                continue;
            bool oddLeft = false;
            for (int s = 1; s < StepLane::Steps; s += 2) {
                if (!before.steps[s].on())
                    continue;
                // The step goes to the side its timing leans to. Step 5 with timing -0.25 sits at
                // 4.75, whose fraction is above one half, and goes to 4; with 0.25 it sits at 5.25
                // and goes to 6. With no timing it goes up as well.
                const double x = s + double(before.steps[s].timing);
                const int to = x - std::floor(x) > 0.5 ? s - 1 : s + 1;
                // The target is checked in the lane being changed, not in the old copy, so a step
                // that has just moved blocks the next. If 3 has gone to 4, a 5 that leans to 4
                // stays put. So does a last step with nothing above it.
                if (to < StepLane::Steps && !lane.steps[to].on()) {
                    lane.steps[to] = before.steps[s];
                    lane.steps[to].timing = 0.0f;
                    lane.steps[s] = StepRecord();
                    changed = true;
                } else {
                    oddLeft = true;
                }
            }
            // The flag stays set as long as one lit odd step found no room.
            lane.oddSteps = oddLeft ? 1 : 0;
        }
        if (changed)
            commitEdit(p, *m_scratch);
    }
    displayChanged();
}

// ---------------------------------------------------------------------------
// Undo

bool PolyStepSequencer::canUndoEdit() const
{
    return m_history->canUndo(editPattern());
}

bool PolyStepSequencer::canRedoEdit() const
{
    return m_history->canRedo(editPattern());
}

void PolyStepSequencer::undoEdit()
{
    stepEditHistory(true);
}

void PolyStepSequencer::redoEdit()
{
    stepEditHistory(false);
}

void PolyStepSequencer::setUndoClock(double (*clock)())
{
    m_history->setClock(clock);
}

void PolyStepSequencer::stepEditHistory(bool back)
{
    // Stepping through the edits ends the run of randomisations, even when there is nothing to
    // step to. The next randomise starts its ring from the pattern found then.
    m_randomising = false;
    const int p = editPattern();
    if (!(back ? m_history->undo(p, m_scratch.get()) : m_history->redo(p, m_scratch.get())))
        return;
    // The selection and a drag in progress refer to the pattern being replaced, so both are
    // dropped before the other one is published.
    m_editor->selection().clear();
    m_editor->cancelGesture();
    // Published directly: commitEdit would record the undo itself as a new edit.
    publishWhole(p, *m_scratch);
    displayChanged();
}

const StepSeqPattern& PolyStepSequencer::storedPattern(int n) const
{
    // An index out of range gives the nearest pattern.
    return *m_stored[std::clamp(n, 0, Patterns - 1)];
}

// ---------------------------------------------------------------------------
// Imports

void PolyStepSequencer::setOwnParameter(int index, float value)
{
    // Through the patch when there is one: it keeps the values a save
    // writes, and sets the module's from them.
    if (qvDSP_Parent* parent = dspParent())
        parent->childParameterChanged(this, index, value);
    else
        setParameter(index, value);
}

// Replaces a slot with an imported pattern. It goes round commitEdit and restarts the slot's
// history, so the import itself isn't recorded as an edit.
void PolyStepSequencer::takeWhole(int slot, const StepSeqPattern& pattern, float lengthBeats)
{
    // The loop is set first because publishWhole takes it from these parameters. The end is a
    // share of 16 beats: 4 beats give 0.25, and 16 or more give 1.
    setOwnParameter(FirstLoopStart + slot, 0.0f);
    setOwnParameter(FirstLoopEnd + slot, std::clamp(lengthBeats / 16.0f, 0.0f, 1.0f));
    *m_scratch = pattern;
    publishWhole(slot, *m_scratch);
    *m_stored[slot] = *m_scratch;
    // The loop values are read back from the parameters, so the stored loop is what the module
    // really holds.
    m_storedLoop[slot][0] = getParameter(FirstLoopStart + slot);
    m_storedLoop[slot][1] = getParameter(FirstLoopEnd + slot);
    m_history->restart(slot);
}

// Turns the slices of a loop into hits in beats and the hits into a pattern. No slot is touched
// until that has worked, so a failed import leaves the patterns as they were.
bool PolyStepSequencer::importRex(const char* path, bool toAll)
{
    content* manager = patch() ? patch()->contentManager() : nullptr;
    if (!manager || !path || !*path)
        return false;
    manager->setRenderRexWhole(false);
    K7ContentItem* item = manager->load(path, true, true);
    // The cast gives null for a null item and for content of another kind. Such an item is still
    // released at the end.
    auto* sample = dynamic_cast<Sample*>(item);
    bool imported = false;
    float lengthBeats = 4.0f;
    if (sample && sample->frames > 0 && sample->channels > 0) {
        BeatAnalysis* beats = BeatAnalysis::of(*sample);
        int n = 0;
        const BeatAnalysis::Slice* slices = beats ? beats->slices(&n) : nullptr;
        // The upper limit guards the fixed array of hits below.
        if (slices && n >= 1 && n <= step::kMaxImportSlices) {
            const double tempo = beats->tempo() > 0.0f ? beats->tempo() : beats->fallbackTempo();
            const double rate = sample->sampleRate > 0.0f ? sample->sampleRate : 44100.0;
            step::SliceHit hits[step::kMaxImportSlices];
            double previous = 0.0;
            for (int i = 0; i < n; ++i) {
                double x = slices[i].beat;
                // Slices must run forward. A beat that is negative or before the previous one is
                // worked out from the onset in frames instead: at 120 beats a minute and a rate of
                // 44100, onset 22050 gives 22050 * 120 / (44100 * 60) = 1 beat.
                if (x < previous || x < 0.0)
                    x = slices[i].onset * tempo / (rate * 60.0);
                hits[i] = {x, slices[i].classFlags};
                previous = x;
            }
            auto p = std::make_unique<StepSeqPattern>();
            imported = step::patternFromSlices(hits, n, 4.0, *p, lengthBeats);
            if (imported) {
                m_randomising = false;
                for (int s = 0; s < Patterns; ++s)
                    if (s == editPattern() || toAll)
                        takeWhole(s, *p, lengthBeats);
            }
        }
    }
    // The slices belong to the loaded sample, so the release waits until they have been turned
    // into a pattern.
    if (item)
        item->release();
    if (!imported)
        k7DebugPrint(K7DebugContentLoading, "DrumSequencer: \"%s\" gave no loop of 1 to %d slices", path,
                     step::kMaxImportSlices);
    else
        displayChanged();
    return imported;
}

// Reads the file into a new pattern together with the waiting side records, then gives it to the
// edit pattern or to all.
bool PolyStepSequencer::importMidi(MidiTrackReader& file, bool toAll)
{
    auto p = std::make_unique<StepSeqPattern>();
    float lengthBeats = 4.0f;
    if (!step::importMidiPattern(file, m_sideRecords, *p, lengthBeats)) {
        k7DebugPrint(K7DebugContentLoading, "DrumSequencer: the MIDI file could not be read");
        return false;
    }
    // The records serve one import. They are dropped only after a success, so after a failed read
    // they are still there for another try.
    m_sideRecords.clear();
    m_randomising = false;
    for (int s = 0; s < Patterns; ++s)
        if (s == editPattern() || toAll)
            takeWhole(s, *p, lengthBeats);
    displayChanged();
    return true;
}

bool PolyStepSequencer::importGroove(const char* path)
{
    auto file = std::make_unique<step::GrooveFile>();
    if (!step::readGrooveFile(path, *file)) {
        k7DebugPrint(K7DebugContentLoading, "DrumSequencer: \"%s\" holds no usable groove", path);
        return false;
    }
    // Playback is asked to stop only once the file has proved readable, and before the slots are
    // replaced, since a groove fills all of them.
    requestStop();
    m_randomising = false;
    auto p = std::make_unique<StepSeqPattern>();
    for (int s = 0; s < Patterns; ++s) {
        float lengthBeats = 4.0f;
        step::grooveSlotPattern(*file, s, *p, lengthBeats);
        takeWhole(s, *p, lengthBeats);
    }
    displayChanged();
    return true;
}

// ---------------------------------------------------------------------------
// Randomisation

void PolyStepSequencer::randomise()
{
    const int p = editPattern();
    const StepSeqPattern& current = m_bank.latest(p);
    // The first call of a run makes the current pattern the ring's base and also its first entry,
    // so stepping back can reach the pattern from before. Later calls keep that base until an
    // import or an undo ends the run.
    if (!m_randomising) {
        m_randomRing->reset(&current);
        m_randomRing->push(&current);
        m_randomising = true;
    }
    auto before = std::make_unique<StepSeqPattern>(current);
    auto first = std::make_unique<StepSeqPattern>();
    m_randomRing->copyBase(first.get());

    const auto on = [&](int parameter) { return getParameter(parameter) > 0.5f; };
    step::VeldoOptions o;
    o.rhythm = on(RandParamReorder);
    o.level = on(RandParamLev);
    o.timing = on(RandParamTim);
    o.pitch = on(RandParamPit);
    o.filter = on(RandParamFil);
    o.decay = on(RandParamDec);
    o.pan = on(RandParamPan);
    o.depth = getParameter(RandomMode);
    o.rhythmDepth = o.depth > 0.5f ? 0.6f : 0.03f;

    *m_scratch = current;
    if (o.rhythm) {
        // A draw above 0.1 starts the rhythm again from the base, which keeps repeated calls from
        // drifting ever further away. A lower draw builds on the current pattern. With rhythm off,
        // the values vary from the current pattern.
        if (k7Random() > 0.1f)
            *m_scratch = *first;
        step::randomiseRhythm(*m_scratch, o.rhythmDepth, o.level);
    }
    step::randomiseValues(*m_scratch, o);
    step::relinkLanes(*m_scratch, *first);
    const step::StepSelection& selection = m_editor->selection();
    // The whole pattern is randomised first, and the steps outside the selection are then put back
    // from the copy. When the selection covers nothing in the pattern, the whole result stands.
    if (selection.coversAny(*m_scratch))
        for (int l = 0; l < Lanes; ++l)
            for (int s = 0; s < StepLane::Steps; ++s)
                if (!selection.covers(l, s, m_scratch->lanes[l].stepLength))
                    m_scratch->lanes[l].steps[s] = before->lanes[l].steps[s];
    m_history->nextSerial();
    commitEdit(p, *m_scratch);
    // The ring takes the pattern from the bank, after the commit, so it holds exactly what was
    // published.
    m_randomRing->push(&m_bank.latest(p));
    displayChanged();
}

// Walks the ring of randomised patterns without recording an edit. m_randomising stays as it is,
// so a randomise after stepping back still works from the same base.
void PolyStepSequencer::stepRandomisation(bool back)
{
    const int p = editPattern();
    if (!(back ? m_randomRing->back(m_scratch.get()) : m_randomRing->forward(m_scratch.get())))
        return;
    publishWhole(p, *m_scratch);
    displayChanged();
}
