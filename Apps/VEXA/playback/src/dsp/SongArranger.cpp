/*
 * Drives each audio block through the preview clips, the song clips and then the mixer, while the
 * GUI thread changes what plays. GUI calls edit m_clips and its index map directly, but a stop is
 * posted to the audio thread with counted references to what it touches. Returning from previews
 * to the song takes both threads: resetPreview posts the stop, the audio thread raises a flag, and
 * a later idle refills the song list from m_clips. Live MIDI reaches one listener clip through an
 * atomic pointer guarded by a reader count.
 */
#include "dsp/SongArranger.h"

#include "dsp/VEXAConductor.h"
#include "dsp/ClipControllerFace.h"
#include "dsp/ClipList.h"
#include "dsp/Mixer.h"
#include "dsp/VEXAClip.h"

#include <algorithm>
#include <thread>

namespace {

/// Bit 0 of the mixer's flag word: every channel stayed silent.
constexpr unsigned ArrangerSilentBit = 1u;

} // namespace


SongArranger::SongArranger(VEXAConductor* conductor, Mixer* mixer)
    : m_mixer(mixer), m_conductor(conductor), m_songList(new ClipList), m_previewList(new PreviewClipList)
{
}

SongArranger::~SongArranger()
{
    m_clips.clear();
    m_previewList = nullptr;
    m_songList = nullptr;
    m_conductor = nullptr;
    m_mixer = nullptr;
    // The listener is a raw pointer with a hand-counted reference, so clearing it needs an
    // explicit release.
    if (VEXAClip* listener = m_listener.exchange(nullptr))
        listener->release();
}

ClipList& SongArranger::songList() const
{
    return *m_songList;
}

PreviewClipList& SongArranger::previewList() const
{
    return *m_previewList;
}

// -- Audio thread -----------------------------------------------------------------

bool SongArranger::process(qelAudioDevice*, int numInputs, float** inputs, int numOutputs, float** outputs, int frames)
{
    // Both lists hear of a transport change before they process this block.
    if (m_conductor->hasTransportChanged()) {
        const int flags = int(m_conductor->getTransportFlags());
        const double delta = m_conductor->getRelocationDelta();
        m_previewList->transportChanged(flags, delta);
        m_songList->transportChanged(flags, delta);
    }
    unsigned flags = 0;
    m_previewList->process(numInputs, inputs, numOutputs, outputs, frames, &flags, 0);
    m_songList->process(numInputs, inputs, numOutputs, outputs, frames, &flags, 0);
    // Whatever the two lists left in the word is discarded; the block counts as silent only if the
    // mixer leaves this bit set.
    flags = ArrangerSilentBit;
    m_mixer->process(numInputs, inputs, numOutputs, outputs, frames, &flags, 0);
    const bool silent = (flags & ArrangerSilentBit) != 0;
    m_silent.store(silent, std::memory_order_release);
    return silent;
}

void SongArranger::stopAll(bool immediately)
{
    m_previewList->stopAll(immediately);
    m_songList->stopAll(immediately);
}

// -- MIDI input thread ------------------------------------------------------------

void SongArranger::notifyListener(qelMidiInDevice*, int count, const qelMidiMessage* messages)
{
    // Announce, then read: setListener cannot release a clip read here
    // before this reader has its own reference (see the header).
    m_listenerReaders.fetch_add(1, std::memory_order_seq_cst);
    qel::refptr<VEXAClip> listener(m_listener.load(std::memory_order_seq_cst));
    // Leaving the count before the messages are delivered means setListener waits only for the
    // pointer read, not for addMidiMessages.
    m_listenerReaders.fetch_sub(1, std::memory_order_seq_cst);
    if (listener)
        listener->addMidiMessages(0, count, messages);
}

// -- GUI thread -------------------------------------------------------------------

void SongArranger::idle()
{
    m_mixer->idle();
    m_previewList->idle();
    m_songList->idle();
    if (m_resetPending && m_previewsStopped.exchange(false, std::memory_order_acq_rel)) {
        // Every preview is in "Stop" now and went with the idle pass above.
        m_resetPending = false;
        // Gaps are closed first, or addAll would be handed the null entries that removeClip
        // leaves.
        compactClips();
        m_songList->addAll(m_clips);
    }
}

void SongArranger::addClip(VEXAClip* clip, bool addToSong)
{
    // The stored index is the place emplace_back fills next. A clip already in the map fails the
    // insert, so a duplicate is not added to the song list either.
    if (!clip || !m_clipEntries.try_emplace(clip, m_clips.size()).second)
        return;
    m_clips.emplace_back(clip);
    if (addToSong)
        m_songList->add(clip);
}

