#include "dsp/ClipList.h"

#include "dsp/ClipControllerFace.h"
#include "dsp/VEXAConductor.h"

#include <algorithm>

ClipList::ClipList()
{
    publishCopy(m_published, m_clips);
}

ClipList::~ClipList()
{
    m_published.clear();
}

bool ClipList::contains(const VEXAClip* clip) const
{
    return m_members.count(clip) != 0;
}

bool ClipList::append(VEXAClip* clip)
{
    if (!clip || contains(clip))
        return false;
    clip->setPlayState(ClipPlayState::PlayCued, PlayStateChange::Direct);
    m_clips.emplace_back(clip);
    m_members.insert(clip);
    return true;
}

void ClipList::add(VEXAClip* clip)
{
    if (append(clip))
        publishCopy(m_published, m_clips);
}

void ClipList::addAll(const Clips& clips)
{
    bool added = false;
    for (const auto& clip : clips)
        added = append(clip.get()) || added;
    if (added)
        publishCopy(m_published, m_clips);
}

void ClipList::idle()
{
    // The predicate sees each clip once, in order.
    const auto stopped = std::remove_if(m_clips.begin(), m_clips.end(), [this](const qel::refptr<VEXAClip>& clip) {
        if (clip->getPlayState() != ClipPlayState::Stop)
            return false;
        m_members.erase(clip.get());
        return true;
    });
    if (stopped != m_clips.end()) {
        m_clips.erase(stopped, m_clips.end());
        publishCopy(m_published, m_clips);
    }
    m_published.reclaim();
}

void ClipList::process(int numInputs, float** inputs, int numOutputs, float** outputs, int frames,
                       unsigned* flags, int)
{
    unsigned clipFlags = *flags;
    walkPublished(m_published, [&](const qel::refptr<VEXAClip>& clip) {
        clip->process(numInputs, inputs, numOutputs, outputs, frames, &clipFlags, 0);
    });
}

void ClipList::transportChanged(int flags, double delta)
{
    walkPublished(m_published, [&](const qel::refptr<VEXAClip>& clip) { clip->transportChanged(flags, delta); });
}

void ClipList::stopClip(const qel::refptr<VEXAClip>& clip, bool immediately)
{
    bool done = false;
    walkPublished(m_published, [&](const qel::refptr<VEXAClip>& entry) {
        if (done || entry != clip)
            return;
        switch (entry->getPlayState()) {
        case ClipPlayState::PlayCued:
        case ClipPlayState::PlayPending:
            entry->setPlayState(ClipPlayState::Stop, PlayStateChange::Direct);
            done = true;
            break;
        case ClipPlayState::Play:
            entry->setPlayState(immediately ? ClipPlayState::StopImmediately : ClipPlayState::StopPending,
                                PlayStateChange::Direct);
            done = true;
            break;
        default:
            break;
        }
    });
}

void ClipList::stopAll(bool immediately)
{
    walkPublished(m_published, [&](const qel::refptr<VEXAClip>& clip) { stopClip(clip, immediately); });
}

void PreviewClipList::stopClip(const qel::refptr<VEXAClip>& clip, bool immediately)
{
    // The controller belongs to the GUI thread. Taking a reference to it
    // here could make this thread drop its last one, so its "Preview" is
    // switched off in the next idle pass, through a weak reference. The
    // mark on the clip carries the stop: should the idle queue be full, the
    // controller's next look at its clip (every idle pass) still finds it.
    clip->endPreview();
    clip->conductor()->postToIdle([controller = clip->controllerLink(), ended = clip] {
        if (const qel::refptr<ClipControllerFace> held = controller.lock())
            if (ended->takePreviewEnded())
                held->setPreview(false);
    });
    ClipList::stopClip(clip, immediately);
    if (immediately) {
        clip->setPlayState(ClipPlayState::Stop, PlayStateChange::Direct);
        clip->silence(0);
    }
}
