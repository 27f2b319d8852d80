/*
 * Records live MIDI or audio into an arranger clip, with a count-in and a choice of new, replaced
 * or added content. On the GUI thread a change of "Record" picks and prepares the take clip, fills
 * m_setup and posts a request; the audio thread takes the request, works out origin and count-in,
 * and sets m_recording. While that flag is set, producers push tagged events into two rings, which
 * the regular idle() call drains into m_merger and writes to the clip. The stop goes the same way
 * back and ends in commitRecording, which trims the result and returns m_phase to Idle. Thread
 * hand-over rests on m_request, m_recording and other atomics, so m_setup must be complete before
 * the start request and stay unchanged until the commit.
 */
#include "MidiRecorder/MidiRecorder.h"
#include "MidiRecorder/TakeEvents.h"

#include "Arranger/SongArrangerController.h"
#include "AudioRecorder/VEXAAudioRecorderDelegate.h"
#include "AudioSources/AudioSourceController.h"
#include "Clips/ClipController.h"
#include "Clips/DSPClipController.h"
#include "Clips/MusicClipController.h"
#include "Instruments/InstrumentController.h"
#include "Instruments/InstrumentControllerManager.h"
#include "SessionFileManager/SessionFileManager.h"
#include "Support/PropertyValues.h"
#include "Support/SimpleFilter.h"
#include "Support/UndoMacroScope.h"
#include "Undo/UndoManager.h"
#include "dsp/SequencerEvent.h"
#include "dsp/VEXAClip.h"
#include "dsp/VEXAConductor.h"

#include "K7Engine/qvStreamInfo.h"
#include "StateMap/Property.h"
#include "StateMap/StateMap.h"
#include "StateMap/StateTranslator/DoubleTranslator.h"
#include "StateMap/StateTranslator/IntegerTranslator.h"
#include "StateMap/StateTranslator/StringListTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"
#include "qelUtils/qelMidiMessage.h"

#include <QCoreApplication>
#include <QtDebug>

#include <algorithm>
#include <cmath>

QEL_PAUSE_HOOK_DEFINE(MidiRecorder::PausePoint);

namespace {
namespace recorderdetail {

const char* const kPreviewClipId = "Preview";
const char* const kAudioInstrumentType = "AudioPlayback";
// A ring entry that carries no MIDI: a live note-on started a new replace
// pass, and the events queued before it are void.
constexpr uint8_t kReplaceMarker = 0xFE;
// The count-in cues the song (or the clip's preview) this many beats before
// it ends, so that the song starts on the bar.
constexpr double kCueBeforeEnd = -2.0;
// "Record" flashes until this close to the end of the count-in.
constexpr double kFlashUntil = -0.15;
// Beats are numbered while the count-in is below this.
constexpr double kCountInShown = 0.1;
// A start this close before a bar line counts as on it.
constexpr double kOnBarLine = -0.01;
// The count bar repeats this close to its end while no note came.
constexpr double kRepeatBefore = 0.05;
// Stands for "no countdown": updateCountIn tests for values above it, and real countdowns begin at
// most about one bar below zero.
constexpr double kNoAudioCountdown = -100.0;

/// The kinds a take records: notes, modulation, sustain and pitch bend.
bool isRecorded(const SequencerEvent& e)
{
    // Input with any other status byte is dropped here, so a message carrying 0xFE cannot enter a
    // ring and be taken for kReplaceMarker.
    switch (e.status) {
    case uint8_t(MidiStatus::NoteOn):
    case uint8_t(MidiStatus::NoteOff):
    case uint8_t(MidiStatus::PitchBend):
        return true;
    case uint8_t(MidiStatus::ControlChange):
        return e.data1 == takeevents::kModulation || e.data1 == takeevents::kSustain;
    default:
        return false;
    }
}

/// Marks the audio thread inside a start or a stop for its scope.
class InRequest
{
public:
    // The flag goes up before the request is claimed. stopWithoutAudio reads it to learn whether
    // the audio thread may still be reading m_setup.
    explicit InRequest(std::atomic<bool>& flag) : m_flag(flag) { m_flag.store(true, std::memory_order_seq_cst); }
    ~InRequest() { m_flag.store(false, std::memory_order_seq_cst); }
    InRequest(const InRequest&) = delete;
    InRequest& operator=(const InRequest&) = delete;

private:
    std::atomic<bool>& m_flag;
};

// Callers divide by the bar length, so zero, a negative value or NaN becomes 4 beats.
double positiveBarLength(double beats)
{
    return beats > 0.0 ? beats : 4.0;
}

} // namespace recorderdetail
} // namespace

// m_lockFilter is made in the initialiser list because createStates already hangs it on two
// properties.
MidiRecorder::MidiRecorder(UndoManager* undoManager, VEXAConductor* conductor,
                           InstrumentControllerManager* instruments, SongArrangerController* arranger,
                           SessionFileManager* sessionFileManager, qel::INode* parent, const std::string& name,
                           StateMap* map)
    : StateNode(parent, name, map, true), m_undoManager(undoManager), m_conductor(conductor),
      m_instruments(instruments), m_arranger(arranger), m_sessionFileManager(sessionFileManager),
      m_lockFilter(new SimpleFilter(true))
{
    createStates();
}

// Adds the recorder's own states and fetches the arranger and instrument properties it works with.
// The members are assigned before the observers are added, because stateChanged recognises a
// property by comparing it with them.
void MidiRecorder::createStates()
{
    StateMap* map = stateMap();
    const auto twoState = [](bool on) { return TwoStateTranslator::createInitialState(on, on, "Off", "On"); };
    m_quantizeGrid = addState("QuantizeGrid",
                              StringListTranslator::createInitialState(
                                  int(takegrid::Grid::Sixteenth), int(takegrid::Grid::Sixteenth),
                                  {"1/4", "1/8", "1/16", "1/32", "SEPARATOR", "1/4 Triplet", "1/8 Triplet",
                                   "1/16 Triplet"}),
                              Observe | Listed);
    m_quantize = addState("Quantize", twoState(true), Listed);
    m_quantizeLengths = addState("QuantizeLengths", twoState(true), Observe | Listed);
    m_midiProcessorOn = map->property("/Client/MIDIProcessor/On");
    m_recordMode = addState("RecordMode",
                            StringListTranslator::createInitialState(
                                0, 0,
                                {"Record a New Clip", "Replace the Selected Clip's Content",
                                 "Add to Selected Clip's Content"}),
                            Observe);
    m_countInLength = addState("CountInLength",
                               StringListTranslator::createInitialState(
                                   0, 0, {"1 Bar Count-in", "2 Bar Count-in", "3 Bar Count-in", "4 Bar Count-in"}),
                               Observe);
    m_countInTime = addState("CountInTime", IntegerTranslator::createInitialState(-1, -1, 32), 0);
    m_needMetronome = addState("NeedMetronom", twoState(false), Listed);
    m_showWaitForNote = addState("ShowWaitForNote", twoState(false), Listed);
    m_recordingPosition = addState("RecordingPosition", DoubleTranslator::createInitialState(0.0), 0);

    m_recordTrigger = map->property("/Client/Arranger/RecordTrigger");
    m_record = map->property("/Client/Arranger/Record");
    m_record->addObserver(this, false);
    m_editClip = map->property("/Client/Arranger/EditClip");
    m_editClipProxy = map->property("/Client/Arranger/EditClipProxy");
    m_editClipProxy->addFilter(m_lockFilter.get());
    m_loadUnloadInstrumentPreview = map->property("/Client/Instruments/LoadUnloadInstrumentPreview");
    m_loadUnloadInstrumentPreview->addFilter(m_lockFilter.get());
    m_deleteClip = map->property("/Client/Arranger/DeleteClip");
    m_createClipAndSetAsEditClip = map->property("/Client/Arranger/CreateClipAndSetAsEditClip");
    m_createAudioClipAndSetAsEditClip = map->property("/Client/Arranger/CreateAudioClipAndSetAsEditClip");
    // Kept as a plain member that stateChanged refreshes; passContext reads it for each merge
    // pass.
    m_quantizeLengthsValue = controllers::isOn(m_quantizeLengths.get());
    m_midiProcessorOn->addObserver(this, true);
    m_editClip->addObserver(this, true);
}

