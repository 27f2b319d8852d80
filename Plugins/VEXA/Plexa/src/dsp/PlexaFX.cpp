#include "PlexaFX.h"

#include "PlexaValues.h"

FX::~FX() = default;

void FX::setSampleRate(float) {}

void FX::setSharedValues(float*) {}

void FX::setTempo(float, float) {}

void FX::process(float*, int, double, uint8_t*) {}

void FX::setParam(int index, float value)
{
    if (index >= 0 && index < ParameterCount)
        m_values[index] = value;
}

float FX::getParam(int index) const
{
    return index >= 0 && index < ParameterCount ? m_values[index] : 0.0f;
}

void FX::paramName(int, char* out, size_t size) const
{
    plexa::copyText("", out, size);
}

void FX::paramText(int index, char* out, size_t size) const
{
    plexa::percentText(getParam(index), out, size);
}

FX* createFX(int, char*, size_t)
{
    // No effect type is built into the synth yet: every code is empty.
    return nullptr;
}
