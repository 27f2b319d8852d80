#pragma once
// Helpers of the instrument modules' tests: parameters set by identifier
// and text, and the gate that holds the audio thread at one of the
// instruments' pause points while the test acts (TestSupport/PointHold.h).

#include "common/K7InstrumentPausePoint.h"

#include "TestSupport/PointHold.h"

#include "K7InstrumentsTest/InstrumentRig.h"

#include "K7Engine/ParameterDescriptor.h"
#include "K7Engine/qvParameterType.h"

#include <gtest/gtest.h>

namespace moduletest {

using k7instrumenttest::InstrumentRig;
using k7instrumenttest::RigContent;
using k7instrumenttest::Stereo;

/// Sets parameter `id` to the normalised value of `text` in its type.
inline void setText(InstrumentRig& rig, const char* id, const char* text)
{
    qvDSP& m = rig.module();
    const int index = m.findParameter(id);
    ASSERT_GE(index, 0) << id;
    const ParameterDescriptor* d = m.getParameterDescriptor(index);
    m.setParameter(index, d->type->parse(text, m.getParameter(index)));
}

inline void set(InstrumentRig& rig, const char* id, float x)
{
    const int index = rig.module().findParameter(id);
    ASSERT_GE(index, 0) << id;
    rig.module().setParameter(index, x);
}

} // namespace moduletest
