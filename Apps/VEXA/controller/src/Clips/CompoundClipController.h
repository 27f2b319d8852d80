#pragma once
// A group clip: it plays other clips of the arranger, its children, as one
// clip that moves and loops as a whole. A clip becomes a child when its
// "ParentID" names the group (ClipController's parent change calls
// addChildClip on the new group and removeChildClip on the old one).
//
// The group clip kinds ("MultiClip", "SongClip", the merger) implement the
// membership; the base names what the clip nodes and the arranger need of
// every group.
//
// GUI thread.

#include "Clips/ClipController.h"

#include <vector>

class CompoundClipController : public ClipController
{
public:
    using ClipController::ClipController;

    /// Makes `child` a member; a member is not added twice.
    virtual void addChildClip(ClipController* child) = 0;
    /// Ends the membership of `child`; nothing for a clip that is none.
    virtual void removeChildClip(ClipController* child) = 0;
    virtual bool containsChild(const ClipController* child) const = 0;
    /// The members in the order they joined.
    virtual std::vector<qel::refptr<ClipController>> childClips() const = 0;
};
