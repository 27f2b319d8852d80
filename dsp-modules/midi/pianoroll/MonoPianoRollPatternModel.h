#pragma once
// The piano roll's undo model, handed to the editor through getData: undo
// and redo on the edit phrase's history. Its only state is the module.

#include "K7Midi/PatternModels.h"

class MonoPianoRoll;

class MonoPianoRollPatternModel final : public NewUndoableSequencerDataModel
{
public:
    explicit MonoPianoRollPatternModel(MonoPianoRoll& module) : m_module(module) {}
    virtual ~MonoPianoRollPatternModel() = default;

    bool canUndo() override;
    bool canRedo() override;
    void undo() override;
    void redo() override;

private:
    MonoPianoRoll& m_module;
};
