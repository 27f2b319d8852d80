#pragma once
// The keyboard controller of a device that has a personality: it joins the
// device (its MIDI input and output ports), the personality and the state
// tree.
//
// The personality runs in a host of its own (PersonalityLink: a process
// the factory started and had make the document); the controller works on
// its copy of the personality (PersonalityMirror: a Keyboard root with the
// personality's controls, groups and parts, kept up to date with what the
// personality writes), and what it does to the copy (the signals it emits,
// the values it writes there) reaches the personality's script there. The
// program never waits for the script.
//
// Construction wires the personality: the device's ports go to the host
// (the personality's "varnel" and its Keyboard's midiOut, a sender on the
// first output port, from then on; the copy's midiOut is a sender on that
// port too), the parts of the personality (its controls and groups, the
// first NoteSubstitution, TempoSync, Navigation, Transport and Display
// found among the root's descendants, direct children first) and the ports
// the NoteSubstitution and TempoSync name; then the root hears
// initialized(). The root's bankSize is published as
// "/Client/TactilinkFactory/CurrentTactilinkBankSize" whenever it changes,
// active or not.
//
// The client activates the controller when the user selects it and
// deactivates it when another is selected or the device goes: the root's
// active follows, and the factory's CurrentTactilinkBankSize and
// AutomaticDrumPadMappingSupported show the active personality's.
//
// Destruction: the root hears finalized(); the host is then told to end,
// and given the bound to do so (PersonalityReaper), while the device's
// output ports still take what it sends.
//
// MIDI input (processMidiMessages): control changes go to the first
// enabled group, then the first enabled control that holds the number, then
// the navigation and transport buttons, each kind unless the user locked
// it; one that nobody took is reported to unmappedControlReceived. A
// control's or group's value reaches the personality through a
// DeviceValueMailbox, coalesced while it waits for the GUI thread and
// while the personality has not handled the values before (at most one
// delivery is on its way to the host at a time, but that the values held
// go ahead of a note, button or system-exclusive message played after
// them: the personality hears everything in the order played). Notes are
// reported to the root (noteReceived) and may be remapped in place by the
// NoteSubstitution's rules; a system-exclusive message reaches the root
// whole (sysExReceived). Only while active are control changes handled and
// notes reported; remapping and system-exclusive messages happen either
// way. A message too short for its kind is passed over. The base class
// then sees the batch as it now is, and so do the MIDI processors after it.
// The dispatch reads a DispatchTable (see there) that the GUI thread
// rebuilds on every change of what it holds.
//
// Navigation keys: navigationButtonPressed and navigationButtonReleased
// post the key of a navigation button to the main window's QML view.
//
// Controller functions and device values: the controller keeps the twenty
// controller functions (FunctionTable) its controls and groups bind to,
// turns device values into changes of the bound states (DeviceValueRules,
// gated by FunctionGating), groups those edits into undo steps
// (DeviceEditGrouping, closed from idle) and owns the switch
// "ResetSoftTakeOver" that those steps replay.
//
// The program's state: the controller holds the states it follows
// (ControllerStates, taken last in construction, so the controls get their
// first bindings there) and reacts to their changes: the view area told to
// the Display and the knobs following it, the clock on the TempoSync's port
// following the transport and the tempo, the pad-remapping switch mirrored
// both ways with the NoteSubstitution, the controls re-bound as the edited
// clip, the bank and the mixer's channels change (StateReactions.cpp).
//
// The personality's script calls the 26 operations below through "varnel"
// (ControllerOperations.cpp): in the host they come to the controller as
// the link's operations and queries (the host's own "varnel" makes senders
// and waits by itself).
//
// A personality whose host is ended (it did not answer within the bound,
// crashed, or sent what the program does not take) is stopped with one
// warning and hears nothing more (PersonalityCalls); the device's notes
// still play.
//
// Threads: GUI thread, but for processMidiMessages (MIDI input thread, one
// at a time: the client hands batches in turn), which reads the ports (set
// during construction, never changed after), the active and stopped flags
// (atomics) and the published dispatch table.

