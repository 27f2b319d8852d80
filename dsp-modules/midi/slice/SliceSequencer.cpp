/*
 * Plays patterns of loop slices in time with the song, records played hits into them and serves
 * the editor, the MIDI and REX exchange and the host. The control thread changes a copy of a
 * pattern and publishes it to m_bank; the audio thread adopts it in takePatterns. Commands travel
 * to the audio thread as requests and pending atomics, and come back as notices, shown values and
 * recorded hits that idle collects. Playing is a chain: relocate finds the next step, scheduleStep
 * queues one marker, and emitDueEvent sounds it and schedules the following step. Whoever changes
 * m_play or m_x while running must call relocate.
 */
#include "slice/SliceSequencer.h"

#include "slice/SliceEditing.h"
#include "slice/SlicePausePoint.h"

#include "K7Base/K7MidiFileWriter.h"
#include "K7ContentManager/ContentManager.h"
#include "K7ContentManager/SampleREX.h"
#include "K7Midi/MidiTrackReader.h"
#include "K7Midi/ParameterTable.h"
#include "K7Midi/PatternModels.h"
#include "K7Samples/BeatAnalysis.h"

#include "K7Base/k7Debug.h"
#include "K7Base/k7Random.h"
#include "K7Engine/EngineParameterTypes.h"
#include "K7Engine/K7Patch.h"
#include "K7Engine/ParameterDescriptor.h"
#include "K7Engine/qvParameterType.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>

using slice::SlicePattern;
using slice::SliceSeqPattern;
using slice::SliceSeqStep;

QEL_PAUSE_HOOK_DEFINE(SlicePausePoint);

namespace {

using SS = SliceSequencer;

// The audio and control code raise these bits and idle turns them into observer events: step gives
// "crev", transport "tran", variation "patt", and view "vwpt" and "rand". Several raises between
// two idles end in one event.
enum SliceNotice : uint32_t {
    SliceStepNotice = 1u << 0,
    SliceTransportNotice = 1u << 1,
    SliceVariationNotice = 1u << 2,
    SliceViewNotice = 1u << 3,
};

// Goes out with the note-off that a step makes when its velocity works out at 0. It lies outside
// the 0..127 of a MIDI velocity.
constexpr uint8_t kSliceOffVelocity = 0x80;

const qvParameterTypeString kSliceGridType("1/32|1/16T|1/16|1/8T");
// Beats for each choice of kSliceGridType, in the same order: 1/32 is 0.125 beat, 1/16T a sixth of
// a beat. The two lists must change together.
constexpr double kSliceGrids[4] = {0.125, 0.1666667, 0.25, 0.3333333};
const qvParameterTypeString kSliceShowType("Level|Pitch|Filter|Decay|Pan|Reverse");
const qvParameterTypeString kSliceEditGridType("Off|1/64|1/32|1/16|1/32T|1/16T|1/8T");
const qvParameterTypeString kSliceToolType("Smart Tool|Mute Tool|Delete Tool|Zoom Tool");
const qvParameterTypeString kSliceRangeType("Trigger Loop|Transp.Loop|Play Slices");
const qvParameterTypeInt kSliceVariationType(0, 11, "", "%d");
const qvParameterTypeInt kSliceKeyShiftType(0, 42, "", "%d");

// Built on the first call and then shared by all instances. The constructor asks for its rows, so
// the table exists before applyParameter needs it.
const ParameterTable<SS::ParameterCount>& sliceSeqTable()
{
    static const ParameterTable<SS::ParameterCount> table([](ParameterTable<SS::ParameterCount>& t) {
        using PD = ParameterDescriptor;
        t.place({
            {SS::Active, "Active", PD::Ordinary, 1.0f, "Modul Active", &k7types::onOff, nullptr, 3},
            {SS::Latch, "Latch", PD::Ordinary, 0.0f, "Latch On/Off", &k7types::onOff, nullptr, 2},
            {SS::Speed, "Speed", PD::Ordinary, 0.5f, "Speed", &k7types::sequencerSpeed, nullptr, 2},
            {SS::Sync, "Sync", PD::Ordinary, 0.0f, "Sync Mode", &k7types::sequencerSync, nullptr, 2},
            {SS::Keytrack, "Keytrack", PD::Ordinary, 1.0f, "Keytracking", &k7types::percent, nullptr, 0},
            {SS::GrooveDepth, "GrooveDepth", PD::Ordinary, 1.0f, "Groove", &k7types::percent, nullptr, 0},
            {SS::GrooveMode, "GrooveMode", PD::Ordinary, 0.0f, "Groove Mode", &k7types::sequencerGroove, nullptr, 2},
            {SS::HQDepth, "HQDepth", PD::Ordinary, 0.0f, "Quantize Depth", &k7types::percent, nullptr, 0},
            {SS::HQGrid, "HQGrid", PD::Ordinary, 0.67f, "Quantize Grid", &kSliceGridType, nullptr, 2},
            {SS::Dummy1, "DUMMY1", PD::Ordinary, 0.0f, "", nullptr, nullptr, 0},
            {SS::Dummy2, "DUMMY2", PD::Ordinary, 0.0f, "", nullptr, nullptr, 0},
            {SS::ViewVari, "ViewVari", PD::Ordinary, 0.0f, "Edit Variation", &kSliceVariationType, nullptr, 3},
            {SS::ViewShift, "ViewShift", PD::Ordinary, 0.0f, "Display Shift", &k7types::percent, nullptr, 3},
            {SS::ViewZoom, "ViewZoom", PD::Ordinary, 0.01f, "Display Zoom", &k7types::percent, nullptr, 3},
            {SS::ViewKey, "ViewKey", PD::Ordinary, 1.0f, "Keyboard Shift", &kSliceKeyShiftType, nullptr, 3},
            {SS::ViewParam, "ViewParam", PD::Ordinary, 0.0f, "Show Parameter", &kSliceShowType, nullptr, 3},
            {SS::AutoGrid, "AutoGrid", PD::Ordinary, 0.5f, "Edit Grid", &kSliceEditGridType, nullptr, 3},
            {SS::KeyFollow, "KeyFollow", PD::Ordinary, 1.0f, "KeyFollow", &k7types::onOff, nullptr, 3},
            {SS::PosFollow, "PosFollow", PD::Ordinary, 1.0f, "Position Follow", &k7types::onOff, nullptr, 3},
            {SS::EditTool, "EditTool", PD::Ordinary, 0.0f, "Edit Tool", &kSliceToolType, nullptr, 3},
            {SS::RandParamDepth, "RandParamDepth", PD::Ordinary, 0.3f, "V.E.L.D.O Depth", &k7types::percent, nullptr,
             3},
            {SS::RandParamReorder, "RandParamReorder", PD::Ordinary, 1.0f, "V.E.L.D.O Reorder", &k7types::onOff,
             nullptr, 3},
            {SS::RandParamLev, "RandParamLev", PD::Ordinary, 0.0f, "V.E.L.D.O Level", &k7types::onOff, nullptr, 3},
            {SS::RandParamPit, "RandParamPit", PD::Ordinary, 0.0f, "V.E.L.D.O Pitch", &k7types::onOff, nullptr, 3},
            {SS::RandParamFil, "RandParamFil", PD::Ordinary, 0.0f, "V.E.L.D.O Filter", &k7types::onOff, nullptr, 3},
            {SS::RandParamDec, "RandParamDec", PD::Ordinary, 0.0f, "V.E.L.D.O Decay", &k7types::onOff, nullptr, 3},
            {SS::RandParamPan, "RandParamPan", PD::Ordinary, 0.0f, "V.E.L.D.O Pan", &k7types::onOff, nullptr, 3},
            {SS::RandParamRev, "RandParamRev", PD::Ordinary, 0.0f, "V.E.L.D.O Reverse", &k7types::onOff, nullptr, 3},
            {SS::NoteRange, "NoteRange", PD::Ordinary, 0.0f, "Note Range", &kSliceRangeType, nullptr, 2},
            {SS::SliceTags, "SLICE_TAGS", PD::Ordinary, 0.0f, "Slice Tags", nullptr, nullptr, 0},
            {SS::ImportRexFile, "IMPORT_REXFILE", PD::Text, 0.0f, nullptr, nullptr, nullptr, 0},
            {SS::ResetNonSaveable, "RESET_NONSAVEABLE_PARAMS", PD::Ordinary, 0.0f, "", nullptr, nullptr, 0},
        });
        // The row ids count from 0 but the names from 1: v = 0 becomes "VARIATION1" and
        // "VARIATIONNAME1".
        for (int v = 0; v < SS::Variations; ++v) {
            const std::string n = std::to_string(v + 1);
            t.add(SS::FirstVariationRow + v, "VARIATION" + n, "Variation " + n, PD::Ordinary);
            t.add(SS::FirstVariationName + v, "VARIATIONNAME" + n, "", PD::Text);
        }
    });
    return table;
}

// Beats for each choice of kSliceEditGridType, in the same order. "Off" is a tiny grid and not 0,
// because snapping divides by the grid.
constexpr double kSliceEditGrids[7] = {0.00001, 0.0625, 0.125, 0.25, 0.0833333, 0.1666667, 0.3333333};
// The writer's room: a controller, a note-on and a note-off for each of
// the 208 steps, with their deltas, and the tempo track.
constexpr int kSliceExportBytes = 16384;
// One key below slice 0. While recording, holding it erases the steps that come round; recordKey
// sets the state and emitDueEvent acts on it.
constexpr int kSliceEraseKey = 47;

// One answer buffer per thread: the patch asks for the position and the
// groove from the audio thread while an editor may ask from its own.
thread_local float t_sliceFloats[MasterGrooveSteps];
// Seven words, for the 28 bytes of the transport answer. An answer holds only until the same
// thread asks for another one that uses this buffer.
thread_local int32_t t_sliceInts[7];

} // namespace

