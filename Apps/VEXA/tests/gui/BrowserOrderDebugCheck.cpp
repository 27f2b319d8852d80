// Sorts with the browser's order in a translation unit of its own, built
// with the standard library's debug checks (_GLIBCXX_DEBUG, set by the build
// for this file only): an order that is not a strict weak order lets
// std::sort step outside its range, which the checked iterators stop.
// Only plain values cross to the test, so the checked containers never meet
// the unchecked ones of the other files.
#include "gui/BrowserOrder.h"

#include <algorithm>
#include <random>
#include <vector>

namespace {

struct Entry
{
    QString name;
    QString group;
    int patchNumber;
};

} // namespace

/// The number of neighbours out of order after sorting `count` entries of
/// a seeded mix; 0 when the sort worked.
int sortSeededMixUnderLibraryChecks(unsigned seed, int count)
{
#ifndef _GLIBCXX_DEBUG
#error "this file is built with the standard library's debug checks"
#endif
    std::mt19937 random(seed);
    const QString groups[] = {"", "03-Core", "12-Core", "Patches"};
    std::vector<Entry> entries;
    for (int i = 0; i < count; ++i)
        entries.push_back({QString::number(random() % 50), groups[random() % 4], int(random() % 5) - 1});
    const auto before = [](const Entry& a, const Entry& b) { return browser::entryBefore(a, b); };
    std::sort(entries.begin(), entries.end(), before);
    int wrong = 0;
    for (size_t i = 1; i < entries.size(); ++i)
        if (before(entries[i], entries[i - 1]))
            ++wrong;
    return wrong;
}
