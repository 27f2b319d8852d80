#pragma once
// The interfaces through which a pattern editor reaches a sequencer's
// patterns, and the small pieces every model implementation shares.
//
// A sequencer keeps its patterns where the audio thread plays them; an
// editor never touches that memory. The sequencer creates model objects,
// owns them and hands them out in-process (a pointer through getData); a
// model reads the patterns, calls the sequencer's own edit operations,
// caches a view of the current pattern, records undo snapshots and tells its
// listeners what changed. Seven interfaces divide the work; a model class
// derives from the ones it needs, in the order its sequencer documents.
// Operations are declared in slot order (the number before each is its
// slot), so the order is part of the contract.
//
// Deletion: the pure interfaces have no virtual destructor (their
// destructors are protected); a model is deleted through its concrete class
// or through EditStateBufferingDataModel, whose destructor is virtual.
//
// Shared rules every implementation keeps:
// - listeners are (function, user pointer) pairs kept in registration
//   order; the same pair may be added twice, and removal takes the first
//   equal entry only (PatternListenerList);
// - every cell edit, randomisation, macro action and revert of the current
//   pattern follows one protocol: end the variation session; before the
//   pattern's first edit through the model, a forced snapshot of it; the
//   sequencer's edit; a snapshot filed under the model's edit serial. An
//   editor starts a new serial (editGesture phase 4) per gesture, so a drag
//   of many calls is one undo step (SequencerEditHistory);
// - failures are return values (-1, false, null); nothing throws.
//
// Threads: every operation, and every listener call, on the control thread.
// The audio thread never calls a model.

#include "K7Midi/PatternRings.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

/// A listener's function: (its user pointer, what changed).
using PatternModelCallback = void (*)(void* user, int32_t what);

/// The `what` a listener receives.
enum class PatternModelChange : int32_t {
    /// The play state changed (or, for a pattern set, the selection).
    PlayState = 0,
    /// The content changed.
    Content = 1,
};

/// A registered listener; two are the same listener when both fields are.
struct PatternModelListener
{
    PatternModelCallback function = nullptr;
    void* user = nullptr;
};

/// Scale, step and range of a lane.
struct LaneHeader
{
    float laneScale = 0.0f;
    float cellStep = 0.0f;
    int32_t reserved = 0;
    float rangeStart = 0.0f;
    float rangeEnd = 0.0f;
    int32_t laneFlag = 0;
};
static_assert(sizeof(LaneHeader) == 24, "six 32-bit fields");

/// The state word of a cell.
enum class PatternCellState : int32_t { Active = 1, Muted = 2 };

/// One cell of a lane in the model's current view.
struct PatternCell
{
    /// Beats from the pattern start.
    float start = 0.0f;
    float length = 0.0f;
    /// PatternCellState (the drum model uses its own step flag).
    int32_t state = 0;
    /// One entry per property the model shows (valueIndexOf).
    std::vector<float> values;
};

/// The cells sounding at the play position.
struct PlayingCells
{
    int32_t count = 0;
    std::vector<int32_t> cells;
};

struct MacroAction
{
    std::string name;
    int32_t id = 0;
};

struct RandomizeOption
{
    std::string name;
    int32_t index = 0;
    /// 1.0 on, 0.0 off.
    float value = 0.0f;
};

/// The property kinds valueIndexOf and the phrase model's setCellValue take.
enum class CellPropertyKind : int32_t {
    /// Pitch or chord class.
    Pitch = 0,
    /// A value the phrase model derives from the pitch (the sounding pitch).
    DerivedPitch = 1,
    Level = 2,
    Cutoff = 3,
    Decay = 4,
    Pan = 5,
    StrumType = 6,
};

/// The phases of editGesture.
enum class EditGesturePhase : int32_t {
    /// Keep a backup of the current pattern.
    Begin = 0,
    /// Restore the backup.
    Cancel = 1,
    ModelSpecific = 2,
    End = 3,
    /// Start a new edit serial: the calls that follow are one undo step.
    NewSerial = 4,
};

