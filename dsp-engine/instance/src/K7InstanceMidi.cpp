/*
 * Decodes MIDI channel events and system-exclusive messages into an Action that tells the caller
 * what to do with them. decode() gathers bank selects per channel and publishes bank and program
 * together once a program change arrives, through atomics that another thread can poll.
 * decodeSysEx() recognises General MIDI mode and master device control messages; the latter go on
 * to deviceControl(), which scales the value and also keeps it in m_sysEx.
 */
#include "K7Instance/K7InstanceMidi.h"

#include <algorithm>

namespace {

constexpr uint8_t kSysExStart = 0xF0;
constexpr uint8_t kSysExEnd = 0xF7;
constexpr int kGmSystemLength = 6;
constexpr int kDeviceControlLength = 8;

enum DeviceControlId : int { kMasterVolume = 1, kMasterFineTune = 3, kMasterCoarseTune = 4 };

/// Whether every byte between the start and the end is a data byte.
bool instanceMidiDataBytes(const uint8_t* data, int length)
{
    for (int i = 1; i < length - 1; ++i) {
        if (data[i] >= 0x80)
            return false;
    }
    return true;
}

} // namespace

K7InstanceMidi::K7InstanceMidi()
{
    for (int c = 0; c < Channels; ++c) {
        m_programWord[c].store(0, std::memory_order_relaxed);
        m_programSequence[c].store(0, std::memory_order_relaxed);
        // Banks and programs count from 0, so -1 equals none of them.
        m_reportedBank[c] = -1;
        m_reportedProgram[c] = -1;
    }
    // Full volume and centred tuning, as deviceControl() would give for 16383 and for msb 64 with
    // lsb 0.
    m_sysEx[int(K7SysExMaster::Volume)].store(1.0f, std::memory_order_relaxed);
    m_sysEx[int(K7SysExMaster::FineTune)].store(0.5f, std::memory_order_relaxed);
    m_sysEx[int(K7SysExMaster::CoarseTune)].store(0.5f, std::memory_order_relaxed);
}

K7InstanceMidi::Action K7InstanceMidi::decode(const uint8_t* event)
{
    Action action;
    if (!event)
        return action;
    const uint8_t status = event[0];
    // System messages, system-exclusive ones included: a channel event says
    // nothing of how long a message is (decodeSysEx reads those).
    if (status >= 0xF0)
        return action;
    const int channel = status & 0x0F;
    switch (status & 0xF0) {
    case 0xB0:
        if (event[1] == 0) {
            // Each controller replaces its own seven bits of the bank, so the two may come in
            // either order: 1 on controller 0 and 2 on controller 32 give 130.
            m_bank[channel] = (event[2] & 0x7F) * 128 + (m_bank[channel] & 0x7F);
            action.kind = Action::Consumed;
            return action;
        }
        if (event[1] == 32) {
            m_bank[channel] = (m_bank[channel] & ~0x7F) | (event[2] & 0x7F);
            action.kind = Action::Consumed;
            return action;
        }
        break;
    case 0xC0:
        programChange(channel, event[1] & 0x7F);
        action.kind = Action::Consumed;
        return action;
    default:
        break;
    }
    action.kind = Action::Forward;
    return action;
}

void K7InstanceMidi::programChange(int channel, int program)
{
    // Bank and program share one word so that a reader can't pair a new bank with an old program:
    // bank 130 and program 5 give 130 * 256 + 5 = 33285.
    m_programWord[channel].store(uint32_t(m_bank[channel]) << 8 | uint32_t(program), std::memory_order_relaxed);
    // Release: the word is published before the sequences that announce it.
    m_programSequence[channel].fetch_add(1, std::memory_order_release);
    m_programChanges.fetch_add(1, std::memory_order_release);
}

K7InstanceMidi::Action K7InstanceMidi::decodeSysEx(const uint8_t* data, int length)
{
    Action action;
    // The length test has to come first, as it keeps data[length - 1] and the offsets read below
    // inside the message.
    if (!data || length < kGmSystemLength || data[0] != kSysExStart || data[length - 1] != kSysExEnd
        || !instanceMidiDataBytes(data, length))
        return action;
    if (length == kGmSystemLength && data[1] == 0x7E && data[2] == 0x7F && data[3] == 0x09) {
        action.kind = Action::GmMode;
        // F0 7E 7F 09 03 F7 gives mode 2; a fourth data byte other than 2 or 3 gives mode 1.
        action.mode = data[4] == 2 ? 0 : data[4] == 3 ? 2 : 1;
        return action;
    }
    if (length == kDeviceControlLength && data[1] == 0x7F && data[2] == 0x7F && data[3] == 0x04)
        return deviceControl(data[4], data[5], data[6]);
    return action;
}

K7InstanceMidi::Action K7InstanceMidi::deviceControl(int id, int lsb, int msb)
{
    Action action;
    action.kind = Action::Consumed;
    const int fourteenBits = msb * 128 + lsb;
    switch (id) {
    case kMasterVolume:
        action.master = K7SysExMaster::Volume;
        action.value = float(fourteenBits) / 16383.0f;
        break;
    case kMasterFineTune:
        action.master = K7SysExMaster::FineTune;
        // Dividing by 16384 puts the centre, 64 * 128 = 8192, at exactly 0.5; the top value,
        // 16383, stays just below 1.
        action.value = float(fourteenBits) / 16384.0f;
        break;
    case kMasterCoarseTune:
        // msb 64 is no transposition; 24 semitones either side of it span
        // the patches' -24..24 range.
        action.master = K7SysExMaster::CoarseTune;
        // The lsb plays no part. An msb of 76 gives 36 / 48 = 0.75, and values below 40 or above
        // 88 are clamped.
        action.value = std::min(std::max(float(msb - 40) / 48.0f, 0.0f), 1.0f);
        break;
    default:
        // Other ids stay Consumed and leave m_sysEx as it was.
        return action;
    }
    action.kind = Action::MasterValue;
    m_sysEx[int(action.master)].store(action.value, std::memory_order_relaxed);
    return action;
}