void SongArranger::addToSongList(VEXAClip* clip)
{
    m_songList->add(clip);
}

void SongArranger::removeClip(VEXAClip* clip)
{
    // Clearing the entry below may drop the last other reference, yet the clip is still looked up
    // and posted afterwards.
    qel::refptr<VEXAClip> held(clip);
    const auto entry = m_clipEntries.find(clip);
    if (entry != m_clipEntries.end()) {
        m_clips[entry->second].reset();
        m_clipEntries.erase(entry);
        // Closed up once half are gone: a song closing removes every clip.
        if ((m_clips.size() - m_clipEntries.size()) * 2 > m_clips.size())
            compactClips();
    }
    if (m_songList->contains(clip))
        postRemoveClip(held, false);
}

void SongArranger::compactClips()
{
    // A gap has a vector entry but no map entry, so equal sizes mean there are none.
    if (m_clips.size() == m_clipEntries.size())
        return;
    // Only the entries from the first gap on move: a closing song's clips
    // go last first, leaving their gaps at the end.
    m_clipEntriesVisited += m_clips.size();
    const auto first = std::find(m_clips.begin(), m_clips.end(), nullptr);
    // For [A, null, B, C] this is 1: A keeps index 0, while B and C are re-entered as 1 and 2.
    const size_t from = size_t(first - m_clips.begin());
    m_clips.erase(std::remove(first, m_clips.end(), nullptr), m_clips.end());
    for (size_t i = from; i < m_clips.size(); ++i)
        m_clipEntries[m_clips[i].get()] = i;
}

void SongArranger::postRemoveClip(const qel::refptr<VEXAClip>& clip, bool immediately)
{
    // The closure carries its own references, so the list and the clip live until the stop has
    // run, even if m_clips has let the clip go.
    qel::refptr<ClipList> list = m_songList;
    qel::refptr<VEXAClip> held = clip;
    m_conductor->postToAudioThread([list, held, immediately] { list->stopClip(held, immediately); });
}

void SongArranger::removeAllClips()
{
    // Closing gaps keeps null out of the copy, whose entries are dereferenced below. The clips
    // stay in m_clips; they are only told to stop.
    compactClips();
    const std::vector<qel::refptr<VEXAClip>> clips = m_clips;
    for (const auto& clip : clips) {
        postRemoveClip(clip, false);
        if (const qel::refptr<ClipControllerFace> controller = clip->controller())
            controller->setPlayCued(false);
    }
}

void SongArranger::postStopAll(bool immediately)
{
    qel::refptr<SongArranger> self(this);
    m_conductor->postToAudioThread([self, immediately] { self->stopAll(immediately); });
}

void SongArranger::setClipPreview(VEXAClip* clip, bool on)
{
    if (!clip)
        return;
    if (on) {
        // A preview is refused while the song list holds any clip, and the controller's preview
        // state is set back to off.
        if (!m_songList->clips().empty()) {
            if (const qel::refptr<ClipControllerFace> controller = clip->controller())
                controller->setPreview(false);
            return;
        }
        m_previewList->add(clip);
        return;
    }
    if (!m_previewList->contains(clip))
        return;
    qel::refptr<PreviewClipList> list = m_previewList;
    qel::refptr<VEXAClip> held(clip);
    m_conductor->postToAudioThread([list, held] { list->stopClip(held, false); });
}

void SongArranger::resetPreview()
{
    qel::refptr<SongArranger> self(this);
    m_resetPending = true;
    m_conductor->postToAudioThread([self] {
        self->m_previewList->stopAll(true);
        // Raised only after the stop, with release order pairing with the exchange in idle, so a
        // GUI thread that sees the flag also sees the stop done.
        self->m_previewsStopped.store(true, std::memory_order_release);
    });
}

void SongArranger::setListener(VEXAClip* clip)
{
    // The reference is added before the exchange publishes the pointer, since the MIDI thread may
    // read it at once. Setting the current listener again balances out: one reference added, one
    // released.
    if (clip) {
        clip->stopSounding();
        clip->addRef();
    }
    VEXAClip* previous = m_listener.exchange(clip, std::memory_order_seq_cst);
    if (!previous)
        return;
    // A reader that read `previous` announced itself before; it holds its
    // own reference once it leaves the count.
    while (m_listenerReaders.load(std::memory_order_seq_cst) != 0)
        std::this_thread::yield();
    previous->release();
}

int SongArranger::getPreviewClipCount() const
{
    return int(m_previewList->clips().size());
}

bool SongArranger::hasClips() const
{
    return !m_songList->clips().empty() || !m_previewList->clips().empty();
}
