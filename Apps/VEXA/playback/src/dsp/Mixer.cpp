/*
 * Keeps the channels sorted into one list per type and runs every block-wide operation as the same
 * loop over those lists. Edits on the GUI thread change a list, or the inputs of the channels in
 * it; the audio thread goes through walk, which also settles whether channels new to it get
 * prepared. Index order is render order, since a channel reads what earlier types wrote in the
 * same block.
 */
#include "dsp/Mixer.h"

#include "dsp/VEXAConductor.h"
#include "dsp/ChannelList.h"
#include "dsp/MixerChannel.h"

#include <QDebug>

#include <unordered_set>

Mixer::Mixer(VEXAConductor* conductor) : m_conductor(conductor)
{
    for (auto& list : m_lists)
        list = std::make_unique<ChannelList>();
}

// Defined here because the header only forward-declares ChannelList, and unique_ptr needs the
// complete type to delete it.
Mixer::~Mixer() = default;

void Mixer::addChannel(MixerChannel* channel)
{
    if (!channel)
        return;
    const auto type = unsigned(channel->getType());
    // The cast turns a negative type into a huge number, so one comparison refuses both ends; 0 to
    // 3 pass.
    if (type >= unsigned(ChannelTypes)) {
        qWarning() << "Channel without a type was added to the mixer. Type:" << type;
        return;
    }
    // Before add, so that the request is already set when the audio thread first meets the
    // channel.
    channel->requestPrepare();
    m_lists[type]->add(channel);
}

void Mixer::addChannels(const std::vector<MixerChannel*>& channels)
{
    // Sorted first, so that five channels of two types cost two publishes, not five.
    std::vector<MixerChannel*> byType[ChannelTypes];
    for (MixerChannel* channel : channels) {
        if (!channel)
            continue;
        const auto type = unsigned(channel->getType());
        if (type >= unsigned(ChannelTypes)) {
            qWarning() << "Channel without a type was added to the mixer. Type:" << type;
            continue;
        }
        channel->requestPrepare();
        byType[type].push_back(channel);
    }
    for (int type = 0; type < ChannelTypes; ++type)
        m_lists[type]->add(byType[type]);
}

void Mixer::removeChannels(const std::vector<MixerChannel*>& channels)
{
    const std::unordered_set<MixerChannel*> gone(channels.begin(), channels.end());
    for (auto& list : m_lists)
        list->remove(gone);
}

void Mixer::removeInputs(const std::vector<ChannelDelegate*>& routes)
{
    const std::unordered_set<ChannelDelegate*> gone(routes.begin(), routes.end());
    for (auto& list : m_lists)
        for (const auto& channel : list->channels())
            channel->removeInputs(gone);
}

void Mixer::removeChannel(MixerChannel* channel)
{
    for (auto& list : m_lists)
        list->remove(channel);
}

void Mixer::removeInput(ChannelDelegate* route)
{
    for (auto& list : m_lists)
        for (const auto& channel : list->channels())
            if (channel->hasInput(route))
                channel->removeInput(route);
}

void Mixer::idle()
{
    for (auto& list : m_lists)
        list->idle();
}

void Mixer::adoptBetweenBlocks()
{
    for (auto& list : m_lists)
        list->walk(ChannelList::OnAdoption::PrepareNewChannels,
                   [](MixerChannel& channel) { channel.adoptBetweenBlocks(); });
}

int Mixer::listCopiesAlive() const
{
    int alive = 0;
    for (const auto& list : m_lists) {
        alive += list->copiesAlive();
        for (const auto& channel : list->channels())
            alive += channel->copiesAlive();
    }
    return alive;
}

bool Mixer::prepare(qvStreamInfo* info)
{
    // This pass prepares every channel itself, so taking a new list need not do so too.
    for (auto& list : m_lists)
        list->walk(ChannelList::OnAdoption::LeaveToThePass, [info](MixerChannel& channel) { channel.prepare(info); });
    return true;
}

void Mixer::transportChanged(int flags, double delta)
{
    for (auto& list : m_lists)
        list->walk(ChannelList::OnAdoption::PrepareNewChannels,
                   [flags, delta](MixerChannel& channel) { channel.transportChanged(flags, delta); });
}

void Mixer::process(int numInputs, float** inputs, int numOutputs, float** outputs, int frames,
                    unsigned* silentFlags, int offset)
{
    // The channels share silentFlags: an instrument peaking above AudibleLevel clears InputSilent,
    // and the AUX channels after it then mix their inputs instead of only snapping gains.
    for (auto& list : m_lists)
        list->walk(ChannelList::OnAdoption::PrepareNewChannels, [&](MixerChannel& channel) {
            channel.process(numInputs, inputs, numOutputs, outputs, frames, silentFlags, offset);
        });
}
