/*
 * Each edit changes the GUI thread's own vector first and then publishes one copy of the whole
 * list, so the audio thread never walks a half-edited one. An edit that changes nothing returns
 * before publishing.
 */
#include "dsp/ChannelList.h"

#include <algorithm>

ChannelList::ChannelList()
{
    publishCopy(m_published, m_channels);
}

ChannelList::~ChannelList() = default;

void ChannelList::add(MixerChannel* channel)
{
    m_channels.emplace_back(channel);
    publishCopy(m_published, m_channels);
}

void ChannelList::add(const std::vector<MixerChannel*>& channels)
{
    if (channels.empty())
        return;
    for (MixerChannel* channel : channels)
        m_channels.emplace_back(channel);
    publishCopy(m_published, m_channels);
}

void ChannelList::remove(const std::unordered_set<MixerChannel*>& channels)
{
    // As remove for each: the first entry of each channel goes.
    std::unordered_set<MixerChannel*> taken;
    // The insert succeeds only on a channel's first match, so later duplicates stay, and the order
    // of the rest is kept: removing {A} from A, B, A leaves B, A.
    const auto kept = std::remove_if(m_channels.begin(), m_channels.end(), [&](const qel::refptr<MixerChannel>& c) {
        return channels.count(c.get()) > 0 && taken.insert(c.get()).second;
    });
    if (kept == m_channels.end())
        return;
    m_channels.erase(kept, m_channels.end());
    publishCopy(m_published, m_channels);
}

void ChannelList::remove(MixerChannel* channel)
{
    const auto it = std::find(m_channels.begin(), m_channels.end(), channel);
    if (it == m_channels.end())
        return;
    m_channels.erase(it);
    publishCopy(m_published, m_channels);
}

void ChannelList::idle()
{
    for (const auto& channel : m_channels)
        channel->idle();
    m_published.reclaim();
}
