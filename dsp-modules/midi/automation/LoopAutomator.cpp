/*
 * Plays twelve looping lanes of automation values, in time with the song or started by keys.
 * startLane fixes a lane's place in beats and scheduleStep queues one event for its next step;
 * when that falls due, emitDueEvent sends the value, continues a ramp and calls advance, which
 * queues the following step. Positions count from the block's first frame, so scheduleBlock must
 * precede the block's events and finishBlock, which moves the positions on, must follow them. Lane
 * state belongs to the audio thread; publishShown copies what others may read into atomics.
 * Incoming MIDI is passed on whatever it does to the lanes.
 */
#include "automation/LoopAutomator.h"

#include "K7Midi/ParameterTable.h"
#include "K7Midi/PatternRings.h"

#include "K7Engine/EngineParameterTypes.h"
#include "K7Engine/K7Patch.h"
#include "K7Engine/ParameterDescriptor.h"
#include "K7Engine/qvParameterType.h"
#include "K7Midi/MidiTiming.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>

using namespace automation;

// One lane's playing state. The queue holds at most one step event for a lane, beside its ramp
// tick, both under the lane's index as id, so a single CancelById removes all that is pending for
// it.
struct LoopAutomator::Lane
{
    bool running = false;
    /// Beats, at the block's first frame in the lane's direction: the lane
    /// is at position + f x beats per sample at frame f going forward, at
    /// position - f x beats per sample going back. -100: none.
    double position = -100.0;
    int step = 0;
    bool backward = false;
    bool keyHeld = false;
    // value is the one last sent or queued, increment its change per tick, interval the samples
    // between ticks, and ticks the number still to queue.
    struct
    {
        bool on = false;
        float value = 0.0f;
        float increment = 0.0f;
        int interval = 1;
        int ticks = 0;
    } ramp;
};

namespace {

using LA = LoopAutomator;

/// The queue's id of the follow marker (lanes use their index).
constexpr int kFollowId = 33;
/// Raw message bytes of the queue's own raw events: an empty step and the
/// follow marker.
constexpr uint8_t kEmptyStep = 0x00;
constexpr uint8_t kFollowMarker = 0x01;
/// Marker codes: a set step held, a set step ramping on, a ramp tick.
constexpr uint8_t kStepSet = 0;
constexpr uint8_t kRampStart = 1;
constexpr uint8_t kRampTick = 2;
/// Samples to the phrase end counted while nothing is followed.
constexpr int kNoFollow = 1000000;
/// The editor's activity light lasts this many queries.
constexpr int32_t kActivityQueries = 10;
/// Ramp ticks per beat.
constexpr double kTicksPerBeat = 16.0;

const qvParameterTypeString kRunModeType("Constnt|Key Held|Key Trig");
const qvParameterTypeString kLaneKeyType("C-1|C#-1|D-1|D#-1|E-1|F-1|F#-1|G-1|G#-1|A-1|A#-1|B-1");
const qvParameterTypeString kEditToolType("Smart Tool|Select Tool|Delete Tool");
const qvParameterTypeInt kViewLaneType(0, 8, "", "%d");

// The table is built on the first call and shared by all instances. A lane's default key of l / 11
// maps back to entry l of 12 in automatorStepOf, the same value the constructor gives m_key.
const ParameterDescriptor* automatorTable()
{
    static const ParameterTable<LA::ParameterCount> table([](ParameterTable<LA::ParameterCount>& t) {
        const uint32_t plain = ParameterDescriptor::Ordinary;
        t.add(LA::Active, "Active", "Modul Active", plain, 1.0f, &k7types::onOff, 2);
        for (int l = 0; l < Lanes; ++l) {
            const std::string n = std::to_string(l + 1);
            t.add(LA::FirstLaneActive + l, "LaneActive" + n, "Lane " + n + " Active", plain, 1.0f, &k7types::onOff, 0);
            t.add(LA::FirstLaneMode + l, "LaneMode" + n, "Lane " + n + " Run Mode", plain, 0.0f, &kRunModeType, 3);
            t.add(LA::FirstLaneKey + l, "LaneKey" + n, "Lane " + n + " Trigger Key", plain, float(l) / 11.0f,
                  &kLaneKeyType, 3);
            t.add(LA::FirstLaneName + l, "LaneName" + n, "Lane Name " + n, ParameterDescriptor::Text, 0.0f, nullptr, 0);
        }
        t.add(LA::Speed, "Speed", "Speed", plain, 0.5f, &k7types::sequencerSpeed, 2);
        t.add(14, "DUMMY1", "", plain, 0.0f, nullptr, 0);
        t.add(15, "DUMMY2", "", plain, 0.0f, nullptr, 0);
        t.add(LA::PatternRow, "Patt1", "Patt 1", plain, 0.0f, nullptr, 0);
        t.add(LA::ViewLane, "ViewLane", "View Lane", plain, 0.0f, &kViewLaneType, 3);
        t.add(LA::EditTool, "EditTool", "Edit Tool", plain, 0.0f, &kEditToolType, 3);
        t.add(LA::ResetNonSaveable, "RESET_NONSAVEABLE_PARAMS", "", plain, 0.0f, nullptr, 0);
    });
    return table.rows();
}

// Maps a 0..1 parameter to the nearest of the entries: with 5 entries, 0.5 gives 2 and 0.7 gives 3
// (2.8 rounded). Values beyond the range end at the first or last entry.
int automatorStepOf(float value, int entries)
{
    return std::clamp(int(std::lround(double(value) * (entries - 1))), 0, entries - 1);
}

// Maps a step's -100..100 to the 0..1 that lanes send out: -100 gives 0, 0 gives 0.5 and 50 gives
// 0.75.
float published(float stepValue)
{
    return stepValue * 0.005f + 0.5f;
}

/// Forwards lanes to the patch.
class PatchLanes final : public K7AutoLaneTarget
{
public:
    explicit PatchLanes(K7Patch* patch) : m_patch(patch) {}
    void setAutoLaneValue(int lane, float value) override
    {
        if (m_patch)
            m_patch->setAutoLaneValue(lane, value);
    }
    void setAutoLaneActive(int lane, bool active) override
    {
        if (m_patch)
            m_patch->setAutoLaneActive(lane, active);
    }

private:
    K7Patch* m_patch;
};

} // namespace

