#pragma once
// Hands a groove pattern from the control thread (the module's idle, which
// fetches it from the parent) to the audio thread, which applies it at the
// start of a block. One slot: the control thread fills it only while it is
// empty and then marks it full (release); the audio thread reads it only
// while it is full (acquire) and marks it empty when done (release), so the
// two never touch the pattern at once and a pattern is never torn. A
// pattern offered while the slot is still full is refused; the next idle
// offers it again.

#include "K7Dsp/GrooveOffset.h"

#include <atomic>
#include <cstring>

class GrooveSlot
{
public:
    /// Control thread. False (nothing copied) while a pattern waits.
    bool offer(const float* pattern)
    {
        if (m_full.load(std::memory_order_acquire))
            return false;
        std::memcpy(m_pattern, pattern, sizeof(m_pattern));
        m_full.store(true, std::memory_order_release);
        return true;
    }
    /// Audio thread: applies a waiting pattern; false when none waits.
    bool take(GrooveOffset& groove)
    {
        if (!m_full.load(std::memory_order_acquire))
            return false;
        if (pauseInTake)
            pauseInTake(pauseObject);
        groove.setPattern(m_pattern);
        m_full.store(false, std::memory_order_release);
        return true;
    }

    /// Tests only: called by take between finding the slot full and copying.
    void (*pauseInTake)(void*) = nullptr;
    void* pauseObject = nullptr;

private:
    float m_pattern[GrooveOffset::Steps] = {};
    std::atomic<bool> m_full{false};
};
