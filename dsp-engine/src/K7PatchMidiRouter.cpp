/*
 * Takes in a patch's MIDI and decides what its parts hear. receive() filters by channel, tracks
 * the held notes, handles keyswitches, registered parameters and mode messages, and offers
 * controllers to the host; what is left goes to the top-level parts, from where K7MidiOutputs
 * carries events on to nested ones. sendPartNote() aims at one part instead. Events from
 * queueEvent() wait until drainQueue() plays them through the same two paths. Both paths finish by
 * publishing a copy of the held notes if they changed, and they read the shared settings afresh
 * for every message.
 */
#include "K7Engine/K7PatchMidiRouter.h"

#include "K7Engine/K7PatchParameters.h"
#include "K7Engine/PitchBend.h"
#include "K7Engine/qvDSP.h"

#include <algorithm>
#include <cstring>

namespace {

// Channel-message kinds (status high nibble).
constexpr uint8_t kNoteOff = 0x80;
constexpr uint8_t kNoteOn = 0x90;
constexpr uint8_t kController = 0xB0;
constexpr uint8_t kChannelPressure = 0xD0;
constexpr uint8_t kPitchBend = 0xE0;

// Controller numbers the patch answers itself.
constexpr int kDataEntry = 6;
constexpr int kDataEntryLsb = 38;
constexpr int kDataIncrement = 96;
constexpr int kDataDecrement = 97;
constexpr int kNrpnLsb = 98;
constexpr int kNrpnMsb = 99;
constexpr int kRpnLsb = 100;
constexpr int kRpnMsb = 101;
constexpr int kAllSoundOff = 120;
constexpr int kResetControllers = 121;
constexpr int kAllNotesOff = 123;
constexpr int kOmniOff = 124;
constexpr int kOmniOn = 125;
constexpr int kMonoOn = 126;
constexpr int kPolyOn = 127;
constexpr int kSustain = 64;

// Registered parameter numbers.
constexpr int kRpnNone = 0x3FFF;
constexpr int kRpnBendRange = 0;
constexpr int kRpnFineTune = 1;

// Controller slots beyond the 128 controllers.
constexpr int kPitchBendSlot = 128;
constexpr int kPitchBendUpSlot = 129;
constexpr int kPitchBendDownSlot = 130;
constexpr int kChannelPressureSlot = 131;

// The last MIDI bus step, "FX": a patch there takes no notes for single parts.
constexpr int kFxBus = 8;


} // namespace

K7PatchMidiRouter::K7PatchMidiRouter(Host& host, K7PartHandover& parts) : m_host(host), m_parts(parts) {}

// Channel 0 accepts every channel. Just channel messages are tested, 0x80 to 0xEF, so system
// messages pass here and are refused later in receiveEvent().
bool K7PatchMidiRouter::channelFiltered(uint8_t status) const
{
    const int channel = m_settings.channel;
    return channel > 0 && status >= 0x80 && status < 0xF0 && (status & 0x0F) != channel - 1;
}

// Gives messages made inside the patch a channel that its own filter lets through: channel 5 turns
// 0xB0 into 0xB4, channel 0 leaves it as it is.
uint8_t K7PatchMidiRouter::channelStatus(uint8_t kind) const
{
    const int channel = m_settings.channel;
    return uint8_t(kind | (channel > 0 ? (channel - 1) & 0x0F : 0));
}

bool K7PatchMidiRouter::queueEvent(uint8_t b0, uint8_t b1, uint8_t b2)
{
    // False means the queue did not take the event, and it is lost unless the caller tries again.
    return m_queue.tryPush(ShortEvent{{b0, b1, b2}});
}

void K7PatchMidiRouter::reset()
{
    // Forgets the notes without sending note-offs, and the queued events are thrown away unplayed.
    // Use releaseHeldNotes() when the parts are still sounding.
    m_heldNotes.clear();
    publishHeldNotes();
    while (m_queue.tryPop()) {
    }
}

void K7PatchMidiRouter::publishHeldNotes()
{
    // Compares change counters to avoid copying the whole set after messages that left it alone.
    // This relies on the counter moving with each change to the held notes.
    if (m_heldNotes.changeCounter == m_publishedNoteChanges)
        return;
    m_publishedNoteChanges = m_heldNotes.changeCounter;
    m_heldNotesCopy.publish(m_heldNotes);
}