// ---------------------------------------------------------------------------
// Construction

LoopAutomator::LoopAutomator(qel::INode* parent, qvStreamInfo* info)
    : K7MidiPartArp(parent, info),
      m_undo(std::make_unique<UndoSnapshotRing>(30, int(sizeof(AutomationPattern)))),
      m_lanes(std::make_unique<Lane[]>(Lanes))
{
    m_patchLanes = std::make_unique<PatchLanes>(patch());
    initParameters(automatorTable(), 14, ParameterCount);
    for (int l = 0; l < Lanes; ++l) {
        std::snprintf(m_names[l], NameBytes, "Param %d", l + 1);
        m_currentSteps[l].store(-1, std::memory_order_relaxed);
        m_laneActive[l] = true;
        m_key[l] = l;
    }
    // Published and adopted at once, so that m_playing points at a pattern before a parameter
    // change or a block reads it.
    m_bank.publish(0, m_edit);
    m_bank.adopt();
    m_playing = &m_bank.playing(0);
    m_backup = m_edit;
    m_undo->push(&m_edit, m_editCounter, m_editCounter, true);
    m_modelAnswer = static_cast<NewUndoableSequencerDataModel*>(&m_model);
    selectionReset();
}

LoopAutomator::~LoopAutomator() = default;

// Reads the mask stored by publishShown, not the lane itself, so the answer is as old as the last
// publication. An index outside the lanes gives false.
bool LoopAutomator::laneRunning(int lane) const
{
    return lane >= 0 && lane < Lanes && (m_runningMask.load(std::memory_order_relaxed) >> lane) & 1u;
}

// ---------------------------------------------------------------------------
// Parameters and stream (audio thread)

void LoopAutomator::refreshRates()
{
    m_rates.take(streamInfo(), m_speed);
}

