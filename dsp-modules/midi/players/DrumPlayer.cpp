/*
 * Runs the slots' phrase loops side by side as chains of queued events. A key press restarts its
 * slot's playhead and schedule queues the first event; emitDueEvent sends a due event on and calls
 * schedule for the slot's next one. When the playhead has nothing due the chain pauses, and
 * scheduleBlock picks it up in a later block. The slot number travels as the queue id, which ties
 * a due event to its slot and lets silence cancel one slot alone.
 */
#include "players/DrumPlayer.h"

#include "K7Midi/K7MidiEvents.h"

#include "K7Engine/EngineParameterTypes.h"

#include <algorithm>
#include <cstring>

using namespace players;

namespace {

const qvParameterTypeString kTriggerOctaveType("C-2|C-1|C0|C1|C2|C3|C4|C5|6|C7");

const std::vector<ParameterDescriptor>& drumTable()
{
    using P = ParameterDescriptor;
    static const std::vector<ParameterDescriptor> table = slotTable({
        {DrumPlayer::Latch, "Latch", P::Ordinary, 1.0f, "Latch On/Off", &k7types::onOff, nullptr, 0},
        {DrumPlayer::TriggerOctave, "TriggerOctave", P::Ordinary, 0.3f, "Trigger Octave", &kTriggerOctaveType,
         nullptr, 0},
        {DrumPlayer::SwingDepth, "SwingDepth", P::Ordinary, 0.0f, "Swing", &k7types::percent, nullptr, 0},
        {DrumPlayer::SwingMode, "SwingMode", P::Ordinary, 0.0f, "Swing Mode", &swingModeType, nullptr, 0},
    });
    return table;
}

} // namespace

DrumPlayer::DrumPlayer(qel::INode* parent, qvStreamInfo* info)
    : PhraseSlotModule(parent, info, PhraseContent::Notes, {FirstFileRow, FirstNameRow})
{
    const std::vector<ParameterDescriptor>& table = drumTable();
    initParameters(table.data(), AutomatableCount, int(table.size()));
}

DrumPlayer::~DrumPlayer() = default;

// ---------------------------------------------------------------------------
// Parameters (audio thread)

