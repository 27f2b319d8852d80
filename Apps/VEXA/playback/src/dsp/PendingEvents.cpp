#include "dsp/PendingEvents.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstdint>
#include <cstring>

namespace {

bool earlierFrame(const SequencerEvent& a, const SequencerEvent& b)
{
    return a.frame < b.frame;
}

// Runs this short are put in order by insertion before merging: events of
// one block mostly arrive in order, and insertion is then a single pass.
constexpr size_t kInsertionRun = 32;

void insertionSort(SequencerEvent* first, SequencerEvent* last)
{
    for (SequencerEvent* i = first + 1; i < last; ++i) {
        const SequencerEvent moving = *i;
        SequencerEvent* j = i;
        // Strictly later frames move up: equal frames keep their order.
        for (; j > first && moving.frame < (j - 1)->frame; --j)
            *j = *(j - 1);
        *j = moving;
    }
}

/// Stable sort of events[0, count) by frame; `buffer` holds count events.
void stableSortByFrame(SequencerEvent* events, size_t count, SequencerEvent* buffer)
{
    for (size_t i = 0; i < count; i += kInsertionRun)
        insertionSort(events + i, events + std::min(i + kInsertionRun, count));
    SequencerEvent* from = events;
    SequencerEvent* to = buffer;
    for (size_t width = kInsertionRun; width < count; width *= 2) {
        for (size_t low = 0; low < count; low += 2 * width) {
            const size_t middle = std::min(low + width, count);
            const size_t high = std::min(low + 2 * width, count);
            // std::merge takes from the first run on equal frames: stable.
            std::merge(from + low, from + middle, from + middle, from + high, to + low, earlierFrame);
        }
        std::swap(from, to);
    }
    if (from != events)
        std::copy(from, from + count, events);
}

} // namespace

PendingEvents::PendingEvents(size_t capacity)
{
    reserve(std::max<size_t>(capacity, 1));
}

void PendingEvents::reserve(size_t count)
{
    if (count <= m_events.size())
        return;
    const size_t grown = std::max(count, 2 * m_events.size());
    m_events.resize(grown);
    m_scratch.resize(grown);
}

void PendingEvents::append(const SequencerEvent* events, size_t count)
{
    if (count == 0)
        return;
    reserve(m_count + count);
    std::copy(events, events + count, m_events.begin() + std::ptrdiff_t(m_count));
    m_count += count;
}

void PendingEvents::sortArrivals()
{
    SequencerEvent* held = m_events.data();
    SequencerEvent* arrivals = held + m_sorted;
    const size_t arrived = m_count - m_sorted;
    if (arrived == 0)
        return;
    if (!std::is_sorted(arrivals, arrivals + arrived, earlierFrame))
        stableSortByFrame(arrivals, arrived, m_scratch.data());
    // Held events come first on equal frames: they arrived earlier.
    if (m_sorted > 0 && arrivals->frame < arrivals[-1].frame) {
        std::merge(held, arrivals, arrivals, arrivals + arrived, m_scratch.data(), earlierFrame);
        std::copy(m_scratch.data(), m_scratch.data() + m_count, held);
    }
    m_sorted = m_count;
}

void PendingEvents::consume(size_t delivered, int32_t frames)
{
    assert(m_sorted == m_count);
    delivered = std::min(delivered, m_count);
    SequencerEvent* events = m_events.data();
    std::memmove(events, events + delivered, (m_count - delivered) * sizeof(SequencerEvent));
    m_count -= delivered;
    m_sorted = m_count;
    // An event far in the past with a large offset still pending must not
    // wrap around to the future.
    for (size_t i = 0; i < m_count; ++i)
        events[i].frame = int32_t(std::max<int64_t>(int64_t(events[i].frame) - frames, INT32_MIN));
}
