#pragma once
// The controller functions of one scripted controller, by name, and which
// of them a personality's control or control group asks for.
//
// Every scripted controller makes the same twenty functions once, when it
// is built; the five mixer-channel window functions and the knob functions
// get the personality's bank size at that moment, the others a window of
// one. A Control picks its function by controlFunction (Custom and unknown
// values: none), a ControlGroup by groupFunction; SmartKnobs follow the
// view area: the effects, chord, arpeggiator and phrase areas give
// "FXReverb", "Chord", "Arp" and "Phrase", every other area the
// instrument's own knobs.
//
// GUI thread.

#include "controller/Tactilink/ControllerFunction.h"
#include "controller/Tactilink/FunctionGating.h"

#include <map>
#include <string>

namespace qel::Tactilink {

using FunctionTable = std::map<std::string, qel::refptr<qelMidiControllerFunction>>;

/// The twenty functions over `map`, with `bankSize` for the windowed ones.
FunctionTable buildFunctionTable(StateMap* map, int32_t bankSize);

/// The name of the function for a Control's `controlFunction`; null for
/// none.
const char* functionNameForControl(int controlFunction);
/// The name of the function for a ControlGroup's `groupFunction` in
/// `area`; null for none.
const char* functionNameForGroup(int groupFunction, ViewArea area);

/// The function of `table` named `name`; null for a null or unknown name.
qelMidiControllerFunction* findFunction(const FunctionTable& table, const char* name);

} // namespace qel::Tactilink
