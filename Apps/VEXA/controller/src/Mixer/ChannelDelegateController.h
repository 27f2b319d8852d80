#pragma once
// One aux send of a mixer channel: its level property ("AUX2-1", a
// normalised 0..1 shown as 0..100 %) and the route (ChannelDelegate) that
// carries the channel's output into the auxiliary channel. The channel
// controller owns it and hands it the channel's main gains whenever they or
// the level change; the send is post-fader and post-pan.
//
// GUI thread: the gains are single float stores that the audio thread reads
// in its next block (ChannelDelegate). The level is read from its property
// when the property changes (the owner calls readLevel), not at every
// applyGains: a fader or pan move re-applies every send of its channel, and
// reading the level's state each time took about a fifth of such a move.

#include "qelBase/Refcounted.h"

class ChannelDelegate;
class Property;

class ChannelDelegateController : public virtual qel::refcounted
{
public:
    /// Holds references to both.
    ChannelDelegateController(Property* level, ChannelDelegate* route);
    ~ChannelDelegateController() override;

    Property* property() const { return m_level.get(); }
    ChannelDelegate* delegate() const { return m_route.get(); }
    /// The send level, 0..1, as readLevel last read it.
    float level() const { return m_levelValue; }
    /// Reads the level from its property again; the owner calls it whenever
    /// the property changes, before it applies the gains.
    void readLevel();
    /// The route's gains: the channel's main gains times the level.
    void applyGains(float left, float right);

private:
    qel::refptr<Property> m_level;
    qel::refptr<ChannelDelegate> m_route;
    float m_levelValue = 0.0f;
};
