/*
 * Keeps parts in a flat array where nesting is expressed by a count: the children of an entry are
 * the entries right after it. Inserting and removing build a new list from a base and leave the
 * base unchanged, while normalise corrects the counts in place. takeOwnership then makes one list
 * responsible for deleting the records.
 */
#include "K7Engine/K7PartList.h"

#include <algorithm>
#include <vector>

K7PartEntry::~K7PartEntry()
{
    if (owns)
        delete record;
}

// One entry more than there are parts, so even an empty list has an array with one element.
K7PartList::K7PartList(int parts) : entries(new K7PartEntry[std::size_t(parts) + 1]), count(parts)
{
    // A list owns its records only once it is published as the newest.
    for (int i = 0; i <= count; ++i)
        entries[i].owns = 0;
}

K7PartList::~K7PartList()
{
    delete[] entries;
}

std::unique_ptr<K7PartList> K7PartList::copyOf(const K7PartList& base)
{
    auto list = std::make_unique<K7PartList>(base.count);
    for (int i = 0; i < base.count; ++i)
        list->entries[i] = base.entries[i];
    return list;
}

// Entries from position on move up by one, and spans reaching the position grow. With a group at 0
// holding 2 children, inserting at 2 makes it 3; inserting at 3 lands behind the group and leaves
// 2. Position must lie between 0 and base.count.
std::unique_ptr<K7PartList> K7PartList::withInserted(const K7PartList& base, int position,
                                                     K7PartRecord* record)
{
    auto list = std::make_unique<K7PartList>(base.count + 1);
    for (int i = 0; i < base.count; ++i)
        list->entries[i < position ? i : i + 1] = base.entries[i];
    list->entries[position].record = record;
    list->entries[position].children = 0;
    for (int i = 0; i < position; ++i) {
        if (i + list->entries[i].children >= position)
            ++list->entries[i].children;
    }
    return list;
}

// Shrinks the spans that contain the index: a group at 0 with 2 children drops to 1 when entry 2
// goes. Removing a group keeps its children, and the record itself is not deleted here.
std::unique_ptr<K7PartList> K7PartList::withRemoved(const K7PartList& base, int index)
{
    auto list = std::make_unique<K7PartList>(base.count - 1);
    for (int i = 0; i < base.count; ++i) {
        if (i != index)
            list->entries[i < index ? i : i - 1] = base.entries[i];
    }
    for (int i = 0; i < index; ++i) {
        if (i + list->entries[i].children >= index)
            --list->entries[i].children;
    }
    return list;
}

int K7PartList::normalise()
{
    std::vector<K7ModuleCategory> kinds(static_cast<std::size_t>(count));
    std::vector<int32_t> children(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        kinds[std::size_t(i)] = entries[i].record ? entries[i].record->kind : K7ModuleCategory::None;
        children[std::size_t(i)] = entries[i].children;
    }
    const int depth = k7NormaliseNesting(kinds.data(), children.data(), count);
    for (int i = 0; i < count; ++i)
        entries[i].children = children[std::size_t(i)];
    return depth;
}

// Walks the list with a stack of open spans and returns the greatest depth: 0 for an empty list, 1
// for a flat one.
int k7NormaliseNesting(const K7ModuleCategory* kinds, int32_t* children, int n)
{
    // Ends (exclusive) of the open spans; the root span covers the list.
    std::vector<int> spans;
    spans.reserve(16);
    spans.push_back(n);
    int depth = 0;
    for (int i = 0; i < n; ++i) {
        while (spans.size() > 1 && spans.back() <= i)
            spans.pop_back();
        // The part sits inside every open span but the root.
        depth = std::max(depth, int(spans.size()));
        // Places left in the innermost span. With n = 5, a group at 0 claiming 9 children is cut
        // to 4, and one at 1 inside it to 3, so no group outruns its parent.
        const int room = spans.back() - i - 1;
        int32_t& nested = children[i];
        if (kinds[i] == K7ModuleCategory::Group) {
            nested = std::max(0, std::min(nested, room));
            spans.push_back(i + 1 + nested);
        } else if (kinds[i] == K7ModuleCategory::MidiProcessor) {
            // Takes in everything up to the end of the enclosing span, whatever count it had.
            nested = room;
            spans.push_back(i + 1 + room);
        } else {
            // Other kinds keep their value, within the list.
            nested = std::max(0, std::min(nested, n - i - 1));
        }
    }
    return depth;
}

// The previous list lets go first, so no record has two owners. Records missing from this list are
// then deleted by neither.
void K7PartList::takeOwnership(K7PartList& previous)
{
    for (int i = 0; i <= previous.count; ++i)
        previous.entries[i].owns = 0;
    for (int i = 0; i < count; ++i)
        entries[i].owns = 1;
}
