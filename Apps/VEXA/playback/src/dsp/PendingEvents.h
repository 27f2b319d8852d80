#pragma once
// The events a sequencer holds for its DSP, in delivery order: ascending
// frame, equal frames in the order they arrived. New events are appended as
// they come and put in order once per block; delivered ones leave from the
// front, and the rest move one block earlier.
//
// Audio thread only. Storage is two arrays reserved on the constructing
// thread; sorting and merging go through the second array instead of a
// temporary buffer, so nothing allocates until a block holds more events
// than ever before (the arrays then double, on the audio thread).

#include "dsp/SequencerEvent.h"

#include <cstddef>
#include <vector>

class PendingEvents
{
public:
    /// Events held at most before the arrays grow.
    explicit PendingEvents(size_t capacity);

    /// Appends events in arrival order; call sortArrivals before reading.
    void append(const SequencerEvent* events, size_t count);
    /// Puts the appended events in order: a stable sort by frame, merged
    /// behind events already held with the same frame.
    void sortArrivals();

    size_t size() const { return m_count; }
    bool empty() const { return m_count == 0; }
    SequencerEvent& operator[](size_t index) { return m_events[index]; }

    /// Drops the first `delivered` events and moves the rest `frames` frames
    /// earlier (the next block starts `frames` frames later). After
    /// sortArrivals, with no arrival appended since.
    void consume(size_t delivered, int32_t frames);

    size_t capacity() const { return m_events.size(); }

private:
    void reserve(size_t count);

    std::vector<SequencerEvent> m_events;  // [0, m_sorted) in order, then arrivals
    std::vector<SequencerEvent> m_scratch; // as large as m_events
    size_t m_count = 0;
    size_t m_sorted = 0;
};
