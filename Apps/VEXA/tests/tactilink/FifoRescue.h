#pragma once
// The test support's FifoRescue, under the name these tests use.

#include "TestSupport/FifoRescue.h"

namespace tactilinkTest {
using varnel::test::FifoRescue;
} // namespace tactilinkTest
