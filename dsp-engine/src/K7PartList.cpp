#include "K7Engine/K7PartList.h"

#include <vector>

K7PartEntry::~K7PartEntry()
{
    if (owns)
        delete record;
}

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

void K7PartList::normalise()
{
    const int n = count;
    // Ends (exclusive) of the open spans; the root span covers the list.
    std::vector<int> spans;
    spans.reserve(16);
    spans.push_back(n);
    for (int i = 0; i < n; ++i) {
        while (spans.size() > 1 && spans.back() <= i)
            spans.pop_back();
        const int room = spans.back() - i - 1;
        K7PartEntry& entry = entries[i];
        const K7ModuleCategory kind = entry.record ? entry.record->kind : K7ModuleCategory::None;
        if (kind == K7ModuleCategory::Group) {
            entry.children = std::max(0, std::min(entry.children, room));
            spans.push_back(i + 1 + entry.children);
        } else if (kind == K7ModuleCategory::MidiProcessor) {
            entry.children = room;
            spans.push_back(i + 1 + room);
        } else {
            // Other kinds keep their value, within the list.
            entry.children = std::max(0, std::min(entry.children, n - i - 1));
        }
    }
}

void K7PartList::takeOwnership(K7PartList& previous)
{
    for (int i = 0; i <= previous.count; ++i)
        previous.entries[i].owns = 0;
    for (int i = 0; i < count; ++i)
        entries[i].owns = 1;
}
