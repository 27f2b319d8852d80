#include "players/ChordDetection.h"

#include "K7Midi/K7MidiEvents.h"

#include "K7Engine/EngineParameterTypes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

using namespace players;

namespace {

/// Queue id of trigger notes; phrase notes have their own.
constexpr int32_t kTriggerNoteId = 0;
constexpr int32_t kPhraseNoteId = 1;
/// The window counter stops here: any pause this long has long opened the
/// next window, and the count never wraps.
constexpr int kLongPause = 1 << 30;
/// Phrase keys from here up are not bent into the chord.
constexpr int kFirstFixedKey = 120;

/// Chord detection reads every held key, and two keys as a close pair
/// only within a whole tone.
const chord::RecognitionRules kDetectionRules{0, 2};

// How each pitch class of a phrase written in C is bent into a chord of
// each type (before it moves to the chord's root): mostly the third, the
// fifth and the seventh of C major move to the type's own.
constexpr uint8_t kPhraseBend[chord::TypeCount][12] = {
    {0, 1, 2, 4, 4, 5, 6, 7, 8, 9, 10, 11}, {0, 1, 2, 3, 3, 5, 6, 7, 8, 9, 10, 11},
    {0, 1, 2, 4, 4, 5, 6, 7, 8, 9, 10, 10}, {0, 1, 2, 3, 3, 5, 6, 7, 8, 9, 10, 10},
    {0, 1, 2, 4, 4, 5, 6, 7, 9, 9, 10, 11}, {0, 1, 2, 3, 3, 5, 6, 7, 9, 9, 10, 11},
    {0, 1, 2, 4, 4, 5, 6, 7, 8, 9, 11, 11}, {0, 1, 2, 3, 3, 5, 6, 7, 8, 9, 11, 11},
    {0, 1, 2, 4, 4, 5, 6, 8, 8, 9, 10, 11}, {0, 1, 2, 4, 4, 5, 6, 8, 8, 9, 10, 10},
    {0, 1, 2, 4, 4, 5, 6, 6, 8, 9, 10, 11}, {0, 1, 2, 3, 3, 5, 6, 6, 8, 9, 10, 10},
    {0, 1, 2, 4, 4, 5, 6, 6, 8, 9, 11, 11}, {0, 1, 2, 3, 3, 5, 6, 6, 8, 9, 10, 11},
    {0, 1, 2, 3, 3, 5, 6, 6, 8, 9, 10, 10}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 10}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
    {0, 2, 2, 4, 4, 5, 6, 7, 8, 9, 10, 10}, {0, 2, 2, 3, 3, 5, 6, 7, 8, 9, 10, 10},
    {0, 2, 2, 4, 4, 5, 6, 7, 8, 9, 10, 11}, {0, 2, 2, 3, 3, 5, 6, 7, 8, 9, 10, 11},
    {0, 2, 2, 4, 4, 5, 6, 7, 9, 9, 10, 11}, {0, 2, 2, 3, 3, 5, 6, 7, 8, 9, 10, 11},
    {0, 2, 2, 4, 4, 5, 6, 7, 8, 9, 11, 11}, {0, 1, 1, 4, 4, 5, 6, 7, 8, 9, 10, 10},
};

const qvParameterTypeString kTriggerModeType("NoteOn|NoteOn/NoteOff");
const qvParameterTypeInt kWindowType(0, 200, " ms", "%d");

const std::vector<ParameterDescriptor>& detectionTable()
{
    using P = ParameterDescriptor;
    using CD = ChordDetection;
    static const std::vector<ParameterDescriptor> table = slotTable({
        {CD::TriggerMode, "TriggerMode", P::Ordinary, 0.0f, "Trigger Mode", &kTriggerModeType, nullptr, 0},
        {CD::Latency, "Latency", P::Ordinary, 0.0f, "Trigger Window", &kWindowType, nullptr, 0},
        {CD::SequencerOn, "SequencerOn", P::Ordinary, 1.0f, "Sequencer On/Off", &k7types::onOff, nullptr, 0},
        {CD::CurPhrase, "CurPhrase", P::Ordinary, 0.0f, "Current Phrase", &phraseNumberType, nullptr, 0},
        {CD::Latch, "Latch", P::Ordinary, 0.0f, "Latch On/Off", &k7types::onOff, nullptr, 0},
        {CD::SwingDepth, "SwingDepth", P::Ordinary, 0.0f, "Swing", &k7types::percent, nullptr, 0},
        {CD::SwingMode, "SwingMode", P::Ordinary, 0.0f, "Swing Mode", &swingModeType, nullptr, 0},
    });
    return table;
}