#include "controller/MIDIKeyboardController.h"
#include "controller/Tactilink/ControlAssignment.h"
#include "controller/Tactilink/ControlBindings.h"
#include "controller/Tactilink/DeviceEditGrouping.h"
#include "controller/Tactilink/DeviceValueMailbox.h"
#include "controller/Tactilink/DeviceValueRules.h"
#include "controller/Tactilink/DispatchTable.h"
#include "controller/Tactilink/FunctionGating.h"
#include "controller/Tactilink/FunctionTable.h"
#include "controller/Tactilink/PersonalityCalls.h"
#include "controller/Tactilink/PersonalityLink.h"
#include "controller/Tactilink/PersonalityMirror.h"
#include "controller/Tactilink/PersonalityTypes.h"
#include "controller/Tactilink/ValueFeedback.h"
#include "controller/Tactilink/ControllerOperations.h"
#include "controller/Tactilink/StateReactions.h"
#include "handover/PublishedCopy.h"

#include "StateMap/Property.h"
#include "qelBase/PausePoint.h"

#include <QEvent>
#include <QList>
#include <QPointer>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

class UndoManager;
class qelIdentifiedDevice;
class qelMidiInDevice;
class qelMidiOutDevice;
class QWidget;

class TactilinkScriptedController : public MIDIKeyboardController
{
    Q_OBJECT
public:
    using Keyboard = qel::Tactilink::Scripted::Keyboard;
    using DispatchTable = qel::Tactilink::Scripted::DispatchTable;

    /// Where the MIDI thread passes, for tests that hold it there.
    enum class DispatchPoint {
        /// A batch of the device's took its table.
        TableAdopted,
        /// One message of the batch is dispatched.
        MessageDispatched,
    };

    /// The factory's: `link` is to a host that made the personality
    /// (PersonalityLink::waitCreated held); the controller owns it from
    /// here on.
    TactilinkScriptedController(qel::INode* parent, const QString& name, StateMap* map, qelIdentifiedDevice* device,
                                std::unique_ptr<qel::Tactilink::PersonalityLink> link);
    ~TactilinkScriptedController() override;

    /// True: a controller that runs a personality.
    virtual bool isScripted() const { return true; }
    /// A control change that no part of the personality handled; nothing
    /// here.
    virtual void unmappedControlReceived(int cc);

    /// The device's second name (UTF-8), the client's key of the device;
    /// empty when the device had no ports.
    std::string deviceName() const { return m_deviceName; }
    /// The root's property `name` (UTF-8) as text (UTF-8), as the
    /// personality last told it; empty for a property the root does not
    /// have.
    std::string getScriptedProperty(const std::string& name) const;

    /// MIDI input thread.
    void processMidiMessages(qelMidiInDevice* source, int32_t count, qelMidiMessage* messages) override;
    void activate() override;
    void deactivate() override;
    /// Also frees the dispatch tables the MIDI thread has left.
    void idle() override;

    // Operations for the personality's script ("varnel"), GUI thread. The
    // personality calls them by name on its host's "varnel" (HostOperations,
    // the same 26 in the same order), which hands them here; in this class
    // too they are the script-visible methods 0 to 25, so the controller
    // declares no other invokable, signal or slot. Null objects and
    // indexes outside a group's bindings give nothing, empty or false.
    // Defined with the state reactions (ControllerOperations.cpp) but for
    // the two MIDI ones.

