#pragma once
// A two-step hand-over in a shared library of its own, so that the tests of
// PausePoint.h set a process-wide hook in the test program and see it
// called from code in another library.

#include "qelBase/PausePoint.h"

#include <atomic>

enum class ProbePausePoint : int {
    /// publish(): the first value is stored, the second not yet.
    FirstStored,
};
QEL_PAUSE_HOOK_DECLARE(ProbePausePoint);

class PauseProbe
{
public:
    /// Stores `value` in two steps, passing the point between them.
    void publish(int value);
    int first() const { return m_first.load(); }
    int second() const { return m_second.load(); }

private:
    std::atomic<int> m_first{0};
    std::atomic<int> m_second{0};
};
