// What the scripted controller holds of the program's state and how it
// reacts to it (see StateReactions.h for the table).
#include "controller/Tactilink/StateReactions.h"

#include "controller/Tactilink/ControlAssignment.h"
#include "controller/Tactilink/ControlBindings.h"
#include "controller/Tactilink/StatePaths.h"
#include "controller/Tactilink/TactilinkScriptedController.h"
#include "controller/Tactilink/ValueFeedback.h"
#include "Support/PropertyValues.h"

#include "StateMap/StateMap.h"
#include "StateMap/StateTranslator/ExternalControllerTranslator.h"
#include "StateMap/StateTranslator/StringListTranslator.h"
#include "StateMap/Translator.h"
#include "qelDeviceManager/qelDevice.h"

#include <cmath>

namespace qel::Tactilink {

namespace {

// One row for each StateRef, found by the enumerator's number, so a new StateRef needs its row at
// the same position.
struct StateRow
{
    // Null for a state that takeState() must not be called for; its slot is filled in another way.
    const char* path;
    // False for a state that is held to be read when needed, without a reaction to its changes.
    bool observed;
};

/// In StateRef order; no path for the states taken otherwise.
constexpr StateRow kRows[kStateRefCount] = {
    {"/Client/TactilinkLockControls", true},
    {"/Client/TactilinkLockTransport", true},
    {"/Client/TactilinkLockNavigation", true},
    {"/Client/Arranger/RecordTrigger", false},
    {"/Client/Arranger/Record", true},
    {"/Client/Arranger/StopAll", true},
    {"/Client/Arranger/PlayCued", true},
    {"/Client/TactilinkFactory/CurrentTactilinkBankSize", false},
    {"/Client/TactilinkFactory/CurrentTactilinkBankPosition", true},
    {StatePath::EditClip, true},
    {StatePath::SelectedClip, true},
    {StatePath::PreviewInstrumentXml, true},
    {nullptr, true},
    {nullptr, true},
    {StatePath::KnobParameters, true},
    {StatePath::ReverbParameters, true},
    {"/Client/TactilinkFactory/AutomaticDrumPadMappingSupported", true},
    {StatePath::AutomaticDrumPadMapping, true},
    {"/Client/GUI/ViewSpace", true},
    {"/Client/MIDIProcessor/Processor", true},
    {"/Client/GUI/Scripted/SoundComponent", true},
    {StatePath::MidiProcessorOn, true},
    {"/Client/Session/Busy", true},
    {StatePath::MixerChannels, true},
    {StatePath::BlockMidiNotesPitchModulation, false},
    {"/Client/Conductor/Tempo", true},
    {nullptr, true},
};

} // namespace

// Each index counts only in its own view space: in kPlayViewSpace a midiProcessor of 2 gives
// Arpeggiator whatever soundComponent is. An index outside the cases, such as the -1 of one not
// read yet, gives Default.
int viewAreaFor(int viewSpace, int soundComponent, int midiProcessor)
{
    if (viewSpace == kSoundViewSpace) {
        switch (soundComponent) {
        case 0:
            return int(ViewArea::OnScreenKeyboard);
        case 1:
            return int(ViewArea::Effects);
        default:
            return int(ViewArea::Default);
        }
    }
    if (viewSpace == kPlayViewSpace) {
        switch (midiProcessor) {
        case 0:
            return int(ViewArea::ChordPlayer);
        case 1:
            return int(ViewArea::PhrasePlayer);
        case 2:
            return int(ViewArea::Arpeggiator);
        default:
            return int(ViewArea::Default);
        }
    }
    return int(ViewArea::Default);
}

const char* ControllerStates::path(StateRef ref)
{
    return kRows[size_t(ref)].path;
}

bool ControllerStates::isObserved(StateRef ref)
{
    return kRows[size_t(ref)].observed;
}

// Recognises a property by its address, not its path, so the slots in m_states must be filled
// before a change can be given its role. The current instrument and the display name are passed in
// because feedback() holds them.
StateRole ControllerStates::roleOf(const Property* property, const Property* currentInstrument,
                                   const Property* displayName) const
{
    // Must come first: a null property would equal an empty currentInstrument or displayName and
    // take its role.
    if (!property)
        return StateRole::Other;
    for (const auto& instrument : m_channelInstruments)
        if (instrument.get() == property)
            return StateRole::ChannelInstrument;
    struct Match
    {
        bool matches;
        StateRole role;
    };
    // The order of the rows decides when a property fits several. If the edited clip is also the
    // selected one, CurrentInstrument and SelectedClipInstrument stand for the same path; the
    // earlier row wins, so the change reaches assignment() and not the case that does nothing.
    const Match table[] = {
        {is(property, StateRef::EditClip), StateRole::EditClip},
        {property == currentInstrument, StateRole::CurrentInstrument},
        {is(property, StateRef::PreviewInstrumentXml), StateRole::PreviewInstrumentXml},
        {is(property, StateRef::SelectedClip), StateRole::SelectedClip},
        {is(property, StateRef::SelectedClipInstrument), StateRole::SelectedClipInstrument},
        {is(property, StateRef::MixerChannels), StateRole::MixerChannels},
        {is(property, StateRef::Record), StateRole::Record},
        {is(property, StateRef::PlayCued), StateRole::PlayCued},
        {is(property, StateRef::StopAll), StateRole::StopAll},
        {is(property, StateRef::ViewSpace), StateRole::ViewSpace},
        {is(property, StateRef::MidiProcessor), StateRole::MidiProcessor},
        {is(property, StateRef::SoundComponent), StateRole::SoundComponent},
        {is(property, StateRef::KnobParameters) || is(property, StateRef::ReverbParameters),
         StateRole::EffectParameters},
        {is(property, StateRef::DrumPadMapping), StateRole::DrumPadMapping},
        {is(property, StateRef::DrumPadMappingSupported), StateRole::DrumPadMappingSupported},
        {is(property, StateRef::BankPosition), StateRole::BankPosition},
        {property == displayName, StateRole::InstrumentDisplayName},
        {is(property, StateRef::Tempo), StateRole::Tempo},
        {is(property, StateRef::LockControls) || is(property, StateRef::LockTransport) ||
             is(property, StateRef::LockNavigation),
         StateRole::Lock},
        {is(property, StateRef::MidiProcessorOn), StateRole::MidiProcessorOn},
        {is(property, StateRef::ResetSoftTakeOver), StateRole::ResetSoftTakeOver},
        {is(property, StateRef::SessionBusy), StateRole::SessionBusy},
    };
    for (const Match& row : table)
        if (row.matches)
            return row.role;
    return StateRole::Other;
}

} // namespace qel::Tactilink

