#pragma once
// Parameter types that effect modules of several families share. Each is one
// process-wide object built by static initialisation from constants only and
// never changed afterwards; descriptor tables point at them.

#include "K7Engine/qvParameterType.h"

/// Output level, -20 ... +20 dB ("%+.1f"): the output of the EQs.
extern const qvParameterTypeCutBoost k7OutputGainType;
