/*
 * Hands out time-stretch engines from one process-wide replaceable factory, falling back to the
 * Rubber Band engine while that factory is empty.
 */
#include "platform/timestretch/TimeStretchEngine.h"

#include <utility>

namespace platform {

namespace {
// Being a function-local static, it is constructed on first use, whichever caller comes first.
TimeStretchEngineFactory& selectedFactory()
{
    static TimeStretchEngineFactory factory;
    return factory;
}
} // namespace

TimeStretchEngine::~TimeStretchEngine() = default;

TimeStretchEngine* TimeStretchEngine::Create()
{
    const TimeStretchEngineFactory& factory = selectedFactory();
    return factory ? factory() : createRubberBandTimeStretchEngine();
}

void TimeStretchEngine::Destroy(TimeStretchEngine* engine)
{
    delete engine;
}

void setTimeStretchEngineFactory(TimeStretchEngineFactory factory)
{
    selectedFactory() = std::move(factory);
}

} // namespace platform
