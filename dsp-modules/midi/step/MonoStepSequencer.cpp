/*
 * Turns trigger and transpose keys into a looping performance of up to eight independently clocked
 * lanes. Control calls publish patterns, output choices and requests; the audio side adopts them
 * before using them, and trigger keys set the lane positions. restartLanes then queues one event
 * for an active lane, and when emitDueEvent plays that event, advance picks the lane's next step
 * and schedule queues it, so the chain feeds itself until playing stops. Positions are kept in
 * beats and moved by the elapsed time, while due times are frames. Shown values travel back
 * through atomics for the editor, which works on copies of the latest pattern.
 */
#include "step/MonoStepSequencer.h"

#include "step/MonoStepEditor.h"

#include "K7Base/k7Random.h"
#include "K7Midi/ParameterTable.h"

#include "K7Engine/EngineParameterTypes.h"
#include "K7Engine/ParameterDescriptor.h"
#include "K7Engine/qvParameterType.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>

using step::MonoStep;
using step::MonoStepLane;
using step::MonoStepPattern;

namespace {

using MSS = MonoStepSequencer;

// Besides the sequencers' shared requests: the lanes requeued after an
// edit, and all notes off after an output changed.
constexpr uint32_t MonoRestartRequest = K7MidiSequencer::FirstOwnRequest;
// Requests are bits of one mask, so several can wait together for handleRequests.
constexpr uint32_t MonoAllOffRequest = K7MidiSequencer::FirstOwnRequest << 1;

// Idle lanes sit far below any position a playing lane reaches.
constexpr double kMonoIdleBelow = -99.0;
// playStep adds this to 12 times the octave index, so octave 0 begins at key 24 and octave 5 at
// key 84, before pitch and transposition are added.
constexpr int kMonoLowestOctaveKey = 24;
constexpr int kMonoOctaves = 6;

// The entries must stay in the order of kMonoGrooves, which is indexed by the entry chosen.
const qvParameterTypeString kMonoGrooveType("1/32 Swing|1/16 Swing|1/8 Swing|1/4 Swing|Laid Back|Ahead");
// This sequencer's "Laid Back" is the shared "Ahead" curve and the other
// way round: its sequences were made with the curves named so.
constexpr SequencerGroove kMonoGrooves[6] = {SequencerGroove::Swing32, SequencerGroove::Swing16,
                                             SequencerGroove::Swing8,  SequencerGroove::Swing4,
                                             SequencerGroove::Ahead,   SequencerGroove::LaidBack};
const qvParameterTypeString kMonoPitchType("From Input|A|A#|B|C|C#|D|D#|E|F|F#|G|G#");
// Entry 0 follows the master and the notes start at 1, so applyParameter takes one off: A becomes
// 0, B becomes 2.
const qvParameterTypeString kMonoRootType("From Master|A|A#|B|C|C#|D|D#|E|F|F#|G|G#");
// Entries 1..5 stand for rows 0..4 of kMonoScales; the order here has to match those rows.
const qvParameterTypeString kMonoScaleType("From Master|Chromatic|Major|Minor|Major b7|Blues");
// The two entries have the order of MonoStepLane::Type; idle tells them apart at 0.5.
const qvParameterTypeString kMonoLaneType("Notes|Automation");
// The entries index kMonoSpeeds. The default value of 0.5 is the middle one of three, Normal.
const qvParameterTypeString kMonoSpeedType("Half|Normal|Double");
constexpr double kMonoSpeeds[3] = {0.5, 1.0, 2.0};
const qvParameterTypeString kMonoViewStepType("1-16|17-32|33-48|49-64");
// The topmost lane shown, 0..4. editGesture divides by that same 4 to get the parameter value, so
// the two must change together.
const qvParameterTypeInt kMonoViewLaneType(0, 4, "", "%d");
const qvParameterTypeInt kMonoViewPatternType(0, 12, "", "%d");

// Built on the first call, which the constructor makes through initParameters, so later lookups
// find a finished table.
const ParameterTable<MSS::ParameterCount>& monoStepTable()
{
    static const ParameterTable<MSS::ParameterCount> table([](ParameterTable<MSS::ParameterCount>& t) {
        using PD = ParameterDescriptor;
        // Placed by explicit id, because these parameters are not contiguous: they take 0..8, 25
        // and 50..54. The loops below fill the gaps, 9..24 for the lanes and 26..49 for the
        // patterns, which makes up the 55 of ParameterCount.
        t.place({
            {MSS::Active, "Active", PD::Ordinary, 1.0f, "Modul Active", &k7types::onOff, nullptr, 0},
            {MSS::Latch, "Latch", PD::Ordinary, 1.0f, "Latch", &k7types::onOff, nullptr, 0},
            {MSS::MasterGrooveDepth, "MasterGrooveDepth", PD::Ordinary, 1.0f, "Master Groove", &k7types::percent,
             nullptr, 0},
            {MSS::GrooveMode, "GrooveMode", PD::Ordinary, 0.0f, "Groove Mode", &kMonoGrooveType, nullptr, 0},
            {MSS::GrooveDepth, "GrooveDepth", PD::Ordinary, 0.0f, "Groove", &k7types::percent, nullptr, 0},
            {MSS::HumanizeDepth, "HumanizeDepth", PD::Ordinary, 0.0f, "Humanize Depth", &k7types::percent, nullptr,
             0},
            {MSS::Pitch, "Pitch", PD::Ordinary, 0.0f, "Root Note", &kMonoPitchType, nullptr, 0},
            {MSS::ScaleRoot, "ScaleRoot", PD::Ordinary, 0.0f, "Scale Root", &kMonoRootType, nullptr, 0},
            {MSS::ScaleType, "ScaleType", PD::Ordinary, 0.0f, "Scale Type", &kMonoScaleType, nullptr, 0},
            {MSS::Speed, "Speed", PD::Ordinary, 0.5f, "Speed", &kMonoSpeedType, nullptr, 0},
            {MSS::ViewStep, "ViewStep", PD::Ordinary, 0.0f, "Edit Steps Select", &kMonoViewStepType, nullptr, 0},
            {MSS::ViewLane, "ViewLane", PD::Ordinary, 0.0f, "View Lane", &kMonoViewLaneType, nullptr, 0},
            {MSS::ViewPattern, "ViewPattern", PD::Ordinary, 0.0f, "Edit Pattern Select", &kMonoViewPatternType,
             nullptr, 0},
            {MSS::CurOutputs, "CurOutputs", PD::Ordinary, 0.0f, "Current Outputs", nullptr, nullptr, 0},
            {MSS::ResetNonSaveable, "RESET_NONSAVEABLE_PARAMS", PD::Ordinary, 0.0f, "", nullptr, nullptr, 0},
        });
        for (int l = 0; l < MSS::Lanes; ++l) {
            const std::string n = std::to_string(l + 1);
            t.add(MSS::FirstLaneActive + l, "LaneActive" + n, "Lane " + n + " Active", PD::Ordinary, 1.0f,
                  &k7types::onOff);
            // Only lane 1 starts as a note lane; the others start as automation.
            t.add(MSS::FirstLaneType + l, "LaneType" + n, "Lane " + n + " Type", PD::Ordinary, l == 0 ? 0.0f : 1.0f,
                  &kMonoLaneType);
        }
        // Rows and names share their ids with handleData and getData, where the actual content
        // passes as bytes.
        for (int p = 0; p < MSS::Patterns; ++p) {
            const std::string n = std::to_string(p + 1);
            t.add(MSS::FirstPatternRow + p, "Patt" + n, "Patt " + n, PD::Ordinary, 0.0f, nullptr);
            t.add(MSS::FirstPatternName + p, "PattName" + n, "", PD::Text, 0.0f, nullptr);
        }
    });
    return table;
}

} // namespace

