// The time-stretch engine over Rubber Band in its real-time mode, which takes
// input in steps of any size and hands out output as it is ready, so that a
// whole file is stretched with memory that does not grow with its length.
//
// Alignment: real-time mode delays its output by a start latency and pads the
// input's start: the first step feeds the preferred start pad of silence and
// the first getStartDelay() frames of output are dropped, so that output
// frame 0 lines up with input frame 0. The engine ends its output early by
// about the start pad, so the input is followed by that much silence and the
// start delay more before the final step, and the output is cut at input
// length x ratio frames.
//
// Speed: each channel has a mono stretcher of its own, run on a worker
// thread of its own (the library treats channels apart unless told
// otherwise), so the channels stretch side by side while the caller reads
// the next input and writes the last output. Input is gathered into batches
// of at least kBatchFrames before the workers get it, since a hand-over
// costs a wake-up on each side. Output is taken from the stretchers only
// while no worker runs (they are not safe to read while they process), so it
// trails the input by one batch; each step hands out the same number of
// frames on every channel, and what one channel has ahead of another waits
// in its stretcher.

#include "platform/timestretch/TimeStretchEngine.h"

#include <rubberband/RubberBandStretcher.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace platform {

namespace {

using RubberBand::RubberBandStretcher;

// Frames per piece when dropping the start delay or feeding silence.
constexpr int kScratchFrames = 4096;
// The least input handed to the workers at once: four of the program's
// 1024-frame steps. One step per hand-over made a whole rendering about 15 %
// slower, eight measured slower again; and the output held back (about
// 5000 frames at ratio 1.25) stays inside the 10000-frame room of a step.
constexpr int kBatchFrames = 4096;

/// Runs one job at a time on its own thread; the caller waits for it.
class StretchWorker
{
public:
    StretchWorker() : m_thread([this] { loop(); }) {}
    ~StretchWorker()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_quit = true;
        }
        m_wake.notify_one();
        m_thread.join();
    }
    StretchWorker(const StretchWorker&) = delete;
    StretchWorker& operator=(const StretchWorker&) = delete;

    void start(std::function<void()> job)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_job = std::move(job);
            m_busy = true;
        }
        m_wake.notify_one();
    }
    /// Waits for the job started last; false when it threw.
    bool wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_idle.wait(lock, [this] { return !m_busy; });
        return !std::exchange(m_failed, false);
    }

private:
    void loop()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_quit || (m_busy && m_job); });
            if (m_quit)
                return;
            std::function<void()> job = std::move(m_job);
            m_job = nullptr;
            lock.unlock();
            bool failed = false;
            try {
                job();
            } catch (...) {
                failed = true;
            }
            lock.lock();
            m_failed = failed;
            m_busy = false;
            m_idle.notify_one();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::function<void()> m_job;
    bool m_busy = false;
    bool m_failed = false;
    bool m_quit = false;
    std::thread m_thread;
};

class RubberBandTimeStretchEngine : public TimeStretchEngine
{
public:
    void createInstance(int* instance, const InstanceOptions& options) override;
    void destroyInstance(int instance) override { m_instances.erase(instance); }
    void setRatio(int instance, double ratio) override;
    void setSecondValue(int, double) override {}
    int outputCapacity(int instance, int inputFrames, float headroom) override;
    bool stretchStep(int instance, const float* const* input, int inputFrames, float* const* output, int capacity,
                     int endMarker, int* framesOut) override;
    bool isDone(int instance) override;

private:
    struct Channel
    {
        std::unique_ptr<RubberBandStretcher> stretcher;
        int64_t toDrop = 0;
        std::vector<float> pending; // input the caller gathers for the next batch
        std::vector<float> batch;   // the input the worker is stretching
        std::vector<float> scratch; // dropped output lands here
        std::vector<float> zeros;   // silence fed at the start and the end
        // Declared after what its jobs use, so that it is joined first.
        std::unique_ptr<StretchWorker> worker;
        bool busy = false;
    };
    struct Instance
    {
        std::vector<Channel> channels;
        bool workerFailed = false;
        double ratio = 1.0;
        int batchFrames = kBatchFrames;
        bool started = false;
        bool ended = false;
        int64_t fed = 0;
        int64_t delivered = 0;
        int64_t total = 0;    // input x ratio, known once the input ended
        int64_t heldBack = 0; // output the last retrieve had no room for
    };

