/*
 * Keeps the transport flags, speed, groove, note range and scale of a phrase sequencer and leaves
 * the queue work to three virtual hooks. The setters and requests change the flags first and then
 * call stopSequence() or recomputeState(), so the hooks work from the new flags. A speed change
 * and a stop asked for by a key are only marked, and go out when the derived class calls
 * runPendingTransport(). handleSharedData() runs on the control thread and reaches the audio side
 * through a request bit, atomics or a parameter change.
 */
#include "phrase/TriggeredPhraseSequencer.h"

#include "phrase/PhraseShaping.h"

#include "K7Midi/K7MidiEvents.h"

#include "K7Base/k7Random.h"
#include "K7Engine/ParameterDescriptor.h"
#include "K7Engine/qvStreamInfo.h"

#include <algorithm>
#include <cstring>

TriggeredPhraseSequencer::TriggeredPhraseSequencer(qel::INode* parent, qvStreamInfo* info, bool grooveMarked)
    : K7MidiPartArp(parent, info), m_grooveMarked(grooveMarked)
{
}

// ---------------------------------------------------------------------------
// Settings (audio thread)

void TriggeredPhraseSequencer::refreshRates()
{
    m_rates.take(streamInfo(), m_speed);
}

void TriggeredPhraseSequencer::setLatch(bool on)
{
    const bool was = m_latch;
    m_latch = on;
    // Only the change from on to off touches a running phrase. One that keys still hold goes on
    // and ends with its last release.
    if (was && !m_latch && m_running) {
        m_startedFromHost = false;
        if (m_held.count == 0)
            stopSequence();
    }
    recomputeState();
}

void TriggeredPhraseSequencer::setSpeed(double speed)
{
    // A repeated parameter value must not place a running phrase again.
    if (speed == m_speed)
        return;
    m_speed = speed;
    refreshRates();
    if (m_running)
        m_speedChanged = true;
}

void TriggeredPhraseSequencer::setGrooveDepth(float depth)
{
    m_grooveDepth = depth;
    m_grooveMarked.store(true, std::memory_order_relaxed);
}

void TriggeredPhraseSequencer::setNoteRange(int step)
{
    m_noteRange = NoteRangeMode(std::clamp(step, 0, 2));
    if (m_noteRange != NoteRangeMode::TransposePhrase)
        m_transposition = 0;
    // A latched or host-started phrase does not depend on held keys. The empty case has to leave
    // here, since `upper` would stay true for it below.
    if (m_noteRange != NoteRangeMode::PlayNotes || !m_running || m_latch || m_startedFromHost || m_held.count == 0)
        return;
    // Keys above the trigger octave now play through: a phrase only they
    // hold has no trigger left.
    bool upper = true;
    for (int i = 0; i < m_held.count; ++i)
        upper = upper && m_held.notes[i] >= phrase::UpperRange;
    if (upper) {
        m_held.clear();
        stopSequence();
    }
}

void TriggeredPhraseSequencer::setScaleStep(int step)
{
    if (step == m_scaleStep)
        return;
    m_scaleStep = step;
    // A change the instance itself asked for ("scal") goes back to nobody.
    const int heard = m_heardScaleStep.exchange(-1, std::memory_order_relaxed);
    // The exchange uses the heard step up, so it silences one change: after "scal" asked for step
    // 5, the change to 5 is silent, and later changes to 7 and back to 5 are both announced. Off
    // is not announced.
    if (step != 0 && step != heard) {
        const phrase::ScaleChoice scale = phrase::scaleOfStep(step);
        const int32_t words[2] = {scale.mode == phrase::ScaleMode::Minor ? 1 : 0, scale.root};
        tellInstance(qvFourCC("scal"), words, int(sizeof words));
    }
}

// ---------------------------------------------------------------------------
// Requests (audio thread)

void TriggeredPhraseSequencer::resetTransport()
{
    // With this mark, MonoPianoRoll::noteOff() stops on the last release even under Latch or a
    // host start. It is set only with keys down, or it would cut short a later key's phrase.
    if (m_held.count > 0)
        m_resetWhileHeld = true;
    stopSequence();
}

