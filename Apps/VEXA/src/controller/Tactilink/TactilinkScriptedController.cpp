/*
 * Joins a MIDI device to a personality run by a host, working on a local mirror of the
 * personality's parts. The constructor wires the ports, collects the parts and publishes a
 * dispatch table. The MIDI thread reads that table to sort incoming messages, and the GUI thread
 * replaces it whenever a part or a watched state changes. Signals on the mirror travel to the
 * host, and what the host sends back arrives through HostCalls, which turns it into calls on the
 * controller. Activation gates control changes and notes, and a stopped or ending personality is
 * no longer heeded, while the base class still receives each batch.
 */
#include "controller/Tactilink/TactilinkScriptedController.h"

#include "controller/Tactilink/MidiPortSender.h"
#include "controller/Tactilink/NamePattern.h"
#include "controller/Tactilink/PersonalityFolder.h"
#include "controller/Tactilink/PersonalityReaper.h"
#include "gui/VEXAGUI.h"
#include "gui/VEXADeclarativeView.h"
#include "Support/PropertyValues.h"

#include "StateMap/Property.h"
#include "StateMap/StateMap.h"
#include "StateMap/StateTranslator/ExternalControllerTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"
#include "StateMap/Translator.h"
#include "qelDeviceIdentifier/qelIdentifiedDevice.h"
#include "qelDeviceIdentifier/qelIdentifiedMidiPorts.h"
#include "qelUtils/qelMidiMessage.h"

#include <QApplication>
#include <QKeyEvent>
#include <QVariant>
#include <QtDebug>

#include <algorithm>
#include <iterator>

namespace Scripted = qel::Tactilink::Scripted;
namespace Link = qel::Tactilink::Link;
using qel::Tactilink::PersonalityLink;

namespace {

constexpr char kCurrentBankSize[] = "/Client/TactilinkFactory/CurrentTactilinkBankSize";
constexpr char kDrumPadMappingSupported[] = "/Client/TactilinkFactory/AutomaticDrumPadMappingSupported";
constexpr char kDrumPadMapping[] = "/Client/GUI/AutomaticDrumPadMapping";
constexpr char kLockControls[] = "/Client/TactilinkLockControls";
constexpr char kLockTransport[] = "/Client/TactilinkLockTransport";
constexpr char kLockNavigation[] = "/Client/TactilinkLockNavigation";

/// The key of each navigation button, in NavigationButton order.
struct NavigationKey
{
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
};
// The position in this array is the button number the host sends, so the order must stay: 0 is
// Left, 4 is Return, 6 is Backtab. Backtab carries Shift because Qt reports Shift+Tab that way.
constexpr NavigationKey kNavigationKeys[] = {
    {Qt::Key_Left, Qt::NoModifier},   {Qt::Key_Right, Qt::NoModifier}, {Qt::Key_Up, Qt::NoModifier},
    {Qt::Key_Down, Qt::NoModifier},   {Qt::Key_Return, Qt::NoModifier}, {Qt::Key_Tab, Qt::NoModifier},
    {Qt::Key_Backtab, Qt::ShiftModifier},
};

/// The device that delivers the batches of `port`: an identified port
/// passes its port device's messages on under the port device.
const qelMidiInDevice* sourceOf(const qelMidiInDevice* port)
{
    // A null port gives null back, since dynamic_cast of null is null; rebuildDispatchTable relies
    // on this when no substitution port was found. An identified port without a port device stands
    // for itself.
    const auto* identified = dynamic_cast<const qelIdentifiedMidiInPort*>(port);
    return identified && identified->port() ? identified->port() : port;
}

// Any nonzero integer counts as locked, not only 1.
bool isLocked(const Property* lock)
{
    return controllers::integer(lock) != 0;
}

using ValueKind = Scripted::DispatchTable::ValueKind;

/// How the values of a control or group of `type` coalesce (Control and
/// ControlGroup each name their relative and button types).
template <class Type>
ValueKind valueKindOf(Type type, Type relative, Type buttons)
{
    // Relative is tested first, then buttons, and whatever is left is Absolute.
    // ControlGroup::Buttons therefore gives Button, and a type added to either enum later would be
    // treated as Absolute until it is named here.
    return type == relative ? ValueKind::Relative : type == buttons ? ValueKind::Button : ValueKind::Absolute;
}

} // namespace

