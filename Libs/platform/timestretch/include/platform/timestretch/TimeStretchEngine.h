#pragma once
// The time-stretch engine the stretchers render through: one engine object
// holds numbered instances; each instance takes planar float input in steps,
// stretches it in time by a ratio with its pitch kept, and hands out what it
// has ready, at most a given capacity per step. After the step that marks the
// end of the input the caller keeps stepping (with input that is ignored)
// until isDone; by then the output is about input length x ratio frames long.
//
// Backends: Rubber Band (the default) and a deterministic fake that tests
// select with setTimeStretchEngineFactory. An instance serves one thread at a
// time; different instances may run on different threads.

#include <functional>

namespace platform {

class TimeStretchEngine
{
public:
    /// How an instance is set up.
    struct InstanceOptions
    {
        int channels = 2;
        int sampleRate = 44100;
        /// 0: the engine's default; the streaming stretcher asks for 10.
        int quality = 0;
        bool preserveFormants = false;
        bool preservePitch = true;
        /// A tuning value the callers have always passed; no backend here
        /// gives it a meaning.
        float tuning = 37.1f;
        /// The most frames one step feeds.
        int blockFrames = 1024;
    };

    /// Answers the engine selected by setTimeStretchEngineFactory (Rubber Band
    /// unless a test chose otherwise). Free it with Destroy.
    static TimeStretchEngine* Create();
    static void Destroy(TimeStretchEngine* engine);

    virtual ~TimeStretchEngine();

    /// Writes the new instance's handle (never 0) to `instance`; 0 when it
    /// could not be made.
    virtual void createInstance(int* instance, const InstanceOptions& options) = 0;
    virtual void destroyInstance(int instance) = 0;
    /// Output length / input length, from the next step on.
    virtual void setRatio(int instance, double ratio) = 0;
    /// A second real setting: 0.0 for streaming, 1.0 for a whole-file
    /// rendering. Accepted; no backend here changes its output for it.
    virtual void setSecondValue(int instance, double value) = 0;
    /// Frames of output a step of `inputFrames` may need room for, with
    /// `headroom` as the safety factor.
    virtual int outputCapacity(int instance, int inputFrames, float headroom) = 0;
    /// One step: consumes `inputFrames` frames (one pointer per channel) and
    /// writes at most `capacity` frames per channel to `output`, their count
    /// to `framesOut`. `endMarker` is -1 while the input goes on; otherwise
    /// only its first `endMarker` frames are real and the input ends with
    /// them (later steps' input is ignored). False when the step failed; a
    /// backend may also throw a std::exception.
    virtual bool stretchStep(int instance, const float* const* input, int inputFrames, float* const* output,
                             int capacity, int endMarker, int* framesOut) = 0;
    /// True once the instance has delivered all output of an ended input.
    virtual bool isDone(int instance) = 0;
};

using TimeStretchEngineFactory = std::function<TimeStretchEngine*()>;
/// Tests only: the engine Create answers from now on; an empty factory goes
/// back to Rubber Band. Not while another thread creates an engine.
void setTimeStretchEngineFactory(TimeStretchEngineFactory factory);

/// The Rubber Band backend, whatever is selected.
TimeStretchEngine* createRubberBandTimeStretchEngine();

} // namespace platform
