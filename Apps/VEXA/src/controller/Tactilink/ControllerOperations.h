#pragma once
// What the scripted controller's operations for personalities keep besides
// the state tree: the one time-out deadline a personality may set, and the
// sleep its wait runs. The operations themselves are the controller's
// invokables (ControllerOperations.cpp).
//
// GUI thread (the personality's script); no locks.

#include "controller/Tactilink/DeviceEditGrouping.h"

#include <chrono>
#include <cstdint>
#include <functional>

namespace qel::Tactilink {

/// Blocks the calling thread for a duration.
using Sleep = std::function<void(std::chrono::milliseconds)>;
void sleepOnThisThread(std::chrono::milliseconds duration);

/// A deadline in whole wall-clock seconds. Set during second t with n, it
/// expires once the clock reads t + n + 1 or later; asked then, expired()
/// is true once and the deadline is gone.
class TimeOut
{
public:
    explicit TimeOut(SecondsClock clock = wallClockSeconds) : m_clock(std::move(clock)) {}

    void setClock(SecondsClock clock) { m_clock = std::move(clock); }
    void set(int seconds) { m_deadline = m_clock() + int64_t(seconds); }
    bool expired()
    {
        if (m_deadline == 0 || m_clock() <= m_deadline)
            return false;
        m_deadline = 0;
        return true;
    }
    /// 0: none.
    int64_t deadline() const { return m_deadline; }

private:
    SecondsClock m_clock;
    int64_t m_deadline = 0;
};

} // namespace qel::Tactilink
