#pragma once
// The 8-bit number lists of the personality types: the controller numbers
// and channels of a ControlGroup, and the bytes a MIDISender sends. A
// personality writes a list of numbers; each is kept in its low 8 bits (a
// value that is no number counts as 0). The list knows whether it is one
// consecutive run (every value the one before plus one), so that a group of
// knobs on controllers 20..27 answers "is 23 mine, at which place" without
// a scan.
//
// Writing an empty list only empties it: the stored values and the run flag
// of the previous list stay behind, unread.
//
// Owned by one object on the GUI thread; no locks.

#include <QVariantList>

#include <cstdint>
#include <vector>

namespace qel::Tactilink::Scripted {

class NumberList
{
public:
    NumberList() = default;

    /// Replaces the list; true when the number of entries changed.
    bool assign(const QVariantList& list);
    /// The entries as ints, in order.
    QVariantList toVariantList() const;

    int count() const { return m_count; }
    bool isConsecutiveRun() const { return m_run; }
    const uint8_t* data() const { return m_values.data(); }

    /// Whether the low 8 bits of `number` are an entry.
    bool contains(int number) const;
    /// The first position of the low 8 bits of `number`; count() when absent.
    int indexOf(int number) const;

    /// `list`'s entries as 8-bit values into `bytes` (grown to the list's
    /// length when shorter, else reused); the number of bytes written.
    static int toBytes(const QVariantList& list, std::vector<uint8_t>& bytes);

private:
    std::vector<uint8_t> m_values;
    int m_count = 0;
    bool m_run = false;
};

} // namespace qel::Tactilink::Scripted