    static void feed(Channel& channel, bool first, bool last);
    static int retrieve(Instance& in, float* const* output, int capacity);
    static void startBatch(Instance& in, bool last);
    /// False when a worker's last batch failed.
    static bool waitForWorkers(Instance& in);
    Instance* find(int id);

    std::map<int, Instance> m_instances;
    int m_nextId = 1;
};

RubberBandTimeStretchEngine::Instance* RubberBandTimeStretchEngine::find(int id)
{
    const auto it = m_instances.find(id);
    return it == m_instances.end() ? nullptr : &it->second;
}

void RubberBandTimeStretchEngine::createInstance(int* instance, const InstanceOptions& options)
{
    *instance = 0;
    if (options.channels < 1 || options.sampleRate < 1)
        return;
    // R2 ("faster"), the command-line tool's default engine; threads are
    // this backend's own (see above).
    RubberBandStretcher::Options rb = RubberBandStretcher::OptionProcessRealTime
        | RubberBandStretcher::OptionEngineFaster | RubberBandStretcher::OptionThreadingNever;
    rb |= options.preserveFormants ? RubberBandStretcher::OptionFormantPreserved
                                   : RubberBandStretcher::OptionFormantShifted;
    Instance in;
    const int stepFrames = std::max(options.blockFrames, 1);
    in.batchFrames = std::max(stepFrames, kBatchFrames);
    // A batch starts once it holds batchFrames, so it ends at most one step past.
    const size_t mostFrames = size_t(in.batchFrames) + size_t(stepFrames);
    in.channels.resize(size_t(options.channels));
    for (Channel& channel : in.channels) {
        channel.stretcher = std::make_unique<RubberBandStretcher>(size_t(options.sampleRate), 1, rb);
        channel.stretcher->setMaxProcessSize(std::max(mostFrames, size_t(kScratchFrames)));
        channel.pending.reserve(mostFrames);
        channel.batch.reserve(mostFrames);
        channel.scratch.assign(kScratchFrames, 0.0f);
        channel.zeros.assign(kScratchFrames, 0.0f);
        channel.worker = std::make_unique<StretchWorker>();
    }
    const int id = m_nextId++;
    m_instances.emplace(id, std::move(in));
    *instance = id;
}

void RubberBandTimeStretchEngine::setRatio(int instance, double ratio)
{
    Instance* in = find(instance);
    if (!in || !(ratio > 0) || !waitForWorkers(*in))
        return;
    in->ratio = ratio;
    for (Channel& channel : in->channels)
        channel.stretcher->setTimeRatio(ratio);
}

int RubberBandTimeStretchEngine::outputCapacity(int instance, int inputFrames, float headroom)
{
    const Instance* in = find(instance);
    const double ratio = in ? std::max(in->ratio, 1.0) : 1.0;
    return int(std::ceil(inputFrames * ratio * headroom));
}

bool RubberBandTimeStretchEngine::waitForWorkers(Instance& in)
{
    for (Channel& channel : in.channels) {
        if (channel.busy) {
            channel.busy = false;
            if (!channel.worker->wait())
                in.workerFailed = true;
        }
    }
    return !in.workerFailed;
}

void RubberBandTimeStretchEngine::startBatch(Instance& in, bool last)
{
    const bool first = !in.started;
    in.started = true;
    for (Channel& channel : in.channels) {
        // The worker stretches its own copy while the caller gathers the next.
        channel.batch.swap(channel.pending);
        channel.pending.clear();
        Channel* c = &channel;
        channel.worker->start([c, first, last] { feed(*c, first, last); });
        channel.busy = true;
    }
}