// The initialisers of m_mirror and m_calls dereference m_link, and members are initialised in the
// order the class declares them. m_link must therefore stay declared ahead of both. The parameter
// `link` is empty once it has been moved from.
TactilinkScriptedController::TactilinkScriptedController(qel::INode* parent, const QString& name, StateMap* map,
                                                         qelIdentifiedDevice* device,
                                                         std::unique_ptr<PersonalityLink> link)
    : MIDIKeyboardController(parent, name, map, true), m_link(std::move(link)),
      m_mirror(std::make_unique<qel::Tactilink::PersonalityMirror>(*m_link)), m_root(m_mirror->root()),
      m_calls(m_link->document()), m_gating(map), m_bindings(map, *this)
{
    if (map) {
        m_currentBankSize = map->getProperty(kCurrentBankSize);
        m_drumPadMappingSupported = map->getProperty(kDrumPadMappingSupported);
    }
    m_resetSoftTakeOver = addState("ResetSoftTakeOver", TwoStateTranslator::createInitialState(true, true, "Off", "On"),
                                   Observe | Listed);
    // One delivery of the device's values on its way to the personality at
    // a time: the next is held (and coalesces) until the host handled it.
    m_deviceValues.setDeliveryGuard([this](const std::function<void()>& deliver) {
        // Returning without calling `deliver` leaves the values held; the answered handler below
        // sends them once no DeviceValue call is pending. m_link is tested because the destructor
        // gives it away.
        if (m_link && m_link->pending(PersonalityLink::CallKind::DeviceValue) > 0)
            return;
        m_calls.run(qel::Tactilink::CallName::kDeviceValues, deliver);
    });
    // Shared by two callers: the answered handler, which waits until nothing is pending, and the
    // mirror's forwarding, which does not wait. The second keeps the played order: a fader value
    // held before a note reaches the host before that note.
    const auto deliverHeld = [this] {
        if (m_deviceValues.isHolding())
            m_calls.run(qel::Tactilink::CallName::kDeviceValues, [this] { m_deviceValues.deliverWaiting(); });
    };
    connect(m_link.get(), &PersonalityLink::answered, this, [this, deliverHeld] {
        // The signal does not say which kind of call was answered, so the count is asked for. An
        // answer to an idle call, for example, must not release a second delivery while the first
        // is still on its way.
        if (m_link->pending(PersonalityLink::CallKind::DeviceValue) == 0)
            deliverHeld();
    });
    // m_hostCalls becomes the receiver only below, so an end that came before this point would go
    // unnoticed if it were not asked for here.
    if (m_link->hasEnded())
        m_calls.stop(QStringLiteral("its host ended before its device was wired"));
    // A note, a system-exclusive message or a button goes to the host at
    // once: the values played before it, held for the host's answer, go
    // first (at most one delivery more on its way per such call).
    m_mirror->forward([this] { return m_calls.current(); }, deliverHeld);
    m_link->setReceiver(&m_hostCalls);
    m_calls.run("its start", [&] {
        // Must come before initKeyboard, which matches the port name patterns of the note
        // substitution and the tempo sync against the port lists filled here.
        attachDevice(device);
        initKeyboard();
        // After initialized(): the personality may have set its bank size
        // there.
        buildFunctionTable();
        // Publishes the first dispatch table, which processMidiMessages dereferences without a
        // null check. It needs the parts that initKeyboard collected.
        watchDispatchData(map);
        // Last: the states that have values report them at once, so the
        // controls get their first bindings here.
        bindStateProperties();
    });
}

