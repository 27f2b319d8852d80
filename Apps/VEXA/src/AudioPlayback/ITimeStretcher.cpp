/*
 * Keeps the source to stretch; reset does nothing and position answers 0.
 */
#include "AudioPlayback/ITimeStretcher.h"

ITimeStretcher::ITimeStretcher(StretchSource* source) : m_source(source) {}

ITimeStretcher::~ITimeStretcher() = default;

void ITimeStretcher::reset() {}

int ITimeStretcher::position()
{
    return 0;
}
