/*
 * Plays a bank of multi-lane step patterns as drum notes in time with the host, and records played
 * keys back into them. The control thread publishes whole patterns and posts requests; the audio
 * thread adopts the newest patterns and keeps one queued event per active lane, where emitDueEvent
 * sends a step and calls schedule to queue the next. Whatever changes the playing pattern, its
 * loop, the mutes or the position goes through relocate, which rebuilds that queue. Recorded and
 * erased steps travel the other way through a queue to idle, which writes and publishes them, so
 * the audio thread itself does not write patterns.
 */
#include "step/PolyStepSequencer.h"

#include "step/StepExchange.h"
#include "step/StepGridEditor.h"

#include "K7Base/K7MidiFileWriter.h"
#include "K7Midi/MidiTiming.h"
#include "K7Midi/ParameterTable.h"
#include "K7Midi/PatternModels.h"

#include "K7Base/k7Debug.h"
#include "K7Engine/EngineParameterTypes.h"
#include "K7Engine/K7Patch.h"
#include "K7Base/k7Random.h"
#include "K7Engine/ParameterDescriptor.h"
#include "K7Engine/qvParameterType.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

QEL_PAUSE_HOOK_DEFINE(StepPausePoint);

using step::StepLane;
using step::StepRecord;
using step::StepSeqPattern;

namespace {

// The position and groove answers, one buffer per thread: the patch asks
// them from the audio thread while an editor may ask from its own.
thread_local float t_stepFloat;
thread_local int32_t t_stepInt;
thread_local float t_stepGroove[16];

using PSS = PolyStepSequencer;

// Besides the sequencers' shared requests (control thread -> next block):
// recording switched on or off.
constexpr uint32_t StepRecordingOnRequest = K7MidiSequencer::FirstOwnRequest;
// Requests are tested as bits of one word, so each needs a bit of its own above those the base
// class uses.
constexpr uint32_t StepRecordingOffRequest = K7MidiSequencer::FirstOwnRequest << 1;

// Notices (audio or control thread -> idle).
enum StepNotice : uint32_t {
    // Notices are bits too: stopPlaying raises two at once, and the same notice raised several
    // times before idle runs leads to one notification.
    StepTransportNotice = 1u << 0,
    StepLaneContentNotice = 1u << 1,
    StepDisplayNotice = 1u << 2,
};

// The order of the names is the numeric value: applyParameter casts the step straight to
// SequencerGroove, so names and enum must be changed together. The resolution, sync and note range
// lists are used the same way, as an index or a cast.
const qvParameterTypeString kStepGrooveType("Master|1/32 Sw|1/16 Sw|1/8 Sw|1/4 Sw|Laid Back|Ahead|Random");
const qvParameterTypeString kStepHumanizeType("All|Odd|Sub|Low");
const qvParameterTypeString kStepResolutionType("1/1 Note|1/2 Note|1/4 Note|1/8 Note|1/16 Note");
const qvParameterTypeString kStepSyncType("Bar|Beat|1/16|Off");
const qvParameterTypeString kStepRollSpeedType("1/64|1/64T|1/64P|1/32|1/32T|1/32P|1/16");
const qvParameterTypeString kStepViewPageType("Velocity|Timing|Decay|Filter|Tuning|Pan");
const qvParameterTypeString kStepViewBarType("1|2|3|4");
const qvParameterTypeString kStepNoteRangeType("Trigger Pattern|Transpose Patt.|Play Pads");
const qvParameterTypeString kStepEditToolType("Smart Tool|Select Tool|Delete Tool");
const qvParameterTypeExp kStepFlamDistanceType(10.0f, 80.0f, "ms", "%.0f");
// Shown as 1 to 17, used as 0 to 16 beats from the pattern's start, see loopParameterBeats.
const qvParameterTypeInt kStepLoopBeatType(1, 17, "(Beat)", "%d");
const qvParameterTypeInt kStepPatternIndexType(0, 11, "", "%d");
const qvParameterTypeInt kStepViewLaneType(0, 6, "", "%d");

const char* const kStepLaneNames[3] = {"Kick", "Snare", "Clsd HH"};

// Built on the first call and constant afterwards, so both threads can look up steps in it. Rows
// are placed by parameter id, and the numbered families below are added in loops.
const ParameterTable<PSS::ParameterCount>& stepSeqTable()
{
    static const ParameterTable<PSS::ParameterCount> table([](ParameterTable<PSS::ParameterCount>& t) {
        t.place({
            {PSS::Active, "Active", ParameterDescriptor::Ordinary, 1.0f, "Active", &k7types::onOff, nullptr, 3},
            {PSS::Latch, "Latch", ParameterDescriptor::Ordinary, 0.0f, "Latch", &k7types::onOff, nullptr, 2},
            {PSS::Intensity, "Intensity", ParameterDescriptor::Ordinary, 0.5f, "Intensity", &k7types::bipolarPercent,
             nullptr, 0},
            {PSS::Complexity, "Complexity", ParameterDescriptor::Ordinary, 0.0f, "Simplify", &k7types::percent, nullptr,
             0},
            {PSS::GrooveMode, "GrooveMode", ParameterDescriptor::Ordinary, 0.0f, "Groove Mode", &kStepGrooveType, nullptr,
             2},
            {PSS::GrooveDepth, "GrooveDepth", ParameterDescriptor::Ordinary, 1.0f, "Groove", &k7types::percent, nullptr,
             0},
            {PSS::HumanizeMode, "HumanizeMode", ParameterDescriptor::Ordinary, 0.0f, "Humanize Mode", &kStepHumanizeType,
             nullptr, 2},
            {PSS::HumanizeDepth, "HumanizeDepth", ParameterDescriptor::Ordinary, 0.0f, "Humanize Depth",
             &k7types::percent, nullptr, 0},
            {PSS::MicroTimingDepth, "MicroTimingDepth", ParameterDescriptor::Ordinary, 1.0f, "Timing Depth",
             &k7types::percent, nullptr, 0},
            {PSS::Speed, "Speed", ParameterDescriptor::Ordinary, 0.5f, "Resolution", &kStepResolutionType, nullptr, 2},
            {PSS::Sync, "Sync", ParameterDescriptor::Ordinary, 0.0f, "Sync Mode", &kStepSyncType, nullptr, 2},
            {PSS::FlamDistance, "FlamDistance", ParameterDescriptor::Ordinary, 0.5f, "Flam Distance",
             &kStepFlamDistanceType, nullptr, 0},
            {PSS::FlamBalance, "FlamBalance", ParameterDescriptor::Ordinary, 0.3f, "Flam Balance",
             &k7types::bipolarPercent, nullptr, 0},
            {PSS::RollSpeed, "RollSpeed", ParameterDescriptor::Ordinary, 0.5f, "Roll Speed", &kStepRollSpeedType, nullptr,
             0},
            {PSS::RollDecay, "RollDecay", ParameterDescriptor::Ordinary, 0.7f, "Roll Decay", &k7types::percent, nullptr,
             0},
            {PSS::RollHumanize, "RollHumanize", ParameterDescriptor::Ordinary, 0.5f, "Roll Humanize",
             &k7types::percent, nullptr, 0},
            {PSS::Dummy1, "DUMMY1", ParameterDescriptor::Ordinary, 0.0f, "", nullptr, nullptr, 0},
            {PSS::Dummy2, "DUMMY2", ParameterDescriptor::Ordinary, 0.0f, "", nullptr, nullptr, 0},
            {PSS::ViewPatt, "ViewPatt", ParameterDescriptor::Ordinary, 0.0f, "Current Edit Pattern",
             &kStepPatternIndexType, nullptr, 3},
            {PSS::ViewPage, "ViewPage", ParameterDescriptor::Ordinary, 0.0f, "View Page", &kStepViewPageType, nullptr, 3},
            {PSS::ViewBar, "ViewBar", ParameterDescriptor::Ordinary, 0.0f, "Edit Bar Select", &kStepViewBarType, nullptr,
             3},
            {PSS::KeyFollow, "KeyFollow", ParameterDescriptor::Ordinary, 1.0f, "KeyFollow", &k7types::onOff, nullptr,
             3},
            {PSS::PosFollow, "PosFollow", ParameterDescriptor::Ordinary, 1.0f, "Position Follow", &k7types::onOff,
             nullptr, 3},
            {PSS::ViewLane, "ViewLane", ParameterDescriptor::Ordinary, 0.0f, "View Lane", &kStepViewLaneType, nullptr, 3},
            {PSS::RandomMode, "RandomMode", ParameterDescriptor::Ordinary, 0.0f, "V.E.L.D.O Depth", &k7types::percent,
             nullptr, 3},
            {PSS::NoteRange, "NoteRange", ParameterDescriptor::Ordinary, 0.0f, "Note Range", &kStepNoteRangeType, nullptr,
             2},
            {PSS::EditTool, "EditTool", ParameterDescriptor::Ordinary, 0.0f, "Edit Tool", &kStepEditToolType, nullptr, 3},
            {PSS::ImportRexFile, "ImportRexFile", ParameterDescriptor::Text, 0.0f, nullptr, nullptr, nullptr, 0},
            {PSS::ImportRexFile2All, "ImportRexFile2All", ParameterDescriptor::Text, 0.0f, nullptr, nullptr, nullptr,
             0},
            {PSS::ResetNonSaveable, "RESET_NONSAVEABLE_PARAMS", ParameterDescriptor::Ordinary, 0.0f, "", nullptr,
             nullptr, 0},
        });
        // The ids and labels run in the order of the parameter ids that follow RandParamReorder.
        // The first two, Rhythm and Level, start switched on and the others off.
        const char* const randomIds[] = {"RandParamReorder", "RandParamLev", "RandParamTim", "RandParamPit",
                                         "RandParamFil",     "RandParamDec", "RandParamPan", "RandParamFlm"};
        const char* const randomLabels[] = {"Rhythm", "Level", "Timing", "Pitch", "Filter", "Decay", "Pan", "Flams"};
        for (int i = 0; i < 8; ++i)
            t.add(PSS::RandParamReorder + i, randomIds[i], std::string("V.E.L.D.O ") + randomLabels[i],
                  ParameterDescriptor::Ordinary, i < 2 ? 1.0f : 0.0f, &k7types::onOff, 3);
        // Twelve consecutive ids per family; inLaneFamily and every "index - First..." below rely
        // on that spacing. Identifiers and labels count from one, so index 0 becomes "LoopStart1".
        for (int i = 0; i < 12; ++i) {
            const std::string n = std::to_string(i + 1);
            t.add(PSS::FirstLoopStart + i, "LoopStart" + n, "Pattern " + n + " LoopStart Beat",
                  ParameterDescriptor::Ordinary, 0.0f, &kStepLoopBeatType, 0);
            t.add(PSS::FirstLoopEnd + i, "LoopEnd" + n, "Pattern " + n + " LoopEnd Beat", ParameterDescriptor::Ordinary,
                  0.5f, &kStepLoopBeatType, 0);
            t.add(PSS::FirstSolo + i, "Solo" + n, "Lane " + n + " Solo", ParameterDescriptor::Ordinary, 0.0f,
                  &k7types::onOff, 0);
            t.add(PSS::FirstMute + i, "Mute" + n, "Lane " + n + " Mute", ParameterDescriptor::Ordinary, 0.0f,
                  &k7types::onOff, 0);
            t.add(PSS::FirstPatternRow + i, "Patt" + n, "Patt " + n, ParameterDescriptor::Ordinary, 0.0f, nullptr, 0);
            t.add(PSS::FirstLaneName + i, "LaneName" + n, "", ParameterDescriptor::Text, 0.0f, nullptr, 0);
        }
    });
    return table;
}

// Half-open range test: first itself belongs to the family, first + 12 is already outside it.
bool inLaneFamily(int id, int first)
{
    return id >= first && id < first + 12;
}

// Beats of the loop value of a LoopStart or LoopEnd parameter (1..17 shown).
float loopParameterBeats(int index, float value)
{
    // The display counts beats from one and playback from zero, so a shown 9 gives 8.0.
    return float(stepSeqTable().stepOf(index, value) - 1);
}

} // namespace