// The undo and variation histories, the gesture in progress and the MIDI
// exchange state: everything the editor keeps besides the patterns.
struct SliceSequencer::Editing
{
    explicit Editing(SliceSequencer& owner) : model(owner) {}

    SequencerEditHistory history{Variations, int(sizeof(SliceSeqPattern))};
    VariationRing variations{10, int(sizeof(SliceSeqPattern))};
    // True while a run of randomisations is under way. Restore, undo and redo clear it, so that
    // the next randomisation takes the pattern then present as its new base.
    bool randomBase = false;
    int shuffleCounter = 0;
    // Set by the first value change or drag and cleared by EndGesture. While it is set, further
    // value changes take no new undo serial.
    bool gesture = false;
    int dragged = -1;
    // Where the step stood when it was grabbed. Drag offsets count from here and not from the last
    // position, so snapping errors do not add up over a drag.
    float dragStart = 0.0f;
    int32_t dragSlice = 0;
    float previousInput = 0.0f;
    // Received through StepParamsData ahead of a MIDI import. A successful import clears them, so
    // they serve one file; a failed one leaves them for the next try.
    std::vector<slice::SliceStepParams> records;
    // Owns the bytes getData hands out for StepParamsData, which hold until that id is asked for
    // again.
    std::vector<slice::SliceStepParams> answerRecords;
    int32_t currentTag = 0;
    std::unique_ptr<K7MidiFileWriter> writer;
    int32_t variationSteps[2] = {};
    SequencerUndoModel<SliceSequencer> model;
};

SliceSequencer::SliceSequencer(qel::INode* parent, qvStreamInfo* info)
    : K7MidiSequencer(parent, info, 0.5), m_editing(std::make_unique<Editing>(*this))
{
    // Every variation gets an empty, refreshed pattern, and the adopt below brings them to the
    // playing side. refresh matters even here: it sets loopStartIndex to -1, where the default 0
    // would name a step that does not exist.
    for (int v = 0; v < Variations; ++v) {
        SlicePattern p;
        p.refresh();
        m_bank.publish(v, p);
    }
    m_bank.adopt();
    initParameters(sliceSeqTable().rows(), AutomatableCount, ParameterCount);
    // Comes last because the view reads the edited variation and the shown value from the
    // parameters.
    buildView();
}

SliceSequencer::~SliceSequencer() = default;

// ---------------------------------------------------------------------------
// Parameters (audio thread, or prepare)

void SliceSequencer::applyParameter(int index, float value)
{
    const int step = sliceSeqTable().stepOf(index, value);
    switch (index) {
    case Active:
        setActive(value > 0.5f);
        break;
    case Latch:
        m_latch = value > 0.5f;
        // With no key held there is no release to come that would end the loop, so switching the
        // latch off has to end it here.
        if (!m_latch && running() && m_held.count == 0)
            stopPlaying();
        recomputeState();
        break;
    case Speed: {
        const double speed = SequencerSpeedFactors[std::clamp(step, 0, 4)];
        // Only flags the move. runPendingActions does it at the next block, after refreshing the
        // rates; when stopped there is no position to correct.
        if (changeSpeed(speed))
            m_relocateWanted = running();
        break;
    }
    case Sync:
        m_sync = SequencerSync(std::clamp(step, 0, 3));
        break;
    case GrooveDepth:
        m_grooveDepth = value;
        raise(SliceViewNotice);
        break;
    case GrooveMode:
        m_grooveMode = SequencerGroove(std::clamp(step, 0, SequencerGrooveCount - 1));
        // Stays false when the mode is another one or the patch has no master groove. grooveAt
        // then passes null instead of the array, which may hold old values.
        m_hasMasterGroove = m_grooveMode == SequencerGroove::Master && k7MasterGroove(patch(), m_masterGroove);
        raise(SliceViewNotice);
        break;
    case HQDepth:
        m_quantiseDepth = value;
        // The queued marker was timed with the old depth, so the position is worked out again and
        // the step queued anew.
        m_relocateWanted = running();
        raise(SliceViewNotice);
        break;
    case HQGrid:
        m_quantiseGrid = kSliceGrids[std::clamp(step, 0, 3)];
        m_relocateWanted = running();
        raise(SliceViewNotice);
        break;
    case ViewVari:
        // While stopped, the edited variation is also the one to play next. While running, the
        // playing one goes on and only the edit target changes.
        m_edit = std::clamp(step, 0, Variations - 1);
        if (!running())
            m_play = m_edit;
        raise(SliceViewNotice);
        break;
    case KeyFollow:
        m_keyFollow = value > 0.5f;
        break;
    case NoteRange: {
        const auto mode = KeyMode(std::clamp(step, 0, 2));
        if (mode != KeyMode::TransposeLoop)
            m_transpose = 0;
        // Keys from BaseKey + 12 up become plain slice keys in PlaySlices, and their releases are
        // then sent on without touching m_held. A loop held by such keys alone would never see its
        // last release, so it is stopped here. With no key held the test starts out false.
        bool allAbove = m_held.count > 0;
        for (int i = 0; i < m_held.count; ++i)
            allAbove = allAbove && m_held.notes[i] >= BaseKey + 12;
        if (mode == KeyMode::PlaySlices && m_keyMode != mode && running() && !m_latch && !m_fromHost && allAbove) {
            m_held.clear();
            stopPlaying();
        }
        m_keyMode = mode;
        break;
    }
    default:
        break;
    }
}

// ---------------------------------------------------------------------------
// Control thread: data

int SliceSequencer::editVariation() const
{
    // Reads the stored parameter and not m_edit, which the audio side changes, so the control
    // thread's edits follow the control thread's own setting.
    return std::clamp(sliceSeqTable().stepOf(ViewVari, getParameter(ViewVari)), 0, Variations - 1);
}

// The one way a bare image reaches the bank. The refresh has to come before publishing, since the
// player jumps to loopStartIndex without checking the starts again.
void SliceSequencer::setPattern(int n, const SliceSeqPattern& image)
{
    SlicePattern p;
    p.image = image;
    p.refresh();
    edited(n, p);
}

void SliceSequencer::edited(int n, const SlicePattern& p)
{
    m_bank.publish(n, p);
    // The view is rebuilt at once so that a getData right after the edit sees it. The notice makes
    // idle tell the observers later.
    if (n == editVariation())
        buildView();
    raise(SliceViewNotice);
}

