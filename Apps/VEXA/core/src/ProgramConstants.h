#pragma once
// Values fixed for the whole program that several of its parts share.

#include <cstdint>

namespace ProgramConstants {

/// The instrument a new session starts with.
inline constexpr const char* kDefaultInstrumentPatch =
    "vfs:/Instrument/Patches/03 Keys/01 Acoustic Pianos/Grand Piano.xml";
/// Steps per beat to which clip play positions are rounded.
inline constexpr int32_t kClipPositionGrid = 100000;

} // namespace ProgramConstants
