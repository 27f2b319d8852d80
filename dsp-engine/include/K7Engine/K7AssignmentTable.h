#pragma once
// A patch's controller assignments: the table the audio thread drives, and
// the component that edits, publishes and drives it.
//
// Design:
// - The control thread edits a draft it alone sees: per source slot an
//   ordered list of assignments, and the slot names. publish() turns the
//   draft into an immutable K7AssignmentTable (one flat array of assignment
//   pointers with each slot's range, a flag per named slot, and the Relative
//   assignments sorted by destination, the modulator lists) and hands it to
//   the audio thread through K7ListHandover, the part lists' protocol.
//   Nothing the audio thread walks is changed or freed under it.
// - Assignments are shared by pointer between the draft and the tables, so
//   their runtime state (active, the source value) survives edits. The draft
//   owns them; one an edit removes is retired with the next table and freed
//   once the audio thread has taken that table.
// - Tables point at part records. A table only names records of the newest
//   part list when it is published, and every edit publishes its table
//   before its part list: the table without a removed part's assignments
//   goes out before the list that retires the part. The audio thread takes
//   the newest part list first and the newest table right after, in one
//   step, so once it has left the list that held a record it has also left
//   every table that named it.
// - Which table a thread reads: inside a drive, the table the drive started
//   with (nested drives see the same table); on the control thread (the
//   thread that built the component, where patches are created, loaded and
//   edited) the newest table, so that an edit counts at once; on the audio
//   thread the table it took last. The audio thread takes no new table while
//   it is inside one of its drives.
//
// Threads: the editing operations, names and publish belong to the control
// thread; adopt to the audio thread; drive, modulation and the queries to
// the control thread and the audio thread. Nothing on the audio thread
// allocates, frees, locks or waits.

#include "K7Engine/K7Assignment.h"
#include "K7Engine/K7ListHandover.h"

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

/// One published, immutable set of assignments.
class K7AssignmentTable
{
public:
    /// A Relative assignment in its destination's modulator list.
    struct Modulator
    {
        const K7PartRecord* record;
        int32_t parameter;
        const K7Assignment* assignment;
    };

    /// The assignments of a slot, in order.
    K7Assignment* const* begin(int slot) const { return m_items.data() + m_first[slot]; }
    K7Assignment* const* end(int slot) const { return m_items.data() + m_first[slot + 1]; }
    bool hasAssignments(int slot) const { return m_first[slot] != m_first[slot + 1]; }
    /// The slot's first assignment, or null.
    const K7Assignment* first(int slot) const { return hasAssignments(slot) ? *begin(slot) : nullptr; }
    bool named(int slot) const { return slot < K7Source::NamedCount && m_named[slot]; }
    /// The sum of the offsets of the Relative assignments on a destination.
    float modulation(const K7PartRecord* record, int parameter) const;
    bool hasModulators(const K7PartRecord* record, int parameter) const;

private:
    friend class K7Assignments;

    std::vector<K7Assignment*> m_items;
    int32_t m_first[K7Source::Count + 1] = {};
    bool m_named[K7Source::NamedCount] = {};
    /// Sorted by (record, parameter).
    std::vector<Modulator> m_modulators;
};

/// The assignments an edit removed, freed once the audio thread has left
/// every table that held them.
struct K7RetiredAssignments
{
    std::vector<std::unique_ptr<K7Assignment>> items;
};

using K7AssignmentHandover = K7ListHandover<K7AssignmentTable, K7RetiredAssignments>;

class K7Assignments
{
public:
    /// What a drive does to the destinations (the patch).
    class Host
    {
    public:
        /// The destination's base value becomes `value`.
        virtual void applyAssignment(K7PartRecord* record, int parameter, float value) = 0;
        /// The destination is applied again from its base value (a Relative
        /// assignment's offset changed).
        virtual void reapplyAssignment(K7PartRecord* record, int parameter) = 0;
        /// A drive has set destinations.
        virtual void assignmentsDriven() = 0;

    protected:
        ~Host() = default;
    };

    /// How add treats a slot that has assignments already.
    enum class AddRule {
        /// A default assignment heading the slot is replaced, else the new
        /// one is appended.
        Append,
        /// A part brought in beside existing assignments: a CC assignment
        /// only goes into a slot without assignments of its own (a default
        /// heading it is replaced), any other one is added inactive.
        KeepExisting,
        /// As Append, but an assignment the slot has already (same
        /// destination, mode and range) is not added twice.
        SkipIdentical,
    };

    /// Nested drives (a knob driving a knob) go this deep, no deeper: an
    /// assignment chain that loops ends there.
    static constexpr int MaxDriveDepth = 8;

    explicit K7Assignments(Host& host);
    ~K7Assignments();
    K7Assignments(const K7Assignments&) = delete;
    K7Assignments& operator=(const K7Assignments&) = delete;

    // -- Control thread: the draft (publish() makes edits visible) ---------------

    /// Adds an assignment to a slot; false when the rule leaves it out.
    bool add(int slot, std::unique_ptr<K7Assignment> assignment, AddRule rule);
    /// Removes every assignment, in every slot, whose destination is `record`;
    /// answers how many.
    int removeDestination(const K7PartRecord* record);
    /// Removes the slot's first assignment when it is a default one.
    void removeDefaultHead(int slot);
    /// Names a CC, Edit or Keyswitch slot (null or "" clears); false for
    /// other slots.
    bool setName(int slot, const char* name);
    /// Null when the slot has no name.
    const char* name(int slot) const;
    /// The draft's assignments of a slot.
    const std::vector<std::unique_ptr<K7Assignment>>& draft(int slot) const { return m_draft[slot]; }
    /// Publishes the draft as the newest table.
    void publish();
    /// Tables not freed yet, the newest included (for tests).
    int tablesAlive() const { return m_handover.listsAlive(); }
    /// Removed assignments still waiting for the audio thread.
    int retiredWaiting() const { return m_handover.retiredWaiting(); }
    /// Frees what the audio thread has left.
    void reclaim() { m_handover.reclaim(); }

    // -- Audio thread -----------------------------------------------------------

    /// Takes the newest table, unless this thread is inside a drive.
    void adopt();
    /// Whether this thread is inside a drive of these assignments.
    bool driving() const;

    // -- Control thread or audio thread ----------------------------------------

    /// Drives a slot with x: each active assignment in order sets its
    /// destination (a Relative one stores x and has its destination applied
    /// again); afterwards the host hears of it. False when the slot has no
    /// assignments.
    bool drive(int slot, float x);
    /// The Current-mode assignments of a slot go back to their min (a
    /// keyswitch that is no longer the current one).
    void releaseCurrent(int slot);
    /// Marks the slot's assignments active or inactive.
    void setActive(int slot, bool active);
    bool hasAssignments(int slot) const;
    bool named(int slot) const;
    /// The slot's first assignment (as the table in use has it), or null.
    const K7Assignment* first(int slot) const;
    /// The sum of the Relative offsets on a destination; 0 without any.
    float modulation(const K7PartRecord* record, int parameter) const;
    bool hasModulators(const K7PartRecord* record, int parameter) const;

private:
    /// The table this thread reads (see the notes above); null before the
    /// first publish.
    const K7AssignmentTable* tableHere() const;
    void retire(std::unique_ptr<K7Assignment> assignment);

    Host& m_host;
    const std::thread::id m_controlThread;
    K7AssignmentHandover m_handover;

    // Control thread: the draft.
    std::vector<std::unique_ptr<K7Assignment>> m_draft[K7Source::Count];
    std::string m_names[K7Source::NamedCount];
    std::unique_ptr<K7RetiredAssignments> m_removed;
};
