#pragma once
// "TestDSP": a monophonic sine voice. A note-on (0x90, MIDI channel 1)
// sounds 27.5 Hz * 2^((note - 9) / 12) at velocity / 127, so note 69 sounds
// at 880 Hz and note 60 at 523.25 Hz, an octave above concert pitch; a
// note-off (0x80) silences it at once, whatever its note. A note-on of
// velocity 0 keeps it sounding at amplitude 0. The sine runs on one sample
// counter that prepare restarts and notes do not, so a new note continues
// from the running count.
//
// Output frame j of a block is amplitude * level * sin(f * 6.28304 * n / rate)
// with n the running count, written (not added) to every output channel.
// The rate is the stream's, so the pitch is the same at every rate; the
// phase is computed in double, which keeps it exact to far below a cent
// however long the count runs.
//
// Threads: midi, prepare and process on the audio thread.

#include "MockvoiceDSP.h"

#include <cstdint>

class TestDSP : public MockvoiceDSP
{
public:
    TestDSP(qel::INode* parent, const QString& name, StateMap* map, const QString& typeName, qvStreamInfo* info);

    /// Restarts the count at the stream's rate. False without stream
    /// information (nothing is written until a prepare succeeds).
    bool prepare(qvStreamInfo* info) override;
    /// Writes frames 0..frames-1 of every output while a note sounds.
    void process(int nIn, float** in, int nOut, float** out, int frames, unsigned* flags, int offset) override;
    bool midi(const unsigned char* message) override;

private:
    uint32_t m_sampleCounter = 0;
    bool m_sounding = false;
    /// 0 until prepared.
    double m_sampleRate = 0.0;
    double m_frequency = 0.0;
    float m_amplitude = 0.0f;
};
