/*
 * Scales a channel's main gains by a cached send level and stores the products in the route.
 */
#include "Mixer/ChannelDelegateController.h"

#include "dsp/ChannelDelegate.h"

#include "StateMap/Property.h"
#include "StateMap/StateTranslator/NormalizedFloatTranslator.h"

#include <algorithm>
#include <cmath>

ChannelDelegateController::ChannelDelegateController(Property* level, ChannelDelegate* route)
    : m_level(level), m_route(route)
{
    // addSend applies the gains right after construction, so the level must already be cached.
    readLevel();
}

ChannelDelegateController::~ChannelDelegateController() = default;

void ChannelDelegateController::readLevel()
{
    // Without a property, or with another kind of translator on it, the level becomes 0 and the
    // send is silent.
    auto* value = m_level ? qobject_cast<NormalizedFloatTranslator*>(m_level->translator()) : nullptr;
    const float x = value ? value->value() : 0.0f;
    // The level comes from a session file: no NaN or infinity becomes a gain.
    m_levelValue = std::isnan(x) ? 0.0f : std::clamp(x, 0.0f, 1.0f);
}

void ChannelDelegateController::applyGains(float left, float right)
{
    // A left gain of 0.8 at level 0.5 gives 0.4.
    m_route->setGain(0, left * m_levelValue);
    m_route->setGain(1, right * m_levelValue);
}