// Tries the variation rows and names first, then the fixed ids, then the four-character codes, and
// leaves the rest to the base class. False means refused input, or an edit or import that changed
// nothing.
bool SliceSequencer::handleData(int id, const void* data, int length)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (id >= FirstVariationRow && id < FirstVariationRow + Variations) {
        SlicePattern p;
        if (!slice::unpackPattern(data, length, p))
            return false;
        // A stored row also becomes the pattern that RestoreData returns to. Ordinary edits leave
        // the backup alone.
        m_backup[id - FirstVariationRow] = p.image;
        edited(id - FirstVariationRow, p);
        return true;
    }
    if (id >= FirstVariationName && id < FirstVariationName + Variations) {
        m_names.set(id - FirstVariationName, bytes, length);
        return true;
    }
    const int e = editVariation();
    switch (id) {
    case RestoreData:
        m_editing->randomBase = false;
        setPattern(e, m_backup[e]);
        return true;
    case ImportRexFile:
        // The path is used only when its terminating zero lies within the given length; otherwise
        // importRex gets null and answers false.
        return importRex(reinterpret_cast<const char*>(bytes) && length > 0
                             && std::memchr(bytes, 0, std::size_t(length))
                             ? reinterpret_cast<const char*>(bytes)
                             : nullptr);
    case MidiImportData:
    case MidiImportAllData:
    case MidiMergeData:
    case MidiImportPathData:
    case MidiImportAllPathData:
        return importMidi(id, data, length);
    case StepParamsData: {
        m_editing->records.clear();
        // Counts whole records of 44 bytes and at most 208 of them: 100 bytes give 2, and the 12
        // left over are ignored.
        const int n = bytes && length > 0 ? std::min(length / int(sizeof(slice::SliceStepParams)), 208) : 0;
        m_editing->records.resize(std::size_t(n));
        if (n > 0)
            std::memcpy(m_editing->records.data(), bytes, std::size_t(n) * sizeof(slice::SliceStepParams));
        return true;
    }
    case RandomiseData: {
        Editing& ed = *m_editing;
        ed.history.nextSerial();
        slice::SliceRandomSettings settings;
        settings.depth = getParameter(RandParamDepth);
        settings.reorder = getParameter(RandParamReorder) > 0.5f;
        for (int v = 0; v < 6; ++v)
            settings.values[v] = getParameter(RandParamLev + v) > 0.5f;
        recorded(e, [&](SliceSeqPattern& p) {
            // The first randomisation of a run puts the untouched pattern into the ring. Later
            // ones start from that base, so pressing repeatedly varies the original and does not
            // pile change upon change.
            if (!ed.randomBase) {
                ed.variations.reset(&p);
                ed.variations.push(&p);
                ed.randomBase = true;
            }
            SliceSeqPattern base;
            if (!ed.variations.copyBase(&base))
                base = p;
            slice::randomiseSlices(p, base, settings, ed.shuffleCounter);
            return true;
        });
        // The result joins the ring after it was published, which lets the back and forward steps
        // reach it. The push reads the bank, so it has to follow recorded.
        ed.variations.push(&m_bank.latest(e).image);
        return true;
    }
    case VariationBackData:
    case VariationForwardData:
        stepHistory(id == VariationForwardData);
        return true;
    case GestureData: {
        if (!bytes || length < int(sizeof(Gesture)))
            return false;
        Gesture g;
        std::memcpy(&g, bytes, sizeof g);
        gesture(g);
        return true;
    }
    case ZoomToFitData:
        zoomToFit();
        return true;
    case SliceTags:
        // Taken only at exactly TagBytes; any other length is ignored but still counts as handled.
        if (bytes && length == TagBytes)
            std::memcpy(m_tags, bytes, TagBytes);
        return true;
    case ResetNonSaveable:
        return true;
    case RecordData:
        if (bytes && length >= 1) {
            m_recordingOn.store(bytes[0] != 0, std::memory_order_relaxed);
            recomputeState();
        }
        return true;
    case TriggerData:
        if (bytes && length >= 4) {
            float value = 0.0f;
            std::memcpy(&value, bytes, 4);
            // The value is a parameter position, turned into a variation number the way ViewVari
            // is. The pending slot holds one number, so a second trigger before the next block
            // replaces the first.
            m_pendingTrigger.store(sliceSeqTable().stepOf(ViewVari, value), std::memory_order_relaxed);
            request(TriggerRequest);
        }
        return true;
    case CopyData:
        m_clipboard = m_bank.latest(e).image;
        return true;
    case PasteData:
        if (m_clipboard.count > 0)
            setPattern(e, m_clipboard);
        return true;
    case ClearData:
        // Clearing the variation that plays stops it: the next block finds
        // it empty.
        setPattern(e, SliceSeqPattern());
        return true;
    default:
        break;
    }
    if (id == PlayData || isDataCode(id, "play")) {
        if (!hearingOwnMessage())
            request(PlayRequest);
        return true;
    }
    if (isDataCode(id, "reco"))
        return handleData(RecordData, data, length);
    if (id == StopData || isDataCode(id, "stop")) {
        m_recordingOn.store(false, std::memory_order_relaxed);
        request(StopRequest);
        return true;
    }
    if (id == ReleaseData || isDataCode(id, "untr")) {
        request(ReleaseRequest);
        return true;
    }
    if (isDataCode(id, "patt")) {
        int32_t p = -1;
        if (!bytes || length != 4)
            return false;
        std::memcpy(&p, bytes, 4);
        if (p < 0 || p >= Variations)
            return false;
        m_pendingTrigger.store(p, std::memory_order_relaxed);
        // Dropping the held keys first leaves the triggered variation's key as the only one
        // holding the loop, so that its release can end it.
        request(DropKeysRequest | TriggerRequest);
        return true;
    }
    if (isDataCode(id, "dels")) {
        int32_t n = -1;
        if (!bytes || length < 4)
            return false;
        std::memcpy(&n, bytes, 4);
        // The slice goes from every variation, because the numbers above it shift in the loop they
        // share. Variations that did not change are not published again.
        for (int v = 0; v < Variations; ++v) {
            SlicePattern p = m_bank.latest(v);
            if (slice::deleteSlice(p, n))
                edited(v, p);
        }
        return true;
    }
    if (isDataCode(id, "adds") || isDataCode(id, "movs"))
        return editedEveryVariation(uint32_t(id), data, length);
    if (isDataCode(id, "imai"))
        return importMidi(MidiMergeData, data, length);
    if (isDataCode(id, "nwgr")) {
        request(GrooveRequest);
        return true;
    }
    if (isDataCode(id, "prer")) {
        // The pending actions run at the next block either way; a reset
        // drops them there.
        if (bytes && length >= 1 && bytes[0] != 0)
            request(HostResetRequest);
        return true;
    }
    if (isDataCode(id, "K7zz")) {
        request(PatchResetRequest);
        return true;
    }
    if (isDataCode(id, "aush"))
        return true;
    return K7MidiSequencer::handleData(id, data, length);
}

float SliceSequencer::grooveDepthSetting() const
{
    return getParameter(GrooveDepth);
}

// Answers point into members or per-thread buffers and stay the module's. Copy them before the
// next call, which may write to the same place.
const void* SliceSequencer::getData(int id, int& length)
{
    length = 0;
    if (id >= FirstVariationRow && id < FirstVariationRow + Variations) {
        const SliceSeqPattern& p = m_bank.latest(id - FirstVariationRow).image;
        slice::packPattern(p, m_export);
        length = slice::packedSize(p);
        return m_export;
    }
    if (id >= FirstVariationName && id < FirstVariationName + Variations)
        return m_names.get(id - FirstVariationName, length);
    static const uint8_t one = 1;
    const bool running = runningNow();
    const double x = m_shownX.load(std::memory_order_relaxed);
    // The variation the audio thread last reported as playing, which need not be the edited one.
    // The position and loop answers below refer to it.
    const SliceSeqPattern& playing = m_bank.latest(m_shownPlay.load(std::memory_order_relaxed)).image;
    const double loopLength = std::max(double(playing.loopEnd) - double(playing.loopStart), 0.0);
    // The position taken into the loop the way the player wraps it.
    const double inLoop = x < playing.loopStart ? x + loopLength : x;
    switch (id) {
    case SliceTags:
        length = TagBytes;
        return m_tags;
    case ResetNonSaveable:
        length = 1;
        return &one;
    case TransportData:
        std::fill(std::begin(t_sliceInts), std::end(t_sliceInts), -1);
        t_sliceInts[1] = m_shownIndicator.load(std::memory_order_relaxed) ? 1 : 0;
        t_sliceInts[2] = 0;
        t_sliceInts[3] = m_shownState.load(std::memory_order_relaxed);
        length = 28;
        return t_sliceInts;
    case ViewData:
        length = int(sizeof m_view);
        return &m_view;
    case StepParamsData: {
        // The records carry the edit grid in beats, so the choice is first turned into its length.
        const int grid = std::clamp(sliceSeqTable().stepOf(AutoGrid, getParameter(AutoGrid)), 0, 6);
        m_editing->answerRecords =
            slice::stepParameterRecords(m_bank.latest(editVariation()).image, float(kSliceEditGrids[grid]));
        length = int(m_editing->answerRecords.size() * sizeof(slice::SliceStepParams));
        return m_editing->answerRecords.empty() ? nullptr : m_editing->answerRecords.data();
    }
    case VariationStepsData:
        m_editing->variationSteps[0] = m_editing->variations.steps(false) > 0 ? 1 : 0;
        m_editing->variationSteps[1] = m_editing->variations.steps(true) > 0 ? 1 : 0;
        length = 8;
        return m_editing->variationSteps;
    case PatternModelData:
        length = int(sizeof(NewUndoableSequencerDataModel*));
        return static_cast<NewUndoableSequencerDataModel*>(&m_editing->model);
    case ExportData:
        return exportMidi(length);
    case PositionData:
        // After the last step the position runs below 0 until the next round: -1 beat answers 7.
        // Without the 8 such a value could be mistaken for the -1 that means stopped.
        t_sliceFloats[0] = running ? float(x + 8.0) : -1.0f;
        length = 4;
        return t_sliceFloats;
    case LoopFractionData:
        // With a loop of 2..6 and a position of 1.5, inLoop is 5.5 and the fraction (5.5 - 2) / 4
        // = 0.875. A stopped or empty loop answers -1.
        t_sliceFloats[0] = running && loopLength > 0.0 ? float((inLoop - playing.loopStart) / loopLength) : -1.0f;
        length = 4;
        return t_sliceFloats;
    case StepInFlightData:
        // A step index means something only within its own pattern, so it is given just when the
        // playing variation is also the one edited.
        t_sliceInts[0] = running && m_shownPlay.load(std::memory_order_relaxed) == editVariation()
                             ? m_shownInFlight.load(std::memory_order_relaxed)
                             : -1;
        length = 4;
        return t_sliceInts;
    case LoopRangeData: {
        const SliceSeqPattern& e = m_bank.latest(editVariation()).image;
        t_sliceFloats[0] = e.loopStart / 16.0f;
        t_sliceFloats[1] = e.loopEnd / 16.0f;
        length = 8;
        return t_sliceFloats;
    }
    default:
        break;
    }
    if (isDataCode(id, "tran"))
        return getData(TransportData, length);
    if (isDataCode(id, "trig")) {
        t_sliceInts[0] = BaseKey;
        length = 4;
        return t_sliceInts;
    }
    if (isDataCode(id, "patt")) {
        t_sliceInts[0] = m_shownPlay.load(std::memory_order_relaxed);
        length = 4;
        return t_sliceInts;
    }
    if (isDataCode(id, "beat")) {
        // The 4 added takes positions just below 0 to the right beat: -1 gives beat 3, 5.5 gives
        // beat 1. While stopped the last beat stands.
        if (running)
            m_beat = int32_t(std::fmod(x + 4.0, 4.0));
        length = 4;
        return &m_beat;
    }
    if (isDataCode(id, "curp")) {
        if (!running)
            return nullptr;
        t_sliceFloats[0] = float(x - playing.loopStart);
        length = 4;
        return t_sliceFloats;
    }
    if (isDataCode(id, "lpfr")) {
        if (!running)
            return nullptr;
        // Samples left until the loop end. With the end at 4, a position of 3 and 24000 samples
        // per beat, 24000.
        t_sliceInts[0] =
            int32_t((playing.loopEnd - inLoop) * m_shownSamplesPerBeat.load(std::memory_order_relaxed));
        length = 4;
        return t_sliceInts;
    }
    if (isDataCode(id, "CADi")) {
        static const int32_t layout[5] = {5, 4, 1, 3, 1};
        length = int(sizeof layout);
        return layout;
    }
    if (isDataCode(id, "CADs")) {
        std::fill(std::begin(t_sliceInts), std::begin(t_sliceInts) + 3, 0);
        if (running && loopLength > 0.0) {
            // Sixteenths into the loop, split below into bar, beat and sixteenth, each counted
            // from 1. Position 5.5 in a loop of 8 beats gives c = 22, so bar 2, beat 2, sixteenth
            // 3. Bars have 4 beats here whatever the song's metre; a stopped loop answers zeros.
            const int c = int(std::fmod(x + loopLength, loopLength) * 4.0) & 63;
            t_sliceInts[0] = c / 16 + 1;
            t_sliceInts[1] = (c / 4 & 3) + 1;
            t_sliceInts[2] = (c & 3) + 1;
        }
        length = 12;
        return t_sliceInts;
    }
    if (isDataCode(id, "grve")) {
        // The groove curve as the steps are played, one value a sixteenth.
        const auto mode = SequencerGroove(
            std::clamp(sliceSeqTable().stepOf(GrooveMode, getParameter(GrooveMode)), 0, SequencerGrooveCount - 1));
        // A local copy, because m_masterGroove is filled and read by the audio side. The settings
        // likewise come from the stored parameters.
        float master[MasterGrooveSteps];
        const bool hasMaster = mode == SequencerGroove::Master && k7MasterGroove(patch(), master);
        const qvStreamInfo* info = streamInfo();
        const double bar = foldBarBeats(info ? info->getBeatsPerBar() : 4.0);
        const float depth = grooveDepthSetting();
        for (int i = 0; i < MasterGrooveSteps; ++i)
            t_sliceFloats[i] = grooveOffset(0.25 * i, mode, bar, hasMaster ? master : nullptr, nullptr) * depth;
        length = int(sizeof t_sliceFloats);
        return t_sliceFloats;
    }
    return K7MidiSequencer::getData(id, length);
}

