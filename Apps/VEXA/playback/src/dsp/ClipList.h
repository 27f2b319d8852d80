#pragma once
// The clips of the song arranger that are cued or playing (the song list),
// or being previewed (PreviewClipList). The GUI thread edits its own list
// and publishes a copy (PublishedCopy.h) that the audio thread walks; a copy
// is freed on the GUI thread once the audio thread has taken a later one, so
// a clip's last reference never drops on the audio thread.
//
// Membership: add cues a clip ("Play cued") and appends it; the play-state
// machine starts it; stopClip (audio thread) stops it; the clip's own
// processing brings it to "Stop"; the next idle pass drops it. The audio
// thread never changes the list itself.
//
// Stopping a clip that has not started yet (cued, or pending before its
// start point) ends it at once: it has rendered nothing, so there is
// nothing to play out until the next bar line.
//
// Threads: add, addAll, idle and clips on the GUI thread; process,
// transportChanged, stopClip and stopAll on the audio thread (posted there
// by the song arranger). Nothing on the audio thread allocates or frees.

#include "handover/PublishedCopy.h"
#include "dsp/VEXAClip.h"

#include "qelBase/Refcounted.h"

#include <unordered_set>
#include <vector>

class ClipList : public virtual qel::refcounted
{
public:
    using Clips = std::vector<qel::refptr<VEXAClip>>;

    /// GUI thread. Publishes the empty list.
    ClipList();
    /// No audio running.
    ~ClipList() override;

    // -- GUI thread -------------------------------------------------------------

    /// Cues `clip` and appends it; nothing when it is in the list already.
    virtual void add(VEXAClip* clip);
    /// add for each clip, with one publish at the end (none when nothing was
    /// added).
    virtual void addAll(const Clips& clips);
    /// Drops every clip in "Stop", publishing once when any went, and frees
    /// the copies the audio thread has left.
    void idle();
    const Clips& clips() const { return m_clips; }
    /// Looked up, not searched: a song of many clips cues and removes each.
    bool contains(const VEXAClip* clip) const;

    // -- Audio thread -----------------------------------------------------------

    /// Each clip's process, in order. Each gets the same copy of *flags;
    /// what clips write there is discarded.
    void process(int numInputs, float** inputs, int numOutputs, float** outputs, int frames, unsigned* flags,
                 int offset);
    void transportChanged(int flags, double delta);
    /// Stops the first entry that is `clip` and is cued or playing:
    /// "Stop immediately" or "Stop pending" for a playing clip, "Stop" for
    /// one that has not started.
    virtual void stopClip(const qel::refptr<VEXAClip>& clip, bool immediately);
    /// stopClip for each clip, in order.
    void stopAll(bool immediately);

private:
    /// Appends without publishing; false when the clip is in the list.
    bool append(VEXAClip* clip);

    Clips m_clips;
    /// The clips m_clips holds.
    std::unordered_set<const VEXAClip*> m_members;
    PublishedCopy<Clips> m_published;
};

/// The clips the user auditions on their own. A preview stop also switches
/// the controller's "Preview" off (on the GUI thread, in the conductor's
/// next idle pass, or in the controller's next look at its clip when the
/// idle queue was full), and an immediate one stops and silences the clip
/// whatever its state.
class PreviewClipList : public ClipList
{
public:
    void stopClip(const qel::refptr<VEXAClip>& clip, bool immediately) override;
};
