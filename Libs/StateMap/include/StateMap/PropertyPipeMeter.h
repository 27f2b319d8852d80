#pragma once
// Counts, per state path, the changes a MeteredIdleStateMap applies on its
// owner thread: the data source of the pipe debug window.
//
// Counts accumulate over an interval; the first count that arrives
// updateInterval ms or more after the previous close closes the interval for
// every entry: smoothed = 0.25 x smoothed + 0.75 x interval total, for calls
// and for bytes. Signals are emitted after the mutex is released, so a slot
// may change states (and be counted) again.

#include "StateMap/State.h"

#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

struct PipeMeterEntry
{
    uint32_t modifyCalls = 0;
    uint32_t publishCalls = 0;
    uint32_t setCalls = 0;
    uint32_t modifyBytes = 0;
    uint32_t publishBytes = 0;
    uint32_t setBytes = 0;
    uint32_t smoothedBytes = 0;
    uint32_t smoothedCalls = 0;
};

class PropertyPipeMeter : public QObject
{
    Q_OBJECT
public:
    /// Milliseconds from any fixed origin; must not go backwards.
    using Clock = std::function<int64_t()>;

    explicit PropertyPipeMeter(QObject* parent = nullptr);
    ~PropertyPipeMeter() override;

    virtual void countSet(const char* path, const State& state);
    virtual void countModify(const char* path, const State& state);
    virtual void countPublish(const char* path, const State& state);

    /// Switching on clears every entry and restarts the interval; while off,
    /// counts are ignored and the entries keep their values.
    void setEnabled(bool on);
    bool isEnabled() const;
    /// Deletes every entry (emits numEntriesChanged) and restarts the interval.
    void reset();

    /// Row r is the r-th path counted. Column 0: the path; 1: smoothed bytes;
    /// 2: smoothed calls. Out-of-range row: an empty string; other columns:
    /// an invalid value.
    QVariant data(int column, int row) const;
    int rowCount() const;
    int updateInterval() const { return m_updateInterval; }

    /// Replaces the interval clock (tests); restarts the interval.
    void setClock(Clock clock);

signals:
    void numEntriesChanged();
    void dataUpdated();

private:
    enum Kind { Modify, Publish, Set };
    void count(Kind kind, const char* path, const State& state);
    void closeInterval();
    void restartClock() { m_intervalStart = m_clock(); }

    std::map<QString, std::unique_ptr<PipeMeterEntry>> m_entries;
    QList<QString> m_paths;
    mutable QMutex m_mutex;
    Clock m_clock;
    int64_t m_intervalStart = 0;
    bool m_enabled = true;
    int32_t m_updateInterval = 1000;
};
