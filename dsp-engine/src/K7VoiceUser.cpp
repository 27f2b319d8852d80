/*
 * Keeps the voices that one user holds from the shared pool, in a list with the newest first,
 * together with their count and optional storage per voice. startVoice steals if the polyphony is
 * exceeded, takes a record from the pool, then attaches storage and links it. Voices leave either
 * through freeVoiceDirect, which gives the record back, or through takenAwayByPool, where the pool
 * keeps it. Both return the storage slot before the pool resets the record.
 */
#include "K7Engine/K7VoiceUser.h"

#include "K7Engine/K7PatchVoices.h"
#include "K7Engine/K7VoiceManager.h"

#include <new>

// Memory from the aligned operator new must be freed with the same alignment.
void K7VoiceUser::StorageDeleter::operator()(unsigned char* p) const
{
    ::operator delete(p, std::align_val_t(K7VoiceRecordAlign));
}

K7VoiceUser::K7VoiceUser() = default;

K7VoiceUser::~K7VoiceUser()
{
    retireVoices();
}

void K7VoiceUser::retireVoices()
{
    // Only the audio thread changes the list; a count of 0 means it is empty
    // and stays so, since nothing starts voices for a user being destroyed.
    if (voiceCount() == 0)
        return;
    // Returns only once detachAll has run, on the audio thread or on this one, so this object
    // outlives the pool's use of it.
    if (m_voiceManager)
        m_voiceManager->retireUser(this);
    else
        detachAll();
}

void K7VoiceUser::init(K7PatchVoices* patch)
{
    // Must come before the new patch is set, because freeing goes through the old m_patch and
    // m_voiceManager.
    if (m_voices)
        releaseAll();
    m_patch = patch;
    m_voiceManager = patch ? patch->voiceManager() : nullptr;
    m_voices = nullptr;
    m_voiceCount.store(0, std::memory_order_release);
}

bool K7VoiceUser::unlink(K7Voice* voice)
{
    if (!voice)
        return false;
    // Walks the links rather than the voices, so removing the head needs no special case.
    K7Voice** link = &m_voices;
    while (*link && *link != voice)
        link = &(*link)->nextOfUser;
    if (!*link)
        return false;
    *link = voice->nextOfUser;
    voice->nextOfUser = nullptr;
    return true;
}

bool K7VoiceUser::holds(const K7Voice* voice) const
{
    for (const K7Voice* v = m_voices; v; v = v->nextOfUser) {
        if (v == voice)
            return true;
    }
    return false;
}

void K7VoiceUser::dropCount()
{
    m_voiceCount.fetch_sub(1, std::memory_order_acq_rel);
}

void K7VoiceUser::voiceReclaimed(K7Voice* voice)
{
    // A voice that is not in the list leaves the count alone, so a repeated call does no harm.
    if (!unlink(voice))
        return;
    if (m_patch)
        m_patch->removeVoice(voice);
    dropCount();
}

void K7VoiceUser::takenAwayByPool(K7Voice* voice)
{
    takeStorage(voice);
    voiceReclaimed(voice);
}

K7Voice* K7VoiceUser::stealVoice(K7Voice* voice, float* out)
{
    if (!voice)
        return nullptr;
    // The levels are read first because release rebuilds the record as a plain voice.
    if (out) {
        out[0] = voice->firstLevel();
        out[1] = voice->secondLevel();
    }
    if (!unlink(voice))
        return nullptr;
    return freeVoice(voice);
}

K7Voice* K7VoiceUser::freeVoice(K7Voice* voice)
{
    return freeVoiceDirect(voice);
}

K7Voice* K7VoiceUser::freeVoiceDirect(K7Voice* voice)
{
    if (!voice)
        return nullptr;
    if (m_patch)
        m_patch->removeVoice(voice);
    // Has to precede release, which wipes storageSlot; the slot would otherwise never return to
    // the free stack.
    takeStorage(voice);
    if (m_voiceManager)
        m_voiceManager->release(voice);
    dropCount();
    return voice;
}

void K7VoiceUser::releaseAll()
{
    while (K7Voice* v = m_voices) {
        // The head moves on before the voice is freed, since release clears its nextOfUser.
        m_voices = v->nextOfUser;
        v->nextOfUser = nullptr;
        freeVoice(v);
    }
}