// The bank is filled before the parameters and the editor are set up, because rebuildEditor reads
// the latest pattern together with the view parameters.
MonoStepSequencer::MonoStepSequencer(qel::INode* parent, qvStreamInfo* info)
    : K7MidiSequencer(parent, info), m_editor(std::make_unique<step::MonoStepEditor>())
{
    // Idle is -100, below the threshold of -99 by which restartLanes and advance recognise a lane
    // without a position.
    std::fill(std::begin(m_pos), std::end(m_pos), Idle);
    // The arrays of atomics have no initialiser in the class, and before C++20 a
    // default-constructed atomic holds no defined value, so each gets one here.
    for (auto& s : m_shownSteps)
        s.store(0, std::memory_order_relaxed);
    for (auto& o : m_outputs)
        o.store(0, std::memory_order_relaxed);
    for (auto& g : m_masterGroove)
        g.store(0.0f, std::memory_order_relaxed);
    m_bank.publish(0, step::initialMonoPattern());
    for (int p = 1; p < Patterns; ++p)
        m_bank.publish(p, MonoStepPattern());
    // Hands the patterns to the playing side at once, so that playing() has content before the
    // first block.
    m_bank.adopt();
    for (int p = 0; p < Patterns; ++p)
        m_saved[p] = MonoStepPattern();
    initParameters(monoStepTable().rows(), AutomatableCount, ParameterCount);
    // The built-in destinations take the same path as a table handed in from outside. The editor
    // copies them, so this one may go when the constructor ends.
    const auto builtIn = std::make_unique<step::MonoDestinationTable>(step::MonoStepEditor::builtInDestinations());
    handleData(DestinationData, builtIn.get(), int(sizeof *builtIn));
    rebuildEditor();
}

// Defined here and not in the header, because deleting the editor through unique_ptr needs its
// complete type and the header only declares it.
MonoStepSequencer::~MonoStepSequencer() = default;

// n is not checked and must be 0..11. Unlike a row arriving in handleData, this leaves m_saved and
// the draw list as they are.
void MonoStepSequencer::setPattern(int n, const MonoStepPattern& p)
{
    m_bank.publish(n, p);
}

// ---------------------------------------------------------------------------
// Parameters

void MonoStepSequencer::parameterStored(int index, float)
{
    // A lane's type belongs to the pattern playing. Any thread may set a
    // parameter, and only the control thread publishes patterns: idle makes
    // the new copy.
    if (index >= FirstLaneType && index < FirstLaneType + Lanes)
        m_laneTypesChanged.fetch_or(1u << (index - FirstLaneType), std::memory_order_relaxed);
    // Lane switches (9..16) and lane types (17..24) are adjacent, so one range test covers both.
    if ((index >= FirstLaneActive && index < FirstLaneType + Lanes) || index == ViewStep || index == ViewLane)
        rebuildEditor();
}

