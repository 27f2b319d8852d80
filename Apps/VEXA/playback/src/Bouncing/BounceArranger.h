#pragma once
// What a bounce needs of the song-arranger controller: stopping every clip at
// the loop end and the silence of the block just rendered, both from the
// bounce thread, and before it starts, whether every instrument is ready.
// The song-arranger controller implements it; tests supply their own over a
// SongArranger.

#include "qelBase/Refcounted.h"

#include <QString>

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
};