TactilinkScriptedController::~TactilinkScriptedController()
{
    // From here on HostCalls::operation does nothing and HostCalls::query answers with an empty
    // value, so a request the host makes in reply to finalized() no longer reaches a controller
    // being torn down.
    m_going = true;
    // Has to be emitted while the mirror still forwards; after stopForwarding() below the host
    // would not hear it.
    m_calls.run("its end", [&] { emit m_root->finalized(); });
    m_assignment.detach();
    // The pattern is the personality's own text: shown as one line.
    qDebug().noquote() << "Controller for"
                       << ('"' + qel::Tactilink::PersonalityFolder::shown(m_root->deviceNameRegExp()) + '"')
                       << "is destroyed!";
    m_root->bankSizeCallback = nullptr;
    // The copy goes after this body: nothing done to it on the way may
    // reach the controller or the host.
    for (auto* group : m_controlGroups)
        group->dispatchWatch.changed = nullptr;
    if (m_transport)
        m_transport->dispatchWatch.changed = nullptr;
    if (m_noteSubstitution) {
        m_noteSubstitution->dispatchWatch.changed = nullptr;
        m_noteSubstitution->activeCallback = nullptr;
    }
    if (m_tempoSync)
        m_tempoSync->activeCallback = nullptr;
    // Searches the whole tree instead of the current rule list: rebuildDispatchTable sets this
    // callback on each rule it finds in the list and does not clear it when a rule leaves, so a
    // former rule may still hold one.
    for (auto* rule : m_root->findChildren<Scripted::NoteMap*>())
        rule->dispatchWatch.changed = nullptr;
    // Qt would drop these connections only in the QObject destructor, after this class's members
    // are gone. A signal from a part being destroyed in between would run rebuildDispatchTable on
    // dead members.
    for (auto* group : m_controlGroups)
        disconnect(group, nullptr, this, nullptr);
    for (auto* control : m_controls)
        disconnect(control, nullptr, this, nullptr);
    if (m_navigation)
        disconnect(m_navigation, nullptr, this, nullptr);
    m_mirror->stopForwarding();
    disconnect(m_link.get(), nullptr, this, nullptr);
    // m_hostCalls is a member and dies with the controller, while the link lives on in the reaper.
    // The receiver must be cleared before the link is handed over.
    m_link->setReceiver(nullptr);
    // The host ends by itself, or is ended once the bound passed; what it
    // sends meanwhile still reaches the device.
    qel::Tactilink::PersonalityReaper::take(std::move(m_link), m_portSenders);
}

void TactilinkScriptedController::attachDevice(qelIdentifiedDevice* device)
{
    QStringList inputs;
    QStringList outputs;
    // A device with neither inputs nor outputs is treated like no device at all: the link is still
    // wired below, but with empty port lists and without the device's display name.
    if (device && !(device->midiInPorts().empty() && device->midiOutPorts().empty())) {
        m_inputPorts = device->midiInPorts();
        for (const auto& port : m_inputPorts) {
            // Kept in the form in which batches arrive, so that isInputPort can compare plain
            // pointers with the `source` it is given.
            m_inputSources.push_back(sourceOf(port.get()));
            inputs << QString::fromStdString(port->name());
        }
        m_outputPorts = device->midiOutPorts();
        for (const auto& port : m_outputPorts) {
            // Senders and names are added in step, so the port number in HostCalls::midiOut stands
            // for the same port in both lists: 1 is the second name and the second sender.
            m_portSenders.push_back(std::make_shared<Scripted::qelMidiSender>(port.get()));
            outputs << QString::fromStdString(port->name());
        }
        m_deviceName = device->displayName();
    }
    // "varnel" and the personality's midiOut from here on.
    m_link->wire(QString::fromStdString(m_deviceName), inputs, outputs);
    // A device with inputs only gets no midiOut. Otherwise midiOut is the first output port; the
    // others are reached by name through midiOutByRegExp.
    if (m_portSenders.empty())
        return;
    auto* midiOut = new Scripted::MIDISender;
    midiOut->setSender(m_portSenders.front());
    m_root->setMidiOut(midiOut);
}