void TriggeredPhraseSequencer::hostStarted()
{
    m_held.clear();
    m_startedFromHost = true;
    recomputeState();
}

void TriggeredPhraseSequencer::hostStopped()
{
    m_startedFromHost = false;
    recomputeState();
    stopSequence();
}

void TriggeredPhraseSequencer::resetPendingActions()
{
    if (m_stopPending || m_running)
        stopSequence();
    m_speedChanged = false;
    if (m_startedFromHost) {
        m_startedFromHost = false;
        recomputeState();
    }
}

void TriggeredPhraseSequencer::runPendingTransport()
{
    if (m_running && m_speedChanged) {
        // The mark is cleared first, then TransportStarted makes MonoPianoRoll sync its position
        // although the value is 0. The stop is tested last, so it also ends a phrase just placed.
        m_speedChanged = false;
        streamInfoChanged(qelPlugin::TransportStarted, 0.0);
        relocate();
    }
    if (m_stopPending)
        stopSequence();
}

// ---------------------------------------------------------------------------
// Playing (audio thread)

double TriggeredPhraseSequencer::syncStart(bool start, bool keep, double loopStart, double loopLength) const
{
    if (keep)
        return start ? 0.0 : m_x;
    const qvStreamInfo* info = streamInfo();
    // The distance from the bar origin is scaled to phrase beats: 6 at speed 0.5 gives 3.
    const double song = info ? (info->getPosition() - info->getBarOrigin()) * m_speed : 0.0;
    return syncedPatternPosition(m_sync, song, m_rates.bar, loopStart, loopLength, m_x, start);
}

float TriggeredPhraseSequencer::groove(double y) const
{
    const float* master = m_hasMasterGroove ? m_masterGroove : nullptr;
    K7Rand15* random = m_grooveMode == SequencerGroove::Random ? &k7ThreadRandom() : nullptr;
    return grooveOffset(y, m_grooveMode, m_rates.bar, master, random);
}

void TriggeredPhraseSequencer::transposeLongNote(int transposition)
{
    K7TransposeEvent shift;
    // Sends the difference only: going from 3 to 7 sends 4. The caller must therefore update
    // m_transposition after this call.
    shift.semitones = float(transposition - m_transposition);
    uint8_t record[32] = {};
    std::memcpy(record, &shift, sizeof shift);
    send(record);
    m_transposedLongNote = true;
}

// ---------------------------------------------------------------------------
// Data (control thread)

bool TriggeredPhraseSequencer::handleSharedData(int id, const uint8_t* bytes, int length, uint32_t resetRequest,
                                                int scaleRow)
{
    if (isDataCode(id, "K7zz")) {
        request(resetRequest);
        return true;
    }
    if (isDataCode(id, "keyr")) {
        m_keyRange = 127;
        if (bytes && length >= 4)
            std::memcpy(&m_keyRange, bytes, 4);
        return true;
    }
    if (isDataCode(id, "nwgr")) {
        m_grooveMarked.store(true, std::memory_order_relaxed);
        return true;
    }
    if (!isDataCode(id, "scal"))
        return false;
    // The instance's scale: minor (0 or 1) and root (0..11); anything else,
    // and our own announcement coming back, changes nothing.
    if (!bytes || length != 8 || hearingOwnMessage())
        return true;
    int32_t minor = 0;
    int32_t root = 0;
    std::memcpy(&minor, bytes, 4);
    std::memcpy(&root, bytes + 4, 4);
    if ((minor != 0 && minor != 1) || root < 0 || root > 11)
        return true;
    const int step = phrase::stepOfScale(minor != 0, root);
    // Stored before the parameter moves, because setScaleStep() compares against it. Step 6
    // travels as 6 / 24 = 0.25.
    m_heardScaleStep.store(step, std::memory_order_relaxed);
    if (qvDSP_Parent* parent = dspParent())
        parent->childParameterChanged(this, scaleRow, float(step) / float(ScaleSteps));
    else
        setParameter(scaleRow, float(step) / float(ScaleSteps));
    return true;
}
