/*
 * Keeps an editable draft of assignments for each source slot and publishes it as a flat table,
 * from which incoming values are driven to the host. Additions and removals touch the draft only
 * and reach the drives after publish has passed a new table to m_handover and adopt has taken it.
 * Draft and tables point at the same assignment objects, so a removed one is parked by retire and
 * handed over with the next table instead of being deleted on the spot. The readers get their
 * table from tableHere, which depends on the calling thread and on whether a drive is running.
 */
#include "K7Engine/K7AssignmentTable.h"

#include "K7Engine/K7PausePoint.h"

#include <algorithm>
#include <tuple>

namespace {

/// The drive this thread is inside, if any: the component, the table the
/// outermost drive started with, and how deep the drives nest.
struct DriveScope
{
    const K7Assignments* owner = nullptr;
    const K7AssignmentTable* table = nullptr;
    int depth = 0;
};

// One per thread, so a drive on one thread does not change which table another thread sees.
thread_local DriveScope t_drive;

// publish sorts with this order and the lookups search with it; the two must stay the same or the
// binary search misses entries.
bool modulatorBefore(const K7AssignmentTable::Modulator& a, const K7AssignmentTable::Modulator& b)
{
    return std::tie(a.record, a.parameter) < std::tie(b.record, b.parameter);
}

} // namespace

// ---------------------------------------------------------------------------
// The published table

float K7AssignmentTable::modulation(const K7PartRecord* record, int parameter) const
{
    if (m_modulators.empty())
        return 0.0f;
    const Modulator key{record, parameter, nullptr};
    float sum = 0.0f;
    // Equal pairs lie side by side after sorting, so the sum starts at the first match and ends
    // where the pair changes. Offsets of 0.5 and -0.25 on one parameter give 0.25.
    for (auto it = std::lower_bound(m_modulators.begin(), m_modulators.end(), key, modulatorBefore);
         it != m_modulators.end() && it->record == record && it->parameter == parameter; ++it)
        sum += it->assignment->offset();
    return sum;
}

bool K7AssignmentTable::hasModulators(const K7PartRecord* record, int parameter) const
{
    const Modulator key{record, parameter, nullptr};
    const auto it = std::lower_bound(m_modulators.begin(), m_modulators.end(), key, modulatorBefore);
    return it != m_modulators.end() && it->record == record && it->parameter == parameter;
}

// ---------------------------------------------------------------------------
// Construction

K7Assignments::K7Assignments(Host& host)
    : m_host(host), m_controlThread(std::this_thread::get_id()), m_removed(std::make_unique<K7RetiredAssignments>())
{
}

K7Assignments::~K7Assignments()
{
    // The tables go before the assignments they point at.
    m_handover.clear();
}

// ---------------------------------------------------------------------------
// The draft

bool K7Assignments::add(int slot, std::unique_ptr<K7Assignment> assignment, AddRule rule)
{
    // The assignment is owned by this call from here on, so a refused one is destroyed on return.
    if (slot < 0 || slot >= K7Source::Count || !assignment)
        return false;
    std::vector<std::unique_ptr<K7Assignment>>& list = m_draft[slot];
    const bool defaultHead = !list.empty() && list.front()->isDefault;
    if (rule == AddRule::KeepExisting) {
        if (K7Source::groupOf(slot) == K7SourceGroup::CC) {
            // The controllers of what is there already stay as they are.
            if (!list.empty() && !defaultHead)
                return false;
        } else {
            // Outside the CC group the newcomer joins the list, but switched off, so what is there
            // already keeps control.
            assignment->active = false;
        }
    } else if (rule == AddRule::SkipIdentical) {
        for (const std::unique_ptr<K7Assignment>& existing : list) {
            // The default is left out of the comparison; at the head of the list it is about to be
            // replaced anyway.
            if (!existing->isDefault && existing->sameAs(*assignment))
                return false;
        }
    }
    // A default at the head gives way to the first real assignment, which takes over its place in
    // the list.
    if (defaultHead) {
        retire(std::move(list.front()));
        list.front() = std::move(assignment);
    } else {
        list.push_back(std::move(assignment));
    }
    return true;
}