// Copies a stored parameter value into the plain members that the playing code reads.
void MonoStepSequencer::applyParameter(int index, float value)
{
    // The index of the list entry for a value, for example 1 for Speed at 0.5. The cases for
    // switches and depths use the raw value instead.
    const int stepValue = monoStepTable().stepOf(index, value);
    if (index >= FirstLaneActive && index < FirstLaneActive + Lanes) {
        // A mute on top of the pattern's own active flag: schedule still queues empty ticks for a
        // lane switched off here, so it comes back in step with the others.
        m_laneEnabled[index - FirstLaneActive] = value > 0.5f;
        return;
    }
    switch (index) {
    case Active:
        setActive(value > 0.5f);
        break;
    case Latch:
        m_latch = value > 0.5f;
        // With no key held there is no release left to end the playing, so switching the latch off
        // has to do it.
        if (!m_latch && running() && m_held.count == 0)
            stopPlaying();
        break;
    case MasterGrooveDepth:
        m_masterDepth = value;
        break;
    case GrooveMode:
        m_groove = kMonoGrooves[std::clamp(stepValue, 0, 5)];
        break;
    case GrooveDepth:
        m_grooveDepth = value;
        break;
    case HumanizeDepth:
        m_humanize = value;
        break;
    // Together with correctedKey this gives a pitch class: entry 3, B, is stored as 2, and (2 + 9)
    // % 12 is 11, the B of a C-based octave.
    case ScaleRoot:
        // The master root is always A.
        m_scaleRoot = stepValue <= 0 ? 0 : stepValue - 1;
        break;
    case ScaleType:
        // The master scale is always chromatic.
        m_scaleType = std::clamp(stepValue <= 0 ? 0 : stepValue - 1, 0, step::MonoScaleCount - 1);
        break;
    case Speed: {
        const double speed = kMonoSpeeds[std::clamp(stepValue, 0, 2)];
        // Queued events carry due times in frames, fixed when they were scheduled, so a new speed
        // needs the lanes queued again.
        if (changeSpeed(speed))
            restartLanes();
        break;
    }
    default:
        break;
    }
}

// ---------------------------------------------------------------------------
// Control thread: data

bool MonoStepSequencer::handleData(int id, const void* data, int length)
{
    // The row is unpacked into a local first, so a row that fails leaves the bank, m_saved and the
    // editor as they were.
    if (id >= FirstPatternRow && id < FirstPatternRow + Patterns) {
        MonoStepPattern p;
        if (!step::unpackMonoPattern(data, length, p))
            return false;
        // m_saved keeps the row as it was loaded, while edits go to the bank alone; editGesture
        // passes both to the editor.
        m_saved[id - FirstPatternRow] = p;
        m_bank.publish(id - FirstPatternRow, p);
        // Only the pattern on display needs a new draw list; another one is drawn when it gets
        // shown.
        if (id - FirstPatternRow == m_shownPattern.load(std::memory_order_relaxed))
            rebuildEditor();
        return true;
    }
    if (id >= FirstPatternName && id < FirstPatternName + Patterns) {
        m_names.set(id - FirstPatternName, data, length);
        return true;
    }
    switch (id) {
    // Sixteen 32-bit words, two for each lane: first and second output value in turn. They are
    // stored without a range check, which is why playStep clamps the octave it reads.
    case CurOutputs:
        if (!data || length < int(sizeof m_outputAnswer))
            return false;
        std::memcpy(m_outputAnswer, data, sizeof m_outputAnswer);
        for (int i = 0; i < 2 * Lanes; ++i)
            m_outputs[i].store(m_outputAnswer[i], std::memory_order_relaxed);
        return true;
    case DestinationData:
        return m_editor->setDestinations(data, length);
    case ResetNonSaveable:
    case MidiFileData:
    case MidiPathData:
        // Accepted; nothing lasting comes of them.
        return true;
    case MasterGrooveData: {
        // A longer block is accepted and only its first MasterGrooveSteps floats are read.
        if (!data || length < int(MasterGrooveSteps * sizeof(float)))
            return false;
        float groove[MasterGrooveSteps];
        std::memcpy(groove, data, sizeof groove);
        // A NaN or infinity becomes 0, since it would otherwise spread through the step time in
        // schedule to a conversion to int, which is undefined for such values.
        for (int i = 0; i < MasterGrooveSteps; ++i)
            m_masterGroove[i].store(std::isfinite(groove[i]) ? groove[i] : 0.0f, std::memory_order_relaxed);
        return true;
    }
    default:
        break;
    }
    // Only sets a request bit, because stopping touches lane state that belongs to the audio
    // thread.
    if (isDataCode(id, "K7zz")) {
        request(PatchResetRequest);
        return true;
    }
    // Editor ids are tried before the shared sequencer's, which gets whatever is left.
    if (editorData(id, data, length))
        return true;
    return K7MidiSequencer::handleData(id, data, length);
}

