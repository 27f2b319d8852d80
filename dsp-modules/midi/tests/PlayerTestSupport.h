#pragma once
// What the phrase players' tests read at the capture and set on a module.

#include "MidiTestRig.h"
#include "PhraseFiles.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace playertest {

using Hit = miditest::NoteAt;

/// The frames at which `key` started.
inline std::vector<int64_t> starts(const miditest::MidiRig& rig, int key)
{
    std::vector<int64_t> out;
    for (const Hit& h : rig.notes()) {
        if (h.on && h.key == key)
            out.push_back(h.frame);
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

} // namespace playertest