namespace Scripted = qel::Tactilink::Scripted;
using qel::Tactilink::StateRef;
using qel::Tactilink::StateRole;

namespace {

/// The song's tempo in its own unit.
double beatsPerMinute(const Property* tempo)
{
    // Another kind of translator, or none, gives 0.0; `tempo` itself must not be null.
    auto* external = qobject_cast<ExternalControllerTranslator*>(tempo->translator());
    return external ? double(external->unnormalized()) : 0.0;
}

} // namespace

bool TactilinkScriptedController::isSwitchOn(const Property* property)
{
    // A state that is missing or has no translator yet counts as off, so callers need no check of
    // their own.
    return property && property->translator() && controllers::isOn(property);
}

void TactilinkScriptedController::takeState(StateRef ref)
{
    // For states with a path in kRows only, and with a state map present. The slot is filled
    // before the observer is added, so that roleOf() knows the property in any notification from
    // then on.
    qel::refptr<Property>& slot = m_states.slot(ref);
    slot = stateMap()->getProperty(qel::Tactilink::ControllerStates::path(ref));
    if (qel::Tactilink::ControllerStates::isObserved(ref))
        slot->addObserver(this);
}

void TactilinkScriptedController::bindStateProperties()
{
    // Without a state map the slots stay empty; the handlers below check for that and return.
    if (!stateMap())
        return;
    // Every state held here stays observed whatever bindings come and go.
    for (int ref = 0; ref < qel::Tactilink::kStateRefCount; ++ref)
        bindings().keepObserved(&m_states.slot(StateRef(ref)));
    // The addresses of the slots and of this list are handed over, not their present content, so
    // they can be registered while still empty and must stay where they are.
    bindings().keepObserved(&m_states.channelInstruments());
    // Takes the states in two runs of StateRef, leaving out those between PreviewInstrumentXml and
    // KnobParameters, which have no path of their own.
    for (StateRef ref = StateRef::LockControls; ref <= StateRef::PreviewInstrumentXml; ref = StateRef(int(ref) + 1))
        takeState(ref);
    // Both calls read a clip state taken by the loop above, so they cannot move before it.
    rebindEditClipInstrument();
    rebindSelectedClipInstrument();
    for (StateRef ref = StateRef::KnobParameters; ref <= StateRef::Tempo; ref = StateRef(int(ref) + 1)) {
        takeState(ref);
        // Only the number of channels is noted here; their instruments are watched from
        // onMixerChannelsChanged().
        if (ref == StateRef::MixerChannels) {
            const Property* channels = m_states.get(ref);
            if (channels->translator())
                m_states.channelCount = controllers::entries(channels).size();
        }
    }
    // The controller's own switch, made by the constructor (observed as a
    // state of its node).
    m_states.slot(StateRef::ResetSoftTakeOver) = m_resetSoftTakeOver;
    // This switch did not go through takeState(), so its present value is handled once by hand: if
    // it is on already, soft take-over is reset now.
    if (m_resetSoftTakeOver && m_resetSoftTakeOver->translator())
        reactToState(m_resetSoftTakeOver.get());
}

