/*
 * Plays one slot's phrase as a chain of queued events: schedule asks the playhead for the next
 * event, lets the player queue it and adds a marker, and emitDueEvent calls schedule again when
 * that marker comes out. requeue breaks the chain and starts it at another position, and
 * stopPlaying ends it. Across blocks, scheduleBlock takes up a parked playhead and finishBlock
 * moves it on.
 */
#include "players/LoopingSlotPlayer.h"

#include "K7Midi/K7MidiEvents.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace players {

bool LoopingSlotPlayer::requeue(double beats, Requeue how)
{
    const SlotPhrase& p = phrase(m_current);
    if (p.count() == 0) {
        stopPlaying();
        return false;
    }
    if (how == Requeue::KeepNoteOffs) {
        queueControl(K7QueueCommand::CancelAllButNoteOffs);
    } else {
        queueControl(K7QueueCommand::Clear);
        // The note-offs just dropped would have ended these.
        m_sounding.endAll([&](int n) { sendNoteOff(n); });
    }
    // Done only after the old event and marker have left the queue, or two chains would run at
    // once.
    m_playhead.locate(p, beats);
    schedule(0);
    return true;
}

void LoopingSlotPlayer::schedule(int frame)
{
    if (!m_playing)
        return;
    const SlotPhrase& p = phrase(m_current);
    if (p.count() == 0) {
        stopPlaying();
        return;
    }
    const PhrasePlayhead::Due due = m_playhead.next(p, frame, timing());
    if (!due.event)
        return;
    passScheduling();
    queuePhraseEvent(*due.event, due.frame);
    // Queued even if the player queued nothing for this event, so a skipped note does not halt the
    // phrase.
    queuePhraseClock(due.frame);
}

bool LoopingSlotPlayer::chooseSlot(float value)
{
    // The range includes SlotCount, one past the last slot, which is why phrasesReplaced tests
    // m_current before using the mask.
    const int slot = std::clamp(phraseNumberType.toStep(value), 0, SlotCount);
    if (slot == m_current)
        return false;
    m_current = slot;
    return true;
}

bool LoopingSlotPlayer::passInput(const uint8_t* event)
{
    if (event[0] == uint8_t(K7MidiKind::Pitch))
        std::memcpy(m_inputPitch, event, sizeof m_inputPitch);
    else if (isAllNotesOff(event))
        stopPlaying();
    return send(event);
}

int32_t LoopingSlotPlayer::keyOffsetOf(const uint8_t* note)
{
    int32_t offset = 0;
    std::memcpy(&offset, note + offsetof(K7NoteHead, keyOffset), sizeof offset);
    return offset;
}

void LoopingSlotPlayer::emitDueEvent(const uint8_t* event, int position)
{
    // Whatever comes out, the queue is no longer as the last requeue left it.
    m_queueUntouched = false;
    const int id = k7IdOf(event);
    switch (K7MidiKind(event[0])) {
    case K7MidiKind::RawMidi:
        if (id == PhraseNoteOffId)
            endPhraseNoteOff(event, m_sounding);
        else
            K7MidiPartArp::emitDueEvent(event, position);
        break;
    case K7MidiKind::Marker:
        if (id == PhraseClockId)
            schedule(position);
        break;
    default:
        emitPhraseEvent(event, id);
        break;
    }
}

void LoopingSlotPlayer::stopPlaying()
{
    m_queueUntouched = false;
    m_playing = false;
    queueControl(K7QueueCommand::Clear);
    sendAllNotesOff();
    m_sounding.clear();
    sendPitch(m_inputPitch);
}

void LoopingSlotPlayer::scheduleBlock(const K7MidiBlock&)
{
    m_queueUntouched = false;
    const bool parked = m_playhead.beginBlock();
    const bool replaced = (adoptPhrases() >> m_current) & 1u;
    // phrasesReplaced has already dealt with a replaced phrase; scheduling here too would start a
    // second chain.
    if (parked && !replaced)
        schedule(0);
}

void LoopingSlotPlayer::phrasesReplaced(uint32_t slots)
{
    if (m_playing && m_current < SlotCount && (slots & (1u << m_current)))
        currentPhraseReplaced();
}

void LoopingSlotPlayer::finishBlock(const K7MidiBlock& block)
{
    m_queueUntouched = false;
    m_playhead.advance(block.frames);
}

void LoopingSlotPlayer::rebasePlayheads(double beatsPerSample)
{
    m_queueUntouched = false;
    m_playhead.rebase(beatsPerSample);
}

} // namespace players