// ---------------------------------------------------------------------------

PolyStepSequencer::PolyStepSequencer(qel::INode* parent, qvStreamInfo* info)
    : K7MidiSequencer(parent, info),
      m_editor(std::make_unique<step::StepGridEditor>()),
      m_history(std::make_unique<SequencerEditHistory>(Patterns, int(sizeof(StepSeqPattern)))),
      m_randomRing(std::make_unique<VariationRing>(10, int(sizeof(StepSeqPattern)))),
      m_scratch(std::make_unique<StepSeqPattern>()),
      m_patternModel(std::make_unique<SequencerUndoModel<PolyStepSequencer>>(*this)),
      m_gridList(std::size_t(step::StepGridEditor::GridListEntries)),
      m_selectionList(std::size_t(step::StepGridEditor::SelectionListEntries)),
      m_playheadList(std::size_t(step::StepGridEditor::PlayheadListEntries))
{
    // -1 means that the lane has no step to show; publishShown stores the same value when the
    // sequencer is stopped.
    for (std::atomic<int>& s : m_shownStep)
        s.store(-1, std::memory_order_relaxed);
    for (int p = 0; p < Patterns; ++p) {
        // The stored copy and its loop values form a pair, so the end value starts at the 0.5 that
        // the LoopEnd parameters have as their default.
        m_stored[p] = std::make_unique<StepSeqPattern>();
        m_storedLoop[p][1] = 0.5f;
    }
    // Idle is the position of a lane that is not playing. Tests elsewhere have the form "position
    // > Idle", so real positions must stay above it, even the slightly negative ones that schedule
    // produces.
    std::fill(std::begin(m_lanePos), std::end(m_lanePos), Idle);
    std::fill(std::begin(m_lastStep), std::end(m_lastStep), -1);
    std::fill(std::begin(m_recordedStep), std::end(m_recordedStep), -1);
    for (int l = 0; l < Lanes; ++l) {
        // Three lanes have fixed names and the rest are numbered from one: index 3 becomes "Lane
        // 4".
        const std::string name = l < 3 ? kStepLaneNames[l] : "Lane " + std::to_string(l + 1);
        std::snprintf(m_laneNames[l], sizeof m_laneNames[l], "%s", name.c_str());
    }
    // The player's own value for the LoopEnd default: 0.5 is shown as beat 9, which is 8 beats
    // from the start.
    for (int p = 0; p < Patterns; ++p)
        m_loopEnd[p] = 8.0f;
    m_blob.reserve(std::size_t(step::MinBlobBytes) + sizeof(StepSeqPattern::lanes));
    initParameters(stepSeqTable().rows(), AutomatableCount, ParameterCount);
}

PolyStepSequencer::~PolyStepSequencer() = default;

int PolyStepSequencer::parameterStep(int index) const
{
    return stepSeqTable().stepOf(index, getParameter(index));
}

// Rows without a value type, such as the pattern rows and the dummies, have no steps to convert
// from, so the call does nothing for them.
void PolyStepSequencer::setParameterStep(int index, int step)
{
    const ParameterDescriptor& row = stepSeqTable()[index];
    if (row.type)
        setParameter(index, row.type->fromStep(step));
}

void PolyStepSequencer::laneContentChanged()
{
    raise(StepLaneContentNotice);
}

void PolyStepSequencer::requestStop()
{
    request(StopRequest);
}

// The lane is stored before the request is posted, because handleRequests reads it when it sees
// the bit. A second call before the next block replaces the lane, so the last one sounds. A lane
// out of range is dropped there, not here.
void PolyStepSequencer::audition(int lane)
{
    m_pendingAudition.store(lane, std::memory_order_relaxed);
    request(AuditionRequest);
}

// The control thread's view of the edited pattern, read from the parameter. The audio thread uses
// m_editPattern instead, which applyParameter keeps.
int PolyStepSequencer::editPattern() const
{
    return std::clamp(stepSeqTable().stepOf(ViewPatt, getParameter(ViewPatt)), 0, Patterns - 1);
}

// Refreshes a private copy before publishing it, so the caller's pattern stays as it was and the
// player receives the refreshed form. The stored copy and the edit history are not touched;
// callers that replace a pattern outright update those themselves. An index outside the bank is
// ignored.
void PolyStepSequencer::setPattern(int n, const StepSeqPattern& pattern)
{
    if (n < 0 || n >= Patterns)
        return;
    auto copy = std::make_unique<StepSeqPattern>(pattern);
    copy->refresh();
    m_bank.publish(n, *copy);
    raise(StepLaneContentNotice);
}

// ---------------------------------------------------------------------------
// Parameters

