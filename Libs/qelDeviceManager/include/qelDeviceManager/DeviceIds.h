#pragma once
// Device identifiers: a kind prefix followed by a name the backend chooses.
// Every audio identifier begins with "Audio::" and every MIDI identifier with
// "Midi::"; the device manager sorts devices by these two prefixes and by
// "Midi::In::" and "WASAPI", and device configuration files and the
// known-device list store identifiers in these forms, so the texts are fixed.

namespace qelDeviceIds {

/// Common prefix of every audio identifier.
inline constexpr char Audio[] = "Audio::";
/// The whole identifier of the system's default output endpoint.
inline constexpr char AudioDefault[] = "Audio::Default";
/// Followed by the render endpoint's name, optionally a USB suffix.
inline constexpr char WASAPIOut[] = "Audio::WASAPI::";
/// Followed by the capture endpoint's name, optionally a USB suffix.
inline constexpr char WASAPIIn[] = "Audio::In::WASAPI::";
/// Followed by the driver's name.
inline constexpr char ASIO[] = "Audio::ASIO::";
/// Followed by the output file's name.
inline constexpr char FakeToFile[] = "Audio::Fake::ToFile - ";

/// Common prefix of every MIDI identifier.
inline constexpr char Midi[] = "Midi::";
/// Followed by the input port's name.
inline constexpr char MidiIn[] = "Midi::In::";
/// Followed by the output port's name.
inline constexpr char MidiOut[] = "Midi::Out::";

} // namespace qelDeviceIds
