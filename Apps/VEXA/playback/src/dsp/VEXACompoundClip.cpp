#include "dsp/VEXACompoundClip.h"

#include "dsp/VEXAConductor.h"


VEXACompoundClip::VEXACompoundClip(VEXAConductor* conductor) : VEXAClip(conductor) {}

VEXACompoundClip::~VEXACompoundClip() = default;

template <class Visit>
void VEXACompoundClip::forEachChild(Visit&& visit)
{
    walkPublished(m_children.published(), [&visit](const qel::refptr<VEXAClip>& child) { visit(*child); });
}

void VEXACompoundClip::addMidiMessages(int, int, const qelMidiMessage*) {}

void VEXACompoundClip::renderRange(double from, double to, double blockOffset)
{
    if (mute()) {
        silence(0);
        VEXAClip::renderRange(from, to, blockOffset);
        return;
    }
    forEachChild([&](VEXAClip& child) {
        const double cs = child.position();
        const double ce = cs + child.loopedLength();
        const double start = std::max(from, std::min(cs, to));
        const double end = std::min(to, std::max(from, ce));
        if (start != end)
            child.renderRange(start - cs, end - cs, blockOffset + (start - from));
    });
    VEXAClip::renderRange(from, to, blockOffset);
}

void VEXACompoundClip::silence(int frame)
{
    forEachChild([frame](VEXAClip& child) { child.silence(frame); });
}

void VEXACompoundClip::transportChanged(int flags, double value)
{
    forEachChild([flags, value](VEXAClip& child) { child.transportChanged(flags, value); });
}

bool VEXACompoundClip::prepare(qvStreamInfo* info)
{
    forEachChild([info](VEXAClip& child) { child.prepare(info); });
    return true;
}

void VEXACompoundClip::stopSounding()
{
    if (conductor()->onAudioThread()) {
        forEachChild([](VEXAClip& child) { child.stopSounding(); });
        return;
    }
    // Each child carries the stop to the audio thread itself.
    for (const auto& child : m_children.elements())
        child->stopSounding();
}

void VEXACompoundClip::setPlayPositionOffset(double beats)
{
    VEXAClip::setPlayPositionOffset(beats);
    forEachChild([](VEXAClip& child) { child.parentOffsetChanged(); });
}

void VEXACompoundClip::parentOffsetChanged()
{
    forEachChild([](VEXAClip& child) { child.parentOffsetChanged(); });
}

void VEXACompoundClip::postAddChild(VEXAClip* child)
{
    if (!child || !m_members.insert(child).second)
        return;
    qel::refptr<VEXAClip> held(child);
    qel::refptr<VEXACompoundClip> self(this);
    conductor()->postToAudioThread([self, held] { self->adoptChild(held); });
    m_children.append(held);
}

void VEXACompoundClip::postRemoveChild(VEXAClip* child)
{
    if (!child || m_members.erase(child) == 0)
        return;
    qel::refptr<VEXAClip> held(child);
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
