#include "Mixer/ChannelDelegateController.h"

#include "dsp/ChannelDelegate.h"

#include "StateMap/Property.h"
#include "StateMap/StateTranslator/NormalizedFloatTranslator.h"

#include <algorithm>
#include <cmath>

ChannelDelegateController::ChannelDelegateController(Property* level, ChannelDelegate* route)
    : m_level(level), m_route(route)
{
}

ChannelDelegateController::~ChannelDelegateController() = default;

float ChannelDelegateController::level() const
{
    auto* value = m_level ? qobject_cast<NormalizedFloatTranslator*>(m_level->translator()) : nullptr;
    const float x = value ? value->value() : 0.0f;
    // The level comes from a session file: no NaN or infinity becomes a gain.
    return std::isnan(x) ? 0.0f : std::clamp(x, 0.0f, 1.0f);
}

void ChannelDelegateController::applyGains(float left, float right)
{
    const float s = level();
    m_route->setGain(0, left * s);
    m_route->setGain(1, right * s);
}
