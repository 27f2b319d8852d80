#pragma once
// The poly step sequencer's undo model, handed to the editor through
// getData: undo and redo on the edit pattern's history. Its only state is
// the module.

#include "K7Midi/PatternModels.h"

class PolyStepSequencer;

class PolyStepSequencerPatternModel final : public NewUndoableSequencerDataModel
{
public:
    explicit PolyStepSequencerPatternModel(PolyStepSequencer& module) : m_module(module) {}
    virtual ~PolyStepSequencerPatternModel() = default;

    bool canUndo() override;
    bool canRedo() override;
    void undo() override;
    void redo() override;

private:
    PolyStepSequencer& m_module;
};
