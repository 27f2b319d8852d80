#include "Bouncing/EngineGate.h"

#include <QDebug>

#include <thread>

bool EngineGate::enter(qelAudioDevice* device)
{
    // seq_cst on both: the count must be visible before the owner is read
    // (see the header's handshake).
    m_inside.fetch_add(1, std::memory_order_seq_cst);
    qelAudioDevice* const owner = m_owner.load(std::memory_order_seq_cst);
    if (owner && owner != device) {
        m_inside.fetch_sub(1, std::memory_order_seq_cst);
        return false;
    }
    if (!owner)
        m_sharedBlocks.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void EngineGate::leave()
{
    m_inside.fetch_sub(1, std::memory_order_seq_cst);
}

bool EngineGate::claim(qelAudioDevice* owner, std::chrono::milliseconds timeout)
{
    m_owner.store(owner, std::memory_order_seq_cst);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The owner's own thread is not running yet, so anyone inside is another
    // device finishing its block (or one that is backing out).
    while (m_inside.load(std::memory_order_seq_cst) != 0) {
        m_pause.pass(PausePoint::ClaimWaiting);
        if (std::chrono::steady_clock::now() >= deadline) {
            qWarning() << "EngineGate::claim: a device block did not end in time; the engine stays shared";
            m_owner.store(nullptr, std::memory_order_seq_cst);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool EngineGate::claimBetweenBlocks()
{
    // The same handshake as claim(): the owner is written before the count
    // is read, so a device entering now either sees the owner and backs out,
    // or is counted here.
    qelAudioDevice* expected = nullptr;
    if (!m_owner.compare_exchange_strong(expected, guiThreadOwner(), std::memory_order_seq_cst))
        return false;
    if (m_inside.load(std::memory_order_seq_cst) != 0) {
        m_owner.store(nullptr, std::memory_order_seq_cst);
        return false;
    }
    m_pause.pass(PausePoint::ClaimedBetweenBlocks);
    return true;
}

void EngineGate::release()
{
    m_owner.store(nullptr, std::memory_order_seq_cst);
}
