#pragma once
// The owner that gives an engine instance's modules the song transport: a
// module's "play" (after an optional "wish" in beats) starts the conductor
// that many beats on, or stops it. Every engine instance of the program
// whose modules may start the transport (the MIDI processors' instances, the
// metronome's) gets one.
//
// Threads: setTransport runs on the thread the module sends from, usually
// the audio thread inside a block; the conductor's start and stop neither
// lock nor allocate there.

#include "dsp/VEXAConductor.h"

#include "K7Instance/K7VexaInstance.h"
#include "qelBase/Refcounted.h"

class ConductorTransport : public K7VexaInstance::Owner
{
public:
    explicit ConductorTransport(VEXAConductor* conductor) : m_conductor(conductor) {}

    void setTransport(bool play, float wish) override
    {
        if (!m_conductor)
            return;
        if (play)
            m_conductor->startPlayback(wish);
        else
            m_conductor->stopPlayback();
    }

private:
    qel::refptr<VEXAConductor> m_conductor;
};