void PolyStepSequencer::parameterStored(int index, float)
{
    // The loop fields kept in the pattern follow the loop parameters; idle
    // writes them (the audio thread plays from its own loop values).
    if (inLaneFamily(index, FirstLoopStart))
        m_loopsChanged.fetch_or(1u << (index - FirstLoopStart), std::memory_order_relaxed);
    else if (inLaneFamily(index, FirstLoopEnd))
        m_loopsChanged.fetch_or(1u << (index - FirstLoopEnd), std::memory_order_relaxed);
}

// Turns a parameter value into the form the player works with, and requeues the lanes where events
// already queued would otherwise be out of date. An index outside the table is ignored.
void PolyStepSequencer::applyParameter(int index, float value)
{
    if (index < 0 || index >= ParameterCount)
        return;
    const int stepValue = stepSeqTable().stepOf(index, value);
    if (inLaneFamily(index, FirstLoopStart) || inLaneFamily(index, FirstLoopEnd)) {
        const bool isStart = inLaneFamily(index, FirstLoopStart);
        const int p = index - (isStart ? FirstLoopStart : FirstLoopEnd);
        (isStart ? m_loopStart : m_loopEnd)[p] = loopParameterBeats(index, value);
        // The loops of patterns that are not playing are just noted. For the playing one the lanes
        // may now stand outside the loop, so relocate folds them back in.
        if (running() && p == m_playing)
            relocate();
        return;
    }
    if (inLaneFamily(index, FirstSolo) || inLaneFamily(index, FirstMute)) {
        const bool isSolo = inLaneFamily(index, FirstSolo);
        (isSolo ? m_solo : m_mute)[index - (isSolo ? FirstSolo : FirstMute)] = value > 0.5f;
        // All lanes are worked out again from both arrays, not just the one that changed. The
        // relocate below is needed because schedule decides about silence when it queues a step,
        // so queued events still follow the old states.
        step::soloMuteStates(m_solo, m_mute, Lanes, m_laneStates);
        if (running())
            relocate();
        raise(StepLaneContentNotice);
        return;
    }
    switch (index) {
    case Active:
        setActive(value > 0.5f);
        break;
    case Latch:
        m_latch = value > 0.5f;
        // Latch going off ends the pattern at once if no key is held, since no release would come
        // to end it. With a key still down it plays on until keyUp sees the last one go.
        if (!m_latch && running()) {
            if (m_held.count == 0)
                stopPlaying();
            m_latchedByKey = false;
        }
        recomputeLatch();
        break;
    case Intensity:
        // Maps 0..1 to -1..1, so the default of 0.5 gives 0 and schedule leaves velocities as they
        // are.
        m_intensity = std::clamp((2.0f * value - 1.0f), -1.0f, 1.0f);
        break;
    case Complexity:
        m_simplify = step::simplifyFactor(value);
        break;
    case GrooveMode:
        m_grooveMode = SequencerGroove(std::clamp(stepValue, 0, SequencerGrooveCount - 1));
        // Fetches the master curve on entering Master mode and clears m_hasMasterGroove on leaving
        // it, so groove cannot use an old curve in another mode.
        takeMasterGroove();
        break;
    case GrooveDepth:
        m_grooveDepth = value;
        break;
    case MicroTimingDepth:
        m_timingDepth = value;
        break;
    case Speed: {
        const double speed = SequencerSpeedFactors[std::clamp(stepValue, 0, 4)];
        // The lanes are not moved here; the flag makes the next scheduleBlock take a new position
        // from the song.
        if (changeSpeed(speed) && running())
            m_resync = true;
        break;
    }
    case Sync:
        m_sync = SequencerSync(std::clamp(stepValue, 0, 3));
        break;
    case ViewPatt:
        m_editPattern = std::clamp(stepValue, 0, Patterns - 1);
        // While stopped, the playing pattern follows the edited one, so a start by a key that
        // selects no pattern plays the pattern on view.
        if (!running())
            m_playing = m_editPattern;
        break;
    case NoteRange: {
        const auto mode = NoteRangeMode(std::clamp(stepValue, 0, 2));
        // Just keyDown in transpose mode sets an offset, so leaving that mode has to remove it or
        // the pattern would stay shifted.
        if (mode != NoteRangeMode::TransposePattern)
            m_transpose = 0;
        // In PlayPads the keys from TriggerBase + 12 up sound pads and no longer drive the
        // pattern. If only such keys are down, playback stops and they are forgotten: TriggerBase
        // + 14 alone stops it, while TriggerBase + 3 held as well keeps it going. A latched
        // pattern is left alone.
        if (mode == NoteRangeMode::PlayPads && m_noteRange != mode && running() && !m_latch && !m_latchedByKey
            && m_held.count > 0) {
            bool trigger = false;
            for (int i = 0; i < m_held.count; ++i)
                trigger |= m_held.notes[i] >= TriggerBase && m_held.notes[i] < TriggerBase + 12;
            if (!trigger) {
                m_held.clear();
                stopPlaying();
            }
        }
        m_noteRange = mode;
        break;
    }
    default:
        // The humanise, flam and roll values, the view and randomisation
        // settings are kept as values: playback does not read them.
        break;
    }
}

// The flag is true only in Master mode with a curve delivered. In other modes the && skips the
// call, so the buffer is not written.
void PolyStepSequencer::takeMasterGroove()
{
    m_hasMasterGroove = m_grooveMode == SequencerGroove::Master && k7MasterGroove(patch(), m_masterGroove);
}

// Gives the groove's shift at a beat position, itself in beats and still without GrooveDepth,
// which schedule multiplies in. The curve and the random source are passed just for the modes that
// use them, otherwise null.
float PolyStepSequencer::groove(double beats) const
{
    const float* master = m_hasMasterGroove ? m_masterGroove : nullptr;
    K7Rand15* random = m_grooveMode == SequencerGroove::Random ? &k7ThreadRandom() : nullptr;
    return grooveOffset(beats, m_grooveMode, rates().bar, master, random);
}

// ---------------------------------------------------------------------------
// Control thread: data

