#include "controller/MIDIKeyboardController.h"

MIDIKeyboardController::MIDIKeyboardController(qel::INode* parent, const QString& name, StateMap* map,
                                               bool addToParent)
    : QObject(nullptr), StateNode(parent, name.toStdString(), map, addToParent)
{
    setObjectName(name);
}

MIDIKeyboardController::~MIDIKeyboardController() = default;

void MIDIKeyboardController::processMidiMessages(qelMidiInDevice*, int32_t, const qelMidiMessage*) {}

void MIDIKeyboardController::idle() {}

void MIDIKeyboardController::activate() {}

void MIDIKeyboardController::deactivate() {}
