/*
 * Compares the time the last block took with a share of real time and reports the load in three
 * steps. configure() sets the allowances per sample, blockStarted() and blockEnded() bracket a
 * block, and check() judges the stored duration against the largest block since configure().
 */
#include "K7Instance/K7ProcessingBudget.h"

#include "K7Instance/K7Clock.h"

#include <algorithm>

K7ProcessingBudget::K7ProcessingBudget(const K7Clock& clock) : m_clock(clock) {}

void K7ProcessingBudget::configure(float percent, float sampleRate)
{
    const float p = std::min(std::max(percent, MinPercent), MaxPercent);
    m_percent.store(p, std::memory_order_relaxed);
    // At 10,000,000 ticks a second, 50 percent and 48000 Hz the budget is about 104.17 ticks a
    // sample, or 53333 for 512 frames. Without a positive rate the earlier budgets stay.
    if (sampleRate > 0.0f) {
        const double f = double(m_clock.frequency());
        m_budgetPerSample.store(f * p * 0.01 / sampleRate, std::memory_order_relaxed);
        m_hardPerSample.store(f * (p + HardMargin) * 0.01 / sampleRate, std::memory_order_relaxed);
    }
    // Clearing both makes check() report Within until another block ends.
    m_lastDuration.store(0, std::memory_order_relaxed);
    m_largestBlock.store(0, std::memory_order_relaxed);
}

K7VoiceManager::Load K7ProcessingBudget::check() const
{
    const double d = double(m_lastDuration.load(std::memory_order_relaxed));
    const double frames = double(m_largestBlock.load(std::memory_order_relaxed));
    const double budget = m_budgetPerSample.load(std::memory_order_relaxed);
    // Without a sample rate there is no budget to keep to.
    if (budget <= 0.0 || d <= budget * frames)
        return K7VoiceManager::Load::Within;
    return d <= m_hardPerSample.load(std::memory_order_relaxed) * frames ? K7VoiceManager::Load::Moderate
                                                                         : K7VoiceManager::Load::Over;
}

int64_t K7ProcessingBudget::blockStarted() const
{
    return m_clock.ticks();
}

void K7ProcessingBudget::blockEnded(int64_t start, int frames)
{
    m_lastDuration.store(m_clock.ticks() - start, std::memory_order_relaxed);
    // Load and store are separate steps, so the maximum holds when one thread ends the blocks.
    if (frames > m_largestBlock.load(std::memory_order_relaxed))
        m_largestBlock.store(frames, std::memory_order_relaxed);
}
