#pragma once
// Three small fixed-capacity rings of the pattern sequencers and their
// models:
// - UndoSnapshotRing, the undo history of one pattern: whole copies of the
//   pattern's bytes, rapid edits merged into one step;
// - VariationRing, the history of randomised variations and the base
//   pattern a run of them started from;
// - RetriggerGuard, the recent note triggers, by which a sequencer notices
//   that it is about to trigger the same note twice within a short window.
//
// Threads: the two pattern rings belong to the control thread (the pattern
// models and the modules' edit handlers) and allocate a snapshot when a
// slot is first written; the guard belongs to the audio thread and never
// allocates after construction. None of them locks.

#include <cstdint>
#include <memory>
#include <vector>

/// The wall clock in seconds, as the undo ring reads it (tests inject one).
using K7SecondsClock = double (*)();
/// The system clock, in whole seconds.
double k7WallClockSeconds();

class UndoSnapshotRing
{
public:
    /// A new entry made within this many seconds of the previous one (with
    /// another edit id) joins its step.
    static constexpr double MergeSeconds = 2.0;

    /// Slots are allocated when first written. `clock` null: the wall clock.
    UndoSnapshotRing(int capacity, int snapshotSize, K7SecondsClock clock = nullptr);
    ~UndoSnapshotRing();
    UndoSnapshotRing(const UndoSnapshotRing&) = delete;
    UndoSnapshotRing& operator=(const UndoSnapshotRing&) = delete;

    /// Records a state (snapshotSize bytes): nothing when it equals the
    /// newest; a new entry when `editId` differs from the last new entry's
    /// and two seconds have passed since it (or it was forced, or the ring
    /// is empty); otherwise it replaces the newest entry. A forced push
    /// makes the next push a new entry whatever the time. After undo or
    /// redo, the state restored last first replaces the newest entry, and
    /// the steps undone can no longer be redone.
    void push(const void* snapshot, int32_t editId, int32_t tag, bool forced);
    /// Copies the state before the current one into `destination`; false
    /// when there is none.
    bool undo(void* destination);
    /// Copies the state after the current one into `destination`; false
    /// when nothing was undone.
    bool redo(void* destination);
    bool canUndo() const { return m_count >= m_depth + 2; }
    bool canRedo() const { return m_depth > 0; }
    /// Forgets every snapshot.
    void clear();
    /// The clock new entries are timed by (null: the wall clock).
    void setClock(K7SecondsClock clock);

    int count() const { return m_count; }
    int capacity() const { return m_capacity; }
    int snapshotSize() const { return m_size; }
    /// The tag stored with the newest entry; -1 when empty.
    int32_t newestTag() const;

private:
    int indexBack(int steps) const { return ((m_head - steps) % m_capacity + m_capacity) % m_capacity; }
    void store(int index, const void* snapshot, int32_t tag);
    void restore(int index, void* destination);

    const int m_capacity;
    const int m_size;
    K7SecondsClock m_clock;
    std::vector<std::unique_ptr<uint8_t[]>> m_slots;
    std::vector<int32_t> m_tags;
    std::unique_ptr<uint8_t[]> m_working;
    bool m_restored = false;
    int m_head = 0;
    int m_count = 0;
    int32_t m_lastEditId = -1;
    /// 0: none, or the last new entry was forced.
    double m_lastEntryTime = 0.0;
    int m_depth = 0;
};

class VariationRing
{
public:
    VariationRing(int capacity, int snapshotSize);
    ~VariationRing();
    VariationRing(const VariationRing&) = delete;
    VariationRing& operator=(const VariationRing&) = delete;

    /// Starts a new run: no variations to step through; with a base it is
    /// kept, without one the ring has none until the next push.
    void reset(const void* base);
    /// A new base, the variations kept.
    void setBase(const void* base);
    /// Stores a variation as the newest (the first push without a base
    /// makes it the base); entries ahead of a step back are overwritten.
    void push(const void* variation);
    /// Copies the previous variation into `destination`; false when there
    /// is none to step back to.
    bool back(void* destination);
    /// Copies the next variation into `destination`; false when there is
    /// none ahead.
    bool forward(void* destination);
    /// Copies the base; false without one.
    bool copyBase(void* destination) const;
    /// Steps available forward (true) or back (false).
    int steps(bool forwardSteps) const { return forwardSteps ? m_forward : m_back; }
    bool hasBase() const { return m_baseValid; }

private:
    const int m_capacity;
    const int m_size;
    std::vector<std::unique_ptr<uint8_t[]>> m_slots;
    std::unique_ptr<uint8_t[]> m_base;
    int m_cursor = 0;
    int m_write = 0;
    int m_back = 0;
    int m_forward = 0;
    bool m_baseValid = false;
};

class RetriggerGuard
{
public:
    static constexpr int Entries = 64;
    /// Seconds within which a second trigger counts as a double trigger.
    static constexpr float DefaultWindow = 0.05f;

    /// What check found.
    enum Result : int32_t {
        /// A new trigger; recorded.
        NewTrigger = 0,
        /// The same key and value again within the window.
        SameAgain = 1,
        /// The same key with another value within the window.
        OtherValue = 2,
    };

    /// A trigger at `offset` seconds into the current block. `elapsed`, when
    /// given, gets the time since the key's latest trigger (100 without
    /// one). With every entry live, the oldest gives way to a new trigger.
    Result check(float offset, int32_t key, int32_t value, float* elapsed = nullptr);
    /// Advances time by `delta` seconds (once per block, by its duration);
    /// entries older than the window go.
    void age(float delta);
    void setWindow(float seconds) { m_window = seconds; }
    float window() const { return m_window; }
    int liveCount() const { return m_count; }

private:
    struct Entry
    {
        int32_t key;
        int32_t value;
        float age;
    };

    Entry m_entries[Entries] = {};
    int m_head = 0;
    int m_count = 0;
    float m_window = DefaultWindow;
};
