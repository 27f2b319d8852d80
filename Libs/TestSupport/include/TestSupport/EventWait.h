#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <algorithm>

namespace varnel::test {

/// The shortest deadline any wait of this program gets, in milliseconds
/// (0: none). A deadline only bounds a failure: a wait ends as soon as what
/// it waits for holds. The programs on a real X server (the test main sets
/// it there) raise every deadline to this floor: they run the whole program
/// under a window system while other tests keep every core busy, where one
/// frame of a scene can take seconds. A wait meant to run out has no place
/// there: what must not happen within a window is happensWithin's.
inline int& waitFloorMs()
{
    static int floor = 0;
    return floor;
}

/// Runs the event loop until `done()` holds or `timeoutMs` (at least the
/// floor above) has passed; answers `done()`. A deadline rather than a
/// number of passes: a pass with no event waiting returns at once, so a
/// count of passes runs out in milliseconds while a loaded machine may need
/// seconds for the work.
template <class Done>
bool processEventsUntil(Done done, int timeoutMs = 30000)
{
    const int deadline = std::max(timeoutMs, waitFloorMs());
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > deadline)
            return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

/// Runs the event loop for `windowMs` (no floor) or until `happened()`
/// holds; answers `happened()`. For what must NOT happen within a window (a
/// tool tip while tips are off): a loaded machine can only make it come
/// later, never make the answer false where it is true.
template <class Happened>
bool happensWithin(Happened happened, int windowMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!happened() && clock.elapsed() <= windowMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return happened();
}

/// Runs the event loop for `ms` (no floor): time a user lets pass (a knob
/// turned for a while), never a wait for something to show.
inline void runEventLoopFor(int ms)
{
    happensWithin([] { return false; }, ms);
}

} // namespace varnel::test
