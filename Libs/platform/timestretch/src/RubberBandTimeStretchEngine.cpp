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
// Speed: each channel has a mono stretcher of its own, and the channels past
// the first are stretched on a worker thread of the instance while the
// calling thread stretches the first, as the library's own offline mode does
// with its default options (its engine treats channels apart unless told
// otherwise). The worker's part of a step runs on while the caller writes
// the step's output and reads the next input: a step hands out what the
// stretchers held when it began (so output trails the input by one step),
// after waiting for the worker's previous part. Each step hands out the same
// number of frames on every channel; what one channel has ahead of another
// waits in its stretcher.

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
        std::vector<float> scratch; // dropped output lands here
        std::vector<float> zeros;   // silence fed at the start and the end
    };
    struct Instance
    {
        std::vector<Channel> channels;
        // The worker's copy of its channels' input for the step it runs.
        std::vector<std::vector<float>> workerInput;
        // Declared after what its jobs use, so that it is joined first.
        std::unique_ptr<StretchWorker> worker; // for channels past the first
        bool workerBusy = false;
        bool workerFailed = false;
        double ratio = 1.0;
        int blockFrames = 1024;
        bool started = false;
        bool ended = false;
        int64_t fed = 0;
        int64_t delivered = 0;
        int64_t total = 0; // input x ratio, known once the input ended
    };

    static void feed(Channel& channel, const float* input, int frames, bool first, bool last);
    static int retrieve(Instance& in, float* const* output, int capacity);
    static void feedAll(Instance& in, const float* const* input, int frames, bool last);
    /// False when the worker's last part failed.
    static bool waitForWorker(Instance& in);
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
    in.blockFrames = std::max(options.blockFrames, 1);
    in.channels.resize(size_t(options.channels));
    for (Channel& channel : in.channels) {
        channel.stretcher = std::make_unique<RubberBandStretcher>(size_t(options.sampleRate), 1, rb);
        channel.stretcher->setMaxProcessSize(size_t(std::max(in.blockFrames, kScratchFrames)));
        channel.scratch.assign(kScratchFrames, 0.0f);
        channel.zeros.assign(kScratchFrames, 0.0f);
    }
    if (options.channels > 1) {
        in.workerInput.resize(size_t(options.channels));
        in.worker = std::make_unique<StretchWorker>();
    }
    const int id = m_nextId++;
    m_instances.emplace(id, std::move(in));
    *instance = id;
}

void RubberBandTimeStretchEngine::setRatio(int instance, double ratio)
{
    Instance* in = find(instance);
    if (!in || !(ratio > 0))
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

bool RubberBandTimeStretchEngine::waitForWorker(Instance& in)
{
    if (in.workerBusy) {
        in.workerBusy = false;
        if (!in.worker->wait())
            in.workerFailed = true;
    }
    return !in.workerFailed;
}

void RubberBandTimeStretchEngine::feedAll(Instance& in, const float* const* input, int frames, bool last)
{
    const bool first = !in.started;
    if (in.worker) {
        // The caller's arrays change once the step returns: the worker reads
        // a copy.
        for (size_t c = 1; c < in.channels.size(); ++c)
            in.workerInput[c].assign(input[c], input[c] + frames);
        in.worker->start([&in, frames, first, last] {
            for (size_t c = 1; c < in.channels.size(); ++c)
                feed(in.channels[c], in.workerInput[c].data(), frames, first, last);
        });
        in.workerBusy = true;
    }
    try {
        feed(in.channels[0], input[0], frames, first, last);
    } catch (...) {
        waitForWorker(in);
        throw;
    }
}

void RubberBandTimeStretchEngine::feed(Channel& channel, const float* input, int frames, bool first, bool last)
{
    RubberBandStretcher& s = *channel.stretcher;
    const float* zeros = channel.zeros.data();
    if (first) {
        // The ratio is fixed by now, and with it the start delay.
        for (int64_t pad = int64_t(s.getPreferredStartPad()); pad > 0; pad -= kScratchFrames)
            s.process(&zeros, size_t(std::min<int64_t>(pad, kScratchFrames)), false);
        channel.toDrop = int64_t(s.getStartDelay());
    }
    s.process(&input, size_t(frames), false);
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
    if (!in || inputFrames < 0 || capacity < 0)
        return false;
    if (!waitForWorker(*in))
        return false;
    *framesOut = retrieve(*in, output, capacity);
    if (!in->ended) {
        const int real = endMarker < 0 ? inputFrames : std::min(endMarker, inputFrames);
        const bool last = endMarker >= 0;
        feedAll(*in, input, real, last);
        in->started = true;
        in->fed += real;
        if (last) {
            in->ended = true;
            in->total = std::llround(double(in->fed) * in->ratio);
        }
    }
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
        int64_t room = capacity - written;
        if (in.ended)
            room = std::min(room, in.total - in.delivered);
        const int n = int(std::min<int64_t>(room, available));
        if (n <= 0)
            break;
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
    if (!in->ended || !waitForWorker(*in))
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
