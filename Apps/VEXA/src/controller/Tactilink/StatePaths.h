#pragma once
// The states of the rest of the program that the controller functions and
// the device-value rules read, by path.

namespace qel::Tactilink::StatePath {

inline constexpr char MixerChannels[] = "/Client/Mixer/Channels";
/// Followed by a channel name, "/" and one of its states.
inline constexpr char MixerPrefix[] = "/Client/Mixer/";
/// Followed by an instrument id, "/" and one of its states.
inline constexpr char InstrumentsPrefix[] = "/Client/Instruments/";
/// Followed by a clip id, "/" and one of its states.
inline constexpr char ClipsPrefix[] = "/Client/Arranger/Clips/";
inline constexpr char EditClip[] = "/Client/Arranger/EditClip";
inline constexpr char SelectedClip[] = "/Client/Arranger/SelectedClip";
/// The preview channel's name and its instrument's id.
inline constexpr char Preview[] = "Preview";
inline constexpr char PreviewInstrument[] = "/Client/Instruments/Preview";
/// Not empty while an instrument is previewed.
inline constexpr char PreviewInstrumentXml[] = "/Client/Instruments/Preview/InstrumentXml";
inline constexpr char MasterVolume[] = "/Client/Mixer/Master/Volume";
inline constexpr char AutomaticDrumPadMapping[] = "/Client/GUI/AutomaticDrumPadMapping";
inline constexpr char MidiProcessorOn[] = "/Client/MIDIProcessor/On";
inline constexpr char BlockMidiNotesPitchModulation[] = "/Client/BlockMidiNotesPitchModulation";
inline constexpr char KnobParameters[] = "/Client/TactilinkFactory/KnobParameters";
inline constexpr char ReverbParameters[] = "/Client/TactilinkFactory/ReverbParameters";

} // namespace qel::Tactilink::StatePath