bool PolyStepSequencer::handleData(int id, const void* data, int length)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (inLaneFamily(id, FirstPatternRow)) {
        // Decoded into a temporary, so a blob that cannot be read leaves the slot, its stored copy
        // and its history unchanged. On success all three are renewed together with the loop
        // values that belong to them.
        auto decoded = std::make_unique<StepSeqPattern>();
        if (!step::decodeBlob(data, length, *decoded))
            return false;
        const int slot = id - FirstPatternRow;
        m_bank.publish(slot, *decoded);
        *m_stored[slot] = *decoded;
        m_storedLoop[slot][0] = getParameter(FirstLoopStart + slot);
        m_storedLoop[slot][1] = getParameter(FirstLoopEnd + slot);
        m_history->restart(slot);
        raise(StepLaneContentNotice);
        return true;
    }
    bool result = false;
    // The edit ids are tried before those below. The return value says whether the id was taken,
    // and result says whether the edit succeeded, so a failed edit also ends here.
    if (handleEditData(id, bytes, length, result))
        return result;
    if (inLaneFamily(id, FirstLaneName)) {
        if (!bytes || length <= 0)
            return false;
        // The name may arrive without a closing zero, so the search stops at length. Names of 62
        // characters or more are refused, not cut, and the zero is added after the copy.
        const std::size_t n = strnlen(reinterpret_cast<const char*>(bytes), std::size_t(length));
        if (length >= 62 && n >= 62)
            return false;
        if (n >= 62)
            return false;
        std::memcpy(m_laneNames[id - FirstLaneName], bytes, n);
        m_laneNames[id - FirstLaneName][n] = 0;
        return true;
    }
    if (id == ResetNonSaveable) {
        // Only noted here; idle sets the view parameters back to their defaults.
        m_resetViewWanted = true;
        return true;
    }
    if (id == ViewBlockData) {
        if (!bytes || length < int(sizeof m_viewBlock))
            return false;
        std::memcpy(m_viewBlock, bytes, sizeof m_viewBlock);
        return true;
    }
    if (id == LoopEndData || id == LoopStartData) {
        float v = 0.0f;
        if (!bytes || length < 4)
            return false;
        std::memcpy(&v, bytes, 4);
        if (!std::isfinite(v))
            return false;
        const int p = editPattern();
        setParameter((id == LoopEndData ? FirstLoopEnd : FirstLoopStart) + p, std::clamp(v, 0.0f, 1.0f));
        const float start = float(stepSeqTable().stepOf(FirstLoopStart + p, getParameter(FirstLoopStart + p)) - 1);
        const float end = float(stepSeqTable().stepOf(FirstLoopEnd + p, getParameter(FirstLoopEnd + p)) - 1);
        // The status is filled in before the notification, so an observer that asks for StatusData
        // on hearing it gets the new loop. The ends are given in sixteenths of a beat: 8 beats
        // become 128.
        m_status[0] = 7;
        m_status[1] = int32_t(start * 16.0f);
        m_status[2] = int32_t(end * 16.0f);
        notify(qvObserver::ModuleEvent, int(qvFourCC("smdt")), 0.0f);
        return true;
    }
    if (id == TriggerData) {
        float v = 0.0f;
        if (!bytes || length < 4)
            return false;
        std::memcpy(&v, bytes, 4);
        // The value covers the whole bank, 0.0 being the first pattern and 1.0 the last. It must
        // be stored before the request, which takes it from m_pendingOn.
        m_pendingOn.store(std::clamp(kStepPatternIndexType.toStep(std::clamp(v, 0.0f, 1.0f)), 0, Patterns - 1),
                          std::memory_order_relaxed);
        request(TriggerRequest);
        return true;
    }
    // The sequencer's own id and the host's code do the same thing. No pattern is read: the
    // release applies to the one triggered last, kept in m_lastOn.
    if (id == ReleaseData || isDataCode(id, "untr")) {
        request(ReleaseRequest);
        return true;
    }
    if (id == RecordData || isDataCode(id, "reco")) {
        if (!bytes || length < 1)
            return false;
        const bool on = bytes[0] != 0;
        if (on) {
            // The host says whether played steps are quantised; on by default.
            bool quantise = true;
            qvDSP* instance = patch() ? patch()->instance() : nullptr;
            int n = 0;
            const auto* answer =
                instance ? static_cast<const uint8_t*>(instance->getData(int(qvFourCC("auqu")), n)) : nullptr;
            // No patch, no instance, no answer or an answer of another length all leave the
            // default standing.
            if (answer && n == 1)
                quantise = answer[0] != 0;
            m_autoQuantize.store(quantise, std::memory_order_relaxed);
        }
        // The flag acts at once, on the next key; the request then lets the audio thread clear its
        // held lanes at the next block.
        m_recording.store(on, std::memory_order_relaxed);
        request(on ? StepRecordingOnRequest : StepRecordingOffRequest);
        notify(qvObserver::ModuleEvent, int(qvFourCC("tran")), 0.0f);
        return true;
    }
    if (id == PlayData || isDataCode(id, "play")) {
        // Our own "play", handed back by the instance, starts nothing.
        if (hearingOwnMessage())
            return true;
        // handleRequests turns a play request into a trigger as well, and that trigger takes its
        // pattern from here.
        m_pendingOn.store(editPattern(), std::memory_order_relaxed);
        request(PlayRequest);
        return true;
    }
    if (id == StopData || isDataCode(id, "stop")) {
        // The exchange tells whether recording was on, so the off request is posted just when
        // there was something to switch off.
        if (m_recording.exchange(false, std::memory_order_relaxed))
            request(StepRecordingOffRequest);
        request(StopRequest);
        return true;
    }
    if (id == ResetAllData) {
        float beats = 0.0f;
        const bool withLength = bytes && length >= 4;
        if (withLength)
            std::memcpy(&beats, bytes, 4);
        request(StopRequest);
        for (int p = 0; p < Patterns; ++p) {
            auto fresh = std::make_unique<StepSeqPattern>();
            if (withLength && std::isfinite(beats)) {
                setParameter(FirstLoopStart + p, 0.0f);
                // Beats over 16 give the parameter value: 8 beats become 0.5, which is shown as
                // beat 9 and read back as an end of 8. The pattern then gets one step, on the
                // first lane at velocity 100. Without a length it is left blank and the loop
                // parameters keep their values.
                setParameter(FirstLoopEnd + p, std::clamp(beats * 0.0625f, 0.0f, 1.0f));
                const float end = float(stepSeqTable().stepOf(FirstLoopEnd + p, getParameter(FirstLoopEnd + p)) - 1);
                fresh->setLoop(0.0f, end);
                fresh->lanes[0].steps[0].flags = StepRecord::On;
                fresh->lanes[0].steps[0].velocity = 100;
            }
            // The stored copy is taken back from the bank after this call, not from fresh, so that
            // it holds the refreshed version.
            setPattern(p, *fresh);
            *m_stored[p] = m_bank.latest(p);
            m_storedLoop[p][0] = getParameter(FirstLoopStart + p);
            m_storedLoop[p][1] = getParameter(FirstLoopEnd + p);
            m_history->restart(p);
        }
        m_editor->selection().clear();
        m_loopsChanged.store(0, std::memory_order_relaxed);
        return true;
    }
    if (id == ViewByteData) {
        if (!bytes || length < 1)
            return false;
        m_viewByte = bytes[0];
        return true;
    }
    if (isDataCode(id, "K7zz")) {
        request(PatchResetRequest);
        return true;
    }
    if (isDataCode(id, "nwgr")) {
        request(GrooveRequest);
        return true;
    }
    if (isDataCode(id, "patt")) {
        int32_t p = 0;
        // A malformed or out-of-range request still returns true: the code was recognised and is
        // dropped here.
        if (!bytes || length != 4)
            return true;
        std::memcpy(&p, bytes, 4);
        if (p < 0 || p >= Patterns)
            return true;
        m_pendingOn.store(p, std::memory_order_relaxed);
        request(TriggerRequest);
        return true;
    }
    if (isDataCode(id, "prer")) {
        if (bytes && length == 1 && bytes[0] != 0)
            request(HostResetRequest);
        return true;
    }
    return false;
}

