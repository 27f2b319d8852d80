/*
 * Turns sixteen stored drum patterns into timed MIDI notes for ten lanes, and plays incoming keys
 * live or uses them to pick patterns. Control calls leave patterns in m_bank and request bits
 * behind; handleRequests, handleMidi and scheduleBlock turn these into changes of m_current,
 * m_hold and the running state. restartLanes then queues a step for each lane, and emitDueEvent
 * sounds a step and calls schedule for that lane's next one, so the loop feeds itself until
 * running() is false. publishShown copies the result into atomics for getData and the models,
 * while raised notice bits wait for idle to turn them into observer events.
 */
#include "step/SimpleDrumSequencer.h"

#include "step/SimpleDrumSeqModels.h"
#include "step/StepPausePoint.h"
#include "step/StepPattern.h"

#include "K7Base/k7Debug.h"
#include "K7Midi/ParameterTable.h"

#include "K7Engine/EngineParameterTypes.h"
#include "K7Engine/ParameterDescriptor.h"
#include "K7Engine/qvParameterType.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>

using step::DrumLane;
using step::DrumPattern;
using step::DrumStep;

namespace {

// The position answer, one buffer per thread: the patch asks it from the
// audio thread while an editor may ask from its own.
thread_local float t_drumPosition;

using SDS = SimpleDrumSequencer;

// Besides the sequencers' shared requests: an editor's pattern selection.
constexpr uint32_t DrumSelectRequest = K7MidiSequencer::FirstOwnRequest;

// Bits given to raise() and collected by takeNotices() in idle(). The ten lanes take bits 8 to 17,
// so a new notice must stay clear of that range.
enum DrumNotice : uint32_t {
    DrumContentNotice = 1u << 0,
    DrumPatternSetNotice = 1u << 1,
    DrumStepNotice = 1u << 2,
    DrumPlayStateNotice = 1u << 3,
    DrumStoppedNotice = 1u << 4,
    // Bits from 8 on: a hit of lane bit - 8.
    DrumFirstHitNotice = 1u << 8,
};

constexpr uint8_t kDrumNoteOffVelocity = 0x80;
// Live keys 36..59: the lane each plays (-1 none).
constexpr int kDrumMap[24] = {0, 2, 1, 3, 1, 7, 4, 7, 4, 6, 5, 6, 6, 9, 6, 8, -1, -1, -1, -1, -1, -1, -1, -1};
// The retrigger window by speed (Half, Normal, Double).
constexpr float kDrumWindows[3] = {0.08f, 0.04f, 0.02f};
// Indexed like kDrumWindows, and each pair multiplies to the same 0.04 (0.5 x 0.08, 1 x 0.04, 2 x
// 0.02). The window therefore covers the same musical length at every speed; change the two tables
// together.
constexpr double kDrumSpeeds[3] = {0.5, 1.0, 2.0};

// The order of the options is part of the logic: applyParameter uses the option's index to pick
// from kDrumSpeeds and kDrumWindows, and compares the indices of the two types below with fixed
// numbers.
const qvParameterTypeString kDrumSpeedType("Half|Normal|Double");
const qvParameterTypeString kDrumSyncType("Beat|1/16|Off");
const qvParameterTypeString kDrumChainType("Off|On");
const char* const kDrumNames[SDS::Lanes] = {"Kick",         "Snare",  "Rim",    "Clap", "Closed Hihat",
                                            "Open Hihat",   "Hi Tom", "Lo Tom", "Ride", "Crash"};

const ParameterTable<SDS::ParameterCount>& drumSeqTable()
{
    // Built once, on first use, and shared by all instances, so nothing that belongs to one
    // sequencer may go in here.
    static const ParameterTable<SDS::ParameterCount> table([](ParameterTable<SDS::ParameterCount>& t) {
        using PD = ParameterDescriptor;
        t.place({
            {SDS::Active, "Active", PD::Ordinary, 1.0f, "Active", &k7types::onOff, nullptr, 3},
            {SDS::Play, "Play", PD::Ordinary, 0.0f, "Play", &k7types::onOff, nullptr, 2},
            {SDS::Stop, "Stop", PD::Ordinary, 0.0f, "Stop", &k7types::onOff, nullptr, 2},
            {SDS::Latch, "Latch", PD::Ordinary, 0.0f, "Latch", &k7types::onOff, nullptr, 2},
            {SDS::GrooveDepth, "GrooveDepth", PD::Ordinary, 0.0f, "Groove", &k7types::percent, nullptr, 0},
            {SDS::Speed, "Speed", PD::Ordinary, 0.5f, "Speed", &kDrumSpeedType, nullptr, 2},
            {SDS::Sync, "Sync", PD::Ordinary, 0.0f, "Sync Mode", &kDrumSyncType, nullptr, 2},
            {SDS::Triplets, "Triplets", PD::Ordinary, 0.0f, "Triplets", &k7types::onOff, nullptr, 2},
            {SDS::Dynamics, "Dynamics", PD::Ordinary, 0.5f, "Dynamics", &k7types::percent, nullptr, 0},
            {SDS::Dummy1, "DUMMY1", PD::Ordinary, 0.0f, "", nullptr, nullptr, 0},
            {SDS::Dummy2, "DUMMY2", PD::Ordinary, 0.0f, "", nullptr, nullptr, 0},
            {SDS::PattChaining, "PattChaining", PD::Ordinary, 1.0f, "Pattern Chaining", &kDrumChainType, nullptr, 3},
            {SDS::NoteOffResponse, "NoteOffResponse", PD::Ordinary, 0.0f, "NoteOff Response", &k7types::onOff,
             nullptr, 3},
            {SDS::ResetNonSaveable, "RESET_NONSAVEABLE_PARAMS", PD::Ordinary, 0.0f, "", nullptr, nullptr, 0},
        });
        // Solo takes indices 9 to 18 and Mute 19 to 28, directly after each other. Lane 2 thus
        // gets "Solo3" at index 11, labelled "Rim Solo".
        for (int l = 0; l < SDS::Lanes; ++l) {
            const std::string n = std::to_string(l + 1);
            t.add(SDS::FirstSolo + l, "Solo" + n, std::string(kDrumNames[l]) + " Solo", PD::Ordinary, 0.0f,
                  &k7types::onOff);
            t.add(SDS::FirstMute + l, "Mute" + n, std::string(kDrumNames[l]) + " Mute", PD::Ordinary, 0.0f,
                  &k7types::onOff);
        }
        // Every pattern row is labelled with its own number.
        for (int p = 0; p < SDS::Patterns; ++p) {
            const std::string n = std::to_string(p + 1);
            t.add(SDS::FirstPatternRow + p, "Patt" + n, "Patt " + n);
        }
    });
    return table;
}

} // namespace

