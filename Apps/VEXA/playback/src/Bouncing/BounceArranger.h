#pragma once
// What a bounce needs of the song-arranger controller: stopping every clip at
// the loop end and the silence of the block just rendered, both from the
// bounce thread, and before it starts, whether every instrument is ready,
// which clips make the song and that they play from their starts.
// The song-arranger controller implements it; tests supply their own over a
// SongArranger.

#include "qelBase/Refcounted.h"

#include <QString>
#include <QStringList>

class BounceArranger : public virtual qel::refcounted
{
public:
    ~BounceArranger() override;

    /// Any thread (the bounce thread at the loop end): stops every clip and
    /// fires the arranger's StopAll trigger.
    virtual void stopAll() = 0;
    /// Any thread: whether the last rendered block was silent.
    virtual bool isSilent() const = 0;
    /// GUI thread: the name of an instrument that is not ready to sound yet
    /// (vexaDSP::isReady), empty when every one is. The base: empty.
    virtual QString instrumentNotReady() const;
    /// GUI thread: the ids of the clips that make the song, what plays when
    /// the whole arrangement plays: every clip outside a group but the
    /// preview clip, in the arrangement's order. The base: none.
    virtual QStringList songClips() const;
    /// GUI thread: whether any of `clips`, or of the clips inside them at
    /// any depth, plays the instrument `instrument` (an id, as a mixer
    /// channel's "Instrument1" names it). The base: true (it cannot tell).
    virtual bool clipsPlayInstrument(const QStringList& clips, const QString& instrument) const;
    /// GUI thread: with `fromStart`, `clips` play from their starts
    /// whatever their "PlayPositionOffset" (where the user put the
    /// now-line: a state a session saves and undo records, which therefore
    /// never changes): each engine clip is handed offset 0 directly.
    /// Without, each engine clip gets its state's offset back. The base does
    /// nothing.
    virtual void playFromStart(const QStringList& clips, bool fromStart);
};
