#pragma once
// A part that reports the MIDI reaching it to a callback, with the sample
// position within the stream where it arrived. A MIDI processor nests it
// under itself to collect what it produces. It has no audio effect.
//
// Threads: receiveMidi and process on the audio thread, where the callback
// runs too; setCallback on the control thread while no audio reaches the
// tracker.

#include "K7Engine/qvDSP.h"

#include <cstdint>

class MIDITracker : public qvDSP
{
public:
    /// user: what setCallback was given; event: the event as it arrived;
    /// position: samples processed before it.
    using Callback = void (*)(void* user, const uint8_t* event, int position);

    MIDITracker(qel::INode* parent, qvStreamInfo* info);

    void setCallback(Callback callback, void* user);
    int position() const { return m_position; }
    /// Audio thread, between blocks: where the next reports count from (a
    /// host that wants offsets within each block sets 0 before it).
    void setPosition(int position) { m_position = position; }

    /// Notes, controllers and pitch bend in the forms a patch forwards them
    /// (first byte exactly 0x80, 0x90, 0xB0 or 0xE0) and the engine's
    /// extended events 0x10 and 0x60 go to the callback: true. Anything
    /// else: false.
    bool receiveMidi(const uint8_t* event) override;
    /// Advances the position by the block.
    void process(float** in, float** out, int frames, unsigned* flags, int offset) override;

private:
    Callback m_callback = nullptr;
    void* m_user = nullptr;
    int m_position = 0;
};