// ---------------------------------------------------------------------------
// The chain

void DrumPatternChain::add(int p)
{
    // A pattern already chained keeps its rank, so pressing it again does not move it. One that
    // was removed and comes back gets a fresh, higher rank and goes to the end.
    if (p >= 0 && p < Patterns && m_rank[p] < 0)
        m_rank[p] = m_nextRank++;
}

// The other ranks keep their values, which leaves a gap. That does no harm because next() compares
// ranks and never counts through them.
void DrumPatternChain::remove(int p)
{
    if (p >= 0 && p < Patterns)
        m_rank[p] = -1;
}

void DrumPatternChain::clear()
{
    std::fill(std::begin(m_rank), std::end(m_rank), -1);
    m_nextRank = 0;
}

int DrumPatternChain::count() const
{
    return int(std::count_if(std::begin(m_rank), std::end(m_rank), [](int r) { return r >= 0; }));
}

uint32_t DrumPatternChain::mask() const
{
    uint32_t bits = 0;
    for (int p = 0; p < Patterns; ++p) {
        if (m_rank[p] >= 0)
            bits |= 1u << p;
    }
    return bits;
}

// With 5, 2 and 9 joined in that order (ranks 0, 1, 2), next(5) is 2, next(2) is 9, and next(9)
// finds no higher rank and wraps to 5. A pattern outside the chain counts as rank -1 and so leads
// to the earliest member. An empty chain gives p back.
int DrumPatternChain::next(int p) const
{
    if (m_ordered) {
        const int rank = contains(p) ? m_rank[p] : -1;
        int above = -1;
        int lowest = -1;
        for (int q = 0; q < Patterns; ++q) {
            if (m_rank[q] < 0)
                continue;
            if (m_rank[q] > rank && (above < 0 || m_rank[q] < m_rank[above]))
                above = q;
            if (lowest < 0 || m_rank[q] < m_rank[lowest])
                lowest = q;
        }
        return above >= 0 ? above : lowest >= 0 ? lowest : p;
    }
    for (int i = 1; i <= Patterns; ++i) {
        const int q = (p + i) % Patterns;
        if (m_rank[q] >= 0)
            return q;
    }
    return p;
}