constexpr uint32_t kChordSeen = 1u << 24;

} // namespace

ChordDetection::ChordDetection(qel::INode* parent, qvStreamInfo* info)
    : LoopingSlotPlayer(parent, info, PhraseContent::Notes, {FirstFileRow, FirstNameRow})
{
    const std::vector<ParameterDescriptor>& table = detectionTable();
    initParameters(table.data(), AutomatableCount, int(table.size()));
}

ChordDetection::~ChordDetection() = default;

int ChordDetection::mapKey(int key, chord::Chord chord)
{
    if (key >= kFirstFixedKey || chord.type < 0 || chord.type >= chord::TypeCount || chord.root < 0)
        return key;
    // Within the octave of the phrase's own note: a class moved past B
    // wraps to the octave's start.
    return (kPhraseBend[chord.type][key % 12] + chord.root) % 12 + 12 * (key / 12);
}

// ---------------------------------------------------------------------------
// Parameters (audio thread)

void ChordDetection::applyParameter(int index, float value)
{
    m_queueUntouched = false;
    switch (index) {
    case TriggerMode:
        m_triggerMode = kTriggerModeType.toStep(value) > 0 ? TriggerModeValue::NoteOnAndOff : TriggerModeValue::NoteOn;
        break;
    case Latency: {
        const qvStreamInfo* info = streamInfo();
        const double rate = info && info->getSampleRate() > 0.0f ? double(info->getSampleRate()) : 44100.0;
        m_window = int(double(std::clamp(kWindowType.toStep(value), 0, 200)) * rate * 0.001);
        break;
    }
    case SequencerOn:
        m_sequencerOn = value > 0.5f;
        if (m_playing && !m_sequencerOn)
            stopPlaying();
        if (m_sequencerOn && m_lastTriggerKey >= 0)
            releaseTrigger();
        break;
    case CurPhrase:
        if (chooseSlot(value) && m_sequencerOn && m_playing)
            resync(Requeue::EmptyQueue);
        break;
    case Latch:
        m_latch = value > 0.5f;
        if (m_playing && !m_latch && m_held.count == 0)
            stopPlaying();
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
// Keys and chords (audio thread)

bool ChordDetection::handleMidi(const uint8_t* event)
{
    adoptPhrases();
    const uint8_t status = event[0];
    const bool note = status == 0x90 || status == uint8_t(K7MidiKind::Note);
    if (note && event[2] > 0) {
        int key = event[1];
        if (status == uint8_t(K7MidiKind::Note))
            key = (key + (keyOffsetOf(event) & 0xFF)) & 0xFF;
        if (key < 128)
            keyDown(key, event[2]);
        return true;
    }
    if (note || status == 0x80) {
        keyUp(event[1]);
        return true;
    }
    passInput(event);
    return true;
}

void ChordDetection::keyDown(int key, int velocity)
{
    m_held.add(key);
    m_highestVelocity = std::max(m_highestVelocity, velocity);
    recognise();
    showChord();
    if (m_sequencerOn) {
        if (!m_playing)
            m_playhead.moveTo(0.0);
        m_playing = true;
        resync(Requeue::KeepNoteOffs);
    } else {
        m_playing = false;
        trigger();
    }
}

void ChordDetection::keyUp(int key)
{
    m_held.remove(key);
    if (m_triggerMode == TriggerModeValue::NoteOnAndOff)
        recognise();
    showChord();
    if (m_held.count == 0) {
        if (m_sequencerOn && !m_latch) {
            if (m_playing)
                stopPlaying();
        } else if (m_lastTriggerKey >= 0) {
            releaseTrigger();
        }
        m_lastTriggerKey = -1;
        m_highestVelocity = 0;
        return;
    }
    if (m_triggerMode != TriggerModeValue::NoteOnAndOff)
        return;
    if (!m_sequencerOn)
        trigger();
    else if (m_playing)
        resync(Requeue::KeepNoteOffs);
}

void ChordDetection::recognise()
{
    // The same keys give the same chord: a key struck again while held
    // changes nothing.
    if (m_held.changeCounter == m_recognisedKeys)
        return;
    m_recognisedKeys = m_held.changeCounter;
    if (m_held.count == 0) {
        m_chord = {-1, -1};
        m_octave = 0;
        return;
    }
    m_chord = chord::recogniseKeys(m_held, chord::Chord{}, kDetectionRules);
    m_octave = m_held.lowestNote() / 12;
    m_phraseChord = m_chord;
}

void ChordDetection::showChord()
{
    m_shownChord.store(kChordSeen | uint32_t(m_chord.type + 1) << 8 | uint32_t(m_chord.root + 1),
                       std::memory_order_relaxed);
}

void ChordDetection::trigger()
{
    m_queueUntouched = false;
    endTriggerNote();
    // A trigger note still waiting for the window's end gives way.
    queueControl(K7QueueCommand::Clear);
    int wait = m_window;
    if (m_windowCounter < m_window)
        wait = m_window - m_windowCounter;
    else
        m_windowCounter = 0;
    int key = m_octave * 12 + m_chord.root;
    if (key > 127)
        key -= 12;
    K7NoteEvent note;
    note.note.key = uint8_t(key);
    note.note.velocity = uint8_t(std::clamp(m_highestVelocity, 1, 127));
    note.note.moduleWord2 = m_chord.type;
    note.due = wait;
    note.id = kTriggerNoteId;
    enqueue(note);
    m_lastTriggerKey = key;
}

void ChordDetection::releaseTrigger()
{
    m_queueUntouched = false;
    endTriggerNote();
    queueControl(K7QueueCommand::Clear);
}

void ChordDetection::endTriggerNote()
{
    if (m_triggerSounds && m_lastTriggerKey >= 0)
        sendNoteOff(m_lastTriggerKey);
    m_triggerSounds = false;
}

// ---------------------------------------------------------------------------
// The phrase (audio thread)

void ChordDetection::resync(Requeue how)
{
    // Aimed at this chord already, and nothing went out or moved since
    // (the keys before a block all come at its start): the queue holds what
    // this would queue again.
    if (how == Requeue::KeepNoteOffs && m_queueUntouched && m_aimedChord == m_phraseChord)
        return;
    if (!requeue(playPosition(), how))
        return;
    m_queueUntouched = m_playing;
    m_aimedChord = m_phraseChord;
}

void ChordDetection::queuePhraseEvent(const SlotEvent& e, int frame)
{
    if (e.kind() == uint8_t(K7MidiKind::Note)) {
        K7NoteEvent note;
        std::memcpy(&note.note, e.record, sizeof note.note);
        note.note.key = uint8_t(mapKey(e.key(), m_phraseChord));
        note.due = frame;
        note.id = kPhraseNoteId;
        note.carried = e.key();
        enqueue(note);
    } else {
        queuePhraseNoteOff(e, frame);
    }
}

void ChordDetection::emitPhraseEvent(const uint8_t* event, int id)
{
    if (K7MidiKind(event[0]) != K7MidiKind::Note)
        return;
    if (id == kPhraseNoteId) {
        K7NoteEvent note;
        std::memcpy(&note, event, sizeof note);
        m_sounding.start(note.note.key, note.carried, -1);
    } else if (id == kTriggerNoteId) {
        m_triggerSounds = true;
    }
    send(event);
}

void ChordDetection::stopPlaying()
{
    LoopingSlotPlayer::stopPlaying();
    m_triggerSounds = false;
}

void ChordDetection::currentPhraseReplaced()
{
    if (m_sequencerOn)
        resync(Requeue::EmptyQueue);
}

void ChordDetection::finishBlock(const K7MidiBlock& block)
{
    m_windowCounter = int(std::min<int64_t>(int64_t(m_windowCounter) + block.frames, kLongPause));
    LoopingSlotPlayer::finishBlock(block);
}

// ---------------------------------------------------------------------------
// Answers (control thread)

const void* ChordDetection::getData(int id, int& length)
{
    if (id != ChordNameData)
        return PhraseSlotModule::getData(id, length);
    std::memset(m_nameAnswer, 0, sizeof m_nameAnswer);
    const uint32_t shown = m_shownChord.load(std::memory_order_relaxed);
    if (!(shown & kChordSeen)) {
        std::snprintf(m_nameAnswer, sizeof m_nameAnswer, "Display 1");
    } else {
        const int type = int((shown >> 8) & 0xFF) - 1;
        const int root = int(shown & 0xFF) - 1;
        // The root (a space for none), then the type's suffix in nine
        // characters.
        std::snprintf(m_nameAnswer, sizeof m_nameAnswer, "%s%-9s", root >= 0 ? chord::rootName(root) : " ",
                      type >= 0 ? chord::typeSuffix(type) : "");
    }
    length = ChordNameBytes;
    return m_nameAnswer;
}
