#pragma once
// The order of entries within a sub-category of the patch browser, and of
// sub-categories within a category.
//
// A patch with a group and a number ("numbered") belongs to a numbered
// series and is shown in its series' order: numbered entries come first,
// by group, then number, then name; everything else follows by name. This
// is one total key, so sorting with it is well defined whatever mix of
// entries a folder holds (a key that compared numbered entries by group and
// others by name would call a < b and b < a at once for a mixed pair, and
// std::sort with such an order may read outside the range).
//
// Header-only and free of containers, so that a test can sort with it in a
// translation unit of its own built with the library's debug checks.
// Any thread; pure.

#include <QString>

namespace browser {

/// Whether an entry takes part in numbered ordering.
template <class Entry>
bool isNumbered(const Entry& e)
{
    return !e.group.isEmpty() && e.patchNumber != -1;
}

/// Strict weak order of entries with fields name, group and patchNumber.
/// Names compare with their two-digit prefixes, case-sensitively.
template <class Entry>
bool entryBefore(const Entry& a, const Entry& b)
{
    const bool aNumbered = isNumbered(a);
    const bool bNumbered = isNumbered(b);
    if (aNumbered != bNumbered)
        return aNumbered;
    if (aNumbered) {
        if (a.group != b.group)
            return a.group < b.group;
        if (a.patchNumber != b.patchNumber)
            return a.patchNumber < b.patchNumber;
    }
    return a.name < b.name;
}

} // namespace browser
