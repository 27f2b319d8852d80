#pragma once
// The controller functions that reach the mixer and two single switches
// without knowing a channel or clip id:
//
// - the channel-window functions give a control group one mixer channel per
//   member, through the bank window, over "/Client/Mixer/Channels" with every
//   "Preview" entry taken out. Only instrument channels (named by a braced
//   id) are driven; another channel inside the window still takes its place
//   in it but gives no entry, so the next instrument channel moves up and
//   the lists stay dense. Names are the channel instruments' display names.
// - the selected-channel functions give a single control the channel that
//   carries the edited clip's instrument, or the preview channel while an
//   instrument is previewed; the name stays the edited clip's instrument's.
// - "MasterVolume", "SelectedClipPlayCued" and "AutomaticNoteMapping": one
//   fixed or derived path each.
//
// None has display-text paths: the controller shows the value's own text.

#include "controller/Tactilink/ControllerFunction.h"

class qelMixerChannelControlBaseFunction : public qelMidiControllerFunction
{
public:
    using qelMidiControllerFunction::qelMidiControllerFunction;

    Paths propertyPaths() const override;
    Paths namePaths() const override;
    Paths textPaths() const override { return {}; }

    /// The state under a mixer channel that the function drives.
    virtual const char* channelStateName() const = 0;
    /// True for a channel made for an instrument (its name holds "{").
    virtual bool acceptsChannel(const QString& channel) const;

private:
    /// The accepted channels inside the bank window, in window order.
    std::vector<std::string> windowChannels() const;
};

class qelSelectedMixerChannelBaseFunction : public qelMidiControllerFunction
{
public:
    explicit qelSelectedMixerChannelBaseFunction(StateMap* map) : qelMidiControllerFunction(map, 1) {}

    /// One entry, empty when no channel carries the target instrument.
    Paths propertyPaths() const override;
    /// One entry: the edited clip's instrument's display name, or empty.
    Paths namePaths() const override;
    Paths textPaths() const override { return {}; }

    virtual const char* channelStateName() const = 0;

private:
    /// The edited clip's instrument id; false when there is none.
    bool editedInstrument(std::string* id) const;
};

/// A member of either family: the base's lists over the state `StateName`.
template <class Base, const char* StateName>
class qelChannelStateFunction final : public Base
{
public:
    using Base::Base;
    const char* channelStateName() const override { return StateName; }
};

namespace qel::Tactilink::ChannelState {
inline constexpr char Volume[] = "Volume";
inline constexpr char Pan[] = "Pan";
inline constexpr char GUIOpen[] = "GUIOpen";
inline constexpr char Mute[] = "Mute";
inline constexpr char Solo[] = "Solo";
} // namespace qel::Tactilink::ChannelState

using qelMixerChannelVolumeFunction = qelChannelStateFunction<qelMixerChannelControlBaseFunction, qel::Tactilink::ChannelState::Volume>;
using qelMixerChannelPanFunction = qelChannelStateFunction<qelMixerChannelControlBaseFunction, qel::Tactilink::ChannelState::Pan>;
using qelMixerChannelGUIOpenFunction = qelChannelStateFunction<qelMixerChannelControlBaseFunction, qel::Tactilink::ChannelState::GUIOpen>;
using qelMixerChannelMuteFunction = qelChannelStateFunction<qelMixerChannelControlBaseFunction, qel::Tactilink::ChannelState::Mute>;
using qelMixerChannelSoloFunction = qelChannelStateFunction<qelMixerChannelControlBaseFunction, qel::Tactilink::ChannelState::Solo>;
using qelCurrentInstrumentVolumeFunction = qelChannelStateFunction<qelSelectedMixerChannelBaseFunction, qel::Tactilink::ChannelState::Volume>;
using qelSelectedMixerChannelPanFunction = qelChannelStateFunction<qelSelectedMixerChannelBaseFunction, qel::Tactilink::ChannelState::Pan>;
using qelSelectedMixerChannelUIOpenFunction = qelChannelStateFunction<qelSelectedMixerChannelBaseFunction, qel::Tactilink::ChannelState::GUIOpen>;
using qelSelectedMixerChannelMuteFunction = qelChannelStateFunction<qelSelectedMixerChannelBaseFunction, qel::Tactilink::ChannelState::Mute>;
using qelSelectedMixerChannelSoloFunction = qelChannelStateFunction<qelSelectedMixerChannelBaseFunction, qel::Tactilink::ChannelState::Solo>;

/// "/Client/Mixer/Master/Volume".
class qelMasterVolumeFunction : public qelMidiControllerFunction
{
public:
    explicit qelMasterVolumeFunction(StateMap* map) : qelMidiControllerFunction(map, 1) {}
    Paths propertyPaths() const override;
    Paths namePaths() const override { return {}; }
    Paths textPaths() const override { return {}; }
};

/// "PlayCued" of the selected clip; empty while no selected clip is known.
class qelSelectedClipPlayCuedFunction : public qelMidiControllerFunction
{
public:
    explicit qelSelectedClipPlayCuedFunction(StateMap* map) : qelMidiControllerFunction(map, 1) {}
    Paths propertyPaths() const override;
    Paths namePaths() const override { return {}; }
    Paths textPaths() const override { return {}; }
};

/// The window's automatic drum-pad (note) mapping switch.
class qelAutomaticNoteMappingFunction : public qelMidiControllerFunction
{
public:
    explicit qelAutomaticNoteMappingFunction(StateMap* map) : qelMidiControllerFunction(map, 1) {}
    Paths propertyPaths() const override;
    Paths namePaths() const override { return {}; }
    Paths textPaths() const override { return {}; }
};