void TactilinkScriptedController::initKeyboard()
{
    m_root->bankSizeCallback = [this] { publishBankSize(m_root->bankSize()); };
    // findChildren searches the whole tree below the root, so controls nested inside other parts
    // are found too. The order it returns is the order in which the dispatch table lists them.
    m_controls = m_root->findChildren<Scripted::Control*>();
    m_controlGroups = m_root->findChildren<Scripted::ControlGroup*>();
    m_assignment.collect();
    m_noteSubstitution = m_root->findChild<Scripted::NoteSubstitution*>();
    if (m_noteSubstitution)
        m_noteSubstitution->activeCallback = [this] { mirrorNoteSubstitutionActive(); };
    // An empty pattern leaves the port null, and processMidiMessages takes a null substitution
    // port to mean that notes from every input port of the device are substituted.
    if (m_noteSubstitution && !m_noteSubstitution->portNameRegExp().isEmpty())
        m_noteSubstitutionPort =
            qel::Tactilink::NamePattern(m_noteSubstitution->portNameRegExp()).firstMatching(m_inputPorts);
    m_tempoSync = m_root->findChild<Scripted::TempoSync*>();
    if (m_tempoSync)
        m_tempoSync->activeCallback = [this] { onTempoSyncActiveChanged(); };
    if (m_tempoSync && !m_tempoSync->portNameRegExp().isEmpty())
        m_tempoSyncPort = qel::Tactilink::NamePattern(m_tempoSync->portNameRegExp()).firstMatching(m_outputPorts);
    m_navigation = m_root->findChild<Scripted::Navigation*>();
    m_transport = m_root->findChild<Scripted::Transport*>();
    m_display = m_root->findChild<Scripted::Display*>();
    m_feedback.setDisplay(m_display);
    // Emitted last, when the callbacks are set and the parts are collected, so that what the
    // personality changes in its handler is noticed.
    emit m_root->initialized();
}

void TactilinkScriptedController::watchDispatchData(StateMap* map)
{
    if (map) {
        m_drumPadMapping = map->getProperty(kDrumPadMapping);
        m_lockControls = map->getProperty(kLockControls);
        m_lockTransport = map->getProperty(kLockTransport);
        m_lockNavigation = map->getProperty(kLockNavigation);
        for (Property* state : {m_drumPadMappingSupported.get(), m_drumPadMapping.get(), m_lockControls.get(),
                                m_lockTransport.get(), m_lockNavigation.get()})
            state->addObserver(&m_dispatchStates, false);
    }
    const auto rebuild = [this] { rebuildDispatchTable(); };
    for (auto* group : m_controlGroups) {
        group->dispatchWatch.changed = rebuild;
        connect(group, &Scripted::ControlGroup::enabledChanged, this, rebuild);
        connect(group, &Scripted::ControlGroup::suppressChanged, this, rebuild);
        connect(group, &Scripted::ControlGroup::typeChanged, this, rebuild);
    }
    for (auto* control : m_controls) {
        connect(control, &Scripted::Control::ccChanged, this, rebuild);
        connect(control, &Scripted::Control::enabledChanged, this, rebuild);
        connect(control, &Scripted::Control::suppressChanged, this, rebuild);
        connect(control, &Scripted::Control::typeChanged, this, rebuild);
    }
    // The list is deduced as one type, so all these signals must share a signature; a navigation
    // signal with other parameters needs its own connect.
    if (m_navigation)
        for (auto notify : {&Scripted::Navigation::leftChanged, &Scripted::Navigation::rightChanged,
                            &Scripted::Navigation::upChanged, &Scripted::Navigation::downChanged,
                            &Scripted::Navigation::enterChanged, &Scripted::Navigation::focusNextChanged,
                            &Scripted::Navigation::focusPrevChanged})
            connect(m_navigation, notify, this, rebuild);
    if (m_transport)
        m_transport->dispatchWatch.changed = rebuild;
    if (m_noteSubstitution)
        m_noteSubstitution->dispatchWatch.changed = rebuild;
    rebuildDispatchTable();
}