MidiRecorder::~MidiRecorder()
{
    // The three clip and instrument slots are null while no clip or instrument is followed, hence
    // the test.
    for (Property* property : {m_record.get(), m_editClip.get(), m_midiProcessorOn.get(), m_editClipStartBeat.get(),
                               m_editClipInstrumentId.get(), m_audioProcessor.get()})
        if (property)
            property->removeObserver(this);
    m_editClipProxy->removeFilter(m_lockFilter.get());
    m_loadUnloadInstrumentPreview->removeFilter(m_lockFilter.get());
    m_publishedDelegates.clear();
}

// -- GUI thread: the states ---------------------------------------------------------------

void MidiRecorder::stateChanged(Property* property)
{
    // The null test must come first: unset slots such as m_audioProcessor are null too, and a null
    // property would match one of them.
    if (!property || controllers::isPresentationChange(property))
        return;
    if (property == m_record.get())
        recordChanged();
    else if (property == m_editClip.get())
        editClipChanged();
    else if (property == m_editClipInstrumentId.get())
        followInstrument();
    else if (property == m_audioProcessor.get())
        controllers::setEditable(m_recordTrigger.get(), controllers::integer(property) != 0);
    else if (property == m_quantizeLengths.get())
        m_quantizeLengthsValue = controllers::isOn(property);
    else if (property == m_editClipStartBeat.get())
        m_clipStartBeat.store(controllers::number(property), std::memory_order_relaxed);
    else if (property == m_midiProcessorOn.get())
        midiProcessorSwitched();
}

// Moves this observer from the slot's old property to the new one; null just lets go. The slot is
// assigned before addObserver, so a notification sent from inside that call already finds its
// match in stateChanged.
void MidiRecorder::observe(qel::refptr<Property>& slot, Property* property)
{
    if (slot == property)
        return;
    if (slot)
        slot->removeObserver(this);
    slot = property;
    if (slot)
        slot->addObserver(this, true);
}

// Follows the newly selected clip. When chooseTakeClip creates a clip, this runs with m_phase
// still Idle, so the switch to the fresh clip does not end the take being prepared.
void MidiRecorder::editClipChanged()
{
    const QString id = controllers::text(m_editClip.get());
    // The take ends; it is committed into the clip it started in, which the
    // take holds.
    if (m_phase == Phase::Starting || m_phase == Phase::Running)
        controllers::setOn(m_recordTrigger.get(), false);
    // The old instrument's AudioProcessor must stop deciding whether recording is possible;
    // followInstrument attaches the one of the new clip's instrument.
    observe(m_audioProcessor, nullptr);
    if (id.isEmpty()) {
        observe(m_editClipStartBeat, nullptr);
        observe(m_editClipInstrumentId, nullptr);
        controllers::setEditable(m_recordTrigger.get(), false);
    } else {
        StateMap* map = stateMap();
        const std::string clip = "/Client/Arranger/Clips/" + id.toStdString();
        observe(m_editClipStartBeat, map->property(clip + "/StartBeat").get());
        observe(m_editClipInstrumentId, map->property(clip + "/InstrumentId").get());
    }
    m_editClipId = id;
}

// Second link of a chain: the edit clip's InstrumentId leads to that instrument's AudioProcessor,
// whose non-zero value makes the record trigger editable in stateChanged. A clip without an
// instrument follows nothing.
void MidiRecorder::followInstrument()
{
    const QString id = controllers::text(m_editClipInstrumentId.get());
    observe(m_audioProcessor, id.isEmpty() ? nullptr
                                           : stateMap()->property("/Client/Instruments/" + id.toStdString()
                                                                  + "/AudioProcessor").get());
}

void MidiRecorder::midiProcessorSwitched()
{
    const bool on = controllers::isOn(m_midiProcessorOn.get());
    // Compared with the last value so that a repeated "on" does not overwrite m_savedQuantize with
    // the "off" set here, which would lose the user's choice.
    if (on != m_midiProcessorOnValue) {
        // The processors' notes lie on their own grid: quantising them again
        // would move them.
        if (on) {
            m_savedQuantize = controllers::isOn(m_quantize.get());
            controllers::setOn(m_quantize.get(), false);
        } else {
            controllers::setOn(m_quantize.get(), m_savedQuantize);
        }
    }
    m_midiProcessorOnValue = on;
    controllers::setEditable(m_quantize.get(), !on);
}

// Locks the record mode and quantize settings for the length of a take. It acts on a change only,
// and m_lastRecordValue also tells recordChanged whether a take was really started.
void MidiRecorder::updateEditability(bool recordOn)
{
    if (recordOn == m_lastRecordValue)
        return;
    controllers::setEditable(m_recordMode.get(), !recordOn);
    // With the MIDI processor on, midiProcessorSwitched has already locked "Quantize", and the end
    // of a take must not unlock it.
    if (!m_midiProcessorOnValue)
        controllers::setEditable(m_quantize.get(), !recordOn);
    m_lastRecordValue = recordOn;
}

// -- GUI thread: start and stop -----------------------------------------------------------