    /// 0: a new sender on the first output port whose whole name `pattern`
    /// matches, or null; the caller (QML: the personality's collector) owns
    /// it.
    Q_INVOKABLE qel::Tactilink::Scripted::MIDISender* midiOutByRegExp(const QString& pattern);
    /// 1, 2: a device value for a group member or a control, applied to its
    /// binding by the group's or control's type (DeviceValueRules). A group
    /// acts only while enabled and its function is available.
    Q_INVOKABLE void controlGroupValueChanged(qel::Tactilink::Scripted::ControlGroup* group, int index, int value);
    Q_INVOKABLE void controlValueChanged(qel::Tactilink::Scripted::Control* control, int value);
    /// 3, 4: the key of `button` (a NavigationButton, Left..FocusPrev)
    /// pressed or released in the main window's QML view, posted. Another
    /// number, or no main window: nothing.
    Q_INVOKABLE void navigationButtonPressed(int button);
    Q_INVOKABLE void navigationButtonReleased(int button);
    /// 5, 6: a TransportButton: Record and Play toggle the arranger's
    /// "RecordTrigger" and "PlayCued", Stop holds "StopAll" on until
    /// released; the others do nothing.
    Q_INVOKABLE void transportButtonPressed(int button);
    Q_INVOKABLE void transportButtonReleased(int button);
    /// 7, 8: the shared bank position a bank back (not below 0) or on (only
    /// to a bank that starts at a channel).
    Q_INVOKABLE void bankPrev();
    Q_INVOKABLE void bankNext();
    /// 9, 10: the edited clip's instrument's name; `desiredLength` above 0
    /// shortens it to that many bytes of UTF-8 (abbreviateText).
    Q_INVOKABLE QString getCurrentInstrumentName(int desiredLength);
    Q_INVOKABLE QString getCurrentInstrumentName();
    /// 11 to 18: the name and the value text of what a control or a group
    /// member is bound to (the value's own text without a text state).
    Q_INVOKABLE QString getControlParameterName(qel::Tactilink::Scripted::Control* control, int desiredLength);
    Q_INVOKABLE QString getControlParameterName(qel::Tactilink::Scripted::Control* control);
    Q_INVOKABLE QString getControlParameterTextualRepresentation(qel::Tactilink::Scripted::Control* control,
                                                                 int desiredLength);
    Q_INVOKABLE QString getControlParameterTextualRepresentation(qel::Tactilink::Scripted::Control* control);
    Q_INVOKABLE QString getControlGroupParameterName(qel::Tactilink::Scripted::ControlGroup* group, int index,
                                                     int desiredLength);
    Q_INVOKABLE QString getControlGroupParameterName(qel::Tactilink::Scripted::ControlGroup* group, int index);
    Q_INVOKABLE QString getControlGroupParameterTextualRepresentation(qel::Tactilink::Scripted::ControlGroup* group,
                                                                      int index, int desiredLength);
    Q_INVOKABLE QString getControlGroupParameterTextualRepresentation(qel::Tactilink::Scripted::ControlGroup* group,
                                                                      int index);
    /// 19, 20: bound to a state that has a value.
    Q_INVOKABLE bool isControlAssigned(qel::Tactilink::Scripted::ControlGroup* group, int index);
    Q_INVOKABLE bool isControlAssigned(qel::Tactilink::Scripted::Control* control);
    /// 21: "/Client/Session/Busy" is off.
    Q_INVOKABLE bool isSessionReady();
    /// 22: blocks the calling thread for `ms` (negative: 0), at most
    /// kLongestWait (a longer wait is cut short, with a warning). A
    /// personality's own wait sleeps its host.
    Q_INVOKABLE void wait(int ms);
    /// 23, 24: a deadline `sec` seconds after the current wall-clock second;
    /// timeOutExpired is true once, the first time it is asked after the
    /// deadline's second, and clears the deadline.
    Q_INVOKABLE void setTimeOut(int sec);
    Q_INVOKABLE bool timeOutExpired();
    /// 25: every bound member's value (0..127; 0 for one without a value)
    /// sent to the group's valueChangedFromApp, in index order; nothing for
    /// a disabled group.
    Q_INVOKABLE void updateContorlGroup(qel::Tactilink::Scripted::ControlGroup* group);

    /// The longest wait() blocks.
    static constexpr int kLongestWait = 250;
    /// Tests: the clock of setTimeOut and the sleep of wait.
    void setOperationClock(qel::Tactilink::SecondsClock clock) { m_timeOut.setClock(std::move(clock)); }
    void setOperationSleep(qel::Tactilink::Sleep sleep) { m_sleep = std::move(sleep); }

    // State reactions (StateReactions.cpp). GUI thread.
    const qel::Tactilink::ControllerStates& states() const { return m_states; }
    /// The area of the program in view, as the Display shows it.
    qel::Tactilink::ViewArea viewArea() const { return m_gating.viewArea(); }

    /// Dispatch tables not freed yet, the newest included (GUI thread).
    int dispatchTablesAlive() const { return m_dispatch.listsAlive(); }
    /// The controls' values on their way to the personality.
    qel::Tactilink::DeviceValueMailbox& deviceValues() { return m_deviceValues; }
    /// Tests only.
    qel::PauseSlot<DispatchPoint> dispatchPause;

    /// Where the controller's edits of the program's values are grouped
    /// (not owned; may be null). Also tracks "ResetSoftTakeOver" for undo.
    void setUndoManager(UndoManager* undoManager);