void TactilinkScriptedController::rebuildDispatchTable()
{
    // A new table is built on every change and the published one is never edited, because the MIDI
    // thread may be walking it. The table copies numbers and flags out of the parts, so dispatch
    // need not ask the parts for them.
    auto table = std::make_unique<DispatchTable>();
    // A disabled group is left out entirely instead of being marked. Its controller numbers are
    // then free for a single control, the navigation or the transport, or count as unmapped.
    for (auto* group : m_controlGroups)
        if (group->isEnabled())
            table->groups.push_back(
                {group, group->ccList(), group->suppress(),
                 valueKindOf(group->type(), Scripted::ControlGroup::Relative, Scripted::ControlGroup::Buttons)});
    // The controller number is narrowed to a byte: 7 stays 7, while -1 would become 255, above the
    // highest MIDI controller number, 127.
    for (auto* control : m_controls)
        if (control->isEnabled())
            table->controls.push_back(
                {control, uint8_t(control->cc()), control->suppress(),
                 valueKindOf(control->type(), Scripted::Control::Relative, Scripted::Control::Button)});
    if (m_navigation) {
        table->navigation = m_navigation;
        table->navigationNumbers = m_navigation->numbers();
    }
    if (m_transport) {
        table->transport = m_transport;
        table->transportNumbers = m_transport->numbers();
    }
    if (m_noteSubstitution) {
        for (auto* rule : m_noteSubstitution->noteMapRules()) {
            // Rules may come and go with the list: each one in it is watched.
            rule->dispatchWatch.changed = [this] { rebuildDispatchTable(); };
            table->noteRules.push_back(rule->rule());
        }
        // Both switches must be on: the device's support, which activate and deactivate publish,
        // and the user's setting. The result is fixed in the table, so a later change counts only
        // after a rebuild.
        table->substitutes = controllers::isOn(m_drumPadMappingSupported.get()) && controllers::isOn(m_drumPadMapping.get());
        table->substitutionPort = sourceOf(m_noteSubstitutionPort.get());
    }
    table->controlsLocked = isLocked(m_lockControls.get());
    table->transportLocked = isLocked(m_lockTransport.get());
    table->navigationLocked = isLocked(m_lockNavigation.get());
    // Replaces the table for batches to come. The old one is freed later, by reclaim() in idle,
    // once the MIDI thread has left it.
    m_dispatch.publish(std::move(table));
}

void TactilinkScriptedController::processMidiMessages(qelMidiInDevice* source, int32_t count,
                                                      qelMidiMessage* messages)
{
    // Batches from other devices skip the dispatch and go straight to the base class at the end.
    if (count > 0 && isInputPort(source)) {
        // Adopted also for a stopped personality: the GUI thread frees the
        // tables the MIDI thread has left.
        m_dispatch.adopt([](const DispatchTable&) {});
        PublishedCopy<DispatchTable>::Walk walk(m_dispatch);
        const DispatchTable& table = *walk.list(); // the constructor published one
        dispatchPause.pass(DispatchPoint::TableAdopted);
        // Read once, so a whole batch is treated alike even if the controller is activated or
        // deactivated halfway through.
        const bool active = isActive();
        // A stopped personality hears nothing. The signals emitted here
        // reach its host queued, on the GUI thread (PersonalityMirror).
        const int32_t dispatched = m_calls.isStopped() ? 0 : count;
        for (int32_t i = 0; i < dispatched; ++i) {
            qelMidiMessage& message = messages[i];
            std::vector<unsigned char>& bytes = message.bytes;
            if (bytes.empty())
                continue;
            // The mask removes the channel: 0xB3, a control change on channel 4, becomes 0xB0.
            // System messages have no channel, so system-exclusive is tested on the full byte
            // below; a clock byte, 0xF8, would otherwise pass for it.
            const int kind = bytes[0] & 0xF0;
            if (kind == 0xB0) {
                if (active && bytes.size() >= 3)
                    dispatchControlChange(table, message);
            } else if (kind == 0x90 || kind == 0x80) {
                if (bytes.size() >= 3) {
                    if (active) {
                        // Emitted before the substitution, so the personality hears the note as
                        // the device sent it.
                        emit m_root->noteReceived(bytes[0], bytes[1], bytes[2]);
                        m_deviceValues.fence();
                    }
                    // Outside the test for `active`: whether notes are substituted depends on the
                    // table's switches and the port alone.
                    if (table.substitutes && (!table.substitutionPort || source == table.substitutionPort))
                        table.substituteNote(bytes[0], bytes[1], bytes[2]);
                }
            } else if (bytes[0] == 0xF0) {
                // Unlike notes and control changes, system-exclusive messages are reported to an
                // inactive personality too. The list holds the whole message, including the
                // leading 0xF0.
                QList<int> list;
                list.reserve(int(bytes.size()));
                for (unsigned char byte : bytes)
                    list.append(byte);
                emit m_root->sysExReceived(list);
                m_deviceValues.fence();
            }
            dispatchPause.pass(DispatchPoint::MessageDispatched);
        }
    }
    // Runs after the loop, so the base class gets the messages as the dispatch left them. It is
    // reached for every batch, also when the personality is stopped.
    MIDIKeyboardController::processMidiMessages(source, count, messages);
}