void LoopAutomator::applyParameter(int index, float value)
{
    const bool on = value > 0.5f;
    if (index == Active) {
        const bool was = m_active;
        m_active = on;
        // Before the first prepare only the flag is kept; onQueuePrepare starts the lanes from it.
        if (!m_prepared || was == on)
            return;
        if (!on) {
            m_active = true;
            stopAll();
            m_active = false;
            return;
        }
        for (int l = 0; l < Lanes; ++l) {
            if (m_laneActive[l] && m_mode[l] == RunMode::Constant)
                startLane(l, true);
        }
        return;
    }
    if (index >= FirstLaneActive && index < FirstLaneActive + Lanes) {
        const int l = index - FirstLaneActive;
        if (!on && m_lanes[l].running)
            stopLane(l);
        // Set before startLane, which returns at once for an inactive lane.
        m_laneActive[l] = on;
        if (m_prepared && on && m_active && m_mode[l] == RunMode::Constant && !m_lanes[l].running) {
            // The song's place is passed explicitly; left out, startPosition would prefer the
            // place of the first lane already running.
            const double at = syncPosition();
            startLane(l, true, 0, &at);
        }
        m_laneCountChanged.store(true, std::memory_order_relaxed);
        return;
    }
    if (index == Speed) {
        const double speed = SequencerSpeedFactors[automatorStepOf(value, 5)];
        if (speed == m_speed)
            return;
        m_speed = speed;
        refreshRates();
        if (!m_prepared)
            return;
        // The queued steps were timed at the old rate. startLane cancels them and times them anew,
        // and a lane running forward keeps its own place.
        for (int l = 0; l < Lanes; ++l) {
            if (m_laneActive[l] && m_mode[l] == RunMode::Constant)
                startLane(l, true);
        }
        return;
    }
    if (index >= FirstLaneMode && index < FirstLaneMode + Lanes) {
        const int l = index - FirstLaneMode;
        m_mode[l] = RunMode(automatorStepOf(value, 3));
        if (!m_prepared)
            return;
        // A lane found running when a key mode is chosen is stopped and then waits for its key in
        // handleMidi. In Constant mode a lane starts if it is enabled and stands still, and one
        // already running is left undisturbed.
        const bool running = m_lanes[l].running;
        if (m_mode[l] == RunMode::Constant && !running && m_laneActive[l] && m_active)
            startLane(l, true);
        else if ((m_mode[l] != RunMode::Constant && running) || (m_mode[l] == RunMode::Constant && !m_laneActive[l]))
            stopLane(l);
        return;
    }
    if (index >= FirstLaneKey && index < FirstLaneKey + Lanes) {
        m_key[index - FirstLaneKey] = automatorStepOf(value, 12);
        return;
    }
    if (index == ViewLane)
        m_viewDirty.store(true, std::memory_order_relaxed);
}

void LoopAutomator::onQueuePrepare()
{
    // From here on applyParameter and streamInfoChanged may start lanes; until now they only
    // stored settings and rates.
    m_prepared = true;
    const bool active = m_active;
    m_active = true;
    stopAll();
    m_active = active;
    refreshRates();
    if (!m_active)
        return;
    for (int l = 0; l < Lanes; ++l) {
        if (m_laneActive[l] && m_mode[l] == RunMode::Constant)
            startLane(l, true);
    }
}

void LoopAutomator::streamInfoChanged(int flags, double value)
{
    // Renewed even when no lane restarts, because finishBlock and scheduleStep go on computing
    // with these rates.
    refreshRates();
    if (!m_prepared || !m_active || !(std::fabs(value) > 0.01 || (flags & 4)))
        return;
    for (int l = 0; l < Lanes; ++l) {
        if (m_laneActive[l])
            startLane(l, true);
    }
}

// ---------------------------------------------------------------------------
// Lanes (audio thread)

double LoopAutomator::syncPosition() const
{
    // The patch's own position wins if it answers with exactly one 4-byte float; otherwise the
    // place is worked out from the stream.
    if (K7Patch* p = patch()) {
        int n = 0;
        const void* answer = p->getData(int(qvFourCC("curp")), n);
        if (answer && n == 4) {
            float curp = 0.0f;
            std::memcpy(&curp, answer, 4);
            return curp;
        }
    }
    const qvStreamInfo* info = streamInfo();
    if (!info)
        return 0.0;
    const double q = (info->getPosition() - info->getBarOrigin()) * m_speed;
    // fmod keeps the sign of q, so a position before the bar origin is lifted into the bar: with a
    // bar of 4 beats, -1 becomes 3.
    const double r = std::fmod(q, m_rates.bar);
    return r < 0.0 ? r + m_rates.bar : r;
}

double LoopAutomator::startPosition(int lane) const
{
    // Where the lane stands at the block's first frame: its own place while
    // it runs, else that of the first running lane, else the song's.
    const auto realAt = [&](const Lane& s) { return s.position; };
    // A lane on its way back falls through to the other sources, since startLane sets it going
    // forward again and its mirrored position would not fit.
    if (m_lanes[lane].running && !m_lanes[lane].backward)
        return realAt(m_lanes[lane]);
    for (int l = 0; l < Lanes; ++l) {
        const Lane& s = m_lanes[l];
        // The comparison with -99 rules out the -100 that marks a lane without a position. The
        // place found may lie outside the asking lane's loop; startLane folds it in.
        if (s.running && !s.backward && m_playing->lanes[l].hasPoints && s.position > -99.0)
            return s.position;
    }
    return syncPosition();
}