void MidiRecorder::recordChanged()
{
    // A change of "Record" made while this runs is no new request.
    struct Depth
    {
        int& depth;
        ~Depth() { --depth; }
    } const depth{++m_reentry};
    // Refusals and clip creation below write states that can change "Record" while this call is
    // still running. The counter drops on every return path through the destructor of Depth.
    if (m_reentry > 1)
        return;
    const bool on = controllers::isOn(m_record.get());
    if (!on) {
        if ((m_phase == Phase::Starting || m_phase == Phase::Running) && m_lastRecordValue)
            stopRequest();
        updateEditability(false);
        return;
    }
    // Until the commit has run, m_setup and m_merger belong to the previous take, so no other take
    // may begin.
    if (m_phase != Phase::Idle)
        return;
    if (m_editClipId.isEmpty()) {
        controllers::setOn(m_recordTrigger.get(), false);
        return;
    }
    const QString instrumentId = controllers::text(m_editClipInstrumentId.get());
    if (instrumentId.isEmpty()) {
        refuse("No Instrument selected");
        return;
    }
    const qel::refptr<InstrumentController> instrument = m_instruments->instrumentController(instrumentId);
    if (!instrument) {
        controllers::setOn(m_recordTrigger.get(), false);
        return;
    }
    // The take runs on the audio thread: without blocks it would never start.
    if (!audioRunning()) {
        refuse("No audio is running: recording needs a running audio device");
        return;
    }
    const bool audioTake =
        controllers::text(stateMap()->property(instrument->path() + "/DSPType").get()) == QLatin1String(recorderdetail::kAudioInstrumentType);
    // processAudioInput stores the channel count on each call, also outside a take, which is why
    // it is known here before recording starts.
    if (audioTake && m_audioInputChannels.load(std::memory_order_relaxed) == 0) {
        refuse("NO INPUT available, please check your audio settings");
        return;
    }
    // The clip and the whole of m_setup must be ready before startRequest hands them to the audio
    // thread.
    if (!chooseTakeClip(instrumentId, audioTake))
        return;
    startRequest();
    updateEditability(true);
}

void MidiRecorder::refuse(const char* warning)
{
    qWarning("%s", warning);
    controllers::setOn(m_recordTrigger.get(), false);
}

// Picks or creates the clip for the take and fills m_setup, then readies the merger, undo, locks
// and flags. On false the trigger has been switched off and no request may follow.
bool MidiRecorder::chooseTakeClip(const QString& instrumentId, bool audioTake)
{
    ClipController* clip = m_arranger->editClipController();
    if (!clip) {
        controllers::setOn(m_recordTrigger.get(), false);
        return false;
    }
    controllers::setText(m_deleteClip.get(), QString());
    const int recordMode = controllers::listIndex(m_recordMode.get());
    // The preview clip and audio takes get a new clip whatever the record mode says; otherwise
    // index 0 means new, 1 replace and 2 add.
    const bool newClip = m_editClipId == QLatin1String(recorderdetail::kPreviewClipId) || recordMode <= 0 || audioTake;
    if (newClip) {
        // Holding a reference keeps the old clip's address from being reused, so the pointer
        // comparison below reliably tells whether a different clip became the edit clip.
        const qel::refptr<ClipController> before(clip);
        if (audioTake) {
            if (!createAudioTakeClip(instrumentId))
                return false;
        } else {
            // The state serves as a trigger. It is reset here only if it is still on afterwards,
            // so that the next take can switch it on again.
            controllers::setOn(m_createClipAndSetAsEditClip.get(), true);
            if (controllers::isOn(m_createClipAndSetAsEditClip.get()))
                controllers::setOn(m_createClipAndSetAsEditClip.get(), false);
        }
        clip = m_arranger->editClipController();
        auto* music = dynamic_cast<MusicClipController*>(clip);
        if (!music || clip == before.get()) {
            qWarning("No clip could be made for the take");
            controllers::setOn(m_recordTrigger.get(), false);
            m_audioSource = nullptr;
            return false;
        }
        music->setInstrument(instrumentId);
        clip->setPlayCued(false);
    }
    m_takeClipId = QString::fromStdString(clip->name());
    // The take clip's states are looked up through the setup from here on.
    m_setup = TakeSetup();
    TakeSetup& setup = m_setup;
    // Each ring entry carries this number. drainRings drops entries with another one, so late
    // events of an earlier take cannot land in this clip.
    setup.take = ++m_takeCounter;
    setup.clip = clip;
    setup.engine = clip->engineClip();
    setup.newClip = newClip;
    setup.audioTake = audioTake;
    setup.arrangerEmpty = m_arranger->clipCount() == 0;
    setup.clipLength = controllers::number(takeClipState("Length"));
    if (newClip) {
        setup.mode = TakeMerger::Mode::NewClip;
        // A new clip has no loop to fold into, so its own length stands in for the loop length.
        setup.clipLoopLength = setup.clipLength;
    } else {
        setup.mode = recordMode == 1 ? TakeMerger::Mode::Replace : TakeMerger::Mode::Add;
        // These place the take inside a clip that already lies in a loop: startRecording shifts
        // the origin by them, and mergePass folds the shown position with them.
        setup.clipAbsolutePosition = clip->absolutePosition();
        setup.clipRootPlayOffset = clip->rootPlayPositionOffset();
        setup.clipLoopLength = clip->rootLoopLength();
    }
    if (audioTake) {
        setup.audioCountdownActive = m_arranger->clipCount() > 1;
        if (m_audioSource)
            setup.delegate = m_audioSource->recorderDelegate();
    }
    std::vector<ClipEvent> existing;
    auto* dspClip = dynamic_cast<DSPClipController*>(clip);
    // Only adding starts from the clip's present events. For a replace the merger starts empty,
    // but the clip keeps its content until the first note-on, so a take without notes destroys
    // nothing.
    if (dspClip && setup.mode == TakeMerger::Mode::Add)
        existing = dspClip->events();
    m_merger.startTake(std::move(existing));
    // The idle passes rewrite "Events" all through the take: the undo stack
    // hears only the commit.
    if (Property* events = takeClipState("Events")) {
        // The state is copied before the first write of the take; restoreEventsUndo puts it back
        // so that undo leads to the content from before the recording.
        m_eventsBeforeTake = events->copyState();
        if (m_undoManager && m_undoManager->isPropertyRegistered(QString::fromStdString(events->path().str()))) {
            m_undoManager->unregisterProperty(events);
            m_eventsUnregistered = true;
        }
    }
    if (dspClip && setup.mode == TakeMerger::Mode::NewClip)
        dspClip->setEvents({});
    // Play cue, preview, edit clip and instrument preview stay locked while the take runs.
    // commitRecording undoes all of this, so each path out of a take has to reach it.
    controllers::setEditable(takeClipState("PlayCued"), false);
    controllers::setEditable(takeClipState("Preview"), false);
    m_lockFilter->setAnswer(false);
    // Relaxed stores suffice: the release store of the request in startRequest publishes them
    // together with the setup.
    m_inputArrived.store(false, std::memory_order_relaxed);
    m_replaceNow.store(false, std::memory_order_relaxed);
    m_armReplace.store(setup.mode == TakeMerger::Mode::Replace, std::memory_order_relaxed);
    m_previewCued = false;
    m_takeWritten = false;
    return true;
}

