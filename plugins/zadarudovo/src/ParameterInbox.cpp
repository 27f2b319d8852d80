/*
 * Defines the ParameterInboxPausePoint hook in one source file, outside the header.
 */
#include "ParameterInbox.h"

QEL_PAUSE_HOOK_DEFINE(ParameterInboxPausePoint);