// Places lane l and queues its next step, replacing whatever it had pending. A given position is
// the lane's place at frame `at`; without one, startPosition gives the place at the block's first
// frame and `at` is added in beats. With force the lane starts in any run mode; without it a
// stopped key lane starts only while its key is held.
void LoopAutomator::startLane(int l, bool force, int at, const double* position)
{
    if (!m_active || !m_laneActive[l])
        return;
    const AutomationLane& lane = m_playing->lanes[l];
    Lane& s = m_lanes[l];
    // Cancelled before the new step is queued; otherwise two chains of events would both advance
    // the lane.
    queueControl(K7QueueCommand::CancelById, l);
    s.ramp = {};
    if (!lane.hasPoints) {
        s.position = -100.0;
        return;
    }
    const bool starts = force || m_mode[l] == RunMode::Constant || s.keyHeld;
    if (!starts && !s.running)
        return;
    // d: the lane's place at frame `at`.
    double d = position ? *position : startPosition(l) + at * m_rates.beatsPerSample;
    const double L = lane.stepBeats();
    const double first = lane.loopStartBeats();
    const double span = lane.loopBeats();
    // Picks the first step at or after d, allowing it to be up to a hundredth of a step late. With
    // L = 0.25, d = 0.3 gives step 2, due at 0.5, and d = 0.502 still gives step 2, while d = 0.51
    // gives step 3.
    int step = int(std::trunc((d + 0.99 * L) / L));
    if (step >= lane.loopEnd || step < lane.loopStart || d < first - 0.01 * L) {
        // Folds d into the loop; the double fmod also handles places before it. For steps 4 to 8
        // of 0.25 beats (first 1, span 1), d = 2.6 becomes 1.6 and step 7. But d = 1.9 lies past
        // the last step's start and gives step 8, so a span is taken off: d = 0.9 puts the lane
        // 0.1 beats before step 4.
        d = first + std::fmod(std::fmod(d - first, span) + span, span);
        step = int(std::trunc((d + 0.99 * L) / L));
        if (step >= lane.loopEnd) {
            d -= span;
            step = int(std::trunc((d + 0.99 * L) / L));
        }
    }
    step = std::clamp(step, lane.loopStart, lane.loopEnd - 1);
    s.backward = false;
    // Taken back to the block's first frame, the reference that scheduleStep and finishBlock count
    // from.
    s.position = d - at * m_rates.beatsPerSample;
    s.step = step;
    // The target hears of the start only on the change from stopped to running, not when a running
    // lane is moved.
    if (starts && !s.running) {
        s.running = true;
        target().setAutoLaneActive(l, true);
    }
    scheduleStep(l, at);
    // Starting inside a ramp: it goes on from where the lane stands.
    if (lane.interpolate && !lane.points[step].isSet()) {
        // Searches backwards round the loop for the set step whose ramp covers this place.
        int g = step;
        for (int k = 0; k < lane.loopEnd - lane.loopStart; ++k) {
            g = g - 1 < lane.loopStart ? lane.loopEnd - 1 : g - 1;
            if (lane.points[g].isSet())
                break;
        }
        if (lane.points[g].isSet()) {
            // Negative when that step lies further on in the loop, so it was played in the
            // previous pass. With set step 12, L = 0.25, a span of 4 and d = 0, -3 becomes 1 beat.
            double elapsed = d - g * L;
            if (elapsed < 0.0)
                elapsed += span;
            setUpRamp(l, g, at, elapsed);
        }
    }
    m_stepChanged.store(true, std::memory_order_relaxed);
}

// Ends the lane and drops its pending step and tick. The position is left as it is, since
// startPosition ignores lanes that do not run; keyHeld is kept too, as it follows the key and not
// the lane.
void LoopAutomator::stopLane(int l)
{
    Lane& s = m_lanes[l];
    s.ramp = {};
    s.running = false;
    s.backward = false;
    queueControl(K7QueueCommand::CancelById, l);
    target().setAutoLaneActive(l, false);
    m_stepChanged.store(true, std::memory_order_relaxed);
}

