/*
 * Keeps a list in a byte buffer that only grows, with the count marking how much of it is current,
 * and notes on assignment whether the values form a run. Lookups then use a range check or binary
 * search for a run and a linear scan otherwise.
 */
#include "controller/Tactilink/NumberList.h"

#include <algorithm>

namespace qel::Tactilink::Scripted {

int NumberList::toBytes(const QVariantList& list, std::vector<uint8_t>& bytes)
{
    const int length = int(list.size());
    if (size_t(length) > bytes.size())
        bytes.resize(size_t(length));
    for (int i = 0; i < length; ++i)
        bytes[size_t(i)] = uint8_t(list.at(i).toUInt());
    return length;
}

bool NumberList::assign(const QVariantList& list)
{
    const int previous = m_count;
    if (list.isEmpty()) {
        m_count = 0;
        return previous != 0;
    }
    m_count = toBytes(list, m_values);
    m_run = true;
    // Compared as ints, so 255 followed by 0 is no run; the lookups rely on ascending values.
    for (int i = 1; i < m_count && m_run; ++i)
        m_run = int(m_values[size_t(i)]) == int(m_values[size_t(i - 1)]) + 1;
    // Only the count is compared: replacing 20, 21 with 30, 31 gives false.
    return previous != m_count;
}

QVariantList NumberList::toVariantList() const
{
    QVariantList list;
    list.reserve(m_count);
    for (int i = 0; i < m_count; ++i)
        list.append(int(m_values[size_t(i)]));
    return list;
}

bool NumberList::contains(int number) const
{
    // An emptied list keeps its old values and run flag, which the range check below would read.
    if (m_count == 0)
        return false;
    const uint8_t value = uint8_t(number);
    if (m_run)
        return m_values.front() <= value && value <= m_values[size_t(m_count - 1)];
    const auto end = m_values.begin() + m_count;
    return std::find(m_values.begin(), end, value) != end;
}

int NumberList::indexOf(int number) const
{
    const uint8_t value = uint8_t(number);
    const auto end = m_values.begin() + m_count;
    if (m_run) {
        const auto at = std::lower_bound(m_values.begin(), end, value);
        return at != end && *at == value ? int(at - m_values.begin()) : m_count;
    }
    return int(std::find(m_values.begin(), end, value) - m_values.begin());
}

} // namespace qel::Tactilink::Scripted