// ---------------------------------------------------------------------------
// The input

bool K7PatchMidiRouter::receive(const uint8_t* event)
{
    // The work sits in receiveEvent() so that its many return paths all come back here and the
    // notes are published once it is done.
    const bool used = receiveEvent(event);
    publishHeldNotes();
    return used;
}

bool K7PatchMidiRouter::receiveEvent(const uint8_t* event)
{
    if (!event)
        return false;
    const uint8_t status = event[0];
    if (channelFiltered(status))
        return false;
    m_eventCounter.fetch_add(1, std::memory_order_relaxed);
    if (status < 0x80 || status >= 0xF0)
        return false; // system messages, and data bytes where a status belongs
    const uint8_t kind = status & 0xF0;
    const int d1 = event[1] & 0x7F;
    const int d2 = event[2] & 0x7F;
    // Parts get the message on channel 1: the patch has filtered already.
    const K7EngineEvent forward(kind, uint8_t(d1), uint8_t(d2));

    switch (kind) {
    case kNoteOn:
        // Velocity 0 is a release by MIDI convention and falls through to the note-off case.
        if (d2 > 0)
            return receiveNote(d1, d2);
        [[fallthrough]];
    case kNoteOff:
        // Neither the disabled setting nor silence is tested for releases, so notes that were
        // already sounding can end.
        m_heldNotes.remove(d1);
        if (m_settings.keyswitchMidi && keyswitchNote(d1, 0, false))
            return true;
        offerToTopLevel(forward.bytes);
        return true;
    case kController:
        return receiveController(d1, d2, forward.bytes);
    case kChannelPressure:
        if (!driveControllerSlot(kChannelPressureSlot, float(d1) / 127.0f))
            offerToTopLevel(forward.bytes);
        return true;
    case kPitchBend: {
        const float bend = pitchBendOf(d1, d2);
        m_pitchBend = bend;
        // The three bend slots, each a 0..1 source like a controller (a
        // negative source value would read as a key release): the whole
        // bend with its centre at 0.5, and each direction alone.
        m_host.driveController(kPitchBendSlot, 0.5f * (bend + 1.0f));
        // A bend of -0.5 drives the three slots with 0.25, 0 and 0.5. These calls go straight to
        // the host, so a bend is not recorded as the last controller, and their results do not
        // keep the pitch state from the parts.
        m_host.driveController(kPitchBendUpSlot, std::max(0.0f, bend));
        m_host.driveController(kPitchBendDownSlot, std::max(0.0f, -bend));
        sendPitchState();
        return true;
    }
    default: // polyphonic pressure, program change
        offerToTopLevel(forward.bytes);
        return true;
    }
}

bool K7PatchMidiRouter::receiveNote(int note, int velocity)
{
    // Recorded first, so that a keyswitch, a disabled input or a silent patch still shows the key
    // as held. The matching note-off takes it out again.
    m_heldNotes.add(note);
    if (m_settings.keyswitchMidi && keyswitchNote(note, velocity, true))
        return true;
    if (m_settings.disabled || m_host.silenced())
        return false;
    // Outside the zones the note is consumed, reaching no part, yet held.
    K7EngineEvent event;
    if (buildNoteEvent(note, velocity, event))
        offerNote(event.bytes);
    return true;
}

