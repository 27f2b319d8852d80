/*
 * Lets a user teach hardware controls to a scripted controller and keeps what was taught for each
 * device. Incoming messages take one of two paths: while a control is being learned they feed the
 * learner and bypass the personality, otherwise they are translated through the learned mapping
 * and then handed to the scripted base class. The MIDI path leaves its results in atomics, and
 * idle() turns them into bindings, saved files and state properties. The screens steer this
 * through properties under /Client/MidiLearn, observed in stateChanged. Two records are kept side
 * by side: which hardware message stands for a control, and which property path that control
 * drives.
 */
#include "controller/Tactilink/TactilinkLearnableController.h"

#include "controller/Tactilink/Controls.h"
#include "controller/Tactilink/MidiLearn.h"
#include "Support/PropertyValues.h"

#include "StateMap/StateMap.h"
#include "StateMap/StateTranslator/ExternalControllerTranslator.h"
#include "qelUtils/qelMidiMessage.h"

#include <QtDebug>

namespace Scripted = qel::Tactilink::Scripted;
using qel::Tactilink::LearnedMapping;

namespace {

constexpr char kPropertyPath[] = "/Client/MidiLearn/MidiLearnPropertyPath";
constexpr char kControlIndex[] = "/Client/MidiLearn/MidiLearnControlIndex";
constexpr char kFinished[] = "/Client/MidiLearn/MidiLearnFinished";
constexpr char kUnmapped[] = "/Client/MidiLearn/UnmappedMessageReceived";
constexpr char kReset[] = "/Client/MidiLearn/ResetMidiLearnMapping";
constexpr char kAvailable[] = "/Client/MidiLearn/MidiLearnAvailable";

// The upper four bits of a MIDI control change status byte; the lower four carry the channel, so
// they are masked off before comparing.
constexpr int kControlChange = 0xB0;

// Control numbers start at 1, which leaves 0 free to mean that nothing is being learned.
bool isControlIndex(int index)
{
    return index >= 1 && index <= LearnedMapping::kControls;
}

} // namespace

TactilinkLearnableController::TactilinkLearnableController(
    qel::INode* parent, const QString& name, StateMap* map, qelIdentifiedDevice* device,
    std::unique_ptr<qel::Tactilink::PersonalityLink> link,
    std::shared_ptr<const qel::Tactilink::MappingFolder> mappingFolder)
    : TactilinkScriptedController(parent, name, map, device, std::move(link)),
      m_mappingFolder(std::move(mappingFolder))
{
    if (map) {
        m_propertyPath = map->getProperty(kPropertyPath);
        m_controlIndex = map->getProperty(kControlIndex);
        m_finished = map->getProperty(kFinished);
        m_unmapped = map->getProperty(kUnmapped);
        m_reset = map->getProperty(kReset);
        m_available = map->getProperty(kAvailable);
        // Told at once: a learning the screens began already is joined.
        m_controlIndex->addObserver(this);
        // Without the immediate call, a reset flag that is already on does not reach stateChanged
        // during construction.
        m_reset->addObserver(this, false);
    }
    // The personality's controls report on the MIDI thread; their values
    // reach the targets here, queued.
    for (Scripted::Control* control : controls())
        connect(control, &Scripted::Control::valueChangedFromDevice, this,
                [this, control](int value) { controlValueChanged(control, value); });
    // Comes after the controls are connected, so values that follow from restored bindings find
    // their handlers in place.
    restoreMapping();
}