int K7Assignments::removeDestination(const K7PartRecord* record)
{
    int removed = 0;
    for (std::vector<std::unique_ptr<K7Assignment>>& list : m_draft) {
        // Unlinked one by one: the ones behind a removed assignment stay.
        for (auto it = list.begin(); it != list.end();) {
            if ((*it)->record == record) {
                // retire has to come before erase: erasing an entry that still owns its assignment
                // would delete an object the published table may point at.
                retire(std::move(*it));
                it = list.erase(it);
                ++removed;
            } else {
                ++it;
            }
        }
    }
    return removed;
}

void K7Assignments::removeDefaultHead(int slot)
{
    if (slot < 0 || slot >= K7Source::Count)
        return;
    std::vector<std::unique_ptr<K7Assignment>>& list = m_draft[slot];
    if (!list.empty() && list.front()->isDefault) {
        retire(std::move(list.front()));
        list.erase(list.begin());
    }
}

bool K7Assignments::setName(int slot, const char* name)
{
    if (slot < 0 || slot >= K7Source::NamedCount)
        return false;
    // A null name clears the slot's name, and name() then answers null for it.
    m_names[slot] = name ? name : "";
    return true;
}

const char* K7Assignments::name(int slot) const
{
    if (slot < 0 || slot >= K7Source::NamedCount || m_names[slot].empty())
        return nullptr;
    // The pointer leads into the stored string, so it holds only until setName changes that slot.
    return m_names[slot].c_str();
}

void K7Assignments::retire(std::unique_ptr<K7Assignment> assignment)
{
    // Ownership waits here until the next publish, since tables hold plain pointers to the
    // assignments.
    m_removed->items.push_back(std::move(assignment));
}

void K7Assignments::publish()
{
    auto table = std::make_unique<K7AssignmentTable>();
    std::size_t total = 0;
    for (const auto& list : m_draft)
        total += list.size();
    table->m_items.reserve(total);
    for (int slot = 0; slot < K7Source::Count; ++slot) {
        // Each slot's items run from its own entry up to the next slot's. Slots holding 2, 0 and 1
        // items get 0, 2 and 2, and an empty slot has equal ends.
        table->m_first[slot] = int32_t(table->m_items.size());
        for (const std::unique_ptr<K7Assignment>& assignment : m_draft[slot]) {
            table->m_items.push_back(assignment.get());
            if (assignment->mode == K7AssignMode::Relative)
                table->m_modulators.push_back({assignment->record, assignment->parameter, assignment.get()});
        }
    }
    // The extra entry closes the range of the last slot.
    table->m_first[K7Source::Count] = int32_t(table->m_items.size());
    // Stable, so modulators of the same parameter keep their slot order.
    std::stable_sort(table->m_modulators.begin(), table->m_modulators.end(), modulatorBefore);
    for (int slot = 0; slot < K7Source::NamedCount; ++slot)
        table->m_named[slot] = !m_names[slot].empty();

    K7RetiredAssignments* removed = nullptr;
    // An empty batch stays for reuse and null is passed on. Otherwise the batch is given up to the
    // handover and a fresh one takes its place, so m_removed is never null for retire.
    if (!m_removed->items.empty()) {
        removed = m_removed.release();
        m_removed = std::make_unique<K7RetiredAssignments>();
    }
    m_handover.publish(std::move(table), removed);
}

// ---------------------------------------------------------------------------
// Taking tables (audio thread)

void K7Assignments::adopt()
{
    // A drive in progress keeps its table to the end.
    if (driving())
        return;
    m_handover.adopt([](const K7AssignmentTable&) {});
}

bool K7Assignments::driving() const
{
    return t_drive.owner == this;
}