void TactilinkScriptedController::dispatchControlChange(const DispatchTable& table, qelMidiMessage& message)
{
    const int cc = message.bytes[1];
    bool handled = false;
    // Groups are asked before single controls, and the || stops at the first taker: if a group and
    // a control share number 20, only the group gets it.
    if (!table.controlsLocked)
        handled = table.handleControlGroupMessage(message, m_deviceValues) ||
                  table.handleControlMessage(message, m_deviceValues);
    // Remembers who took the message before navigation and transport are asked. Only those two
    // need the fence below; group and control values go through m_deviceValues themselves.
    const bool value = handled;
    if (!handled && !table.navigationLocked)
        handled = table.handleNavigationMessage(message);
    if (!handled && !table.transportLocked)
        handled = table.handleTransportMessage(message);
    // A button's call is queued: the values after it wait for it.
    if (handled && !value)
        m_deviceValues.fence();
    // With the controls or the transport locked, an untaken number may belong to a locked part, so
    // it is not reported as unmapped. A navigation lock alone does not hold the report back.
    if (!handled && !table.controlsLocked && !table.transportLocked)
        unmappedControlReceived(cc);
}

bool TactilinkScriptedController::isInputPort(const qelMidiInDevice* source) const
{
    return source && std::find(m_inputSources.begin(), m_inputSources.end(), source) != m_inputSources.end();
}

void TactilinkScriptedController::navigationButtonPressed(int button)
{
    postNavigationKey(button, QEvent::KeyPress);
}

void TactilinkScriptedController::navigationButtonReleased(int button)
{
    postNavigationKey(button, QEvent::KeyRelease);
}

void TactilinkScriptedController::postNavigationKey(int button, QEvent::Type type)
{
    QWidget* target = keyTarget();
    // The number comes from the host, so anything outside 0 to 6 is dropped, as is a key pressed
    // while there is no view to receive it.
    if (!target || button < 0 || button >= int(std::size(kNavigationKeys)))
        return;
    const NavigationKey& key = kNavigationKeys[button];
    // postEvent takes ownership of the event and deletes it after delivery, so it must be made
    // with new. The key is handled later, from the event loop.
    QCoreApplication::postEvent(target, new QKeyEvent(type, key.key, key.modifiers, QString(), false, 1),
                                Qt::NormalEventPriority);
}

QWidget* TactilinkScriptedController::keyTarget()
{
    // Only a view that was found is remembered; a null result is looked up again at the next key,
    // so a window that opens later is still found.
    if (m_keyTarget)
        return m_keyTarget;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* gui = qobject_cast<VEXAGUI*>(widget))
            if (gui->view()) {
                m_keyTarget = gui->view();
                break;
            }
    return m_keyTarget;
}

// A hook for subclasses, called on the MIDI input thread: an override must not change states or
// touch the GUI directly. TactilinkLearnableController overrides it.
void TactilinkScriptedController::unmappedControlReceived(int) {}

Scripted::MIDISender* TactilinkScriptedController::midiOutByRegExp(const QString& pattern)
{
    // Null when no output port matches. Each successful call makes a new MIDISender with its own
    // qelMidiSender, which is not among m_portSenders.
    qelMidiOutDevice* port = qel::Tactilink::NamePattern(pattern).firstMatching(m_outputPorts);
    if (!port)
        return nullptr;
    auto* sender = new Scripted::MIDISender;
    sender->setSender(std::make_shared<Scripted::qelMidiSender>(port));
    return sender;
}

std::string TactilinkScriptedController::getScriptedProperty(const std::string& name) const
{
    // An empty string is returned for a missing link, for an unknown name and for a property that
    // is itself empty; callers cannot tell these apart.
    if (!m_link)
        return std::string();
    const auto& properties = m_link->rootProperties();
    const auto found = properties.find(QString::fromStdString(name));
    return found == properties.end() ? std::string() : found->second.toStdString();
}

void TactilinkScriptedController::activate()
{
    // Set first, so control changes and notes can be dispatched before the personality has handled
    // activated().
    m_active.store(true, std::memory_order_relaxed);
    publishBankSize(m_root->bankSize());
    m_calls.run("its activation", [&] {
        m_root->setActive(true);
        emit m_root->activated();
    });
    publishDrumPadMappingSupported(m_noteSubstitution != nullptr);
}