void RubberBandTimeStretchEngine::feed(Channel& channel, bool first, bool last)
{
    RubberBandStretcher& s = *channel.stretcher;
    const float* zeros = channel.zeros.data();
    if (first) {
        // The ratio is fixed by now, and with it the start delay.
        for (int64_t pad = int64_t(s.getPreferredStartPad()); pad > 0; pad -= kScratchFrames)
            s.process(&zeros, size_t(std::min<int64_t>(pad, kScratchFrames)), false);
        channel.toDrop = int64_t(s.getStartDelay());
    }
    const float* input = channel.batch.data();
    s.process(&input, channel.batch.size(), false);
    if (!last)
        return;
    int64_t tail = int64_t(s.getPreferredStartPad()) + int64_t(s.getStartDelay());
    do {
        const int64_t n = std::min<int64_t>(tail, kScratchFrames);
        tail -= n;
        s.process(&zeros, size_t(n), tail == 0);
    } while (tail > 0);
}

bool RubberBandTimeStretchEngine::stretchStep(int instance, const float* const* input, int inputFrames,
                                              float* const* output, int capacity, int endMarker, int* framesOut)
{
    *framesOut = 0;
    Instance* in = find(instance);
    if (!in || inputFrames < 0 || capacity < 0 || in->workerFailed)
        return false;
    bool batchReady = false;
    const bool last = !in->ended && endMarker >= 0;
    if (!in->ended) {
        const int real = endMarker < 0 ? inputFrames : std::min(endMarker, inputFrames);
        for (size_t c = 0; c < in->channels.size(); ++c)
            in->channels[c].pending.insert(in->channels[c].pending.end(), input[c], input[c] + real);
        in->fed += real;
        if (last) {
            in->ended = true;
            in->total = std::llround(double(in->fed) * in->ratio);
        }
        batchReady = last || in->channels[0].pending.size() >= size_t(in->batchFrames);
    }
    // While a batch gathers, the workers are left alone, unless output waits
    // for room; once the input has ended every step collects the tail.
    if (!batchReady && in->heldBack == 0 && !in->ended)
        return true;
    if (!waitForWorkers(*in))
        return false;
    *framesOut = retrieve(*in, output, capacity);
    if (batchReady)
        startBatch(*in, last);
    return true;
}

int RubberBandTimeStretchEngine::retrieve(Instance& in, float* const* output, int capacity)
{
    int written = 0;
    for (;;) {
        int available = kScratchFrames * 16;
        for (Channel& channel : in.channels) {
            RubberBandStretcher& s = *channel.stretcher;
            while (channel.toDrop > 0 && s.available() > 0) {
                const int n = int(std::min<int64_t>({channel.toDrop, int64_t(s.available()), kScratchFrames}));
                float* scratch = channel.scratch.data();
                s.retrieve(&scratch, size_t(n));
                channel.toDrop -= n;
            }
            available = channel.toDrop > 0 ? 0 : std::min(available, std::max(s.available(), 0));
        }
        int64_t wanted = available;
        if (in.ended)
            wanted = std::min(wanted, in.total - in.delivered);
        const int n = int(std::min<int64_t>(capacity - written, wanted));
        if (n <= 0) {
            in.heldBack = std::max<int64_t>(wanted, 0);
            break;
        }
        for (size_t c = 0; c < in.channels.size(); ++c) {
            float* to = output[c] + written;
            in.channels[c].stretcher->retrieve(&to, size_t(n));
        }
        written += n;
        in.delivered += n;
    }
    return written;
}

bool RubberBandTimeStretchEngine::isDone(int instance)
{
    Instance* in = find(instance);
    if (!in)
        return true;
    // A failed worker is reported by the next step.
    if (!in->ended || !waitForWorkers(*in))
        return false;
    if (in->delivered >= in->total)
        return true;
    for (Channel& channel : in->channels) {
        if (channel.stretcher->available() < 0)
            return true; // the stretcher has nothing more
    }
    return false;
}

} // namespace

TimeStretchEngine* createRubberBandTimeStretchEngine()
{
    return new RubberBandTimeStretchEngine;
}

} // namespace platform