void K7VoiceUser::detachAll()
{
    while (K7Voice* v = m_voices) {
        m_voices = v->nextOfUser;
        v->nextOfUser = nullptr;
        freeVoiceDirect(v);
    }
}

K7Voice* K7VoiceUser::startVoice(int muteGroup, float* out)
{
    if (!m_voiceManager)
        return nullptr;
    // Counted before it is linked, so retireVoices can't read 0 while the list holds a voice. The
    // count includes the new voice: with a polyphony of 4 and 4 playing, it is 5 and one is
    // stolen.
    const int count = m_voiceCount.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (m_polyphony > 0 && count > m_polyphony) {
        if (K7Voice* candidate = K7VoiceManager::findStealCandidate(m_voices, false))
            stealVoice(candidate, out);
    }
    // Checked after the steal, which may just have returned a slot. Each early exit takes back the
    // count raised above.
    if (m_storageCount > 0 && m_storageFree == 0) {
        dropCount();
        return nullptr;
    }
    // The pool may take a voice from this very user here, changing m_voices and the count through
    // takenAwayByPool, so the list head is read only afterwards.
    K7Voice* voice = m_voiceManager->allocate(this);
    if (!voice) {
        dropCount();
        return nullptr;
    }
    giveStorage(voice);
    voice->state = 4;
    voice->nextOfUser = m_voices;
    m_voices = voice;
    int step = 0;
    if (m_patch)
        step = m_patch->assignVoice(voice, muteGroup);
    else
        voice->muteGroup = muteGroup;
    voice->priority = float(step + m_priority);
    return voice;
}

void K7VoiceUser::setPolyphony(int voices)
{
    // 0 means no limit. Lowering it stops no voices, and each later start steals at most one.
    m_polyphony = voices < 0 ? 0 : voices;
}

void K7VoiceUser::setPriority(int priority)
{
    m_priority = priority;
}

bool K7VoiceUser::reserveVoiceStorage(std::size_t bytes, int count)
{
    // Voices in use may point into the old storage, so it can't be replaced under them.
    if (voiceCount() > 0 || m_voices)
        return false;
    m_storage.reset();
    m_storageFreeSlots.reset();
    m_storageBytes = 0;
    m_storageStride = 0;
    m_storageCount = 0;
    m_storageFree = 0;
    if (bytes == 0 || count <= 0)
        return true;
    // Rounds up to a multiple of the alignment so that every slot is aligned: with an alignment of
    // 16, 20 bytes would take 32.
    const std::size_t stride = (bytes + K7VoiceRecordAlign - 1) / K7VoiceRecordAlign
                               * K7VoiceRecordAlign;
    try {
        m_storage.reset(static_cast<unsigned char*>(
            ::operator new(stride * std::size_t(count), std::align_val_t(K7VoiceRecordAlign))));
        m_storageFreeSlots.reset(new int[std::size_t(count)]);
    } catch (const std::bad_alloc&) {
        m_storage.reset();
        m_storageFreeSlots.reset();
        return false;
    }
    // Lowest slots are handed out first.
    for (int i = 0; i < count; ++i)
        m_storageFreeSlots[i] = count - 1 - i;
    m_storageBytes = bytes;
    m_storageStride = stride;
    m_storageCount = count;
    m_storageFree = count;
    return true;
}

void K7VoiceUser::giveStorage(K7Voice* voice)
{
    if (m_storageCount == 0 || m_storageFree == 0)
        return;
    // Pops from the end: for a count of 3 the stack holds 2, 1, 0, so slot 0 goes first.
    const int slot = m_storageFreeSlots[--m_storageFree];
    voice->storage = m_storage.get() + std::size_t(slot) * m_storageStride;
    voice->storageSlot = slot;
}

void K7VoiceUser::takeStorage(K7Voice* voice)
{
    if (!voice || voice->storageSlot < 0)
        return;
    const int slot = voice->storageSlot;
    // Only a slot that matches the current storage goes back, and never more than the stack can
    // hold. The voice's fields are reset either way, which makes a second call return early.
    if (slot < m_storageCount && m_storageFree < m_storageCount
        && voice->storage == m_storage.get() + std::size_t(slot) * m_storageStride)
        m_storageFreeSlots[m_storageFree++] = slot;
    voice->storage = nullptr;
    voice->storageSlot = -1;
}
