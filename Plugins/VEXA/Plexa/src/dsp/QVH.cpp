/*
 * Gives the base class its destructor and an unload handler that logs.
 */
#include "QVH.h"

#include "PlexaLog.h"
#include "PlexaPausePoints.h"

QEL_PAUSE_HOOK_DEFINE(PlexaPausePoint);

QVH::~QVH() = default;

void QVH::queueForUnload(uint32_t code)
{
    plexaLog("%s got called with typeEcoBankProg %u", Q_FUNC_INFO, code);
}