// Creates the audio source first, then the clip, and links the two by writing the source's name to
// the clip's SourceIDProxy. False means no source could be made; whether a clip really came into
// being is checked by the caller.
bool MidiRecorder::createAudioTakeClip(const QString& instrumentId)
{
    m_audioSource = m_sessionFileManager ? m_sessionFileManager->createAudioSource() : nullptr;
    if (!m_audioSource) {
        qWarning("No audio source could be made for the take");
        controllers::setOn(m_recordTrigger.get(), false);
        return false;
    }
    m_audioSource->prepareRecording(m_audioInputChannels.load(std::memory_order_relaxed));
    // Delegates left from before would otherwise receive this take's input too. The new one must
    // be added before the take runs, as addRecordingDelegate refuses while recording.
    clearRecordingDelegates();
    controllers::setOn(m_createAudioClipAndSetAsEditClip.get(), true);
    if (controllers::isOn(m_createAudioClipAndSetAsEditClip.get()))
        controllers::setOn(m_createAudioClipAndSetAsEditClip.get(), false);
    ClipController* clip = m_arranger->editClipController();
    if (VEXAAudioRecorderDelegate* delegate = m_audioSource->recorderDelegate()) {
        const qel::refptr<InstrumentController> instrument = m_instruments->instrumentController(instrumentId);
        if (instrument)
            delegate->setRecordThreshold(
                float(controllers::number(stateMap()->property(instrument->path() + "/DSP/RecordingThreshold").get())));
        addRecordingDelegate(delegate);
        const int clips = m_arranger->clipCount();
        m_audioSource->startRecording(m_arranger->hasClips() || clips < 2);
        if (clip)
            controllers::setText(stateMap()->property(clip->path() + "/SourceIDProxy").get(),
                    QString::fromStdString(m_audioSource->name()));
    }
    return true;
}

// The phase stays at Starting until idle() sees m_recording set. The posted call holds a
// reference, so the recorder outlives it.
void MidiRecorder::startRequest()
{
    m_phase = Phase::Starting;
    // The setup is complete before the request is: the audio thread reads it
    // after taking the request (acquire).
    m_request.store(StartRequest, std::memory_order_release);
    qel::refptr<MidiRecorder> self(this);
    m_conductor->postToAudioThread([self] { self->startRecording(); });
}

// Ends a take in one of three ways: withdraw a start the audio thread has not claimed, post a stop
// to the audio thread, or stop directly when no audio runs. In each case m_phase is Stopping
// before commitRecording is called, which requires it.
void MidiRecorder::stopRequest()
{
    if (m_phase == Phase::Starting) {
        int32_t expected = StartRequest;
        // Exactly one side wins this exchange. If it succeeds, the startRecording call already
        // posted finds NoRequest and returns; if it fails, the take has begun although m_phase
        // still says Starting, and a normal stop follows.
        if (m_request.compare_exchange_strong(expected, NoRequest, std::memory_order_acq_rel)) {
            // Taken back before the audio thread began the take.
            m_phase = Phase::Stopping;
            commitRecording();
            return;
        }
    }
    m_phase = Phase::Stopping;
    m_request.store(StopRequest, std::memory_order_release);
    if (!audioRunning()) {
        stopWithoutAudio();
        return;
    }
    qel::refptr<MidiRecorder> self(this);
    m_conductor->postToAudioThread([self] { self->stopRecording(); });
}

// Does on the GUI thread what stopRecording does on the audio thread. It is reached from
// stopRequest and, while the stop stays unclaimed, from later idle passes.
void MidiRecorder::stopWithoutAudio()
{
    // An audio thread still inside a start or a stop reads the take: the
    // next idle pass tries again.
    if (m_audioInRequest.load(std::memory_order_seq_cst))
        return;
    int32_t expected = StopRequest;
    // If blocks resumed and stopRecording claimed the stop in the meantime, this fails and the
    // commit comes from there; the take is not stopped twice.
    if (!m_request.compare_exchange_strong(expected, NoRequest, std::memory_order_acq_rel))
        return;
    // No block runs the stop: it happens here, once.
    m_conductor->stopRecordPlayback();
    m_waitForNote.store(false, std::memory_order_relaxed);
    m_recording.store(false, std::memory_order_release);
    m_stopRequested.store(true, std::memory_order_release);
    if (m_songCued.exchange(false))
        m_arranger->switchPlayCuedOff();
    // No further block will call updateCountIn to clear these, so the count-in display and the
    // metronome are reset by hand.
    m_beatShown.store(-1, std::memory_order_relaxed);
    m_flash.store(false, std::memory_order_relaxed);
    m_metronome.store(false, std::memory_order_relaxed);
    m_showWait.store(false, std::memory_order_relaxed);
    commitRecording();
}

void MidiRecorder::audioStopped()
{
    m_audioRunning.store(false, std::memory_order_release);
}

// -- Audio thread -------------------------------------------------------------------------

