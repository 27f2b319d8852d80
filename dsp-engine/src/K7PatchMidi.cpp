// MIDI input of a patch: the channel filter, held notes, note events with
// zone gains, controllers with the RPN state machine, pitch bend, and the
// routing to the parts. Audio thread.

#include "K7Engine/K7Patch.h"

#include <algorithm>
#include <cstring>

namespace {

// Pitch bend of a 14-bit value: +1 from 0x7F00 up (so 0x7F7F is exactly +1),
// 0 at 0x2000, -1 at 0.
float bendOf(int lsb, int msb)
{
    // The upper half has 8064 steps up to 0x7F00 and the lower half 8192, hence the two divisors
    // below. MSB 96 with LSB 0 gives 4096 / 8064 = 0.508, and MSB 32 gives -4096 / 8192 = -0.5.
    const int v = (msb - 64) * 128 + lsb;
    if (v > 8064)
        return 1.0f;
    if (v > 0)
        return float(v) / 8064.0f;
    return float(v) / 8192.0f;
}

} // namespace

// Channel 0 switches the filter off. System messages and stray data bytes pass it whatever the
// channel is, and the callers sort them out later. With channel 3, status 0x92 passes and 0x90 is
// filtered.
bool K7Patch::channelFiltered(uint8_t status) const
{
    const int channel = m_midiChannel;
    return channel > 0 && status >= 0x80 && status < 0xF0 && (status & 0x0F) != channel - 1;
}

// Builds a status byte that passes this patch's own filter, for messages the patch sends to
// itself: channel 3 turns 0xB0 into 0xB2.
uint8_t K7Patch::channelStatus(uint8_t kind) const
{
    const int channel = m_midiChannel;
    return uint8_t(kind | (channel > 0 ? (channel - 1) & 0x0F : 0));
}

bool K7Patch::receiveMidiOnBus(const uint8_t* event, int bus, bool)
{
    if (bus != m_midiBus)
        return false;
    return receiveMidi(event);
}

void K7Patch::offerToTopLevel(const uint8_t* event)
{
    const PartList* list = m_audioList;
    if (!list)
        return;
    ++m_walkDepth;
    // The list is flat, with a part's descendants right behind it, so a step of children + 1 lands
    // on the next top-level part. The max keeps the walk moving forward when the count is
    // negative.
    for (int i = 0; i < list->count; i += std::max(0, list->entries[i].children) + 1) {
        const K7PartEntry& entry = list->entries[i];
        const K7PartRecord* record = entry.record;
        // Leaves by break, not return, so that the walk depth raised above is lowered again.
        if (!record || !record->module)
            break;
        if (!record->receivesMidi)
            continue;
        // A bypassed part is reset at idle on the control thread: it gets no
        // MIDI meanwhile, and a bypassed MIDI processor passes it on as when muted.
        if (!record->mute && !record->isBypassed())
            record->module->receiveMidi(event);
        else if (record->kind == K7ModuleCategory::MidiProcessor)
            K7MidiOutputs::send(&entry, event);
    }
    --m_walkDepth;
}

void K7Patch::offerNote(const uint8_t* event)
{
    const PartList* list = m_audioList;
    if (!list)
        return;
    const bool soloActive = m_soloActive.load(std::memory_order_relaxed);
    ++m_walkDepth;
    for (int i = 0; i < list->count; i += std::max(0, list->entries[i].children) + 1) {
        const K7PartEntry& entry = list->entries[i];
        const K7PartRecord* record = entry.record;
        if (!record || !record->module)
            break;
        if (!record->receivesMidi)
            continue;
        if (record->mute || record->isBypassed()) {
            if (record->kind == K7ModuleCategory::MidiProcessor)
                K7MidiOutputs::send(&entry, event);
            continue;
        }
        // Solo holds back note starts alone. Note-offs travel through offerToTopLevel(), which
        // ignores solo, so a note begun before another part was soloed still ends.
        if (soloActive && !record->solo && record->kind != K7ModuleCategory::Group)
            continue;
        record->module->receiveMidi(event);
    }
    --m_walkDepth;
}

