/*
 * Keeps a clip's stored event buffer, the engine clip that plays it and the MIDI file made from it
 * in step. A change of the buffer enters through stateChanged, which first strips records that
 * cannot be sent as MIDI; that writes the buffer again and re-enters stateChanged, and the pass
 * that finds nothing to strip copies the records into the engine's double buffer. Export and
 * message counting decode the stored buffer afresh, using the same window of start, length and
 * looped length. Changes not settled here go on to MusicClipController, which handles instrument,
 * span and trimming.
 */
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
#include "qelBase/Refusals.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

using namespace controllers;

namespace {

/// The sub-type of the "Events" buffer.
constexpr int kEventsSubType = 0;
// Serves both as the name of the clip that follows the preview instrument and as the id of that
// instrument in attachInstrument.
const char* const kPreviewId = "Preview";

// Pitch bends count as controller data too, since the test is "not a note". publishEvents and
// deleteControllerEvents share it, so DeleteCCData is editable exactly when the deletion would
// find something to remove.
bool isControllerData(const ClipEvent& event)
{
    return event.kind != ClipEvent::Note;
}

bool carriesNoMidi(const ClipEvent& event)
{
    return !event.carriesMidi();
}

/// A record the clip leaves out, as its refusal names it.
QString describedRecord(const ClipEvent& e)
{
    switch (e.kind) {
    case ClipEvent::Note:
        return QStringLiteral("a note of number %1 and velocity %2 from %3 to %4 beats")
            .arg(QString::number(e.note), QString::number(e.velocity), QString::number(e.time),
                 QString::number(e.endTime));
    case ClipEvent::ControlChange:
        return QStringLiteral("controller %1 set to %2 at %3 beats")
            .arg(QString::number(e.controller()), QString::number(e.value()), QString::number(e.time));
    default:
        return QStringLiteral("a bend of %1 and %2 at %3 beats")
            .arg(QString::number(e.bendLsb()), QString::number(e.bendMsb()), QString::number(e.time));
    }
}

} // namespace

// The engine clip is held twice: the base keeps it as a music clip for start, end and processor,
// while this class keeps the derived type for the event buffer and stopSounding.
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
    // States added without Observe, such as zoom and scroll, have no branch in stateChanged; a
    // state that is to be acted on there needs the flag.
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
            // The flag set beside this call records that the destructor must take the observer off
            // again, and it also opens the preview branch of stateChanged. Other clips fetch the
            // property but do not react to it.
            m_previewInstrumentXmlProperty->addObserver(this, false);
            m_observesPreviewXml = true;
        }
    }
    if (undoManager && m_events)
        undoManager->registerProperty(m_events.get());
}

// The property comes from the state map and can outlive this clip, so a raw observer pointer left
// on it would dangle.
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

// Wider than the base rule, which demands the default type. When this returns false,
// MusicClipController::onInstrumentId writes the previous id back, except for the clip named
// "Preview".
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

DSPClipController::TrackVoice DSPClipController::trackVoice() const
{
    TrackVoice voice;
    // Looks up the clip's own InstrumentId, so an active preview instrument does not change the
    // exported track. Without an instrument the name stays empty and drumKit false, which
    // exportMidi turns into its fallback name on pitched channel 0.
    if (const qel::refptr<InstrumentController> instrument = findInstrument(instrumentIdText())) {
        voice.name = instrument->displayName();
        voice.drumKit = instrument->playsDrumKit();
    }
    return voice;
}

long long DSPClipController::midiMessages() const
{
    return clipmidi::messageCount(
        clipmidi::ClipContent(events(), exportWindow()).messagesBefore(0.0, clipmidi::kNoEnd));
}

// The returned bytes belong to m_midiWriter, so they last until the next export or the end of this
// clip; a caller that needs them longer must copy them.
const uint8_t* DSPClipController::exportMidi(bool* ok, int* size, double tempo, double numerator,
                                             double denominator, double swing)
{
    // The node's own records, not the render-side buffer: that one has a
    // single reader, the audio thread.
    const clipmidi::ClipContent content(events(), exportWindow());
    const TrackVoice voice = trackVoice();
    // Kept as bytes because the capacity below adds name.size(): "Flügel" has 6 characters but
    // takes 7 bytes in UTF-8.
    const QByteArray name = voice.name.isEmpty() ? QByteArrayLiteral("Varnel MIDI") : voice.name.toUtf8();
    m_midiWriter.reset();
    // Counted before anything is gathered: beyond the bound, no writer.
    const long long bytes = clipmidi::bytesFor(content.messagesBefore(0.0, clipmidi::kNoEnd));
    // A negative count means the content is too large. The writer, reset above, then stays null,
    // and finishFile receives that null instead of the previous export's bytes.
    if (bytes >= 0) {
        m_midiWriter = std::make_unique<K7MidiFileWriter>(
            clipmidi::writerCapacity(kClipWriterBytes, bytes + name.size(), 1));
        clipmidi::beginFile(*m_midiWriter, tempo, numerator, denominator);
        m_midiWriter->beginTrack(name.constData());
        clipmidi::TrackMessages track;
        track.add(content, voice.drumKit ? clipmidi::kDrumChannel : clipmidi::pitchedChannel(0), 0.0, swing);
        track.writeTo(*m_midiWriter);
    }
    return clipmidi::finishFile(m_midiWriter.get(), ok, size);
}

// -- The events ----------------------------------------------------------------------------

std::vector<ClipEvent> DSPClipController::events() const
{
    std::vector<ClipEvent> records;
    if (!m_events)
        return records;
    // The local state must outlive the read below, because bufferData hands out a pointer to the
    // bytes rather than a copy.
    const State state = m_events->copyState();
    int length = 0;
    const void* data = BufferTranslator::bufferData(state, &length);
    readClipEvents(data, length, records);
    return records;
}