void TactilinkScriptedController::deactivate()
{
    // Cleared first, so batches that start later dispatch no control changes or notes. A batch
    // already in the loop finishes with the value it read.
    m_active.store(false, std::memory_order_relaxed);
    // An inactive controller reports a bank size of 0; activate publishes the personality's own
    // size again.
    publishBankSize(0);
    m_calls.run("its deactivation", [&] {
        m_root->setActive(false);
        emit m_root->deactivated();
    });
    publishDrumPadMappingSupported(false);
}

void TactilinkScriptedController::idle()
{
    m_bindings.releaseUnused();
    m_dispatch.reclaim();
    closeQuietDeviceEdit();
    m_calls.run("its idle handler", [&] { emit m_root->idle(); });
}

void TactilinkScriptedController::stateChanged(Property* property)
{
    // A state bound to a control may also be one the controller reacts to
    // (the note-mapping switch): it gets both.
    m_calls.run("a change of the program's state", [&] {
        m_feedback.deliver(property);
        reactToState(property);
    });
}

void TactilinkScriptedController::setUndoManager(UndoManager* undoManager)
{
    m_edits.setUndoManager(undoManager, m_resetSoftTakeOver.get());
}

void TactilinkScriptedController::buildFunctionTable()
{
    m_functions = qel::Tactilink::buildFunctionTable(stateMap(), m_root->bankSize());
}

qelMidiControllerFunction* TactilinkScriptedController::functionForControl(Scripted::Control* control) const
{
    return control ? qel::Tactilink::findFunction(
                         m_functions, qel::Tactilink::functionNameForControl(control->controlFunction()))
                   : nullptr;
}

qelMidiControllerFunction* TactilinkScriptedController::functionForGroup(Scripted::ControlGroup* group) const
{
    // The function depends on the view area as well as on the group, so the same group can yield
    // different functions as the user changes views. A null group yields null.
    return group ? qel::Tactilink::findFunction(
                       m_functions, qel::Tactilink::functionNameForGroup(group->groupFunction(), m_gating.viewArea()))
                 : nullptr;
}

bool TactilinkScriptedController::isGroupFunctionAvailable(Scripted::ControlGroup* group) const
{
    // No group at all counts as available.
    return !group || m_gating.isGroupFunctionAvailable(group->groupFunction());
}

void TactilinkScriptedController::applyAbsoluteValue(Property* property, int index, int value,
                                                     qel::Tactilink::DeviceValueRules::AbsoluteOptions options)
{
    m_rules.applyAbsolute(property, index, value, options);
}

void TactilinkScriptedController::applyRelativeValue(Property* property, int value, float& accumulator,
                                                     int32_t& detents)
{
    // The accumulator and the detents are the caller's, passed by reference: what one movement
    // leaves in them is there for the next, so each control needs its own pair.
    m_rules.applyRelative(property, value, accumulator, detents);
}

void TactilinkScriptedController::applyButtonValue(Property* property, int index, int value, int buttonActs)
{
    m_rules.applyButton(property, index, value, buttonActs);
}

void TactilinkScriptedController::publishBankSize(int size)
{
    controllers::setInteger(m_currentBankSize.get(), size);
}

void TactilinkScriptedController::publishDrumPadMappingSupported(bool supported)
{
    Translator* translator = m_drumPadMappingSupported ? m_drumPadMappingSupported->translator() : nullptr;
    // qobject_cast of null gives null, so a missing state and a state with another kind of
    // translator are both passed over silently.
    if (auto* external = qobject_cast<ExternalControllerTranslator*>(translator))
        external->setValue(supported ? 1.0f : 0.0f, 0, 0);
}

// -- What the host sends --------------------------------------------------------------------

void TactilinkScriptedController::HostCalls::changed(int part, Link::Field field, const Link::Value& value)
{
    // Mirror changes are taken even while the controller is going or stopped, unlike operations
    // and queries. If the mirror refuses a value, the link is dropped, since the copy would no
    // longer match the host.
    if (!m_owner.m_mirror->apply(part, field, value))
        m_owner.m_link->drop(QStringLiteral("it told a value the program does not take"));
}