// Copies the edited variation into m_view for drawing. It is assembled in a local View and
// assigned at the end, so entries past the count keep their defaults and do not show steps removed
// earlier.
void SliceSequencer::buildView()
{
    const SliceSeqPattern& p = m_bank.latest(editVariation()).image;
    const auto shown = ShownParameter(std::clamp(sliceSeqTable().stepOf(ViewParam, getParameter(ViewParam)), 0, 5));
    View v;
    v.count = p.count;
    v.loopEnd = p.loopEnd;
    v.loopStart = p.loopStart;
    for (int i = 0; i < p.count; ++i) {
        const SliceSeqStep& s = p.steps[i];
        // Slices count from 0, so the highest number in use plus 1 is how many rows the view
        // needs.
        v.slices = std::max(v.slices, s.slice + 1);
        v.start[i] = s.start;
        v.width[i] = 0.25f;
        v.slice[i] = s.slice;
        float value = s.level;
        switch (shown) {
        case ShownParameter::Level:
            break;
        case ShownParameter::Pitch:
            value = (s.pitch + 1.0f) * 0.5f;
            break;
        case ShownParameter::Filter:
            value = s.filter;
            break;
        case ShownParameter::Decay:
            value = s.decay;
            break;
        case ShownParameter::Pan:
            value = (s.pan + 1.0f) * 0.5f;
            break;
        case ShownParameter::Reverse:
            value = s.reversed() ? 1.0f : 0.0f;
            break;
        }
        // Shown in hundredths, after the bipolar values were brought to 0..1: a pan of -0.5
        // becomes 0.25 and shows as 25.
        v.shown[i] = int32_t(value * 100.0f);
        v.flags[i] = s.muted() ? 1 : 0;
    }
    m_view = v;
}

void SliceSequencer::idle()
{
    // Runs before the notices are taken, so that the view notice raised by a recorded hit is
    // served in this same call.
    takeRecorded();
    const uint32_t notices = takeNotices();
    if (notices & SliceViewNotice) {
        buildView();
        notify(qvObserver::ModuleEvent, int(qvFourCC("vwpt")), 0.0f);
        notify(qvObserver::ModuleEvent, int(qvFourCC("rand")), 0.0f);
    }
    if (notices & SliceStepNotice)
        notify(qvObserver::ModuleEvent, int(qvFourCC("crev")), 0.0f);
    if (notices & SliceTransportNotice)
        notify(qvObserver::ModuleEvent, int(qvFourCC("tran")), 0.0f);
    // setParameter takes 0..1, hence the division by Variations - 1, the inverse of the step that
    // editVariation reads back.
    if (notices & SliceVariationNotice) {
        // Key follow: the variation a key picked becomes the one edited.
        if (getParameter(KeyFollow) > 0.5f)
            setParameter(ViewVari, float(m_shownPlay.load(std::memory_order_relaxed)) / float(Variations - 1));
        notify(qvObserver::ModuleEvent, int(qvFourCC("patt")), 0.0f);
    }
    K7MidiSequencer::idle();
}

// ---------------------------------------------------------------------------
// Audio thread

void SliceSequencer::takePatterns()
{
    // One bit for each variation that changed. The queued marker holds a step index of the old
    // pattern, so a change to the playing one needs a fresh search.
    const uint32_t taken = m_bank.adopt();
    if (running() && (taken & (1u << m_play)))
        relocate();
}

// The order decides what a batch of requests does. Patterns come first so that the rest act on the
// newest ones. Reset and stop come before play, so a play in the same batch survives them; release
// comes after play and is then ignored, since m_fromHost is set.
void SliceSequencer::handleRequests(uint32_t requests)
{
    takePatterns();
    if (requests & GrooveRequest)
        m_hasMasterGroove = m_grooveMode == SequencerGroove::Master && k7MasterGroove(patch(), m_masterGroove);
    if (requests & HostResetRequest) {
        // A stop still pending is carried out here, and the pending trigger, release and
        // relocation are dropped, so nothing asked for before the reset starts up after it.
        if (m_stopPending || running())
            stopPlaying();
        m_pendingTrigger.store(-1, std::memory_order_relaxed);
        m_pendingRelease.store(-1, std::memory_order_relaxed);
        m_relocateWanted = false;
        if (m_fromHost) {
            m_fromHost = false;
            recomputeState();
        }
    }
    if (requests & StopRequest) {
        m_fromHost = false;
        stopPlaying();
    }
    if (requests & DropKeysRequest)
        m_held.clear();
    if (requests & PlayRequest) {
        // A loop started this way hangs on no key: m_held is emptied and, with m_fromHost set,
        // variationKey adds none to it. Key releases cannot end it; a stop request does.
        m_held.clear();
        m_pendingTrigger.store(m_edit, std::memory_order_relaxed);
        m_fromHost = true;
        recomputeState();
    }
    if ((requests & ReleaseRequest) && !m_fromHost)
        m_pendingRelease.store(m_lastTrigger, std::memory_order_relaxed);
    if (requests & PatchResetRequest) {
        if (m_held.count > 0)
            m_stopOnRelease = true;
        stopPlaying();
    }
    publishShown();
}

void SliceSequencer::scheduleBlock(const K7MidiBlock&)
{
    // Comes before the pending actions, so a trigger starts on the pattern as last edited.
    takePatterns();
    runPendingActions();
}

