/*
 * Holds the source reference for the stretchers, with a reset that does nothing and a position of
 * 0 unless overridden.
 */
#include "AudioPlayback/ITimeStretcher.h"

#include "AudioPlayback/CAudioSource.h"

ITimeStretcher::ITimeStretcher(CAudioSource* source) : m_source(source) {}

ITimeStretcher::~ITimeStretcher() = default;

void ITimeStretcher::reset() {}

int ITimeStretcher::position()
{
    return 0;
}
