#include "Clips/DSPClipController.h"

#include "Instruments/InstrumentController.h"
#include "Support/PropertyValues.h"

#include "Undo/UndoManager.h"
#include "dsp/ClipEvent.h"
#include "dsp/VEXADSPClip.h"

#include "StateMap/StateMap.h"
#include "StateMap/StateTranslator/ActionTriggerTranslator.h"
#include "StateMap/StateTranslator/BufferTranslator.h"
#include "StateMap/StateTranslator/DoubleTranslator.h"
#include "StateMap/StateTranslator/IntegerTranslator.h"
#include "StateMap/StateTranslator/StringListTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"

#include <algorithm>
#include <climits>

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
    const int kept = Observe | Listed;
    m_events = addState("Events", BufferTranslator::createInitialState(kEventsSubType, nullptr, 0), kept);
    addState("SnapLevel",
             StringListTranslator::createInitialState(
                 0, 0,
                 {"AUTO", "SEPARATOR", "1/1", "1/2", "1/4", "1/8", "1/16", "1/32", "1/64", "SEPARATOR",
                  "1/4 TRIPLET", "1/8 TRIPLET", "1/16 TRIPLET", "1/32 TRIPLET", "1/64 TRIPLET"}),
             kept);
    m_quantize = addState("Quantize", ActionTriggerTranslator::createInitialState(false, false, "Idle", "Action"),
                          Observe);
    m_quantLength = addState("QuantLength", TwoStateTranslator::createInitialState(false, false, "Off", "On"), Observe);
    addState("ZoomFactorX", DoubleTranslator::createInitialState(1.5), Listed);
    addState("ZoomFactorY", DoubleTranslator::createInitialState(1.0), Listed);
    addState("TripletMode", IntegerTranslator::createInitialState(0, INT_MIN, INT_MAX), Listed);
    addState("PianoRollContentX", DoubleTranslator::createInitialState(0.0), Listed);
    addState("PianoRollContentY", DoubleTranslator::createInitialState(42.0), Listed);
    addState("PushClips", TwoStateTranslator::createInitialState(false, false, "", ""), kept);
    m_deleteCCData = addState("DeleteCCData", ActionTriggerTranslator::createInitialState(false, false, "", ""), Observe);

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