// Carries out at the block start what was only noted before. The stop comes before the trigger, so
// that both in one block end with the loop playing. Each exchange with -1 takes a pending number
// once and leaves the slot empty.
void SliceSequencer::runPendingActions()
{
    if (running() && m_relocateWanted) {
        m_relocateWanted = false;
        // The rates are renewed first because relocate queues the next step in samples worked out
        // from them.
        refreshRates();
        m_x = syncStart(false, false);
        relocate();
    }
    if (m_stopPending)
        stopPlaying();
    const int p = m_pendingTrigger.exchange(-1, std::memory_order_relaxed);
    if (p >= 0 && p < Variations) {
        // Built as a real key event so that a trigger takes the same path as a played key, with
        // its recording, key follow and sync. m_lastTrigger then tells a later ReleaseRequest
        // which key to let go.
        const uint8_t on[32] = {0x90, uint8_t(BaseKey + p), uint8_t(m_triggerVelocity)};
        keyboard(on);
        m_lastTrigger = p;
    }
    const int q = m_pendingRelease.exchange(-1, std::memory_order_relaxed);
    if (q >= 0 && q < Variations) {
        const uint8_t off[32] = {0x80, uint8_t(BaseKey + q), 0};
        keyboard(off);
    }
    const int a = m_pendingAudition.exchange(-1, std::memory_order_relaxed);
    if (a >= 0)
        audition(a);
}

void SliceSequencer::blockEnded(int)
{
    if (!running())
        m_runningShown = false;
}

void SliceSequencer::advance(double beats)
{
    // The first advance after a start tells the editor that the loop now moves. blockEnded clears
    // the flag once stopped, so the next start is told again.
    if (!m_runningShown) {
        m_runningShown = true;
        raise(SliceTransportNotice);
    }
    m_x += beats;
    const SlicePattern& p = m_bank.playing(m_play);
    // Wraps only while no step is queued. Otherwise emitDueEvent takes the length off when it
    // picks the next step, and wrapping here too would remove it twice.
    if (m_waiting && m_x >= p.image.loopEnd && !p.silent())
        m_x -= p.loopLength();
}

void SliceSequencer::hostStopped()
{
    m_fromHost = false;
}

void SliceSequencer::resyncToSong()
{
    m_x = syncStart(false, false);
    relocate();
}

bool SliceSequencer::handleMidi(const uint8_t* event)
{
    // A key may start the loop or switch variation at once, so it should find the latest patterns
    // and not those of the block start.
    takePatterns();
    if (!active())
        return send(event);
    return keyboard(event);
}

// Answers true for an event it keeps and otherwise what send answers. Keys below BaseKey are
// swallowed, the next twelve pick a variation, and those above hold and transpose the loop or, in
// PlaySlices, pass through as slices. While recording, recordKey gets notes first.
bool SliceSequencer::keyboard(const uint8_t* event)
{
    const uint8_t status = event[0];
    const uint8_t kind = status & 0xF0;
    const bool engineNote = status == uint8_t(K7MidiKind::Note);
    const bool noteOn = (kind == 0x90 || engineNote) && event[2] > 0;
    const bool noteOff = kind == 0x80 || ((kind == 0x90 || engineNote) && event[2] == 0);
    if ((noteOn || noteOff) && m_recordingOn.load(std::memory_order_relaxed)
        && recordKey(event[1] & 0x7F, noteOn ? event[2] : 0))
        return true;
    if (noteOn) {
        int offset = 0;
        if (engineNote) {
            int32_t word = 0;
            std::memcpy(&word, event + 4, 4);
            // The low byte is a signed shift: 254 reads as -2.
            offset = int8_t(word & 0xFF);
        }
        const int key = event[1] & 0x7F;
        const int shifted = key + offset;
        // Kept for each key so that the release works out the same shifted key as the press did.
        // The release does not read a shift from its own event.
        m_keyOffset[key] = uint8_t(offset);
        if (shifted < BaseKey)
            return true;
        if (shifted < BaseKey + 12) {
            // A note-on on the second MIDI channel switches the variation without moving the
            // position.
            variationKey(shifted, event[2], status == 0x91);
            return true;
        }
        if (m_keyMode == KeyMode::PlaySlices)
            return send(event);
        m_held.add(shifted);
        // The key 24 above BaseKey plays the loop untransposed. emitDueEvent adds the value only
        // in TransposeLoop mode.
        m_transpose = shifted - BaseKey - 24;
        if (!running())
            start(syncStart(true, false));
        // A new key cancels the stop that a release earlier in the same block asked for, so
        // changing keys does not break the loop. running is asked again because start stops at
        // once on a silent pattern.
        if (running())
            m_stopPending = false;
        return true;
    }
    if (noteOff) {
        const int key = event[1] & 0x7F;
        const int shifted = key + int8_t(m_keyOffset[key]);
        if (shifted < BaseKey)
            return true;
        if (m_keyMode == KeyMode::PlaySlices && shifted >= BaseKey + 12)
            return send(event);
        m_held.remove(shifted);
        // Only noted here and carried out by runPendingActions at the next block, which leaves
        // time for another key to take over. A loop started by the host ignores it, as does a
        // latched one unless m_stopOnRelease is set.
        if (m_held.count == 0 && !m_fromHost && (!m_latch || m_stopOnRelease))
            m_stopPending = true;
        return true;
    }
    if (status == uint8_t(K7MidiKind::Pitch))
        return send(event);
    // The loop stops, and the event is still sent on below so that the receiver ends its own notes
    // too.
    if (endsAllNotes(event))
        stopPlaying();
    return send(event);
}

void SliceSequencer::variationKey(int key, int velocity, bool keep)
{
    const int old = m_play;
    m_play = key - BaseKey;
    // Sets the edit target at once, so a hit recorded in this block finds the new variation. The
    // stored ViewVari follows later, in idle.
    if (m_keyFollow)
        m_edit = m_play;
    raise(SliceVariationNotice);
    if (!m_fromHost)
        m_held.add(key);
    m_triggerVelocity = velocity;
    // Picking the variation that already plays moves nothing; it only adds the key to those
    // holding the loop.
    if (running() && m_play != old) {
        m_x = syncStart(false, keep);
        relocate();
    } else if (!running()) {
        start(syncStart(true, false));
    }
    if (running())
        m_stopPending = false;
}

// running has to be set before relocate, because scheduleStep queues nothing while stopped. With a
// silent pattern relocate stops again, so callers must check running afterwards.
void SliceSequencer::start(double x)
{
    setRunning(true);
    announcePlaying(true);
    m_x = x;
    announceStartAt(x);
    relocate();
}

// With keep the position stays as it is, or is 0 on a restart. Without it the sync mode sets it
// from the song and the loop of the playing variation, so m_play must be set before the call.
double SliceSequencer::syncStart(bool restart, bool keep) const
{
    if (keep)
        return restart ? 0.0 : m_x;
    const SlicePattern& p = m_bank.playing(m_play);
    return songSyncedPosition(m_sync, p.image.loopStart, p.loopLength(), m_x, restart);
}

double SliceSequencer::quantised(double beats) const
{
    // Depth scales the way to the grid: an offset of -0.1 at depth 0.5 moves a step from 1.1 to
    // 1.05.
    return beats + double(offsetToGrid(float(beats), float(m_quantiseGrid))) * m_quantiseDepth;
}

double SliceSequencer::grooveAt(double beats) const
{
    const float* master = m_hasMasterGroove ? m_masterGroove : nullptr;
    // Only Random mode gets a generator, the thread's own; the other modes get null.
    K7Rand15* random = m_grooveMode == SequencerGroove::Random ? &k7ThreadRandom() : nullptr;
    return double(grooveOffset(beats, m_grooveMode, rates().bar, master, random)) * m_grooveDepth;
}

float SliceSequencer::accentAt(double) const
{
    // The patch keeps no accent table: every step plays at full accent.
    return 1.0f;
}

void SliceSequencer::relocate()
{
    const SlicePattern& p = m_bank.playing(m_play);
    // Has to come first: past it the length is at least 0.01, so the divisions below are sound and
    // each wrap moves the position.
    if (p.silent()) {
        stopPlaying();
        return;
    }
    // Removes the marker queued before, so that a single step is in flight. Two markers would each
    // schedule a successor and play the loop double.
    queueControl(K7QueueCommand::Clear);
    const double length = p.loopLength();
    const double s = p.image.loopStart;
    const double end = p.image.loopEnd;
    // Wrapped arithmetically: a far position takes one step, not a loop.
    if (s - SequencerStepTolerance > m_x)
        m_x += std::ceil((s - SequencerStepTolerance - m_x) / length) * length;
    // Takes off as many whole rounds as needed: in a loop of 0..4, 9.5 loses (1 + 1) x 4 and
    // becomes 1.5. A position exactly on the end becomes the start.
    if (m_x >= end)
        m_x -= (std::floor((m_x - end) / length) + 1.0) * length;
    // Looks for the first step not yet behind the position, by its quantised time as that is when
    // it sounds. The tolerance keeps a step that lies right at the position.
    int next = -1;
    for (int i = 0; i < p.image.count; ++i) {
        const double t = quantised(p.image.steps[i].start);
        if (m_x - SequencerStepTolerance < t && t < end) {
            next = i;
            break;
        }
    }
    // Nothing is left in this round, so the position goes back by one length to put the loop's
    // first step ahead. In a loop of 0..4 with steps at 0 and 1, position 3 becomes -1 and step 0
    // is one beat away.
    if (next < 0) {
        if (m_x >= 0.0) {
            if (p.loopStartIndex >= 0)
                m_x -= length;
            next = p.loopStartIndex;
        }
    }
    scheduleStep(next);
}

