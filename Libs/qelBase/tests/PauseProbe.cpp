#include "PauseProbe.h"

QEL_PAUSE_HOOK_DEFINE(ProbePausePoint);

void PauseProbe::publish(int value)
{
    m_first.store(value);
    qel::PauseHook<ProbePausePoint>::pass(ProbePausePoint::FirstStored, this);
    m_second.store(value);
}
