#include "controller/Tactilink/MixerFunctions.h"

#include "controller/Tactilink/StatePaths.h"

#include <algorithm>

namespace TactilinkPath = qel::Tactilink::StatePath;

std::vector<std::string> qelMixerChannelControlBaseFunction::windowChannels() const
{
    std::vector<std::string> entries;
    if (!readList(TactilinkPath::MixerChannels, &entries))
        return {};
    entries.erase(std::remove(entries.begin(), entries.end(), TactilinkPath::Preview), entries.end());
    std::vector<std::string> accepted;
    // 64-bit: a window near the top of the position range must not wrap.
    const int64_t end = std::min<int64_t>(int64_t(bankPosition()) + bankSize(), int64_t(entries.size()));
    for (int64_t i = std::max<int64_t>(bankPosition(), 0); i < end; ++i)
        if (acceptsChannel(QString::fromStdString(entries[size_t(i)])))
            accepted.push_back(entries[size_t(i)]);
    return accepted;
}

bool qelMixerChannelControlBaseFunction::acceptsChannel(const QString& channel) const
{
    return channel.contains(QLatin1Char('{'));
}

qelMidiControllerFunction::Paths qelMixerChannelControlBaseFunction::propertyPaths() const
{
    Paths paths;
    for (const std::string& channel : windowChannels())
        paths.push_back(TactilinkPath::MixerPrefix + channel + '/' + channelStateName());
    return paths;
}

qelMidiControllerFunction::Paths qelMixerChannelControlBaseFunction::namePaths() const
{
    Paths paths;
    for (const std::string& channel : windowChannels())
        paths.push_back(TactilinkPath::InstrumentsPrefix
                        + stringAt(TactilinkPath::MixerPrefix + channel + "/Instrument1") + "/DisplayName");
    return paths;
}

bool qelSelectedMixerChannelBaseFunction::editedInstrument(std::string* id) const
{
    std::string clip;
    return readString(TactilinkPath::EditClip, &clip)
           && readString(TactilinkPath::ClipsPrefix + clip + "/InstrumentId", id);
}

qelMidiControllerFunction::Paths qelSelectedMixerChannelBaseFunction::propertyPaths() const
{
    std::string clip;
    if (!readString(TactilinkPath::EditClip, &clip))
        return {std::string()};
    std::string target;
    if (!stringAt(TactilinkPath::PreviewInstrumentXml).empty())
        target = TactilinkPath::Preview;
    else
        readString(TactilinkPath::ClipsPrefix + clip + "/InstrumentId", &target);
    std::vector<std::string> channels;
    if (target.empty() || !readList(TactilinkPath::MixerChannels, &channels))
        return {std::string()};
    for (const std::string& channel : channels) {
        std::string instrument;
        if (readString(TactilinkPath::MixerPrefix + channel + "/Instrument1", &instrument) && instrument == target)
            return {TactilinkPath::MixerPrefix + channel + '/' + channelStateName()};
    }
    return {std::string()};
}

qelMidiControllerFunction::Paths qelSelectedMixerChannelBaseFunction::namePaths() const
{
    std::string instrument;
    if (!editedInstrument(&instrument))
        return {std::string()};
    return {TactilinkPath::InstrumentsPrefix + instrument + "/DisplayName"};
}

qelMidiControllerFunction::Paths qelMasterVolumeFunction::propertyPaths() const
{
    return {TactilinkPath::MasterVolume};
}

qelMidiControllerFunction::Paths qelSelectedClipPlayCuedFunction::propertyPaths() const
{
    std::string clip;
    if (!readString(TactilinkPath::SelectedClip, &clip))
        return {std::string()};
    return {TactilinkPath::ClipsPrefix + clip + "/PlayCued"};
}

qelMidiControllerFunction::Paths qelAutomaticNoteMappingFunction::propertyPaths() const
{
    return {TactilinkPath::AutomaticDrumPadMapping};
}