// The one entry for changes of the held states: finds the property's role and passes the change to
// the part that answers for it. Cases that read a value check for a translator first, since a
// property can exist without one.
void TactilinkScriptedController::reactToState(Property* property)
{
    // With m_going set, a late notification stops here before it reaches bindings(), assignment()
    // or feedback().
    if (m_going)
        return;
    // Looked up anew on each change, because the current instrument moves to another property when
    // another clip is edited.
    switch (m_states.roleOf(property, feedback().currentInstrument(), feedback().displayName())) {
    case StateRole::ChannelInstrument:
        bindings().onChannelInstrumentChanged(property->path().str());
        break;
    case StateRole::EditClip:
        rebindEditClipInstrument();
        break;
    case StateRole::CurrentInstrument:
        assignment().onCurrentInstrumentChanged();
        break;
    case StateRole::PreviewInstrumentXml:
        onPreviewInstrumentChanged();
        break;
    // The instrument's slot moves first, so that it belongs to the new clip by the time
    // assignment() is told.
    case StateRole::SelectedClip:
        rebindSelectedClipInstrument();
        assignment().onSelectedClipChanged();
        break;
    case StateRole::MixerChannels:
        onMixerChannelsChanged();
        break;
    case StateRole::Record:
    case StateRole::PlayCued:
        if (m_tempoSync && property->translator())
            m_tempoSync->setActive(controllers::isOn(property)); // its activeChanged starts or pauses the clock
        break;
    case StateRole::ViewSpace:
        // Compared with the value kept from last time, so a notification without a real change
        // costs no update. The new value is stored before updateViewArea(), which reads it from
        // m_states.
        if (property->translator() && controllers::integer(property) != m_states.viewSpace) {
            m_states.viewSpace = controllers::integer(property);
            updateViewArea();
        }
        break;
    case StateRole::MidiProcessor:
        // Unlike the sound component, the processor is noted even while its page is out of view. A
        // change from 0 to 2 during the sound page is only stored; entering the play page later
        // shows Arpeggiator at once.
        if (property->translator() && controllers::listIndex(property) != m_states.midiProcessor) {
            m_states.midiProcessor = controllers::listIndex(property);
            if (m_states.viewSpace == qel::Tactilink::kPlayViewSpace)
                updateViewArea();
        }
        break;
    case StateRole::SoundComponent:
        // Read only while the sound page is in view: elsewhere the page's
        // choice is the one it had when the user left it.
        if (m_states.viewSpace == qel::Tactilink::kSoundViewSpace && property->translator() &&
            controllers::integer(property) != m_states.soundComponent) {
            m_states.soundComponent = controllers::integer(property);
            updateViewArea();
        }
        break;
    case StateRole::EffectParameters:
        assignment().onEffectParametersChanged();
        break;
    // From the program to the personality; mirrorNoteSubstitutionActive() is the other direction.
    case StateRole::DrumPadMapping:
        syncNoteSubstitution();
        break;
    case StateRole::BankPosition:
        assignment().onBankPositionChanged();
        break;
    case StateRole::InstrumentDisplayName:
        feedback().updateCurrentInstrumentName();
        break;
    case StateRole::Tempo:
        onTempoChanged();
        break;
    case StateRole::ResetSoftTakeOver:
        // Switching it off again asks for nothing.
        if (isSwitchOn(property))
            bindings().resetSoftTakeOver();
        break;
    case StateRole::SessionBusy:
        // Without a translator the last known readiness stays.
        if (property->translator())
            m_states.sessionReady = !controllers::isOn(property);
        break;
    case StateRole::Lock:
        // The dispatch table reads the locks; it watches them itself.
    case StateRole::MidiProcessorOn:
        // The gating watches the processors' switch itself.
    case StateRole::SelectedClipInstrument:
    case StateRole::StopAll:
    case StateRole::DrumPadMappingSupported:
    case StateRole::Other:
        break;
    }
}