// ---------------------------------------------------------------------------
// The seven interfaces

/// The current pattern as lanes of cells (27 slots). Lane arguments are
/// ignored by one-lane models. A cell index must lie below cellCount.
class AbstractPatternDataModel
{
public:
    /*  0 */ virtual void addListener(PatternModelCallback function, void* user) = 0;
    /*  1 */ virtual void removeListener(PatternModelCallback function, void* user) = 0;
    /// Marks the cached cells stale and calls every listener with Content.
    /*  2 */ virtual void contentChanged() = 0;
    /// Marks the cached playing cells stale and calls every listener with
    /// PlayState.
    /*  3 */ virtual void playStateChanged() = 0;
    /*  4 */ virtual int32_t laneCount() = 0;
    /*  5 */ virtual LaneHeader laneHeader(int32_t lane) = 0;
    /*  6 */ virtual int32_t cellCount(int32_t lane) = 0;
    /// The position of a CellPropertyKind in a cell's values, or -1.
    /*  7 */ virtual int32_t valueIndexOf(int32_t kind) = 0;
    /*  8 */ virtual PatternCell cell(int32_t lane, int32_t index) = 0;
    /*  9 */ virtual PatternCell playheadCell(int32_t lane) = 0;
    /* 10 */ virtual PlayingCells playingCells(int32_t lane) = 0;
    /* 11 */ virtual int32_t currentPattern() = 0;
    /// Sets one property from a normalised value; the cell's new index.
    /* 12 */ virtual int32_t setCellValue(int32_t lane, int32_t index, int32_t column, float value) = 0;
    /* 13 */ virtual bool setCellFlag(int32_t lane, int32_t index, int32_t which, int32_t value) = 0;
    /* 14 */ virtual int32_t setCellLength(int32_t lane, int32_t index, float length) = 0;
    /// -1: not supported.
    /* 15 */ virtual int32_t setCellStart(int32_t lane, int32_t index, float start) = 0;
    /// With a non-zero hold nothing moves and the index comes back.
    /* 16 */ virtual int32_t moveCell(int32_t lane, int32_t index, float start, int32_t hold, float value) = 0;
    /// -1.
    /* 17 */ virtual int32_t deleteCell(int32_t lane, int32_t index) = 0;
    /// The new cell's index, or -1 when refused.
    /* 18 */ virtual int32_t insertCell(int32_t lane, float start, int32_t value) = 0;
    /// EditGesturePhase.
    /* 19 */ virtual void editGesture(int32_t phase) = 0;
    /// Fractions of the longest pattern.
    /* 20 */ virtual void setLoopStart(float fraction) = 0;
    /* 21 */ virtual void setLoopEnd(float fraction) = 0;
    /* 22 */ virtual void previewNoteOn(int32_t value) = 0;
    /* 23 */ virtual void previewNoteOff(int32_t value) = 0;
    /// A fraction of the loop; -1 when not playing.
    /* 24 */ virtual float playPosition() = 0;
    /// Loop start and end as fractions of the longest pattern.
    /* 25 */ virtual std::vector<float> loopRange() = 0;
    /* 26 */ virtual int32_t highestKey() { return 127; }

protected:
    AbstractPatternDataModel() = default;
    ~AbstractPatternDataModel() = default;
};

/// The set of patterns (12 slots).
class AbstractMultiPatternModel
{
public:
    /*  0 */ virtual void addListener(PatternModelCallback function, void* user) = 0;
    /*  1 */ virtual void removeListener(PatternModelCallback function, void* user) = 0;
    /*  2 */ virtual void contentChanged() = 0;
    /*  3 */ virtual void selectionChanged() = 0;
    /// The selected patterns; their number through `count`.
    /*  4 */ virtual const int32_t* selectedPatterns(int32_t& count) = 0;
    /*  5 */ virtual int32_t currentPattern() = 0;
    /*  6 */ virtual const char* laneName(int32_t lane) = 0;
    /*  7 */ virtual void selectPattern(int32_t index, int32_t modifiers) = 0;
    /*  8 */ virtual void releasePatternSelect() = 0;
    /*  9 */ virtual void copyPattern(int32_t index) = 0;
    /* 10 */ virtual void pastePattern(int32_t index) = 0;
    /* 11 */ virtual void clearPattern(int32_t index) = 0;

protected:
    AbstractMultiPatternModel() = default;
    ~AbstractMultiPatternModel() = default;
};

