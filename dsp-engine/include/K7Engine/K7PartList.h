#pragma once
// A patch's part list as the audio thread walks it: count + 1 entries, a
// pre-order flattened tree whose last entry has no record (K7PartEntry.h).
// For every structural edit the control thread builds a new list from the
// newest one and publishes it through K7ListHandover (K7PartHandover); a
// list never changes once published.
//
// Lists share their records by pointer. Only the newest list owns them
// (K7PartEntry::owns), so freeing an older list frees no record; a record
// an edit removes is retired through the hand-over instead.

#include "K7Engine/K7ListHandover.h"
#include "K7Engine/K7PartEntry.h"

#include <algorithm>
#include <memory>

struct K7PartList
{
    /// parts + 1 empty entries, owning nothing.
    explicit K7PartList(int parts);
    /// Destroys the records the list owns.
    ~K7PartList();
    K7PartList(const K7PartList&) = delete;
    K7PartList& operator=(const K7PartList&) = delete;

    // -- Building (control thread) ------------------------------------------------

    /// The same parts with the same nesting.
    static std::unique_ptr<K7PartList> copyOf(const K7PartList& base);
    /// base with `record` at `position` (0..count) and no children of its
    /// own; a part whose span reaches the position now encloses it.
    static std::unique_ptr<K7PartList> withInserted(const K7PartList& base, int position,
                                                    K7PartRecord* record);
    /// base without the part at `index` (0..count - 1); the spans that held
    /// it shrink by one.
    static std::unique_ptr<K7PartList> withRemoved(const K7PartList& base, int index);

    /// Brings the children values into line before publishing: a group keeps
    /// its value within the span that encloses it, a MIDI processor takes
    /// the rest of that span, other parts keep theirs within the list.
    /// Answers how deep the parts nest (1 when none nests under another).
    int normalise();
    /// The list becomes the owner of its records, `previous` (the list it
    /// replaces as the newest) of none.
    void takeOwnership(K7PartList& previous);

    // -- Reading (control thread, or audio thread on the list it adopted) ------------

    /// Null outside the list.
    K7PartRecord* recordAt(int index) const
    {
        return index >= 0 && index < count ? entries[index].record : nullptr;
    }

    /// f(entry) for every part with a module, in list order.
    template <class F>
    void forEachPart(F&& f) const
    {
        for (int i = 0; i < count; ++i) {
            if (entries[i].record && entries[i].record->module)
                f(entries[i]);
        }
    }

    /// f(entry) for each top-level part in order (skipping what nests under
    /// it), ending at the terminator or at a part without a module.
    template <class F>
    void forEachTopLevel(F&& f) const
    {
        for (int i = 0; i < count; i += std::max(0, entries[i].children) + 1) {
            const K7PartEntry& entry = entries[i];
            if (!entry.record || !entry.record->module)
                break;
            f(entry);
        }
    }

    K7PartEntry* entries;
    int32_t count;
};

/// The nesting rules of K7PartList::normalise on bare arrays of n entries
/// (the kinds of their parts, their children values, which it brings into
/// line), for lists that are not built yet. Answers how deep the parts nest:
/// 1 when none nests under another, 0 for no parts.
int k7NormaliseNesting(const K7ModuleCategory* kinds, int32_t* children, int n);

/// The hand-over of a patch's part lists; removed records wait in it.
using K7PartHandover = K7ListHandover<K7PartList, K7PartRecord>;
