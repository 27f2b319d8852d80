/*
 * Plays a phrase pattern as a chain of queued events: relocate() finds the next event from the
 * beat position m_x, schedule() queues it with its note-off, and emitDueEvent() sends it and has
 * advance() queue the one after. Keys and host triggers meet in input(), where they start, switch,
 * transpose or fill the phrase. The control thread stores a value and raises a request bit, which
 * handleRequests() takes on the audio thread; answers travel back through a published view and
 * notice bits that idle() reads. Recorded notes leave the audio thread through a queue, are
 * applied to the bank in idle(), and return when takePatterns() adopts the bank's images.
 */
#include "phrase/PolyPhraseSeq.h"

#include "K7Midi/K7MidiEvents.h"
#include "K7Midi/MidiTiming.h"
#include "phrase/PolyPhraseRandomize.h"
#include "phrase/PolyPhraseSeqModels.h"

#include "K7Midi/ParameterTable.h"
#include "K7Midi/PatternModels.h"

#include "K7Base/k7Debug.h"
#include "K7Base/k7Random.h"
#include "K7Engine/EngineParameterTypes.h"
#include "K7Engine/K7Patch.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>

QEL_PAUSE_HOOK_DEFINE(PhrasePausePoint);

namespace {

// The position and groove answers, one buffer per thread: the patch asks
// them from the audio thread while an editor may ask from its own.
thread_local float t_phraseFloat;
thread_local int32_t t_phraseInt;
thread_local float t_phraseGroove[16];

using phrase::BaseKey;
using phrase::PitchToKey;
using phrase::UpperRange;

// Requests from the control thread, taken at the next block.
enum Request : uint32_t {
    // Where a request carries a value, the control thread stores it in its own pending field
    // before raising the bit. A second request of the same kind overwrites a value that has not
    // been taken yet, so the latest one counts.
    HostStartRequest = 1u << 0,
    HostStopRequest = 1u << 1,
    ResetRequest = 1u << 2,
    TriggerRequest = 1u << 3,
    PendingActionsRequest = 1u << 4,
    RecordingRequest = 1u << 5,
    SelectRequest = 1u << 6,
    ReleaseSelectRequest = 1u << 7,
    AuditionRequest = 1u << 8,
    AuditionReleaseRequest = 1u << 9,
    ResetTranspositionRequest = 1u << 10,
};

// Notifications the audio thread raises for idle.
enum Notice : uint32_t {
    // Several raises between two idle() calls merge into one bit, so a notice says that something
    // changed, not how often.
    ContentNotice = 1u << 0,
    PatternSetNotice = 1u << 1,
    TransportNotice = 1u << 2,
    PatternNameNotice = 1u << 3,
    KeyNameNotice = 1u << 4,
};

constexpr uint8_t kNoteOffStatus = 0x80;
constexpr uint8_t kControllerStatus = 0xB0;
constexpr uint8_t kPitchBendStatus = 0xE0;
constexpr int kModulationController = 1;
constexpr int kSustainController = 64;
constexpr int kAllSoundOffController = 120;
constexpr int kAllNotesOffController = 123;
// Queue ids of the fill markers; notes use their event index, note-offs 0.
constexpr int kFillInMarker = 99;
// The marker ids are compared on raw MIDI events alone, while a note's id is read in the Note case
// of emitDueEvent(), so the event with index 99 is not mistaken for a marker there.
constexpr int kFillBackMarker = 101;
// A note that glides into a different key overlaps the next by this many
// frames; others end this many frames before their grooved end.
constexpr int kGlideOverlap = 10;
constexpr int kEarlyEnd = 5;
// An event that starts this close before the position still counts as
// coming up.
constexpr double kLookBack = 0.02;
// The key byte of a note that never sounds (outside 0..127).
constexpr int kSilentKey = 255;
constexpr int kAuditionVelocity = 100;

const qvParameterTypeString kResponseType("Off|On");
// Thirteen entries, matching the 0..12 clamp with which editGrid() indexes phrase::EditGrids; a
// change here needs the same change there.
const qvParameterTypeString kGridType("Off|1/128T|1/128|1/64T|1/64|1/32T|1/32|1/16T|1/16|1/8T|1/8|1/4T|1/4");

using P = PolyPhraseSeq;

// The table with its generated rows (patterns, names, fill modes); the
// texts live as long as the program.
const ParameterTable<P::ParameterCount>& descriptorTable()
{
    // Built on first use, which is the constructor's initParameters() call, so the later calls
    // from applyParameter() on the audio thread find it finished and do not allocate its strings.
    static const ParameterTable<P::ParameterCount> table([](ParameterTable<P::ParameterCount>& t) {
        t.place({
            {P::Active, "Active", ParameterDescriptor::Ordinary, 1.0f, "Modul Active", &k7types::onOff, nullptr, 3},
            {P::Latch, "Latch", ParameterDescriptor::Ordinary, 0.0f, "Latch On/Off", &k7types::onOff, nullptr, 2},
            {P::Speed, "Speed", ParameterDescriptor::Ordinary, 0.5f, "Speed", &k7types::sequencerSpeed, nullptr, 2},
            {P::Sync, "Sync", ParameterDescriptor::Ordinary, 0.0f, "Sync Mode", &k7types::sequencerSync, nullptr, 2},
            {P::GrooveDepth, "GrooveDepth", ParameterDescriptor::Ordinary, 1.0f, "Groove", &k7types::percent,
             nullptr, 0},
            {P::GrooveMode, "GrooveMode", ParameterDescriptor::Ordinary, 0.0f, "Groove Mode", &k7types::sequencerGroove,
             nullptr, 2},
            {P::HumanizeVelo, "HumanizeVelo", ParameterDescriptor::Ordinary, 0.0f, "Humanize Velocity",
             &k7types::percent, nullptr, 0},
            {P::HumanizeTime, "HumanizeTime", ParameterDescriptor::Ordinary, 0.0f, "Humanize Timing",
             &k7types::percent, nullptr, 0},
            {P::VeloResponse, "VeloResponse", ParameterDescriptor::Ordinary, 1.0f, "Velocity Response",
             &kResponseType, nullptr, 2},
            {P::Intensity, "Intensity", ParameterDescriptor::Ordinary, 0.5f, "Intensity", &k7types::bipolarPercent,
             nullptr, 0},
            {P::Scale, "Scale", ParameterDescriptor::Ordinary, 0.0f, "Scale", &k7types::sequencerScale, nullptr, 2},
            {P::Dummy1, "DUMMY1", ParameterDescriptor::Ordinary, 0.0f, "", nullptr, nullptr, 0},
            {P::Dummy2, "DUMMY2", ParameterDescriptor::Ordinary, 0.0f, "", nullptr, nullptr, 0},
            {P::Grid, "Grid", ParameterDescriptor::Ordinary, 0.67f, "Edit Grid", &kGridType, nullptr, 3},
            {P::NoteRange, "NoteRange", ParameterDescriptor::Ordinary, 0.0f, "Note Range", &k7types::phraseNoteRange,
             nullptr, 2},
            {P::RandDepth, "RandDepth", ParameterDescriptor::Ordinary, 0.5f, "V.E.L.D.O.Depth", &k7types::percent,
             nullptr, 3},
            {P::RandParamReorder, "RandParamReorder", ParameterDescriptor::Ordinary, 1.0f, "V.E.L.D.O Phrase",
             &k7types::onOff, nullptr, 3},
            {P::RandParamLev, "RandParamLev", ParameterDescriptor::Ordinary, 0.0f, "V.E.L.D.O Level",
             &k7types::onOff, nullptr, 3},
            {P::RandParamFilter, "RandParamFilter", ParameterDescriptor::Ordinary, 0.0f, "V.E.L.D.O Cutoff",
             &k7types::onOff, nullptr, 3},
            {P::RandParamDecay, "RandParamDecay", ParameterDescriptor::Ordinary, 0.0f, "V.E.L.D.O Decay",
             &k7types::onOff, nullptr, 3},
            {P::RandParamPan, "RandParamPan", ParameterDescriptor::Ordinary, 0.0f, "V.E.L.D.O Pan",
             &k7types::onOff, nullptr, 3},
        });
        // Ids count from 0 and names from 1: i = 0 gives "Phrase1". The 12 has to agree with
        // PhrasePatternBank::Patterns, which bounds the id tests below and the fill mode loop in
        // the constructor.
        for (int i = 0; i < 12; ++i) {
            const std::string n = std::to_string(i + 1);
            t.add(P::FirstPatternRow + i, "Phrase" + n, "Phrase " + n);
            t.add(P::FirstNameRow + i, "PhraseName" + n, "PhraseName " + n);
            // Patterns 2, 4, 7, 9 and 11 are fills.
            const bool fill = i == 1 || i == 3 || i == 6 || i == 8 || i == 10;
            t.add(P::FirstFillMode + i, "FillMode" + n, "Pattern " + n + " Mode", ParameterDescriptor::Ordinary,
                  fill ? 0.5f : 0.0f, &k7types::phraseFillMode, 3);
        }
    });
    return table;
}

bool isPatternRow(int id)
{
    return id >= P::FirstPatternRow && id < P::FirstPatternRow + PhrasePatternBank::Patterns;
}

bool isNameRow(int id)
{
    return id >= P::FirstNameRow && id < P::FirstNameRow + PhrasePatternBank::Patterns;
}

// Controller events hold their value on the MIDI scale already, unlike note velocities, which
// schedule() multiplies by 127. The fraction is cut, not rounded: 64.9 gives 64.
int controllerByte(float v)
{
    return std::clamp(int(v), 0, 127);
}

// x moved into the loop window [start - look back, end] by whole loops.
double wrapInto(double x, double start, double end)
{
    // With a loop of 0..8, x = 9 is one round too far and becomes 1, and x = -3 gains one round
    // and becomes 5. The end itself stays: 8 remains 8, and the caller decides whether that means
    // the next round.
    const double length = end - start;
    // Written as a negated comparison so that a length that is not a number is caught together
    // with zero and negative ones, before anything is divided by it.
    if (!(length > 0.0) || !std::isfinite(x))
        return start;
    if (x < start - kLookBack)
        x += length * std::ceil((start - kLookBack - x) / length);
    if (x > end)
        x -= length * std::ceil((x - end) / length);
    return x;
}

// The beat of the pattern's first event inside the loop, or the loop start when it has none. Fills
// use it to begin at their first event instead of at the top of their loop.
double firstStart(const PhrasePatternImage& image)
{
    const PhrasePattern& p = image.pattern;
    return image.firstInLoop >= 0 && image.firstInLoop < p.count ? p.events[image.firstInLoop].start : p.loopStart;
}

// This pair carries a float through the queue event's integer field bit for bit: schedule() packs
// a note's lateness with toBits() and emitDueEvent() unpacks it here. Copying the bytes avoids the
// undefined behaviour of a pointer cast.
float toFloat(int32_t bits)
{
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

int32_t toBits(float f)
{
    int32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

} // namespace

// ---------------------------------------------------------------------------
// Life

PolyPhraseSeq::PolyPhraseSeq(qel::INode* parent, qvStreamInfo* info)
    : TriggeredPhraseSequencer(parent, info, false), m_bank(*this)
{
    initParameters(descriptorTable().rows(), AutomatableCount, ParameterCount);
    // The fill modes are copied out of the parameters because keyDown() reads the array, so it
    // needs the initial values before any parameter change arrives.
    for (int i = 0; i < PhrasePatternBank::Patterns; ++i)
        m_fillModes[i] = FillMode(descriptorTable().stepOf(FirstFillMode + i, getParameter(FirstFillMode + i)));
    // -1 marks a key that no event or trigger has sounded; publishView() tests for it.
    std::fill(std::begin(m_soundingEvent), std::end(m_soundingEvent), int16_t(-1));
    std::fill(std::begin(m_soundingTrigger), std::end(m_soundingTrigger), int16_t(-1));
    m_image = &m_bank.playing(m_pattern);
    refreshRates();
    // The last note sent is also the template of an auditioned note, so it gets the same field
    // value that emitDueEvent() sets on its notes, in case an audition comes first.
    m_lastNote.note.zero = 1;
    // Published before the models are built, because they are handed this object, and its tempo(),
    // transposition() and currentPattern() answer from the view.
    publishView();
    m_randomize = std::make_unique<PolyPhraseRandomize>();
    m_patternModel = std::make_unique<PolyPhraseSeqPatternModel>(*this);
    m_patternModel->contentChanged();
    m_patternSetModel = std::make_unique<PolyPhraseSeqMultiPatternModel>(*this);
    m_patternSetModel->contentChanged();
    m_patternSetModel->selectionChanged();
}

PolyPhraseSeq::~PolyPhraseSeq() = default;

// The control thread's counterpart of outputKey(): it goes from pitch to MIDI key, through
// transposition and scale, and back to pitch. It works from the published transposition and the
// scale parameter rather than the audio thread's members, and does not limit the result to the key
// range.
int PolyPhraseSeq::soundingPitch(int pitch) const
{
    return phrase::scaleKey(pitch + phrase::PitchToKey, transposition(), scale()) - phrase::PitchToKey;
}

// Returns how many indices were written, at most 16. The capacity must not be negative, as it
// becomes the upper bound of a clamp that starts at 0.
int PolyPhraseSeq::soundingEvents(int32_t* out, int capacity) const
{
    View v;
    m_view.read(v);
    const int n = std::clamp(int(v.soundingEventCount), 0, std::min(capacity, 16));
    std::copy(v.soundingEvents, v.soundingEvents + n, out);
    return n;
}

float PolyPhraseSeq::loopFraction() const
{
    View v;
    m_view.read(v);
    if (!v.running || !(v.loopEnd > v.loopStart))
        return -1.0f;
    // The position lies before the loop start while a round's first event is still ahead (see
    // advance()), so it is shown as the tail of the previous round: with a loop of 0..8, -0.5
    // becomes 7.5 and the fraction 0.9375. A sum of -1 or less is returned as it is.
    const double x = v.x + (v.x < v.loopStart ? v.loopEnd - v.loopStart : 0.0);
    return x > -1.0 ? float((x - v.loopStart) / (v.loopEnd - v.loopStart)) : float(x);
}

void PolyPhraseSeq::randomizePattern(PhrasePattern& pattern)
{
    m_randomize->setDepth(getParameter(RandDepth));
    // Relies on the five switch parameters following RandParamReorder in the same order as
    // PolyPhraseRandomize::Option.
    for (int i = 0; i < PolyPhraseRandomize::OptionCount; ++i)
        m_randomize->setOption(i, getParameter(RandParamReorder + i));
    m_randomize->randomizePattern(pattern);
}

void PolyPhraseSeq::onQueuePrepare()
{
    takePatterns();
    refreshRates();
    // A starting value until finishBlock() works it out from real block sizes, which it does while
    // recording. At 24000 samples per beat, 2048 frames are about 0.085 beat. The division needs
    // the rates refreshed first.
    m_tolerance = 2048.0 / m_rates.samplesPerBeat;
    stopSequence();
    publishView();
}

// ---------------------------------------------------------------------------
// Parameters (audio thread, or prepare)

void PolyPhraseSeq::applyParameter(int index, float value)
{
    // An index outside the table gets step 0 without a lookup and ends in the default case, which
    // checks its own range.
    const int step = index >= 0 && index < ParameterCount ? descriptorTable().stepOf(index, value) : 0;
    switch (index) {
    case Active:
        m_active = value > 0.5f;
        break;
    case Latch:
        setLatch(value > 0.5f);
        break;
    case Speed:
        setSpeed(SequencerSpeedFactors[std::clamp(step, 0, 4)]);
        break;
    case Sync:
        m_sync = SyncMode(std::clamp(step, 0, 3));
        break;
    case GrooveDepth:
        setGrooveDepth(value);
        break;
    case GrooveMode:
        m_grooveMode = phrase::GrooveMode(std::clamp(step, 0, SequencerGrooveCount - 1));
        // Fetched at once rather than at the next block, so that notes scheduled in between
        // already follow the new mode.
        takeMasterGroove();
        // Until a groove mode has been applied, the "grve" answer in getData() is sixteen zeros;
        // from here on it is worked out.
        m_grooveMarked.store(true, std::memory_order_relaxed);
        break;
    case HumanizeVelo:
        m_humanize = value;
        break;
    case VeloResponse:
        m_veloResponse = value > 0.5f;
        break;
    case Intensity:
        // Maps 0..1 to -1..+1, so the default of 0.5 becomes 0.
        m_intensity = (value - 0.5f) * 2.0f;
        break;
    case Scale:
        m_scale = phrase::scaleOfStep(step);
        setScaleStep(step);
        raise(ContentNotice);
        break;
    case NoteRange:
        setNoteRange(step);
        raise(KeyNameNotice | ContentNotice);
        break;
    default:
        if (index >= FirstFillMode && index < FirstFillMode + PhrasePatternBank::Patterns)
            m_fillModes[index - FirstFillMode] = FillMode(std::clamp(step, 0, 2));
        // HumanizeTime and the randomisation settings are kept as values
        // only; the grid is read by the control thread's edits.
        break;
    }
}

// ---------------------------------------------------------------------------
// Control thread: data

bool PolyPhraseSeq::handleData(int id, const void* data, int length)
{
    // An item is recognised by its numeric id or by its four-letter code. Rows, names, recording
    // and MIDI import report whether the data was taken; play, stop, "patt" and "prer" answer true
    // even when nothing came of it.
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (isPatternRow(id))
        return m_bank.setRow(id - FirstPatternRow, data, length);
    if (isNameRow(id)) {
        // The name notice concerns the name on display, so renaming a pattern that is not the
        // current one raises nothing.
        const bool taken = m_bank.setName(id - FirstNameRow, data, length);
        if (taken && id - FirstNameRow == currentPattern())
            raise(PatternNameNotice);
        return taken;
    }
    if (id == RecordData || isDataCode(id, "reco")) {
        if (!bytes || length != 1)
            return false;
        setRecording(bytes[0] != 0);
        return true;
    }
    if (id == HostPlayData || isDataCode(id, "play")) {
        // Our own "play", handed back by the instance, starts nothing.
        if (!hearingOwnMessage())
            request(HostStartRequest);
        return true;
    }
    if (id == HostStopData || isDataCode(id, "stop")) {
        // Both requests may reach the same block; handleRequests() takes the recording bit before
        // the stop bit, so recording has ended by the time the phrase stops.
        if (m_recording.load(std::memory_order_relaxed))
            setRecording(false);
        request(HostStopRequest);
        return true;
    }
    if (isDataCode(id, "imai"))
        return m_bank.importMidi(currentPattern(), data, length);
    if (isDataCode(id, "patt")) {
        // Stays -1 when the data is missing or not exactly four bytes, and -1 is no pattern, so
        // such a message triggers nothing.
        int32_t pattern = -1;
        if (bytes && length == 4)
            std::memcpy(&pattern, bytes, 4);
        if (PhrasePatternBank::isPattern(pattern)) {
            m_pendingTrigger.store(pattern, std::memory_order_relaxed);
            request(TriggerRequest);
        }
        return true;
    }
    if (isDataCode(id, "prer")) {
        if (bytes && length == 1) {
            m_pendingActionsReset.store(bytes[0], std::memory_order_relaxed);
            request(PendingActionsRequest);
        }
        return true;
    }
    return handleSharedData(id, bytes, length, ResetRequest, Scale);
}

const void* PolyPhraseSeq::getData(int id, int& length)
{
    length = 0;
    if (isPatternRow(id))
        return m_bank.row(id - FirstPatternRow, length);
    if (isNameRow(id)) {
        length = PhrasePatternBank::NameBytes;
        return m_bank.name(id - FirstNameRow);
    }
    // Answers point into members or thread-local buffers that the next question may overwrite, so
    // the caller copies what it wants to keep. The view is read once, so the position and loop
    // bounds of one answer belong together.
    m_view.read(m_shown);
    const View& v = m_shown;
    const double start = v.loopStart;
    const double end = v.loopEnd;
    // The position within the loop window (before its start it counts from
    // the previous round).
    const double x = v.x + (v.x < start ? end - start : 0.0);
    if (id == TransportData || isDataCode(id, "tran")) {
        m_transportAnswer = TransportBlock{};
        m_transportAnswer.running = v.runningIndicator;
        m_transportAnswer.recording = m_recording.load(std::memory_order_relaxed) ? 1 : 0;
        m_transportAnswer.state = v.state;
        length = int(sizeof m_transportAnswer);
        return &m_transportAnswer;
    }
    if (id == PositionData || id == LoopFractionData) {
        m_floatAnswer = -1.0f;
        if (v.running)
            m_floatAnswer = id == PositionData ? float(x) : float(x > -1.0 ? (x - start) / (end - start) : x);
        length = 4;
        return &m_floatAnswer;
    }
    if (id == EmittedData) {
        // With no key sounding both numbers are -1, even though the view still holds the index of
        // the last event emitted.
        const bool sounding = v.firstSoundingKey >= 0;
        m_intAnswer[0] = sounding ? v.lastEmitted : -1;
        m_intAnswer[1] = sounding ? v.firstSoundingKey : -1;
        length = 8;
        return m_intAnswer;
    }
    if (id == PatternModelData || id == PatternSetModelData) {
        // The answer is the model's own address, not the address of a variable holding it,
        // although the length given is that of a pointer.
        void* model = id == PatternModelData ? static_cast<void*>(m_patternModel.get())
                                             : static_cast<void*>(m_patternSetModel.get());
        if (model)
            length = int(sizeof(void*));
        return model;
    }
    if (id == PatternNameText || id == KeyNameText) {
        // Shown in 16 bytes: a longer name is cut.
        std::memset(m_textAnswer, 0, sizeof m_textAnswer);
        const char* text = id == PatternNameText ? m_bank.name(std::clamp(int(v.pattern), 0, 11))
                                                 : phrase::keyName(v.transposition);
        // At most 15 characters are copied into the cleared buffer, so the text stays
        // zero-terminated when a long name is cut.
        std::memcpy(m_textAnswer, text, strnlen(text, sizeof m_textAnswer - 1));
        length = int(sizeof m_textAnswer);
        return m_textAnswer;
    }
    if (isDataCode(id, "CADi")) {
        const int32_t layout[5] = {4, 0, 1, 52, 5};
        std::memcpy(m_intAnswer, layout, sizeof layout);
        length = int(sizeof layout);
        return m_intAnswer;
    }
    if (isDataCode(id, "CADs")) {
        // The cells each pitch class lights.
        static const int8_t first[12] = {0, 5, 8, 13, 16, 24, 29, 32, 37, 40, 45, 48};
        static const int8_t width[12] = {4, 2, 4, 2, 4, 4, 2, 4, 2, 4, 2, 4};
        std::fill(std::begin(m_cadCells), std::end(m_cadCells), 0);
        // Bit n of the mask stands for pitch class n. With bit 1 set, first[1] = 5 and width[1] =
        // 2 light cells 5 and 6. Several bits light several ranges, which do not overlap.
        for (int pc = 0; pc < 12; ++pc) {
            if (v.pitchClasses & (1u << pc))
                std::fill(m_cadCells + first[pc], m_cadCells + first[pc] + width[pc], 1);
        }
        length = int(sizeof m_cadCells);
        return m_cadCells;
    }
    if (isDataCode(id, "beat")) {
        m_floatAnswer = v.beat;
        length = 4;
        return &m_floatAnswer;
    }
    if (isDataCode(id, "curp") || isDataCode(id, "lpfr")) {
        // A stopped phrase has no position: the answer is null with the length left at 0.
        if (!v.running)
            return nullptr;
        length = 4;
        if (isDataCode(id, "curp")) {
            // Taken from the raw position, so it is negative while the first event of a round is
            // still ahead, unlike the frames to the loop end below, which use the position moved
            // into the loop. With the end at 8, x = 6 and 24000 samples per beat, those are 48000.
            t_phraseFloat = float(v.x - start);
            return &t_phraseFloat;
        }
        t_phraseInt = int32_t((end - x) * v.samplesPerBeat);
        return &t_phraseInt;
    }
    if (isDataCode(id, "grve")) {
        if (m_grooveMarked.load(std::memory_order_relaxed)) {
            const float depth = getParameter(GrooveDepth);
            // Worked out from the parameters, the patch's shared groove and the published bar,
            // leaving the audio thread's groove members alone. The sixteen values lie a quarter
            // beat apart, covering four beats.
            const auto mode = phrase::GrooveMode(descriptorTable().stepOf(GrooveMode, getParameter(GrooveMode)));
            float master[MasterGrooveSteps];
            const float* shared = k7MasterGroove(patch(), master) ? master : nullptr;
            for (int i = 0; i < 16; ++i)
                t_phraseGroove[i] = grooveOffset(i * 0.25, mode, v.bar, shared, &k7ThreadRandom()) * depth;
        } else {
            std::fill(std::begin(t_phraseGroove), std::end(t_phraseGroove), 0.0f);
        }
        length = int(sizeof t_phraseGroove);
        return t_phraseGroove;
    }
    if (isDataCode(id, "patt")) {
        m_intAnswer[0] = v.pattern;
        length = 4;
        return m_intAnswer;
    }
    return K7MidiPartArp::getData(id, length);
}

void PolyPhraseSeq::idle()
{
    // Recorded input goes into the bank before the notices are handled, so a content refresh below
    // already includes it.
    while (std::optional<PhraseRecordingInput> input = m_recorded.tryPop())
        m_bank.applyRecording(*input);
    m_bank.reclaim();
    // Taking and clearing in one step keeps a notice raised from now on for the next call instead
    // of losing it.
    const uint32_t notices = m_notices.exchange(0, std::memory_order_acquire);
    if ((notices & ContentNotice) && m_patternModel)
        m_patternModel->contentChanged();
    if ((notices & PatternSetNotice) && m_patternSetModel)
        m_patternSetModel->contentChanged();
    if (notices & TransportNotice)
        notify(qvObserver::ModuleEvent, int(qvFourCC("tran")), 0.0f);
    if (notices & PatternNameNotice)
        notify(qvObserver::ModuleEvent, PatternNameText, 0.0f);
    if (notices & KeyNameNotice)
        notify(qvObserver::ModuleEvent, KeyNameText, 0.0f);
    // The sounding cells move while a phrase runs, and clear when it stops.
    View v;
    m_view.read(v);
    if (m_patternModel && (v.running || m_modelSawRunning))
        m_patternModel->playStateChanged();
    m_modelSawRunning = v.running != 0;
    K7MidiPartArp::idle();
}

int PolyPhraseSeq::currentPattern() const
{
    // A selection the player has not taken yet is already the editors'.
    const int selected = m_pendingSelect.load(std::memory_order_relaxed);
    if (PhrasePatternBank::isPattern(selected))
        return selected;
    View v;
    // Pattern 0 stands in when no view can be read.
    return m_view.read(v) ? std::clamp(int(v.pattern), 0, PhrasePatternBank::Patterns - 1) : 0;
}

void PolyPhraseSeq::selectPattern(int index)
{
    if (!PhrasePatternBank::isPattern(index))
        return;
    // The index is stored before the bit is raised, so whoever takes the request finds it. Until
    // then currentPattern() answers with it.
    m_pendingSelect.store(index, std::memory_order_relaxed);
    request(SelectRequest);
}

void PolyPhraseSeq::releasePatternSelect()
{
    // Carries no index: the audio thread releases the pattern it last triggered for the host.
    request(ReleaseSelectRequest);
}

// Takes a pattern pitch, not a MIDI key; pitches whose key would pass 127 are ignored.
void PolyPhraseSeq::auditionOn(int pitch)
{
    if (pitch < 0 || pitch + PitchToKey > 127)
        return;
    m_pendingAudition.store(pitch, std::memory_order_relaxed);
    request(AuditionRequest);
}

void PolyPhraseSeq::auditionOff()
{
    request(AuditionReleaseRequest);
}

void PolyPhraseSeq::setRecording(bool on)
{
    m_recording.store(on, std::memory_order_relaxed);
    // Runs both when recording starts and when it ends, so the marks of one pass do not run into
    // the next.
    m_bank.endRecordingPass(currentPattern());
    // The recording grid: the edit grid (at most 0.4 beat) when the host
    // quantises what is played in, else 1/64 beat.
    float grid = 0.015625f;
    qvDSP* instance = patch() ? patch()->instance() : nullptr;
    int n = 0;
    // The host is asked only when recording is switched on. A null or odd-sized answer, or a zero
    // byte, leaves the 1/64 beat grid.
    const auto* quantise = on && instance ? static_cast<const uint8_t*>(instance->getData(int(qvFourCC("auqu")), n))
                                          : nullptr;
    if (quantise && n == 1 && quantise[0] != 0) {
        grid = editGrid();
        // Halving keeps each line of the coarser grid: 1 beat becomes 0.5, then 0.25, and a
        // recorded note can still land on any whole beat.
        while (grid > 0.4f)
            grid *= 0.5f;
    }
    m_recordGridWanted.store(grid, std::memory_order_relaxed);
    request(RecordingRequest);
    notify(qvObserver::ModuleEvent, int(qvFourCC("tran")), 0.0f);
}

// PhraseBankOwner

float PolyPhraseSeq::editGrid() const
{
    return phrase::EditGrids[std::clamp(descriptorTable().stepOf(Grid, getParameter(Grid)), 0, 12)];
}

double PolyPhraseSeq::tempo() const
{
    View v;
    // 120 stands in until a view with a usable tempo has been published.
    return m_view.read(v) && v.tempo > 0.0f ? v.tempo : 120.0;
}

int PolyPhraseSeq::transposition() const
{
    View v;
    return m_view.read(v) ? v.transposition : 0;
}

phrase::ScaleChoice PolyPhraseSeq::scale() const
{
    return phrase::scaleOfStep(descriptorTable().stepOf(Scale, getParameter(Scale)));
}

void PolyPhraseSeq::resetTransposition()
{
    request(ResetTranspositionRequest);
}

// The pattern number is not looked at: an edit of any pattern refreshes the model.
void PolyPhraseSeq::patternEdited(int)
{
    if (m_patternModel)
        m_patternModel->contentChanged();
}

// ---------------------------------------------------------------------------
// Audio thread: blocks and requests

void PolyPhraseSeq::takePatterns()
{
    // Adopting may put new images in place, so m_image has to be fetched again right after it.
    // handleRequests(), scheduleBlock(), streamInfoChanged() and handleMidi() call this first and
    // then work on one set of patterns.
    m_bank.adopt();
    m_image = &m_bank.playing(m_pattern);
    PhrasePause::pass(PhrasePausePoint::PatternsTaken, this);
    // A new layout of the playing pattern restarts its scheduling.
    const PhrasePatternImage& playing = image();
    if (playing.layoutSerial != m_layoutSeen) {
        m_layoutSeen = playing.layoutSerial;
        if (m_running)
            relocate();
    }
}

// The order of the tests matters when several requests arrive together: recording first, then stop
// and reset, then the starts, so a stop and a start taken in one go leave the phrase starting.
// Starts and auditions are only noted here; runPendingActions() carries them out.
void PolyPhraseSeq::handleRequests(uint32_t requests)
{
    takePatterns();
    if (requests & RecordingRequest) {
        const bool on = m_recording.load(std::memory_order_relaxed);
        const bool was = m_recordingOn;
        m_recordingOn = on;
        m_erase = false;
        m_recordGrid = m_recordGridWanted.load(std::memory_order_relaxed);
        // Forgets the held keys so that finishBlock() stops growing their notes.
        if (!on)
            std::fill(std::begin(m_recordedHeld), std::end(m_recordedHeld), false);
        // A phrase kept going only by recording ends with it. A latched one goes on, and so does
        // one begun by a recorded note, since recordKeyDown() marks it as started from the host.
        if (was && !on && m_running && !m_latch && !m_startedFromHost)
            stopSequence();
        recomputeState();
    }
    if (requests & HostStopRequest)
        hostStopped();
    if (requests & ResetRequest)
        resetTransport();
    if (requests & HostStartRequest) {
        m_trigger = m_pattern;
        hostStarted();
    }
    if (requests & TriggerRequest) {
        m_held.clear();
        m_trigger = m_pendingTrigger.exchange(-1, std::memory_order_relaxed);
    }
    if (requests & SelectRequest) {
        const int index = m_pendingSelect.exchange(-1, std::memory_order_relaxed);
        if (PhrasePatternBank::isPattern(index)) {
            m_held.clear();
            // The switch happens here and the trigger follows from runPendingActions(), whose note
            // leads keyDown() to place and schedule the new pattern; switchPattern() does neither.
            switchPattern(index, -1);
            m_trigger = index;
        }
    }
    if ((requests & ReleaseSelectRequest) && !m_startedFromHost)
        m_release = m_lastHostTrigger;
    if (requests & AuditionRequest)
        m_audition = m_pendingAudition.exchange(-1, std::memory_order_relaxed);
    if (requests & AuditionReleaseRequest)
        m_auditionRelease = true;
    if (requests & ResetTranspositionRequest) {
        m_transposition = 0;
        raise(KeyNameNotice | ContentNotice);
    }
    if ((requests & PendingActionsRequest) && m_pendingActionsReset.exchange(0, std::memory_order_relaxed) != 0)
        runPendingActions(true);
}

void PolyPhraseSeq::scheduleBlock(const K7MidiBlock&)
{
    takePatterns();
    // The shared groove, as the patch has it for this block.
    takeMasterGroove();
    m_notifyingParent = false;
    runPendingActions(false);
}

// Turns what was noted since the last call into input. Trigger comes before release, so selecting
// and releasing within one block gives a note-on followed by its note-off. With reset the pending
// trigger and audition are dropped instead.
void PolyPhraseSeq::runPendingActions(bool reset)
{
    if (reset) {
        resetPendingActions();
        m_trigger = -1;
        m_audition = -1;
        return;
    }
    runPendingTransport();
    if (m_trigger >= 0) {
        const int p = m_trigger;
        m_trigger = -1;
        // A trigger is played as a note on the pattern's own key, so it takes the same path as a
        // key pressed by hand. Source::Host keeps it out of the recording.
        const K7EngineEvent on(0x90, uint8_t(BaseKey + p), uint8_t(m_triggerVelocity));
        input(on.bytes, Source::Host);
        m_lastHostTrigger = p;
    }
    if (m_release >= 0) {
        const K7EngineEvent off(kNoteOffStatus, uint8_t(BaseKey + m_release), 0);
        m_release = -1;
        input(off.bytes, Source::Host);
    }
    if (m_audition >= 0) {
        // The audition borrows pan, cutoff and decay from the last note played and replaces key
        // and velocity. It skips transposition and scale, so the pitch sounds as it is written.
        K7ParamNoteEvent note = m_lastNote;
        note.note.key = uint8_t(m_audition + PitchToKey);
        note.note.velocity = kAuditionVelocity;
        m_auditionKey = m_audition;
        m_audition = -1;
        send(reinterpret_cast<const uint8_t*>(&note));
    }
    if (m_auditionRelease) {
        m_auditionRelease = false;
        if (m_auditionKey >= 0)
            sendMessage(kNoteOffStatus, uint8_t(m_auditionKey + PitchToKey), 0x64);
    }
}

void PolyPhraseSeq::finishBlock(const K7MidiBlock& block)
{
    const int frames = block.frames;
    if (m_running) {
        if (m_runningIndicator == 0) {
            m_runningIndicator = 1;
            raise(TransportNotice);
        }
        // Only here does the position move on with time; during the block it stays at the block's
        // start, so the delays schedule() works out count from the first frame even when it is
        // called for an event in the middle.
        m_x += frames * m_rates.beatsPerSample;
        const PhrasePattern& p = current();
        // Normally advance() turns the loop when an event has been sent. With no event queued, or
        // none in the pattern, that does not happen, so the position is taken back here.
        if ((m_waiting && m_x >= p.loopEnd) || (p.empty() && m_x > p.loopEnd))
            m_x -= p.loopLength();
    } else if (m_runningIndicator == 1) {
        m_runningIndicator = 0;
        raise(TransportNotice);
    }
    // The guard is given times in seconds from the start of the block, so what it remembers has to
    // age by a block's length.
    m_guard.age(float(frames / double(m_rates.sampleRate)));
    if (m_recordingOn) {
        // How far a held note may grow in a step: two blocks' worth, but at
        // least a grid step.
        m_tolerance = 2.0 * frames / m_rates.samplesPerBeat;
        // At 24000 samples per beat a block of 512 frames gives about 0.043 beat, enough for a
        // 1/64 grid; with a grid of 0.25 it is raised to 0.26. The extra 0.01 lets a note reach a
        // full grid step in spite of rounding.
        if (m_tolerance < m_recordGrid)
            m_tolerance = m_recordGrid + 0.01;
        m_framesSinceGrow += frames;
        bool held = false;
        for (bool h : m_recordedHeld)
            held = held || h;
        if (!held) {
            m_framesSinceGrow = 0;
        } else {
            PhraseRecordingInput grow;
            grow.kind = PhraseRecordingInput::Kind::Grow;
            grow.pattern = int8_t(m_pattern);
            grow.position = float(quantisedRecordPosition(false));
            grow.grid = float(m_recordGrid);
            // Over the frames since the last step the control thread got.
            grow.tolerance = float(std::max(m_tolerance, 2.0 * m_framesSinceGrow / m_rates.samplesPerBeat));
            // When the queue is full the frames are kept, so the next growth that gets through has
            // a tolerance wide enough for the steps that were missed.
            if (m_recorded.tryPush(grow))
                m_framesSinceGrow = 0;
        }
    }
    // Adding 4 keeps the beat from going negative in the stretch before a round: -0.5 gives 3.5.
    if (m_running)
        m_beat = float(std::fmod(m_x + 4.0, 4.0));
    publishView();
}

void PolyPhraseSeq::streamInfoChanged(int flags, double value)
{
    takePatterns();
    refreshRates();
    if (flags & qelPlugin::TransportStopped)
        stopSequence();
    // Starting the instance ourselves comes back as a transport change, and m_notifyingParent
    // keeps it from placing the phrase a second time. After a stop above m_running is false, so
    // nothing is resynchronised either.
    if (!m_notifyingParent && m_running && (value > 0.01 || value < -0.01 || (flags & qelPlugin::TransportStarted))) {
        m_x = syncStart(false, false);
        relocate();
    }
    m_notifyingParent = false;
    publishView();
}

// ---------------------------------------------------------------------------
// Audio thread: input

bool PolyPhraseSeq::handleMidi(const uint8_t* event)
{
    takePatterns();
    // When switched off, events pass straight through and no key starts a phrase.
    if (!m_active)
        return send(event);
    const bool used = input(event, Source::Keys);
    // Between blocks the control thread sees what the input changed of
    // the phrase; the rest waits for the block's end.
    if (m_running != m_shownRunning || m_pattern != m_shownPattern || m_transposition != m_shownTransposition
        || m_transportState != m_shownState)
        publishView();
    return used;
}

bool PolyPhraseSeq::input(const uint8_t* event, Source source)
{
    const uint8_t kind = event[0] & 0xF0;
    // Accepts the MIDI note-on as well as the engine's own note event. Velocity 0 counts as a
    // release, as MIDI has it.
    if (kind == 0x90 || kind == uint8_t(K7MidiKind::Note)) {
        const int key = event[1] & 0x7F;
        return event[2] > 0 ? keyDown(event, key, event[2], source) : keyUp(event, key, source);
    }
    if (kind == kNoteOffStatus)
        return keyUp(event, event[1] & 0x7F, source);
    // All sound off and all notes off stop the phrase and are still sent on.
    if (kind == kControllerStatus && (event[1] == kAllSoundOffController || event[1] == kAllNotesOffController))
        stopSequence();
    return send(event);
}

// Returns true when the key is used up here, otherwise the result of sending it on. Keys below
// BaseKey do nothing, those up to UpperRange pick a pattern, and those above play through or
// transpose, as the note range says.
bool PolyPhraseSeq::keyDown(const uint8_t* event, int key, int velocity, Source source)
{
    if (key < BaseKey)
        return true;
    if (m_recordingOn && source == Source::Keys && m_trigger < 0) {
        recordKeyDown(key, velocity);
        // A trigger key is swallowed while recording; a higher one is also sent on, so the player
        // hears what is being recorded.
        return key < UpperRange ? true : send(event);
    }
    if (m_noteRange == NoteRangeMode::PlayNotes && key >= UpperRange)
        return send(event);
    const int oldPattern = m_pattern;
    bool fillFromStop = false;
    float wish = 0.0f;
    if (key < UpperRange) {
        const int p = key - BaseKey;
        if (m_fillModes[p] == FillMode::AutoFill) {
            m_fillVelocity = velocity;
            const PhrasePatternImage& fill = m_bank.playing(p);
            if (fill.pattern.empty())
                return true;
            // While the phrase runs, a fill waits for its markers. A new fill key replaces one
            // that is still armed, with both of its markers cancelled first, but is ignored once a
            // fill plays. With nothing running, the fill starts at once below.
            if (m_running) {
                if (m_fill == Fill::Playing)
                    return true;
                if (m_fill == Fill::Armed) {
                    queueControl(K7QueueCommand::CancelRawById, kFillInMarker);
                    queueControl(K7QueueCommand::CancelRawById, kFillBackMarker);
                }
                armFill(p);
                return true;
            }
            m_fill = Fill::Playing;
            m_fillPattern = p;
            switchPattern(p, -1);
            fillFromStop = true;
            wish = float(firstStart(fill));
        } else {
            m_mainVelocity = m_triggerVelocity = velocity;
            m_mainPattern = p;
            // The new main pattern has been remembered by now, and the marker that ends the fill
            // switches to it, so a key pressed during a fill takes effect when the fill is over.
            if (m_fill != Fill::Idle)
                return true;
            switchPattern(p, -1);
        }
    } else {
        m_mainVelocity = m_triggerVelocity = velocity;
        if (m_noteRange == NoteRangeMode::TransposePhrase) {
            // Key 60 plays the phrase as written.
            const int transposition = key - BaseKey - 24;
            raise(KeyNameNotice);
            // Pressing the same transposition again lets a running phrase go on undisturbed.
            if (transposition == m_transposition && m_running)
                return true;
            if (transposition != m_transposition && m_running) {
                if (!m_longNotes) {
                    // Queued notes already carry keys worked out for the old transposition, so
                    // they are dropped; relocate() at the end queues them afresh.
                    queueControl(K7QueueCommand::CancelNotesAndMarkers);
                } else {
                    // A long note bends to the new key instead of sounding
                    // again.
                    transposeLongNote(transposition);
                }
            }
            m_transposition = transposition;
        }
        raise(ContentNotice);
    }
    // A phrase started by the host does not depend on held keys. Otherwise the key is noted, and
    // notes are tagged with m_activeTrigger so that releaseTriggerKey() can end those it started.
    if (!m_startedFromHost) {
        m_held.add(key);
        m_activeTrigger = key;
    }
    if (m_running) {
        // A changed pattern finds its place afresh; with the same pattern the phrase goes on from
        // where it is.
        if (m_pattern != oldPattern)
            m_x = syncStart(false, event[0] == 0x91);
    } else {
        m_running = true;
        // Set before the instance is told to play, because its answer may come back through
        // streamInfoChanged().
        m_notifyingParent = true;
        if (fillFromStop)
            tellInstance(qvFourCC("wish"), &wish, int(sizeof wish));
        const uint8_t play = 1;
        tellInstance(qvFourCC("play"), &play, 1);
        if (fillFromStop) {
            // The fill plays once, then hands back (to a main pattern that
            // is not running: the phrase then stops or goes on as that
            // pattern says).
            const PhrasePattern& fill = current();
            // The marker comes a thousandth of a beat before the round is over, ahead of the first
            // event of a second round: 7.999 for a fill of 8 beats. When the transport stands at
            // the fill's first event, the part before it is taken off: with that event at 0.5,
            // 7.499 remains.
            double length = fill.loopLength() - 0.001;
            const qvStreamInfo* info = streamInfo();
            if (info && std::fabs(info->getPosition() - info->getBarOrigin() - wish) < 0.001)
                length -= wish;
            K7RawMidiEvent marker;
            marker.due = std::max(0, framesUntil(length));
            marker.id = kFillBackMarker;
            enqueue(marker);
        }
        m_x = syncStart(true, false);
        const float x = float(m_x);
        if (patch())
            patch()->setData(int(qvFourCC("strt")), &x, int(sizeof x));
    }
    m_running = true;
    relocate();
    // relocate() stops the sequence when the pattern is empty, so this is checked again before a
    // pending stop is called off.
    if (m_running)
        m_stopPending = false;
    return true;
}

bool PolyPhraseSeq::keyUp(const uint8_t* event, int key, Source source)
{
    if (key < BaseKey)
        return true;
    if (m_recordingOn && source == Source::Keys && m_release < 0) {
        recordKeyUp(key);
        return key < UpperRange ? true : send(event);
    }
    if (m_noteRange == NoteRangeMode::PlayNotes && key >= UpperRange)
        return send(event);
    m_held.remove(key);
    // The last release only marks the stop. A key pressed before it is carried out clears the mark
    // in keyDown(), so the phrase runs on when changing from one key to the next. With latch on,
    // or after a host start, releasing the keys does not end it unless a reset came while they
    // were held.
    if (m_held.count == 0 && ((!m_latch && !m_startedFromHost) || m_resetWhileHeld)) {
        m_stopPending = true;
        m_resetWhileHeld = false;
    } else if (!m_latch) {
        releaseTriggerKey(key);
    }
    if (m_activeTrigger == key)
        m_activeTrigger = m_held.count > 0 ? m_held.lastNote() : -1;
    return true;
}

void PolyPhraseSeq::releaseTriggerKey(int key)
{
    // The notes this key started end with it; the phrase goes on for the
    // keys still held.
    for (int i = m_sounding.count - 1; i >= 0; --i) {
        const int sounding = m_sounding.notes[i];
        if (m_soundingTrigger[sounding] != key)
            continue;
        sendMessage(kNoteOffStatus, uint8_t(sounding), 0);
        queueControl(K7QueueCommand::CancelNoteOffsForKey, sounding);
        m_sounding.remove(sounding);
    }
}

void PolyPhraseSeq::armFill(int pattern)
{
    m_fillPattern = pattern;
    const PhrasePatternImage& fill = m_bank.playing(pattern);
    const double length = fill.pattern.loopLength();
    const double first = firstStart(fill);
    double y = m_x;
    if (y < 0.0)
        y += length;
    // From here to the fill's first event, within one round of the fill.
    double d = first - y;
    if (length > 0.0) {
        // Brings the distance into one round of the fill: with the first event at 0 and the
        // position at 6.5 of 8, -6.5 becomes 1.5.
        d = std::fmod(d, length);
        if (d < 0.0)
            d += length;
    }
    // A little early, so that the pattern has been switched before the fill's first event is due.
    if (d > 0.0)
        d -= 0.001;
    K7RawMidiEvent in;
    in.due = std::max(0, framesUntil(d));
    in.id = kFillInMarker;
    enqueue(in);
    K7RawMidiEvent back;
    back.due = std::max(0, framesUntil(length - first + d));
    back.id = kFillBackMarker;
    enqueue(back);
    m_fill = Fill::Armed;
}

// ---------------------------------------------------------------------------
// Audio thread: recording

double PolyPhraseSeq::quantisedRecordPosition(bool wrapAtEnd) const
{
    const PhrasePattern& p = current();
    // A grid of zero falls back to 1/64 beat, since it is divided by below.
    const double q = m_recordGrid > 0.0 ? m_recordGrid : 0.015625;
    double y = m_running ? m_x : syncStart(true, false);
    if (y < 0.0)
        y += p.loopLength();
    // Rounds to the nearest grid line: 1.37 on a 0.25 grid gives 1.25.
    y = std::floor((y + q / 2) / q) * q;
    // A note-on rounded up to the loop end belongs to the next round: in a loop of 0..8 with a
    // 0.25 grid, 7.9 becomes 8 and then 0, while 7.75 stays. Releases and growth pass false,
    // because a note may end at the loop end.
    if (wrapAtEnd && y > p.loopEnd - q)
        y = p.loopStart;
    return y;
}

void PolyPhraseSeq::recordKeyDown(int key, int velocity)
{
    if (key < UpperRange) {
        // A trigger-octave key held while recording erases what it passes.
        m_erase = true;
        sendMessage(kControllerStatus, kAllNotesOffController, 0);
        return;
    }
    // A full pattern takes no more notes, so the key is not sent to the control thread and cannot
    // start the phrase.
    if (current().count >= PhrasePattern::MaxEvents)
        return;
    const bool wasRunning = m_running;
    if (!m_running) {
        const uint8_t play = 1;
        tellInstance(qvFourCC("play"), &play, 1);
        m_notifyingParent = true;
    }
    PhraseRecordingInput down;
    down.kind = PhraseRecordingInput::Kind::NoteOn;
    down.pattern = int8_t(m_pattern);
    down.pitch = int16_t(key - PitchToKey);
    down.position = float(quantisedRecordPosition(true));
    down.velocity = float(velocity) / 127.0f;
    down.grid = float(m_recordGrid);
    down.tolerance = float(m_tolerance);
    // When the queue is full the key is not marked as held, so no growth is sent for a note that
    // was never recorded.
    if (!m_recorded.tryPush(down))
        return;
    PhrasePause::pass(PhrasePausePoint::RecordingQueued, this);
    m_recordedHeld[key] = true;
    if (!wasRunning) {
        // Starts at the quantised position the note was given, so playback and recording agree on
        // where it lies. Counting as a host start keeps the phrase going after the key is
        // released.
        m_x = down.position;
        m_running = true;
        m_startedFromHost = true;
        recomputeState();
        relocate();
    }
}

void PolyPhraseSeq::recordKeyUp(int key)
{
    if (key < UpperRange) {
        m_erase = false;
        return;
    }
    const bool wasRunning = m_running;
    if (!m_running) {
        const uint8_t play = 1;
        tellInstance(qvFourCC("play"), &play, 1);
    }
    PhraseRecordingInput up;
    up.kind = PhraseRecordingInput::Kind::NoteOff;
    up.pattern = int8_t(m_pattern);
    up.pitch = int16_t(key - PitchToKey);
    up.position = float(quantisedRecordPosition(false));
    up.grid = float(m_recordGrid);
    up.tolerance = float(m_tolerance);
    m_recorded.tryPush(up);
    const bool held = m_recordedHeld[key];
    m_recordedHeld[key] = false;
    // Starts the phrase only for a key that was recorded as held, and from the usual start
    // position rather than the quantised one.
    if (!wasRunning && held) {
        double x = syncStart(true, false);
        if (x < 0.0)
            x += current().loopLength();
        m_x = x;
        m_running = true;
        m_startedFromHost = true;
        recomputeState();
        relocate();
    }
}

// ---------------------------------------------------------------------------
// Audio thread: playback

void PolyPhraseSeq::switchPattern(int pattern, int velocity)
{
    // Changes the pattern without touching the position or the queue; the caller has to see to
    // relocate(). A negative velocity leaves the trigger velocity as it is.
    m_pattern = pattern;
    m_image = &m_bank.playing(pattern);
    // The new pattern's scheduling restarts by whoever switched.
    m_layoutSeen = image().layoutSerial;
    if (velocity >= 0)
        m_triggerVelocity = velocity;
    raise(PatternNameNotice | ContentNotice | PatternSetNotice);
}

// Restarts scheduling from m_x: it cancels what is queued, brings the position into the loop,
// finds the next event and queues it. It has to follow a change of pattern, position or
// transposition, as queued events hold an index and a delay from before. An empty pattern stops
// the phrase, except while recording, when it may run empty.
void PolyPhraseSeq::relocate()
{
    const PhrasePatternImage& img = image();
    const PhrasePattern& p = img.pattern;
    m_layoutSeen = img.layoutSerial;
    if (p.empty()) {
        if (!m_recordingOn)
            stopSequence();
        return;
    }
    queueControl(K7QueueCommand::CancelNotesAndMarkers);
    m_longNotes = isLongNotePhrase(p.count, p.events[0].length);
    const double start = p.loopStart;
    const double end = p.loopEnd;
    m_x = wrapInto(m_x, start, end);
    const double from = m_x - kLookBack;
    int next = -1;
    // A sorted pattern is searched by halves for the first event starting after the look-back
    // point. An unsorted one is walked, and the first match in stored order is taken.
    if (img.sorted) {
        const PhraseEvent* first = std::upper_bound(p.events, p.events + p.count, from,
                                                    [](double x, const PhraseEvent& e) { return x < e.start; });
        if (first != p.events + p.count && first->start < end)
            next = int(first - p.events);
    } else {
        for (int i = 0; i < p.count && next < 0; ++i) {
            if (p.events[i].start > from && p.events[i].start < end)
                next = i;
        }
    }
    const int f = img.firstInLoop;
    // With a long note and nothing ahead, the last event before the loop end is picked up in the
    // middle: starting at 0 with the position at 3, it sounds at once, 3 beats late. After a bend
    // the note is sounding already, so this is skipped.
    if (next < 0 && m_longNotes && !m_transposedLongNote) {
        for (int i = p.count - 1; i >= std::max(f, 0) && next < 0; --i) {
            if (p.events[i].start < end)
                next = i;
        }
    }
    // Nothing is left in this round, so the position drops a loop length and the first event lies
    // ahead: at 7 of 8 it becomes -1, and an event at 0 is due in 1 beat. Without any event in the
    // loop, next stays -1 and schedule() goes into waiting.
    if (next < 0 && m_x >= 0.0) {
        if (f >= 0)
            m_x -= end - start;
        next = f;
    }
    m_next = next;
    schedule(next);
    // Needs m_next to be set, as it replays the controllers stored before that event.
    chaseControllers(false);
    m_transposedLongNote = false;
}

// Queues one event and, for a note that sounds, its note-off. The next event is queued when this
// one is sent, so an event that must stay silent is still queued; without it the chain would
// break.
void PolyPhraseSeq::schedule(int index)
{
    if (!m_running)
        return;
    const PhrasePatternImage& img = image();
    const PhrasePattern& p = img.pattern;
    if (p.empty()) {
        if (!m_recordingOn)
            stopSequence();
        return;
    }
    if (index < 0 || index >= p.count) {
        m_waiting = true;
        return;
    }
    m_waiting = false;
    const PhraseEvent& e = p.events[index];
    const bool controller = e.isController();
    double t = e.start;
    // Groove moves notes but not controllers.
    if (!controller)
        t += groove(e.start) * m_grooveDepth;
    double lateness = 0.0;
    if (t < m_x) {
        // An event whose time has passed goes out now, and how far it lies back travels with it in
        // beats, as a negative number.
        lateness = t - m_x;
        t = m_x;
    }
    const int delay = std::max(0, framesUntil(t - m_x));
    const int key = controller ? e.pitch : outputKey(e.pitch);
    const int following = index + 1 < p.count ? index + 1 : 0;
    const PhraseEvent& next = p.events[following];
    const bool glides = next.flags & PhraseGlide;
    // Large enough to fail the overlap test below when the next event does not glide.
    double gap = 100.0;
    if (glides && !controller) {
        gap = double(next.start) - (double(e.start) + e.length);
        // The event after the last one belongs to the next round: a note from 7 to 8 followed by
        // one at 0 gives 0 - 8 + 8 = 0, no gap.
        if (following == 0)
            gap += p.loopLength();
    }
    int velocity = 0;
    // Muted notes and those recorded in this pass keep velocity 0: they are queued to carry the
    // chain on but do not sound.
    if (!(e.flags & (PhraseMuted | PhraseRecorded))) {
        double v = e.velocity;
        if (!controller && m_humanize > 0.0f) {
            K7Rand15& random = k7ThreadRandom();
            const double r1 = random.nextUnipolar();
            const double a = random.nextUnipolar() * m_humanize;
            // Blends the stored velocity with a random one by a random share of the humanise
            // amount. For 0.8 with amount 0.5 and draws of 0.2 and 0.5, the share is 0.25 and the
            // result 0.65, which gives a velocity of 82.
            v = (1.0 - a) * v + a * r1;
        }
        velocity = int(v * 127.0) & 0xFF;
    }
    K7NoteEvent note;
    note.note.key = uint8_t(key >= 0 && key <= 255 ? key : kSilentKey);
    note.note.velocity = uint8_t(velocity);
    note.due = delay;
    note.id = index;
    note.carried = toBits(float(lateness));
    enqueue(note);
    if (controller || velocity == 0 || key < 0 || key > 127)
        return;
    double end = double(e.start) + e.length;
    const int f = img.firstInLoop;
    // A note reaching into the next round's first event ends at the loop
    // end.
    if (end > p.loopEnd && f >= 0 && (end - p.loopEnd) > (p.events[f].start - p.loopStart))
        end = p.loopEnd;
    const double grooved = end + groove(end) * m_grooveDepth;
    // The two notes overlap only when the next one glides, has a different output key and follows
    // without a gap; on the same key the late note-off would end the new note.
    const bool overlap = glides && outputKey(next.pitch) != key && std::fabs(gap) < 1e-4;
    int off = framesUntil(grooved - m_x) + (overlap ? kGlideOverlap : -kEarlyEnd);
    // Never before the note itself: a note shorter than its early end would
    // otherwise end first and sound on.
    off = std::max(off, delay);
    queueControl(K7QueueCommand::CancelLaterNoteOffsForKey, key);
    K7RawMidiEvent noteOff;
    noteOff.status = kNoteOffStatus;
    noteOff.data1 = uint8_t(key);
    noteOff.due = off;
    enqueue(noteOff);
}

void PolyPhraseSeq::emitDueEvent(const uint8_t* event, int position)
{
    switch (K7MidiKind(event[0])) {
    case K7MidiKind::Note: {
        K7NoteEvent note;
        std::memcpy(&note, event, sizeof note);
        const int index = note.id;
        const PhrasePattern& p = current();
        // An index the current pattern does not have is dropped, and the chain is not carried on
        // from it.
        if (index < 0 || index >= p.count)
            return;
        const PhraseEvent& e = p.events[index];
        if (m_recordingOn && m_erase) {
            // Erasing: what was there before this pass goes (through the
            // control thread); nothing sounds.
            if (!(e.flags & PhraseRecorded)) {
                PhraseRecordingInput erase;
                erase.kind = PhraseRecordingInput::Kind::Erase;
                erase.pattern = int8_t(m_pattern);
                erase.pitch = int16_t(e.pitch);
                erase.index = index;
                erase.position = e.start;
                m_recorded.tryPush(erase);
            }
        } else if (e.isController()) {
            switch (e.pitch) {
            case PhraseModulation:
                sendMessage(kControllerStatus, kModulationController, uint8_t(controllerByte(e.velocity)));
                break;
            case PhraseSustain:
                sendMessage(kControllerStatus, kSustainController, uint8_t(controllerByte(e.velocity)));
                break;
            case PhrasePitchBend:
                // A bend event keeps its low byte in the velocity field and its high byte in the
                // pan field.
                sendMessage(kPitchBendStatus, uint8_t(controllerByte(e.velocity)), uint8_t(controllerByte(e.pan)));
                break;
            default:
                break;
            }
        } else if (note.note.velocity > 0 && note.note.key < 128) {
            const int key = note.note.key;
            K7ParamNoteEvent out;
            out.note.key = uint8_t(key);
            out.note.velocity = uint8_t(
                phrase::noteVelocity(note.note.velocity, m_veloResponse ? m_triggerVelocity : 0, m_intensity));
            out.note.zero = 1;
            out.pan = e.pan;
            out.filter = e.cutoff;
            out.decay = e.decay;
            out.lateness = toFloat(note.carried);
            if (e.flags & PhraseGlide) {
                // The glide message is zero-padded to 32 bytes and sent ahead of the note it
                // applies to.
                uint8_t glide[32] = {};
                std::memcpy(glide, k7GlideMessage, sizeof k7GlideMessage);
                send(glide);
            }
            const RetriggerGuard::Result seen = m_guard.check(float(position / double(m_rates.sampleRate)), index, key);
            if (seen == RetriggerGuard::SameAgain) {
                k7DebugPrint(128, "PhraseSeq: double trigger detected and blocked [ patt %d, eve %d ]", m_pattern,
                             index);
            } else {
                // Ends whatever still sounds on this key before the note starts, so one key does
                // not sound twice.
                sendMessage(kNoteOffStatus, uint8_t(key), seen == RetriggerGuard::OtherValue ? 0x80 : 0);
                send(reinterpret_cast<const uint8_t*>(&out));
                m_lastNote = out;
                m_sounding.add(key);
                m_soundingEvent[key] = int16_t(index);
                m_soundingTrigger[key] = int16_t(m_activeTrigger);
            }
        }
        // Reached for erased, silent, controller and blocked events too, so the phrase goes on
        // after each of them.
        advance();
        raise(ContentNotice);
        break;
    }
    case K7MidiKind::RawMidi: {
        K7RawMidiEvent raw;
        std::memcpy(&raw, event, sizeof raw);
        // Id 0 marks an ordinary queued message, here the note-offs from schedule(); other ids are
        // fill markers and send nothing themselves.
        if (raw.id == 0) {
            sendMessage(raw.status, raw.data1, raw.data2);
            if (raw.isNoteOff())
                m_sounding.remove(raw.data1);
        } else if (raw.id == kFillInMarker && m_running) {
            queueControl(K7QueueCommand::CancelNotesReleaseNoteOffs);
            m_fill = Fill::Playing;
            switchPattern(m_fillPattern, m_fillVelocity);
            // The fill starts within its first two bars.
            const double length = current().loopLength();
            // Takes off whole rounds of the fill until the position is at most 7.5: 10 becomes 2
            // in an 8 beat fill and 6 in a 4 beat one.
            if (m_x > 7.5 && length > 0.0)
                m_x -= length * std::ceil((m_x - 7.5) / length);
            relocate();
            m_stopPending = false;
        } else if (raw.id == kFillBackMarker && m_running) {
            m_fill = Fill::Idle;
            // Uses the main pattern as it is now, which a key pressed during the fill may have
            // changed.
            switchPattern(m_mainPattern, m_mainVelocity);
            relocate();
            m_stopPending = false;
        }
        raise(ContentNotice);
        break;
    }
    default:
        break;
    }
}

void PolyPhraseSeq::advance()
{
    if (!m_running)
        return;
    const PhrasePatternImage& img = image();
    const PhrasePattern& p = img.pattern;
    m_lastEmitted = m_next;
    ++m_next;
    if (m_next >= p.count || p.events[m_next].start >= p.loopEnd) {
        // The position drops by one round before its next event is scheduled: at 7.75 of 8 it
        // becomes -0.25, and an event at 0 is due in a quarter beat. This is why m_x can lie
        // before the loop start and readers add a loop length.
        m_x -= p.loopLength();
        m_next = img.firstInLoop;
    }
    schedule(m_next);
}

void PolyPhraseSeq::stopSequence()
{
    m_fill = Fill::Idle;
    m_stopPending = false;
    if (m_running) {
        // Cleared before the instance is told, so a transport change it sends back finds the
        // phrase stopped. When it was not running the instance hears nothing, but the rest is
        // still reset.
        m_running = false;
        const uint8_t stop = 0;
        tellInstance(qvFourCC("play"), &stop, 1);
    }
    // Clearing the queue also discards the note-offs of sounding notes, so the all notes off
    // message below has to end them.
    queueControl(K7QueueCommand::Clear);
    m_sounding.clear();
    m_guard = RetriggerGuard();
    sendMessage(kControllerStatus, kAllNotesOffController, 0);
    chaseControllers(true);
    // Set here, so finishBlock() does not announce the same stop again.
    m_runningIndicator = 0;
    recomputeState();
    raise(TransportNotice | ContentNotice);
}

void PolyPhraseSeq::chaseControllers(bool reset)
{
    int modulation = 0;
    int bendLow = 0;
    // High byte 0x40 with low byte 0 is the centre of the pitch bend. These starting values are
    // sent when resetting, and also for a controller with no event before the current place.
    int bendHigh = 0x40;
    int sustain = 0;
    if (!reset) {
        const PhrasePatternImage& img = image();
        for (int c = 0; c < img.controllerCount; ++c) {
            const int i = img.controllers[c];
            // Stopping at the first later index relies on the image listing its controllers in
            // ascending order. Later events overwrite earlier ones, so the latest value of each
            // kind is the one sent.
            if (i >= m_next)
                break;
            const PhraseEvent& e = img.pattern.events[i];
            if (e.pitch == PhraseModulation)
                modulation = controllerByte(e.velocity);
            else if (e.pitch == PhraseSustain)
                sustain = controllerByte(e.velocity);
            else if (e.pitch == PhrasePitchBend) {
                bendLow = controllerByte(e.velocity);
                bendHigh = controllerByte(e.pan);
            }
        }
    }
    sendMessage(kControllerStatus, kModulationController, uint8_t(modulation));
    sendMessage(kPitchBendStatus, uint8_t(bendLow), uint8_t(bendHigh));
    sendMessage(kControllerStatus, kSustainController, uint8_t(sustain));
}

double PolyPhraseSeq::syncStart(bool start, bool keep) const
{
    const PhrasePattern& p = current();
    return TriggeredPhraseSequencer::syncStart(start, keep, p.loopStart, p.loopLength());
}

void PolyPhraseSeq::takeMasterGroove()
{
    // The table is fetched in Master mode alone; otherwise the flag goes false and m_masterGroove
    // keeps its old contents.
    m_hasMasterGroove = m_grooveMode == phrase::GrooveMode::Master && k7MasterGroove(patch(), m_masterGroove);
}

int PolyPhraseSeq::outputKey(int pitch) const
{
    const int key = phrase::scaleKey(pitch + PitchToKey, m_transposition, m_scale);
    // A key pushed out of range becomes the silent key rather than the nearest valid one, so
    // schedule() queues it without sound or note-off.
    return key >= 0 && key <= 127 ? key : kSilentKey;
}

int PolyPhraseSeq::framesUntil(double beats) const
{
    // Truncated like the rest of the timing, with room for the rounding of
    // a position summed block by block (so every block size gives the same
    // frame).
    // Times come from phrase files: one far away (or not a number) is
    // further than any block reaches, never an overflowing conversion.
    constexpr double kFar = 1e9;
    const double frames = beats * m_rates.samplesPerBeat;
    // The negated test also catches a value that is not a number, which would pass a plain
    // comparison and reach the conversion.
    if (!(frames > -kFar))
        return -int(kFar);
    if (!(frames < kFar))
        return int(kFar);
    // The small margin lifts 11999.9999999 to 12000, where plain truncation would land one frame
    // early. Negative distances are treated as a mirror image, towards zero.
    return int(frames >= 0.0 ? std::floor(frames + 1e-6) : std::ceil(frames - 1e-6));
}

void PolyPhraseSeq::recomputeState()
{
    m_transportState = transportState();
    raise(TransportNotice);
}

void PolyPhraseSeq::sendMessage(uint8_t status, uint8_t data1, uint8_t data2)
{
    const K7EngineEvent message(status, data1, data2);
    send(message.bytes);
}

void PolyPhraseSeq::publishView()
{
    View v;
    const PhrasePattern& p = current();
    // handleMidi() compares these copies with the live values to decide whether a new view is
    // needed between blocks.
    m_shownRunning = m_running;
    m_shownPattern = m_pattern;
    m_shownTransposition = m_transposition;
    m_shownState = m_transportState;
    v.running = m_running ? 1 : 0;
    v.pattern = m_pattern;
    v.x = float(m_x);
    v.loopStart = p.loopStart;
    v.loopEnd = p.loopEnd;
    v.samplesPerBeat = float(m_rates.samplesPerBeat);
    v.tempo = streamInfo() ? float(streamInfo()->getTempo()) : 120.0f;
    v.bar = float(m_rates.bar);
    v.transposition = m_transposition;
    v.lastEmitted = m_lastEmitted;
    v.firstSoundingKey = m_sounding.count > 0 ? m_sounding.notes[0] : -1;
    v.runningIndicator = m_runningIndicator;
    v.state = int32_t(m_transportState);
    v.beat = m_beat;
    // One bit for each pitch class, whatever the octave: keys 49 and 61 both set bit 1.
    for (int i = 0; i < m_sounding.count; ++i)
        v.pitchClasses |= 1u << (m_sounding.notes[i] % 12);
    // The sounding events an editor shows (recorded notes left out); an
    // unknown one ends the upkeep for good.
    if (!m_soundingSticky) {
        m_shownEventCount = 0;
        for (int i = 0; i < m_sounding.count && m_shownEventCount < 16; ++i) {
            const int index = m_soundingEvent[m_sounding.notes[i]];
            if (index < 0) {
                m_soundingSticky = true;
                break;
            }
            if (index < p.count && (p.events[index].flags & PhraseRecorded))
                continue;
            m_shownEvents[m_shownEventCount++] = index;
        }
    }
    v.soundingEventCount = m_shownEventCount;
    std::copy(m_shownEvents, m_shownEvents + m_shownEventCount, v.soundingEvents);
    m_view.publish(v);
}