// Loads both parts, drops the targets that may not be driven, then binds what is left. A control
// is bound only when it has a learned entry as well as a target; an entry without a target stays
// in the mapping and is still translated.
void TactilinkLearnableController::restoreMapping()
{
    const QString device = QString::fromStdString(deviceName());
    if (!m_mappingFolder || device.isEmpty())
        return;
    using Part = qel::Tactilink::MappingFolder::Part;
    m_mapping.replace(LearnedMapping::parse(m_mappingFolder->load(device, LearnedMapping::kMaxFileBytes)));
    m_targets = qel::Tactilink::LearnedTargets::parse(
        m_mappingFolder->load(device, qel::Tactilink::LearnedTargets::kMaxFileBytes, Part::Targets));
    // The file may name any path; a control drives only what the program
    // offers. A refused line is forgotten (the next save leaves it out).
    for (int index = 1; index <= LearnedMapping::kControls; ++index) {
        const QString path = m_targets.path(index);
        if (path.isEmpty() || MidiLearn::isLearnableTarget(path))
            continue;
        qWarning().noquote() << "The learned control" << index << "of" << ('"' + device + '"') << "would drive"
                             << path << "which no learned control may drive; it stays unbound";
        // Clearing the path here also makes the loop below pass over this control.
        m_targets.set(index, QString());
    }
    for (const MidiLearnEntry& entry : m_mapping.entries()) {
        const QString path = m_targets.path(entry.controlIndex);
        if (path.isEmpty())
            continue;
        const qel::refptr<Property> target = stateMap() ? stateMap()->getProperty(path.toUtf8().constData())
                                                        : qel::refptr<Property>();
        // A property alone is not enough: the target counts as present only when a translator
        // stands behind it. Otherwise the path stays in m_targets, so a later save keeps it.
        if (target && target->translator()) {
            bindLearned(entry.controlIndex, path);
            continue;
        }
        qWarning().noquote() << "The learned control" << entry.controlIndex << "of" << ('"' + device + '"')
                             << "drove" << path << "which is not there any more; it stays unbound";
    }
}

// Does nothing when the personality has no control for the index or that control has no binding.
// resetMapping passes an empty path to take a binding away.
void TactilinkLearnableController::bindLearned(int index, const QString& path)
{
    if (ParameterBinding* binding = bindings().binding(control(index)))
        bindings().bindParameter(*binding, path.toStdString(), std::string(), std::string());
}

TactilinkLearnableController::~TactilinkLearnableController()
{
    // The entries go unsaved: every change was saved when it was made.
    for (Property* property : {m_controlIndex.get(), m_reset.get()})
        if (property)
            property->removeObserver(this);
}

// Finds the control by the controller number the personality uses for this index, not by its place
// in the list. Null for an index out of range or when no control has that number.
Scripted::Control* TactilinkLearnableController::control(int index) const
{
    if (!isControlIndex(index))
        return nullptr;
    for (Scripted::Control* control : controls())
        if (control->cc() == LearnedMapping::personalityController(index))
            return control;
    return nullptr;
}

// Reads the live binding rather than m_targets, so the result is empty for a control whose stored
// target could not be bound.
QString TactilinkLearnableController::target(int index) const
{
    Scripted::Control* learned = control(index);
    const ParameterBinding* binding = learned ? bindings().binding(learned) : nullptr;
    return binding && binding->value ? QString::fromStdString(binding->value->path().str()) : QString();
}

void TactilinkLearnableController::processMidiMessages(qelMidiInDevice* source, int32_t count,
                                                       qelMidiMessage* messages)
{
    if (!isActive() || count <= 0 || !isInputPort(source)) {
        MIDIKeyboardController::processMidiMessages(source, count, messages);
        return;
    }
    if (learningIndex() != 0) {
        learnFromMessages(count, messages);
        // Notes still play; the personality hears nothing while learning.
        MIDIKeyboardController::processMidiMessages(source, count, messages);
        return;
    }
    // Must precede the scripted handling, which receives the same message array and so sees the
    // controller numbers its controls are declared with.
    translateMessages(count, messages);
    TactilinkScriptedController::processMidiMessages(source, count, messages);
}

void TactilinkLearnableController::learnFromMessages(int32_t count, qelMidiMessage* messages)
{
    for (int32_t i = 0; i < count; ++i) {
        const std::vector<unsigned char>& bytes = messages[i].bytes;
        // Skips messages too short to hold status, number and value, and everything that is no
        // control change. For example, the bytes B3 4A 40 pass: channel 3 (counted from 0),
        // controller 74, value 64.
        if (bytes.size() < 3 || (bytes[0] & 0xF0) != kControlChange)
            continue;
        // Read afresh for each message, since the learning can be cancelled or moved to another
        // control while a batch is being worked through.
        int index = m_learningIndex.load(std::memory_order_acquire);
        learnPause.pass(LearnPoint::IndexRead);
        if (index == 0)
            return; // cancelled meanwhile
        qel::Tactilink::ControlLearner::Learned learned;
        // The learner may need several messages before it can settle what kind of control is
        // moving; until then nothing is stored.
        if (!m_learner.feed(index, bytes[1], uint8_t(bytes[0] & 0x0F), bytes[2], &learned))
            continue;
        m_mapping.set({index, learned.controllerNumber, learned.channel, uint8_t(learned.type)});
        learnPause.pass(LearnPoint::EntryStored);
        // Learning ends unless the user picked another control meanwhile.
        m_learningIndex.compare_exchange_strong(index, 0, std::memory_order_acq_rel);
        m_learned.store(index, std::memory_order_release);
        return;
    }
}

