/*
 * Passes incoming MIDI events on to a callback, stamped with the number of frames processed so
 * far; process only advances that count and leaves the audio buffers alone.
 */
#include "K7Engine/MIDITracker.h"

#include "K7Engine/EngineParameterTypes.h"
#include "K7Engine/K7ModuleRegistry.h"

namespace {

const ParameterDescriptor kMidiTrackerTable[] = {
    {0, "Dummy", ParameterDescriptor::Ordinary, 0.5f, "Dummy", &k7types::level12dB, nullptr, 0},
};

const K7ModuleBinding kMidiTrackerBinding("MIDITracker", &k7CreateModule<MIDITracker>);

} // namespace

MIDITracker::MIDITracker(qel::INode* parent, qvStreamInfo* info) : qvDSP(parent, info)
{
    initParameters(kMidiTrackerTable, 1, 1);
}

void MIDITracker::setCallback(Callback callback, void* user)
{
    m_callback = callback;
    m_user = user;
}

bool MIDITracker::receiveMidi(const uint8_t* event)
{
    if (!event)
        return false;
    // The whole byte is compared, so a status with a channel in its low bits, such as 0x91, is
    // refused.
    switch (event[0]) {
    case 0x10:
    case 0x60:
    case 0x80:
    case 0x90:
    case 0xB0:
    case 0xE0:
        if (m_callback)
            m_callback(m_user, event, m_position);
        // Accepted even when no callback is set.
        return true;
    default:
        return false;
    }
}

void MIDITracker::process(float**, float**, int frames, unsigned*, int)
{
    if (frames > 0)
        m_position += frames;
}