void LoopAutomator::stopAll()
{
    queueControl(K7QueueCommand::Clear);
    for (int l = 0; l < Lanes; ++l) {
        Lane& s = m_lanes[l];
        s.ramp = {};
        s.running = false;
        s.backward = false;
        s.position = -100.0;
        target().setAutoLaneActive(l, false);
    }
    // Clear also removed the follow marker, so the count is reset to let followPhrase queue a new
    // one.
    m_followRemaining = kNoFollow;
    m_stepChanged.store(true, std::memory_order_relaxed);
}

K7AutoLaneTarget& LoopAutomator::target()
{
    if (m_target)
        return *m_target;
    return *m_patchLanes;
}

// The timing shift, in beats, for a step at beat t. The 16 entries lie a quarter beat apart and
// are blended linearly, the last into the first: t = 0.375 gives i = 1.5, halfway between entries
// 1 and 2.
float LoopAutomator::groove(double t) const
{
    if (!m_hasGroove)
        return 0.0f;
    double i = std::fmod(std::fmod(t, m_rates.bar) * 4.0, 16.0);
    if (i < 0.0)
        i += 16.0;
    const int a = std::min(15, int(i));
    const double f = i - a;
    return float(m_groove[a] * (1.0 - f) + m_groove[(a + 1) % 16] * f);
}

// Queues the event for s.step, with its frame counted from the block's start and never before
// `at`, so a step already passed plays at once. At 24000 samples per beat, a step at 0.5 with the
// lane at 0.3 is due at frame 4800.
void LoopAutomator::scheduleStep(int l, int at)
{
    const AutomationLane& lane = m_playing->lanes[l];
    const Lane& s = m_lanes[l];
    // Past the last step: the loop's end, where a one-shot lane stops.
    static const AutomationPoint kLoopEnd;
    const AutomationPoint& point = s.step < lane.loopEnd ? lane.points[s.step] : kLoopEnd;
    double t = s.step * lane.stepBeats();
    if (point.isSet())
        t += groove(t);
    // Going back, the lane falls towards t, so the distance changes sign.
    const double beats = s.backward ? s.position - t : t - s.position;
    // Truncated as the frames count, less the rounding the position
    // gathers block by block.
    const int due = std::max(at, int(std::floor(m_rates.samplesPerBeat * beats + 1e-6)));
    if (point.isSet()) {
        K7MarkerEvent marker;
        marker.code = lane.interpolate ? kRampStart : kStepSet;
        marker.due = due;
        marker.id = l;
        marker.words[0] = l;
        const float value = published(point.value);
        // The value travels as the raw bits of a float in an integer word; emitDueEvent copies
        // them back the same way.
        std::memcpy(&marker.words[1], &value, 4);
        enqueue(marker);
    } else {
        // An empty step sends no value but still needs its event, because its arrival is what
        // makes advance queue the next step.
        K7RawMidiEvent empty;
        empty.status = kEmptyStep;
        empty.due = due;
        empty.id = l;
        enqueue(empty);
    }
}

// Finds the next set step and its distance in step lengths, or -1 and 0 if none is set. It can
// come back to `from` itself: in a back-and-forth loop of steps 0 to 3 with only step 2 set, going
// forward passes 3, 3 again, then 2, a distance of 3. The limit covers a full way there and back.
int LoopAutomator::nextSetStep(int l, int from, bool backward, int& distance) const
{
    // The lane's playing order from `from`, turning at the loop's ends as a
    // back-and-forth lane does (repeating the end steps).
    const AutomationLane& lane = m_playing->lanes[l];
    int step = from;
    bool back = backward;
    const int limit = 2 * (lane.loopEnd - lane.loopStart) + 2;
    for (int k = 1; k <= limit; ++k) {
        if (back) {
            if (step - 1 < lane.loopStart)
                back = false;
            else
                --step;
        } else if (step + 1 >= lane.loopEnd) {
            if (lane.backAndForth())
                back = true;
            else
                step = lane.loopStart;
        } else {
            ++step;
        }
        if (lane.points[step].isSet()) {
            distance = k;
            return step;
        }
    }
    distance = 0;
    return -1;
}