/// Standard MIDI File exchange of a pattern set (6 slots).
class MidiIOMultiPatternModel
{
public:
    /// Replaces a pattern (a negative index: every pattern) from a file
    /// image; false, nothing changed, when the image cannot be read.
    /*  0 */ virtual bool importMidiData(int32_t pattern, const void* image, int32_t length) = 0;
    /// Hands the model 44-byte note records for the next import.
    /*  1 */ virtual void setNoteRecords(const void* records, int32_t byteCount) = 0;
    /// As importMidiData, from a file.
    /*  2 */ virtual bool importMidiFile(int32_t pattern, const char* path) = 0;
    /// Does nothing in every implementation.
    /*  3 */ virtual void reservedSlot(int32_t, int32_t) = 0;
    /// The pattern as a file image owned by the sequencer (valid until the
    /// next export), or null.
    /*  4 */ virtual const uint8_t* exportMidi(int32_t pattern, int32_t& length) = 0;
    /// The pattern's 44-byte note records, or null.
    /*  5 */ virtual const void* noteRecords(int32_t pattern, int32_t& byteCount) = 0;

protected:
    MidiIOMultiPatternModel() = default;
    ~MidiIOMultiPatternModel() = default;
};

/// Undo and redo on the current pattern's history (4 slots).
class NewUndoableSequencerDataModel
{
public:
    /*  0 */ virtual bool canUndo() = 0;
    /*  1 */ virtual bool canRedo() = 0;
    /*  2 */ virtual void undo() = 0;
    /*  3 */ virtual void redo() = 0;

protected:
    NewUndoableSequencerDataModel() = default;
    ~NewUndoableSequencerDataModel() = default;
};

/// The undo model a sequencer hands its editor through getData: each call
/// goes to the module's own edit history (its canUndoEdit, canRedoEdit,
/// undoEdit and redoEdit, on the control thread). Its only state is the
/// module.
template <class Module>
class SequencerUndoModel final : public NewUndoableSequencerDataModel
{
public:
    explicit SequencerUndoModel(Module& module) : m_module(module) {}
    virtual ~SequencerUndoModel() = default;

    bool canUndo() override { return m_module.canUndoEdit(); }
    bool canRedo() override { return m_module.canRedoEdit(); }
    void undo() override { m_module.undoEdit(); }
    void redo() override { m_module.redoEdit(); }

private:
    Module& m_module;
};

class SequencerEditHistory;

/// The step a sequencer randomiser works in at a depth (0..1, the raw
/// parameter value): 0.1 below 0.33, 0.5 below 0.66, else 1.0.
inline float sequencerRandomDepthStep(float depth)
{
    return depth < 0.33f ? 0.1f : depth < 0.66f ? 0.5f : 1.0f;
}

/// A sequencer randomiser's settings: the depth (0..1, the raw parameter
/// value), the step it works in (sequencerRandomDepthStep), and `Options`
/// switches.
template <int Options>
class SequencerRandomizeSettings
{
public:
    void setDepth(float depth)
    {
        m_depth = depth;
        m_depthStep = sequencerRandomDepthStep(depth);
    }
    /// Switch i on when the value is above 0.5; another index does nothing.
    void setOption(int index, float value)
    {
        if (index >= 0 && index < Options)
            m_options[index] = value > 0.5f;
    }
    float depth() const { return m_depth; }
    float depthStep() const { return m_depthStep; }
    bool option(int index) const { return index >= 0 && index < Options && m_options[index]; }

protected:
    float m_depthStep = 0.1f;
    float m_depth = 0.5f;
    bool m_options[Options] = {};
};