// Works in two stages: a scan without a vector, which is all that a buffer with nothing to strip
// costs, then a filtered copy once a bad record is found. True means setEvents has already run, so
// the caller has nothing left to publish.
bool DSPClipController::leavesOutRecordsWithoutMidi()
{
    if (!m_events)
        return false;
    // Read in place: every change of the content passes here.
    const State state = m_events->copyState();
    int length = 0;
    const auto* data = static_cast<const char*>(BufferTranslator::bufferData(state, &length));
    // The division drops an incomplete record at the end: two records plus 5 stray bytes count as
    // 2. Null or empty data gives 0, so the loop is skipped and the method returns false.
    const int count = data && length > 0 ? length / ClipEvent::kSize : 0;
    int first = 0;
    ClipEvent record;
    for (; first < count; ++first) {
        // Copied out because the buffer's bytes need not be aligned for a ClipEvent. After the
        // break, record still holds the first bad one, which the refusal describes.
        std::memcpy(&record, data + size_t(first) * ClipEvent::kSize, ClipEvent::kSize);
        if (carriesNoMidi(record))
            break;
    }
    if (first == count)
        return false;
    std::vector<ClipEvent> records = events();
    // Records before first have already passed the test, so filtering starts there. With 5 records
    // of which indices 2 and 4 are bad, first is 2, 3 records remain, and the refusal reports 2 of
    // 5.
    records.erase(std::remove_if(records.begin() + first, records.end(), carriesNoMidi), records.end());
    // A song's open stores what the file holds again after the clip is
    // made (its pass over the clip's node, then every state heard once
    // more): the same records are left out again, but told once.
    if (state != m_refusedEvents) {
        // Just the latest refused content is remembered: contents A, B and A arriving in turn are
        // told three times, A twice in a row once.
        m_refusedEvents = state;
        qel::refuse(QStringLiteral("The clip \"%1\" (%2): %3 of its %4 events hold numbers no MIDI message carries "
                                   "and are left out (the first: %5)")
                        .arg(displayName(), QString::fromStdString(name()),
                             QString::number(count - int(records.size())), QString::number(count),
                             describedRecord(record)));
    }
    // This write re-enters stateChanged. The nested scan finds no bad record and publishes, so the
    // recursion ends after one level, even when no records are left.
    setEvents(records);
    return true;
}

// Replaces the whole buffer, so callers must pass the complete list of records, not just the
// changed ones.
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
        // The block ends the guard before setEditable runs, so nothing that reacts to that change
        // runs while the event buffer is held for writing. The half may not be touched after the
        // block, hence the answer is carried out in controllerData.
        DoubleBuffer<ClipEvent>::WriteGuard write(*m_engineDspClip->getEventBuffer());
        std::vector<ClipEvent>& half = write.half();
        readClipEvents(data, length, half);
        controllerData = std::any_of(half.begin(), half.end(), isControllerData);
    }
    // Written only when the answer flips: the first controller record turns editing on, and a
    // second one changes nothing.
    if (isEditable(m_deleteCCData.get()) != controllerData)
        setEditable(m_deleteCCData.get(), controllerData);
}

void DSPClipController::deleteControllerEvents()
{
    std::vector<ClipEvent> records = events();
    const auto kept = std::remove_if(records.begin(), records.end(), isControllerData);
    // With nothing removed the buffer is not rewritten, which avoids an announcement and an
    // undoable change without effect.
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
    // An empty or unknown id clears the processor instead of leaving the old one bound. The base's
    // current instrument id is not touched, which is how the preview can later hand back to the
    // clip's own instrument.
    m_engineDspClip->setProcessor(instrument ? instrument->dsp() : nullptr);
}

// -- Reactions ------------------------------------------------------------------------------

void DSPClipController::stateChanged(Property* property)
{
    if (property == m_events.get()) {
        // What a song holds is checked as it arrives: the records left out
        // are written back, heard again here, and only they play.
        if (leavesOutRecordsWithoutMidi())
            return;
        // Unlike the return above, this path continues to the base handler at the end; for
        // stripped content the nested call has already done so.
        publishEvents();
    } else if (property && property == m_previewInstrumentXmlProperty.get() && m_observesPreviewXml) {
        const QString xml = text(property);
        // A repeated text must not reach attachInstrument, which would cut sounding notes. Going
        // from empty to X attaches "Preview", X again is ignored, and empty returns to the current
        // instrument.
        if (xml == m_previewInstrumentXml)
            return;
        m_previewInstrumentXml = xml;
        attachInstrument(xml.isEmpty() ? currentInstrumentId() : QString::fromLatin1(kPreviewId));
    } else if (property == m_deleteCCData.get()) {
        // publishEvents changes whether this state is editable, and such a presentation change
        // must not delete anything. The reset below is heard here too, but with the state off, so
        // it does not loop.
        if (isOn(property) && !isPresentationChange(property)) {
            deleteControllerEvents();
            setOn(property, false);
        }
    } else if (property == endBeatProperty()) {
        // The base leaves an end of -1 alone while the arranger records; this clip fills it in
        // once it has a length. With Record on and Length 16, EndBeat goes from -1 to 16. That
        // write is heard again, no longer matches, and reaches the base, so this pass returns.
        if (number(property) == -1.0 && number(lengthProperty()) > 0.0 && isOn(arrangerRecordProperty())) {
            setNumber(property, number(lengthProperty()));
            return;
        }
    }
    MusicClipController::stateChanged(property);
}