// Answers with pointers into the module's own storage. The output answer is copied from the
// atomics into m_outputAnswer, so its content lasts until the next such call or a new CurOutputs
// block.
const void* MonoStepSequencer::getData(int id, int& length)
{
    length = 0;
    if (id >= FirstPatternRow && id < FirstPatternRow + Patterns) {
        length = int(sizeof(MonoStepPattern));
        return &m_bank.latest(id - FirstPatternRow);
    }
    if (id >= FirstPatternName && id < FirstPatternName + Patterns)
        return m_names.get(id - FirstPatternName, length);
    if (id == CurOutputs) {
        for (int i = 0; i < 2 * Lanes; ++i)
            m_outputAnswer[i] = m_outputs[i].load(std::memory_order_relaxed);
        length = int(sizeof m_outputAnswer);
        return m_outputAnswer;
    }
    if (id == ResetNonSaveable) {
        length = 1;
        return &m_resetAnswer;
    }
    return editorAnswer(id, length);
}

void MonoStepSequencer::idle()
{
    // Reading and clearing in one atomic step means a bit set by another thread just afterwards is
    // kept for the next idle.
    if (const uint32_t changed = m_laneTypesChanged.exchange(0, std::memory_order_relaxed)) {
        const int n = m_shownPattern.load(std::memory_order_relaxed);
        MonoStepPattern p = m_bank.latest(n);
        bool differs = false;
        for (int lane = 0; lane < Lanes; ++lane) {
            if (!(changed & (1u << lane)))
                continue;
            // Takes the parameter's present value, so several changes since the last idle come
            // down to the latest.
            const int type = getParameter(FirstLaneType + lane) > 0.5f ? MonoStepLane::Automation : MonoStepLane::Notes;
            differs = differs || p.lanes[lane].type != type;
            p.lanes[lane].type = type;
        }
        // Publishing the playing pattern makes takePatterns restart its lanes, so a type that is
        // already right must not cause it.
        if (differs) {
            m_bank.publish(n, p);
            rebuildEditor();
        }
    }
    // A pattern switch from a key: the editor shows the new pattern.
    if (m_shownPattern.load(std::memory_order_relaxed) != m_editorPattern)
        rebuildEditor();
    K7MidiSequencer::idle();
}

// ---------------------------------------------------------------------------
// Control thread: the built-in editor

namespace {

// "slA1".."slA4" / "slB1".."slB4": the lane (0..3) and which output value
// (0 first, 1 second); -1 for another id.
int outputCode(int id, int& which)
{
    // Only the first four lanes have such codes. "slB3", for example, gives lane 2 with which set
    // to 1; for a foreign id which stays as it was.
    for (int n = 0; n < 4; ++n) {
        const char a[5] = {'s', 'l', 'A', char('1' + n), 0};
        const char b[5] = {'s', 'l', 'B', char('1' + n), 0};
        if (isDataCode(id, a)) {
            which = 0;
            return n;
        }
        if (isDataCode(id, b)) {
            which = 1;
            return n;
        }
    }
    return -1;
}

} // namespace

// The first step shown, counted from 0: entry "17-32" has index 1 and gives 16.
int MonoStepSequencer::viewStep() const
{
    return 16 * std::clamp(monoStepTable().stepOf(ViewStep, getParameter(ViewStep)), 0, 3);
}

// The upper limit leaves room for a full set of rows below the first lane shown.
int MonoStepSequencer::viewLane() const
{
    return std::clamp(monoStepTable().stepOf(ViewLane, getParameter(ViewLane)), 0, Lanes - step::MonoStepEditor::Rows);
}

void MonoStepSequencer::rebuildEditor()
{
    // The shown pattern is read once and remembered. If the audio thread switches during the
    // rebuild, idle sees the two differ and rebuilds again.
    m_editorPattern = m_shownPattern.load(std::memory_order_relaxed);
    m_editor->rebuild(m_bank.latest(m_editorPattern), viewStep(), viewLane());
}

// Applies one mouse gesture to a copy of the shown pattern and publishes that copy whole, so the
// audio thread meets either the old pattern or the finished edit. The results other than the
// pattern come back in MonoEditResult and are carried out here.
void MonoStepSequencer::editGesture(int command, int x, int y)
{
    const int n = m_shownPattern.load(std::memory_order_relaxed);
    MonoStepPattern p = m_bank.latest(n);
    const int64_t now = m_framesRun.load(std::memory_order_relaxed);
    step::MonoStepEditor::Target target{p,           m_saved[n], viewStep(), viewLane(),
                                        m_shownPlaying.load(std::memory_order_relaxed), now < m_dragPauseUntil};
    // The target above was filled in first, so the release itself still sees the pause that was in
    // force.
    if (command == step::MonoStepEditor::Release)
        m_dragPauseUntil = 0;
    const step::MonoEditResult r = m_editor->gesture(command, x, y, target);
    m_editorPattern = n;
    if (r.changed)
        m_bank.publish(n, p);
    // Half a second on a clock that counts processed frames, 22,050 frames at 44.1 kHz. The pause
    // therefore runs out only while blocks are being processed.
    if (r.pauseDrags) {
        const qvStreamInfo* info = streamInfo();
        const double rate = info && info->getSampleRate() > 0.0 ? info->getSampleRate() : 44100.0;
        m_dragPauseUntil = m_framesRun.load(std::memory_order_relaxed) + int64_t(rate * 0.5);
    }
    if (r.restartLanes)
        request(MonoRestartRequest);
    // The view moves through its parameters, which rebuild the list.
    if (r.viewStep >= 0)
        setParameter(ViewStep, float(r.viewStep / 16) / 3.0f);
    if (r.viewLane >= 0)
        setParameter(ViewLane, float(r.viewLane) / 4.0f);
}

