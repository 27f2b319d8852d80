#include "Mixer/ChannelDelegateController.h"

#include "dsp/ChannelDelegate.h"

#include "StateMap/Property.h"
#include "StateMap/StateTranslator/NormalizedFloatTranslator.h"

ChannelDelegateController::ChannelDelegateController(Property* level, ChannelDelegate* route)
    : m_level(level), m_route(route)
{
}

ChannelDelegateController::~ChannelDelegateController() = default;

float ChannelDelegateController::level() const
{
    auto* value = m_level ? qobject_cast<NormalizedFloatTranslator*>(m_level->translator()) : nullptr;
    return value ? value->value() : 0.0f;
}

void ChannelDelegateController::applyGains(float left, float right)
{
    const float s = level();
    m_route->setGain(0, left * s);
    m_route->setGain(1, right * s);
}
