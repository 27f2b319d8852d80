#pragma once
// The MIDI an engine instance answers itself rather than handing it to its
// patches: bank select and program change per channel, and the
// system-exclusive GM mode and device-control messages (master volume, fine
// and coarse tune). It decodes and keeps the state; the instance acts.
//
// System-exclusive messages are read only from a buffer whose length is
// known (decodeSysEx): a channel event carries no length, so an event that
// starts with 0xF0 is read no further than its status byte. A message is
// taken only whole and in its exact form, 0xF7 at its end:
//     F0 7E 7F 09 n F7               GM system (n: 1 on, 2 off, 3 GM2)
//     F0 7F 7F 04 id lsb msb F7      device control (id 1 volume, 3 fine
//                                    tune, 4 coarse tune)
// with every byte between F0 and F7 a data byte (below 0x80).
//
// Threads: decode and decodeSysEx on the audio thread; takeProgramChanges on
// the control thread. A program change is published per channel as one
// 32-bit word (bank at the change, program) and a sequence, both released
// by the audio thread and acquired by the control thread; the channel's bank
// select state is the audio thread's alone.

#include <atomic>
#include <cstdint>

/// The master values a device-control message sets, with the patch
/// parameter each one reaches.
enum class K7SysExMaster : int { Volume, FineTune, CoarseTune, Count };

class K7InstanceMidi
{
public:
    static constexpr int Channels = 16;

    /// What the instance does with an event.
    struct Action
    {
        enum Kind {
            /// Not the instance's: every active patch gets it.
            Forward,
            /// Taken (bank, program, a device-control id without effect).
            Consumed,
            /// Neither taken nor forwarded (other system messages).
            Refused,
            /// A device-control master value: `master` is now `value` (0..1).
            MasterValue,
            /// The GM system message: `mode` is 0 off, 1 on, 2 GM2.
            GmMode,
        };
        Kind kind = Refused;
        K7SysExMaster master = K7SysExMaster::Volume;
        float value = 0.0f;
        int mode = 0;
    };

    /// One program change as idle reports it.
    struct ProgramChange
    {
        int channel;
        int bank;
        int program;
        /// Bank and program equal what was reported last for the channel.
        bool unchanged;
    };

    K7InstanceMidi();

    /// Audio thread: a channel event (three bytes; the status byte alone is
    /// read for system messages).
    Action decode(const uint8_t* event);
    /// Audio thread: a system-exclusive message of `length` bytes.
    Action decodeSysEx(const uint8_t* data, int length);

    /// Control thread: calls report(ProgramChange) for each channel that
    /// received a program since the last call, and remembers what it
    /// reported.
    template <class Report>
    void takeProgramChanges(Report&& report);

    /// Audio thread: the channel's bank select state (14 bits).
    int bank(int channel) const { return m_bank[channel & 15]; }
    /// Any thread: the last device-control value of a master, 0..1 (the
    /// value before any message: volume 1, fine and coarse tune 0.5).
    float sysExValue(K7SysExMaster master) const
    {
        return m_sysEx[int(master)].load(std::memory_order_relaxed);
    }

private:
    Action deviceControl(int id, int lsb, int msb);
    void programChange(int channel, int program);

    // Audio thread.
    int m_bank[Channels] = {};

    // Published by the audio thread.
    std::atomic<uint32_t> m_programWord[Channels];
    std::atomic<uint32_t> m_programSequence[Channels];
    std::atomic<uint32_t> m_programChanges{0};
    std::atomic<float> m_sysEx[int(K7SysExMaster::Count)];

    // Control thread.
    uint32_t m_changesSeen = 0;
    uint32_t m_sequenceSeen[Channels] = {};
    int m_reportedBank[Channels];
    int m_reportedProgram[Channels];
};

template <class Report>
void K7InstanceMidi::takeProgramChanges(Report&& report)
{
    const uint32_t changes = m_programChanges.load(std::memory_order_acquire);
    if (changes == m_changesSeen)
        return;
    m_changesSeen = changes;
    for (int channel = 0; channel < Channels; ++channel) {
        const uint32_t sequence = m_programSequence[channel].load(std::memory_order_acquire);
        if (sequence == m_sequenceSeen[channel])
            continue;
        m_sequenceSeen[channel] = sequence;
        const uint32_t word = m_programWord[channel].load(std::memory_order_relaxed);
        const int bank = int(word >> 8);
        const int program = int(word & 0x7F);
        const bool unchanged = bank == m_reportedBank[channel] && program == m_reportedProgram[channel];
        m_reportedBank[channel] = bank;
        m_reportedProgram[channel] = program;
        report(ProgramChange{channel, bank, program, unchanged});
    }
}