// Asks for all notes off after the new value is stored, so that notes started with the earlier
// choice do not hang on.
void MonoStepSequencer::selectOutput(int lane, int which, int32_t value)
{
    m_outputs[2 * lane + which].store(value, std::memory_order_relaxed);
    request(MonoAllOffRequest);
}

// True means the id was recognised, even if the data was too short or the value refused; false
// lets handleData pass the id on to the base class.
bool MonoStepSequencer::editorData(int id, const void* data, int length)
{
    if (id == EditData || isDataCode(id, "edit")) {
        // Command, x and y are read; a fourth word may follow and is ignored.
        if (data && length >= 12) {
            int32_t words[3];
            std::memcpy(words, data, sizeof words);
            editGesture(words[0], words[1], words[2]);
        }
        return true;
    }
    int which = 0;
    const int lane = outputCode(id, which);
    if (lane < 0)
        return false;
    int32_t value = -1;
    if (!data || length < 4)
        return true;
    std::memcpy(&value, data, 4);
    // Which second values are allowed depends on the lane and on its first value, so both are
    // fetched before the check.
    const MonoStepLane& l = m_bank.latest(m_shownPattern.load(std::memory_order_relaxed)).lanes[lane];
    const int32_t first = m_outputs[2 * lane].load(std::memory_order_relaxed);
    // Only an entry of the list shown is stored.
    if (which == 0 ? m_editor->validFirst(value) : m_editor->validSecond(l, first, value))
        selectOutput(lane, which, value);
    return true;
}

// Unknown ids give null with a length of 0.
const void* MonoStepSequencer::editorAnswer(int id, int& length)
{
    length = 0;
    const auto code = [id](const char(&c)[5]) { return isDataCode(id, c); };
    if (code("ele1")) {
        length = int(step::MonoStepEditor::DrawEntries * sizeof(step::DisplayEntry));
        return m_editor->drawList();
    }
    if (code("ele2")) {
        // The playheads and lane switches are gathered into plain arrays, so the overlay is drawn
        // from one set of values.
        int steps[Lanes];
        bool enabled[Lanes];
        for (int l = 0; l < Lanes; ++l) {
            steps[l] = m_shownSteps[l].load(std::memory_order_relaxed);
            enabled[l] = getParameter(FirstLaneActive + l) > 0.5f;
        }
        const int n = m_shownPattern.load(std::memory_order_relaxed);
        length = int(step::MonoStepEditor::OverlayEntries * sizeof(step::DisplayEntry));
        return m_editor->overlay(m_bank.latest(n), viewStep(), viewLane(),
                                 m_shownPlaying.load(std::memory_order_relaxed), steps, enabled);
    }
    if (code("menu"))
        return m_editor->pendingMenu();
    if (code("redr"))
        return m_editor->redrawCounter();
    if (code("CADi")) {
        static const int32_t layout[5] = {0, 0, 1, 1, 2};
        length = int(sizeof layout);
        return layout;
    }
    int which = 0;
    const int lane = outputCode(id, which);
    if (lane < 0)
        return nullptr;
    const MonoStepLane& l = m_bank.latest(m_shownPattern.load(std::memory_order_relaxed)).lanes[lane];
    // The lists are built anew for each request, since they depend on the lane and on the outputs
    // chosen at that moment.
    m_editor->buildLists(l, m_outputs[2 * lane].load(std::memory_order_relaxed),
                         m_outputs[2 * lane + 1].load(std::memory_order_relaxed));
    length = int(sizeof(step::MonoListBlock));
    return which == 0 ? &m_editor->firstList() : &m_editor->secondList();
}

// ---------------------------------------------------------------------------
// Audio thread

void MonoStepSequencer::takePatterns()
{
    // A mask in which bit n says that pattern n was replaced.
    const uint32_t taken = m_bank.adopt();
    // Only a change to the current pattern matters now: its queued steps may lie outside the new
    // loop or have a new length. Others are read when a key picks them.
    if (running() && (taken & (1u << m_current)))
        restartLanes();
}

// Patterns are taken first, because editGesture publishes before it requests a restart and the
// lanes must be queued from the new content.
void MonoStepSequencer::handleRequests(uint32_t requests)
{
    takePatterns();
    // When keys are held the stop can wait: with m_deferredStop set, handleMidi stops at the last
    // release even if the latch is on.
    if (requests & PatchResetRequest)
        stopUnlessHeld(m_held.count, m_deferredStop);
    if (requests & MonoAllOffRequest) {
        // Controller 123 on the first channel, the MIDI message for all notes off.
        const K7EngineEvent allOff(0xB0, 0x7B, 0x00);
        send(allOff.bytes);
    }
    // Has no effect while stopped, since restartLanes returns at once.
    if (requests & MonoRestartRequest)
        restartLanes();
    publishShown();
}

// No steps are queued here; emitting a lane's event already schedules the next one.
void MonoStepSequencer::scheduleBlock(const K7MidiBlock&)
{
    takePatterns();
}

