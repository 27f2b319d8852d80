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