void MidiRecorder::startRecording()
{
    Pause::pass(PausePoint::RequestAboutToBeTaken, this);
    const recorderdetail::InRequest inside(m_audioInRequest);
    int32_t expected = StartRequest;
    if (!m_request.compare_exchange_strong(expected, NoRequest, std::memory_order_acq_rel))
        return;
    const TakeSetup& setup = m_setup;
    const qvStreamInfo* info = m_conductor->getStreamInfo();
    double denominator = info->signatureDenominator();
    // The small addition protects against truncation: a numerator held as 3.995 gives 4, not 3.
    int32_t numerator = int32_t(info->signatureNumerator() + 0.01);
    if (!(denominator > 0.0) || numerator < 1) {
        // Before the first block has set the signature: count in 4/4; the
        // idle pass reports it.
        denominator = 4.0;
        numerator = 4;
        m_badSignature.store(true, std::memory_order_relaxed);
    }
    m_denominator = float(denominator);
    m_numerator = numerator;
    const double B = recorderdetail::positiveBarLength(info->barLength());
    // Read before startRecordPlayback, which may change it; the position is read after that call
    // for the same reason.
    m_transportWasStopped = !m_conductor->isPlaying();
    m_conductor->startRecordPlayback();
    const double P = info->position();
    // m is the distance from the last bar line, also for negative positions, as floor rounds down.
    // With 4-beat bars and P = 8, m is 0, nextBar is 12 and wholeBar is -4, so a start on the line
    // counts in one full bar.
    const double m = P - std::floor(P / B) * B;
    const double nextBar = P - m + B;
    const double wholeBar = -m > recorderdetail::kOnBarLine ? -m - B : -m;

    m_audioTake = setup.audioTake;
    m_audioCountdownActive = setup.audioCountdownActive;
    m_audioDelegate = setup.delegate.get();
    m_audioCountdown = recorderdetail::kNoAudioCountdown;
    if (m_audioTake && m_audioCountdownActive)
        m_audioCountdown = wholeBar;

    // The engine clip's own start remains the origin when a new clip starts from a stopped
    // transport in an empty arranger, and the base of it when an existing clip is recorded while
    // the song plays. The other cases replace it with the next bar.
    double origin = setup.engine ? setup.engine->playStart() : 0.0;
    m_cueSongAtEnd = false;
    m_cuePreviewAtEnd = false;
    m_beatDisplay = false;
    bool waitForNote = false;
    const double offset = setup.clipAbsolutePosition - setup.clipRootPlayOffset;
    // An existing clip does not wait for a note: it counts in from a stopped transport, and joins
    // at once when the song is playing, showing beats until input arrives.
    if (!setup.newClip) {
        if (m_transportWasStopped) {
            (setup.arrangerEmpty ? m_cuePreviewAtEnd : m_cueSongAtEnd) = true;
            origin = nextBar;
            m_flashCount = m_countIn = wholeBar;
        } else {
            m_flashCount = m_countIn = 0.0;
            m_beatDisplay = true;
        }
        // Shifts the origin by the clip's place in its loop. With the next bar at 12, an absolute
        // position of 2 and a play offset of 0, the take counts from beat 14.
        origin += offset;
    } else if (m_transportWasStopped) {
        // With nothing else to play along with, there is no count-in: the bar repeats until the
        // first note. Otherwise the song is cued and one bar is counted.
        if (setup.arrangerEmpty) {
            m_flashCount = m_countIn = 0.0;
            waitForNote = true;
        } else {
            m_cueSongAtEnd = true;
            origin = nextBar;
            m_flashCount = m_countIn = wholeBar;
        }
    } else {
        // The song is already running, so the take aims at the next bar line, but that origin
        // keeps moving on by a bar until input arrives.
        origin = nextBar;
        waitForNote = true;
        m_countIn = -m;
        m_flashCount = wholeBar;
    }
    m_origin.store(origin, std::memory_order_relaxed);
    m_waitForNote.store(waitForNote, std::memory_order_relaxed);
    m_positionInTake.store(0.0, std::memory_order_relaxed);
    m_activeTake.store(setup.take, std::memory_order_relaxed);
    // Publishes the take to the producers and the GUI.
    m_recording.store(true, std::memory_order_release);
}

// Audio-thread end of the take. m_recording goes off first so that the producers stop queueing;
// the commit then runs on the GUI thread and drains what is left.
void MidiRecorder::stopRecording()
{
    Pause::pass(PausePoint::RequestAboutToBeTaken, this);
    const recorderdetail::InRequest inside(m_audioInRequest);
    int32_t expected = StopRequest;
    if (!m_request.compare_exchange_strong(expected, NoRequest, std::memory_order_acq_rel))
        return;
    m_conductor->stopRecordPlayback();
    m_cueSongAtEnd = false;
    m_waitForNote.store(false, std::memory_order_relaxed);
    m_recording.store(false, std::memory_order_release);
    m_stopRequested.store(true, std::memory_order_release);
    // The cue is taken back only if this take had switched it on.
    if (m_songCued.exchange(false))
        m_arranger->postSwitchPlayCuedOff();
    // A raw pointer into a delegate that m_setup holds; the commit clears m_setup, so it must be
    // dropped before the commit is posted.
    m_audioDelegate = nullptr;
    m_audioTake = false;
    // With m_recording already off, this call publishes no beat, no flash and no metronome, and
    // hides the wait display.
    updateCountIn(0);
    // A weak reference lets the recorder go while the call is still queued. If the queue takes no
    // call, m_commitDue makes the next idle() do the commit; should both ever happen, the phase
    // check in commitRecording ignores the second.
    qel::weakptr<MidiRecorder> self(this);
    if (!m_conductor->postToIdle([self] {
            if (const qel::refptr<MidiRecorder> recorder = self.lock())
                recorder->commitRecording();
        }))
        m_commitDue.store(true, std::memory_order_release);
}

// Reports a stop once: the exchange clears the flag, so a second call gives false until another
// take stops.
bool MidiRecorder::takeStopRequest()
{
    return m_stopRequested.exchange(false, std::memory_order_acq_rel);
}

// Feeds the audio input to the published delegates during a take. A delegate whose threshold is
// hit sets m_inputArrived, the same flag a played note sets through the merger, so the take counts
// as having content.
void MidiRecorder::processAudioInput(qelAudioDevice* device, int32_t numInputs, float** inputs, int32_t numOutputs,
                                     float** outputs, int32_t frames)
{
    m_audioInputChannels.store(numInputs, std::memory_order_relaxed);
    if (!m_recording.load(std::memory_order_relaxed))
        return;
    walkPublished(m_publishedDelegates, [&](const qel::refptr<VEXAAudioRecorderDelegate>& delegate) {
        Pause::pass(PausePoint::WalkingDelegates, this);
        delegate->process(device, numInputs, inputs, numOutputs, outputs, frames);
        if (!m_inputArrived.load(std::memory_order_relaxed) && delegate->isRecordThresholdHit())
            m_inputArrived.store(true, std::memory_order_relaxed);
    });
}

// The block counter is the sign of life idle() checks. The stream values are copied into atomics
// because MIDI input and the GUI side use them outside this call.
void MidiRecorder::updatePosition(int32_t frames)
{
    m_blocks.fetch_add(1, std::memory_order_relaxed);
    m_audioRunning.store(true, std::memory_order_release);
    const qvStreamInfo* info = m_conductor->getStreamInfo();
    m_songPosition.store(info->position(), std::memory_order_relaxed);
    m_samplesPerBeat.store(info->samplesPerBeat(), std::memory_order_relaxed);
    m_beatsPerSample.store(info->beatsPerSample(), std::memory_order_relaxed);
    updateCountIn(frames);
}