// Multiplies the velocity and key zone gains and drops the note below 0.001 (-60 dB), leaving the
// caller's event untouched. Gains of 0.5 and 0.5 pass as 0.25.
bool K7Patch::buildNoteEvent(int note, int velocity, K7EngineEvent& event) const
{
    const float gain = m_velocityZone.gain(velocity) * m_keyZone.gain(note);
    if (gain < 0.001f)
        return false;
    event = K7EngineEvent();
    event.bytes[0] = K7EngineEvent::ExtendedNote;
    event.bytes[1] = uint8_t(note);
    event.bytes[2] = uint8_t(velocity);
    // The note number stays as played and the transposition travels beside it. The payload is an
    // int32 at byte 4, then floats at 8 and 12, copied with memcpy because the byte array promises
    // no alignment for them.
    const int32_t transposition = m_transposition;
    const float zero = 0.0f;
    std::memcpy(event.bytes + 4, &transposition, 4);
    std::memcpy(event.bytes + 8, &zero, 4);
    std::memcpy(event.bytes + 12, &gain, 4);
    return true;
}

bool K7Patch::keyswitchNote(int, int, bool)
{
    // Keyswitch slots take a note only when they carry assignments or a
    // name; the patch has none of either yet.
    return false;
}

bool K7Patch::driveControllerSlot(int slot, float value)
{
    m_lastController.slot = slot;
    m_lastController.value = value;
    // The counter rises even when slot and value repeat, so a repeated message can still be
    // noticed.
    ++m_lastController.counter;
    // No assignments drive controller slots yet, so the parts get the
    // controller.
    return false;
}

void K7Patch::requestParameter(int index, float value)
{
    // A changed value goes through the parent (the instance applies it at
    // once); an unchanged one is set directly.
    if (m_dspParent && getParameter(index) != value)
        m_dspParent->childParameterChanged(this, index, value);
    else
        setParameter(index, value);
}

void K7Patch::applyRpn()
{
    using namespace K7PatchParameter;
    // Data 2 under RPN 0 requests 2 / 24 = 0.083 for both directions, and data above 24 is held at
    // 1. Under RPN 1, data 64 gives 0.5, the centre. Other numbers change nothing.
    if (m_rpn == 0) {
        const float range = m_dataEntry > 24 ? 1.0f : float(m_dataEntry) / 24.0f;
        requestParameter(BendRangeUp, range);
        requestParameter(BendRangeDown, range);
    } else if (m_rpn == 1) {
        requestParameter(FineTune, float(m_dataEntry) / 128.0f);
    }
}