    // Controller functions (see FunctionTable). GUI thread.
    /// Once, by the constructor: the twenty functions, windows of the
    /// personality's bank size as it is now.
    void buildFunctionTable();
    const qel::Tactilink::FunctionTable& functionTable() const { return m_functions; }
    /// The function `control` asks for; null for none or a null control.
    qelMidiControllerFunction* functionForControl(qel::Tactilink::Scripted::Control* control) const;
    /// The function `group` asks for, SmartKnobs by the view area; null for
    /// none or a null group.
    qelMidiControllerFunction* functionForGroup(qel::Tactilink::Scripted::ControlGroup* group) const;

    // Device values to parameters (see DeviceValueRules, FunctionGating,
    // DeviceEditGrouping). GUI thread.
    /// Whether `group`'s function may act now; a null group may.
    bool isGroupFunctionAvailable(qel::Tactilink::Scripted::ControlGroup* group) const;
    void applyAbsoluteValue(Property* property, int index, int value,
                            qel::Tactilink::DeviceValueRules::AbsoluteOptions options);
    void applyRelativeValue(Property* property, int value, float& accumulator, int32_t& detents);
    void applyButtonValue(Property* property, int index, int value, int buttonActs);
    static uint8_t valueAsMidi(const Property* property) { return qel::Tactilink::valueAsMidi(property); }
    void beginDeviceEdit(Property* property) { m_edits.begin(property); }
    void closeQuietDeviceEdit() { m_edits.closeQuiet(); }
    void updateAudioInstrumentFlag(const QString& instrumentId) { m_gating.updateAudioInstrumentFlag(instrumentId); }
    void onPreviewInstrumentChanged() { m_gating.onPreviewInstrumentChanged(); }
    qel::Tactilink::FunctionGating& gating() { return m_gating; }
    qel::Tactilink::DeviceEditGrouping& deviceEdits() { return m_edits; }
    /// The controller's switch whose change to on resets soft takeover.
    Property* resetSoftTakeOverState() const { return m_resetSoftTakeOver.get(); }

    // Bindings of the controls and groups (see ControlBindings,
    // ControlAssignment, ValueFeedback). GUI thread.
    qel::Tactilink::ControlBindings& bindings() { return m_bindings; }
    const qel::Tactilink::ControlBindings& bindings() const { return m_bindings; }
    qel::Tactilink::ControlAssignment& assignment() { return m_assignment; }
    qel::Tactilink::ValueFeedback& feedback() { return m_feedback; }
    /// Every observed change: the bindings' feedback first, then the
    /// reactions to the states the controller follows (also for a bound
    /// one: a state may be both).
    void stateChanged(Property* property) override;

    bool isActive() const { return m_active.load(std::memory_order_relaxed); }
    /// The calls into the personality; stopped for good once its host was
    /// ended.
    qel::Tactilink::PersonalityCalls& personalityCalls() { return m_calls; }
    bool isPersonalityStopped() const { return m_calls.isStopped(); }
    /// The copy of the personality's root.
    Keyboard* root() const { return m_root; }
    /// The link to the personality's host (tests wait on it); null once the
    /// controller is going.
    qel::Tactilink::PersonalityLink* link() const { return m_link.get(); }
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
    /// Whether `source` (the port device that delivered a batch) is one of
    /// this device's inputs.
    bool isInputPort(const qelMidiInDevice* source) const;

private:
    /// What the host sends, handed to the controller.
    class HostCalls : public qel::Tactilink::PersonalityLink::Receiver
    {
    public:
        explicit HostCalls(TactilinkScriptedController& owner) : m_owner(owner) {}
        void changed(int part, qel::Tactilink::Link::Field field, const qel::Tactilink::Link::Value& value) override;
        void operation(qel::Tactilink::Link::Operation operation, const std::vector<int32_t>& numbers) override;
        qel::Tactilink::Link::Value query(qel::Tactilink::Link::Query query,
                                          const std::vector<int32_t>& numbers) override;
        void midiOut(int port, const QByteArray& bytes) override;
        void dropped(const QString& reason) override;

    private:
        TactilinkScriptedController& m_owner;
    };

    /// Rebuilds the dispatch table when one of the states it holds changes.
    class DispatchStates : public Property::Observer
    {
    public:
        explicit DispatchStates(TactilinkScriptedController& owner) : m_owner(owner) {}
        void translatorChanged(Property*, Translator*) override { m_owner.rebuildDispatchTable(); }
        void stateChanged(Property*) override { m_owner.rebuildDispatchTable(); }

