#pragma once
// The top of the render side: once per audio block it lets the clips of the
// preview list and then of the song list render, and then pulls the mixer.
// Beside the two clip lists it keeps every clip of the arrangement, and it
// routes live MIDI input to one clip, the listener (the selected clip).
//
// One per run: the application client creates it after the conductor and
// the mixer and calls process per block (audio thread), idle every 40 ms
// (GUI thread) and notifyListener from its MIDI input (MIDI thread). The
// song-arranger controller edits it on the GUI thread; the bounce thread
// posts stopAll and reads isSilent.
//
// Stops reach the audio thread as posted closures. resetPreview, which
// stops every preview and then cues the whole arrangement, stops the
// previews on the audio thread too (posted, so it never overlaps a render
// of the same clip) and cues the arrangement in the first idle pass after
// the stop ran.
//
// The listener is an atomic pointer: notifyListener announces itself in a
// reader count before it reads the pointer and takes its own reference, and
// setListener releases a replaced listener only when no reader is between
// those two steps, so a reader never takes a clip whose last reference is
// going.

#include "qelBase/Refcounted.h"

#include <atomic>
#include <unordered_map>
#include <vector>

class ClipList;
class Mixer;
class PreviewClipList;
class VEXAClip;
class VEXAConductor;
class qelAudioDevice;
class qelMidiInDevice;
class qelMidiMessage;

class SongArranger : public virtual qel::refcounted
{
public:
    /// GUI thread. Keeps references to both.
    SongArranger(VEXAConductor* conductor, Mixer* mixer);
    /// No audio running.
    ~SongArranger() override;

    // -- Audio thread -----------------------------------------------------------

    /// Renders the block: transport changes to the clips (previews first),
    /// the clips, then the mixer. Answers whether every mixer channel stayed
    /// silent. `device` is not used.
    virtual bool process(qelAudioDevice* device, int numInputs, float** inputs, int numOutputs, float** outputs,
                         int frames);
    /// Stops every preview, then every song clip.
    void stopAll(bool immediately);

    // -- MIDI input thread ------------------------------------------------------

    /// Hands the messages to the listener, when there is one.
    virtual void notifyListener(qelMidiInDevice* source, int count, const qelMidiMessage* messages);

    // -- GUI thread -------------------------------------------------------------

    /// The mixer's idle pass, then the preview list's and the song list's.
    void idle();
    /// Adds `clip` to the arrangement (once) and, with addToSong, cues it.
    void addClip(VEXAClip* clip, bool addToSong);
    void addToSongList(VEXAClip* clip);
    /// Removes `clip` from the arrangement and stops it in the song list.
    void removeClip(VEXAClip* clip);
    /// Stops `clip` in the song list at the next bar line, or at once.
    void postRemoveClip(const qel::refptr<VEXAClip>& clip, bool immediately);
    /// Stops every clip of the arrangement in the song list and switches
    /// their controllers' "PlayCued" off; the arrangement keeps its clips.
    void removeAllClips();
    /// stopAll on the audio thread (any thread may call it).
    void postStopAll(bool immediately);
    /// Starts a preview (only while the song list is empty) or stops one.
    void setClipPreview(VEXAClip* clip, bool on);
    /// Ends every preview at once and cues the whole arrangement.
    void resetPreview();
    /// The clip that receives live MIDI (null: none). Stops the new one's
    /// sounding notes first.
    void setListener(VEXAClip* clip);
    /// Keeps the wait-for-bar option of cued clips; no render step reads
    /// it yet.
    void setOptionFlag(bool waitForBar) { m_waitForBar = waitForBar; }
    bool optionFlag() const { return m_waitForBar; }

    // -- Queries ---------------------------------------------------------------

    VEXAClip* getListener() const { return m_listener.load(std::memory_order_acquire); }
    VEXAConductor* getConductor() const { return m_conductor.get(); }
    int getClipCount() const { return int(m_clipEntries.size()); }
    /// How many entries of the clip list its closing up after removals has
    /// moved or looked at (a test's measure of that cost).
    uint64_t clipEntriesVisited() const { return m_clipEntriesVisited; }
    int getPreviewClipCount() const;
    bool hasClips() const;
    /// Any thread: the silence of the last rendered block.
    bool isSilent() const { return m_silent.load(std::memory_order_acquire); }
    ClipList& songList() const;
    PreviewClipList& previewList() const;

private:
    std::atomic<VEXAClip*> m_listener{nullptr};
    std::atomic<int> m_listenerReaders{0};
    qel::refptr<Mixer> m_mixer;
    qel::refptr<VEXAConductor> m_conductor;
    qel::refptr<ClipList> m_songList;
    qel::refptr<PreviewClipList> m_previewList;
    /// The arrangement's clips in the order they came; a removed one
    /// leaves an empty entry until half are empty (compactClips).
    std::vector<qel::refptr<VEXAClip>> m_clips;
    /// Each clip's entry in m_clips: a song of many clips adds and removes
    /// each without a search.
    std::unordered_map<const VEXAClip*, size_t> m_clipEntries;
    uint64_t m_clipEntriesVisited = 0;
    /// Drops the empty entries of m_clips.
    void compactClips();
    std::atomic<bool> m_silent{false};
    bool m_waitForBar = true;
    // resetPreview: set on the GUI thread, the previews' stop reports back.
    bool m_resetPending = false;
    std::atomic<bool> m_previewsStopped{false};
};
