#include "controller/MIDIKeyboardController.h"

MIDIKeyboardController::MIDIKeyboardController(qel::INode* parent, const QString& name, StateMap* map,
                                               bool addToParent)
    : StateNode(parent, name.toStdString(), map, addToParent)
{
}

MIDIKeyboardController::~MIDIKeyboardController() = default;

void MIDIKeyboardController::processMidiMessages(qelMidiInDevice*, int32_t, const qelMidiMessage*) {}

void MIDIKeyboardController::idle() {}

void MIDIKeyboardController::deactivate() {}