// Advances the count-in by one block and publishes beat, flash, metronome and wait display, which
// showTakeState turns into states. It also fires the cues near the end of the count-in and moves
// the origin while waiting for a note.
void MidiRecorder::updateCountIn(int32_t frames)
{
    const qvStreamInfo* info = m_conductor->getStreamInfo();
    const double B = recorderdetail::positiveBarLength(info->barLength());
    const double position = info->position();
    const double d = info->beatsPerSample() * frames;
    const bool recording = m_recording.load(std::memory_order_relaxed);
    const bool inputArrived = m_inputArrived.load(std::memory_order_relaxed);
    const bool waiting = m_waitForNote.load(std::memory_order_relaxed) && !inputArrived;
    bool metronome = false;
    bool flash = false;
    int32_t beat = -1;
    if (recording) {
        metronome = m_transportWasStopped;
        double origin = m_origin.load(std::memory_order_relaxed);
        m_positionInTake.store(position - origin, std::memory_order_relaxed);
        // The count bar repeats until the first note.
        if (waiting && !m_audioTake && position - origin > B - recorderdetail::kRepeatBefore) {
            // With B = 4 and an origin of 8, the origin jumps to 12 once the position passes
            // 11.95. A first note at 12 therefore lies at the start of the bar and not at the end
            // of the one before.
            origin += B;
            m_origin.store(origin, std::memory_order_relaxed);
        }
        m_countIn += d;
        m_flashCount += d;
        flash = m_flashCount < recorderdetail::kFlashUntil;
        // Before the origin r is negative and is lifted by whole bars: -1.5 with B = 4 becomes
        // 2.5, shown as beat 3 in 4/4. In 6/8 a beat is half a quarter, so r = 1.5 gives beat 4.
        // The 0.01 keeps 0.9999 from counting as the beat before.
        double r = position - origin;
        if (r < 0.0)
            r += std::ceil(-r / B) * B;
        const int32_t beatOfBar = int32_t(r / (4.0 / double(m_denominator)) + 0.01) % m_numerator + 1;
        if (m_countIn < recorderdetail::kCountInShown) {
            beat = beatOfBar;
            flash = true;
            metronome = true;
        } else if (waiting) {
            beat = beatOfBar;
            flash = true;
        } else if (m_beatDisplay && !inputArrived) {
            beat = beatOfBar;
        }
        m_showWait.store(waiting, std::memory_order_relaxed);
        // Both counters run up towards zero, so with a 4-beat count-in this is passed after two
        // beats. Each flag is cleared as it is used, which makes the cue happen once per take.
        if (m_countIn > recorderdetail::kCueBeforeEnd) {
            if (m_cuePreviewAtEnd) {
                m_cuePreviewAtEnd = false;
                // The preview is a state, so only a flag is set here; showTakeState switches it on
                // from the GUI thread.
                m_cuePreviewDue.store(true, std::memory_order_relaxed);
            }
            if (m_cueSongAtEnd) {
                m_cueSongAtEnd = false;
                m_songCued.store(true, std::memory_order_relaxed);
                m_arranger->postSwitchPlayCuedOn();
            }
        }
    } else if (!waiting) {
        m_showWait.store(false, std::memory_order_relaxed);
    }
    m_flash.store(flash, std::memory_order_relaxed);
    m_beatShown.store(beat, std::memory_order_relaxed);
    m_metronome.store(metronome, std::memory_order_relaxed);
    if (m_audioTake && m_audioCountdownActive && m_audioCountdown > recorderdetail::kNoAudioCountdown && m_audioDelegate) {
        m_audioCountdown += d;
        const double bps = info->beatsPerSample();
        // Turns the remaining beats into samples: at 24000 samples per beat and one beat to go,
        // the offset is about 24001. It shrinks with each block.
        if (bps > 0.0)
            m_audioDelegate->setStartOffset(1 - int32_t(m_audioCountdown / bps));
    }
}

// Tags the event with the running take. A full ring drops the event and counts it, because the
// producer threads must not wait for the GUI.
bool MidiRecorder::push(EventRing& ring, const SequencerEvent& event)
{
    if (ring.tryPush(TakeEvent{event, m_activeTake.load(std::memory_order_relaxed)}))
        return true;
    m_droppedEvents.fetch_add(1, std::memory_order_relaxed);
    return false;
}

// Takes the MIDI processors' output, whose frames count from the start of the block. This ring has
// this method as its sole producer; live input goes into the other one.
void MidiRecorder::receiveProcessedEvents(int32_t count, const SequencerEvent* events)
{
    if (!m_recording.load(std::memory_order_acquire) || count <= 0 || !events)
        return;
    const qvStreamInfo* info = m_conductor->getStreamInfo();
    const double base =
        (info->position() + m_clipStartBeat.load(std::memory_order_relaxed)) * info->samplesPerBeat();
    for (int32_t i = 0; i < count; ++i) {
        SequencerEvent event = events[i];
        if (!recorderdetail::isRecorded(event))
            continue;
        // Makes the block offset an absolute frame: at position 4 with the clip starting at beat 8
        // and 24000 samples per beat, frame 100 becomes 288100.
        event.frame = int32_t(base + event.frame);
        // Both producers use this exchange, so only one note-on per arming starts a replace pass.
        if (takeevents::isNoteOn(event) && m_armReplace.exchange(false, std::memory_order_acq_rel))
            m_replaceNow.store(true, std::memory_order_release);
        push(m_processedRing, event);
        if (i == 0)
            Pause::pass(PausePoint::ProcessedEventsQueued, this);
    }
}

// Takes live input directly. It has no block offset, so the messages of one call share a frame
// worked out from the last stored song position.
void MidiRecorder::receiveMidiInput(qelMidiInDevice*, int32_t count, const qelMidiMessage* messages)
{
    if (!m_recording.load(std::memory_order_acquire) || count <= 0 || !messages)
        return;
    const double position = m_songPosition.load(std::memory_order_relaxed);
    const int32_t frame = int32_t((position + m_clipStartBeat.load(std::memory_order_relaxed))
                                  * m_samplesPerBeat.load(std::memory_order_relaxed));
    for (int32_t i = 0; i < count; ++i) {
        SequencerEvent event = midiEventFromMessage(messages[i]);
        if (!recorderdetail::isRecorded(event))
            continue;
        event.frame = frame;
        if (takeevents::isNoteOn(event) && m_armReplace.exchange(false, std::memory_order_acq_rel)) {
            // What waits from before the new pass over the loop is void.
            SequencerEvent marker{};
            marker.status = recorderdetail::kReplaceMarker;
            // The marker goes in before the note, so drainRings voids what was queued earlier and
            // keeps the note itself.
            push(m_midiRing, marker);
            m_replaceNow.store(true, std::memory_order_release);
        }
        push(m_midiRing, event);
        if (i == 0)
            Pause::pass(PausePoint::MidiInputQueued, this);
    }
}

// -- GUI thread: the take -----------------------------------------------------------------

void MidiRecorder::idle()
{
    const uint64_t blocks = m_blocks.load(std::memory_order_relaxed);
    if (blocks == m_blocksAtLastIdle) {
        // One tick without a block proves nothing, as ticks may come faster than blocks; audio
        // counts as stopped after a run of them.
        if (++m_idleTicksWithoutBlocks >= IdleTicksWithoutBlocks)
            m_audioRunning.store(false, std::memory_order_release);
    } else {
        m_idleTicksWithoutBlocks = 0;
    }
    m_blocksAtLastIdle = blocks;
    if (m_badSignature.exchange(false, std::memory_order_relaxed))
        qWarning("The song's time signature is not valid: the take counts in 4/4");
    if (m_commitDue.exchange(false, std::memory_order_acquire))
        commitRecording();
    // Covers a device that went away after the stop was posted, and a stopWithoutAudio that had to
    // give way to a running request.
    if (m_phase == Phase::Stopping && m_request.load(std::memory_order_acquire) == StopRequest && !audioRunning())
        stopWithoutAudio();
    if (m_phase == Phase::Starting && isRecording())
        m_phase = Phase::Running;
    showTakeState();
    if (m_phase == Phase::Running || m_phase == Phase::Stopping)
        mergePass(false);
    else
        drainRings(false);
    m_publishedDelegates.reclaim();
}

