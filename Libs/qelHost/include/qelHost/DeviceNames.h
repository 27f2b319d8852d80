#pragma once
// How the host compares device names: the order of its device and input
// lists, and whether an output and an input belong to one device (which only
// the input warning asks). Both compare UTF-8 bytes exactly, case included.

#include <string>

namespace qelDeviceNames {

/// "Audio::Default" and "Default" first (as equals), the rest by byte order,
/// so upper-case names sort before lower-case ones.
bool defaultFirstLess(const std::string& a, const std::string& b);

/// Whether `output` and `input` name one device:
/// - names with "&" match on what follows their first "&"; a name with "&"
///   never matches one without;
/// - otherwise names ending in a bracketed group ("Speakers (USB Audio)")
///   match on the group, except that two "(realname)" groups compare what
///   stands before them; a group without its ")" (or with the ")" before
///   the "(") compares what stands before the "(";
/// - names without brackets must be equal.
bool isSameDevice(const std::string& output, const std::string& input);

/// What a user reads for an audio output the host lists under `name` (the
/// identified name) with the identifier `id`: `described` when its backend
/// words it itself, "System default output" for the default (with the
/// endpoint it stands for, `displayName`, when known), else the name after
/// its last "::".
std::string outputWords(const std::string& name, const std::string& id, const std::string& displayName,
                        const std::string& described);

} // namespace qelDeviceNames
