#pragma once
// A keyboard controller: the node that turns the MIDI of one identified
// device (or, as "Default", of every device) into control of the program.
// This is the common base the client keeps in its keyboard-controller map;
// the personality-driven controllers (controller/Tactilink/) derive from it.
//
// The base republishes what the keyboard plays as Qt signals: notes, pitch
// bend and modulation, at most one signal per message, whichever input the
// message came from. The main window hands the active controller to QML as
// the root-context object "keyboardController" (so it is a QObject) and
// switches it with activate and deactivate when
// "/Client/KeyboardControllerName" changes.
//
// Threads: processMidiMessages runs on a MIDI input thread (the client's
// MIDI callback) and emits the signals there; QML handlers and other
// receivers living on the GUI thread get them queued. idle, activate and
// deactivate run on the GUI thread. The object is created and finally
// released on the GUI thread (the client's published copies of its map are
// freed there).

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
    /// (null for a program-internal sender); a controller may rewrite or
    /// empty them in place before the MIDI processors see them. The base
    /// emits noteOn, noteOff, pitchBend or modulation for each message that
    /// is one (a note-on with velocity 0 is a noteOff) and changes nothing.
    virtual void processMidiMessages(qelMidiInDevice* device, int32_t count, qelMidiMessage* messages);
    /// GUI thread, once per idle tick.
    virtual void idle();
    /// GUI thread: the controller became the one the user works with.
    virtual void activate();
    /// GUI thread: the controller is replaced by another, or is about to be
    /// dropped from the map.
    virtual void deactivate();

signals:
    void noteOn(int note, int velocity);
    void noteOff(int note, int velocity);
    /// 0..1 from the 14-bit bend value (0.5 is about the centre).
    void pitchBend(float value);
    /// 0..1 from the value of controller 1.
    void modulation(float value);
};

/// The client's keyboard controllers by name ("Default" for the plain one).
using KeyboardControllerMap = std::map<QString, qel::refptr<MIDIKeyboardController>>;