// Copies the audio thread's display values into states. Each is compared with the last one shown,
// so an unchanged value causes no state write on every tick.
void MidiRecorder::showTakeState()
{
    const int beat = m_beatShown.load(std::memory_order_relaxed);
    if (beat != m_lastBeatShown) {
        m_lastBeatShown = beat;
        controllers::setInteger(m_countInTime.get(), beat);
    }
    const bool metronome = m_metronome.load(std::memory_order_relaxed);
    if (metronome != m_lastMetronome) {
        m_lastMetronome = metronome;
        controllers::setOn(m_needMetronome.get(), metronome);
    }
    const bool flash = m_flash.load(std::memory_order_relaxed);
    if (flash != m_flashing) {
        m_flashing = flash;
        controllers::setFlashing(m_record.get(), flash);
    }
    const bool wait = m_showWait.load(std::memory_order_relaxed);
    if (wait != m_waitShown) {
        m_waitShown = wait;
        controllers::setOn(m_showWaitForNote.get(), wait);
    }
    if (m_cuePreviewDue.exchange(false, std::memory_order_relaxed) && m_phase != Phase::Idle) {
        Property* preview = takeClipState("Preview");
        // chooseTakeClip locked the preview for the take, so it is opened for this one write and
        // locked again. m_previewCued tells the commit to switch it off.
        controllers::setEditable(preview, true);
        controllers::setOn(preview, true);
        controllers::setEditable(preview, false);
        m_previewCued = true;
    }
}

// Gathers the values for one merge pass, so that the whole pass works with the same position and
// settings even while the audio thread moves on.
TakeMerger::Pass MidiRecorder::passContext() const
{
    TakeMerger::Pass pass;
    pass.position = m_songPosition.load(std::memory_order_relaxed);
    pass.origin = m_origin.load(std::memory_order_relaxed);
    pass.clipStartBeat = m_clipStartBeat.load(std::memory_order_relaxed);
    pass.beatsPerSample = m_beatsPerSample.load(std::memory_order_relaxed);
    pass.maxBlockSize = m_conductor->getMaxBlockSize();
    pass.mode = m_setup.mode;
    pass.clipLength = m_setup.clipLength;
    pass.clipAbsolutePosition = m_setup.clipAbsolutePosition;
    pass.clipLoopLength = m_setup.clipLoopLength;
    pass.snap.gridIndex = controllers::listIndex(m_quantizeGrid.get());
    pass.snap.quantize = controllers::isOn(m_quantize.get());
    pass.quantizeLengths = m_quantizeLengthsValue;
    pass.recording = isRecording();
    pass.waitForNote = m_waitForNote.load(std::memory_order_relaxed);
    return pass;
}

// Empties both rings. With keep set, the running take's entries go to the merger; without it they
// are discarded.
void MidiRecorder::drainRings(bool keep)
{
    std::vector<SequencerEvent> drained;
    const uint32_t take = m_setup.take;
    const auto drain = [&](EventRing& ring) {
        while (std::optional<TakeEvent> entry = ring.tryPop()) {
            if (!keep || entry->take != take)
                continue;
            if (entry->event.status == recorderdetail::kReplaceMarker) {
                // Voids what was drained so far and what the merger still holds. The MIDI ring is
                // drained first and is the only one with markers, so processed events of the same
                // pass survive.
                drained.clear();
                m_merger.dropWaitingEvents();
                continue;
            }
            drained.push_back(entry->event);
        }
    };
    drain(m_midiRing);
    drain(m_processedRing);
    m_merger.append(drained.data(), drained.size());
}

// Updates the shown position, starts replace passes, and merges queued events into the clip.
// idle() calls it during the take, commitRecording once more with finalPass for the last events.
void MidiRecorder::mergePass(bool finalPass)
{
    TakeMerger::Pass pass = passContext();
    pass.finalPass = finalPass;
    const bool folds = pass.mode != TakeMerger::Mode::NewClip && pass.clipLoopLength > 0.0;

    double shown = -1.0;
    if (pass.recording) {
        shown = m_positionInTake.load(std::memory_order_relaxed);
        if (folds) {
            // Folds the position into the loop. With a loop of 8 and the clip at 2 the bound is 6,
            // so 9 becomes 1; 13 becomes 5, which in a clip of length 4 lies outside it and shows
            // as -1.
            const double bound = pass.clipLoopLength - pass.clipAbsolutePosition;
            if (shown > bound)
                shown -= std::ceil((shown - bound) / pass.clipLoopLength) * pass.clipLoopLength;
            if (shown >= pass.clipLength)
                shown = -1.0;
        }
    }
    if (shown != m_lastRecordingPosition) {
        controllers::setNumber(m_recordingPosition.get(), shown);
        m_lastRecordingPosition = shown;
    }

    if (pass.recording && pass.mode == TakeMerger::Mode::Replace) {
        // The note that started the new pass is still in its ring: returning before drainRings
        // leaves it for the next pass, after the old content has gone.
        if (m_replaceNow.exchange(false, std::memory_order_acq_rel)) {
            // A new pass over the loop: the clip's content goes.
            m_merger.clearRecords();
            writeTakeEvents();
            return;
        }
        // A merge position smaller than the last one means the loop has wrapped, for example from
        // 7.9 to 0.1. The content is not cleared yet; the next note-on does that, so a loop
        // without notes keeps what was recorded.
        if (m_inputArrived.load(std::memory_order_relaxed)) {
            const double c = TakeMerger::mergePosition(pass);
            const double last = m_merger.lastMergePosition();
            if (last > 0.0 && c < last)
                m_armReplace.store(true, std::memory_order_release);
        }
    }
    // While the take runs, and once more when it has ended: the events that
    // came in its last moments belong to it.
    drainRings(pass.recording || finalPass);

    for (const qel::refptr<VEXAAudioRecorderDelegate>& delegate : m_delegates)
        delegate->writePending();
    if (m_setup.audioTake) {
        // An audio take keeps no MIDI: queued events are thrown away and the clip's events stay
        // untouched.
        m_merger.dropWaitingEvents();
        return;
    }
    // Merge works on a local copy, and only a true is written back. Storing a false could wipe out
    // an arrival the audio thread has flagged in the meantime.
    bool inputArrived = m_inputArrived.load(std::memory_order_relaxed);
    const bool changed = m_merger.merge(pass, inputArrived);
    if (inputArrived)
        m_inputArrived.store(true, std::memory_order_relaxed);
    if (!changed)
        return;
    writeTakeEvents();
    if (pass.mode == TakeMerger::Mode::NewClip && pass.recording) {
        // The new clip grows with the take, bar by bar.
        const double B = barLengthNow();
        const double inTake = m_positionInTake.load(std::memory_order_relaxed);
        // With 4-beat bars, 2 beats into the take give a length of 4, and 9 beats give 12. EndBeat
        // is written only when the length is off by a bar or more.
        const double length = inTake < B ? B : std::ceil(inTake / B) * B;
        if (std::fabs(controllers::number(takeClipState("Length")) - length) >= B)
            controllers::setNumber(takeClipState("EndBeat"), controllers::number(takeClipState("StartBeat")) + length);
    }
}