void TactilinkScriptedController::rebindEditClipInstrument()
{
    const Property* clip = m_states.get(StateRef::EditClip);
    if (!clip || !clip->translator())
        return;
    const std::string id = controllers::text(clip).toStdString();
    // No clip edited now: the instrument of the last one stays current.
    if (id.empty())
        return;
    // For a clip with id "12" the current instrument becomes
    // /Client/Arranger/Clips/12/InstrumentId.
    feedback().pointCurrentInstrumentAt(qel::Tactilink::StatePath::ClipsPrefix + id + "/InstrumentId");
}

void TactilinkScriptedController::rebindSelectedClipInstrument()
{
    const Property* clip = m_states.get(StateRef::SelectedClip);
    if (!clip || !clip->translator())
        return;
    // An empty id is not turned away here as it is for the edited clip: with no clip selected, the
    // slot leaves the last clip's instrument.
    const std::string id = controllers::text(clip).toStdString();
    bindings().replaceObserved(m_states.slot(StateRef::SelectedClipInstrument),
                               qel::Tactilink::StatePath::ClipsPrefix + id + "/InstrumentId");
}

void TactilinkScriptedController::onMixerChannelsChanged()
{
    const Property* channels = m_states.get(StateRef::MixerChannels);
    if (!channels || !channels->translator())
        return;
    // Told before the signal goes out, so a handler run directly by mixerChannelReorder finds the
    // assignment informed. The channel count is still the old one at that moment.
    assignment().onMixerChannelsChanged();
    emit m_root->mixerChannelReorder();
    m_states.channelCount = controllers::entries(channels).size();
    // An empty list leaves the instruments watched so far as they are.
    if (m_states.channelCount != 0)
        watchChannelInstruments();
}

void TactilinkScriptedController::watchChannelInstruments()
{
    auto& watched = m_states.channelInstruments();
    std::vector<qel::refptr<Property>> previous;
    // The old list is kept aside until the new one is complete. Going from channels A and B to B
    // and C, B is in the new list by the time its old reference is released, and only A has lost
    // its holder.
    previous.swap(watched);
    for (const QString& channel : controllers::entries(m_states.get(StateRef::MixerChannels))) {
        // The preview channel is left out, so its instrument does not get the ChannelInstrument
        // role from this list.
        if (channel == QLatin1String(qel::Tactilink::StatePath::Preview))
            continue;
        const std::string path = qel::Tactilink::StatePath::MixerPrefix + channel.toStdString() + "/Instrument1";
        qel::refptr<Property> instrument = stateMap()->getProperty(path.c_str());
        // Put in the list before it is observed, because roleOf() finds channel instruments by
        // searching this list.
        watched.push_back(instrument);
        instrument->addObserver(this, false);
    }
    // After the new list is held: a channel still there stays observed.
    for (auto& old : previous)
        bindings().release(std::move(old));
}