const void* PolyStepSequencer::getData(int id, int& length)
{
    length = 0;
    if (inLaneFamily(id, FirstPatternRow)) {
        // Loop changes reach the patterns lazily, so they are written in first; otherwise a saved
        // pattern could carry an old loop. The blob is a member, so the returned pointer holds
        // until the next pattern is asked for.
        republishLoops();
        m_blob = step::encodeBlob(m_bank.latest(id - FirstPatternRow));
        length = int(m_blob.size());
        return m_blob.data();
    }
    if (inLaneFamily(id, FirstLaneName)) {
        const char* name = m_laneNames[id - FirstLaneName];
        length = int(std::strlen(name)) + 1;
        return name;
    }
    // A null pointer can be a valid answer, so a separate flag says whether the id was taken.
    bool answered = false;
    if (const void* answer = editAnswer(id, length, answered); answered)
        return answer;
    static const uint8_t one = 1;
    // From here on the playback state comes from the copies that publishShown stores, not from the
    // fields the audio thread is changing.
    const bool running = m_shownRunning.load(std::memory_order_relaxed);
    const int playing = m_shownPlaying.load(std::memory_order_relaxed);
    const double position = m_shownPosition.load(std::memory_order_relaxed);
    // The playing pattern's loop (at least a beat) and the position's place
    // in it, in beats from its start.
    const auto placeInLoop = [&](double& span) {
        const int p = playing;
        const float start = float(stepSeqTable().stepOf(FirstLoopStart + p, getParameter(FirstLoopStart + p)) - 1);
        float end = float(stepSeqTable().stepOf(FirstLoopEnd + p, getParameter(FirstLoopEnd + p)) - 1);
        if (end <= start)
            end = start + 1.0f;
        span = end - start;
        // fmod keeps the sign of its first argument, so a position before the loop start comes out
        // negative and is lifted by one span: with start 4, span 8 and position 2 the result is
        // -2, then 6.
        const double x = std::fmod(position - start, span);
        return x < 0.0 ? x + span : x;
    };
    switch (id) {
    case ResetNonSaveable:
        length = 1;
        return &one;
    case PlayheadData: {
        m_answerFloat = float(Idle);
        // While stopped, or with no active lane, the answer stays Idle; otherwise it is the
        // fraction of the loop already passed, from 0 up to 1.
        if (running && position > Idle) {
            double span = 0.0;
            const double x = placeInLoop(span);
            m_answerFloat = float(x / span);
        }
        length = 4;
        return &m_answerFloat;
    }
    case LoopValuesData: {
        const int p = editPattern();
        m_answerFloats[0] = getParameter(FirstLoopStart + p);
        m_answerFloats[1] = getParameter(FirstLoopEnd + p);
        length = 8;
        return m_answerFloats;
    }
    case EditPatternData:
        m_answerInts[0] = editPattern();
        length = 4;
        return m_answerInts;
    case TransportData:
        m_transport = TransportBlock();
        m_transport.running = running ? 1 : 0;
        m_transport.recording = m_recording.load(std::memory_order_relaxed) ? 1 : 0;
        m_transport.latch = m_shownLatch.load(std::memory_order_relaxed);
        length = int(sizeof m_transport);
        return &m_transport;
    case LaneStatesData:
        // Worked out afresh from the Solo and Mute parameters, because m_laneStates belongs to the
        // player.
        step::soloMuteStatesOf(*this, FirstSolo, FirstMute, Lanes, m_answerInts);
        length = int(sizeof m_answerInts);
        return m_answerInts;
    case LaneFlagsData: {
        const StepSeqPattern& p = m_bank.latest(editPattern());
        // Bit 0 tells that the lane has the Straight step length, bit 1 that its odd steps are in
        // use; a lane with both gives 3.
        for (int l = 0; l < Lanes; ++l)
            m_answerInts[l] = (p.lanes[l].stepLength == StepLane::Straight ? 1 : 0) | (p.lanes[l].oddSteps ? 2 : 0);
        length = int(sizeof m_answerInts);
        return m_answerInts;
    }
    case ViewByteData:
        length = 1;
        return &m_viewByte;
    case StatusData:
        length = int(sizeof m_status);
        return m_status;
    default:
        break;
    }
    if (isDataCode(id, "tran"))
        return getData(TransportData, length);
    if (isDataCode(id, "patt")) {
        m_answerInts[0] = playing;
        length = 4;
        return m_answerInts;
    }
    if (isDataCode(id, "beat")) {
        // Folds the free-running count into four beats: 9.5 becomes 1.5. Adding 4 first keeps the
        // result from going negative for counts down to -4.
        if (running)
            m_answerFloat = float(std::fmod(m_shownFree.load(std::memory_order_relaxed) + 4.0, 4.0));
        length = 4;
        return &m_answerFloat;
    }
    if (isDataCode(id, "curp") || isDataCode(id, "lpfr")) {
        // Without a running lane there is no place in the loop to report, so the answer is null
        // with length 0.
        if (!running || !(position > Idle))
            return nullptr;
        double span = 0.0;
        const double x = placeInLoop(span);
        if (isDataCode(id, "curp")) {
            t_stepFloat = float(x);
            length = 4;
            return &t_stepFloat;
        }
        // Samples left until the loop wraps: in a span of 8 beats at place 6, with 24000 samples a
        // beat, that is 48000.
        t_stepInt = int32_t((span - x) * m_shownSamplesPerBeat.load(std::memory_order_relaxed));
        length = 4;
        return &t_stepInt;
    }
    if (isDataCode(id, "grve")) {
        // The groove curve as the player applies it, one value a sixteenth.
        const auto mode = SequencerGroove(std::clamp(stepSeqTable().stepOf(GrooveMode, getParameter(GrooveMode)), 0, 7));
        // Fetched into a local buffer, since m_masterGroove is the player's own copy.
        float master[MasterGrooveSteps] = {};
        const bool hasMaster = mode == SequencerGroove::Master && k7MasterGroove(patch(), master);
        const float depth = getParameter(GrooveDepth);
        const qvStreamInfo* info = streamInfo();
        const double bar = foldBarBeats(info ? info->getBeatsPerBar() : 4.0);
        K7Rand15* random = mode == SequencerGroove::Random ? &k7ThreadRandom() : nullptr;
        for (int k = 0; k < 16; ++k)
            t_stepGroove[k] = grooveOffset(k * 0.25, mode, bar, hasMaster ? master : nullptr, random) * depth;
        length = 64;
        return t_stepGroove;
    }
    return K7MidiSequencer::getData(id, length);
}

// Writes changed loop parameters into the newest version of each pattern concerned, bit p standing
// for pattern p. The exchange takes the whole mask at once, so a change that arrives during the
// loop sets its bit again and is handled next time. Copying the latest version keeps the steps
// published so far.
void PolyStepSequencer::republishLoops()
{
    uint32_t changed = m_loopsChanged.exchange(0, std::memory_order_relaxed);
    for (int p = 0; changed; ++p, changed >>= 1) {
        if (!(changed & 1u))
            continue;
        const float start = float(stepSeqTable().stepOf(FirstLoopStart + p, getParameter(FirstLoopStart + p)) - 1);
        const float end = float(stepSeqTable().stepOf(FirstLoopEnd + p, getParameter(FirstLoopEnd + p)) - 1);
        auto copy = std::make_unique<StepSeqPattern>(m_bank.latest(p));
        copy->setLoop(start, end);
        copy->refresh();
        m_bank.publish(p, *copy);
    }
}

void PolyStepSequencer::idle()
{
    // Recorded steps, written into the newest patterns and published.
    uint32_t touched = 0;
    // One working copy per pattern, made when its first step arrives, so a run of recorded steps
    // is published as a single version.
    std::unique_ptr<StepSeqPattern> edits[Patterns];
    while (std::optional<RecordedStep> r = m_recorded.tryPop()) {
        const int p = std::clamp(int(r->pattern), 0, Patterns - 1);
        if (!edits[p])
            edits[p] = std::make_unique<StepSeqPattern>(m_bank.latest(p));
        StepRecord& s = edits[p]->lanes[std::clamp(int(r->lane), 0, Lanes - 1)]
                            .steps[std::clamp(int(r->step), 0, StepLane::Steps - 1)];
        // The step is cleared in both cases. An erase needs no more than that, and a newly
        // recorded hit does not inherit the tuning, pan or other values of the step it replaces.
        s = StepRecord();
        if (r->on) {
            s.flags = StepRecord::On;
            s.velocity = r->velocity;
            s.timing = r->timing;
        }
        touched |= 1u << p;
    }
    for (int p = 0; p < Patterns; ++p) {
        if (touched & (1u << p))
            setPattern(p, *edits[p]);
    }
    republishLoops();
    // The audio thread leaves the pattern to show here and idle sets the parameter. Swapping in -1
    // makes each change count once; if several came in between, the last one wins.
    const int follow = m_shownFollow.exchange(-1, std::memory_order_relaxed);
    if (follow >= 0)
        setParameter(ViewPatt, kStepPatternIndexType.fromStep(follow));
    if (m_resetViewWanted) {
        m_resetViewWanted = false;
        for (int index : {int(ViewBar), int(ViewLane), int(ViewPage), int(EditTool)})
            setParameter(index, stepSeqTable()[index].defaultValue);
    }
    // Taken after the work above, so a notice raised by setPattern in this same call goes out now
    // and not one round later.
    const uint32_t notices = takeNotices();
    if (notices & StepDisplayNotice)
        notify(qvObserver::ModuleEvent, int(qvFourCC("dpch")), 0.0f);
    if (notices & StepTransportNotice)
        notify(qvObserver::ModuleEvent, int(qvFourCC("tran")), 0.0f);
    if (notices & StepLaneContentNotice)
        notify(qvObserver::ModuleEvent, int(qvFourCC("lnct")), 0.0f);
    K7MidiSequencer::idle();
}

// ---------------------------------------------------------------------------
// Audio thread: requests, blocks and the transport