    private:
        TactilinkScriptedController& m_owner;
    };

    // State reactions (StateReactions.cpp).
    /// Once, last, by the constructor: takes the states in StateRef order.
    void bindStateProperties();
    /// What the controller does when a state it holds changes (after the
    /// feedback to the controls bound to it).
    void reactToState(Property* property);
    void takeState(qel::Tactilink::StateRef ref);
    /// The edited clip's instrument state follows "EditClip" (an empty
    /// clip id keeps the previous one); the selected clip's follows
    /// "SelectedClip".
    void rebindEditClipInstrument();
    void rebindSelectedClipInstrument();
    void onMixerChannelsChanged();
    void watchChannelInstruments();
    void updateViewArea();
    /// NoteSubstitution's active from "AutomaticDrumPadMapping", without
    /// the echo back.
    void syncNoteSubstitution();
    /// The personality switched NoteSubstitution: the program's switch
    /// follows.
    void mirrorNoteSubstitutionActive();
    /// TempoSync's active changed: the clock on its port starts or pauses.
    void onTempoSyncActiveChanged();
    void onTempoChanged();
    /// Whether `property` is a two-state that is on; false without a value.
    static bool isSwitchOn(const Property* property);

    void publishBankSize(int size);
    void publishDrumPadMappingSupported(bool supported);
    /// GUI thread: watches what the dispatch reads of the personality and
    /// of the state tree, and publishes the first table.
    void watchDispatchData(StateMap* map);
    /// GUI thread: a new table from the parts and the states, published.
    void rebuildDispatchTable();
    /// MIDI input thread: one control change of at least three bytes.
    void dispatchControlChange(const DispatchTable& table, qelMidiMessage& message);
    void postNavigationKey(int button, QEvent::Type type);
    QWidget* keyTarget();

    std::vector<qel::refptr<qelMidiInDevice>> m_inputPorts;
    /// What delivers the batches of each input: the port device under an
    /// identified port, the port itself otherwise. Set once, by attachDevice.
    std::vector<const qelMidiInDevice*> m_inputSources;
    std::vector<qel::refptr<qelMidiOutDevice>> m_outputPorts;
    /// What the personality sends to each output port.
    std::vector<std::shared_ptr<qel::Tactilink::Scripted::MidiBytesSink>> m_portSenders;
    /// The host; handed to the reaper as the controller goes.
    std::unique_ptr<qel::Tactilink::PersonalityLink> m_link;
    /// The copy of the personality, and its root.
    std::unique_ptr<qel::Tactilink::PersonalityMirror> m_mirror;
    Keyboard* m_root;
    HostCalls m_hostCalls{*this};
    /// Every call into the personality passes here.
    qel::Tactilink::PersonalityCalls m_calls;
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
    qel::refptr<Property> m_drumPadMapping;
    qel::refptr<Property> m_lockControls;
    qel::refptr<Property> m_lockTransport;
    qel::refptr<Property> m_lockNavigation;
    DispatchStates m_dispatchStates{*this};
    PublishedCopy<DispatchTable> m_dispatch;
    /// The controls' values on their way to the GUI thread. After the
    /// personality: it goes first, with what still waits for it.
    qel::Tactilink::DeviceValueMailbox m_deviceValues;
    /// The main window's QML view, once found.
    QPointer<QWidget> m_keyTarget;
    qel::refptr<Property> m_resetSoftTakeOver;
    qel::Tactilink::FunctionTable m_functions;
    qel::Tactilink::FunctionGating m_gating;
    qel::Tactilink::DeviceEditGrouping m_edits;
    qel::Tactilink::DeviceValueRules m_rules{m_edits};
    qel::Tactilink::ControlBindings m_bindings;
    qel::Tactilink::ValueFeedback m_feedback{stateMap(), m_bindings, m_gating};
    qel::Tactilink::ControlAssignment m_assignment{*this, m_bindings, m_feedback};
    qel::Tactilink::ControllerStates m_states;
    qel::Tactilink::TimeOut m_timeOut;
    qel::Tactilink::Sleep m_sleep = qel::Tactilink::sleepOnThisThread;
    /// Set as the controller starts going: no reaction runs after.
    bool m_going = false;
};