// While active, notes are consumed whether or not their key has a function, and other messages
// pass through. While inactive everything passes.
bool MonoStepSequencer::handleMidi(const uint8_t* event)
{
    takePatterns();
    if (!active())
        return send(event);
    const uint8_t kind = event[0] & 0xF0;
    // A note may come as a plain MIDI note-on or as the engine's own note event; in both, velocity
    // 0 counts as a release.
    const bool note = kind == 0x90 || event[0] == uint8_t(K7MidiKind::Note);
    const bool noteOff = kind == 0x80 || (note && event[2] == 0);
    if (!note && !noteOff)
        return send(event);
    const int key = event[1] & 0x7F;
    // Key 62 gives a transposition of 2, whatever octave it is played in. It stays after the
    // release, until another key from 60 up is pressed.
    if (!noteOff && key >= FirstTransposeKey) {
        m_transpose = key % 12;
    } else if (key >= FirstTriggerKey && key < FirstTriggerKey + Patterns) {
        if (!noteOff) {
            m_held.add(key);
            const int p = key - FirstTriggerKey;
            // Pressing the current pattern's key again while it plays adds it to the held keys
            // without restarting anything.
            const bool changed = p != m_current;
            m_current = p;
            // From a standstill the lanes need a real position, or restartLanes would find them
            // idle and stop. During a pattern switch the positions are kept, so the new pattern
            // goes on from where the old one was.
            if (!running()) {
                std::fill(std::begin(m_pos), std::end(m_pos), 0.0);
                std::fill(std::begin(m_backward), std::end(m_backward), false);
            }
            if (!running() || changed) {
                // Must come before restartLanes, which does nothing unless running.
                setRunning(true);
                restartLanes();
            }
        } else {
            m_held.remove(key);
            // The last key's release ends the playing only without latch, or when a reset asked
            // for a stop while keys were held.
            if (m_held.count == 0 && (!m_latch || m_deferredStop) && running())
                stopPlaying();
        }
    }
    publishShown();
    return true;
}

// In beats. The clamp keeps the table index valid.
double MonoStepSequencer::stepLength(int lane) const
{
    const MonoStepLane& l = m_bank.playing(m_current).lanes[lane];
    return step::kMonoRates[std::clamp(int(l.rate), 0, step::MonoRateCount - 1)];
}

// loopEnd is exclusive: steps 4 to 12 at half a beat each make 4 beats.
double MonoStepSequencer::loopLength(int lane) const
{
    const MonoStepLane& l = m_bank.playing(m_current).lanes[lane];
    return (l.loopEnd - l.loopStart) * stepLength(lane);
}

// Clears the running state and the positions but keeps the pattern, transposition and held keys.
// The idle positions tell the next trigger key's restart apart from a switch in mid-play.
void MonoStepSequencer::stopPlaying()
{
    setRunning(false);
    std::fill(std::begin(m_pos), std::end(m_pos), Idle);
    silence();
    publishShown();
}

// Queues the next step of the active lanes afresh from their present positions. It serves a start,
// a pattern switch, an edit and a speed change alike.
void MonoStepSequencer::restartLanes()
{
    if (!running())
        return;
    // Note-offs stay in the queue, so notes already sounding still end; the steps must go, or a
    // lane would have two chains of events.
    queueControl(K7QueueCommand::CancelAllButNoteOffs);
    const MonoStepPattern& p = m_bank.playing(m_current);
    for (int l = 0; l < Lanes; ++l) {
        const MonoStepLane& lane = p.lanes[l];
        if (!lane.active) {
            m_pos[l] = Idle;
            continue;
        }
        // A lane that has just become active joins at the position of the first active lane that
        // has one, running forward. If there is none, for example when the new pattern shares no
        // active lane with the old, playing stops.
        if (m_pos[l] < kMonoIdleBelow) {
            int from = -1;
            for (int o = 0; o < Lanes && from < 0; ++o)
                if (p.lanes[o].active && m_pos[o] > kMonoIdleBelow)
                    from = o;
            if (from < 0) {
                stopPlaying();
                return;
            }
            m_pos[l] = m_pos[from];
            m_backward[l] = false;
        }
        const double s = stepLength(l);
        const double span = loopLength(l);
        // The next step still to come. Forward at half-beat steps, position 1.3 gives step 3, due
        // at 1.5; the 0.99 lets a step count as due until a hundredth of a step past its time.
        // Backward the same position gives step 2, reached at 1.0.
        const auto stepAt = [&] {
            return m_backward[l] ? int(std::floor(m_pos[l] / s)) : int(std::floor((m_pos[l] + 0.99 * s) / s));
        };
        // The position is brought into the loop in one move, however far
        // it lies (another pattern's lane may have run far past this loop).
        int c = stepAt();
        // With a loop of 0..16, step 40 needs ceil(25 / 16) = 2 spans taken off and lands on step
        // 8, keeping its phase within the loop.
        if (c >= lane.loopEnd) {
            m_pos[l] -= std::ceil(double(c - lane.loopEnd + 1) / double(lane.loopEnd - lane.loopStart)) * span;
            c = stepAt();
        }
        // The same from below: step 3 with a loop of 4..8 moves up one span to step 7.
        if (c < lane.loopStart) {
            m_pos[l] += std::ceil(double(lane.loopStart - c) / double(lane.loopEnd - lane.loopStart)) * span;
            c = stepAt();
        }
        if (c < 0) {
            stopPlaying();
            return;
        }
        // The step is found by floating-point division, so it is held inside the loop against
        // rounding.
        m_step[l] = std::clamp(c, int(lane.loopStart), int(lane.loopEnd) - 1);
        schedule(l);
    }
}

