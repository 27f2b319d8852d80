#pragma once
// A keyboard controller: the node that turns the MIDI of one identified
// device (or, as "Default", of every device) into control of the program.
// This is the common base the client keeps in its keyboard-controller map;
// the personality-driven and learnable controllers derive from it. The base
// itself reacts to nothing.
//
// The main window hands the active controller to QML as the root-context
// object "keyboardController" (so it is a QObject) and switches it with
// activate and deactivate when "/Client/KeyboardControllerName" changes.
//
// Threads: processMidiMessages runs on a MIDI input thread (the client's
// MIDI callback); idle, activate and deactivate on the GUI thread. The
// object is created and finally released on the GUI thread (the client's
// published copies of its map are freed there).

#include "StateMap/StateNode.h"
#include "qelBase/Refcounted.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <map>

class qelMidiInDevice;
class qelMidiMessage;

class MIDIKeyboardController : public QObject, public virtual qel::refcounted, public StateNode
{
    Q_OBJECT
public:
    /// The object name is `name`.
    MIDIKeyboardController(qel::INode* parent, const QString& name, StateMap* map, bool addToParent);
    ~MIDIKeyboardController() override;

    /// MIDI input thread. `messages` holds `count` messages from `device`
    /// (null for a program-internal sender); a controller for a particular
    /// device takes only what comes from its own port.
    virtual void processMidiMessages(qelMidiInDevice* device, int32_t count, const qelMidiMessage* messages);
    /// GUI thread, once per idle tick.
    virtual void idle();
    /// GUI thread: the controller became the one the user works with.
    virtual void activate();
    /// GUI thread: the controller is replaced by another, or is about to be
    /// dropped from the map.
    virtual void deactivate();
};

/// The client's keyboard controllers by name ("Default" for the plain one).
using KeyboardControllerMap = std::map<QString, qel::refptr<MIDIKeyboardController>>;
