#pragma once
// What an audio clip needs of the session's audio sources: the nodes below
// "/Client/SessionFileManager/Audio", each named by its id, each owning one
// playable source and counting the clips that use it. The session's file
// manager answers for them; a clip reaches it only through this interface,
// so the clip neither knows nor twins how sources are kept.
//
// GUI thread.

#include "qelBase/Refcounted.h"

#include <QString>

class AudioSource;

class AudioSourceProvider
{
public:
    /// The playable source of the node `id`, counting the caller as one more
    /// user of that node; null when there is no such node (nothing counted).
    virtual qel::refptr<AudioSource> audioSource(const QString& id) = 0;
    /// The caller gives up one use of the node `id`; the node goes with its
    /// last user. Nothing for an id without node.
    virtual void releaseAudioSource(const QString& id) = 0;
    /// The stretch in force for the node `id` (stretched length over
    /// original length); 1 when it plays unstretched or does not exist.
    /// Clips rescale by the new over the old value, so a change they hear
    /// twice, or a relative ratio that repeats, scales them exactly once.
    virtual double stretchRatioInForce(const QString& id) const = 0;

protected:
    ~AudioSourceProvider() = default;
};