void LoopAutomator::setUpRamp(int l, int step, int at, double elapsedBeats)
{
    // The ramp from set step `step` to the next set one in playing order, in
    // ticks of a sixteenth of a beat; `elapsedBeats` of it have passed.
    const AutomationLane& lane = m_playing->lanes[l];
    Lane& s = m_lanes[l];
    int distance = 0;
    const int next = nextSetStep(l, step, s.backward, distance);
    if (next < 0)
        return;
    const double L = lane.stepBeats();
    // Whole ticks per step, at least one: L = 0.25 gives 4, and L = 1/6 gives 2 (2.67 truncated).
    // The interval below divides the step by this count, so ticks are spread over the step even
    // where they are not exactly a sixteenth of a beat apart.
    const int perStep = std::max(1, int(std::trunc(kTicksPerBeat * L)));
    const int ticks = distance * perStep;
    const float from = published(lane.points[step].value);
    const float to = published(lane.points[next].value);
    s.ramp.on = true;
    s.ramp.interval = std::max(1, int(std::trunc(L * m_rates.samplesPerBeat / perStep)));
    s.ramp.increment = (to - from) / float(ticks);
    // Ticks already passed: 0.3 beats at L = 0.25 with 4 ticks per step is 4.8, so 4. A ramp over
    // four steps then resumes at its fourth tick's value with 12 left.
    const int done = std::clamp(int(elapsedBeats / L * perStep), 0, ticks);
    s.ramp.value = from + s.ramp.increment * float(done);
    s.ramp.ticks = ticks - done;
    if (done > 0) {
        // Resumed: the first tick goes out now.
        K7MarkerEvent tick;
        tick.code = kRampTick;
        tick.due = at;
        tick.id = l;
        tick.words[0] = l;
        std::memcpy(&tick.words[1], &s.ramp.value, 4);
        enqueue(tick);
    }
}

void LoopAutomator::publishValue(int l, float value)
{
    target().setAutoLaneValue(l, value);
}

// Moves the lane past the step that just fell due and queues the next one, at frame `at` or later.
// Every change of direction or jump to the loop's start also rebases the position, since
// scheduleStep derives the next due frame from it.
void LoopAutomator::advance(int l, int at)
{
    Lane& s = m_lanes[l];
    if (!s.running || !m_active)
        return;
    const AutomationLane& lane = m_playing->lanes[l];
    const double L = lane.stepBeats();
    // A turn mirrors the lane's way about the step's own time, so that the
    // end step plays once more a step length later.
    const double stepTime = s.step * L;
    // The step past the end is reached by one-shot lanes: advance put it there, and scheduleStep
    // queued it as an empty step.
    if (s.step >= lane.loopEnd) {
        stopLane(l);
        return;
    }
    if (s.backward) {
        if (s.step - 1 < lane.loopStart) {
            // Turns forward, playing the first step once more.
            s.backward = false;
            // The lane is put one step length below this step's time, so that moving forward it
            // meets the step again after that length.
            s.position = 2.0 * stepTime - L - s.position;
        } else {
            --s.step;
        }
    } else if (s.step + 1 >= lane.loopEnd) {
        if (m_mode[l] == RunMode::KeyTriggered) {
            // One shot: the last step holds to the loop's end, then the
            // lane stops.
            s.step = lane.loopEnd;
        } else if (lane.backAndForth()) {
            s.backward = true;
            // With step 15 at 3.75, L = 0.25 and the block starting at 3.7, the step falls 0.05
            // beats into the block. The new position 7.5 + 0.25 - 3.7 = 4.05 has dropped to 4.0 by
            // then and reaches 3.75 exactly one step later.
            s.position = 2.0 * stepTime + L - s.position;
        } else {
            s.step = lane.loopStart;
            // Shifted by the whole loop so that timing runs on unbroken: in a loop of steps 0 to
            // 15 at 0.25 beats, a lane standing at 3.75 now stands at -0.25, one step before step
            // 0.
            s.position -= lane.loopBeats();
        }
    } else {
        ++s.step;
    }
    scheduleStep(l, at);
    m_stepChanged.store(true, std::memory_order_relaxed);
}