void TactilinkScriptedController::HostCalls::operation(Link::Operation operation, const std::vector<int32_t>& n)
{
    TactilinkScriptedController& c = m_owner;
    if (c.m_going || c.m_calls.isStopped())
        return;
    // n[0] is a part number, which partAs turns into the local copy of that part. The caller must
    // supply as many numbers as the operation reads: three for ControlGroupValueChanged, none for
    // BankPrev.
    const qel::Tactilink::PersonalityMirror& parts = *c.m_mirror;
    switch (operation) {
    case Link::Operation::ControlGroupValueChanged:
        c.controlGroupValueChanged(parts.partAs<Scripted::ControlGroup>(n[0]), n[1], n[2]);
        break;
    case Link::Operation::ControlValueChanged:
        c.controlValueChanged(parts.partAs<Scripted::Control>(n[0]), n[1]);
        break;
    case Link::Operation::NavigationButtonPressed:
        c.navigationButtonPressed(n[0]);
        break;
    case Link::Operation::NavigationButtonReleased:
        c.navigationButtonReleased(n[0]);
        break;
    case Link::Operation::TransportButtonPressed:
        c.transportButtonPressed(n[0]);
        break;
    case Link::Operation::TransportButtonReleased:
        c.transportButtonReleased(n[0]);
        break;
    case Link::Operation::BankPrev:
        c.bankPrev();
        break;
    case Link::Operation::BankNext:
        c.bankNext();
        break;
    case Link::Operation::SetTimeOut:
        c.setTimeOut(n[0]);
        break;
    case Link::Operation::UpdateControlGroup:
        c.updateContorlGroup(parts.partAs<Scripted::ControlGroup>(n[0]));
        break;
    }
}

Link::Value TactilinkScriptedController::HostCalls::query(Link::Query query, const std::vector<int32_t>& n)
{
    TactilinkScriptedController& c = m_owner;
    // A query must return something, so it gives an empty value here, where operation simply
    // returns.
    if (c.m_going || c.m_calls.isStopped())
        return Link::Value();
    const qel::Tactilink::PersonalityMirror& parts = *c.m_mirror;
    // These are lambdas so that n[0] is read only by the queries that name a part; SessionReady
    // and TimeOutExpired read no numbers.
    const auto control = [&] { return parts.partAs<Scripted::Control>(n[0]); };
    const auto group = [&] { return parts.partAs<Scripted::ControlGroup>(n[0]); };
    switch (query) {
    case Link::Query::CurrentInstrumentName:
        return Link::Value::of(c.getCurrentInstrumentName(n[0]));
    case Link::Query::ControlParameterName:
        return Link::Value::of(c.getControlParameterName(control(), n[1]));
    case Link::Query::ControlParameterText:
        return Link::Value::of(c.getControlParameterTextualRepresentation(control(), n[1]));
    case Link::Query::GroupParameterName:
        return Link::Value::of(c.getControlGroupParameterName(group(), n[1], n[2]));
    case Link::Query::GroupParameterText:
        return Link::Value::of(c.getControlGroupParameterTextualRepresentation(group(), n[1], n[2]));
    case Link::Query::ControlAssigned:
        // Yes-or-no answers travel as integers, 1 for true and 0 for false.
        return Link::Value::of(int32_t(c.isControlAssigned(control())));
    case Link::Query::GroupAssigned:
        return Link::Value::of(int32_t(c.isControlAssigned(group(), n[1])));
    case Link::Query::SessionReady:
        return Link::Value::of(int32_t(c.isSessionReady()));
    case Link::Query::TimeOutExpired:
        return Link::Value::of(int32_t(c.timeOutExpired()));
    }
    return Link::Value();
}

void TactilinkScriptedController::HostCalls::midiOut(int port, const QByteArray& bytes)
{
    const auto& senders = m_owner.m_portSenders;
    // A port number outside the list sends nothing: with two senders, 0 and 1 send, while 2 and -1
    // are ignored. m_going is not asked, so MIDI output is not cut off when the end begins.
    if (port >= 0 && size_t(port) < senders.size())
        senders[size_t(port)]->send(reinterpret_cast<const uint8_t*>(bytes.constData()), bytes.size());
}

void TactilinkScriptedController::HostCalls::dropped(const QString& reason)
{
    // The controller itself stays: processMidiMessages then dispatches nothing to the personality
    // but still passes the device's messages to the base class.
    m_owner.m_calls.stop(reason);
}