// A case that returns keeps the message from the parts, or reports it unused; a case that breaks
// forwards it at the bottom. Returns whether the patch used the message.
bool K7PatchMidiRouter::receiveController(int controller, int value, const uint8_t* forward)
{
    using namespace K7PatchParameter;
    switch (controller) {
    case kDataEntry:
        m_dataEntry = value;
        applyRpn();
        break;
    case kDataEntryLsb:
        // The fine half of data entry is swallowed: the patch works with the coarse value alone.
        return true;
    case kDataIncrement:
    case kDataDecrement:
        // The value stays within 0 to 127: a step beyond either end leaves it unchanged but still
        // applies it.
        if (controller == kDataIncrement && m_dataEntry < 127)
            ++m_dataEntry;
        else if (controller == kDataDecrement && m_dataEntry > 0)
            --m_dataEntry;
        applyRpn();
        // Consumed only when a registered parameter the patch knows is selected.
        return m_rpn == kRpnBendRange || m_rpn == kRpnFineTune;
    case kNrpnLsb:
    case kNrpnMsb:
        // With no registered parameter selected, data entry meant for an NRPN finds nothing to
        // change in applyRpn().
        m_rpn = kRpnNone;
        break;
    case kRpnLsb:
        // Replaces the low seven bits and keeps the high ones; the MSB case does the reverse.
        // Starting from 0x3FFF, MSB 0 gives 0x7F and LSB 1 then gives 1, the fine tune.
        m_rpn = (m_rpn & 0x3F80) | value;
        return true;
    case kRpnMsb:
        m_rpn = (value << 7) | (m_rpn & 0x7F);
        return true;
    case kAllSoundOff:
    case kAllNotesOff:
        m_heldNotes.clear();
        break;
    case kResetControllers: {
        const uint8_t cc = channelStatus(kController);
        const uint8_t messages[][3] = {{cc, 1, 0},    {cc, kSustain, 0},
                                       {cc, 66, 0},   {cc, 67, 0},
                                       {cc, 11, 127}, {channelStatus(kChannelPressure), 0, 0},
                                       {channelStatus(kPitchBend), 0, 64}};
        // Sent through receive() so that assignments, the stored bend and the parts are all reset
        // by the usual route. The controller 121 message itself is not forwarded.
        for (const auto& message : messages)
            receive(message);
        m_rpn = kRpnNone;
        return true;
    }
    case kMonoOn:
    case kPolyOn:
        // The mode parameter's steps: 0.5 "Poly", 1 "Mono".
        m_host.requestParameter(MonoMode, controller == kMonoOn ? 1.0f : 0.5f);
        [[fallthrough]];
    case kOmniOff:
    case kOmniOn: {
        // The omni and mono/poly messages end the sounding notes as well. This nested message
        // clears the held notes and reaches the parts in place of the original.
        const uint8_t allNotesOff[3] = {channelStatus(kController), kAllNotesOff, 0};
        receive(allNotesOff);
        return true;
    }
    default:
        if (driveControllerSlot(controller, float(value) / 127.0f))
            return true;
        break;
    }
    offerToTopLevel(forward);
    return true;
}

void K7PatchMidiRouter::applyRpn()
{
    using namespace K7PatchParameter;
    if (m_rpn == kRpnBendRange) {
        // The bend-range parameter spans 0..24 semitones.
        const float range = m_dataEntry > 24 ? 1.0f : float(m_dataEntry) / 24.0f;
        m_host.requestParameter(BendRangeUp, range);
        m_host.requestParameter(BendRangeDown, range);
    } else if (m_rpn == kRpnFineTune) {
        // Data 0..127 over the fine-tune parameter's -100..+100 cents.
        m_host.requestParameter(FineTune, float(m_dataEntry) / 128.0f);
    }
}

bool K7PatchMidiRouter::keyswitchNote(int note, int velocity, bool on)
{
    // The keyswitches cover KeyswitchCount notes from the start note. With a start of 24, note 26
    // is keyswitch 2; a note outside the range is left to play normally.
    const int index = note - m_settings.keyswitchStart;
    if (index < 0 || index >= KeyswitchCount)
        return false;
    return m_host.keyswitch(index, velocity, on);
}

bool K7PatchMidiRouter::driveControllerSlot(int slot, float value)
{
    m_lastController.slot = slot;
    m_lastController.value = value;
    ++m_lastController.counter;
    m_lastControllerCopy.publish(m_lastController);
    // True keeps the controller from the parts. That takes both an assignment that used it and
    // sendAllCCs off. The host call comes first in the expression, so the assignment is driven in
    // either case.
    return m_host.driveController(slot, value) && !m_settings.sendAllCCs;
}

// Combines both zone gains into one factor for the note, and returns false with the event
// unchanged if that is too low. Gains of 0.5 and 0.2 travel as 0.1.
bool K7PatchMidiRouter::buildNoteEvent(int note, int velocity, K7EngineEvent& event) const
{
    const float gain = m_settings.velocityZone.gain(velocity) * m_settings.keyZone.gain(note);
    // Below -60 dB the note would not be heard.
    if (gain < 0.001f)
        return false;
    event = K7EngineEvent();
    event.bytes[0] = K7EngineEvent::ExtendedNote;
    event.bytes[1] = uint8_t(note);
    event.bytes[2] = uint8_t(velocity);
    // Byte 4 holds the transposition, byte 8 a zero and byte 12 the gain, four bytes each. The
    // note in byte 1 stays untransposed, so it still matches its later note-off.
    const int32_t transposition = m_settings.transposition;
    const float zero = 0.0f;
    std::memcpy(event.bytes + 4, &transposition, 4);
    std::memcpy(event.bytes + 8, &zero, 4);
    std::memcpy(event.bytes + 12, &gain, 4);
    return true;
}

