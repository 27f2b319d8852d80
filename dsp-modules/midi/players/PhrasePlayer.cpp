/*
 * Loops the current slot's phrase while keys are held, or on under Latch, and sounds a phrase note
 * once per transposing key. Three key sets do the work: m_held has the keys down, m_transposing
 * those that move the phrase, and m_noteKeys the ones the queued note will sound for.
 * queuePhraseEvent copies the second into the third as it queues a note, and soundPhraseNote makes
 * the copies when it comes out. The first key starts the phrase, and the last release stops it
 * unless Latch is on.
 */
#include "players/PhrasePlayer.h"

#include "K7Midi/K7MidiEvents.h"

#include "K7Engine/EngineParameterTypes.h"

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace players;

namespace {

/// A key pressed this close to the phrase's start restarts it with the
/// new transposition.
constexpr double kRestartWindow = 0.05;
/// Queue id of a phrase note (trigger keys are 0..127).
constexpr int32_t kTransposedNoteId = 1002;

const std::vector<ParameterDescriptor>& phrasePlayerTable()
{
    using P = ParameterDescriptor;
    static const std::vector<ParameterDescriptor> table = slotTable({
        {PhrasePlayer::Latch, "Latch", P::Ordinary, 0.0f, "Latch On/Off", &k7types::onOff, nullptr, 0},
        {PhrasePlayer::CurPhrase, "CurPhrase", P::Ordinary, 0.0f, "Current Phrase", &phraseNumberType, nullptr, 0},
        {PhrasePlayer::Polyphonic, "Polyphonic", P::Ordinary, 1.0f, "Polyphonic On/Off", &k7types::onOff, nullptr,
         0},
        {PhrasePlayer::SwingDepth, "SwingDepth", P::Ordinary, 0.0f, "Swing", &k7types::percent, nullptr, 0},
        {PhrasePlayer::SwingMode, "SwingMode", P::Ordinary, 0.0f, "Swing Mode", &swingModeType, nullptr, 0},
    });
    return table;
}

} // namespace

PhrasePlayer::PhrasePlayer(qel::INode* parent, qvStreamInfo* info)
    : LoopingSlotPlayer(parent, info, PhraseContent::NotesControllersBends, {FirstFileRow, FirstNameRow})
{
    const std::vector<ParameterDescriptor>& table = phrasePlayerTable();
    initParameters(table.data(), AutomatableCount, int(table.size()));
    // -1 marks an input key with no press on record; keyUp then uses the input key itself.
    std::fill(std::begin(m_inputKeys), std::end(m_inputKeys), int16_t(-1));
}

PhrasePlayer::~PhrasePlayer() = default;

// ---------------------------------------------------------------------------
// Parameters (audio thread)