/// Randomised variations of the current pattern (7 slots). The variation
/// session is on while a run of randomize calls builds on one base pattern;
/// every edit ends it.
class RandomizableSequencerDataModel
{
public:
    /*  0 */ virtual void randomize() = 0;
    /*  1 */ virtual bool previousVariation() = 0;
    /*  2 */ virtual bool nextVariation() = 0;
    /*  3 */ virtual std::vector<RandomizeOption> randomizeOptions() = 0;
    /*  4 */ virtual void setRandomizeOption(int32_t index, float value) = 0;
    /*  5 */ virtual int32_t variationSteps(bool forward) = 0;
    /*  6 */ virtual void endVariationSession() { m_variationSession = false; }

    bool inVariationSession() const { return m_variationSession; }

protected:
    RandomizableSequencerDataModel() = default;
    ~RandomizableSequencerDataModel() = default;

    /// randomize for a model over whole patterns of type Pattern: the first
    /// call of a session takes the current pattern as the base; each call
    /// writes a new variation of the base (`randomise` on a copy, `write`
    /// into the current pattern) as one edit of `pattern`'s undo history,
    /// and keeps it in `ring`. `current()` reads the current pattern.
    template <class Pattern, class Current, class Randomise, class Write>
    void randomizeVariation(VariationRing& ring, SequencerEditHistory& history, int pattern, Pattern& scratch,
                            Current&& current, Randomise&& randomise, Write&& write);
    /// previousVariation / nextVariation: a variation with events is
    /// written into the current pattern. Whether the ring could step.
    template <class Pattern, class Write>
    static bool stepVariation(VariationRing& ring, bool forward, Pattern& scratch, Write&& write)
    {
        scratch.count = 0;
        const bool stepped = forward ? ring.forward(&scratch) : ring.back(&scratch);
        if (stepped && scratch.count > 0)
            write(scratch);
        return stepped;
    }

    bool m_variationSession = false;
};

/// Whole-pattern actions offered in a menu (3 slots).
class MacroActionSequencerDataModel
{
public:
    /*  0 */ virtual std::vector<MacroAction> macroActions() = 0;
    /// 0 when the action ran; an id the model does not offer comes back.
    /*  1 */ virtual int32_t performMacroAction(int32_t id, float argument) = 0;
    /// Puts back the copy of the current pattern last loaded through the
    /// sequencer's data interface.
    /*  2 */ virtual void revertPattern() = 0;

protected:
    MacroActionSequencerDataModel() = default;
    ~MacroActionSequencerDataModel() = default;
};

/// Keeps private copies of an editor's state blocks by key (2 slots); the
/// one concrete interface, and the one a model is deleted through.
class EditStateBufferingDataModel
{
public:
    EditStateBufferingDataModel() = default;
    /*  0 */ virtual ~EditStateBufferingDataModel();
    /// Keeps a copy of `length` bytes under `key`, replacing an earlier
    /// block of that key. A negative length or null bytes keep nothing.
    /*  1 */ virtual void storeEditState(int32_t key, const void* bytes, int32_t length);

    EditStateBufferingDataModel(const EditStateBufferingDataModel&) = delete;
    EditStateBufferingDataModel& operator=(const EditStateBufferingDataModel&) = delete;

    /// What the model keeps (editors have no read-back; this is for the
    /// model's owner): the block of a key and its length, or null.
    const uint8_t* keptEditState(int32_t key, int32_t& length) const;
    int keptEditStateCount() const { return int(m_blocks.size()); }

private:
    /// Each block: its int32 length, then the bytes.
    std::map<int32_t, std::unique_ptr<uint8_t[]>> m_blocks;
};

// ---------------------------------------------------------------------------
// Shared pieces of the implementations

