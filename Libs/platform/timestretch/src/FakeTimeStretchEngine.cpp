/*
 * Stretches by repeating or skipping input frames, with failures and a flush delay set by a
 * Script. Each step appends its input to the instance, moves the output frames now due to a
 * pending queue, and hands out as much of that queue as fits. Instances belong to one engine and
 * are reached without a lock; the journal is shared between engines and is written under one
 * mutex.
 */
#include "platform/timestretch/FakeTimeStretchEngine.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <stdexcept>

namespace platform {

namespace {

/// Engines made by one factory share their journal, and the program runs
/// stretches on several pool threads at once.
std::mutex& journalMutex()
{
    static std::mutex mutex;
    return mutex;
}

} // namespace

FakeTimeStretchEngine::FakeTimeStretchEngine(const Script& script, std::shared_ptr<Journal> journal)
    : m_script(script), m_journal(std::move(journal))
{
}

FakeTimeStretchEngine::~FakeTimeStretchEngine()
{
    const std::lock_guard<std::mutex> lock(journalMutex());
    ++m_journal->enginesDestroyed;
}

TimeStretchEngineFactory FakeTimeStretchEngine::factory(const Script& script, std::shared_ptr<Journal> journal)
{
    return [script, journal]() -> TimeStretchEngine* { return new FakeTimeStretchEngine(script, journal); };
}

void FakeTimeStretchEngine::createInstance(int* instance, const InstanceOptions& options)
{
    Instance created;
    created.channels = options.channels;
    created.input.resize(options.channels);
    created.pending.resize(options.channels);
    // Counts up from 1 and is not reused, so an id is never 0, the value that means failure to
    // callers.
    const int id = m_nextId++;
    m_instances[id] = std::move(created);
    const std::lock_guard<std::mutex> lock(journalMutex());
    m_journal->options = options;
    ++m_journal->instancesCreated;
    *instance = id;
}

void FakeTimeStretchEngine::destroyInstance(int instance)
{
    // An unknown or already destroyed id is not counted.
    if (m_instances.erase(instance)) {
        const std::lock_guard<std::mutex> lock(journalMutex());
        ++m_journal->instancesDestroyed;
    }
}

void FakeTimeStretchEngine::setRatio(int instance, double ratio)
{
    m_instances.at(instance).ratio = ratio;
    const std::lock_guard<std::mutex> lock(journalMutex());
    m_journal->ratio = ratio;
}

void FakeTimeStretchEngine::setSecondValue(int, double) {}

int FakeTimeStretchEngine::outputCapacity(int instance, int inputFrames, float headroom)
{
    // A ratio below 1 counts as 1: 1024 frames with headroom 1.5 give 1536 at ratio 0.5 and 1920
    // at ratio 1.25.
    return int(std::ceil(inputFrames * std::max(1.0, m_instances.at(instance).ratio) * headroom));
}

bool FakeTimeStretchEngine::stretchStep(int id, const float* const* input, int inputFrames, float* const* output,
                                        int capacity, int endMarker, int* framesOut)
{
    Instance& in = m_instances.at(id);
    const int step = in.steps++;
    {
        // Written before the scripted failures, so the journal also shows the step that failed.
        const std::lock_guard<std::mutex> lock(journalMutex());
        m_journal->stepInputFrames.push_back(inputFrames);
        m_journal->endMarkers.push_back(endMarker);
    }
    *framesOut = 0;
    if (step == m_script.throwAtStep)
        throw std::runtime_error("fake engine: thrown on cue");
    if (step == m_script.failAtStep)
        return false;

    if (in.ended) {
        ++in.stepsSinceEnd;
    } else {
        // A marker of 0 ends the input without adding a frame; one beyond inputFrames is cut to
        // it.
        const int real = endMarker < 0 ? inputFrames : std::min(endMarker, inputFrames);
        for (int c = 0; c < in.channels; ++c)
            in.input[c].insert(in.input[c].end(), input[c], input[c] + real);
        in.consumed += real;
        in.ended = endMarker >= 0;
    }
    // Every output frame whose source frame has arrived; after the end,
    // exactly consumed x ratio of them.
    const long limit = in.ended ? std::lround(in.consumed * in.ratio) : long(std::floor(in.consumed * in.ratio));
    for (; in.produced < limit; ++in.produced) {
        // Four frames at ratio 1.5 give six, taken from frames 0, 0, 1, 2, 2, 3. The minimum keeps
        // the index inside the frames fed.
        const long from = std::min(long(in.produced / in.ratio), in.consumed - 1);
        for (int c = 0; c < in.channels; ++c)
            in.pending[c].push_back(in.input[c][size_t(from)]);
    }
    // Output is held back until the flush steps have passed.
    if (in.ended && in.stepsSinceEnd < m_script.flushSteps)
        return true;
    // What exceeds the capacity stays queued for later steps. The channels grow and shrink
    // together, so the first one's length serves for all.
    const int n = int(std::min<size_t>(in.pending.empty() ? 0 : in.pending[0].size(), size_t(capacity)));
    for (int c = 0; c < in.channels; ++c) {
        std::copy(in.pending[c].begin(), in.pending[c].begin() + n, output[c]);
        in.pending[c].erase(in.pending[c].begin(), in.pending[c].begin() + n);
    }
    *framesOut = n;
    return true;
}

bool FakeTimeStretchEngine::isDone(int instance)
{
    const Instance& in = m_instances.at(instance);
    // Only stretchStep advances stepsSinceEnd and empties the queue, so a caller has to keep
    // stepping; asking again changes nothing.
    return in.ended && in.stepsSinceEnd >= m_script.flushSteps && (in.pending.empty() || in.pending[0].empty());
}

} // namespace platform