bool K7Patch::receiveMidi(const uint8_t* event)
{
    using namespace K7PatchParameter;
    adoptPending();
    if (!event)
        return false;
    const uint8_t status = event[0];
    if (channelFiltered(status))
        return false;
    // Counts after the channel filter but before the system check, so a system message counts
    // although it is then refused.
    m_eventCounter.fetch_add(1, std::memory_order_relaxed);
    if (status < 0x80 || status >= 0xF0)
        return false; // system messages, and data bytes where a status belongs
    const uint8_t kind = status & 0xF0;
    const int d1 = event[1] & 0x7F;
    const int d2 = event[2] & 0x7F;
    // The rebuilt message carries no channel bits, so the parts see channel 1 whatever channel the
    // patch listens to.
    const K7EngineEvent forward(kind, uint8_t(d1), uint8_t(d2));
    auto forwardIt = [&] {
        offerToTopLevel(forward.bytes);
        return true;
    };

    switch (kind) {
    case 0x90:
        if (d2 > 0) {
            // The note is recorded before the tests below, so it counts as held even if it makes
            // no sound.
            m_heldNotes.add(d1);
            if (m_keyswitchMidi && keyswitchNote(d1, d2, true))
                return true;
            // Returns false to leave the note unused. A note outside the zones returns true
            // instead: it is consumed without reaching a part.
            if (m_midiDisabled || m_silenced)
                return false;
            K7EngineEvent note;
            if (buildNoteEvent(d1, d2, note))
                offerNote(note.bytes);
            return true;
        }
        [[fallthrough]];
    case 0x80:
        // Also reached by a note-on with velocity 0. There is no test for disabled or silenced
        // here, so notes that sounded earlier can still be released.
        m_heldNotes.remove(d1);
        if (m_keyswitchMidi && keyswitchNote(d1, 0, false))
            return true;
        return forwardIt();
    case 0xB0:
        switch (d1) {
        case 6:
            m_dataEntry = d2;
            applyRpn();
            return forwardIt();
        case 38:
            return true;
        case 96:
        case 97:
            if (d1 == 96 && m_dataEntry < 127)
                ++m_dataEntry;
            else if (d1 == 97 && m_dataEntry > 0)
                --m_dataEntry;
            applyRpn();
            // The step is reported as used just when a parameter that applyRpn() knows is
            // selected.
            return m_rpn == 0 || m_rpn == 1;
        case 98:
        case 99:
            // An NRPN selection deselects the registered parameter; otherwise the data entry that
            // follows would change the bend range or tuning.
            m_rpn = 0x3FFF;
            return forwardIt();
        case 100:
            // Each half of the 14-bit number is replaced by itself, so the order of 100 and 101
            // does not matter: from 0x3FFF, LSB 0 gives 0x3F80 and MSB 0 then gives 0.
            m_rpn = (m_rpn & 0x3F80) | d2;
            return true;
        case 101:
            m_rpn = (d2 << 7) | (m_rpn & 0x7F);
            return true;
        case 120:
        case 123:
            m_heldNotes.clear();
            return forwardIt();
        case 121: {
            const uint8_t cc = channelStatus(0xB0);
            const uint8_t messages[][3] = {{cc, 1, 0},    {cc, 64, 0},
                                           {cc, 66, 0},   {cc, 67, 0},
                                           {cc, 11, 127}, {channelStatus(0xD0), 0, 0},
                                           {channelStatus(0xE0), 0, 64}};
            // The resets run through receiveMidi() itself, so the patch's own state follows too:
            // bytes 0 and 64 put the bend back to 0. They need channelStatus() to get past the
            // filter.
            for (const auto& message : messages)
                receiveMidi(message);
            m_rpn = 0x3FFF;
            return true;
        }
        case 126:
        case 127:
            requestParameter(MonoMode, d1 == 126 ? 1.0f : 0.5f);
            [[fallthrough]];
        case 124:
        case 125: {
            const uint8_t allNotesOff[3] = {channelStatus(0xB0), 123, 0};
            receiveMidi(allNotesOff);
            return true;
        }
        default:
            if (driveControllerSlot(d1, float(d2) / 127.0f))
                return true;
            return forwardIt();
        }
    case 0xD0:
        if (driveControllerSlot(131, float(d1) / 127.0f))
            return true;
        return forwardIt();
    case 0xE0:
        // Stored before sendPitchState(), which takes no argument and has to find the new bend in
        // place.
        m_pitchBend = bendOf(d1, d2);
        sendPitchState();
        return true;
    default: // polyphonic pressure, program change
        return forwardIt();
    }
}

// Plays a note on a single part, addressed by its index in the flat list, so nested parts can be
// reached as well. The message must not be null.
void K7Patch::sendPartNote(int index, const uint8_t* message)
{
    const PartList* list = m_audioList;
    if (!list || index < 0 || index >= list->count || m_midiBus == 8)
        return;
    if (channelFiltered(message[0]))
        return;
    m_eventCounter.fetch_add(1, std::memory_order_relaxed);
    const K7PartRecord* record = list->entries[index].record;
    const int kind = message[0] & 0xF0;
    const int note = message[1] & 0x7F;
    const int velocity = message[2] & 0x7F;
    if (kind == 0x90 && velocity > 0) {
        m_heldNotes.add(note);
        if (m_midiDisabled || m_silenced)
            return;
        K7EngineEvent event;
        if (!buildNoteEvent(note, velocity, event))
            return;
        if (record && record->module && record->receivesMidi && !record->mute && !record->isBypassed())
            record->module->receiveMidi(event.bytes);
    } else if (kind == 0x80 || kind == 0x90) {
        m_heldNotes.remove(note);
        const K7EngineEvent event(message[0], uint8_t(note), uint8_t(velocity));
        // Mute is not tested for a release, unlike the note-on above, so a part muted while it
        // sounds still gets its note-off.
        if (record && record->module && record->receivesMidi && !record->isBypassed())
            record->module->receiveMidi(event.bytes);
    }
}