/// A model's listeners, with the rules every model keeps.
class PatternListenerList
{
public:
    /// Appends the pair (a pair may be listed twice).
    void add(PatternModelCallback function, void* user);
    /// Removes the first entry equal to the pair; nothing when absent.
    void remove(PatternModelCallback function, void* user);
    /// Calls every listener with `what`, oldest first. A listener may add
    /// or remove listeners from its call; the walk covers the list as it
    /// stood when it began.
    void notify(PatternModelChange what) const;
    int count() const { return int(m_listeners.size()); }

private:
    std::vector<PatternModelListener> m_listeners;
};

/// The view half every one-lane pattern model implements alike: its
/// listeners, the current pattern's cells and lane header, and the cells
/// sounding. The cells are rebuilt by the model's fillCells at the first
/// read after contentChanged; the sounding cells by its fillPlayingCells at
/// the first read after playStateChanged (or contentChanged). The model
/// keeps the rest of the interface: what a cell shows and every edit.
class OneLanePatternModel : public AbstractPatternDataModel
{
public:
    void addListener(PatternModelCallback function, void* user) override { m_listeners.add(function, user); }
    void removeListener(PatternModelCallback function, void* user) override { m_listeners.remove(function, user); }
    void contentChanged() override;
    void playStateChanged() override;
    int32_t laneCount() override;
    LaneHeader laneHeader(int32_t lane) override;
    int32_t cellCount(int32_t lane) override;
    /// An empty cell for an index that does not exist.
    PatternCell cell(int32_t lane, int32_t index) override;
    /// No cell: the sounding cells stand for the playhead (they are brought
    /// up to date).
    PatternCell playheadCell(int32_t lane) override;
    PlayingCells playingCells(int32_t lane) override;

protected:
    /// `header` until the first rebuild; `cellSlots` cells made ahead (a
    /// model that writes into them in place).
    explicit OneLanePatternModel(const LaneHeader& header, std::size_t cellSlots = 0);
    ~OneLanePatternModel() = default;

    /// Whether cell `index` exists (the cells brought up to date).
    bool validCell(int32_t index) { return index >= 0 && index < cellCount(0); }

private:
    /// Writes the current pattern's cells into `cells` (as it likes: in
    /// place or anew) and its `header`; answers how many cells there are.
    virtual int32_t fillCells(std::vector<PatternCell>& cells, LaneHeader& header) = 0;
    virtual void fillPlayingCells(PlayingCells& playing) = 0;
    void rebuildCells();

    PatternListenerList m_listeners;
    bool m_cellsStale = true;
    bool m_playingStale = true;
    int32_t m_cellCount = 0;
    std::vector<PatternCell> m_cells;
    LaneHeader m_header;
    PlayingCells m_playing;
};

/// The listener half every pattern-set model implements alike; no lanes
/// have names.
class ListenedMultiPatternModel : public AbstractMultiPatternModel
{
public:
    void addListener(PatternModelCallback function, void* user) override { m_listeners.add(function, user); }
    void removeListener(PatternModelCallback function, void* user) override { m_listeners.remove(function, user); }
    void contentChanged() override { m_listeners.notify(PatternModelChange::Content); }
    void selectionChanged() override { m_listeners.notify(PatternModelChange::PlayState); }
    const char* laneName(int32_t) override { return ""; }

protected:
    ListenedMultiPatternModel() = default;
    ~ListenedMultiPatternModel() = default;

private:
    PatternListenerList m_listeners;
};

/// A model's randomisation switches when they are its module's parameter
/// rows `firstRow`, `firstRow` + 1, ... (one per name, on above 0.5).
template <class Module, std::size_t Count>
std::vector<RandomizeOption> randomizeOptionRows(const Module& module, int firstRow,
                                                 const char* const (&names)[Count])
{
    std::vector<RandomizeOption> options;
    for (int i = 0; i < int(Count); ++i) {
        const bool on = module.getParameter(firstRow + i) > 0.5f;
        options.push_back({names[i], i, on ? 1.0f : 0.0f});
    }
    return options;
}

