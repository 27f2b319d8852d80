/*
 * Decides whether a control group's function may act, from three remembered facts: the audio flag,
 * the processors' switch and the view area. The constructor registers this object on two
 * properties, and their changes arrive in stateChanged, which refreshes the switch or recomputes
 * the flag. Recomputing reads the DSP type of the previewed instrument, or else of the edited
 * clip's one, and copies the result to the note-blocking property.
 */
#include "controller/Tactilink/FunctionGating.h"

#include "controller/Tactilink/Controls.h"
#include "controller/Tactilink/StatePaths.h"
#include "Support/PropertyValues.h"

#include "StateMap/StateMap.h"
#include "StateMap/Translator.h"

namespace qel::Tactilink {

namespace {

/// The DSP type of an audio instrument.
constexpr char kAudioPlaybackType[] = "AudioPlayback";

} // namespace

using GatedGroup = Scripted::ControlGroup;

FunctionGating::FunctionGating(StateMap* map) : m_map(map)
{
    if (!m_map)
        return;
    // Fetched before the observers are added: the first notification can arrive inside addObserver
    // and end in updateAudioInstrumentFlag, which writes this property.
    m_blockMidiNotes = m_map->getProperty(StatePath::BlockMidiNotesPitchModulation);
    m_midiProcessorSwitch = m_map->getProperty(StatePath::MidiProcessorOn);
    m_previewXml = m_map->getProperty(StatePath::PreviewInstrumentXml);
    // Each tells its current value at once when it has one.
    m_midiProcessorSwitch->addObserver(this);
    m_previewXml->addObserver(this);
}

FunctionGating::~FunctionGating()
{
    // Both pointers stay null when the map was null, so there is nothing to unregister then.
    if (m_midiProcessorSwitch)
        m_midiProcessorSwitch->removeObserver(this);
    if (m_previewXml)
        m_previewXml->removeObserver(this);
}

bool FunctionGating::isGroupFunctionAvailable(int groupFunction) const
{
    const bool instrumentKnobs = !m_audioInstrument;
    // Needs both conditions: with the switch on but an audio instrument loaded, the processors'
    // knobs are still refused.
    const bool processorKnobs = instrumentKnobs && m_midiProcessorOn;
    switch (groupFunction) {
    case GatedGroup::InstrumentParameters:
        return instrumentKnobs;
    case GatedGroup::Arpeggiator:
    case GatedGroup::ChordPlayer:
    case GatedGroup::PhrasePlayer:
        return processorKnobs;
    case GatedGroup::SmartKnobs:
        switch (m_viewArea) {
        case ViewArea::OnScreenKeyboard:
            return instrumentKnobs;
        case ViewArea::ChordPlayer:
        case ViewArea::Arpeggiator:
        case ViewArea::PhrasePlayer:
            return processorKnobs;
        case ViewArea::Default:
        case ViewArea::Effects:
            break;
        }
        return true;
    default:
        return true;
    }
}

void FunctionGating::updateAudioInstrumentFlag(const QString& id)
{
    if (id.isEmpty() || !m_map)
        return;
    const qel::refptr<Property> type =
        m_map->getProperty((StatePath::InstrumentsPrefix + id.toStdString() + "/DSPType").c_str());
    // While the type has no value, the flag and the property keep their last state rather than
    // fall back to false.
    if (!type->translator())
        return;
    m_audioInstrument = type->translator()->string() == QLatin1String(kAudioPlaybackType);
    controllers::setOn(m_blockMidiNotes.get(), m_audioInstrument);
}

void FunctionGating::onPreviewInstrumentChanged()
{
    const QString xml = controllers::text(m_previewXml.get());
    if (xml == m_lastPreviewXml)
        return;
    // A shown preview is addressed by the fixed id "Preview". Without one, an empty id from
    // editedInstrumentId leaves the flag unchanged.
    updateAudioInstrumentFlag(xml.isEmpty() ? editedInstrumentId() : QStringLiteral("Preview"));
    m_lastPreviewXml = xml;
}

QString FunctionGating::editedInstrumentId() const
{
    if (!m_map)
        return {};
    const qel::refptr<Property> clip = m_map->getProperty(StatePath::EditClip);
    if (!clip->translator())
        return {};
    const std::string path = StatePath::ClipsPrefix + clip->translator()->string().toStdString() + "/InstrumentId";
    const qel::refptr<Property> instrument = m_map->getProperty(path.c_str());
    return instrument->translator() ? instrument->translator()->string() : QString();
}

void FunctionGating::translatorChanged(Property*, Translator*) {}

void FunctionGating::stateChanged(Property* property)
{
    if (property == m_midiProcessorSwitch.get()) {
        // A switch without a value keeps the last known setting.
        if (property->translator())
            m_midiProcessorOn = controllers::isOn(property);
    } else if (property == m_previewXml.get()) {
        onPreviewInstrumentChanged();
    }
}

} // namespace qel::Tactilink
