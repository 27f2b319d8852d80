#pragma once
// Checks that a payload is well formed for its type before anything reads it.
// Translators read fixed offsets and follow internal lengths; a State from a
// file, a peer or a faulty writer that does not fit its layout is refused
// (with a warning by the caller) instead of being read past its end.

#include "StateMap/State.h"

#include <QString>
#include <cstdint>

/// True when `size` bytes at `data` form a payload a translator of `type` can
/// read: the size its layout needs, internal lengths and offsets inside the
/// payload, and a NUL in each fixed text field that must carry one. Types
/// without a rule here are accepted. On refusal `reason` (when given) says why.
bool validateState(int32_t type, const char* data, int32_t size, QString* reason = nullptr);
inline bool validateState(const State& state, QString* reason = nullptr)
{
    return validateState(state._type, state.data(), state._size, reason);
}

/// The payload size a modification code needs (its senders build exactly
/// that size), or -1 for codes without a rule here.
int32_t modificationPayloadSize(int32_t code);
/// True when the modification carries at least the bytes its code needs.
bool validateModification(const State& modification, QString* reason = nullptr);