// ---------------------------------------------------------------------------

SimpleDrumSequencer::SimpleDrumSequencer(qel::INode* parent, qvStreamInfo* info) : K7MidiSequencer(parent, info)
{
    // Idle marks a lane without a position. The array has no initialiser in the class, and
    // syncedPosition compares against Idle, so it must be filled before anything reads it.
    std::fill(std::begin(m_lanePos), std::end(m_lanePos), Idle);
    std::fill(std::begin(m_lastStep), std::end(m_lastStep), -1);
    for (auto& s : m_shownSteps)
        s.store(-1, std::memory_order_relaxed);
    // Publishing alone leaves the patterns waiting; the adopt() after the loop takes them, so the
    // playing side has its content before the first block.
    for (int p = 0; p < Patterns; ++p)
        m_bank.publish(p, step::initialDrumPattern(p));
    m_bank.adopt();
    m_packed.reserve(step::MaxPackedBytes);
    initParameters(drumSeqTable().rows(), AutomatableCount, ParameterCount);
    m_patternModel = std::make_unique<SimpleDrumSeqPatternModel>(*this);
    m_patternSetModel = std::make_unique<SimpleDrumSeqMultiPatternModel>(*this);
}

// Defined here, where the model classes are complete: the header only declares them, and
// unique_ptr needs the full type to delete them.
SimpleDrumSequencer::~SimpleDrumSequencer() = default;

// An index outside 0 to 15 is ignored. The flags are refreshed on a copy before it is published,
// so the audio side never takes a half-updated pattern; takePatterns picks it up later.
void SimpleDrumSequencer::setPattern(int n, const DrumPattern& pattern)
{
    if (n < 0 || n >= Patterns)
        return;
    DrumPattern copy = pattern;
    copy.refresh();
    m_bank.publish(n, copy);
    m_patternModel->contentChanged();
    raise(DrumContentNotice);
}

int SimpleDrumSequencer::playheadStep(int lane) const
{
    return lane >= 0 && lane < Lanes ? m_shownSteps[lane].load(std::memory_order_relaxed) : -1;
}

// Reads the stored parameter and not m_triplets, which belongs to the audio thread.
bool SimpleDrumSequencer::triplets() const
{
    return getParameter(Triplets) > 0.5f;
}

bool SimpleDrumSequencer::chaining() const
{
    return drumSeqTable().stepOf(PattChaining, getParameter(PattChaining)) == 1;
}

// Accepts 0 to 31; for example 3 selects pattern 3 alone and 19 adds pattern 3 to the chain. There
// is a single slot, so of several calls before the next block the latest wins.
void SimpleDrumSequencer::selectPattern(int index)
{
    if (index < 0 || index >= 2 * Patterns)
        return;
    m_pendingSelect.store(index, std::memory_order_relaxed);
    request(DrumSelectRequest);
}

// ---------------------------------------------------------------------------
// Parameters

void SimpleDrumSequencer::parameterStored(int index, float value)
{
    // Play and Stop are buttons: each press acts once and springs back.
    if ((index == Play || index == Stop) && value > 0.5f) {
        request(index == Play ? PlayRequest : StopRequest);
        // Storing 0 fails the test above, so springing back cannot trigger a second request.
        setParameter(index, 0.0f);
    }
}