// Receives the queue's events as they fall due. Set steps send their value and may begin a ramp,
// ticks carry a ramp on, and empty steps just advance the lane; the follow marker restarts the
// following lanes.
void LoopAutomator::emitDueEvent(const uint8_t* event, int position)
{
    m_frameNow = position;
    if (event[0] == uint8_t(K7MidiKind::Marker)) {
        K7MarkerEvent marker;
        std::memcpy(&marker, event, sizeof marker);
        const int l = marker.words[0];
        if (l < 0 || l >= Lanes)
            return;
        float value = 0.0f;
        std::memcpy(&value, &marker.words[1], 4);
        Lane& s = m_lanes[l];
        if (marker.code != kRampTick)
            m_activity.store(kActivityQueries, std::memory_order_relaxed);
        if (marker.code == kRampStart) {
            // What is left of the previous ramp ends here.
            queueControl(K7QueueCommand::CancelById, l);
            s.ramp = {};
            setUpRamp(l, s.step, position, 0.0);
        }
        publishValue(l, value);
        // Each tick queues its successor, so a ramp has one tick pending at a time. The last one
        // queued carries the value of the set step the ramp leads to.
        if (marker.code != kStepSet && s.ramp.on && s.ramp.ticks > 0) {
            s.ramp.value += s.ramp.increment;
            --s.ramp.ticks;
            K7MarkerEvent tick;
            tick.code = kRampTick;
            tick.due = position + s.ramp.interval;
            tick.id = l;
            tick.words[0] = l;
            std::memcpy(&tick.words[1], &s.ramp.value, 4);
            enqueue(tick);
        }
        // Comes after setUpRamp, which needs the step and direction as they were when the event
        // fell due. Ticks lie between steps and must not move the lane.
        if (marker.code != kRampTick)
            advance(l, position);
        return;
    }
    if (event[0] == uint8_t(K7MidiKind::RawMidi)) {
        K7RawMidiEvent raw;
        std::memcpy(&raw, event, sizeof raw);
        if (raw.status == kFollowMarker && raw.id == kFollowId) {
            restartFollowers(position);
            m_followRemaining = kNoFollow;
            return;
        }
        if (raw.id >= 0 && raw.id < Lanes)
            advance(raw.id, position);
    }
}

// Sends the following lanes back to their loop start at frame `at`. Without force, a key lane that
// is stopped with its key up stays stopped.
void LoopAutomator::restartFollowers(int at)
{
    for (int l = 0; l < Lanes; ++l) {
        const AutomationLane& lane = m_playing->lanes[l];
        if (lane.follows() && lane.hasPoints) {
            const double start = lane.loopStartBeats();
            startLane(l, false, at, &start);
        }
    }
}

void LoopAutomator::takePattern()
{
    if (!m_bank.adopt())
        return;
    // Taken again after each adoption, before any lane is looked at, so that the loops and steps
    // below are those of the new pattern.
    m_playing = &m_bank.playing(0);
    // The exchange empties the mask, so each restart asked for is carried out once.
    const uint32_t restart = m_restartLanes.exchange(0, std::memory_order_acquire);
    for (int l = 0; l < Lanes; ++l) {
        const AutomationLane& lane = m_playing->lanes[l];
        Lane& s = m_lanes[l];
        if (!lane.hasPoints) {
            if (s.running)
                stopLane(l);
            s.position = -100.0;
            continue;
        }
        // The new loop may be shorter or lie elsewhere, and the step is used as an index into the
        // points.
        if (s.running)
            s.step = std::clamp(s.step, lane.loopStart, lane.loopEnd - 1);
        if (restart & (1u << l))
            startLane(l, false);
    }
}

void LoopAutomator::followPhrase(const K7MidiBlock& block)
{
    K7Patch* p = patch();
    if (!p)
        return;
    const uint8_t noReset = 0;
    p->setData(int(qvFourCC("prer")), &noReset, 1);
    int n = 0;
    const void* answer = p->getData(int(qvFourCC("curp")), n);
    if (answer && n == 4) {
        float curp = 0.0f;
        std::memcpy(&curp, answer, 4);
        // On the first block with a phrase position, following lanes join at the matching place in
        // their loop: position 5.5 in a loop of 4 beats is 1.5 beats in. After that, the marker at
        // the phrase end keeps them together.
        if (!m_following) {
            for (int l = 0; l < Lanes; ++l) {
                const AutomationLane& lane = m_playing->lanes[l];
                if (!lane.follows() || !lane.hasPoints)
                    continue;
                const double span = lane.loopBeats();
                double into = std::fmod(double(curp), span);
                if (into < 0.0)
                    into += span;
                const double at = lane.loopStartBeats() + into;
                startLane(l, false, 0, &at);
            }
        }
        m_following = true;
    } else {
        m_following = false;
    }
    if (!m_following) {
        queueControl(K7QueueCommand::CancelById, kFollowId);
        m_followRemaining = kNoFollow;
        return;
    }
    answer = p->getData(int(qvFourCC("lpfr")), n);
    if (!answer || n != 4)
        return;
    int32_t remaining = 0;
    std::memcpy(&remaining, answer, 4);
    const int g = std::max(0, remaining - 5);
    // Queues the marker once the end is near, and again only if the end moves closer than the
    // count says. With 3005 frames left and blocks of 512, g = 3000 is queued; in the next block
    // both g and the count are 2488, so the pending marker stays.
    if (g < m_followRemaining && (g < 5 * block.frames || g < 20000)) {
        queueControl(K7QueueCommand::CancelById, kFollowId);
        K7RawMidiEvent marker;
        marker.status = kFollowMarker;
        marker.due = g;
        marker.id = kFollowId;
        enqueue(marker);
        m_followRemaining = g;
    }
}