void PolyStepSequencer::handleRequests(uint32_t requests)
{
    // The order settles what happens when several requests arrive together: stops come before
    // triggers, so a stop and a play posted before the same block leave the pattern playing.
    if (requests & PatchResetRequest) {
        m_latchedByKey = false;
        stopPlaying();
    }
    if (requests & StopRequest) {
        m_latchedByKey = false;
        recomputeLatch();
        stopPlaying();
    }
    if (requests & (StepRecordingOnRequest | StepRecordingOffRequest)) {
        // Held lanes are forgotten whenever recording is switched, because keyUp clears them just
        // while recording. A flag left over would go on erasing steps in the next recording.
        std::fill(std::begin(m_laneHeld), std::end(m_laneHeld), false);
        // The flag is read again because recording may have been switched back on since the
        // request. A pattern that recordNote started is latched by key, so it plays on when
        // recording ends.
        if ((requests & StepRecordingOffRequest) && !m_recording.load(std::memory_order_relaxed) && running()
            && !m_latch && !m_latchedByKey)
            stopPlaying();
    }
    if (requests & HostResetRequest) {
        if (m_stopPending || running())
            stopPlaying();
        m_pendingOn.store(-1, std::memory_order_relaxed);
        m_pendingAudition.store(-1, std::memory_order_relaxed);
        m_resync = false;
        // Triggers, releases and plays posted along with the reset must not start the pattern
        // again. An audition request may stay in the mask: its lane is already -1, so it plays
        // nothing.
        requests &= ~(TriggerRequest | ReleaseRequest | PlayRequest);
        if (m_latchedByKey) {
            m_latchedByKey = false;
            recomputeLatch();
        }
    }
    if (requests & AuditionRequest) {
        // The lane's sound at once, as a default step at velocity 100.
        const int lane = m_pendingAudition.exchange(-1, std::memory_order_relaxed);
        if (lane >= 0 && lane < Lanes) {
            K7ParamNoteEvent out;
            out.note.key = uint8_t(FirstLaneKey + lane);
            out.note.velocity = 100;
            out.note.zero = 1;
            out.note.oneShot = 1;
            const StepRecord d;
            // Steps hold pan as -1..1 while the note event takes 0..1, so the centre becomes 0.5.
            out.pan = (d.pan + 1.0f) * 0.5f;
            out.filter = d.filter;
            out.decay = d.decay;
            send(reinterpret_cast<const uint8_t*>(&out));
        }
    }
    if (requests & GrooveRequest)
        takeMasterGroove();
    if (requests & PlayRequest) {
        // The latch is set before the trigger is fed in, so keyDown does not add the made-up key
        // to m_held and no key release ends the pattern.
        m_held.clear();
        m_latchedByKey = true;
        recomputeLatch();
        requests |= TriggerRequest;
    }
    // Keys the control thread pressed or let go: played at the start of
    // this block, as if they came in.
    if (requests & TriggerRequest) {
        const int on = m_pendingOn.exchange(-1, std::memory_order_relaxed);
        if (on >= 0) {
            feedKey(0x90, TriggerBase + on, m_lastVelocity);
            m_lastOn = on;
        }
    }
    // A pattern started by Play ignores releases, and -1 means that nothing has been triggered
    // yet.
    if ((requests & ReleaseRequest) && !m_latchedByKey && m_lastOn >= 0)
        feedKey(0x80, TriggerBase + m_lastOn, 0);
    publishShown();
}

// Sends a made-up key through the same path as a real one, with key and velocity limited to seven
// bits. The flag keeps keyDown and keyUp from treating it as a note to record while recording is
// on.
void PolyStepSequencer::feedKey(uint8_t status, int key, int velocity)
{
    const K7EngineEvent key3(status, uint8_t(std::clamp(key, 0, 127)), uint8_t(std::clamp(velocity, 0, 127)));
    m_feedingPending = true;
    input(key3.bytes);
    m_feedingPending = false;
}

void PolyStepSequencer::takePatterns()
{
    const uint32_t taken = m_bank.adopt();
    StepPause::pass(StepPausePoint::PatternsTaken, this);
    // The mask has a bit for each pattern that got a new version; the ones not playing need no
    // further work.
    if (!(taken & (1u << m_playing)))
        return;
    const StepSeqPattern& p = playingPatternData();
    // A recorded lane runs on its m_recordedActive bit until the pattern with its first step comes
    // back from idle. The bit is dropped only when the new version has the lane active, otherwise
    // an unrelated edit arriving earlier would silence the lane.
    for (int l = 0; l < Lanes; ++l) {
        if (p.lanes[l].active)
            m_recordedActive &= ~(1u << l);
    }
    // The lanes go on from where they stand in the new version.
    if (running())
        relocate();
}

void PolyStepSequencer::scheduleBlock(const K7MidiBlock&)
{
    takePatterns();
    // Every lane gets the same song position; relocate then folds it into each lane's loop and
    // sets lanes without steps back to Idle.
    if (running() && m_resync) {
        m_resync = false;
        for (double& x : m_lanePos)
            x = syncStart(false, false);
        relocate();
    }
    // A release only asks for the stop. It is carried out here, so a key pressed before this point
    // cancels it in keyDown and the pattern plays on without a break.
    if (m_stopPending)
        stopPlaying();
}

// Inactive lanes must stay exactly at Idle and are left out. The free-running count always moves,
// since syncStart falls back on it.
void PolyStepSequencer::advance(double beats)
{
    for (int l = 0; l < Lanes; ++l) {
        if (laneActive(l))
            m_lanePos[l] += beats;
    }
    m_freeRunning += beats;
}

void PolyStepSequencer::hostStopped()
{
    m_latchedByKey = false;
}

void PolyStepSequencer::resyncToSong()
{
    for (double& x : m_lanePos)
        x = syncStart(false, false);
    relocate();
}

// Copies the player's state for the other threads. The position is that of the first active lane.
// Each value is a separate relaxed atomic, so a reader may see values from two different calls
// side by side.
void PolyStepSequencer::publishShown()
{
    m_shownRunning.store(running(), std::memory_order_relaxed);
    m_shownPlaying.store(m_playing, std::memory_order_relaxed);
    const int first = firstActiveLane();
    m_shownPosition.store(first >= 0 ? m_lanePos[first] : Idle, std::memory_order_relaxed);
    m_shownFree.store(m_freeRunning, std::memory_order_relaxed);
    m_shownSamplesPerBeat.store(rates().samplesPerBeat, std::memory_order_relaxed);
    for (int l = 0; l < Lanes; ++l)
        m_shownStep[l].store(running() && m_lanePos[l] > Idle ? m_lastStep[l] : -1, std::memory_order_relaxed);
}

