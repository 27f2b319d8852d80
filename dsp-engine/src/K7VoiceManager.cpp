#include "K7Engine/K7VoiceManager.h"

#include "K7Engine/K7PausePoint.h"
#include "K7Engine/K7ProcessingGate.h"
#include "K7Engine/K7VoiceUser.h"

#include "K7Base/k7Debug.h"

#include <algorithm>
#include <chrono>
#include <thread>

// ---------------------------------------------------------------------------
// K7Voice

float K7Voice::firstLevel() const
{
    return 0.0f;
}

float K7Voice::secondLevel() const
{
    return 0.0f;
}

void K7Voice::copyHeader(const K7Voice& from)
{
    state = from.state;
    stealLevel = from.stealLevel;
    priority = from.priority;
    muteGroup = from.muteGroup;
    nextOfUser = from.nextOfUser;
    nextOfPatch = from.nextOfPatch;
    owner = from.owner;
    index = from.index;
    storage = from.storage;
    storageSlot = from.storageSlot;
}

K7Voice* K7Voice::reset(K7Voice* record, const K7Voice& header)
{
    K7Voice* v = ::new (static_cast<void*>(record)) K7Voice();
    v->copyHeader(header);
    return v;
}

// ---------------------------------------------------------------------------
// K7VoiceManager

K7VoiceManager::K7VoiceManager() : m_records(new Record[PoolSize])
{
    for (int i = 0; i < PoolSize; ++i) {
        K7Voice* v = ::new (static_cast<void*>(m_records[i].bytes)) K7Voice();
        v->index = i;
        m_entries[i].voice = v;
        m_entries[i].next = int16_t(i + 1 < PoolSize ? i + 1 : -1);
    }
    m_freeHead = 0;
}

// Records hold trivially destructible voices: freeing the storage ends them.
K7VoiceManager::~K7VoiceManager() = default;

int K7VoiceManager::effectiveLimit() const
{
    return std::min(m_polyphonyLimit.load(std::memory_order_relaxed),
                    m_loadLimit.load(std::memory_order_relaxed));
}

void K7VoiceManager::setPolyphonyLimit(int n)
{
    m_polyphonyLimit.store(std::clamp(n, 0, int(PoolSize)), std::memory_order_relaxed);
}

bool K7VoiceManager::owns(const K7Voice* voice) const
{
    return voice && voice->index >= 0 && voice->index < PoolSize
           && m_entries[voice->index].voice == voice;
}

void K7VoiceManager::linkInUseHead(int i)
{
    Entry& e = m_entries[i];
    e.previous = -1;
    e.next = int16_t(m_inUseHead);
    if (m_inUseHead >= 0)
        m_entries[m_inUseHead].previous = int16_t(i);
    m_inUseHead = i;
}

void K7VoiceManager::unlinkInUse(int i)
{
    Entry& e = m_entries[i];
    if (e.previous >= 0)
        m_entries[e.previous].next = e.next;
    else
        m_inUseHead = e.next;
    if (e.next >= 0)
        m_entries[e.next].previous = e.previous;
    e.next = e.previous = -1;
}

K7Voice* K7VoiceManager::weakestInUse() const
{
    if (m_inUseHead < 0)
        return nullptr;
    // From the newest; strictly lower wins, so the newest of equals stays.
    K7Voice* best = m_entries[m_inUseHead].voice;
    for (int i = m_entries[m_inUseHead].next; i >= 0; i = m_entries[i].next) {
        K7Voice* v = m_entries[i].voice;
        if (v->stealLevel < best->stealLevel)
            best = v;
    }
    return best;
}

void K7VoiceManager::handOver(int i, K7VoiceUser* user)
{
    K7Voice fresh;
    fresh.index = i;
    fresh.owner = user;
    fresh.stealLevel = K7Voice::FreshStealLevel;
    m_entries[i].voice = K7Voice::reset(m_entries[i].voice, fresh);
}

