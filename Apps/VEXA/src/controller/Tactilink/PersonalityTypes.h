#pragma once
// The vocabulary of controller personalities: the QML module
// "VarnelControl" 1.0 with ten creatable types (the personality's host
// registers them for its engine; the program's QML type table for its own,
// gui/QmlTypes.cpp), and the five enumerations that travel in queued signals
// and calls under their bare names. The program keeps its copy of a
// personality in the same types (PersonalityMirror).

#include "controller/Tactilink/Controls.h"
#include "controller/Tactilink/Keyboard.h"
#include "controller/Tactilink/MIDISender.h"
#include "controller/Tactilink/PersonalityParts.h"

namespace qel::Tactilink::Scripted {

/// "NavigationButton", "TransportButton", "ViewArea", "ControlButtonAction"
/// and "GroupButtonAction" (4-byte enumerations, as signals name them), and
/// the list type of Keyboard::sysExReceived. Once, at start, on the GUI
/// thread; again does nothing new.
void registerEnumMetaTypes();

} // namespace qel::Tactilink::Scripted
