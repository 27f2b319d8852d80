#include "Clips/DSPClipController.h"

#include "Clips/ClipMidiExport.h"

#include "Instruments/InstrumentController.h"
#include "Support/PropertyValues.h"

#include "Undo/UndoManager.h"
#include "dsp/ClipEvent.h"
#include "dsp/VEXADSPClip.h"

#include <K7Base/K7MidiFileWriter.h>

#include "StateMap/StateMap.h"
#include "StateMap/StateTranslator/ActionTriggerTranslator.h"
#include "StateMap/StateTranslator/BufferTranslator.h"
#include "StateMap/StateTranslator/DoubleTranslator.h"
#include "StateMap/StateTranslator/IntegerTranslator.h"
#include "StateMap/StateTranslator/StringListTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"

#include <algorithm>
#include <climits>
#include <string>

using namespace controllers;

namespace {

/// The sub-type of the "Events" buffer.
constexpr int kEventsSubType = 0;
const char* const kPreviewId = "Preview";

bool isControllerData(const ClipEvent& event)
{
    return event.kind != ClipEvent::Note;
}

} // namespace

DSPClipController::DSPClipController(qel::INode* parent, const QString& id, StateMap* map, VEXADSPClip* clip,
                                     const QString& name, SongArrangerController* arranger,
                                     UndoManager* undoManager)
    : MusicClipController(parent, id, map, clip, name, QStringLiteral("DSPClip"), arranger, undoManager),
      m_engineDspClip(clip)
{
    // Built once for every clip (see ClipController::createStates).
    static const struct Initial
    {
        State events = BufferTranslator::createInitialState(kEventsSubType, nullptr, 0);
        State snapLevel = StringListTranslator::createInitialState(
            0, 0,
            {"AUTO", "SEPARATOR", "1/1", "1/2", "1/4", "1/8", "1/16", "1/32", "1/64", "SEPARATOR", "1/4 TRIPLET",
             "1/8 TRIPLET", "1/16 TRIPLET", "1/32 TRIPLET", "1/64 TRIPLET"});
        State quantize = ActionTriggerTranslator::createInitialState(false, false, "Idle", "Action");
        State quantLength = TwoStateTranslator::createInitialState(false, false, "Off", "On");
        State zoomFactorX = DoubleTranslator::createInitialState(1.5);
        State zoomFactorY = DoubleTranslator::createInitialState(1.0);
        State tripletMode = IntegerTranslator::createInitialState(0, INT_MIN, INT_MAX);
        State pianoRollContentX = DoubleTranslator::createInitialState(0.0);
        State pianoRollContentY = DoubleTranslator::createInitialState(42.0);
        State pushClips = TwoStateTranslator::createInitialState(false, false, "", "");
        State deleteCCData = ActionTriggerTranslator::createInitialState(false, false, "", "");
    } initial;
    // And the names (see ClipController::createStates).
    static const struct Names
    {
        std::string events{"Events"};
        std::string snapLevel{"SnapLevel"};
        std::string quantize{"Quantize"};
        std::string quantLength{"QuantLength"};
        std::string zoomFactorX{"ZoomFactorX"};
        std::string zoomFactorY{"ZoomFactorY"};
        std::string tripletMode{"TripletMode"};
        std::string pianoRollContentX{"PianoRollContentX"};
        std::string pianoRollContentY{"PianoRollContentY"};
        std::string pushClips{"PushClips"};
        std::string deleteCCData{"DeleteCCData"};
    } names;
    const int kept = Observe | Listed;
    m_events = addState(names.events, initial.events, kept);
    addState(names.snapLevel, initial.snapLevel, kept);
    m_quantize = addState(names.quantize, initial.quantize, Observe);
    m_quantLength = addState(names.quantLength, initial.quantLength, Observe);
    addState(names.zoomFactorX, initial.zoomFactorX, Listed);
    addState(names.zoomFactorY, initial.zoomFactorY, Listed);
    addState(names.tripletMode, initial.tripletMode, Listed);
    addState(names.pianoRollContentX, initial.pianoRollContentX, Listed);
    addState(names.pianoRollContentY, initial.pianoRollContentY, Listed);
    addState(names.pushClips, initial.pushClips, kept);
    m_deleteCCData = addState(names.deleteCCData, initial.deleteCCData, Observe);

    if (map) {
        m_previewInstrumentXmlProperty = map->property("/Client/Instruments/Preview/InstrumentXml");
        // Only the arranger's preview clip plays the preview instrument.
        if (this->name() == kPreviewId) {
            m_previewInstrumentXmlProperty->addObserver(this, false);
            m_observesPreviewXml = true;
        }
    }
    if (undoManager && m_events)
        undoManager->registerProperty(m_events.get());
}

DSPClipController::~DSPClipController()
{
    if (m_observesPreviewXml && m_previewInstrumentXmlProperty)
        m_previewInstrumentXmlProperty->removeObserver(this);
}

VEXAClip* DSPClipController::engineClip()
{
    return m_engineDspClip.get();
}

void DSPClipController::setPlaying(bool playing)
{
    storePlaying(playing);
}

QString DSPClipController::typeName() const
{
    return QStringLiteral("DSPClip");
}

