/*
 * Counts the set, modify and publish calls and their bytes for each property path, and serves
 * smoothed per-interval figures as table rows. The three counting calls end in count(), which adds
 * to raw counters and, once m_updateInterval has elapsed, has closeInterval() fold them into the
 * smoothed figures that data() shows. There is no timer: an interval ends only with a counted
 * call. m_mutex guards the entries, the row order and the enabled flag, and signals are emitted
 * after it is released.
 */
#include "StateMap/PropertyPipeMeter.h"

#include "qelBase/MonotonicClock.h"

namespace {

// The new total weighs three quarters: 100 before and 200 now give 175. The cast truncates, so an
// idle value does reach 0.
uint32_t smooth(uint32_t previous, uint32_t current)
{
    return static_cast<uint32_t>(0.25 * double(previous) + 0.75 * double(current));
}

} // namespace

PropertyPipeMeter::PropertyPipeMeter(QObject* parent) : QObject(parent), m_clock(qel::monotonicMs)
{
    restartClock();
}

PropertyPipeMeter::~PropertyPipeMeter()
{
    reset();
}

void PropertyPipeMeter::setClock(Clock clock)
{
    QMutexLocker lock(&m_mutex);
    m_clock = clock ? std::move(clock) : Clock(qel::monotonicMs);
    // A start time taken from the old clock cannot be compared with readings of the new one.
    restartClock();
}

void PropertyPipeMeter::countSet(const char* path, const State& state)
{
    count(Set, path, state);
}

void PropertyPipeMeter::countModify(const char* path, const State& state)
{
    count(Modify, path, state);
}

void PropertyPipeMeter::countPublish(const char* path, const State& state)
{
    count(Publish, path, state);
}

void PropertyPipeMeter::count(Kind kind, const char* path, const State& state)
{
    bool added = false;
    bool closed = false;
    {
        QMutexLocker lock(&m_mutex);
        if (!m_enabled)
            return;
        const QString key = QString::fromUtf8(path);
        auto it = m_entries.find(key);
        if (it == m_entries.end()) {
            it = m_entries.emplace(key, std::make_unique<PipeMeterEntry>()).first;
            // The map finds entries by path while m_paths fixes the row numbers. Both change under
            // one lock, so a row keeps its path until reset().
            m_paths.append(key);
            added = true;
        }
        PipeMeterEntry& entry = *it->second;
        const auto bytes = static_cast<uint32_t>(state._size);
        switch (kind) {
        case Modify:
            ++entry.modifyCalls;
            entry.modifyBytes += bytes;
            break;
        case Publish:
            ++entry.publishCalls;
            entry.publishBytes += bytes;
            break;
        case Set:
            ++entry.setCalls;
            entry.setBytes += bytes;
            break;
        }
        // Checked after counting, so the call that ends an interval still belongs to it.
        if (m_clock() - m_intervalStart >= m_updateInterval) {
            closeInterval();
            restartClock();
            closed = true;
        }
    }
    // Slots may call rowCount() or data(), which lock m_mutex, so the signals wait until it is
    // released.
    if (added)
        emit numEntriesChanged();
    if (closed)
        emit dataUpdated();
}

void PropertyPipeMeter::closeInterval()
{
    // Idle entries are folded too, so their figures fade: 80, 20, 5, 1, 0.
    for (auto& [path, entry] : m_entries) {
        const uint32_t calls = entry->modifyCalls + entry->publishCalls + entry->setCalls;
        const uint32_t bytes = entry->modifyBytes + entry->publishBytes + entry->setBytes;
        entry->smoothedCalls = smooth(entry->smoothedCalls, calls);
        entry->smoothedBytes = smooth(entry->smoothedBytes, bytes);
        entry->modifyCalls = entry->publishCalls = entry->setCalls = 0;
        entry->modifyBytes = entry->publishBytes = entry->setBytes = 0;
    }
}

void PropertyPipeMeter::reset()
{
    {
        QMutexLocker lock(&m_mutex);
        m_entries.clear();
        m_paths.clear();
        restartClock();
    }
    emit numEntriesChanged();
}

void PropertyPipeMeter::setEnabled(bool on)
{
    {
        QMutexLocker lock(&m_mutex);
        if (on == m_enabled)
            return;
        m_enabled = on;
    }
    // reset() locks m_mutex itself and so runs after the block above. Switching off keeps the
    // entries, and the last figures stay readable.
    if (on)
        reset(); // also restarts the interval
}

bool PropertyPipeMeter::isEnabled() const
{
    QMutexLocker lock(&m_mutex);
    return m_enabled;
}

int PropertyPipeMeter::rowCount() const
{
    QMutexLocker lock(&m_mutex);
    return static_cast<int>(m_entries.size());
}

// Column 0 is the path, 1 the smoothed bytes, 2 the smoothed calls. A row out of range gives an
// empty string, an unknown column an invalid QVariant.
QVariant PropertyPipeMeter::data(int column, int row) const
{
    QMutexLocker lock(&m_mutex);
    if (row < 0 || row >= m_paths.size())
        return QVariant(QString());
    const QString& path = m_paths.at(row);
    if (column == 0)
        return QVariant(path);
    if (column != 1 && column != 2)
        return QVariant();
    auto it = m_entries.find(path);
    if (it == m_entries.end())
        return QVariant();
    return column == 1 ? QVariant(int(it->second->smoothedBytes))
                       : QVariant(int(it->second->smoothedCalls));
}