// Queues one event for the step in m_step, due by the distance between the lane's position and the
// step's time.
void MonoStepSequencer::schedule(int l)
{
    const MonoStepLane& lane = m_bank.playing(m_current).lanes[l];
    if (!running() || !lane.active)
        return;
    const double s = stepLength(l);
    // Step k sits at k step lengths in either direction; the offsets below shift it from there.
    const double t = m_step[l] * s;
    float master[MasterGrooveSteps];
    for (int i = 0; i < MasterGrooveSteps; ++i)
        master[i] = m_masterGroove[i].load(std::memory_order_relaxed);
    // The master groove comes first and the module's own is looked up at the shifted time, so the
    // two add up in this order.
    const double t1 = t + grooveOffset(t, SequencerGroove::Master, rates().bar, master, nullptr) * m_masterDepth;
    const double t2 = t1 + grooveOffset(t1, m_groove, rates().bar, nullptr, nullptr) * m_grooveDepth;
    const double t3 = m_humanize > 0.0f ? t2 + k7Random() * s * 0.7 * m_humanize : t2;
    // A backward lane's position falls towards the step, so the difference is taken the other way
    // round. Forward, step 3 at half-beat steps lies at 1.5; from position 1.0 that is 0.5 beats,
    // or 12,000 frames at 24,000 a beat.
    const double beats = m_backward[l] ? m_pos[l] - t3 : t3 - m_pos[l];
    // The small addition keeps a product such as 11999.9999 from losing a whole frame.
    const int due = int(std::floor(beats * rates().samplesPerBeat + 1e-3));
    const MonoStep& st = lane.steps[m_step[l]];
    if (st.on() && m_laneEnabled[l]) {
        if (lane.type == MonoStepLane::Notes) {
            K7NoteEvent e;
            // The key field carries the step's index, not a pitch. playStep looks the step up when
            // it is due, so transposition and scale changes still reach a step already queued.
            e.note.key = uint8_t(m_step[l]);
            e.due = due;
            e.id = l;
            enqueue(e);
        } else {
            K7MarkerEvent e;
            e.due = due;
            e.id = l;
            // The step's pitch word and value ride with the mark.
            e.words[1] = st.pitch;
            std::memcpy(&e.words[2], &st.value, 4);
            enqueue(e);
        }
        return;
    }
    // A step that is off, or a muted lane, still needs an event: without it nothing would call
    // advance and the lane would stand still.
    K7RawMidiEvent tick;
    tick.due = due;
    tick.id = l;
    enqueue(tick);
}

int MonoStepSequencer::correctedKey(int key) const
{
    // The transposition note and its octaves are left alone even if the scale lacks them. With a
    // transposition of 2, keys 26 and 38 pass unchanged.
    if ((key - m_transpose) % 12 == 0)
        return key;
    const int rootPitchClass = (m_scaleRoot + 9) % 12;
    // The remainder takes the sign of the dividend in C++, so 12 is added for keys below the root.
    // Key 4 with root 9 gives -5, then 7.
    const int interval = ((key - rootPitchClass) % 12 + 12) % 12;
    return key + step::kMonoScales[m_scaleType][interval];
}

// Plays one step of a note lane at a frame of the block: it works out the keys, starts them and
// queues their note-offs.
void MonoStepSequencer::playStep(int l, int stepIndex, int position)
{
    const MonoStep& st = m_bank.playing(m_current).lanes[l].steps[std::clamp(stepIndex, 0, MonoStepLane::Steps - 1)];
    // The lane's second output value picks the octave, 0..5; anything outside, such as -1, is
    // brought to the nearest end.
    const int octave = std::clamp(int(m_outputs[2 * l + 1].load(std::memory_order_relaxed)), 0, kMonoOctaves - 1);
    // Pitch 3 with transposition 2 in octave 2 gives 3 + 2 + 24 + 24 = key 53.
    const int base = st.pitch + m_transpose + 12 * octave + kMonoLowestOctaveKey;
    const int chord = std::clamp(int(st.chord), 0, step::MonoChordCount - 1);
    const int count = chord == 0 ? 1 : step::MonoChordNotes;
    // The gate runs from the note's own frame.
    const int duration = int(step::kMonoGates[std::clamp(int(st.gate), 0, step::MonoGateCount - 1)]
                             * rates().samplesPerBeat);
    int keys[step::MonoChordNotes];
    int sounding = 0;
    for (int i = 0; i < count; ++i) {
        const int key = correctedKey(base + step::kMonoChords[chord][i]);
        // A key past the keyboard's range has nothing to sound.
        if (key >= 0 && key <= 127)
            keys[sounding++] = key;
    }
    // A key may still sound from an earlier step, so it is released first. The earlier note's
    // queued note-off is then cancelled, as it would cut the new note short.
    for (int i = 0; i < sounding; ++i) {
        const K7EngineEvent off(0x80, uint8_t(keys[i]), 0);
        send(off.bytes);
        K7NoteEvent on;
        on.note.key = uint8_t(keys[i]);
        // At least 1, because velocity 0 would mean a release.
        on.note.velocity = uint8_t(std::clamp(int(st.velocity), 1, 127));
        on.note.zero = 1;
        send(reinterpret_cast<const uint8_t*>(&on.note));
        queueControl(K7QueueCommand::CancelNoteOffsForKey, keys[i]);
    }
    // Queued only after the cancelling above, which would otherwise remove these note-offs as
    // well.
    for (int i = 0; i < sounding; ++i) {
        K7RawMidiEvent off;
        off.status = 0x80;
        off.data1 = uint8_t(keys[i]);
        off.due = position + duration;
        // Belongs to no lane, so that emitDueEvent sends it without moving a lane on.
        off.id = -1;
        enqueue(off);
    }
}

