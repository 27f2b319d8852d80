#pragma once
// The piano roll's undo model, handed to the editor through getData: undo
// and redo on the edit phrase's history.

#include "K7Midi/PatternModels.h"

class MonoPianoRoll;

using MonoPianoRollPatternModel = SequencerUndoModel<MonoPianoRoll>;
