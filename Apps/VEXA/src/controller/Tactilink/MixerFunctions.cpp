/*
 * Builds state paths from the mixer's channel list and the clip states, reading those states
 * afresh on every call. The window functions filter the list through one shared walk and derive
 * both their value paths and their name paths from it; the selected-channel functions go from the
 * edited clip to its instrument and search for the channel carrying that. The remaining functions
 * read at most one state.
 */
#include "controller/Tactilink/MixerFunctions.h"

#include "controller/Tactilink/StatePaths.h"

namespace TactilinkPath = qel::Tactilink::StatePath;

std::vector<std::string> qelMixerChannelControlBaseFunction::windowChannels() const
{
    if (bankSize() <= 0)
        return {};
    // Positions count the channels other than "Preview"; 64-bit, so a
    // window near the top of the position range does not wrap.
    const int64_t first = bankPosition();
    const int64_t end = first + bankSize();
    std::vector<std::string> accepted;
    int64_t position = 0;
    walkList(TactilinkPath::MixerChannels, [&](std::string_view entry) {
        if (entry == TactilinkPath::Preview)
            return true;
        if (position >= first
            && acceptsChannel(QString::fromUtf8(entry.data(), static_cast<int>(entry.size()))))
            accepted.emplace_back(entry);
        // A refused channel is counted too. With position 8 and size 8 the walk skips places 0 to
        // 7 and returns false after place 15, when the count reaches 16.
        return ++position < end;
    });
    return accepted;
}

bool qelMixerChannelControlBaseFunction::acceptsChannel(const QString& channel) const
{
    return channel.contains(QLatin1Char('{'));
}

qelMidiControllerFunction::Paths qelMixerChannelControlBaseFunction::propertyPaths() const
{
    Paths paths;
    // The same walk as in namePaths, so entry i of both lists belongs to the same channel while
    // the states stay unchanged.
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
    // Checked before the preview: without an edited clip the result is one empty path even while
    // an instrument is previewed.
    if (!readString(TactilinkPath::EditClip, &clip))
        return {std::string()};
    std::string target;
    if (!stringAt(TactilinkPath::PreviewInstrumentXml).empty())
        target = TactilinkPath::Preview;
    else
        readString(TactilinkPath::ClipsPrefix + clip + "/InstrumentId", &target);
    // An empty target could otherwise equal the empty Instrument1 of a channel without an
    // instrument.
    if (target.empty())
        return {std::string()};
    std::string path;
    std::string found;
    // The first channel carrying the target ends the walk; without one, found stays empty and is
    // still returned as the single entry.
    walkList(TactilinkPath::MixerChannels, [&](std::string_view channel) {
        path.assign(TactilinkPath::MixerPrefix).append(channel).append("/Instrument1");
        if (!stringEquals(path, target))
            return true;
        found.assign(TactilinkPath::MixerPrefix).append(channel).append("/").append(channelStateName());
        return false;
    });
    return {found};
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
