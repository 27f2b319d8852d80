#pragma once
// The instance's processing budget: how long a block may take, measured on
// the clock's ticks, and whether the last block kept to it.
//
// With p the allowed share of real time in percent (20..90), f the clock's
// ticks per second and r the sample rate, a block of n frames may take
// f * p / 100 / r * n ticks; up to f * (p + 10) / 100 / r * n it is
// moderately over (voices are asked to stop), beyond that it is over the
// hard budget (voices are taken away). The block measured is the previous
// one, compared against the largest block seen since the budget was set:
// the check runs at the start of a block, before anything of it is known.
// The budgets per sample are kept as doubles: a 1 MHz clock at 48 kHz gives
// about 4 ticks per sample, which whole ticks would round by up to 25 %.
//
// Threads: configure on the control thread (or in prepare); check,
// blockStarted and blockEnded on the audio thread. Every shared value is a
// relaxed atomic: a reader sees an old or a new budget whole, and a check
// against a budget that changes in the same moment costs one block's
// verdict at most.

#include "K7Engine/K7VoiceManager.h"

#include <atomic>
#include <cstdint>

class K7Clock;

class K7ProcessingBudget
{
public:
    static constexpr float MinPercent = 20.0f;
    static constexpr float MaxPercent = 90.0f;
    /// The hard budget lies this many percent above the budget.
    static constexpr float HardMargin = 10.0f;

    explicit K7ProcessingBudget(const K7Clock& clock);

    /// Sets the share (limited to 20..90) and the sample rate (ignored when
    /// not positive) and forgets the measured block and the largest block.
    void configure(float percent, float sampleRate);
    float percent() const { return m_percent.load(std::memory_order_relaxed); }

    /// Audio thread, at the start of a block: the verdict on the previous
    /// block.
    K7VoiceManager::Load check() const;
    /// Audio thread: the tick count at the start of a block.
    int64_t blockStarted() const;
    /// Audio thread: the block that began at `start` ended after `frames`
    /// frames.
    void blockEnded(int64_t start, int frames);

    /// The last block's duration in ticks and the largest block in frames.
    int64_t lastDuration() const { return m_lastDuration.load(std::memory_order_relaxed); }
    int largestBlock() const { return m_largestBlock.load(std::memory_order_relaxed); }

private:
    const K7Clock& m_clock;
    std::atomic<float> m_percent{MaxPercent};
    std::atomic<double> m_budgetPerSample{0.0};
    std::atomic<double> m_hardPerSample{0.0};
    std::atomic<int64_t> m_lastDuration{0};
    std::atomic<int> m_largestBlock{0};
};