QString DSPClipController::defaultDSPType() const
{
    // The synth-engine plug-in's instruments.
    return QStringLiteral("Plexa");
}

bool DSPClipController::acceptsInstrumentType(const QString& dspType) const
{
    return dspType != QLatin1String("AudioPlayback");
}

// -- Export ------------------------------------------------------------------------------------

namespace {
/// The smallest writer a clip export gets.
constexpr int kClipWriterBytes = 200000;
} // namespace

clipmidi::ClipWindow DSPClipController::exportWindow() const
{
    clipmidi::ClipWindow window;
    window.start = number(startBeatProperty());
    window.length = number(lengthProperty());
    window.loopedLength = number(loopedLengthProperty());
    return window;
}

void DSPClipController::addToTrack(clipmidi::TrackMessages& track, int channel, double offsetBeats, double swing,
                                   double endBeats) const
{
    // The node's own records, not the render-side buffer: that one has a
    // single reader, the audio thread.
    track.add(events(), exportWindow(), channel, offsetBeats, swing, endBeats);
}

DSPClipController::TrackVoice DSPClipController::trackVoice() const
{
    TrackVoice voice;
    if (const qel::refptr<InstrumentController> instrument = findInstrument(instrumentIdText())) {
        voice.name = instrument->displayName();
        voice.drumKit = instrument->playsDrumKit();
    }
    return voice;
}

const uint8_t* DSPClipController::exportMidi(bool* ok, int* size, double tempo, double numerator,
                                             double denominator, double swing)
{
    const std::vector<ClipEvent> records = events();
    const clipmidi::ClipWindow window = exportWindow();
    m_midiWriter.reset();
    m_midiWriter = std::make_unique<K7MidiFileWriter>(
        clipmidi::writerCapacity(kClipWriterBytes, clipmidi::bytesNeeded(records, window), 1));
    clipmidi::beginFile(*m_midiWriter, tempo, numerator, denominator);
    const TrackVoice voice = trackVoice();
    m_midiWriter->beginTrack(voice.name.isEmpty() ? "Varnel MIDI" : voice.name.toUtf8().constData());
    clipmidi::writeEventsToTrack(*m_midiWriter, records, window,
                                 voice.drumKit ? clipmidi::kDrumChannel : clipmidi::pitchedChannel(0), 0.0, swing);
    return clipmidi::finishFile(m_midiWriter.get(), ok, size);
}

// -- The events ----------------------------------------------------------------------------

std::vector<ClipEvent> DSPClipController::events() const
{
    std::vector<ClipEvent> records;
    if (!m_events)
        return records;
    const State state = m_events->copyState();
    int length = 0;
    const void* data = BufferTranslator::bufferData(state, &length);
    readClipEvents(data, length, records);
    return records;
}

void DSPClipController::setEvents(const std::vector<ClipEvent>& events)
{
    if (m_events)
        m_events->setState(BufferTranslator::createInitialState(kEventsSubType, events.data(),
                                                                int(events.size()) * ClipEvent::kSize),
                           true);
}

void DSPClipController::publishEvents()
{
    if (!m_events || !m_engineDspClip)
        return;
    const State state = m_events->copyState();
    int length = 0;
    const void* data = BufferTranslator::bufferData(state, &length);
    bool controllerData = false;
    {
        DoubleBuffer<ClipEvent>::WriteGuard write(*m_engineDspClip->getEventBuffer());
        std::vector<ClipEvent>& half = write.half();
        readClipEvents(data, length, half);
        controllerData = std::any_of(half.begin(), half.end(), isControllerData);
    }
    if (isEditable(m_deleteCCData.get()) != controllerData)
        setEditable(m_deleteCCData.get(), controllerData);
}

void DSPClipController::deleteControllerEvents()
{
    std::vector<ClipEvent> records = events();
    const auto kept = std::remove_if(records.begin(), records.end(), isControllerData);
    if (kept == records.end())
        return;
    records.erase(kept, records.end());
    setEvents(records);
}

void DSPClipController::attachInstrument(const QString& id)
{
    const qel::refptr<InstrumentController> instrument = findInstrument(id);
    if (!m_engineDspClip)
        return;
    // Notes held by the previous instrument would hang.
    m_engineDspClip->stopSounding();
    m_engineDspClip->setProcessor(instrument ? instrument->dsp() : nullptr);
}

// -- Reactions ------------------------------------------------------------------------------

void DSPClipController::stateChanged(Property* property)
{
    if (property == m_events.get()) {
        publishEvents();
    } else if (property && property == m_previewInstrumentXmlProperty.get() && m_observesPreviewXml) {
        const QString xml = text(property);
        if (xml == m_previewInstrumentXml)
            return;
        m_previewInstrumentXml = xml;
        attachInstrument(xml.isEmpty() ? currentInstrumentId() : QString::fromLatin1(kPreviewId));
    } else if (property == m_deleteCCData.get()) {
        if (isOn(property) && !isPresentationChange(property)) {
            deleteControllerEvents();
            setOn(property, false);
        }
    } else if (property == endBeatProperty()) {
        if (number(property) == -1.0 && number(lengthProperty()) > 0.0 && isOn(arrangerRecordProperty())) {
            setNumber(property, number(lengthProperty()));
            return;
        }
    }
    MusicClipController::stateChanged(property);
}