// ---------------------------------------------------------------------------
// Routing

void K7PatchMidiRouter::offerToTopLevel(const uint8_t* event)
{
    // The walk object stays in scope while the parts are called, so the list is used inside its
    // lifetime.
    K7PartHandover::Walk walk(m_parts);
    const K7PartList* list = walk.list();
    if (!list)
        return;
    list->forEachTopLevel([&](const K7PartEntry& entry) {
        const K7PartRecord* record = entry.record;
        if (!record->receivesMidi)
            return;
        // A bypassed part is reset at idle on the control thread: it gets no
        // MIDI meanwhile, and a bypassed MIDI processor passes it on as when
        // muted.
        if (!record->mute && !record->isBypassed())
            record->module->receiveMidi(event);
        else if (record->kind == K7ModuleCategory::MidiProcessor)
            K7MidiOutputs::send(&entry, event);
    });
}

void K7PatchMidiRouter::offerNote(const uint8_t* event)
{
    K7PartHandover::Walk walk(m_parts);
    const K7PartList* list = walk.list();
    if (!list)
        return;
    // Read once, so one note is judged by the same solo state for every part.
    const bool soloActive = m_host.partSoloActive();
    list->forEachTopLevel([&](const K7PartEntry& entry) {
        const K7PartRecord* record = entry.record;
        if (!record->receivesMidi)
            return;
        if (record->mute || record->isBypassed()) {
            if (record->kind == K7ModuleCategory::MidiProcessor)
                K7MidiOutputs::send(&entry, event);
            return;
        }
        // Solo blocks note starts here, while note-offs go through offerToTopLevel() without this
        // test. A group passes even when it is not soloed itself.
        if (soloActive && !record->solo && record->kind != K7ModuleCategory::Group)
            return;
        record->module->receiveMidi(event);
    });
}

void K7PatchMidiRouter::sendPartNote(int index, const uint8_t* message)
{
    sendPartNoteEvent(index, message);
    publishHeldNotes();
}

void K7PatchMidiRouter::sendPartNoteEvent(int index, const uint8_t* message)
{
    const K7PartList* list = m_parts.audioList();
    // The index counts through the flat list, nested parts included, and may come from a time when
    // the list was longer, hence the range check.
    if (!list || index < 0 || index >= list->count || m_settings.bus == kFxBus)
        return;
    if (channelFiltered(message[0]))
        return;
    m_eventCounter.fetch_add(1, std::memory_order_relaxed);
    const K7PartRecord* record = list->entries[index].record;
    const int kind = message[0] & 0xF0;
    const int note = message[1] & 0x7F;
    const int velocity = message[2] & 0x7F;
    if (kind == kNoteOn && velocity > 0) {
        m_heldNotes.add(note);
        if (m_settings.disabled || m_host.silenced())
            return;
        K7EngineEvent event;
        if (!buildNoteEvent(note, velocity, event))
            return;
        if (record && record->module && record->receivesMidi && !record->mute && !record->isBypassed())
            record->module->receiveMidi(event.bytes);
    } else if (kind == kNoteOff || kind == kNoteOn) {
        // The release ignores disabled, silence and mute, so it can still end a note that was
        // started before one of them was switched on.
        m_heldNotes.remove(note);
        const K7EngineEvent event(message[0], uint8_t(note), uint8_t(velocity));
        if (record && record->module && record->receivesMidi && !record->isBypassed())
            record->module->receiveMidi(event.bytes);
    }
}

K7EngineEvent K7PatchMidiRouter::pitchState() const
{
    K7EngineEvent event;
    event.bytes[0] = K7EngineEvent::PitchState;
    // The ranges are squeezed into one byte each. The bend (-1 to 1) follows at byte 4 and the
    // offset in semitones at byte 8.
    event.bytes[1] = uint8_t(std::clamp(int(m_settings.bendUp), 0, 255));
    event.bytes[2] = uint8_t(std::clamp(int(m_settings.bendDown), 0, 255));
    const float bend = m_pitchBend;
    const float offsetSemitones = m_settings.pitchOffset;
    std::memcpy(event.bytes + 4, &bend, 4);
    std::memcpy(event.bytes + 8, &offsetSemitones, 4);
    return event;
}

