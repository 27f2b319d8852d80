#pragma once
// A sequencer's patterns handed from the control thread (rows, imports,
// edits) to the audio thread (playback): an edit publishes a whole new copy
// of a pattern, the audio thread takes it at the start of a block, and the
// old copy is freed once the audio thread has moved past it
// (K7ListHandover). A published copy never changes, so the pattern memory
// the audio thread plays has one writer: the control thread, building the
// next copy.
//
// Threads: latest and publish on the control thread; adopt and playing on
// the audio thread. Nothing on the audio thread allocates, frees, locks or
// waits.

#include "K7Engine/K7ListHandover.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

template <class Pattern, int Count>
class K7PatternBank
{
    static_assert(Count > 0 && Count <= 32, "one bit per pattern in adopt's answer");

public:
    static constexpr int Patterns = Count;

    /// Every pattern starts as a default-constructed one, already taken.
    K7PatternBank()
    {
        for (auto& pattern : m_patterns)
            pattern.publish(std::make_unique<Pattern>());
        adopt();
    }

    // -- Control thread --------------------------------------------------------------

    /// The newest version of pattern n (n clamped into range).
    const Pattern& latest(int n) const
    {
        const Pattern* p = m_patterns[index(n)].latest();
        return p ? *p : m_empty;
    }
    /// Publishes a new version of pattern n; out of range does nothing.
    void publish(int n, const Pattern& pattern)
    {
        if (n < 0 || n >= Count)
            return;
        m_patterns[std::size_t(n)].publish(std::make_unique<Pattern>(pattern));
    }

    // -- Audio thread ------------------------------------------------------------------

    /// Takes the patterns published since the last call; answers a bit per
    /// pattern taken.
    uint32_t adopt()
    {
        uint32_t taken = 0;
        for (int n = 0; n < Count; ++n)
            m_patterns[std::size_t(n)].adopt([&](const Pattern&) { taken |= 1u << n; });
        return taken;
    }
    /// The version the audio thread plays (n clamped into range).
    const Pattern& playing(int n) const
    {
        const Pattern* p = m_patterns[index(n)].audioList();
        return p ? *p : m_empty;
    }

private:
    struct Nothing
    {
    };
    static std::size_t index(int n) { return std::size_t(std::clamp(n, 0, Count - 1)); }

    std::array<K7ListHandover<Pattern, Nothing>, Count> m_patterns;
    Pattern m_empty;
};