/// Sets switch `index` of such rows; another index does nothing.
template <class Module>
void setRandomizeOptionRow(Module& module, int firstRow, int count, int32_t index, float value)
{
    if (index >= 0 && index < count)
        module.setParameter(firstRow + index, value);
}

/// The undo side of the edit protocol, for a model over `patterns`
/// patterns of `snapshotBytes` each: one UndoSnapshotRing per pattern, the
/// per-pattern flag of the first edit, and the edit serial.
class SequencerEditHistory
{
public:
    /// Snapshots kept per pattern.
    static constexpr int Depth = 30;
    /// The edit id of the state before a pattern's first edit.
    static constexpr int32_t BeforeFirstEdit = -2;

    /// `clock` null: the wall clock.
    SequencerEditHistory(int patterns, int snapshotBytes, K7SecondsClock clock = nullptr);
    ~SequencerEditHistory();
    SequencerEditHistory(const SequencerEditHistory&) = delete;
    SequencerEditHistory& operator=(const SequencerEditHistory&) = delete;

    /// Steps 2 to 4 of the protocol on pattern `pattern`: `read(void* out)`
    /// copies the pattern's current bytes; `edit()` runs the sequencer's
    /// operation and its result is returned. A pattern outside the
    /// history's range is edited without snapshots. (Step 1, ending the
    /// variation session, is the model's.)
    template <class Read, class Edit>
    auto record(int pattern, Read&& read, Edit&& edit) -> decltype(edit())
    {
        const bool kept = pattern >= 0 && pattern < patternCount();
        if (kept && !m_begun[std::size_t(pattern)]) {
            read(m_scratch.get());
            push(pattern, BeforeFirstEdit, true);
            m_begun[std::size_t(pattern)] = true;
        }
        if constexpr (std::is_void_v<decltype(edit())>) {
            edit();
            if (kept) {
                read(m_scratch.get());
                push(pattern, m_serial, false);
            }
        } else {
            auto result = edit();
            if (kept) {
                read(m_scratch.get());
                push(pattern, m_serial, false);
            }
            return result;
        }
    }

    /// The clock every pattern's history times its entries by (null: the
    /// wall clock).
    void setClock(K7SecondsClock clock);

    /// Editing gesture phase 4: the following edits make a new undo step.
    void nextSerial() { ++m_serial; }
    int32_t serial() const { return m_serial; }

    bool canUndo(int pattern) const;
    bool canRedo(int pattern) const;
    /// Copies the older (newer) snapshot of the pattern into `out`; false
    /// when there is none (or the pattern is outside the range).
    bool undo(int pattern, void* out);
    bool redo(int pattern, void* out);
    /// Whether the pattern's first edit through the model has happened.
    bool begun(int pattern) const;
    /// Forgets the pattern's snapshots (it was replaced as a whole): its
    /// next edit begins a new history with a forced snapshot.
    void restart(int pattern);
    int patternCount() const { return int(m_rings.size()); }
    int snapshotBytes() const { return m_snapshotBytes; }

private:
    const UndoSnapshotRing* ring(int pattern) const;
    /// Files the scratch copy under the pattern's history.
    void push(int pattern, int32_t editId, bool forced);

    int m_snapshotBytes;
    std::vector<std::unique_ptr<UndoSnapshotRing>> m_rings;
    std::vector<bool> m_begun;
    std::unique_ptr<uint8_t[]> m_scratch;
    int32_t m_serial = 0;
};

template <class Pattern, class Current, class Randomise, class Write>
void RandomizableSequencerDataModel::randomizeVariation(VariationRing& ring, SequencerEditHistory& history,
                                                        int pattern, Pattern& scratch, Current&& current,
                                                        Randomise&& randomise, Write&& write)
{
    if (!m_variationSession) {
        ring.reset(&current());
        ring.push(&current());
        m_variationSession = true;
    }
    history.record(
        pattern, [&](void* out) { std::memcpy(out, &current(), sizeof(Pattern)); },
        [&] {
            ring.copyBase(&scratch);
            randomise(scratch);
            write(scratch);
            ring.push(&current());
        });
}