// Carries out one queue event at its frame, then lets the lane it belongs to queue its next step.
void MonoStepSequencer::emitDueEvent(const uint8_t* event, int position)
{
    int lane = -1;
    switch (K7MidiKind(event[0])) {
    case K7MidiKind::Note: {
        K7NoteEvent e;
        std::memcpy(&e, event, sizeof e);
        lane = e.id;
        if (lane >= 0 && lane < Lanes)
            playStep(lane, e.note.key, position);
        break;
    }
    case K7MidiKind::RawMidi: {
        K7RawMidiEvent e;
        std::memcpy(&e, event, sizeof e);
        lane = e.id;
        // Status 0 marks the empty tick of a silent step: nothing is sent, but the lane still
        // moves on.
        if (e.status != 0) {
            const K7EngineEvent raw(e.status, e.data1, e.data2);
            send(raw.bytes);
        }
        break;
    }
    // An automation step sends nothing here; its event only keeps the lane going.
    case K7MidiKind::Marker: {
        K7MarkerEvent e;
        std::memcpy(&e, event, sizeof e);
        lane = e.id;
        break;
    }
    default:
        break;
    }
    // Recorded before advance changes m_step, so the playhead shows the step just reached.
    if (lane >= 0 && lane < Lanes)
        m_sounding[lane] = m_step[lane];
    // Nothing more is queued once playing has stopped, which ends the lane's chain.
    if (running() && lane >= 0 && lane < Lanes && m_bank.playing(m_current).lanes[lane].active)
        advance(lane);
}

// Moves a lane to its next step and queues it, looping or turning round at the ends.
void MonoStepSequencer::advance(int l)
{
    const MonoStepLane& lane = m_bank.playing(m_current).lanes[l];
    const double s = stepLength(l);
    if (!m_backward[l]) {
        if (++m_step[l] < lane.loopEnd) {
            schedule(l);
            return;
        }
        if (!lane.pingPong) {
            // Subtracting the loop length, instead of setting a fixed position, keeps the fraction
            // of a step and so the lane's timing. Sixteen half-beat steps: position 7.5 becomes
            // -0.5, and step 0 is due half a beat later.
            m_pos[l] -= loopLength(l);
            m_step[l] = lane.loopStart;
        } else {
            // The last step sounds again where the next would have: the
            // position turns into the backward count at that moment.
            m_pos[l] = (2.0 * lane.loopEnd - 1.0) * s - m_pos[l];
            // With the same loop, position 7.5 turns into 15.5 - 7.5 = 8.0, so counting down to
            // step 15 at 7.5 takes half a beat.
            m_step[l] = lane.loopEnd - 1;
            m_backward[l] = true;
        }
        schedule(l);
        return;
    }
    if (--m_step[l] >= lane.loopStart) {
        schedule(l);
        return;
    }
    // The first step sounds again where the step before it would have.
    m_pos[l] = (2.0 * lane.loopStart - 1.0) * s - m_pos[l];
    // For a loop from step 0 at half-beat steps, position 0 becomes -0.5, which puts step 0 half a
    // beat ahead.
    m_step[l] = lane.loopStart;
    m_backward[l] = false;
    schedule(l);
}

void MonoStepSequencer::blockEnded(int frames)
{
    // A separate load and store are enough where the audio thread is the only writer; the control
    // thread just reads the count.
    m_framesRun.store(m_framesRun.load(std::memory_order_relaxed) + frames, std::memory_order_relaxed);
}

// Moves the lane clocks on by the beats that have passed. Idle lanes are skipped, because
// otherwise they would creep above the idle threshold and count as playing.
void MonoStepSequencer::advance(double beats)
{
    const MonoStepPattern& p = m_bank.playing(m_current);
    for (int l = 0; l < Lanes; ++l) {
        if (p.lanes[l].active && m_pos[l] > kMonoIdleBelow)
            m_pos[l] += m_backward[l] ? -beats : beats;
    }
}

// Each value is stored on its own, so a reader may briefly see a new pattern number with an old
// playhead; idle and the next overlay catch up.
void MonoStepSequencer::publishShown()
{
    m_shownPattern.store(m_current, std::memory_order_relaxed);
    m_shownPlaying.store(running(), std::memory_order_relaxed);
    for (int l = 0; l < Lanes; ++l)
        m_shownSteps[l].store(m_sounding[l], std::memory_order_relaxed);
}
