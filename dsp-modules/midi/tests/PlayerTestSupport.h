#pragma once
// What the phrase players' tests read at the capture and set on a module.

#include "MidiTestRig.h"
#include "PhraseFiles.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace playertest {

/// A note start or end at the capture.
struct Hit
{
    bool on;
    int key;
    int64_t frame;
    int velocity;
    bool operator==(const Hit& o) const { return on == o.on && key == o.key && frame == o.frame; }
};

inline std::ostream& operator<<(std::ostream& out, const Hit& h)
{
    return out << (h.on ? "on " : "off ") << h.key << " @" << h.frame;
}

inline std::vector<Hit> hits(const miditest::MidiRig& rig, int64_t from = 0)
{
    std::vector<Hit> out;
    for (const miditest::Captured& c : rig.capture().events()) {
        if (c.frame < from)
            continue;
        if (c.isNoteOn())
            out.push_back({true, c.key(), c.frame, c.bytes[2]});
        else if (c.isNoteOff())
            out.push_back({false, c.key(), c.frame, 0});
    }
    return out;
}

/// The frames at which `key` started.
inline std::vector<int64_t> starts(const miditest::MidiRig& rig, int key)
{
    std::vector<int64_t> out;
    for (const Hit& h : hits(rig)) {
        if (h.on && h.key == key)
            out.push_back(h.frame);
    }
    return out;
}

inline std::vector<int64_t> allNotesOff(const miditest::MidiRig& rig)
{
    std::vector<int64_t> out;
    for (const miditest::Captured& c : rig.capture().events()) {
        if (c.isAllNotesOff())
            out.push_back(c.frame);
    }
    return out;
}

inline void setRow(miditest::MidiRig& rig, int id, const std::vector<uint8_t>& bytes)
{
    ASSERT_TRUE(rig.module().setData(id, bytes.data(), int(bytes.size()))) << id;
}

/// Sets a list or integer parameter to its step `step` of `steps` + 1.
inline void setStep(miditest::MidiRig& rig, int parameter, int step, int steps)
{
    rig.module().setParameter(parameter, float(step) / float(steps));
}

inline std::vector<uint8_t> rowOf(qvDSP& module, int id)
{
    int length = 0;
    const auto* data = static_cast<const uint8_t*>(module.getData(id, length));
    return data && length > 0 ? std::vector<uint8_t>(data, data + length) : std::vector<uint8_t>();
}

} // namespace playertest