void SliceSequencer::scheduleStep(int b)
{
    if (!running())
        return;
    const SlicePattern& p = m_bank.playing(m_play);
    if (p.silent()) {
        stopPlaying();
        return;
    }
    // Without a step to queue the loop still runs: m_waiting makes advance wrap the position until
    // an edit brings a step in.
    if (b < 0 || b >= p.image.count) {
        m_waiting = true;
        return;
    }
    m_waiting = false;
    m_inFlight = b;
    // The groove is taken at the quantised time, not at the stored start. Reversed steps in
    // emitDueEvent time themselves in the same order.
    double t = quantised(p.image.steps[b].start);
    t += grooveAt(t);
    // Not a sounding note but a placeholder in the queue: id carries the step and carried the
    // variation. emitDueEvent builds the real note when it falls due, from the pattern as it is by
    // then.
    K7NoteEvent marker;
    marker.note.key = 0;
    marker.note.velocity = uint8_t(std::clamp(int(accentAt(m_x) * 127.0f), 0, 127));
    // Samples from now: a step at 1.0 seen from 0.5, at 24000 samples per beat, is due in 12000.
    // The 1e-3 keeps a product rounded just below a whole number from losing a sample.
    marker.due = int(std::floor((t - m_x) * rates().samplesPerBeat + 1e-3));
    marker.id = b;
    marker.carried = m_play;
    enqueue(marker);
}

// Turns a due marker into the step's note and queues the next step. Other kinds of event go to the
// base class. A muted or erased step makes no sound but still passes the chain on, else the loop
// would end there.
void SliceSequencer::emitDueEvent(const uint8_t* event, int position)
{
    if (event[0] != uint8_t(K7MidiKind::Note)) {
        K7MidiSequencer::emitDueEvent(event, position);
        return;
    }
    K7NoteEvent marker;
    std::memcpy(&marker, event, sizeof marker);
    const int b = marker.id;
    // Looked up by the variation stored in the marker, with the index checked again, as the
    // pattern may have become shorter since the step was queued.
    const SlicePattern& p = m_bank.playing(marker.carried);
    if (b < 0 || b >= p.image.count)
        return;
    m_inFlight = b;
    const SliceSeqStep& step = p.image.steps[b];
    const int key = step.slice + FirstSliceKey;
    // The step is silenced now but removed later: only the control thread edits patterns, so its
    // start and slice go into the queue that takeRecorded empties.
    const bool erased = m_erasing && m_recordingOn.load(std::memory_order_relaxed) && marker.carried == m_edit;
    if (erased) {
        RecordedHit hit;
        hit.start = step.start;
        hit.slice = step.slice;
        hit.erase = true;
        m_recorded.tryPush(hit);
        SlicePause::pass(SlicePausePoint::HitRecorded, this);
    }
    // A slice past the key range has no key to sound on.
    if (!erased && !step.muted() && key >= 0 && key <= 127) {
        // Full accent with the default level 0.78 gives int(127 x 0.78) = 99. A product that falls
        // below 1 makes a note-off instead of a note.
        const int velocity = std::min(127, int(marker.note.velocity * step.level));
        if (velocity <= 0) {
            const K7EngineEvent off(0x80, uint8_t(key), kSliceOffVelocity);
            send(off.bytes);
        } else {
            K7ParamNoteEvent note;
            note.note.key = uint8_t(key);
            note.note.velocity = uint8_t(velocity);
            note.note.pitchOffset = float(int(step.pitch * 24.0f + 0.5f))
                                    + (m_keyMode == KeyMode::TransposeLoop ? float(m_transpose) : 0.0f);
            note.note.gain = 1.0f;
            note.note.oneShot = 1;
            note.pan = (step.pan + 1.0f) * 0.5f;
            note.filter = step.filter;
            note.decay = step.decay;
            if (step.reversed()) {
                // Played backwards over the time to the next step, both as
                // the player times them.
                const bool last = b + 1 >= p.image.count;
                // The last step is followed by step 0 placed behind the loop end: with step 0 at 0
                // and the end at 4, a last step at 3.5 gets 0.5 beat.
                const double nextStart = last ? double(p.image.steps[0].start) + p.image.loopEnd
                                              : double(p.image.steps[b + 1].start);
                double here = quantised(step.start);
                here += grooveAt(here);
                double there = quantised(nextStart);
                there += grooveAt(there);
                // Holds a span in beats here. Quantising and groove can bring the next step to
                // before this one, so the span is kept from going below 0.
                note.lateness = float(std::max(there - here, 0.0));
            }
            const float one = 1.0f;
            // Copies the bits of 1.0f as they are, without converting the number to the member's
            // type.
            std::memcpy(&note.zeroWord, &one, sizeof one);
            if (sendGuarded(float(position / double(rates().sampleRate)), b, key,
                            reinterpret_cast<const uint8_t*>(&note), uint8_t(key), Restrike::Yes)
                == RetriggerGuard::SameAgain)
                k7DebugPrint(128, "SliceSeq: double trigger detected and blocked [ patt %d, eve %d ]",
                             marker.carried, b);
        }
    }
    // The next step comes from m_play and not from the marker, so the chain goes on in the
    // variation now playing.
    if (running()) {
        const SlicePattern& now = m_bank.playing(m_play);
        int next = b + 1;
        if (next >= now.image.count || now.image.loopEnd <= now.image.steps[next].start) {
            // The wrap happens as soon as the last step has sounded, so the position may lie below
            // the loop start: after a step at 3 in a loop of 0..4 it is -1, and a step at 0 is due
            // one beat later.
            m_x -= now.loopLength();
            next = now.loopStartIndex;
        }
        scheduleStep(next);
        raise(SliceStepNotice);
    }
}

// Also works when already stopped, where it still silences notes and renews the shown state but
// announces nothing. The guard starts afresh so that the first note of the next start is not
// compared with the last one of this.
void SliceSequencer::stopPlaying()
{
    m_stopPending = false;
    if (running()) {
        setRunning(false);
        announcePlaying(false);
    }
    guard() = RetriggerGuard();
    silence();
    m_inFlight = -1;
    m_waiting = false;
    raise(SliceStepNotice);
    recomputeState();
    publishShown();
}

void SliceSequencer::recomputeState()
{
    // 2 when latched, 1 when started by the host, else 0. The latch wins when both hold.
    m_shownState.store(m_latch ? 2 : m_fromHost ? 1 : 0, std::memory_order_relaxed);
    raise(SliceTransportNotice);
}

