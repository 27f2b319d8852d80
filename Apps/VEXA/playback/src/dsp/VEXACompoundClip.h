#pragma once
// A clip that contains clips: each child sits at its position inside the
// compound clip and plays for its looped length; a rendered range is passed
// on to the children it overlaps, in their own beats. Children render only
// through renderRange: their own play state is not used while they are
// children.
//
// The child list: the GUI thread edits the list and publishes it to the
// audio thread (GrowingPublishedList.h: a child added costs the same
// whatever the number of children, so a group of many clips opens in time
// proportional to its size), and posts the rest of the change (the parent
// link, preparing, stopping) to the audio thread. A child therefore stays
// alive while any list or posted change holds it, and its last reference
// never drops on the audio thread.
//
// Every walk down the children (rendering, silence, transport changes,
// preparing, stopping, offset changes) goes kMostNesting clips deep at most,
// counted from the clip it starts at (see VEXAClip): as deep as any tree of
// clips, so a tree plays whole, while a chain that went round ends there.
// Each level passes its depth on (no allocation, no lock).
//
// Threads: postAddChild, postRemoveChild and children on the GUI thread;
// rendering and the other clip operations on the audio thread (stopSounding
// from either).

#include "handover/GrowingPublishedList.h"
#include "dsp/VEXAClip.h"

#include <unordered_set>
#include <vector>

// Final: a walk down calls the depth-taking operations of the groups it
// meets directly, which an override of the plain ones would not see.
class VEXACompoundClip final : public VEXAClip
{
public:
    using Children = std::vector<qel::refptr<VEXAClip>>;

    explicit VEXACompoundClip(VEXAConductor* conductor);
    ~VEXACompoundClip() override;

    VEXACompoundClip* asCompound() override { return this; }
    void addMidiMessages(int ignored, int count, const qelMidiMessage* messages) override;
    void renderRange(double from, double to, double blockOffset) override;
    void silence(int frame) override;
    void transportChanged(int flags, double value) override;
    bool prepare(qvStreamInfo* info) override;
    void stopSounding() override;
    void setPlayPositionOffset(double beats) override;
    void parentOffsetChanged() override;

    /// GUI thread: adds `child` (once) from the next block on, with this
    /// clip as its parent.
    void postAddChild(VEXAClip* child);
    /// GUI thread: removes `child` from the next block on; it stops sounding
    /// and loses its parent. Removing the last child stops this clip.
    void postRemoveChild(VEXAClip* child);
    /// GUI thread.
    const Children& children() const { return m_children.elements(); }

private:
    /// Audio thread: the parts of an edit that touch the clips.
    void adoptChild(const qel::refptr<VEXAClip>& child);
    void releaseChild(const qel::refptr<VEXAClip>& child, bool wasLast);
    /// Audio thread: visit(child, childDepth) for each child of this clip,
    /// which lies `depth` deep on the walk, unless the children would lie
    /// deeper than kMostNesting.
    template <class Visit>
    void forEachChild(int depth, Visit&& visit);

    // The walks down, from this clip lying `depth` deep on them (the public
    // operations start them at 1).
    void renderRangeAt(double from, double to, double blockOffset, int depth);
    void silenceAt(int frame, int depth);
    void transportChangedAt(int flags, double value, int depth);
    void prepareAt(qvStreamInfo* info, int depth);
    void stopSoundingAt(int depth);
    void parentOffsetChangedAt(int depth);

    GrowingPublishedList<qel::refptr<VEXAClip>> m_children;
    /// The children, for the test of membership.
    std::unordered_set<const VEXAClip*> m_members;
};
