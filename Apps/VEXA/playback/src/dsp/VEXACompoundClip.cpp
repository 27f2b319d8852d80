/*
 * Hands each operation on a group of clips down to the clips inside it. A public operation starts
 * its walk at depth 1 in a matching private method, which goes through forEachChild, recurses into
 * children that are groups and makes the plain call on the others. Edits come in two halves: a
 * closure queued on the conductor changes the child itself, while the list is changed at once on
 * the calling side. The member set decides first whether an edit happens at all.
 */
#include "dsp/VEXACompoundClip.h"

#include "dsp/VEXAConductor.h"


VEXACompoundClip::VEXACompoundClip(VEXAConductor* conductor) : VEXAClip(conductor) {}

VEXACompoundClip::~VEXACompoundClip() = default;

template <class Visit>
void VEXACompoundClip::forEachChild(int depth, Visit&& visit)
{
    // The list is adopted all the same, as by any walk.
    const bool further = depth < kMostNesting;
    walkPublished(m_children.published(), [&visit, further, depth](const qel::refptr<VEXAClip>& child) {
        // A clip lying exactly kMostNesting deep is still visited by its parent, but its own
        // children are passed over here.
        if (further)
            visit(*child, depth + 1);
    });
}

void VEXACompoundClip::addMidiMessages(int, int, const qelMidiMessage*) {}

void VEXACompoundClip::renderRange(double from, double to, double blockOffset)
{
    renderRangeAt(from, to, blockOffset, 1);
}

// Clamps each child's span to the range, then shifts it into the child's beats. For a range of 2
// to 6 and a child at 4 with looped length 4, start is 4 and end is 6, so the child renders 0 to 2
// with blockOffset raised by 2.
void VEXACompoundClip::renderRangeAt(double from, double to, double blockOffset, int depth)
{
    // A muted group silences its children from frame 0 on every call instead of rendering them;
    // the base class still gets the range.
    if (mute()) {
        silenceAt(0, depth);
        VEXAClip::renderRange(from, to, blockOffset);
        return;
    }
    forEachChild(depth, [&](VEXAClip& child, int childDepth) {
        const double cs = child.position();
        const double ce = cs + child.loopedLength();
        const double start = std::max(from, std::min(cs, to));
        const double end = std::min(to, std::max(from, ce));
        // A child wholly outside has both ends clamped to the same bound, so exact comparison is
        // enough: one spanning 10 to 12 gives 6 and 6 for the range 2 to 6.
        if (start == end)
            return;
        // Calling the plain renderRange on a group would restart the depth at 1, and a cycle of
        // groups would never end.
        if (VEXACompoundClip* group = child.asCompound())
            group->renderRangeAt(start - cs, end - cs, blockOffset + (start - from), childDepth);
        else
            child.renderRange(start - cs, end - cs, blockOffset + (start - from));
    });
    VEXAClip::renderRange(from, to, blockOffset);
}

void VEXACompoundClip::silence(int frame)
{
    silenceAt(frame, 1);
}

void VEXACompoundClip::silenceAt(int frame, int depth)
{
    forEachChild(depth, [frame](VEXAClip& child, int childDepth) {
        if (VEXACompoundClip* group = child.asCompound())
            group->silenceAt(frame, childDepth);
        else
            child.silence(frame);
    });
}

void VEXACompoundClip::transportChanged(int flags, double value)
{
    transportChangedAt(flags, value, 1);
}

void VEXACompoundClip::transportChangedAt(int flags, double value, int depth)
{
    forEachChild(depth, [flags, value](VEXAClip& child, int childDepth) {
        if (VEXACompoundClip* group = child.asCompound())
            group->transportChangedAt(flags, value, childDepth);
        else
            child.transportChanged(flags, value);
    });
}

bool VEXACompoundClip::prepare(qvStreamInfo* info)
{
    prepareAt(info, 1);
    // The children's own results are dropped, so a child that fails to prepare does not show here.
    return true;
}

void VEXACompoundClip::prepareAt(qvStreamInfo* info, int depth)
{
    forEachChild(depth, [info](VEXAClip& child, int childDepth) {
        if (VEXACompoundClip* group = child.asCompound())
            group->prepareAt(info, childDepth);
        else
            child.prepare(info);
    });
}

void VEXACompoundClip::stopSounding()
{
    stopSoundingAt(1);
}

void VEXACompoundClip::stopSoundingAt(int depth)
{
    const auto stop = [](VEXAClip& child, int childDepth) {
        if (VEXACompoundClip* group = child.asCompound())
            group->stopSoundingAt(childDepth);
        else
            child.stopSounding();
    };
    // Walking the published list adopts it, which is the audio thread's part; other callers read
    // the GUI side's elements instead.
    if (conductor()->onAudioThread()) {
        forEachChild(depth, stop);
        return;
    }
    // Each child carries the stop to the audio thread itself.
    if (depth < kMostNesting)
        for (const auto& child : m_children.elements())
            stop(*child, depth + 1);
}

void VEXACompoundClip::setPlayPositionOffset(double beats)
{
    VEXAClip::setPlayPositionOffset(beats);
    parentOffsetChangedAt(1);
}

void VEXACompoundClip::parentOffsetChanged()
{
    parentOffsetChangedAt(1);
}

void VEXACompoundClip::parentOffsetChangedAt(int depth)
{
    forEachChild(depth, [](VEXAClip& child, int childDepth) {
        if (VEXACompoundClip* group = child.asCompound())
            group->parentOffsetChangedAt(childDepth);
        else
            child.parentOffsetChanged();
    });
}

void VEXACompoundClip::postAddChild(VEXAClip* child)
{
    // The insert is both test and record: a null or a clip already present leaves before anything
    // is posted.
    if (!child || !m_members.insert(child).second)
        return;
    qel::refptr<VEXAClip> held(child);
    qel::refptr<VEXACompoundClip> self(this);
    // Queued before the append, so the adoption is already waiting when the list first shows the
    // child. The captured references keep both clips alive until it runs.
    conductor()->postToAudioThread([self, held] { self->adoptChild(held); });
    m_children.append(held);
}

void VEXACompoundClip::postRemoveChild(VEXAClip* child)
{
    if (!child || m_members.erase(child) == 0)
        return;
    qel::refptr<VEXAClip> held(child);
    // Read now and carried along, because the member set belongs to the GUI thread and the closure
    // runs on the other.
    const bool wasLast = m_members.empty();
    qel::refptr<VEXACompoundClip> self(this);
    conductor()->postToAudioThread([self, held, wasLast] { self->releaseChild(held, wasLast); });
    m_children.remove(held);
}

void VEXACompoundClip::adoptChild(const qel::refptr<VEXAClip>& child)
{
    child->setParent(this);
    child->prepare(conductor()->getStreamInfo());
}

void VEXACompoundClip::releaseChild(const qel::refptr<VEXAClip>& child, bool wasLast)
{
    child->stopSounding();
    child->setParent(nullptr);
    // A compound clip that never started holds no play count: its stop
    // gives nothing back (see VEXAClip).
    if (wasLast)
        setPlayState(ClipPlayState::Stop, PlayStateChange::Direct);
}
