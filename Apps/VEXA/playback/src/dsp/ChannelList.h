#pragma once
// One of the mixer's four channel lists, one per channel type: the GUI
// thread's list in insertion order and the copies of it published to the
// audio thread (PublishedCopy.h). A channel removed from the GUI thread's
// list is released on the GUI thread once the audio thread has taken a
// later copy: by the next edit of the list or by the next idle pass.

#include "dsp/MixerChannel.h"
#include "handover/PublishedCopy.h"

#include "qelBase/Refcounted.h"

#include <unordered_set>
#include <vector>

class ChannelList
{
public:
    using Channels = std::vector<qel::refptr<MixerChannel>>;

    /// What a reader pass does with channels that asked to be prepared
    /// (MixerChannel::requestPrepare) when it adopts the copy holding them.
    enum class OnAdoption {
        /// Prepare them with the conductor's stream information, so that a
        /// new channel is prepared before its first block.
        PrepareNewChannels,
        /// Nothing: the pass prepares every channel itself.
        LeaveToThePass,
    };

    /// GUI thread. Publishes the empty list.
    ChannelList();
    /// GUI thread, no audio running.
    ~ChannelList();
    ChannelList(const ChannelList&) = delete;
    ChannelList& operator=(const ChannelList&) = delete;

    // -- GUI thread -------------------------------------------------------------

    /// Appends `channel` and publishes.
    void add(MixerChannel* channel);
    /// Appends each and publishes once.
    void add(const std::vector<MixerChannel*>& channels);
    /// Removes the first entry equal to `channel` and publishes; nothing when
    /// it is not in the list.
    void remove(MixerChannel* channel);
    /// remove for each, published once when any left.
    void remove(const std::unordered_set<MixerChannel*>& channels);
    /// Every channel's idle, in order; then frees the copies the audio thread
    /// has left, and with them the last references to removed channels.
    void idle();
    const Channels& channels() const { return m_channels; }
    /// Published copies not freed yet, the newest included.
    int copiesAlive() const { return m_published.listsAlive(); }

    // -- Audio thread -----------------------------------------------------------

    /// One reader pass: visit(channel) for each channel of the newest copy,
    /// in order.
    template <class Visit>
    void walk(OnAdoption onAdoption, Visit&& visit)
    {
        walkPublished(
            m_published,
            [onAdoption](const Channels& adopted) {
                if (onAdoption == OnAdoption::PrepareNewChannels)
                    for (const auto& channel : adopted)
                        channel->prepareIfRequested();
            },
            [&visit](const qel::refptr<MixerChannel>& channel) { visit(*channel); });
    }

private:
    Channels m_channels;
    PublishedCopy<Channels> m_published;
};
