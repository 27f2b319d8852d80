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
// Threads: postAddChild, postRemoveChild and children on the GUI thread;
// rendering and the other clip operations on the audio thread (stopSounding
// from either).

#include "handover/GrowingPublishedList.h"
#include "dsp/VEXAClip.h"

#include <unordered_set>
#include <vector>

class VEXACompoundClip : public VEXAClip
{
public:
    using Children = std::vector<qel::refptr<VEXAClip>>;

    explicit VEXACompoundClip(VEXAConductor* conductor);
    ~VEXACompoundClip() override;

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
    template <class Visit>
    void forEachChild(Visit&& visit);

    GrowingPublishedList<qel::refptr<VEXAClip>> m_children;
    /// The children, for the test of membership.
    std::unordered_set<const VEXAClip*> m_members;
};
