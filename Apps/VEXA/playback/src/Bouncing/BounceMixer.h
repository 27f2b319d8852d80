#pragma once
// What an export by instrument needs of the mixer node: one channel heard
// alone while its stem renders, without touching the user's Mute and Solo.
// Those are states a session saves and whose change makes it modified; an
// export must leave both as they were, also when the user saves or quits
// while it runs. The mixer node implements it; tests supply their own.
// GUI thread.

#include <QString>

class BounceMixer
{
public:
    virtual ~BounceMixer();

    /// Only the listed channel `channel` (a name in /Client/Mixer/Channels)
    /// sounds, at its fader, pan and sends, whatever the user muted or
    /// soloed; every other channel that a solo would mute is silent. An
    /// empty name gives the user's mix back. No state changes.
    virtual void soundAlone(const QString& channel) = 0;
};