void PhrasePlayer::applyParameter(int index, float value)
{
    m_queueUntouched = false;
    switch (index) {
    case Latch: {
        const bool was = m_latch;
        m_latch = value > 0.5f;
        if (!was || m_latch || !m_playing)
            break;
        if (m_held.count == 0) {
            m_transposing.clear();
            stopPlaying();
            break;
        }
        // The keys let go under Latch stop transposing (their notes end);
        // the keys still down go on.
        for (int i = m_transposing.count - 1; i >= 0; --i) {
            // Walked from the end because remove takes entries out of the list during the loop.
            const int key = m_transposing.notes[i];
            if (!m_held.isHeld(key)) {
                m_transposing.remove(key);
                releaseKey(key);
            }
        }
        break;
    }
    case CurPhrase:
        // The new slot takes over at the position reached, not from its start.
        if (chooseSlot(value) && m_playing)
            relocate(playPosition());
        break;
    case Polyphonic:
        // Takes effect at the next key press; keys already transposing stay until then.
        m_polyphonic = value > 0.5f;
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

bool PhrasePlayer::handleMidi(const uint8_t* event)
{
    adoptPhrases();
    const uint8_t kind = event[0] & 0xF0;
    const bool note = kind == uint8_t(K7MidiKind::Note) || kind == 0x90;
    if (note && event[2] > 0) {
        int key = event[1];
        if (kind == uint8_t(K7MidiKind::Note))
            key += keyOffsetOf(event);
        if (key >= 0 && key < 128)
            keyDown(event[1], key);
        return true;
    }
    if (note || kind == 0x80) {
        keyUp(event[1]);
        return true;
    }
    return passInput(event);
}

void PhrasePlayer::keyDown(int inputKey, int key)
{
    // A release is matched by input key alone, so the offset key is remembered: key 60 with offset
    // -12 is held as 48, and the release of 60 looks up 48.
    m_inputKeys[inputKey] = int16_t(key);
    if (!m_polyphonic) {
        // Only the latest key transposes: the notes of the others end.
        for (int i = 0; i < m_transposing.count; ++i) {
            // The same key pressed again keeps its sounding notes.
            if (m_transposing.notes[i] != key)
                releaseKey(m_transposing.notes[i]);
        }
        m_transposing.clear();
    }
    m_held.add(key);
    m_transposing.add(key);
    // Later in the pass, a new key joins at the next note queued. In a 4-beat phrase, position
    // 8.03 is 0.03 into the pass and restarts it; 8.2 does not.
    if (!m_playing || passPosition() < kRestartWindow) {
        if (m_playing && m_queueUntouched) {
            // Restarted already, with nothing played or moved since: the
            // queue holds the phrase's first event; the new key joins it.
            m_noteKeys = m_transposing;
            return;
        }
        // Set before relocate, since schedule does nothing while m_playing is false.
        m_playing = true;
        m_playhead.restart();
        relocate(0.0);
        // An empty slot makes relocate stop the player, and then there is no queued event for a
        // further key to join.
        m_queueUntouched = m_playing;
    }
}

void PhrasePlayer::keyUp(int inputKey)
{
    const int key = m_inputKeys[inputKey] >= 0 ? m_inputKeys[inputKey] : inputKey;
    m_inputKeys[inputKey] = -1;
    m_held.remove(key);
    // Under Latch the key goes on transposing after its release.
    if (m_latch)
        return;
    m_transposing.remove(key);
    if (m_held.count > 0) {
        releaseKey(key);
        return;
    }
    m_transposing.clear();
    if (m_playing)
        stopPlaying();
}

void PhrasePlayer::releaseKey(int key)
{
    m_queueUntouched = false;
    // A note already queued must not sound for this key any more.
    m_noteKeys.remove(key);
    m_sounding.endOwner(key, [&](int n) { sendNoteOff(n); });
}

double PhrasePlayer::passPosition() const
{
    const double length = phrase(m_current).length;
    const double p = playPosition();
    if (!(length > 0.0))
        return p;
    const double r = std::fmod(p, length);
    // fmod keeps the sign: with length 4, position -0.5 is wrapped to 3.5.
    return r < 0.0 ? r + length : r;
}

// ---------------------------------------------------------------------------
// Playback (audio thread)

void PhrasePlayer::relocate(double beats)
{
    m_queueUntouched = false;
    requeue(beats, Requeue::EmptyQueue);
}

void PhrasePlayer::currentPhraseReplaced()
{
    relocate(playPosition());
}

void PhrasePlayer::queuePhraseEvent(const SlotEvent& e, int frame)
{
    switch (e.kind()) {
    case uint8_t(K7MidiKind::Note):
        // With no key transposing the note is left out; the clock marker still moves the phrase
        // on.
        if (m_transposing.count > 0) {
            // One event for all the keys transposing now; it sounds once
            // per key when it comes (soundPhraseNote).
            K7NoteEvent note;
            std::memcpy(&note.note, e.record, sizeof note.note);
            note.due = frame;
            note.id = kTransposedNoteId;
            // The phrase's own key goes along so that its note-off can find the transposed copies.
            note.carried = e.key();
            m_noteKeys = m_transposing;
            enqueue(note);
        }
        break;
    case 0x80:
        queuePhraseNoteOff(e, frame);
        break;
    case 0xB0: {
        K7RawMidiEvent controller;
        controller.status = 0xB0;
        controller.data1 = e.record[1];
        controller.data2 = e.record[2];
        controller.due = frame;
        controller.id = UnkeyedEventId;
        enqueue(controller);
        break;
    }
    case uint8_t(K7MidiKind::Pitch): {
        K7PitchEvent pitch;
        // Only the part before due comes from the record; due and id belong to the queue and are
        // set here.
        std::memcpy(static_cast<void*>(&pitch), e.record, offsetof(K7PitchEvent, due));
        pitch.due = frame;
        pitch.id = UnkeyedEventId;
        enqueue(pitch);
        break;
    }
    default:
        break;
    }
}

void PhrasePlayer::emitPhraseEvent(const uint8_t* event, int id)
{
    switch (K7MidiKind(event[0])) {
    case K7MidiKind::Note:
        if (id == kTransposedNoteId)
            soundPhraseNote(event);
        break;
    case K7MidiKind::Pitch: {
        // The phrase's bend on top of the one held at the input, in the
        // input's ranges.
        K7PitchEvent pitch;
        K7PitchEvent input;
        std::memcpy(&pitch, event, sizeof pitch);
        std::memcpy(static_cast<void*>(&input), m_inputPitch, offsetof(K7PitchEvent, due));
        // Example: 0.75 held and 0.5 from the phrase give 1.25, clamped to 1.
        input.bend = std::clamp(input.bend + pitch.bend, -1.0f, 1.0f);
        sendPitch(reinterpret_cast<const uint8_t*>(&input));
        break;
    }
    default:
        break;
    }
}

void PhrasePlayer::soundPhraseNote(const uint8_t* event)
{
    // Each key's copy as the queue would have handed it on: the note event
    // with the copy's key and the transposing key as its id, zeros after.
    uint8_t copy[SlotBytes] = {};
    K7NoteEvent note;
    std::memcpy(&note, event, sizeof note);
    const int phraseKey = note.note.key;
    for (int i = 0; i < m_noteKeys.count; ++i) {
        const int k = m_noteKeys.notes[i];
        // A trigger key equal to UntransposedKey leaves the phrase as written; one two higher
        // moves it up two semitones. A copy outside 0 to 127 is skipped and the others still
        // sound.
        const int key = phraseKey + k - UntransposedKey;
        if (key < 0 || key > 127)
            continue;
        note.note.key = uint8_t(key);
        note.id = k;
        std::memcpy(copy, &note, sizeof note);
        // Recorded under both keys: the phrase key for the phrase's note-off, the transposing key
        // k for releaseKey.
        m_sounding.start(key, note.carried, k);
        send(copy);
    }
}