void SimpleDrumSequencer::applyParameter(int index, float value)
{
    if (index < 0 || index >= ParameterCount)
        return;
    const int stepValue = drumSeqTable().stepOf(index, value);
    if ((index >= FirstSolo && index < FirstSolo + Lanes) || (index >= FirstMute && index < FirstMute + Lanes)) {
        const bool isSolo = index < FirstMute;
        (isSolo ? m_solo : m_mute)[index - (isSolo ? FirstSolo : FirstMute)] = value > 0.5f;
        // Works out all lanes again and not just the changed one, because a solo on one lane
        // affects whether the others sound.
        step::soloMuteStates(m_solo, m_mute, Lanes, m_laneStates);
        return;
    }
    switch (index) {
    case Active:
        setActive(value > 0.5f);
        break;
    case Latch:
        m_latch = value > 0.5f;
        // Must come before the test below, which reads m_hold. Switching Latch off ends playback
        // only if neither a held key nor Play still keeps it going.
        recomputeHold();
        if (!m_latch && running() && m_held.count == 0 && m_hold == Hold::None)
            stopPlaying();
        break;
    case GrooveDepth:
        m_grooveDepth = value;
        break;
    case Speed: {
        const int i = std::clamp(stepValue, 0, 2);
        guard().setWindow(kDrumWindows[i]);
        // Queued steps carry due times in samples, computed from the rates at the time, so a
        // change while running needs the queue rebuilt.
        if (changeSpeed(kDrumSpeeds[i]) && running())
            restartLanes();
        break;
    }
    case Sync:
        // Option 0, shown as "Beat", selects SequencerSync::Bar. Indices below 0 also land there,
        // and those above 1 mean Off.
        m_sync = std::clamp(stepValue, 0, 2) == 0 ? SequencerSync::Bar
                 : stepValue == 1                 ? SequencerSync::Sixteenth
                                                  : SequencerSync::Off;
        break;
    case Triplets:
        // Both the step length and the step count change here, so positions and queued steps would
        // sit on the wrong grid without a restart. Storing the same value again leaves playback
        // undisturbed.
        if (m_triplets != (value > 0.5f)) {
            m_triplets = value > 0.5f;
            if (running())
                restartLanes();
        }
        break;
    case Dynamics:
        m_dynamics = value;
        break;
    case PattChaining:
        m_chaining = stepValue == 1;
        break;
    case NoteOffResponse:
        m_noteOffResponse = value > 0.5f;
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------------------
// Control thread: data

bool SimpleDrumSequencer::handleData(int id, const void* data, int length)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (id >= FirstPatternRow && id < FirstPatternRow + Patterns) {
        DrumPattern p;
        // Unpacked into a local first: data that does not parse is refused and the stored pattern
        // stays as it was.
        if (!step::unpackPattern(data, length, p))
            return false;
        m_bank.publish(id - FirstPatternRow, p);
        m_patternModel->contentChanged();
        raise(DrumContentNotice);
        return true;
    }
    if (id == ResetNonSaveable)
        return true;
    if (id == KeyPressData) {
        // An empty message only drops the held keys; one with content also triggers the current
        // pattern.
        request(DropKeysRequest | (bytes && length > 0 ? TriggerRequest : 0u));
        return true;
    }
    if (id == KeyReleaseData || isDataCode(id, "untr")) {
        request(ReleaseRequest);
        return true;
    }
    if (id == PlayData || isDataCode(id, "play")) {
        if (!hearingOwnMessage())
            request(PlayRequest);
        return true;
    }
    if (id == StopData || isDataCode(id, "stop")) {
        request(StopRequest);
        return true;
    }
    if (id == UserWordData) {
        if (bytes && length == 4)
            std::memcpy(&m_userWord, bytes, 4);
        return true;
    }
    if (isDataCode(id, "prer")) {
        // Needs exactly one non-zero byte to stop; other content is accepted without effect.
        if (bytes && length == 1 && bytes[0] != 0)
            request(StopRequest);
        return true;
    }
    if (isDataCode(id, "K7zz")) {
        request(PatchResetRequest);
        return true;
    }
    return false;
}

const void* SimpleDrumSequencer::getData(int id, int& length)
{
    length = 0;
    if (id >= FirstPatternRow && id < FirstPatternRow + Patterns) {
        // The answer points into m_packed, so it holds only until the next pattern row is asked
        // for.
        m_packed = step::packPattern(m_bank.latest(id - FirstPatternRow));
        length = int(m_packed.size());
        return m_packed.data();
    }
    static const uint8_t one = 1;
    const bool playing = playingNow();
    switch (id) {
    case ResetNonSaveable:
        length = 1;
        return &one;
    case LaneStatesData:
        // Computed from this object through the parameter indices, leaving the audio thread's
        // m_laneStates alone.
        step::soloMuteStatesOf(*this, FirstSolo, FirstMute, Lanes, m_answerInts);
        length = int(sizeof m_answerInts);
        return m_answerInts;
    case PatternModelData:
        // The answer is the model object itself.
        length = int(sizeof(SimpleDrumSeqPatternModel));
        return m_patternModel.get();
    case PatternSetModelData:
        length = int(sizeof(SimpleDrumSeqMultiPatternModel));
        return m_patternSetModel.get();
    case TransportData:
        // Seven words, with -1 in those not filled. Word 1 is the play state and word 3 the Hold
        // value: 0 none, 1 Play, 2 Latch.
        std::fill(std::begin(m_transport), std::end(m_transport), -1);
        m_transport[1] = playing ? 1 : 0;
        m_transport[3] = m_shownHold.load(std::memory_order_relaxed);
        length = int(sizeof m_transport);
        return m_transport;
    default:
        break;
    }
    if (isDataCode(id, "tran"))
        return getData(TransportData, length);
    if (isDataCode(id, "beat")) {
        // Gives the beat within four: song position 5.25 becomes 9.25, then 1.25, and answers 1.
        // Adding 4 first lifts a slightly negative position, so -0.5 answers 3. When stopped, the
        // last answer stands.
        if (playing)
            m_beat = int32_t(std::fmod(m_shownSong.load(std::memory_order_relaxed) + 4.0, 4.0));
        length = 4;
        return &m_beat;
    }
    if (isDataCode(id, "curp")) {
        // There is no position while stopped, so the answer is null with length 0.
        if (!playing)
            return nullptr;
        t_drumPosition = float(m_shownLane0.load(std::memory_order_relaxed));
        length = 4;
        return &t_drumPosition;
    }
    return K7MidiSequencer::getData(id, length);
}

void SimpleDrumSequencer::idle()
{
    const uint32_t notices = takeNotices();
    if (notices & DrumPlayStateNotice)
        m_patternModel->playStateChanged();
    if (notices & DrumContentNotice)
        notify(qvObserver::ModuleEvent, int(qvFourCC("pdch")), 0.0f);
    if (notices & DrumPatternSetNotice) {
        m_patternSetModel->selectionChanged();
        m_patternModel->contentChanged();
        notify(qvObserver::ModuleEvent, int(qvFourCC("ptch")), 0.0f);
    }
    if (notices & DrumStepNotice)
        notify(qvObserver::ModuleEvent, int(qvFourCC("cech")), 0.0f);
    if (notices & DrumPlayStateNotice)
        notify(qvObserver::ModuleEvent, TransportData, 0.0f);
    if (notices & DrumStoppedNotice)
        notify(qvObserver::ModuleEvent, StopData, 0.0f);
    // Lane hits go out as events 57 to 66, which fit between LaneStatesData and PatternModelData.
    // Being single bits, several hits of a lane between two idle calls arrive as one event.
    for (int l = 0; l < Lanes; ++l) {
        if (notices & (DrumFirstHitNotice << l))
            notify(qvObserver::ModuleEvent, 57 + l, 0.0f);
    }
    K7MidiSequencer::idle();
}

// ---------------------------------------------------------------------------
// Audio thread

void SimpleDrumSequencer::takePatterns()
{
    const uint32_t taken = m_bank.adopt();
    StepPause::pass(StepPausePoint::PatternsTaken, this);
    // Only a new version of the current pattern matters here: the steps waiting in the queue were
    // read from the old one. Other patterns are read when they are next scheduled.
    if ((taken & (1u << m_current)) && running())
        restartLanes();
}

// The order decides what happens when several requests arrive together. Stop comes before Play, so
// both in one block end with the sequencer running. Dropping keys comes before the trigger, so the
// trigger counts as the first key and begins a new chain.
void SimpleDrumSequencer::handleRequests(uint32_t requests)
{
    takePatterns();
    if (requests & PatchResetRequest) {
        m_deferredStop = m_held.count > 0;
        stopPlaying();
    }
    if (requests & StopRequest) {
        m_playHold = false;
        recomputeHold();
        stopPlaying();
        raise(DrumStoppedNotice);
    }
    if (requests & DropKeysRequest)
        m_held.clear();
    if (requests & TriggerRequest)
        patternKeyDown(FirstPatternKey + m_current, m_lastVelocity);
    // While Play holds the pattern, a release message is ignored.
    if ((requests & ReleaseRequest) && m_hold != Hold::Play)
        patternKeyUp(FirstPatternKey + m_current);
    if (requests & PlayRequest) {
        m_playHold = true;
        recomputeHold();
        if (!running())
            startPlaying();
    }
    if (requests & DrumSelectRequest) {
        // Taking the index and leaving -1 makes each selection act once. stopPlaying also writes
        // -1, so a stop handled in the same batch discards the selection.
        const int index = m_pendingSelect.exchange(-1, std::memory_order_relaxed);
        if (index >= 0) {
            const int p = index % Patterns;
            if (index < Patterns || !m_chaining)
                m_chain.clear();
            if (index >= Patterns && m_chaining)
                m_chain.add(p);
            // Choosing the pattern that is already playing does not disturb its lanes.
            const bool changed = p != m_current;
            m_current = p;
            if (running() && changed)
                restartLanes();
            raise(DrumPatternSetNotice | DrumPlayStateNotice);
        }
    }
    publishShown();
}

void SimpleDrumSequencer::scheduleBlock(const K7MidiBlock&)
{
    takePatterns();
    // Carries out the stop that patternKeyUp asked for. Waiting until here lets a new pattern key
    // pressed in the meantime cancel it, so changing keys does not interrupt playback.
    if (m_stopWanted)
        stopPlaying();
}

void SimpleDrumSequencer::advance(double beats)
{
    // Lanes and song move by the same amount, but schedule wraps the lane positions at the bar
    // while m_songPos keeps growing.
    for (double& x : m_lanePos)
        x += beats;
    m_songPos += beats;
}

void SimpleDrumSequencer::formatPrepared()
{
    m_chain.clear();
}

void SimpleDrumSequencer::resyncToSong()
{
    const double x = syncedPosition(false);
    for (double& p : m_lanePos)
        p = x;
    restartLanes();
}

double SimpleDrumSequencer::syncedPosition(bool restart) const
{
    const double length = stepCount() * stepLength();
    // An Idle lane 0 has no usable position, so 0 is passed in its place.
    return songSyncedPosition(m_sync, 0.0, length, m_lanePos[0] > Idle ? m_lanePos[0] : 0.0, restart);
}

bool SimpleDrumSequencer::handleMidi(const uint8_t* event)
{
    takePatterns();
    if (!active())
        return send(event);
    const uint8_t kind = event[0] & 0xF0;
    const bool note = kind == 0x90 || event[0] == uint8_t(K7MidiKind::Note);
    // In MIDI, a note-on with velocity 0 is a note-off.
    const bool noteOff = kind == 0x80 || (note && event[2] == 0);
    if (note || noteOff) {
        const int key = event[1] & 0x7F;
        if (key >= FirstPatternKey && key < FirstPatternKey + Patterns) {
            const bool used = noteOff ? patternKeyUp(key) : patternKeyDown(key, event[2]);
            publishShown();
            return used;
        }
        if (key >= FirstLiveKey && key < FirstLiveKey + 24) {
            // Key 38, for instance, is entry 2 and gives lane 1, which sounds as key 49. Keys 52
            // to 59 have no lane, and they are consumed silently, as are keys of lanes whose state
            // is above 1.
            const int lane = kDrumMap[key - FirstLiveKey];
            if (lane < 0 || m_laneStates[lane] > 1)
                return true;
            if (noteOff) {
                if (m_noteOffResponse) {
                    const K7EngineEvent off(0x80, uint8_t(FirstLaneKey + lane), kDrumNoteOffVelocity);
                    send(off.bytes);
                }
                return true;
            }
            K7NoteEvent hit;
            hit.note.key = uint8_t(FirstLaneKey + lane);
            hit.note.velocity = event[2];
            hit.note.zero = 1;
            send(reinterpret_cast<const uint8_t*>(&hit));
            raise(DrumFirstHitNotice << lane);
            return true;
        }
    }
    // The sequencer stops, and the event is still passed on below.
    if (endsAllNotes(event))
        stopPlaying();
    return send(event);
}

bool SimpleDrumSequencer::patternKeyDown(int key, int velocity)
{
    const int p = key - FirstPatternKey;
    m_lastVelocity = velocity;
    if (m_chaining) {
        // Must run before m_held.add(): the first key of a new group starts a new chain, and after
        // the add the count would no longer be 0.
        if (m_held.count == 0)
            m_chain.clear();
        m_chain.add(p);
        raise(DrumPatternSetNotice);
    }
    m_held.add(key);
    const bool changed = p != m_current;
    m_current = p;
    m_stopWanted = false;
    if (!running())
        startPlaying();
    else
        restartLanes();
    if (changed)
        raise(DrumPatternSetNotice | DrumPlayStateNotice);
    return true;
}

// The key's pattern leaves the chain but m_current stays, so under a hold the pattern goes on
// playing. The stop is only requested here and carried out by scheduleBlock.
bool SimpleDrumSequencer::patternKeyUp(int key)
{
    m_held.remove(key);
    if (m_chaining)
        m_chain.remove(key - FirstPatternKey);
    if (m_held.count == 0 && (m_hold == Hold::None || m_deferredStop) && running())
        m_stopWanted = true;
    return true;
}

void SimpleDrumSequencer::startPlaying()
{
    // Has to come first, since restartLanes returns at once when not running.
    setRunning(true);
    const double x = syncedPosition(true);
    for (double& p : m_lanePos)
        p = x;
    m_songPos = x;
    m_chainArmed = false;
    raise(DrumPlayStateNotice);
    restartLanes();
}

void SimpleDrumSequencer::restartLanes()
{
    if (!running())
        return;
    // Without this, the steps already queued would sound besides the new ones, and each would
    // schedule a successor of its own.
    queueControl(K7QueueCommand::Clear);
    const double h = stepLength();
    const int count = stepCount();
    const double length = count * h;
    double x = m_lanePos[0];
    // Undoes the early wrap made by schedule: -0.5 in a 4-beat bar becomes 3.5 again. Positions
    // within the tolerance below zero still count as the bar's start.
    while (x < -SequencerStepTolerance * h)
        x += length;
    while (x >= length)
        x -= length;
    const double e = std::max(x, 0.0) / h;
    int s = int(e);
    if (e - s > SequencerStepTolerance)
        ++s;
    if (s >= count) {
        s = 0;
        x -= length;
    }
    for (int l = 0; l < Lanes; ++l) {
        m_lanePos[l] = x;
        m_laneStep[l] = s;
        schedule(l);
    }
}

// At Dynamics 0.5, Soft gives 64 and Medium 96; at 0 every level gives 127. Soft at full Dynamics
// is 1 and not 0, which would read as a note-off.
int SimpleDrumSequencer::velocityOf(int level) const
{
    switch (level) {
    case DrumStep::Soft:
        return 127 - int(m_dynamics * 126.0f);
    case DrumStep::Medium:
        return 127 - int(m_dynamics * 63.0f);
    default:
        return 127;
    }
}

void SimpleDrumSequencer::schedule(int l)
{
    const DrumPattern& p = m_bank.playing(m_current);
    const double h = stepLength();
    const int count = stepCount();
    const int c = std::clamp(m_laneStep[l], 0, count - 1);
    const DrumStep& s = p.lanes[l].steps[c];
    const double t = c * h;
    // The swing: nothing on the eighths, 1/12 beat on the sixteenth between.
    const double swing = triangleOfPhase(float(t), 0.25f);
    K7NoteEvent e;
    // A step that is off or silenced is queued with key 0. It must still be queued, because its
    // emission is what schedules the lane's next step.
    e.note.key = uint8_t(s.on() && step::laneSounds(m_laneStates[l]) ? FirstLaneKey + l : 0);
    e.note.velocity = uint8_t(velocityOf(s.level));
    e.note.zero = 1;
    e.note.moduleWord1 = c;
    // Samples from the lane's position to the step: at 24000 samples per beat, a step at 1.0 seen
    // from 0.5 without swing is due in 12000. The small addition keeps a rounding error from
    // making floor() lose a sample.
    e.due = int(std::floor((t + swing * m_grooveDepth - m_lanePos[l]) * rates().samplesPerBeat + 1e-3));
    e.id = l;
    enqueue(e);
    m_laneStep[l] = c + 1;
    if (m_laneStep[l] >= count) {
        m_laneStep[l] = 0;
        // Once the last step is queued, the position moves back one bar and turns negative. Step 0
        // then lies ahead: seen from -0.25 it is due in 0.25 beat.
        m_lanePos[l] -= count * h;
    }
}

void SimpleDrumSequencer::emitDueEvent(const uint8_t* event, int position)
{
    K7NoteEvent queued;
    const int l = laneStepOf(event, Lanes, queued);
    // A negative lane means the event is not one of the lane steps, and the base class handles it.
    if (l < 0) {
        K7MidiSequencer::emitDueEvent(event, position);
        return;
    }
    const int c = queued.note.moduleWord1;
    m_lastStep[l] = c;
    if (queued.note.key > 0) {
        // A changed level within the window only ends the key.
        const RetriggerGuard::Result heard = sendGuarded(float(position / rates().sampleRate), l * 100,
                                                         queued.note.velocity, event, queued.note.key, Restrike::No);
        if (heard == RetriggerGuard::NewTrigger)
            raise(DrumFirstHitNotice << l);
        else if (heard == RetriggerGuard::SameAgain)
            k7DebugPrint(128, "DrumSeq: double trigger detected and blocked [ patt %d, lane %d ]", m_current, l);
    }
    raise(DrumStepNotice);
    // Chains move on at the bar's end: armed by a step inside the bar, taken
    // when the last lane reaches the bar's last step.
    const int last = stepCount() - 1;
    // With 16 steps, steps 1 to 14 arm the move. Starting directly on step 15 therefore does not
    // jump to the next pattern at once.
    if (c > 0 && c < last)
        m_chainArmed = true;
    if (l == Lanes - 1 && c == last && m_chainArmed && m_chaining && m_chain.count() > 0) {
        m_chainArmed = false;
        const int next = m_chain.next(m_current);
        if (next != m_current) {
            m_current = next;
            raise(DrumPatternSetNotice | DrumPlayStateNotice);
            // Every lane queued its next step from the old pattern: they
            // take the new one from its first step.
            restartLanes();
            // restartLanes has already queued this lane, so falling through to schedule would
            // queue it twice.
            return;
        }
    }
    if (running())
        schedule(l);
}

void SimpleDrumSequencer::recomputeHold()
{
    // Play outranks Latch. Call this after every change of m_playHold or m_latch, since m_hold and
    // its published copy are derived from them.
    m_hold = m_playHold ? Hold::Play : m_latch ? Hold::Latch : Hold::None;
    m_shownHold.store(int(m_hold), std::memory_order_relaxed);
}

void SimpleDrumSequencer::stopPlaying()
{
    setRunning(false);
    m_stopWanted = false;
    m_deferredStop = false;
    m_playHold = false;
    m_pendingSelect.store(-1, std::memory_order_relaxed);
    std::fill(std::begin(m_lanePos), std::end(m_lanePos), Idle);
    silence();
    // Comes after m_playHold is cleared. Latch is a parameter and survives the stop, so m_hold may
    // still be Latch afterwards.
    recomputeHold();
    raise(DrumPlayStateNotice | DrumStepNotice);
}

void SimpleDrumSequencer::publishShown()
{
    m_shownPlaying.store(running(), std::memory_order_relaxed);
    m_shownPattern.store(m_current, std::memory_order_relaxed);
    m_shownChain.store(m_chain.mask(), std::memory_order_relaxed);
    m_shownLane0.store(m_lanePos[0], std::memory_order_relaxed);
    m_shownSong.store(m_songPos, std::memory_order_relaxed);
    const double h = stepLength();
    for (int l = 0; l < Lanes; ++l) {
        // At 0.25 beat per step, position 3.6 shows step 14. Negative positions, as left by the
        // wrap in schedule, show step 0, and -1 is kept for stopped.
        const int step = running() ? std::max(0, int(std::max(m_lanePos[l], 0.0) / h)) : -1;
        m_shownSteps[l].store(step, std::memory_order_relaxed);
    }
}