K7Voice* K7VoiceManager::allocate(K7VoiceUser* user)
{
    K7Pause::pass(K7PausePoint::VoiceAllocate, this);
    if (!user)
        return nullptr;
    const int inUse = m_activeCount.load(std::memory_order_relaxed);
    if (inUse < effectiveLimit() && m_freeHead >= 0) {
        const int i = m_freeHead;
        m_freeHead = m_entries[i].next;
        linkInUseHead(i);
        m_entries[i].inUse = true;
        m_activeCount.store(inUse + 1, std::memory_order_relaxed);
        handOver(i, user);
        return m_entries[i].voice;
    }
    K7Voice* victim = weakestInUse();
    if (!victim)
        return nullptr;
    const int i = victim->index;
    // The old owner hears of it while the record is still its own.
    if (K7VoiceUser* old = victim->owner)
        old->takenAwayByPool(victim);
    if (!m_entries[i].inUse) {
        // The owner gave the voice back meanwhile: it is on the free list.
        int previous = -1;
        for (int f = m_freeHead; f >= 0; previous = f, f = m_entries[f].next) {
            if (f != i)
                continue;
            if (previous < 0)
                m_freeHead = m_entries[f].next;
            else
                m_entries[previous].next = m_entries[f].next;
            break;
        }
        m_entries[i].inUse = true;
        m_activeCount.fetch_add(1, std::memory_order_relaxed);
    } else {
        unlinkInUse(i);
    }
    linkInUseHead(i);
    handOver(i, user);
    return m_entries[i].voice;
}

void K7VoiceManager::release(K7Voice* voice)
{
    if (!owns(voice))
        return;
    const int i = voice->index;
    if (!m_entries[i].inUse)
        return;
    unlinkInUse(i);
    m_entries[i].inUse = false;
    m_entries[i].next = int16_t(m_freeHead);
    m_freeHead = i;
    m_activeCount.fetch_sub(1, std::memory_order_relaxed);
    K7Voice plain;
    plain.index = i;
    m_entries[i].voice = K7Voice::reset(voice, plain);
}

void K7VoiceManager::loadLimit(Load load)
{
    if (load == Load::Within) {
        m_loadLimit.store(PoolSize, std::memory_order_relaxed);
        return;
    }
    if (activeCount() <= LoadFloor) {
        m_loadLimit.store(LoadFloor, std::memory_order_relaxed);
        return;
    }
    if (K7Voice* weakest = weakestInUse()) {
        K7VoiceUser* owner = weakest->owner;
        if (load == Load::Moderate) {
            if (owner)
                owner->stealVoice(weakest, nullptr);
        } else {
            if (owner)
                owner->takenAwayByPool(weakest);
            release(weakest);
        }
    }
    m_loadLimit.store(activeCount(), std::memory_order_relaxed);
}

K7Voice* K7VoiceManager::findStealCandidate(K7Voice* first, bool ageWeighted)
{
    if (!first)
        return nullptr;
    K7Voice* best = first;
    bool found = false;
    float bestScore = 0.0f;
    float weight = 1.0f;
    for (K7Voice* v = first; v; v = ageWeighted ? v->nextOfPatch : v->nextOfUser) {
        if (v->state > 0) {
            const float score = ageWeighted ? v->stealLevel + weight : v->stealLevel;
            // Later voices are older: they win ties.
            if (!found || score <= bestScore) {
                best = v;
                bestScore = score;
                found = true;
            }
        }
        if (ageWeighted)
            weight *= 0.9f;
    }
    return best;
}

K7Voice* K7VoiceManager::record(int index) const
{
    return index >= 0 && index < PoolSize ? m_entries[index].voice : nullptr;
}

K7Voice* K7VoiceManager::newestInUse() const
{
    return m_inUseHead >= 0 ? m_entries[m_inUseHead].voice : nullptr;
}

K7Voice* K7VoiceManager::nextInUse(const K7Voice* voice) const
{
    if (!owns(voice) || !m_entries[voice->index].inUse)
        return nullptr;
    const int next = m_entries[voice->index].next;
    return next >= 0 ? m_entries[next].voice : nullptr;
}

// ---------------------------------------------------------------------------
// Retiring users

void K7VoiceManager::setAudioRunning(bool running)
{
    m_audioRunning.store(running, std::memory_order_release);
}

void K7VoiceManager::beginBlock()
{
    if (!m_audioRunning.load(std::memory_order_relaxed))
        m_audioRunning.store(true, std::memory_order_release);
    serveRetirements();
}