void K7PatchMidiRouter::sendPitchState()
{
    // One event is built for the whole walk. Mute is not tested, so a muted part keeps up with the
    // pitch and is in tune when it is unmuted.
    const K7EngineEvent event = pitchState();
    K7PartHandover::Walk walk(m_parts);
    if (const K7PartList* list = walk.list()) {
        list->forEachTopLevel([&](const K7PartEntry& entry) {
            // A bypassed part hears the pitch state when it comes back.
            if (entry.record->isBypassed())
                entry.record->miss(K7PartMissed::PitchState);
            else
                entry.record->module->receiveMidi(event.bytes);
        });
    }
}

void K7PatchMidiRouter::releaseHeldNotes()
{
    const uint8_t off = channelStatus(kNoteOff);
    // Each pass releases the first held note, and receive() removes it from the set, so the next
    // one moves up. The guard ends the loop even if the set should fail to shrink.
    for (int guard = 0; m_heldNotes.count > 0 && guard < HeldNotes::MaxNotes; ++guard) {
        const uint8_t message[3] = {off, m_heldNotes.notes[0], 64};
        receive(message);
    }
    m_heldNotes.clear();
    const uint8_t sustainOff[3] = {channelStatus(kController), kSustain, 0};
    receive(sustainOff); // publishes the cleared notes
}

void K7PatchMidiRouter::drainQueue()
{
    while (std::optional<ShortEvent> event = m_queue.tryPop()) {
        const uint8_t* b = event->bytes;
        const K7PartList* list = m_parts.audioList();
        const int parts = list ? list->count : 0;
        // A first byte below the part count is a part index, otherwise it is a status. With five
        // parts, {2, 60, 100} plays note 60 on part 2. An index past the end of a shorter list
        // goes to receive(), which refuses it as a data byte.
        if (b[0] < parts) {
            const uint8_t note[3] = {channelStatus(kNoteOn), b[1], b[2]};
            sendPartNote(b[0], note);
            continue;
        }
        uint8_t message[3] = {b[0], b[1], b[2]};
        if (b[0] >= 0x80 && b[0] < 0xF0)
            message[0] = channelStatus(b[0] & 0xF0);
        // Keyswitches played from the user interface still switch while
        // the keyswitch notes of the input are switched off.
        const uint8_t kind = message[0] & 0xF0;
        // Only needed while the setting is off: with it on, receive() finds the keyswitch itself,
        // and doing it here too would switch twice.
        if (!m_settings.keyswitchMidi && (kind == kNoteOn || kind == kNoteOff)) {
            const bool on = kind == kNoteOn && message[2] > 0;
            keyswitchNote(message[1] & 0x7F, on ? message[2] & 0x7F : 0, on);
        }
        receive(message);
    }
}

// ---------------------------------------------------------------------------

bool K7MidiOutputs::startsNote(const uint8_t* event)
{
    if (event[0] == K7EngineEvent::ExtendedNote || event[0] == K7EngineEvent::ParamNote)
        return true;
    return (event[0] & 0xF0) == kNoteOn && event[2] > 0;
}

void K7MidiOutputs::send(const K7PartEntry* sender, const uint8_t* event, K7PatchSolo solo)
{
    if (!sender || !event)
        return;
    // The solo rule covers note starts alone; releases and controllers still reach parts that are
    // not soloed.
    const bool soloRule = solo == K7PatchSolo::Instrument && startsNote(event);
    const K7PartEntry* child = sender + 1;
    // Children follow their sender directly in the flat list. The loop below visits the direct
    // ones and skips their own descendants.
    const K7PartEntry* end = child + std::max(0, sender->children);
    while (child < end && child->record) {
        const K7PartRecord* record = child->record;
        if (record->receivesMidi && record->module) {
            if (record->mute || record->isBypassed()) {
                // A muted or bypassed MIDI processor is transparent: its children get the event as
                // it came in.
                if (record->kind == K7ModuleCategory::MidiProcessor)
                    send(child, event);
            } else if (!soloRule || record->solo || record->kind == K7ModuleCategory::Group) {
                record->module->receiveMidi(event);
            }
        }
        child += std::max(0, child->children) + 1;
    }
}
