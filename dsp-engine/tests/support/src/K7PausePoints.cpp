/*
 * Lets a test stop another thread at a chosen point and let it go again. The constructor installs
 * a static hook, which finds the one live instance through g_points; a thread that reaches a point
 * armed by hold() spins in pass() until release(), while the test watches with waitHeld() or
 * waitPasses().
 */
#include "K7EngineTest/K7PausePoints.h"

#include <cstdlib>
#include <thread>

namespace k7test {

namespace {

std::atomic<PausePoints*> g_points{nullptr};

} // namespace

PausePoints::PausePoints()
{
    PausePoints* expected = nullptr;
    if (!g_points.compare_exchange_strong(expected, this))
        std::abort(); // one at a time: the hook is global
    K7Pause::set(&PausePoints::hook);
}

PausePoints::~PausePoints()
{
    // Opens all points first, so that a thread spinning in pass() can leave its loop.
    for (int i = 0; i < K7PausePointCount; ++i)
        release(K7PausePoint(i));
    K7Pause::set(nullptr);
    g_points.store(nullptr);
}

void PausePoints::hook(K7PausePoint point, const void* object)
{
    if (PausePoints* points = g_points.load())
        points->pass(point, object);
}

void PausePoints::pass(K7PausePoint point, const void* object)
{
    Point& p = m_points[int(point)];
    // Counted before the filter below, so passes() includes other objects and threads that are not
    // held.
    p.passes.fetch_add(1);
    const void* wanted = p.object.load();
    if (wanted && wanted != object)
        return;
    int expected = Armed;
    // One thread wins the step from Armed to Holding; later ones run through until hold() arms the
    // point again.
    if (!p.state.compare_exchange_strong(expected, Holding))
        return;
    // release() turns it back to Open; everything in seq_cst, so the thread
    // that goes on sees what the test did meanwhile.
    while (p.state.load() == Holding)
        std::this_thread::yield();
}

void PausePoints::hold(K7PausePoint point, const void* object)
{
    Point& p = m_points[int(point)];
    p.object.store(object);
    p.state.store(Armed);
}

void PausePoints::release(K7PausePoint point)
{
    m_points[int(point)].state.store(Open);
}

bool PausePoints::held(K7PausePoint point) const
{
    return m_points[int(point)].state.load() == Holding;
}

bool PausePoints::waitHeld(K7PausePoint point) const
{
    return varnel::test::spinUntil([&] { return held(point); });
}

int PausePoints::passes(K7PausePoint point) const
{
    return m_points[int(point)].passes.load();
}

bool PausePoints::waitPasses(K7PausePoint point, int n, const std::atomic<bool>* done) const
{
    // Setting done also ends the wait, for a worker that finishes with fewer than n passes.
    return varnel::test::spinUntil([&] { return passes(point) >= n || (done && done->load()); });
}

} // namespace k7test
