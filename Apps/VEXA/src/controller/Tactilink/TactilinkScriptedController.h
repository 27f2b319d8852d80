#pragma once
// The keyboard controller of a device that has a personality: it joins the
// device (its MIDI input and output ports), the personality (a tree of QML
// objects whose root is a Keyboard, made by the factory in a context of its
// own) and the state tree.
//
// Construction wires the personality: the context property "varnel" (the
// personality calls the controller's invokable operations through it), the
// device's ports (midiOut: a sender on the first output port), the parts of
// the personality (its controls and groups, the first NoteSubstitution,
// TempoSync, Navigation, Transport and Display found among the root's
// descendants, direct children first) and the ports the NoteSubstitution
// and TempoSync name; then the root hears initialized(). The root's
// bankSize is published as "/Client/TactilinkFactory/CurrentTactilinkBankSize"
// whenever it changes, active or not.
//
// The client activates the controller when the user selects it and
// deactivates it when another is selected or the device goes: the root's
// active follows, and the factory's CurrentTactilinkBankSize and
// AutomaticDrumPadMappingSupported show the active personality's.
//
// Destruction: the root hears finalized(), then the root, its context and
// the controller's share of the QML engine go, in that order, before the
// ports.
//
// Threads: GUI thread, but for processMidiMessages (MIDI input thread),
// which reads the ports, the parts and the active flag; these are set during
// construction and not changed after, and the flag is an atomic.

#include "controller/MIDIKeyboardController.h"
#include "controller/Tactilink/PersonalityTypes.h"

#include <QList>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

class QQmlContext;
class QQmlEngine;
class UndoManager;
class qelIdentifiedDevice;
class qelMidiInDevice;
class qelMidiOutDevice;

class TactilinkScriptedController : public MIDIKeyboardController
{
    Q_OBJECT
public:
    using Keyboard = qel::Tactilink::Scripted::Keyboard;

    /// The factory's: `root` was made in `context`, a child context of
    /// `engine`'s root context; the controller owns both from here on.
    TactilinkScriptedController(qel::INode* parent, const QString& name, StateMap* map, qelIdentifiedDevice* device,
                                std::unique_ptr<Keyboard> root, std::unique_ptr<QQmlContext> context,
                                std::shared_ptr<QQmlEngine> engine);
    ~TactilinkScriptedController() override;

    /// True: a controller that runs a personality.
    virtual bool isScripted() const { return true; }
    /// A control change that no part of the personality handled; nothing
    /// here.
    virtual void unmappedControlReceived(int cc);

    /// A new sender on the first output port whose whole name `pattern`
    /// matches, or null; the caller (QML: the personality's collector) owns
    /// it.
    Q_INVOKABLE qel::Tactilink::Scripted::MIDISender* midiOutByRegExp(const QString& pattern);

    /// The device's second name (UTF-8), the client's key of the device;
    /// empty when the device had no ports.
    std::string deviceName() const { return m_deviceName; }
    /// The root's property `name` (UTF-8) as text (UTF-8); empty for a
    /// property the root does not have.
    std::string getScriptedProperty(const std::string& name) const;

    void activate() override;
    void deactivate() override;
    void idle() override;

    /// Where the controller's edits of the program's values are grouped
    /// (not owned; may be null).
    void setUndoManager(UndoManager* undoManager) { m_undoManager = undoManager; }

    bool isActive() const { return m_active.load(std::memory_order_relaxed); }
    Keyboard* root() const { return m_root.get(); }
    QQmlContext* context() const { return m_context.get(); }
    const std::vector<qel::refptr<qelMidiInDevice>>& inputPorts() const { return m_inputPorts; }
    const std::vector<qel::refptr<qelMidiOutDevice>>& outputPorts() const { return m_outputPorts; }
    const QList<qel::Tactilink::Scripted::Control*>& controls() const { return m_controls; }
    const QList<qel::Tactilink::Scripted::ControlGroup*>& controlGroups() const { return m_controlGroups; }
    qel::Tactilink::Scripted::NoteSubstitution* noteSubstitution() const { return m_noteSubstitution; }
    qel::Tactilink::Scripted::TempoSync* tempoSync() const { return m_tempoSync; }
    qel::Tactilink::Scripted::Navigation* navigation() const { return m_navigation; }
    qel::Tactilink::Scripted::Transport* transport() const { return m_transport; }
    qel::Tactilink::Scripted::Display* display() const { return m_display; }
    /// The input port note substitution applies to; null: every input.
    qelMidiInDevice* noteSubstitutionPort() const { return m_noteSubstitutionPort.get(); }
    /// The output port that gets the tempo; null: none.
    qelMidiOutDevice* tempoSyncPort() const { return m_tempoSyncPort.get(); }

protected:
    /// Once, by the constructor.
    void attachDevice(qelIdentifiedDevice* device);
    /// Once, by the constructor, after attachDevice.
    void initKeyboard();

private:
    void publishBankSize(int size);
    void publishDrumPadMappingSupported(bool supported);

    std::vector<qel::refptr<qelMidiInDevice>> m_inputPorts;
    std::vector<qel::refptr<qelMidiOutDevice>> m_outputPorts;
    std::shared_ptr<QQmlEngine> m_engine;
    std::unique_ptr<QQmlContext> m_context;
    std::unique_ptr<Keyboard> m_root;
    QList<qel::Tactilink::Scripted::ControlGroup*> m_controlGroups;
    QList<qel::Tactilink::Scripted::Control*> m_controls;
    qel::Tactilink::Scripted::Navigation* m_navigation = nullptr;
    qel::Tactilink::Scripted::Transport* m_transport = nullptr;
    qel::Tactilink::Scripted::Display* m_display = nullptr;
    qel::Tactilink::Scripted::TempoSync* m_tempoSync = nullptr;
    qel::Tactilink::Scripted::NoteSubstitution* m_noteSubstitution = nullptr;
    qel::refptr<Property> m_currentBankSize;
    qel::refptr<Property> m_drumPadMappingSupported;
    /// Read by the MIDI input thread; a flag only, nothing published with it.
    std::atomic<bool> m_active{false};
    std::string m_deviceName;
    qel::refptr<qelMidiInDevice> m_noteSubstitutionPort;
    qel::refptr<qelMidiOutDevice> m_tempoSyncPort;
    UndoManager* m_undoManager = nullptr;
};
