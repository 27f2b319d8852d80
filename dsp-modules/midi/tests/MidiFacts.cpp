#include "MidiFacts.h"

#include <gtest/gtest.h>

#include <map>

namespace miditest {

const char* stopName(Stop stop)
{
    switch (stop) {
    case Stop::StopMessage: return "stop message";
    case Stop::Reset: return "reset";
    case Stop::TransportStop: return "transport stop";
    case Stop::AllNotesOff: return "all notes off";
    case Stop::KeysUp: return "keys up";
    }
    return "?";
}

const MidiFacts& midiFacts(const std::string& type)
{
    static const std::map<std::string, MidiFacts> facts = {
        // A 1/16 step at 120 BPM is 11025 frames: a second plays four
        // steps of C-E-G, and the note sounding at a stop ends within the
        // next step.
        {"Arpeggiator",
         {{60, 64, 67}, 44100, 2 * 11025, {Stop::StopMessage, Stop::AllNotesOff, Stop::KeysUp}, {}}},
    };
    static const MidiFacts none;
    const auto it = facts.find(type);
    if (it == facts.end()) {
        ADD_FAILURE() << "no facts for " << type;
        return none;
    }
    return it->second;
}

} // namespace miditest