void TactilinkScriptedController::updateViewArea()
{
    // -1 marks a choice not read yet. It is read when the sound page is first shown; after that,
    // reactToState() keeps it current while the page is in view.
    if (m_states.viewSpace == qel::Tactilink::kSoundViewSpace && m_states.soundComponent == -1)
        m_states.soundComponent = controllers::integer(m_states.get(StateRef::SoundComponent));
    // Needed only if no change of the processor has been noted before the play page is first
    // shown.
    if (m_states.viewSpace == qel::Tactilink::kPlayViewSpace && m_states.midiProcessor == -1)
        m_states.midiProcessor = controllers::listIndex(m_states.get(StateRef::MidiProcessor));
    const auto area = qel::Tactilink::ViewArea(
        qel::Tactilink::viewAreaFor(m_states.viewSpace, m_states.soundComponent, m_states.midiProcessor));
    const bool changed = area != m_gating.viewArea();
    // The gating gets the new area before assignment() is told, so whatever is worked out in
    // answer already sees it. Two view spaces that both map to Default cause no call.
    if (changed) {
        m_gating.setViewArea(area);
        assignment().onViewAreaChanged();
    }
    // The Display starts at its own default area, which need not be the one
    // the controller starts from: it is told whenever it shows another.
    if (m_display && m_display->viewArea() != Scripted::Display::ViewArea(area))
        m_display->setViewArea(Scripted::Display::ViewArea(area));
}

void TactilinkScriptedController::syncNoteSubstitution()
{
    if (!m_noteSubstitution)
        return;
    // Without the callback for the moment: the program's switch is not
    // written back with the value just read from it.
    m_noteSubstitution->activeCallback = nullptr;
    // A missing or unreadable program switch turns the substitution off.
    m_noteSubstitution->setActive(isSwitchOn(m_states.get(StateRef::DrumPadMapping)));
    // Put back only after setActive(), so from here on changes made by the personality reach the
    // program again.
    m_noteSubstitution->activeCallback = [this] { mirrorNoteSubstitutionActive(); };
}

void TactilinkScriptedController::mirrorNoteSubstitutionActive()
{
    qel::refptr<Property> mapping(m_states.get(StateRef::DrumPadMapping));
    // Looked up for this call only; the slot itself is left for bindStateProperties() to fill.
    if (!mapping && stateMap()) // the personality may switch it before the states are taken
        mapping = stateMap()->getProperty(qel::Tactilink::StatePath::AutomaticDrumPadMapping);
    // A property with another kind of translator, or none, is left untouched.
    auto* external = mapping ? qobject_cast<ExternalControllerTranslator*>(mapping->translator()) : nullptr;
    if (external && m_noteSubstitution)
        external->setValue(m_noteSubstitution->isActive() ? 1.0f : 0.0f, 0, 0);
}

void TactilinkScriptedController::onTempoSyncActiveChanged()
{
    if (!m_tempoSync || !m_tempoSyncPort)
        return;
    // Pausing needs no tempo, so it comes before the tempo is looked up.
    if (!m_tempoSync->isActive()) {
        m_tempoSyncPort->pauseTempoSync();
        return;
    }
    const Property* tempo = m_states.get(StateRef::Tempo);
    // While the tempo cannot be read the clock is not started.
    if (tempo && tempo->translator())
        m_tempoSyncPort->startTempoSync(beatsPerMinute(tempo));
}

void TactilinkScriptedController::onTempoChanged()
{
    const Property* tempo = m_states.get(StateRef::Tempo);
    if (!tempo || !tempo->translator() || !m_tempoSync)
        return;
    const double bpm = beatsPerMinute(tempo);
    // The personality sees whole beats and the port the exact tempo: at 120.7 setBpm() gets 120
    // and startTempoSync() gets 120.7. The number is set even while the sync is inactive.
    m_tempoSync->setBpm(int(std::trunc(bpm)));
    // A running clock is paused and started again to take on the new tempo; one that is not
    // running stays stopped, and onTempoSyncActiveChanged() reads the tempo afresh when it starts.
    if (m_tempoSync->isActive() && m_tempoSyncPort) {
        m_tempoSyncPort->pauseTempoSync();
        m_tempoSyncPort->startTempoSync(bpm);
    }
}
