#pragma once
// A MIDI part with a queue of future events: the base of the pattern
// sequencers and of the MIDI processors that time what they send.
//
// A module queues notes, pitch events, wrapped raw messages and markers
// (K7MidiEvents.h) with a due time in samples from the first frame of the
// block being processed. Each block, the queue cuts the block at the due
// events: the nested parts render up to an event's frame, the event is
// emitted, and the rendering goes on. An event due at the block's length or
// later waits for the next block (whose frame 0 it then is); a late one is
// emitted at once, at the current frame, without a cut.
//
// The queue, 512 events deep (the deepest a sequencer keeps: a chord
// pattern's strums and their note-offs, a lane of ramp markers):
// - it stays in time order, and events of equal time keep the order they
//   were queued in, so a note-off queued before the re-struck note of the
//   same key at the same frame still goes out first. Queuing at or after
//   the latest time (what sequencers nearly always do) moves nothing; an
//   earlier time moves the later events' two-byte slot numbers, never the
//   128-byte events;
// - a full queue refuses the new event: what is already queued, a note's
//   note-off above all, is never lost;
// - a cancelled event leaves the queue at once, so nothing waits behind it;
// - emitting removes the event first, then hands a copy to emitDueEvent,
//   which may queue new events freely (even for the same frame).
//
// Threads: the queue belongs to the audio thread (process, receiveMidi and
// what they call). Requests from other threads reach it through
// K7MidiPart::request. Nothing here locks or allocates.

#include "K7Midi/K7MidiEvents.h"
#include "K7Midi/K7MidiPart.h"

#include <cstdint>

class K7MidiPartArp : public K7MidiPart
{
public:
    static constexpr int QueueSlots = 512;
    static constexpr int SlotBytes = 128;
    /// The due time of an empty queue.
    static constexpr int NoEventDue = 99999999;
    /// Events one block emits at most; later ones wait for the next block.
    /// A module that keeps queueing at the frame it emits at (a phrase whose
    /// events all lie at one time) cannot hang the audio thread.
    static constexpr int MaxEmissionsPerBlock = 8 * QueueSlots;

    K7MidiPartArp(qel::INode* parent, qvStreamInfo* info);
    ~K7MidiPartArp() override;

    // -- The queue (audio thread; tests read it on the thread that drives it) -----

    int queuedCount() const { return m_count; }
    /// The earliest event's due time, or NoEventDue.
    int nextEventTime() const;
    /// The queued event at `position` (0 = the earliest), or null.
    const uint8_t* queuedEvent(int position) const;
    /// The due time of the last note queued; -1 at first.
    int lastNoteTime() const { return m_lastNoteTime; }

protected:
    /// Audio thread, at the start of each block before the queue runs it:
    /// the module queues what falls due in the block. The base does nothing.
    virtual void scheduleBlock(const K7MidiBlock& block);
    /// Audio thread: an event fell due at frame `position` of the block and
    /// has left the queue. The base sends notes and pitch events as they
    /// are and a raw event as its three-byte message; markers send nothing.
    virtual void emitDueEvent(const uint8_t* event, int position);
    /// Audio thread, after the queue ran the whole block and shifted its
    /// times for the next one: the module's per-block bookkeeping. The base
    /// does nothing.
    virtual void finishBlock(const K7MidiBlock& block);

    /// Audio thread: queues a note, pitch, raw or marker event (the kind
    /// byte says which; its record size is read), or runs a queue control
    /// (kind 0x70). False, nothing queued, for another kind or a full
    /// queue.
    bool enqueue(const uint8_t* event);
    template <class Event>
    bool enqueue(const Event& event)
    {
        return enqueue(reinterpret_cast<const uint8_t*>(&event));
    }
    /// Audio thread: one of the queue controls.
    void queueControl(K7QueueCommand command, int argument = 0);

    /// Schedules the block, then runs the queue over it. Modules schedule
    /// in scheduleBlock and react in emitDueEvent.
    void render(const K7MidiBlock& block) final;
    /// Empties the queue: a new stream format ends what was timed for the
    /// old one. Modules reset in onQueuePrepare.
    void onPrepare() final;
    virtual void onQueuePrepare();

private:
    struct Slot
    {
        alignas(8) uint8_t bytes[SlotBytes];
    };

    uint8_t* slotAt(int position) { return m_slots[m_order[(m_head + position) % QueueSlots]].bytes; }
    const uint8_t* slotAt(int position) const
    {
        return m_slots[m_order[(m_head + position) % QueueSlots]].bytes;
    }
    /// Drops the events for which `cancel` says so, keeping the order.
    template <class Predicate>
    void cancelWhere(Predicate cancel);
    /// Makes every wrapped note-off due now and restores the time order.
    void releaseNoteOffsNow();
    void sortByTime();
    void emitHead(int position);
    void shiftTimes(int frames);

    Slot m_slots[QueueSlots];
    /// Slot numbers in time order, a ring from m_head.
    uint16_t m_order[QueueSlots];
    /// Free slot numbers, a stack of m_free entries.
    uint16_t m_freeSlots[QueueSlots];
    int m_free = QueueSlots;
    int m_head = 0;
    int m_count = 0;
    int m_lastNoteTime = -1;
};

/// The due time of a queued event, read at its kind's word (a cancelled
/// event reads 0).
int k7DueTimeOf(const uint8_t* event);
/// The id of a queued event, read at its kind's word.
int k7IdOf(const uint8_t* event);
/// Bytes a queued kind keeps; 0 for a kind the queue does not take.
int k7QueuedSize(uint8_t kind);