void LoopAutomator::handleRequests(uint32_t requests)
{
    if (requests & ResetRequest) {
        stopAll();
    }
    // Handled after the reset, so both requests together stop everything and then start at the
    // given place. Without force, Constant lanes start, running lanes move there, and a stopped
    // key lane needs its key held.
    if (requests & StartAtRequest) {
        const double at = m_startAt.load(std::memory_order_relaxed);
        for (int l = 0; l < Lanes; ++l) {
            if (m_laneActive[l])
                startLane(l, false, 0, &at);
        }
    }
}

void LoopAutomator::scheduleBlock(const K7MidiBlock& block)
{
    m_frameNow = 0;
    takePattern();
    K7Patch* p = patch();
    int n = 0;
    const void* table = p ? p->getData(int(qvFourCC("grve")), n) : nullptr;
    // An answer of another size counts as no groove, so the copy fills the table exactly.
    m_hasGroove = table && n == int(sizeof m_groove);
    if (m_hasGroove)
        std::memcpy(m_groove, table, sizeof m_groove);
    // Last, because the lanes it starts are timed with the pattern and groove taken above.
    followPhrase(block);
}

void LoopAutomator::finishBlock(const K7MidiBlock& block)
{
    m_frameNow = 0;
    if (m_active) {
        // Moves each running lane to the start of the next block: 480 frames at 24000 samples per
        // beat are 0.02 beats, subtracted on the way back.
        const double moved = block.frames * m_rates.beatsPerSample;
        for (int l = 0; l < Lanes; ++l) {
            Lane& s = m_lanes[l];
            if (s.running)
                s.position += s.backward ? -moved : moved;
        }
    }
    // Counts down with the frames so that followPhrase can compare it with the remaining length it
    // reads in the next block.
    m_followRemaining -= block.frames;
    const int32_t cooldown = m_scrollCooldown.load(std::memory_order_relaxed);
    if (cooldown > 0)
        m_scrollCooldown.store(std::max(0, cooldown - block.frames), std::memory_order_relaxed);
    publishShown();
}

// Publishes the running lanes as a bit mask and each lane's step, with -1 for a lane that is
// stopped or has no points.
void LoopAutomator::publishShown()
{
    uint32_t running = 0;
    for (int l = 0; l < Lanes; ++l) {
        const Lane& s = m_lanes[l];
        if (s.running)
            running |= 1u << l;
        m_currentSteps[l].store(s.running && m_playing->lanes[l].hasPoints ? s.step : -1,
                                std::memory_order_relaxed);
    }
    m_runningMask.store(running, std::memory_order_relaxed);
}

bool LoopAutomator::handleMidi(const uint8_t* event)
{
    if (!m_active)
        return send(event);
    const uint8_t kind = event[0] & 0xF0;
    const int key = event[1];
    const bool noteOn = (kind == 0x90 && event[2] > 0) || kind == uint8_t(K7MidiKind::Note);
    // A note-on with velocity 0 is a note-off in MIDI and must release the key.
    const bool noteOff = kind == 0x80 || (kind == 0x90 && event[2] == 0);
    for (int l = 0; l < Lanes && (noteOn || noteOff); ++l) {
        // Lane keys 0 to 11 are MIDI keys 12 to 23. Several lanes may share one key, so the loop
        // goes on after a match.
        if (m_mode[l] == RunMode::Constant || m_key[l] + 12 != key)
            continue;
        Lane& s = m_lanes[l];
        if (noteOn) {
            // Recorded even when the lane cannot start now, because later unforced calls of
            // startLane go by it. A lane already running is not restarted by its key.
            s.keyHeld = true;
            if (!s.running)
                startLane(l, true);
        } else {
            s.keyHeld = false;
            // A key-triggered lane plays on to its loop end.
            if (m_mode[l] == RunMode::KeyHeld && s.running)
                stopLane(l);
        }
    }
    // Passed on in every case.
    return send(event);
}
