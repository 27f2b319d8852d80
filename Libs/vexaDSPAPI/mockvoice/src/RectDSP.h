#pragma once
// "RectDSP": free-running noise at the level state, from a two-word
// xor-and-add generator that prepare restarts: with level 1 its first four
// values are -0.126536, 0.940131, 0.821928 and 0.024391. It sounds from the
// first prepare on, writing (not adding) the same value to every output
// channel; MIDI does not touch it.
//
// Threads: prepare and process on the audio thread.

#include "MockvoiceDSP.h"

#include <cstdint>

class RectDSP : public MockvoiceDSP
{
public:
    RectDSP(qel::INode* parent, const QString& name, StateMap* map, const QString& typeName, qvStreamInfo* info);

    /// Restarts the noise sequence.
    bool prepare(qvStreamInfo* info) override;
    /// Writes frames 0..frames-1 of every output once prepared.
    void process(int nIn, float** in, int nOut, float** out, int frames, unsigned* flags, int offset) override;

private:
    bool m_prepared = false;
    uint32_t m_x = 0;
    uint32_t m_y = 0;
};
