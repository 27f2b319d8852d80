#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

namespace varnel::test {

/// Runs the event loop until `done()` holds or `timeoutMs` has passed;
/// answers `done()`. A deadline rather than a number of passes: a pass with
/// no event waiting returns at once, so a count of passes runs out in
/// milliseconds while a loaded machine may need seconds for the work.
template <class Done>
bool processEventsUntil(Done done, int timeoutMs = 30000)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

} // namespace varnel::test
