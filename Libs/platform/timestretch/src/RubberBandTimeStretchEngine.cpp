// The time-stretch engine over Rubber Band in its real-time mode, which takes
// input in steps of any size and hands out output as it is ready, so that a
// whole file is stretched with memory that does not grow with its length.
//
// Real-time mode delays its output by a start latency and pads the input's
// start: the first step feeds the preferred start pad of silence and the
// first getStartDelay() frames of output are dropped, so that output frame 0
// lines up with input frame 0 and a file comes out input x ratio frames long
// (the tail is cut to that length). The engine ends its output early by
// about the start pad, so the input is followed by that much silence, and
// the start delay more, before the final step.

#include "platform/timestretch/TimeStretchEngine.h"

#include <rubberband/RubberBandStretcher.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace platform {

namespace {

using RubberBand::RubberBandStretcher;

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
    struct Instance
    {
        std::unique_ptr<RubberBandStretcher> stretcher;
        int channels = 0;
        double ratio = 1.0;
        bool started = false;
        bool ended = false;
        int64_t fed = 0;
        int64_t delivered = 0;
        int64_t toDrop = 0;
        int64_t total = 0; // input x ratio, known once the input ended
        std::vector<std::vector<float>> scratch;
        std::vector<float*> scratchPointers;
        std::vector<float*> outputPointers;
        int blockFrames = 1024;
        std::vector<std::vector<float>> zeros; // blockFrames of silence per channel
        std::vector<const float*> zeroPointers;
    };

    void start(Instance& in);
    void endInput(Instance& in);
    int retrieve(Instance& in, float* const* output, int capacity);
    static Instance* find(std::map<int, Instance>& instances, int id);

    std::map<int, Instance> m_instances;
    int m_nextId = 1;
};

// Frames per piece when dropping the start delay or feeding the start pad.
constexpr int kScratchFrames = 4096;

RubberBandTimeStretchEngine::Instance* RubberBandTimeStretchEngine::find(std::map<int, Instance>& instances, int id)
{
    const auto it = instances.find(id);
    return it == instances.end() ? nullptr : &it->second;
}

void RubberBandTimeStretchEngine::createInstance(int* instance, const InstanceOptions& options)
{
    *instance = 0;
    if (options.channels < 1 || options.sampleRate < 1)
        return;
    Instance in;
    // R2 ("faster"), as the command-line tool uses by default; no threads of
    // its own (a stretch already runs on a task thread).
    RubberBandStretcher::Options rb = RubberBandStretcher::OptionProcessRealTime
        | RubberBandStretcher::OptionEngineFaster | RubberBandStretcher::OptionThreadingNever;
    rb |= options.preserveFormants ? RubberBandStretcher::OptionFormantPreserved
                                   : RubberBandStretcher::OptionFormantShifted;
    in.stretcher = std::make_unique<RubberBandStretcher>(size_t(options.sampleRate), size_t(options.channels), rb);
    in.stretcher->setMaxProcessSize(size_t(std::max(options.blockFrames, 1)));
    in.channels = options.channels;
    in.scratch.assign(size_t(options.channels), std::vector<float>(kScratchFrames, 0.0f));
    for (auto& channel : in.scratch)
        in.scratchPointers.push_back(channel.data());
    in.outputPointers.resize(size_t(options.channels));
    in.blockFrames = std::max(options.blockFrames, 1);
    in.zeros.assign(size_t(options.channels), std::vector<float>(size_t(in.blockFrames), 0.0f));
    for (auto& channel : in.zeros)
        in.zeroPointers.push_back(channel.data());
    const int id = m_nextId++;
    m_instances.emplace(id, std::move(in));
    *instance = id;
}

void RubberBandTimeStretchEngine::setRatio(int instance, double ratio)
{
    Instance* in = find(m_instances, instance);
    if (!in || !(ratio > 0))
        return;
    in->ratio = ratio;
    in->stretcher->setTimeRatio(ratio);
}

int RubberBandTimeStretchEngine::outputCapacity(int instance, int inputFrames, float headroom)
{
    const Instance* in = find(m_instances, instance);
    const double ratio = in ? std::max(in->ratio, 1.0) : 1.0;
    return int(std::ceil(inputFrames * ratio * headroom));
}

void RubberBandTimeStretchEngine::start(Instance& in)
{
    in.started = true;
    // The ratio is fixed by now, and with it the start delay.
    int64_t pad = int64_t(in.stretcher->getPreferredStartPad());
    while (pad > 0) {
        const int64_t n = std::min<int64_t>(pad, kScratchFrames);
        in.stretcher->process(in.scratchPointers.data(), size_t(n), false);
        pad -= n;
    }
    in.toDrop = int64_t(in.stretcher->getStartDelay());
}

bool RubberBandTimeStretchEngine::stretchStep(int instance, const float* const* input, int inputFrames,
                                              float* const* output, int capacity, int endMarker, int* framesOut)
{
    *framesOut = 0;
    Instance* in = find(m_instances, instance);
    if (!in || inputFrames < 0 || capacity < 0)
        return false;
    if (!in->started)
        start(*in);
    if (!in->ended) {
        const int real = endMarker < 0 ? inputFrames : std::min(endMarker, inputFrames);
        in->stretcher->process(input, size_t(real), false);
        in->fed += real;
        if (endMarker >= 0)
            endInput(*in);
    }
    *framesOut = retrieve(*in, output, capacity);
    return true;
}

void RubberBandTimeStretchEngine::endInput(Instance& in)
{
    in.ended = true;
    in.total = std::llround(double(in.fed) * in.ratio);
    int64_t tail = int64_t(in.stretcher->getPreferredStartPad()) + int64_t(in.stretcher->getStartDelay());
    do {
        const int64_t n = std::min<int64_t>(tail, in.blockFrames);
        tail -= n;
        in.stretcher->process(in.zeroPointers.data(), size_t(n), tail == 0);
    } while (tail > 0);
}

int RubberBandTimeStretchEngine::retrieve(Instance& in, float* const* output, int capacity)
{
    int written = 0;
    for (;;) {
        const int available = in.stretcher->available();
        if (available <= 0)
            break;
        if (in.toDrop > 0) {
            const int n = int(std::min<int64_t>({in.toDrop, int64_t(available), int64_t(kScratchFrames)}));
            in.stretcher->retrieve(in.scratchPointers.data(), size_t(n));
            in.toDrop -= n;
            continue;
        }
        int64_t room = capacity - written;
        if (in.ended)
            room = std::min(room, in.total - in.delivered);
        if (room <= 0)
            break;
        const int n = int(std::min<int64_t>(room, available));
        for (int c = 0; c < in.channels; ++c)
            in.outputPointers[size_t(c)] = output[c] + written;
        in.stretcher->retrieve(in.outputPointers.data(), size_t(n));
        written += n;
        in.delivered += n;
    }
    return written;
}

bool RubberBandTimeStretchEngine::isDone(int instance)
{
    Instance* in = find(m_instances, instance);
    if (!in)
        return true;
    return in->ended && (in->delivered >= in->total || in->stretcher->available() < 0);
}

} // namespace

TimeStretchEngine* createRubberBandTimeStretchEngine()
{
    return new RubberBandTimeStretchEngine;
}

} // namespace platform