void DrumPlayer::applyParameter(int index, float value)
{
    switch (index) {
    case Latch:
        m_latch = value > 0.5f;
        // With a trigger key still down, switching Latch off stops nothing here; that key's own
        // release then ends its slot.
        if (!m_latch && m_held.count == 0 && anyPlaying())
            stopPlaying();
        break;
    case TriggerOctave:
        // Each step is one octave: step 3 puts the slots on keys 36 to 47, and the top step 9 on
        // 108 to 119, still inside the MIDI range.
        m_baseKey = 12 * std::clamp(kTriggerOctaveType.toStep(value), 0, 9);
        break;
    case SwingDepth:
        setSwingDepth(value);
        break;
    case SwingMode:
        setSwingMode(value);
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------------------
// Keys (audio thread)

bool DrumPlayer::handleMidi(const uint8_t* event)
{
    // Replaced phrases are taken over first, so a key in this event starts the phrase its slot now
    // has.
    adoptPhrases();
    const uint8_t kind = event[0] & 0xF0;
    const bool note = kind == uint8_t(K7MidiKind::Note) || kind == 0x90;
    const int key = event[1];
    // An incoming note's key offset does not move the trigger key.
    if ((note || kind == 0x80) && key >= m_baseKey && key < m_baseKey + SlotCount) {
        if (note && event[2] > 0)
            trigger(key);
        else
            release(key);
        return true;
    }
    if (isAllNotesOff(event))
        stopPlaying();
    return send(event);
}

void DrumPlayer::trigger(int key)
{
    m_held.add(key);
    const int s = key - m_baseKey;
    Slot& slot = m_slots[s];
    // A second press of a playing slot's key does not restart it.
    if (slot.playing)
        return;
    slot.playing = true;
    slot.playhead.restart();
    schedule(s, 0);
}

void DrumPlayer::release(int key)
{
    m_held.remove(key);
    const int s = key - m_baseKey;
    if (m_latch || !m_slots[s].playing)
        return;
    m_slots[s].playing = false;
    silence(s);
}

bool DrumPlayer::anyPlaying() const
{
    return std::any_of(std::begin(m_slots), std::end(m_slots), [](const Slot& s) { return s.playing; });
}

// ---------------------------------------------------------------------------
// Playback (audio thread)

void DrumPlayer::schedule(int s, int frame)
{
    Slot& slot = m_slots[s];
    const PhrasePlayhead::Due due = slot.playhead.next(phrase(s), frame, timing());
    // Nothing due leaves the slot playing with no new event queued; scheduleBlock tries again once
    // beginBlock reports the playhead parked.
    if (!due.event)
        return;
    passScheduling();
    const SlotEvent& e = *due.event;
    if (e.kind() == uint8_t(K7MidiKind::Note)) {
        K7NoteEvent note;
        std::memcpy(&note.note, e.record, sizeof note.note);
        note.due = due.frame;
        note.id = s;
        enqueue(note);
    } else {
        K7RawMidiEvent off;
        off.status = 0x80;
        off.data1 = e.record[1];
        off.data2 = e.record[2];
        off.due = due.frame;
        off.id = s;
        enqueue(off);
    }
}

void DrumPlayer::emitDueEvent(const uint8_t* event, int position)
{
    const int s = k7IdOf(event);
    const bool ours = s >= 0 && s < SlotCount;
    if (ours && event[0] == uint8_t(K7MidiKind::Note))
        m_slots[s].sounding.add(event[1]);
    K7MidiPartArp::emitDueEvent(event, position);
    // A raw event has its kind in byte 0, so the MIDI status and key sit one byte later than in
    // the phrase record.
    if (ours && event[0] == uint8_t(K7MidiKind::RawMidi) && event[1] == 0x80)
        m_slots[s].sounding.remove(event[2]);
    if (ours && m_slots[s].playing)
        schedule(s, position);
}

void DrumPlayer::silence(int s)
{
    // The cancelled event may be the note-off of a note still sounding, so the sounding keys are
    // ended one by one below.
    queueControl(K7QueueCommand::CancelById, s);
    HeldNotes& sounding = m_slots[s].sounding;
    for (int i = 0; i < sounding.count; ++i)
        sendNoteOff(sounding.notes[i]);
    sounding.clear();
}

void DrumPlayer::stopPlaying()
{
    for (Slot& slot : m_slots) {
        slot.playing = false;
        // The All Notes Off below covers these, so no single note-offs are sent.
        slot.sounding.clear();
    }
    queueControl(K7QueueCommand::Clear);
    sendAllNotesOff();
}

void DrumPlayer::scheduleBlock(const K7MidiBlock&)
{
    uint32_t parked = 0;
    for (int s = 0; s < SlotCount; ++s) {
        if (m_slots[s].playhead.beginBlock())
            parked |= 1u << s;
    }
    // phrasesReplaced has already queued the next event of a replaced slot that plays; scheduling
    // it again would queue a second. With slots 0 and 3 parked (binary 1001) and slot 3 replaced,
    // only 0001 is left.
    parked &= ~adoptPhrases();
    for (int s = 0; s < SlotCount; ++s) {
        if ((parked & (1u << s)) && m_slots[s].playing)
            schedule(s, 0);
    }
}

void DrumPlayer::phrasesReplaced(uint32_t slots)
{
    // A playing slot goes on with its new phrase where it stands: what the
    // old one left sounding ends now.
    for (int s = 0; s < SlotCount; ++s) {
        Slot& slot = m_slots[s];
        if (!(slots & (1u << s)) || !slot.playing)
            continue;
        // The old event has to go before the new one is queued: both carry the same id, so
        // cancelling later would drop the new one too.
        silence(s);
        slot.playhead.locate(phrase(s), slot.playhead.at(0, timing().beatsPerSample));
        schedule(s, 0);
    }
}

void DrumPlayer::finishBlock(const K7MidiBlock& block)
{
    // Idle slots advance too, which does not matter to them: trigger restarts the playhead.
    for (Slot& slot : m_slots)
        slot.playhead.advance(block.frames);
}

void DrumPlayer::rebasePlayheads(double beatsPerSample)
{
    for (Slot& slot : m_slots)
        slot.playhead.rebase(beatsPerSample);
}