const K7AssignmentTable* K7Assignments::tableHere() const
{
    // The drive's table comes first even on the control thread, where a newer one may already be
    // published; a drive must not change tables midway.
    if (t_drive.owner == this)
        return t_drive.table;
    // The control thread, which is the one that constructed this object, sees what it published
    // last; other threads see the table that is current for them.
    if (std::this_thread::get_id() == m_controlThread)
        return m_handover.latest();
    return m_handover.current();
}

// ---------------------------------------------------------------------------
// Driving

bool K7Assignments::drive(int slot, float x)
{
    if (slot < 0 || slot >= K7Source::Count)
        return false;
    const K7AssignmentTable* table = tableHere();
    if (!table || !table->hasAssignments(slot))
        return false;
    // The table stays this drive's (and its nested drives') to the end.
    const DriveScope outer = t_drive;
    // Ends loops in which an assignment ends up driving its own slot. The answer is still true,
    // because the slot does have assignments.
    if (outer.owner == this && outer.depth >= MaxDriveDepth)
        return true;
    // Depth counts from 1 and grows only while the enclosing drive belongs to this same object.
    t_drive = {this, table, outer.owner == this ? outer.depth + 1 : 1};
    K7Pause::pass(K7PausePoint::AssignmentDrive, this);
    for (auto it = table->begin(slot); it != table->end(slot); ++it) {
        K7Assignment* assignment = *it;
        if (!assignment->active)
            continue;
        if (assignment->mode == K7AssignMode::Relative) {
            // Relative assignments bypass map and send no value. The state is stored before the
            // host is called, so that a modulation() read during that call includes it.
            assignment->state = x;
            m_host.reapplyAssignment(assignment->record, assignment->parameter);
            continue;
        }
        float value = 0.0f;
        // map answers false when there is nothing to send, for instance on the release of a
        // Toggle.
        if (assignment->map(x, value))
            m_host.applyAssignment(assignment->record, assignment->parameter, value);
    }
    // Called while the scope is still set, so queries made from it on this thread still read this
    // drive's table.
    m_host.assignmentsDriven();
    t_drive = outer;
    return true;
}

void K7Assignments::releaseCurrent(int slot)
{
    const K7AssignmentTable* table = tableHere();
    if (!table || slot < 0 || slot >= K7Source::Count)
        return;
    for (auto it = table->begin(slot); it != table->end(slot); ++it) {
        K7Assignment* assignment = *it;
        if (assignment->mode != K7AssignMode::Current || !assignment->active)
            continue;
        // Off again, so that the keyswitch no longer reports itself on.
        assignment->state = 0.0f;
        m_host.applyAssignment(assignment->record, assignment->parameter, assignment->min);
    }
}

// Changes the shared assignment objects and not the table, so the draft has the new setting
// without a publish. Assignments added since the table was published are not reached.
void K7Assignments::setActive(int slot, bool active)
{
    const K7AssignmentTable* table = tableHere();
    if (!table || slot < 0 || slot >= K7Source::Count)
        return;
    for (auto it = table->begin(slot); it != table->end(slot); ++it)
        (*it)->active = active;
}

bool K7Assignments::hasAssignments(int slot) const
{
    const K7AssignmentTable* table = tableHere();
    return table && slot >= 0 && slot < K7Source::Count && table->hasAssignments(slot);
}

bool K7Assignments::named(int slot) const
{
    const K7AssignmentTable* table = tableHere();
    return table && slot >= 0 && table->named(slot);
}

const K7Assignment* K7Assignments::first(int slot) const
{
    const K7AssignmentTable* table = tableHere();
    return table && slot >= 0 && slot < K7Source::Count ? table->first(slot) : nullptr;
}

float K7Assignments::modulation(const K7PartRecord* record, int parameter) const
{
    const K7AssignmentTable* table = tableHere();
    // Without a table the answer is 0, which adds nothing to the parameter.
    return table ? table->modulation(record, parameter) : 0.0f;
}

bool K7Assignments::hasModulators(const K7PartRecord* record, int parameter) const
{
    const K7AssignmentTable* table = tableHere();
    return table && table->hasModulators(record, parameter);
}
