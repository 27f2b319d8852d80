/*
 * Defines the pause hook for K7PausePoint through the QEL_PAUSE_HOOK_DEFINE macro.
 */
#include "K7Engine/K7PausePoint.h"

QEL_PAUSE_HOOK_DEFINE(K7PausePoint);