// Copies the playing state into atomics for getData. Each is stored on its own, so a reader may
// see values from two different calls side by side; they are for display and must not steer the
// playing.
void SliceSequencer::publishShown()
{
    m_shownRunning.store(running(), std::memory_order_relaxed);
    m_shownIndicator.store(running() && m_runningShown, std::memory_order_relaxed);
    m_shownPlay.store(m_play, std::memory_order_relaxed);
    m_shownInFlight.store(running() ? m_inFlight : -1, std::memory_order_relaxed);
    m_shownX.store(m_x, std::memory_order_relaxed);
    m_shownSamplesPerBeat.store(rates().samplesPerBeat, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Audio thread: recording and auditions

bool SliceSequencer::recordKey(int key, int velocity)
{
    // Keys below the slices keep picking variations.
    if (key < kSliceEraseKey)
        return false;
    // Press and release only switch the erasing state, which lasts while the key is held.
    if (key == kSliceEraseKey) {
        m_erasing = velocity > 0;
        return true;
    }
    // Releases are swallowed, since the hit was sounded as a one-shot note and needs no note-off.
    if (velocity <= 0)
        return true;
    if (!running())
        start(syncStart(true, false));
    const SlicePattern& e = m_bank.playing(m_edit);
    // After the loop's last step the position already counts towards the
    // next round (below the loop start): the hit belongs where it is heard.
    double x = m_x;
    if (x < e.image.loopStart && !e.silent())
        x += e.loopLength();
    RecordedHit hit;
    // Kept 0.05 before the loop end, since refresh counts later steps as past the loop: with the
    // end at 4, a hit at 3.98 is stored at 3.95.
    hit.start = float(std::clamp(x, 0.0, std::max(double(e.image.loopEnd) - 0.05, 0.0)));
    hit.slice = key - FirstSliceKey;
    m_recorded.tryPush(hit);
    SlicePause::pass(SlicePausePoint::HitRecorded, this);
    // Sounds the hit now. The step itself enters the pattern only when idle runs takeRecorded.
    audition(hit.slice);
    return true;
}

void SliceSequencer::audition(int sliceIndex)
{
    // An audition borrows the template's values, so a step's own pitch, pan or filter is not
    // heard. The note is sent directly and does not disturb the queued marker.
    const SliceSeqStep s = slice::templateStep(0.0f, sliceIndex);
    const int key = sliceIndex + FirstSliceKey;
    if (key < 0 || key > 127)
        return;
    K7ParamNoteEvent note;
    note.note.key = uint8_t(key);
    note.note.velocity = uint8_t(std::clamp(int(s.level * 127.0f), 1, 127));
    note.note.pitchOffset = float(int(s.pitch * 24.0f + 0.5f));
    note.note.gain = 1.0f;
    note.note.oneShot = 1;
    note.pan = (s.pan + 1.0f) * 0.5f;
    note.filter = s.filter;
    note.decay = s.decay;
    const float one = 1.0f;
    std::memcpy(&note.zeroWord, &one, sizeof one);
    send(reinterpret_cast<const uint8_t*>(&note));
}

// ---------------------------------------------------------------------------
// Control thread: editing

void SliceSequencer::parameterStored(int index, float)
{
    // Recorded hits are snapped only once an edit grid has been stored; until then takeRecorded
    // keeps them as played.
    if (index == AutoGrid)
        m_gridSet = true;
}

float SliceSequencer::defaultLevel() const
{
    int32_t value = 0;
    // A default velocity of 100 gives a level of about 0.787; without one, new steps get 1.0.
    return k7DefaultVelocity(patch(), value) ? float(value) / 127.0f : 1.0f;
}

double SliceSequencer::editGrid() const
{
    return kSliceEditGrids[std::clamp(sliceSeqTable().stepOf(AutoGrid, getParameter(AutoGrid)), 0, 6)];
}

double SliceSequencer::barLength() const
{
    const qvStreamInfo* info = streamInfo();
    return foldBarBeats(info ? info->getBeatsPerBar() : 4.0);
}

// Runs an edit on a copy of the variation with the undo history around it. The copy is published
// only when edit answers true, so an edit that changed nothing must answer false. Callers take a
// new serial first when the edit stands on its own; the moves of one drag share theirs.
template <class Edit>
bool SliceSequencer::recorded(int variation, Edit&& edit)
{
    SequencerEditHistory& history = m_editing->history;
    return history.record(
        variation,
        [&](void* out) { std::memcpy(out, &m_bank.latest(variation).image, sizeof(SliceSeqPattern)); },
        [&] {
            SliceSeqPattern p = m_bank.latest(variation).image;
            const bool changed = edit(p);
            if (changed)
                setPattern(variation, p);
            return changed;
        });
}

bool SliceSequencer::canUndoEdit() const
{
    return m_editing->history.canUndo(editVariation());
}

bool SliceSequencer::canRedoEdit() const
{
    return m_editing->history.canRedo(editVariation());
}

bool SliceSequencer::undoEdit()
{
    const int e = editVariation();
    SliceSeqPattern p;
    if (!m_editing->history.undo(e, &p))
        return false;
    // The pattern is no longer a result of the current run, so the next randomisation takes it as
    // a new base.
    m_editing->randomBase = false;
    setPattern(e, p);
    return true;
}

bool SliceSequencer::redoEdit()
{
    const int e = editVariation();
    SliceSeqPattern p;
    if (!m_editing->history.redo(e, &p))
        return false;
    m_editing->randomBase = false;
    setPattern(e, p);
    return true;
}

void SliceSequencer::setUndoClock(double (*clock)())
{
    m_editing->history.setClock(clock);
}

// Walks through the ring of randomised patterns, which is separate from the undo history, and
// records no undo step. At either end of the ring nothing moves. The base of the run stays, so a
// further randomisation still starts from it.
void SliceSequencer::stepHistory(bool forward)
{
    const int e = editVariation();
    SliceSeqPattern p;
    const bool moved = forward ? m_editing->variations.forward(&p) : m_editing->variations.back(&p);
    if (moved)
        setPattern(e, p);
}

// Applies one editor message to the edited variation. Indexes are checked against the latest
// pattern, as recording may have changed it since the editor drew it, and floats must be finite
// before they become integers or positions.
bool SliceSequencer::gesture(const Gesture& g)
{
    Editing& ed = *m_editing;
    const int e = editVariation();
    const double grid = editGrid();
    const auto valid = [&](int index) { return index >= 0 && index < m_bank.latest(e).image.count; };
    switch (g.op) {
    case Gesture::BeginDrag:
        ed.history.nextSerial();
        ed.dragged = g.a;
        if (valid(g.a)) {
            ed.dragStart = m_bank.latest(e).image.steps[g.a].start;
            ed.dragSlice = m_bank.latest(e).image.steps[g.a].slice;
        }
        return true;
    case Gesture::Drag:
        ed.gesture = true;
        if (!valid(g.a) || !std::isfinite(g.b) || !std::isfinite(g.c))
            return false;
        return recorded(e, [&](SliceSeqPattern& p) {
            SliceSeqStep& s = p.steps[g.a];
            s.slice = int32_t(g.c);
            // 15.95 is the longest loop less the 0.05 margin, so a dragged step can still lie
            // within a loop of 16 beats.
            double start = std::clamp(double(ed.dragStart) + g.b, 0.0, 15.95);
            if (!(g.d & Gesture::Unsnapped))
                start = slice::snapToGrid(start, grid);
            // Moving a step to another slice should not shift it in time. On a 0.25 grid a step at
            // 1.1 would snap to 1.0; that is within 0.125, so it returns to 1.1.
            if (s.slice != ed.dragSlice && std::fabs(start - ed.dragStart) <= std::max(grid / 2.0, 0.1))
                start = ed.dragStart;
            s.start = float(start);
            // The steps must be in start order before publishing. Sorting may give the dragged
            // step a new index, which is kept here.
            ed.dragged = slice::sortSteps(p, g.a);
            return true;
        });
    case Gesture::SetValue: {
        // The first change of a gesture takes a new serial and the following ones share it until
        // EndGesture.
        if (!ed.gesture) {
            ed.history.nextSerial();
            ed.gesture = true;
        }
        const int shownStep = sliceSeqTable().stepOf(ViewParam, getParameter(ViewParam));
        const auto shown = slice::StepValue(std::clamp(shownStep, 0, 5));
        const float level = defaultLevel();
        return recorded(e, [&](SliceSeqPattern& p) {
            return slice::setStepValue(p, g.a, g.b, std::isfinite(g.c) ? int(g.c) : 0, shown, ed.previousInput,
                                       level);
        });
    }
    case Gesture::Insert: {
        ed.history.nextSerial();
        const float level = defaultLevel();
        return recorded(e, [&](SliceSeqPattern& p) {
            return std::isfinite(g.c) && slice::insertStep(p, g.b, int(g.c), grid, level);
        });
    }
    case Gesture::Delete:
        ed.history.nextSerial();
        return recorded(e, [&](SliceSeqPattern& p) { return slice::deleteStep(p, g.a); });
    case Gesture::AuditionStep:
        if (!valid(g.a))
            return false;
        // Handed over as a pending number because notes are sent on the audio thread;
        // runPendingActions sounds it at the next block.
        m_pendingAudition.store(m_bank.latest(e).image.steps[g.a].slice, std::memory_order_relaxed);
        return true;
    case Gesture::AuditionSlice:
        if (g.a < 0 || g.a + FirstSliceKey > 127)
            return false;
        m_pendingAudition.store(g.a, std::memory_order_relaxed);
        return true;
    case Gesture::Reset: {
        if (g.a == 0)
            return handleData(RestoreData, nullptr, 0);
        // 3..8: level, decay, filter, pitch, pan, reverse.
        constexpr slice::StepValue kOne[6] = {slice::StepValue::Level, slice::StepValue::Decay,
                                              slice::StepValue::Filter, slice::StepValue::Pitch,
                                              slice::StepValue::Pan, slice::StepValue::Reverse};
        const float level = defaultLevel();
        // 1 resets every value and 3 to 8 a single one. The codes run in another order than
        // StepValue, hence the lookup: 5 takes entry 2, the filter.
        if (g.a == 1 || (g.a >= 3 && g.a <= 8)) {
            return recorded(e, [&](SliceSeqPattern& p) {
                slice::resetStepValues(p, g.a == 1 ? -1 : int(kOne[g.a - 3]), level);
                return true;
            });
        }
        if (g.a == 9) {
            const bool doubled = recorded(e, [&](SliceSeqPattern& p) { return slice::doubleLoop(p); });
            if (doubled)
                zoomToFit();
            return doubled;
        }
        return false;
    }
    case Gesture::ToggleMute:
        if (!valid(g.a))
            return false;
        return recorded(e, [&](SliceSeqPattern& p) {
            p.steps[g.a].flags ^= SliceSeqStep::Muted;
            return true;
        });
    case Gesture::LoopStart:
    case Gesture::LoopEnd: {
        if (!std::isfinite(g.b))
            return false;
        SliceSeqPattern p = m_bank.latest(e).image;
        // The handle position is a fraction of 16 beats, the inverse of LoopRangeData: 0.25 is
        // beat 4. The clamps below stop either end at the other, and equal ends make a loop that
        // is silent.
        const float at = g.b * 16.0f;
        if (g.op == Gesture::LoopStart)
            p.loopStart = std::clamp(at, 0.0f, p.loopEnd);
        else
            p.loopEnd = std::clamp(at, p.loopStart, SliceSeqPattern::MaxLoopEnd);
        setPattern(e, p);
        return true;
    }
    case Gesture::EndGesture:
        ed.gesture = false;
        return true;
    default:
        return false;
    }
}

// The data is two floats, the slice number and its start in beats. Each variation is changed on
// its own copy, and the answer is true even when none of them changed.
bool SliceSequencer::editedEveryVariation(uint32_t code, const void* data, int length)
{
    if (!data || length < 8)
        return false;
    float values[2];
    std::memcpy(values, data, sizeof values);
    if (!std::isfinite(values[0]) || !std::isfinite(values[1]))
        return false;
    const int n = int(values[0]);
    for (int v = 0; v < Variations; ++v) {
        SliceSeqPattern p = m_bank.latest(v).image;
        const bool changed =
            code == qvFourCC("adds") ? slice::addSlice(p, n, values[1]) : slice::moveSlice(p, n, values[1]);
        if (changed)
            setPattern(v, p);
    }
    return true;
}

void SliceSequencer::takeRecorded()
{
    const int e = editVariation();
    bool any = false;
    // Everything queued is worked into one copy, so the hits gathered since the last idle form a
    // single undo step.
    SliceSeqPattern p = m_bank.latest(e).image;
    while (std::optional<RecordedHit> hit = m_recorded.tryPop()) {
        if (hit->erase) {
            for (int i = 0; i < p.count; ++i) {
                // Comparing floats exactly works because the hit carries the step's own start,
                // copied unchanged. If the step was moved meanwhile, nothing matches and nothing
                // is erased.
                if (p.steps[i].start == hit->start && p.steps[i].slice == hit->slice) {
                    slice::deleteStep(p, i);
                    any = true;
                    break;
                }
            }
            continue;
        }
        // A full pattern drops the hit, but the loop goes on to empty the queue and to serve later
        // erasures.
        if (p.count >= SliceSeqPattern::MaxSteps)
            continue;
        const double start = m_gridSet ? slice::snapToGrid(hit->start, editGrid()) : double(hit->start);
        SliceSeqStep s = slice::templateStep(float(start), hit->slice);
        s.level = defaultLevel();
        s.tag = hit->slice >= 0 && hit->slice < TagBytes ? m_tags[hit->slice] : 0;
        p.steps[p.count++] = s;
        // Sorted after each hit, as the new step was put at the end whatever its start.
        slice::sortSteps(p);
        any = true;
    }
    if (any) {
        m_editing->history.nextSerial();
        recorded(e, [&](SliceSeqPattern& out) {
            out = p;
            return true;
        });
    }
}

void SliceSequencer::zoomToFit()
{
    const double end = m_bank.latest(editVariation()).image.loopEnd;
    const double a = end > 0.0 ? 484.0 / (end * 600.0) : 0.0;
    // 4 beats give a = 0.2017 and a zoom of about 0.4. At 16 beats a reaches the constant and the
    // zoom its least value, 0.01. The test also keeps the root from getting a negative number.
    double zoom = a < 0.050416667 ? 0.01 : std::sqrt((a - 0.050416667) * 1.0530934);
    if (!(zoom >= 0.01))
        zoom = 0.01;
    setParameter(ViewZoom, float(std::min(zoom, 1.0)));
}

bool SliceSequencer::importRex(const char* path)
{
    content* manager = patch() ? patch()->contentManager() : nullptr;
    if (!path || !manager)
        return false;
    // The setting belongs to the shared content manager, so it is put back right after the load,
    // whether or not that succeeded.
    const bool whole = manager->renderRexWhole();
    // Each slice at its beat: the analysis then tags the slices as they lie.
    manager->setRenderRexWhole(false);
    K7ContentItem* item = manager->load(path, true, false);
    manager->setRenderRexWhole(whole);
    bool imported = false;
    // Null for a failed load as well as for another kind of content; both then end as not
    // imported.
    if (auto* rex = dynamic_cast<SampleREX*>(item)) {
        if (rex->slices && rex->sliceCount > 0 && rex->sliceCount <= SliceSeqPattern::MaxSteps) {
            std::vector<float> beats(std::size_t(rex->sliceCount));
            for (int i = 0; i < rex->sliceCount; ++i)
                beats[std::size_t(i)] = rex->slices[i].beat;
            // The tags are optional: without an analysis the list stays empty and the steps get
            // tag 0.
            std::vector<uint8_t> tags;
            if (const BeatAnalysis* analysis = BeatAnalysis::of(*rex)) {
                int count = 0;
                const BeatAnalysis::Slice* slices = analysis->slices(&count);
                for (int i = 0; slices && i < count; ++i)
                    tags.push_back(uint8_t(slices[i].classFlags & 0xFF));
            }
            slice::RexSlices in{beats.data(), rex->sliceCount, tags.data(), int(tags.size())};
            SliceSeqPattern p;
            uint8_t sliceTags[TagBytes] = {};
            if (slice::importRexSlices(in, p, sliceTags)) {
                std::memcpy(m_tags, sliceTags, TagBytes);
                setPattern(editVariation(), p);
                imported = true;
            }
        }
    }
    // Only the slice starts and tags are kept: the library can go.
    k7UnloadRexLibrary();
    // Released only after the slices and the analysis were read, since rex points to the same
    // item.
    if (item)
        item->release();
    if (imported)
        zoomToFit();
    else
        k7DebugPrint(K7DebugContentLoading, "SliceSequencer: \"%s\" gave no REX loop of 1 to 208 slices",
                     path);
    return imported;
}

bool SliceSequencer::importMidi(int id, const void* data, int length)
{
    std::unique_ptr<MidiTrackReader> reader;
    if (id == MidiImportPathData || id == MidiImportAllPathData) {
        const auto* path = static_cast<const char*>(data);
        // A path without a terminating zero within its length is refused, since the reader takes
        // it as a C string.
        if (!path || length <= 0 || !std::memchr(path, 0, std::size_t(length)))
            return false;
        reader = std::make_unique<MidiTrackReader>(path);
    } else {
        if (!data || length <= 0)
            return false;
        reader = std::make_unique<MidiTrackReader>(data, length);
    }
    reader->mergeTracks();
    Editing& ed = *m_editing;
    const bool merge = id == MidiMergeData;
    // The import works on copies of the tags and of the current tag. A file without notes thus
    // leaves the module as it was.
    uint8_t tags[TagBytes];
    std::memcpy(tags, m_tags, TagBytes);
    int32_t tag = ed.currentTag;
    slice::SliceMidiImport how;
    how.merge = merge;
    how.records = &ed.records;
    how.barLength = barLength();
    how.currentTag = &tag;
    how.sliceTags = tags;
    SliceSeqPattern p;
    if (!slice::importSliceMidi(*reader, how, p))
        return false;
    ed.currentTag = tag;
    // The records belong to one export, so they must not be applied to a later file that happens
    // to have the same number of notes.
    ed.records.clear();
    if (merge)
        std::memcpy(m_tags, tags, TagBytes);
    // A merge builds variation 0 and is then copied to all the others. The backups are set along
    // with the patterns, so RestoreData returns to the imported state.
    const int target = merge ? 0 : editVariation();
    const bool everyVariation = id == MidiImportAllData || id == MidiImportAllPathData || merge;
    setPattern(target, p);
    if (!merge)
        m_backup[target] = p;
    if (everyVariation) {
        for (int v = 0; v < Variations; ++v) {
            m_backup[v] = p;
            if (v != target)
                setPattern(v, p);
        }
    }
    zoomToFit();
    return true;
}

// Fills m_tags from the MIDI file the patch holds: the first controller 119 gives slice 0's tag,
// the second slice 1's, and so on. Without a file the tags stay as they are, and so do those past
// the last controller found.
void SliceSequencer::refreshTagsFromInstrument()
{
    K7Patch* p = patch();
    int length = 0;
    const void* file = p ? p->getData(int(qvFourCC("dmf2")), length) : nullptr;
    if (!file || length <= 0)
        return;
    MidiTrackReader reader(file, length);
    reader.mergeTracks();
    const MidiFileEvent* events = reader.events(0);
    int n = 0;
    for (int i = 0; events && i < reader.eventCount(0) && n < TagBytes; ++i)
        if ((events[i].status & 0xF0) == 0xB0 && events[i].data1 == 119)
            m_tags[n++] = events[i].data2;
}

const uint8_t* SliceSequencer::exportMidi(int& length)
{
    length = 0;
    // Comes before the writing, so that the exported controllers carry the instrument's tags.
    refreshTagsFromInstrument();
    Editing& ed = *m_editing;
    if (!ed.writer)
        ed.writer = std::make_unique<K7MidiFileWriter>(kSliceExportBytes);
    const qvStreamInfo* info = streamInfo();
    const double tempo = info ? info->getTempo() : 120.0;
    // Exports the variation shown as playing, which can differ from the edited one while the loop
    // runs.
    const SliceSeqPattern& p = m_bank.latest(m_shownPlay.load(std::memory_order_relaxed)).image;
    return slice::exportSliceMidi(*ed.writer, p, m_tags, tempo, length);
}