// Puts the merger's records into the take clip. A clip that is not a DSPClipController takes none,
// and m_takeWritten then stays false.
void MidiRecorder::writeTakeEvents()
{
    if (auto* clip = dynamic_cast<DSPClipController*>(m_setup.clip.get())) {
        clip->setEvents(m_merger.records());
        m_takeWritten = true;
    }
}

double MidiRecorder::barLengthNow() const
{
    return m_arranger ? recorderdetail::positiveBarLength(m_arranger->barLength()) : 4.0;
}

// Looks up a state of the clip the take started in, which need not be the edit clip any more. Null
// without a take clip or when the clip has no such state.
Property* MidiRecorder::takeClipState(const char* name) const
{
    if (!m_setup.clip)
        return nullptr;
    const std::string path = m_setup.clip->path() + "/" + name;
    StateMap* map = stateMap();
    return map->hasProperty(path.c_str()) ? map->property(path).get() : nullptr;
}

// Puts "Events" back to its pre-take content and then under undo again. It must run before the
// commit's last writeTakeEvents; the recorded notes are not lost, as they live in m_merger.
void MidiRecorder::restoreEventsUndo()
{
    if (!m_eventsUnregistered)
        return;
    m_eventsUnregistered = false;
    Property* events = takeClipState("Events");
    if (!events || !m_undoManager)
        return;
    // The content before the take, then the undo stack's snapshot of it: the
    // commit's write is one change from there.
    events->setState(m_eventsBeforeTake, true);
    m_undoManager->registerProperty(events);
}

// Ends the take on the GUI thread: last merge, locks off, then either removal of an unused new
// clip or trimming and writing the result. It does nothing unless m_phase is Stopping, so a second
// call is harmless.
void MidiRecorder::commitRecording()
{
    if (m_phase != Phase::Stopping)
        return;
    const UndoMacroScope step(m_undoManager, QCoreApplication::translate("MidiRecorder", "Recording"));
    // Opened before anything else because EditClipProxy, which carries this filter, may be written
    // below.
    m_lockFilter->setAnswer(true);
    // Must come before the delegates are cleared, since this pass has them write their pending
    // data.
    mergePass(true);
    if (!m_delegates.empty())
        clearRecordingDelegates();
    const double B = barLengthNow();
    // Keys still held at the stop have no note-off, so their notes are ended here before the
    // length is worked out.
    m_merger.closeAllNotes();

    Property* preview = takeClipState("Preview");
    Property* playCued = takeClipState("PlayCued");
    if (m_previewCued) {
        controllers::setEditable(preview, true);
        controllers::setOn(preview, false);
        m_previewCued = false;
    }
    controllers::setEditable(playCued, true);
    controllers::setEditable(preview, true);
    if (m_audioSource)
        m_audioSource->stopRecording();
    restoreEventsUndo();

    const bool inputArrived = m_inputArrived.load(std::memory_order_relaxed);
    // The edit clip moves to the preview clip before the take clip is deleted, so the clip being
    // edited is not the one removed. A start withdrawn in time also ends here.
    if (m_setup.newClip && !inputArrived) {
        // Nothing was played: the empty clip goes.
        controllers::setText(m_editClipProxy.get(), QString::fromLatin1(recorderdetail::kPreviewClipId));
        controllers::setText(m_deleteClip.get(), m_takeClipId);
    } else {
        // An existing clip that received nothing is left as it was, with its length and events
        // unwritten.
        if (!m_setup.audioTake && (m_takeWritten || m_setup.newClip)) {
            std::vector<ClipEvent>& records = m_merger.records();
            double length = m_setup.clipLength;
            if (m_setup.newClip) {
                const double played =
                    m_songPosition.load(std::memory_order_relaxed) - m_origin.load(std::memory_order_relaxed);
                // commitBars yields whole bars from the records and the time played; 3 bars of 4
                // beats give 12. An existing clip keeps its length, and neither falls below one
                // bar.
                length = takegrid::commitBars(records, B, played) * B;
            }
            length = std::max(length, B);
            // Cuts notes that sound past the end: in a clip of 8, a note from 7.5 to 9 now ends at
            // 8. Notes starting at 8 or later are not changed here.
            for (ClipEvent& e : records)
                if (e.kind == ClipEvent::Note && e.time < length && length < e.endTime)
                    e.endTime = length;
            if (Property* endBeat = takeClipState("EndBeat"))
                controllers::setNumber(endBeat, controllers::number(takeClipState("StartBeat")) + length);
            // Leaves the records in time order.
            takegrid::removeShortAndDuplicateNotes(records, TakeMerger::kCleanUpStartLimit, m_merger.liveInput());
            writeTakeEvents();
        }
        // The clip recorded into plays on (the edit clip, unless the user
        // switched to another one, which ended the take).
        m_setup.clip->setPlayCued(true);
    }
    // Idle admits the next take. Resetting m_setup releases the clip and the delegate the take was
    // holding.
    m_phase = Phase::Idle;
    m_setup = TakeSetup();
    m_audioSource = nullptr;
    m_eventsBeforeTake = State();
}

// -- GUI thread: the recording delegates ----------------------------------------------------

void MidiRecorder::addRecordingDelegate(VEXAAudioRecorderDelegate* delegate)
{
    if (!delegate || isRecording())
        return;
    if (std::any_of(m_delegates.begin(), m_delegates.end(),
                    [delegate](const qel::refptr<VEXAAudioRecorderDelegate>& d) { return d.get() == delegate; }))
        return;
    m_delegates.emplace_back(delegate);
    publishDelegates();
}

void MidiRecorder::removeRecordingDelegate(VEXAAudioRecorderDelegate* delegate)
{
    if (isRecording())
        return;
    const auto found =
        std::find_if(m_delegates.begin(), m_delegates.end(),
                     [delegate](const qel::refptr<VEXAAudioRecorderDelegate>& d) { return d.get() == delegate; });
    if (found == m_delegates.end())
        return;
    m_delegates.erase(found);
    publishDelegates();
}

// Unlike add and remove this does not check for a running take; its callers here run before the
// start or after the stop.
void MidiRecorder::clearRecordingDelegates()
{
    m_delegates.clear();
    publishDelegates();
}

// Hands over a copy, so m_delegates can change while the audio thread walks an earlier one. Old
// copies are reclaimed in idle().
void MidiRecorder::publishDelegates()
{
    publishCopy(m_publishedDelegates, m_delegates);
}
