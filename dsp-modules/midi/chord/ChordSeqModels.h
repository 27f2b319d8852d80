#pragma once
// The chord processor's two pattern models: the current pattern as one
// lane of step cells (editing, undo, randomised variations, bar and phrase
// actions), and the twelve patterns as a set (selection, clipboard, MIDI
// export). The processor creates both, hands them out through getData 48
// and 49, and deletes them with itself.
//
// A model edits a copy of the pattern with the chord pattern edits
// (ChordPatternEdits.h) and gives it back to the processor whole
// (ChordProcessor::replacePattern), which publishes it to the player and
// resynchronises playback. Indices from the editor are checked: a cell
// that does not exist or a pattern outside 0..11 changes nothing.
//
// Threads: control thread only, like every pattern model.

#include "chord/ChordPatternEdits.h"

#include "K7Midi/PatternModels.h"

#include <cstdint>
#include <memory>
#include <vector>

class ChordProcessor;

class ChordSeqPatternModel final : public OneLanePatternModel,
                                   public EditStateBufferingDataModel,
                                   public NewUndoableSequencerDataModel,
                                   public RandomizableSequencerDataModel,
                                   public MacroActionSequencerDataModel
{
public:
    /// Variations kept per run of randomisations.
    static constexpr int VariationDepth = 30;
    /// The bar and phrase actions.
    enum Macro : int32_t { CopyPhraseToFourBars = 0, CopyBar = 1, PasteBar = 2 };

    explicit ChordSeqPatternModel(ChordProcessor& module);
    ~ChordSeqPatternModel() override;

    // AbstractPatternDataModel (the view: OneLanePatternModel)
    /// Pitch (the class) 0, Level 1, StrumType 2.
    int32_t valueIndexOf(int32_t kind) override;
    int32_t currentPattern() override;
    /// Column 0 the class (value x 127), 1 the velocity (x 127), 2 the
    /// strum type (x 2). The index, or -1 for a cell that does not exist.
    int32_t setCellValue(int32_t lane, int32_t index, int32_t column, float value) override;
    /// which 2: muted (value nonzero) or not.
    bool setCellFlag(int32_t lane, int32_t index, int32_t which, int32_t value) override;
    int32_t setCellLength(int32_t lane, int32_t index, float length) override;
    /// Not supported: -1.
    int32_t setCellStart(int32_t lane, int32_t index, float start) override;
    /// The value is the class (x 127). 0 after a move.
    int32_t moveCell(int32_t lane, int32_t index, float start, int32_t hold, float value) override;
    int32_t deleteCell(int32_t lane, int32_t index) override;
    /// `value`: the class 0..4.
    int32_t insertCell(int32_t lane, float start, int32_t value) override;
    void editGesture(int32_t phase) override;
    void setLoopStart(float fraction) override;
    void setLoopEnd(float fraction) override;
    void previewNoteOn(int32_t) override {}
    void previewNoteOff(int32_t) override {}
    float playPosition() override;
    std::vector<float> loopRange() override;

    // NewUndoableSequencerDataModel
    bool canUndo() override;
    bool canRedo() override;
    void undo() override;
    void redo() override;

    // RandomizableSequencerDataModel
    void randomize() override;
    bool previousVariation() override;
    bool nextVariation() override;
    /// "Arpeggio", "Velo", "Strum Type", from the processor's parameters.
    std::vector<RandomizeOption> randomizeOptions() override;
    void setRandomizeOption(int32_t index, float value) override;
    int32_t variationSteps(bool forward) override;

    // MacroActionSequencerDataModel
    std::vector<MacroAction> macroActions() override;
    /// The argument of the bar actions is the bar number.
    int32_t performMacroAction(int32_t id, float argument) override;
    /// Back to the pattern last loaded through the processor's data.
    void revertPattern() override;

    /// The clock undo steps are merged by (null: the wall clock).
    void setUndoClock(K7SecondsClock clock) { m_history.setClock(clock); }
    /// Steps in the bar clipboard.
    int barClipboardSize() const { return int(m_barClipboard.size()); }

private:
    /// The edit protocol around `edit(pattern copy)`, which answers whether
    /// it changed the copy; a changed copy goes back to the processor.
    template <class Edit>
    bool protocol(Edit&& edit);
    /// Writes a copy into the current pattern when it changed it.
    template <class Edit>
    bool change(int pattern, Edit&& edit);
    int32_t fillCells(std::vector<PatternCell>& cells, LaneHeader& header) override;
    void fillPlayingCells(PlayingCells& playing) override;
    const chord::ChordPattern& current() const;

    ChordProcessor& m_module;
    SequencerEditHistory m_history;
    VariationRing m_variations;
    std::unique_ptr<chord::ChordPattern> m_scratch;
    std::unique_ptr<chord::ChordPattern> m_backup;
    std::vector<chord::ChordRecord> m_barClipboard;
};

class ChordSeqMultiPatternModel final : public ListenedMultiPatternModel, public MidiIOMultiPatternModel
{
public:
    explicit ChordSeqMultiPatternModel(ChordProcessor& module) : m_module(module) {}
    virtual ~ChordSeqMultiPatternModel() = default;

    // AbstractMultiPatternModel (the listeners: ListenedMultiPatternModel)
    /// One pattern: the current one (the value behind the pointer follows
    /// it).
    const int32_t* selectedPatterns(int32_t& count) override;
    int32_t currentPattern() override;
    void selectPattern(int32_t index, int32_t modifiers) override;
    void releasePatternSelect() override;
    void copyPattern(int32_t index) override;
    void pastePattern(int32_t index) override;
    /// No steps; the loop stays.
    void clearPattern(int32_t index) override;

    // MidiIOMultiPatternModel: the processor imports through its own data;
    // only the export is here.
    bool importMidiData(int32_t, const void*, int32_t) override { return false; }
    void setNoteRecords(const void*, int32_t) override {}
    bool importMidiFile(int32_t, const char*) override { return false; }
    void reservedSlot(int32_t, int32_t) override {}
    /// Null for a pattern without steps or outside 0..11.
    const uint8_t* exportMidi(int32_t pattern, int32_t& length) override;
    const void* noteRecords(int32_t, int32_t&) override { return nullptr; }

private:
    ChordProcessor& m_module;
    int32_t m_selected = 0;
};
