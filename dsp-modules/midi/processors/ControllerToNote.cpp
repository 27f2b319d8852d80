/*
 * Turns controller movements across the middle and presses of a trigger button into notes for the
 * nested parts. applyParameter only stores settings; render reacts to them at the next block,
 * first ending all notes after a changed setting, then playing the trigger. handleMidi compares a
 * pedal message with the value remembered for that controller and, on a crossing, ends one note
 * and plays the other before the message itself goes on. The speed of a pedal comes from
 * m_counter, which render advances block by block.
 */
#include "processors/ControllerToNote.h"

#include "processors/MidiProcessing.h"

#include "K7Engine/EngineParameterTypes.h"

#include <algorithm>
#include <cstdlib>

namespace {

// Notes -1 ("none") .. 127.
const qvParameterTypeNote kPedalNoteType(-1, 127, "%s%d");
const qvParameterTypeInt kUserControllerType(1, 119, nullptr, nullptr);

#define PEDAL_ROW(i, id, def, label)                                                              \
    {ControllerToNote::i, id, ParameterDescriptor::Ordinary, def, label, &kPedalNoteType, nullptr, 0}

const ParameterDescriptor kControllerToNoteTable[] = {
    PEDAL_ROW(SusDown, "SusDown", 0.28125f, "Sus Down"),
    PEDAL_ROW(SusUp, "SusUp", 0.0f, "Sus Up"),
    PEDAL_ROW(SostDown, "SostDown", 0.296875f, "Sost Down"),
    PEDAL_ROW(SostUp, "SostUp", 0.0f, "Sost Up"),
    PEDAL_ROW(SoftDown, "SoftDown", 0.3125f, "Soft Down"),
    PEDAL_ROW(SoftUp, "SoftUp", 0.0f, "Soft Up"),
    {ControllerToNote::UserCC, "UserCC", ParameterDescriptor::Ordinary, 0.0f, "User CC", &kUserControllerType,
     nullptr, 0},
    PEDAL_ROW(UserDown, "UserDown", 0.476562f, "User On"),
    PEDAL_ROW(UserUp, "UserUp", 0.0f, "User Off"),
    {ControllerToNote::UserTrigger, "UserTrigger", ParameterDescriptor::Button, 0.0f, "User Trigger",
     &k7types::onOff, "Trigger the user-defined note(s)", 0},
};
static_assert(sizeof(kControllerToNoteTable) / sizeof(kControllerToNoteTable[0]) == ControllerToNote::ParameterCount,
              "one row per parameter");

#undef PEDAL_ROW

constexpr int kPedalVelocity = 64;

} // namespace

ControllerToNote::ControllerToNote(qel::INode* parent, qvStreamInfo* info) : K7MidiPart(parent, info)
{
    initParameters(kControllerToNoteTable, ParameterCount, ParameterCount);
}

ControllerToNote::~ControllerToNote() = default;

void ControllerToNote::applyParameter(int index, float value)
{
    if (index < 0 || index >= ParameterCount)
        return;
    const qvParameterType* type = kControllerToNoteTable[index].type;
    m_values[index] = type->toStep(value);
    // The trigger is left out, since the all notes off that m_changed causes would otherwise cut
    // off notes whenever the button moves.
    if (index != UserTrigger)
        m_changed = true;
}

void ControllerToNote::onPrepare()
{
    const K7EngineEvent allNotesOff(midibyte::Controller, midibyte::AllNotesOff, 0);
    send(allNotesOff.bytes);
    for (ControllerMemory& m : m_memory)
        m = ControllerMemory();
    m_counter = 0;
    // The button's present state is taken as already seen, so preparing does not itself play a
    // note.
    m_lastTrigger = m_values[UserTrigger];
    m_changed = false;
    const qvStreamInfo* info = streamInfo();
    if (info && info->getSampleRate() > 0.0f)
        m_sampleRate = info->getSampleRate();
}

void ControllerToNote::sendNote(int key, int velocity, bool oneShot)
{
    // This also catches -1, the setting for no note, so callers need not test for it.
    if (key < 0 || key > 127)
        return;
    K7NoteHead note;
    note.key = uint8_t(key);
    note.velocity = uint8_t(velocity);
    note.oneShot = oneShot ? 1 : 0;
    send(reinterpret_cast<const uint8_t*>(&note));
}

void ControllerToNote::endNote(int key)
{
    if (key < 0 || key > 127)
        return;
    // A note-on with velocity 0 is a note-off in MIDI.
    const K7EngineEvent off(midibyte::NoteOn, uint8_t(key), 0);
    send(off.bytes);
}

void ControllerToNote::render(const K7MidiBlock& block)
{
    if (m_changed) {
        m_changed = false;
        const K7EngineEvent allNotesOff(midibyte::Controller, midibyte::AllNotesOff, 0);
        handleMidi(allNotesOff.bytes);
    }
    const int trigger = m_values[UserTrigger];
    // Only a change of the button counts. It comes after the all notes off above, so a note
    // started here is not ended by it.
    if (trigger != m_lastTrigger) {
        m_lastTrigger = trigger;
        if (trigger == 0) {
            endNote(m_values[UserDown]);
            sendNote(m_values[UserUp], kPedalVelocity, true);
        } else {
            sendNote(m_values[UserDown], kPedalVelocity, false);
        }
    }
    m_counter += block.frames;
    renderNested(block, 0, block.frames);
}

bool ControllerToNote::handleMidi(const uint8_t* event)
{
    if (midibyte::kindOf(event) != midibyte::Controller)
        return send(event);
    Source source = Sources;
    switch (event[1]) {
    case midibyte::Sustain: source = Sustain; break;
    case midibyte::Sostenuto: source = Sostenuto; break;
    case midibyte::SoftPedal: source = Soft; break;
    default:
        // A user controller set to one of the three pedals never gets here: the pedal's own notes
        // play instead.
        if (event[1] == m_values[UserCC])
            source = User;
        break;
    }
    if (source != Sources) {
        static constexpr int kDownRow[Sources] = {SusDown, SostDown, SoftDown, UserDown};
        static constexpr int kUpRow[Sources] = {SusUp, SostUp, SoftUp, UserUp};
        ControllerMemory& m = m_memory[source];
        const int64_t elapsed = m_counter - m.time;
        m.time = m_counter;
        const int value = event[2] & 0x7F;
        // Bit 0x40 separates 0..63 from 64..127, so a move from 70 to 100 plays nothing and one
        // from 60 to 64 plays the down note.
        if ((value & 0x40) != (m.lastValue & 0x40)) {
            const bool down = value >= 64;
            const int play = m_values[down ? kDownRow[source] : kUpRow[source]];
            const int end = m_values[down ? kUpRow[source] : kDownRow[source]];
            endNote(end);
            // A pedal that moved from a middle position: the faster, the
            // louder (a 70-step move within 100 samples is full velocity).
            int velocity = kPedalVelocity;
            // A move from 40 to 70 in 4410 samples at 44100 Hz gives 30 * 0.1 * 44100 / 4410 = 30.
            // A move from 0 or 127, or one within a single block, has no usable speed and keeps
            // 64.
            if (m.lastValue != 0 && m.lastValue != 127 && elapsed > 0)
                velocity = std::clamp(int(std::abs(m.lastValue - value) * 0.1 * m_sampleRate / double(elapsed)), 1,
                                      127);
            sendNote(play, velocity, !down);
        }
        m.lastValue = value;
    }
    return send(event);
}
