/*
 * Defines the shared output gain type; the header's extern gives this const object external
 * linkage.
 */
#include "common/EffectParameterTypes.h"

const qvParameterTypeCutBoost k7OutputGainType(20.0f, "dB", "%+.1f");
