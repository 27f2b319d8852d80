#pragma once
// A time-stretch engine for tests: deterministic, instant, and able to fail
// on cue. It stretches by picking input frame floor(j / ratio) for output
// frame j (pitch is not kept: tests of length, steps and failures only),
// holds output back until `flushSteps` steps after the end of the input, and
// fails a chosen step by answering false or by throwing.
//
// What the engine saw is written to a Journal that the test keeps, under one
// lock: the engines of one factory may run on several threads at once. Read
// it once the stretches have ended.

#include "platform/timestretch/TimeStretchEngine.h"

#include <map>
#include <memory>
#include <vector>

namespace platform {

class FakeTimeStretchEngine : public TimeStretchEngine
{
public:
    struct Script
    {
        /// Steps after the one that ends the input before output ends.
        int flushSteps = 1;
        /// Step number (from 0, per instance) that answers false; -1 none.
        int failAtStep = -1;
        /// Step number that throws std::runtime_error; -1 none.
        int throwAtStep = -1;
    };
    struct Journal
    {
        int instancesCreated = 0;
        int instancesDestroyed = 0;
        int enginesDestroyed = 0;
        std::vector<int> stepInputFrames;
        std::vector<int> endMarkers;
        double ratio = 0;
        InstanceOptions options;
    };

    FakeTimeStretchEngine(const Script& script, std::shared_ptr<Journal> journal);
    ~FakeTimeStretchEngine() override;

    /// A factory for setTimeStretchEngineFactory that makes engines with this
    /// script, all writing to `journal`.
    static TimeStretchEngineFactory factory(const Script& script, std::shared_ptr<Journal> journal);

    void createInstance(int* instance, const InstanceOptions& options) override;
    void destroyInstance(int instance) override;
    void setRatio(int instance, double ratio) override;
    void setSecondValue(int instance, double value) override;
    int outputCapacity(int instance, int inputFrames, float headroom) override;
    bool stretchStep(int instance, const float* const* input, int inputFrames, float* const* output, int capacity,
                     int endMarker, int* framesOut) override;
    bool isDone(int instance) override;

private:
    struct Instance
    {
        int channels = 2;
        double ratio = 1.0;
        int steps = 0;
        long consumed = 0;
        long produced = 0;
        bool ended = false;
        int stepsSinceEnd = 0;
        std::vector<std::vector<float>> input;   // per channel, all frames fed
        std::vector<std::vector<float>> pending; // per channel, not yet handed out
    };

    Script m_script;
    std::shared_ptr<Journal> m_journal;
    std::map<int, Instance> m_instances;
    int m_nextId = 1;
};

} // namespace platform
