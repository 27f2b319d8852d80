#pragma once
// The voice-allocation side of a polyphonic module: it takes voices from the
// engine's pool, keeps its own list of them (newest first), enforces its own
// polyphony and gives voices back. A module derives from it next to qvDSP and
// calls init with its patch.
//
// Threads: everything except construction, init, reserveVoiceStorage and
// destruction runs on the audio thread. The pool and the patch call
// voiceReclaimed and stealVoice of any user during other users' voice starts,
// so a module that overrides them calls retireVoices() first thing in its
// own destructor: from then on the pool holds none of its voices and calls
// none of its operations.

#include "K7Engine/K7VoiceManager.h"

#include <atomic>
#include <cstddef>
#include <memory>

class K7PatchVoices;
class K7Voice;
class K7VoiceManager;

class K7VoiceUser
{
public:
    /// Empty list, no limit, priority 1.
    K7VoiceUser();

    /// The pool took this voice away for another user: when the voice is on
    /// the list it leaves the patch's list and the user's list and the count
    /// drops. The pool hands the record on; it is not freed here. Lowering
    /// the count is the last thing done to the user.
    virtual void voiceReclaimed(K7Voice* voice);
    /// This user must give up a voice (the patch's mute-group or polyphony
    /// limit, the user's own limit, the processing-load limit). The base
    /// stores the voice's two levels into out[0] and out[1] when out is given,
    /// unlinks the voice and frees it (freeVoice), answering what freeVoice
    /// answers, or null when the voice is not on the list. Modules that fade
    /// stolen voices out override it.
    virtual K7Voice* stealVoice(K7Voice* voice, float* out);
    /// Frees every voice still held (see retireVoices).
    virtual ~K7VoiceUser();
    /// Binds the user to the patch and its voice pool; the list is emptied.
    virtual void init(K7PatchVoices* patch);
    /// Unlinks and frees every voice on the list.
    virtual void releaseAll();
    /// Starts a voice for a note:
    /// 1. the count rises; with a polyphony set and now exceeded, the user's
    ///    own steal candidate (its list, plain steal level) goes to stealVoice;
    /// 2. with voice storage reserved and no block free, the note is dropped
    ///    (null);
    /// 3. a voice comes from the pool (which may take one from any user);
    /// 4. it gets a storage block when storage is reserved, goes to the head
    ///    of the list with state 4, and the patch assigns it (mute groups and
    ///    patch polyphony); its priority is the patch's step plus `priority`.
    /// Null when the pool gives nothing or init was not called.
    virtual K7Voice* startVoice(int muteGroup, float* out);
    /// Takes the voice off the patch's list, returns its storage block,
    /// gives it back to the pool and lowers the count; answers the voice. The
    /// caller has unlinked it from the user's list already.
    virtual K7Voice* freeVoice(K7Voice* voice);
    /// 0 = no limit.
    virtual void setPolyphony(int voices);
    virtual void setPriority(int priority);

    /// The same operation as voiceReclaimed, under the name other parts of
    /// the program use.
    void voiceTakenAway(K7Voice* voice) { voiceReclaimed(voice); }

    /// Called by the pool when it takes a voice away: returns the voice's
    /// storage block, then voiceReclaimed.
    void takenAwayByPool(K7Voice* voice);

    /// Control thread (constructor) or prepare, while the user holds no
    /// voice: every voice started from now on carries a block of `bytes`
    /// bytes (64-byte aligned, not cleared) in K7Voice::storage, for state
    /// larger than a pool record. `count` blocks exist, so at most `count`
    /// voices of this user sound or fade at once. count 0 or bytes 0 removes
    /// the storage. False, with nothing changed, while voices are held.
    bool reserveVoiceStorage(std::size_t bytes, int count);
    std::size_t voiceStorageSize() const { return m_storageBytes; }
    int voiceStorageCount() const { return m_storageCount; }
    /// Blocks not in use by a voice.
    int freeVoiceStorage() const { return m_storageFree; }

    /// Control thread, first thing in the destructor of a module that
    /// overrides this class's operations: hands every voice back (through the
    /// pool's retirement, which the audio thread serves) and detaches the
    /// user from the pool.
    void retireVoices();
    /// Frees every voice on the list without virtual calls; the pool uses it
    /// to retire a user.
    void detachAll();

    K7PatchVoices* patch() const { return m_patch; }
    K7VoiceManager* voiceManager() const { return m_voiceManager; }
    /// The newest voice of this user.
    K7Voice* voices() const { return m_voices; }
    /// Any thread (a snapshot).
    int voiceCount() const { return m_voiceCount.load(std::memory_order_acquire); }
    int polyphony() const { return m_polyphony; }
    int priority() const { return m_priority; }

protected:
    /// Unlinks a voice from the user's list; false when it is not on it.
    bool unlink(K7Voice* voice);
    void dropCount();

    /// Whether `voice` is on this user's list. Safe while a voice being
    /// started is still a plain record (the pool and the patch may steal
    /// during a start).
    bool holds(const K7Voice* voice) const;

    /// Calls f(voice) for every voice as a V, newest first.
    template <class V, class F>
    void forEachVoice(F&& f)
    {
        for (K7Voice* v = m_voices; v; v = v->nextOfUser)
            f(*static_cast<V*>(v));
    }

    /// Renders every voice, newest first, as a V: render(voice) answers
    /// whether the voice goes on; one that does not is unlinked and freed
    /// (freeVoice). Answers whether there was any voice to render.
    template <class V, class Render>
    bool renderVoices(Render&& render)
    {
        K7Voice* v = m_voices;
        const bool any = v != nullptr;
        while (v) {
            K7Voice* next = v->nextOfUser;
            if (!render(*static_cast<V*>(v))) {
                unlink(v);
                freeVoice(v);
            }
            v = next;
        }
        return any;
    }

    /// The steal of a module that fades its voices out rather than freeing
    /// them at once: null for a voice not on the list; else the voice's two
    /// levels go into out[0] and out[1] (when out is given) and cut(voice,
    /// as a V) starts the fade. The voice stays on the list until it ends.
    template <class V, class Cut>
    K7Voice* stealFading(K7Voice* voice, float* out, Cut&& cut)
    {
        if (!holds(voice))
            return nullptr;
        if (out) {
            out[0] = voice->firstLevel();
            out[1] = voice->secondLevel();
        }
        cut(*static_cast<V*>(voice));
        return voice;
    }

private:
    void giveStorage(K7Voice* voice);
    void takeStorage(K7Voice* voice);
    K7Voice* freeVoiceDirect(K7Voice* voice);

    K7PatchVoices* m_patch = nullptr;
    K7VoiceManager* m_voiceManager = nullptr;
    K7Voice* m_voices = nullptr;
    std::atomic<int> m_voiceCount{0};
    int m_polyphony = 0;
    int m_priority = 1;

    struct StorageDeleter
    {
        void operator()(unsigned char* p) const;
    };
    std::unique_ptr<unsigned char, StorageDeleter> m_storage;
    std::unique_ptr<int[]> m_storageFreeSlots;
    std::size_t m_storageBytes = 0;
    std::size_t m_storageStride = 0;
    int m_storageCount = 0;
    int m_storageFree = 0;
};