// The Latch switch takes precedence over a latch by Play or recording. The result is for display:
// the player tests the two flags directly, so this has to be called when either changes.
void PolyStepSequencer::recomputeLatch()
{
    const LatchState state = m_latch ? LatchState::Latch : m_latchedByKey ? LatchState::ByKey : LatchState::None;
    m_shownLatch.store(int(state), std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Audio thread: input

bool PolyStepSequencer::handleMidi(const uint8_t* event)
{
    // New patterns are taken before the event, so the key acts on the newest version. When the
    // sequencer is switched off, the event is sent on as it is.
    takePatterns();
    if (!active())
        return send(event);
    const bool used = input(event);
    publishShown();
    return used;
}

bool PolyStepSequencer::input(const uint8_t* event)
{
    const uint8_t kind = event[0] & 0xF0;
    if (kind == 0x90 || kind == uint8_t(K7MidiKind::Note)) {
        const int key = event[1] & 0x7F;
        // A note-on with velocity 0 counts as a release, as usual in MIDI.
        return event[2] > 0 ? keyDown(event, key, event[2]) : keyUp(event, key);
    }
    if (kind == 0x80)
        return keyUp(event, event[1] & 0x7F);
    if (event[0] == uint8_t(K7MidiKind::QueueControl)) {
        const int key = event[1] & 0x7F;
        // While recording, a queued key event works like the key itself: velocity 0 lets the lane
        // go, and a higher velocity records again from TriggerBase + 12 up. Recording or not, the
        // event is used up here.
        if (key >= TriggerBase && m_recording.load(std::memory_order_relaxed)) {
            if (event[2] == 0)
                m_laneHeld[key % 12] = false;
            else if (key >= TriggerBase + 12 && !m_feedingPending)
                recordNote(key, event[2]);
        }
        return true;
    }
    if (event[0] == uint8_t(K7MidiKind::Pitch)) {
        std::memcpy(m_lastPosition, event, sizeof m_lastPosition);
        return send(event);
    }
    // The sequencer stops itself first and then still passes the event on, so whatever receives
    // the notes hears it too.
    if (endsAllNotes(event))
        stopPlaying();
    return send(event);
}

bool PolyStepSequencer::keyDown(const uint8_t* event, int key, int velocity)
{
    if (m_recording.load(std::memory_order_relaxed) && !m_feedingPending) {
        recordNote(key, velocity);
        if (key >= FirstLaneKey && event[0] == uint8_t(K7MidiKind::Note)) {
            // The player hears the lane that is being recorded: the octave is dropped and the key
            // becomes FirstLaneKey + key % 12. Only the note head is copied, and the rest of the
            // event stays zero.
            uint8_t lane[sizeof(K7NoteEvent)] = {};
            std::memcpy(lane, event, sizeof(K7NoteHead));
            lane[1] = uint8_t(key % 12 + FirstLaneKey);
            send(lane);
        }
        return true;
    }
    // Keys below the trigger range do nothing in playback, but they are still used up and not
    // passed on.
    if (key < TriggerBase)
        return true;
    if (key >= TriggerBase + 12 && m_noteRange == NoteRangeMode::PlayPads)
        return send(event);
    m_lastVelocity = velocity;
    if (!m_latchedByKey)
        m_held.add(key);
    const int oldPattern = m_playing;
    // The twelve keys from TriggerBase pick the pattern. A pattern other than the edited one is
    // handed to idle, which moves the view along.
    if (key < TriggerBase + 12) {
        m_playing = key - TriggerBase;
        if (m_playing != m_editPattern)
            m_shownFollow.store(m_playing, std::memory_order_relaxed);
        raise(StepLaneContentNotice);
    } else {
        // TriggerBase + 24 is the untransposed key: TriggerBase + 26 shifts the pattern up by 2,
        // TriggerBase + 12 down by 12.
        m_transpose = m_noteRange == NoteRangeMode::TransposePattern ? key - TriggerBase - 24 : 0;
    }
    if (!running()) {
        start();
    } else if (m_playing != oldPattern) {
        // Switching pattern takes the position from the song, or with status 0x91 from the
        // free-running count, so the new pattern enters in time and not at its beginning. Pressing
        // the key of the pattern already playing does not move it.
        const double x = syncStart(false, event[0] == 0x91);
        for (double& p : m_lanePos)
            p = x;
        relocate();
    }
    if (running())
        m_stopPending = false;
    return true;
}

bool PolyStepSequencer::keyUp(const uint8_t* event, int key)
{
    if (key < TriggerBase)
        return true;
    // Mirrors keyDown: the release goes out on the same lane key that the recorded note was heard
    // on, or the note would be left without its release.
    if (m_recording.load(std::memory_order_relaxed) && !m_feedingPending) {
        m_laneHeld[key % 12] = false;
        if (key >= FirstLaneKey) {
            uint8_t off[32] = {};
            std::memcpy(off, event, 4);
            off[1] = uint8_t(key % 12 + FirstLaneKey);
            send(off);
        }
        return true;
    }
    // Deliberately no return: the key may have been put in m_held before the mode was changed, and
    // it has to be removed below.
    if (key >= TriggerBase + 12 && m_noteRange == NoteRangeMode::PlayPads)
        send(event);
    m_held.remove(key);
    // Not stopped at once, so that changing from one key to the next does not interrupt playback;
    // scheduleBlock does it.
    if (m_held.count == 0 && running() && !m_latch && !m_latchedByKey)
        m_stopPending = true;
    return true;
}

// The positions and the running state must be set before relocate, which reads the first and
// returns at once without the second. If the pattern has no active lane, relocate stops playback
// again.
void PolyStepSequencer::start()
{
    const double x = syncStart(true, false);
    for (double& p : m_lanePos)
        p = x;
    setRunning(true);
    announcePlaying(true);
    announceStartAt(x);
    raise(StepTransportNotice);
    relocate();
}

// Turns a played key into a step of the edited pattern and queues it for idle. Until the new
// pattern version returns, m_recordedActive and m_recordedStep let playback take the note into
// account. The octave of the key does not matter for the lane, but keys below FirstLaneKey erase.
void PolyStepSequencer::recordNote(int key, int velocity)
{
    const int lane = key % 12;
    if (velocity == 0) {
        m_laneHeld[lane] = false;
        return;
    }
    if (key < FirstLaneKey) {
        // Holding a low key erases the lane's steps as the playhead passes.
        m_laneHeld[lane] = true;
        return;
    }
    const bool wasRunning = running();
    const bool wasActive = laneActive(lane);
    const int first = firstActiveLane();
    // The first active lane stands for the whole pattern. When stopped, the note lands where start
    // would have begun.
    double position = wasRunning && first >= 0 ? m_lanePos[first] : syncStart(true, false);
    const int target = m_editPattern;
    const StepLane& l = m_bank.playing(target).lanes[lane];
    const step::LaneLoop loop = step::laneLoop(l.stepLength, m_loopStart[target], m_loopEnd[target]);
    const bool odd = l.oddSteps != 0;
    // h is the recording grid in beats. A lane that does not use its odd steps records on every
    // second one, so with a step length of 0.125 its grid is 0.25.
    const double h = l.stepLength * (odd ? 1.0 : 2.0);
    const double length = (loop.endStep - loop.startStep) * double(l.stepLength);
    // schedule takes the loop length off a lane's position as soon as its last step is queued, so
    // the position can be below zero here. Earlier than half a grid step before zero, the note
    // still belongs to the end of the loop: with h 0.25 and length 4, -0.2 becomes 3.8 and lands
    // on grid point 15, while -0.1 counts as point 0.
    if (position < -h / 2.0)
        position += length;
    const int nearest = int((position + h / 2.0) / h);
    int s = nearest * (odd ? 1 : 2);
    // A note within half a step of the loop's end belongs to its start.
    if (s >= loop.endStep || s >= StepLane::Steps)
        s = loop.startStep;
    s = std::max(s, 0);
    RecordedStep r;
    r.pattern = int8_t(target);
    r.lane = int8_t(lane);
    r.on = true;
    r.velocity = uint8_t(std::clamp(velocity, 1, 127));
    r.step = int16_t(s);
    // The distance to the grid point is kept as a share of h: 3.8 against 3.75 with h 0.25 gives
    // 0.2. Quantising drops it.
    r.timing = m_autoQuantize.load(std::memory_order_relaxed)
                   ? 0.0f
                   : std::clamp(float((position - h * nearest) / h), -0.5f, 0.5f);
    m_recorded.tryPush(r);
    StepPause::pass(StepPausePoint::StepRecorded, this);
    // The bits describe the playing pattern, so a note recorded into another one must not wake a
    // lane here.
    if (target == m_playing)
        m_recordedActive |= 1u << lane;
    // Kept so that schedule does not erase the step just recorded while its key is still down.
    m_recordedStep[lane] = s;
    // The first recorded note starts playback from its own position. It is latched by key, because
    // this note is not in m_held and later releases should not end the recording run.
    if (!wasRunning) {
        for (double& p : m_lanePos)
            p = position;
        setRunning(true);
        m_latchedByKey = true;
        recomputeLatch();
        announcePlaying(true);
        raise(StepTransportNotice);
        relocate();
    } else if (!wasActive) {
        // The lane was Idle until now and has no event queued; relocate gives it a position next
        // to the others.
        relocate();
    }
    m_laneHeld[lane] = true;
    raise(StepDisplayNotice);
}

// ---------------------------------------------------------------------------
// Audio thread: playback

bool PolyStepSequencer::laneActive(int lane) const
{
    return playingPatternData().lanes[lane].active != 0 || (m_recordedActive & (1u << lane)) != 0;
}

// The position of this lane is the reference for relocate, recording and the display. -1 means
// that the pattern has nothing to play.
int PolyStepSequencer::firstActiveLane() const
{
    for (int l = 0; l < Lanes; ++l) {
        if (laneActive(l))
            return l;
    }
    return -1;
}

// The loop is set in beats for the whole pattern, but lanes may differ in step length, so its
// first and end step are worked out for each lane.
step::LaneLoop PolyStepSequencer::loopOf(int lane) const
{
    return step::laneLoop(playingPatternData().lanes[lane].stepLength, m_loopStart[m_playing], m_loopEnd[m_playing]);
}

double PolyStepSequencer::laneLength(int lane) const
{
    const step::LaneLoop loop = loopOf(lane);
    return (loop.endStep - loop.startStep) * double(playingPatternData().lanes[lane].stepLength);
}

// Gives the position, in beats within the playing pattern, at which the lanes should stand now.
// The immediate form leaves the sync setting out: 0 for a fresh start, otherwise the free-running
// count.
double PolyStepSequencer::syncStart(bool useLoopStart, bool immediate) const
{
    const double loopStart = m_loopStart[m_playing];
    if (immediate)
        return useLoopStart ? 0.0 : m_freeRunning;
    // The end parameter can be set before the start, so the length is kept from going negative.
    const double length = std::max(double(m_loopEnd[m_playing]) - loopStart, 0.0);
    return songSyncedPosition(m_sync, loopStart, length, m_freeRunning, useLoopStart);
}

// Rebuilds the whole queue from the lanes' positions. Callers change the positions, pattern, loop
// or mutes first and then call this; it does nothing while stopped and stops playback if no lane
// is active.
void PolyStepSequencer::relocate()
{
    if (!running())
        return;
    // The old events must go first, because each lane is queued anew below and would otherwise
    // have two events, each scheduling its own successors.
    queueControl(K7QueueCommand::Clear);
    const int first = firstActiveLane();
    if (first < 0) {
        stopPlaying();
        return;
    }
    // One position serves every lane, which keeps lanes with different step lengths lined up and
    // gives a place to a lane that was Idle.
    const double a = m_lanePos[first];
    const StepSeqPattern& p = playingPatternData();
    for (int l = 0; l < Lanes; ++l) {
        if (!laneActive(l)) {
            m_lanePos[l] = Idle;
            continue;
        }
        const double h = p.lanes[l].stepLength;
        const step::LaneLoop loop = loopOf(l);
        const double start = loop.startStep * h;
        const double end = loop.endStep * h;
        const double length = end - start;
        double x = a;
        // Before the loop, whole loop lengths are added: with start 4, length 8 and x -6, two of
        // them give 10. The tolerance keeps a position a rounding error short of the start from
        // being pushed a full loop ahead.
        if (x < start - SequencerStepTolerance)
            x += length * std::ceil((start - SequencerStepTolerance - x) / length);
        // At or past the end, whole lengths are taken off: with end 12, length 8 and x 21, two of
        // them give 5.
        if (x >= end)
            x -= length * (std::floor((x - end) / length) + 1.0);
        const double e = std::max(x, 0.0) / h;
        int s = int(e);
        // Between two steps the next one is due, while a step passed by no more than the tolerance
        // still counts. If the next one is the loop's end, the lane wraps early: 3.9 in a loop of
        // 0 to 4 with steps of 0.25 becomes step 0 at position -0.1, so it falls due 0.1 beats
        // from now.
        if (e - s > SequencerStepTolerance) {
            ++s;
            if (s >= loop.endStep) {
                s = loop.startStep;
                x -= length;
            }
        }
        m_lanePos[l] = x;
        m_laneStep[l] = s;
        if (s < 0) {
            stopPlaying();
            return;
        }
        schedule(l);
    }
}

// Queues the lane's next step and moves the lane on by one. The due time is the step's beat with
// timing and groove applied, less the lane's present position, in samples. Must be called once per
// step and lane: from relocate for the first, then from emitDueEvent for each one after it.
void PolyStepSequencer::schedule(int a)
{
    const StepSeqPattern& p = playingPatternData();
    const StepLane& lane = p.lanes[a];
    const step::LaneLoop loop = loopOf(a);
    const int c = std::clamp(m_laneStep[a], 0, StepLane::Steps - 1);
    const StepRecord& s = lane.steps[c];
    bool on = s.on();
    // The step recorded by the key now held is spared, otherwise the lane would wipe it out on
    // passing it.
    if (m_recording.load(std::memory_order_relaxed) && m_laneHeld[a] && c != m_recordedStep[a] && on) {
        // A held low key erases what the playhead passes.
        RecordedStep erase;
        erase.pattern = int8_t(m_playing);
        erase.lane = int8_t(a);
        erase.step = int16_t(c);
        m_recorded.tryPush(erase);
        on = false;
        raise(StepDisplayNotice);
    }
    const double h = lane.stepLength;
    double g = c * h;
    int velocity = 0;
    if (laneActive(a)) {
        // Timing is a share of the step length: step 4 of 0.25 beats with timing 0.2 at half depth
        // lies at 4.1 * 0.25 = 1.025 beats. The groove is looked up at that shifted place and
        // added on top.
        const double t = (double(s.timing) * m_timingDepth + c) * h;
        g = t + groove(t) * m_grooveDepth;
        velocity = s.velocity;
    }
    int note = on ? FirstLaneKey + a : 0;
    // Odd steps are silent in a lane that does not use them, even if they are switched on. A muted
    // lane keeps stepping without sound, so it is in place when it is heard again.
    if (((c & 1) && lane.oddSteps < 1) || !step::laneSounds(m_laneStates[a]))
        note = 0;

    K7NoteEvent e;
    e.note.zero = 1;
    // Tuning spans 24 either way and is cut to a whole number towards zero: 0.3 gives 7, -0.3
    // gives -7.
    e.note.pitchOffset = float(int(s.tuning * 24.0f));
    e.note.oneShot = 1;
    // The step number travels with the event, since m_laneStep has already moved on by the time
    // emitDueEvent looks the step up.
    e.note.moduleWord1 = c;
    // The groove curves are single precision: a step a thousandth of a frame
    // early still falls on its frame.
    e.due = int(std::floor((g - m_lanePos[a]) * rates().samplesPerBeat + 1e-3));
    e.id = a;
    if (note != 0) {
        // Simplify thins the pattern: a step is left out when its importance is below the lane's
        // threshold times m_simplify.
        if (p.laneThreshold[a] * m_simplify > step::stepImportance(c, velocity, lane.stepLength)) {
            note = 0;
        } else {
            // Positive intensity moves the velocity towards 127, negative towards 0: 100 becomes
            // 113 at 0.5 and 50 at -0.5.
            const float v = float(velocity);
            const float shaped = m_intensity >= 0.0f ? v + m_intensity * (127.0f - v) : v * (1.0f + m_intensity);
            velocity = std::min(int(shaped), 127);
            // A step bent down to nothing is left out, not sent at velocity 0.
            if (velocity < 1)
                note = 0;
        }
    }
    // Key 0 marks a silent step: emitDueEvent sends nothing for it but still queues the one after
    // it.
    e.note.key = uint8_t(note);
    e.note.velocity = uint8_t(note ? velocity : 0);
    // Every lane keeps one event queued while running, a silent step too.
    enqueue(e);

    m_lastStep[a] = c;
    m_laneStep[a] = c + 1;
    // After the loop's last step the position is wrapped at once, ahead of time, so that the first
    // step's beat still lies in front of it: at 3.75 in a loop of 4 beats it becomes -0.25, and
    // step 0 is due in 0.25 beats.
    if (m_laneStep[a] >= loop.endStep) {
        m_lanePos[a] -= (loop.endStep - loop.startStep) * h;
        m_laneStep[a] = loop.startStep;
    }
}

// Sends a lane's step when its time has come and queues the next one, which keeps the lane going.
// Events that belong to no lane go to the base class.
void PolyStepSequencer::emitDueEvent(const uint8_t* event, int position)
{
    K7NoteEvent queued;
    const int a = laneStepOf(event, Lanes, queued);
    if (a < 0) {
        K7MidiSequencer::emitDueEvent(event, position);
        return;
    }
    if (queued.note.key != 0) {
        const int c = std::clamp(int(queued.note.moduleWord1), 0, StepLane::Steps - 1);
        // Pan, filter and decay are read from the pattern at this point, while the velocity and
        // the tuning were settled when the step was queued.
        const StepRecord& s = playingPatternData().lanes[a].steps[c];
        K7ParamNoteEvent out;
        out.note.key = queued.note.key;
        out.note.velocity = queued.note.velocity;
        out.note.zero = 1;
        // The transposition is added when sending, so a transpose key pressed after the step was
        // queued still shifts it.
        out.note.pitchOffset = float(m_transpose) + queued.note.pitchOffset;
        out.note.oneShot = 1;
        out.pan = (s.pan + 1.0f) * 0.5f;
        out.filter = s.filter;
        out.decay = s.decay;
        // The guard gets the time in seconds and a number made of lane and step, such as 205 for
        // lane 2, step 5. A repeat that it reports is logged and nothing more is done about it.
        if (sendGuarded(float(position / rates().sampleRate), c + 100 * a, queued.note.velocity,
                        reinterpret_cast<const uint8_t*>(&out), out.note.key, Restrike::Yes)
            == RetriggerGuard::SameAgain)
            k7DebugPrint(128, "DrumSeq: double trigger detected and blocked [ patt %d, lane %d ]", m_playing, a);
    }
    // Silent steps come here as well, so a lane does not fall still after one. Once playback has
    // stopped, the chain ends.
    if (running())
        schedule(a);
}

// Brings the player back to its resting state, and can also be called when it is already stopped.
// Held keys and the latch flags are left as they are; callers that want them cleared do so before
// calling.
void PolyStepSequencer::stopPlaying()
{
    m_stopPending = false;
    if (running()) {
        setRunning(false);
        announcePlaying(false);
    }
    // A fresh guard keeps the first hits of the next run from being compared with the last ones of
    // this run.
    guard() = RetriggerGuard();
    std::fill(std::begin(m_lanePos), std::end(m_lanePos), Idle);
    m_freeRunning = 0.0;
    silence();
    recomputeLatch();
    raise(StepTransportNotice | StepDisplayNotice);
}