void TactilinkLearnableController::translateMessages(int32_t count, qelMidiMessage* messages)
{
    for (int32_t i = 0; i < count; ++i)
        m_mapping.translate(messages[i]);
}

// Only a change of number raises the flag, so turning one knob does not raise it with every step:
// the numbers 20, 20, 21 raise it for the first 21 but not for the second 20.
void TactilinkLearnableController::unmappedControlReceived(int cc)
{
    if (cc == m_lastUnmapped)
        return;
    m_lastUnmapped = cc;
    m_unmappedMoved.store(true, std::memory_order_release);
}

void TactilinkLearnableController::activate()
{
    TactilinkScriptedController::activate();
    controllers::setOn(m_available.get(), true);
}

void TactilinkLearnableController::deactivate()
{
    TactilinkScriptedController::deactivate();
    controllers::setOn(m_available.get(), false);
}

void TactilinkLearnableController::idle()
{
    TactilinkScriptedController::idle();
    if (m_learned.load(std::memory_order_acquire) != 0)
        reportLearned();
    // The exchange runs first and uses up the flag even when the property is still on, so a move
    // made before the screens have cleared it is not announced later.
    if (m_unmappedMoved.exchange(false, std::memory_order_acq_rel) && !controllers::isOn(m_unmapped.get()))
        controllers::setOn(m_unmapped.get(), true);
}

// Completes a learning outside the MIDI path. The target path is read now, not when the learning
// began. With an empty or refused path the control keeps its former target, yet the new hardware
// assignment is still saved and the learning still reported as finished.
void TactilinkLearnableController::reportLearned()
{
    // Taking the index and clearing it in one step makes each learning reported once.
    const int index = m_learned.exchange(0, std::memory_order_acq_rel);
    if (!isControlIndex(index))
        return;
    const QString path = controllers::text(m_propertyPath.get());
    if (!path.isEmpty() && !MidiLearn::isLearnableTarget(path)) {
        qWarning().noquote() << "The control" << index << "was learned, but not for" << path
                             << "which no learned control may drive";
    } else if (!path.isEmpty()) {
        // The control's new value reaches the personality.
        personalityCalls().run("a learned control's binding", [&] { bindLearned(index, path); });
        m_targets.set(index, path);
    }
    saveMapping();
    controllers::setOn(m_finished.get(), true);
}

void TactilinkLearnableController::stateChanged(Property* property)
{
    if (property == m_controlIndex.get()) {
        const int index = controllers::integer(property);
        // Any number outside the valid range, 0 included, is stored as 0 and so ends a learning in
        // progress.
        m_learningIndex.store(isControlIndex(index) ? index : 0, std::memory_order_release);
    } else if (property == m_reset.get()) {
        // Only the active controller answers; the node answers when none is.
        if (isActive() && controllers::isOn(property))
            resetMapping();
    } else {
        TactilinkScriptedController::stateChanged(property);
    }
}

// Forgets the hardware assignments and the targets, unbinds every learnable control, and saves the
// emptied records so that the next start does not bring them back.
void TactilinkLearnableController::resetMapping()
{
    m_mapping.clear();
    m_targets.clear();
    for (int index = 1; index <= LearnedMapping::kControls; ++index)
        bindLearned(index, QString());
    saveMapping();
    // Turning the flag off calls stateChanged again; that call finds it off and stops there, so
    // the reset does not repeat.
    controllers::setOn(m_reset.get(), false);
}

// Writes both parts each time, so the stored assignments and targets stay in step. Without a
// mapping folder, what was learned lasts only as long as this controller.
void TactilinkLearnableController::saveMapping()
{
    if (!m_mappingFolder)
        return;
    const QString device = QString::fromStdString(deviceName());
    m_mappingFolder->save(device, m_mapping.serialize());
    m_mappingFolder->save(device, m_targets.serialize(), qel::Tactilink::MappingFolder::Part::Targets);
}

