#pragma once
// The phrase sequencer's two pattern models: the current pattern as one
// lane of note cells (six values a cell, editing, undo, randomised
// variations, eight macro actions), and the twelve patterns as a set
// (selection, clipboard, MIDI file exchange). The sequencer creates both,
// hands them out through getData 74 and 75 and deletes them with itself.
//
// Cells are the pattern's notes in event order; controller events are not
// cells. An edit of cell n reaches the note it shows, and answers the
// note's cell index after the edit. Indices from the editor are checked:
// a cell that does not exist or a pattern outside 0..11 changes nothing.
// The edits themselves are the pattern bank's (PhrasePatternBank), which
// publishes each result to the player and tells the pattern model.
//
// Threads: control thread only, like every pattern model.

#include "phrase/PhrasePattern.h"

#include "K7Midi/PatternModels.h"

#include <cstdint>
#include <memory>
#include <vector>

class PolyPhraseSeq;
class PhrasePatternBank;
enum class PhraseOverlaps;

class PolyPhraseSeqPatternModel final : public OneLanePatternModel,
                                        public MacroActionSequencerDataModel,
                                        public NewUndoableSequencerDataModel,
                                        public RandomizableSequencerDataModel,
                                        public EditStateBufferingDataModel
{
public:
    static constexpr int VariationDepth = 30;
    /// Cells listed as sounding at most.
    static constexpr int MostPlaying = 16;
    /// The velocity of an inserted note.
    static constexpr float InsertVelocity = 0.7f;

    explicit PolyPhraseSeqPatternModel(PolyPhraseSeq& module);
    ~PolyPhraseSeqPatternModel() override;

    // AbstractPatternDataModel (the view: OneLanePatternModel)
    /// Pitch 0, DerivedPitch (the sounding pitch) 2, Level 1, Cutoff 3,
    /// Decay 4, Pan 5.
    int32_t valueIndexOf(int32_t kind) override;
    int32_t currentPattern() override;
    /// `column` is a CellPropertyKind; the derived pitch is not set.
    int32_t setCellValue(int32_t lane, int32_t index, int32_t column, float value) override;
    bool setCellFlag(int32_t lane, int32_t index, int32_t which, int32_t value) override;
    int32_t setCellLength(int32_t lane, int32_t index, float length) override;
    int32_t setCellStart(int32_t lane, int32_t index, float start) override;
    int32_t moveCell(int32_t lane, int32_t index, float start, int32_t hold, float value) override;
    int32_t deleteCell(int32_t lane, int32_t index) override;
    /// `value` is the pitch; 0, nothing inserted, on a full pattern.
    int32_t insertCell(int32_t lane, float start, int32_t value) override;
    void editGesture(int32_t phase) override;
    void setLoopStart(float fraction) override;
    void setLoopEnd(float fraction) override;
    void previewNoteOn(int32_t pitch) override;
    void previewNoteOff(int32_t pitch) override;
    float playPosition() override;
    std::vector<float> loopRange() override;
    int32_t highestKey() override;

    // MacroActionSequencerDataModel
    std::vector<MacroAction> macroActions() override;
    int32_t performMacroAction(int32_t id, float argument) override;
    void revertPattern() override;

    // NewUndoableSequencerDataModel
    bool canUndo() override;
    bool canRedo() override;
    void undo() override;
    void redo() override;

    // RandomizableSequencerDataModel
    void randomize() override;
    bool previousVariation() override;
    bool nextVariation() override;
    /// "Phrase", "Level", "Cutoff", "Decay", "Pan", from the sequencer's
    /// parameters.
    std::vector<RandomizeOption> randomizeOptions() override;
    void setRandomizeOption(int32_t index, float value) override;
    int32_t variationSteps(bool forward) override;

    /// The clock undo steps are merged by (null: the wall clock).
    void setUndoClock(K7SecondsClock clock) { m_history.setClock(clock); }

private:
    PhrasePatternBank& bank();
    int pattern();
    /// The edit protocol around `edit()`, whose result comes back.
    template <class Edit>
    auto protocol(Edit&& edit) -> decltype(edit());
    int eventOf(int32_t cell);
    /// The cell showing event i after an edit (-1 for none).
    int32_t cellOf(int event);
    PhraseOverlaps overlaps() const;
    int32_t fillCells(std::vector<PatternCell>& cells, LaneHeader& header) override;
    void fillPlayingCells(PlayingCells& playing) override;

    PolyPhraseSeq& m_module;
    bool m_gesture = false;
    /// The event each cell shows.
    std::vector<int> m_cellEvents;
    SequencerEditHistory m_history;
    VariationRing m_variations;
    std::unique_ptr<PhrasePattern> m_scratch;
};

class PolyPhraseSeqMultiPatternModel final : public ListenedMultiPatternModel, public MidiIOMultiPatternModel
{
public:
    explicit PolyPhraseSeqMultiPatternModel(PolyPhraseSeq& module) : m_module(module) {}
    virtual ~PolyPhraseSeqMultiPatternModel() = default;

    // AbstractMultiPatternModel (the listeners: ListenedMultiPatternModel)
    const int32_t* selectedPatterns(int32_t& count) override;
    int32_t currentPattern() override;
    void selectPattern(int32_t index, int32_t modifiers) override;
    void releasePatternSelect() override;
    void copyPattern(int32_t index) override;
    /// Only a clipboard holding a note is pasted.
    void pastePattern(int32_t index) override;
    void clearPattern(int32_t index) override;

    // MidiIOMultiPatternModel
    bool importMidiData(int32_t pattern, const void* image, int32_t length) override;
    void setNoteRecords(const void* records, int32_t byteCount) override;
    bool importMidiFile(int32_t pattern, const char* path) override;
    void reservedSlot(int32_t, int32_t) override {}
    const uint8_t* exportMidi(int32_t pattern, int32_t& length) override;
    const void* noteRecords(int32_t pattern, int32_t& byteCount) override;

private:
    PolyPhraseSeq& m_module;
    int32_t m_selected = 0;
};