void K7VoiceManager::serveRetirements()
{
    for (RetireSlot& slot : m_retire) {
        int expected = SlotPending;
        if (!slot.state.compare_exchange_strong(expected, SlotTaken, std::memory_order_acq_rel))
            continue;
        slot.user->detachAll();
        slot.state.store(SlotDone, std::memory_order_release);
    }
}

K7VoiceManager::RetireSlot* K7VoiceManager::claimRetireSlot()
{
    for (RetireSlot& slot : m_retire) {
        int expected = SlotFree;
        if (slot.state.compare_exchange_strong(expected, SlotClaimed, std::memory_order_acq_rel))
            return &slot;
    }
    return nullptr;
}

bool K7VoiceManager::detachUnderGate(K7VoiceUser* user)
{
    if (!m_gate || !m_gate->claimForControl())
        return false;
    user->detachAll();
    m_gate->releaseFromControl();
    return true;
}

void K7VoiceManager::detachWithoutAudio(K7VoiceUser* user)
{
    if (!m_gate) {
        user->detachAll();
        return;
    }
    // A block that began just before the stream was said to stop may still
    // be inside; it ends within milliseconds.
    while (!detachUnderGate(user)) {
        K7Pause::pass(K7PausePoint::VoiceRetireWaiting, this);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool K7VoiceManager::takeBackAndServe(RetireSlot& slot, K7VoiceUser* user)
{
    int expected = SlotPending;
    if (!m_gate) {
        // Without a gate only a stream said to have stopped leaves the pool
        // to this thread. A failed take-back means the audio thread took the
        // request just before it stopped; it finishes it.
        if (audioRunning())
            return false;
        if (!slot.state.compare_exchange_strong(expected, SlotClaimed, std::memory_order_acq_rel))
            return false;
        user->detachAll();
        return true;
    }
    // A block inside may still serve it: wait for that block.
    if (!m_gate->claimForControl())
        return false;
    // No block can be inside now, so the audio side serves nothing until the
    // gate is handed back: the request is either still pending or served.
    const bool taken = slot.state.compare_exchange_strong(expected, SlotClaimed, std::memory_order_acq_rel);
    if (taken)
        user->detachAll();
    m_gate->releaseFromControl();
    return taken || expected == SlotDone;
}

void K7VoiceManager::retireUser(K7VoiceUser* user)
{
    using Clock = std::chrono::steady_clock;
    if (!user)
        return;
    // No audio thread runs blocks: nothing else touches the pool.
    if (!audioRunning()) {
        detachWithoutAudio(user);
        return;
    }
    // The audio thread serves a retirement at its next block. Until then it
    // may be inside the pool (an allocation stealing from this very user, a
    // release), so the voices are never freed here beside a block. A block
    // lasts a few milliseconds: past the answer bound the stream has stalled
    // (a very long block, a debugger) or stopped without saying so, which is
    // said once; from then on the retirement is served here whenever the
    // processing gate proves that no block is inside, and without a gate it
    // waits for the audio thread or for the audio to be said to stop.
    const auto overdueAt = Clock::now() + std::chrono::milliseconds(m_answerBoundMs);
    bool overdue = false;
    auto waitStep = [&] {
        if (!overdue && Clock::now() >= overdueAt) {
            overdue = true;
            K7Pause::pass(K7PausePoint::VoiceRetireOverdue, this);
            k7DebugPrint(K7DebugAlways,
                         "voice pool: no answer from the audio thread for %d ms; retiring %p waits",
                         m_answerBoundMs, static_cast<void*>(user));
        }
        K7Pause::pass(K7PausePoint::VoiceRetireWaiting, this);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    auto mayServeHere = [&] { return overdue || !audioRunning(); };

    RetireSlot* slot = claimRetireSlot();
    for (; !slot; slot = claimRetireSlot()) {
        if (!audioRunning()) {
            detachWithoutAudio(user);
            return;
        }
        if (overdue && detachUnderGate(user))
            return;
        waitStep();
    }
    slot->user = user;
    slot->state.store(SlotPending, std::memory_order_release);
    for (;;) {
        const int state = slot->state.load(std::memory_order_acquire);
        if (state == SlotDone)
            break;
        if (state == SlotPending && mayServeHere() && takeBackAndServe(*slot, user))
            break;
        waitStep();
    }
    slot->user = nullptr;
    slot->state.store(SlotFree, std::memory_order_release);
}
