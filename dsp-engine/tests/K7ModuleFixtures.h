/*
 * Test support shared by several suites: function-local statics build the parameter types and the
 * descriptor table once, and each TestModule hands that same table to qvDSP. Parameter changes and
 * raised notices leave the module through its listener, and RecordingObserver appends them to a
 * list that tests compare with expected Notice values. The module's text and the observer's list
 * each have their own mutex, because a test may drive the module on one thread and read the
 * results on another.
 */
#pragma once
// A small module with a continuous, an on/off, a list and a percent
// parameter, a text it hands out for the event 'info', and observers that
// record what they hear and on which thread.

#include "K7Engine/ParameterDescriptor.h"
#include "K7Engine/qvDSP.h"
#include "K7Engine/qvParameterType.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace k7test {

constexpr int kInfo = int(qvFourCC("info"));

// The static is built on first call and lives until the program ends, so the table can keep its
// address whatever the order of static initialisation.
inline const qvParameterTypeFloat& rateType()
{
    static const qvParameterTypeFloat type(0.0f, 100.0f, "%", "%.0f");
    return type;
}
inline const qvParameterTypeOnOff& onOffType()
{
    static const qvParameterTypeOnOff type;
    return type;
}
inline const qvParameterTypeString& speedType()
{
    static const qvParameterTypeString type("Double|Normal|Half");
    return type;
}
inline const qvParameterTypeString& fourType()
{
    static const qvParameterTypeString type("A|B|C|D");
    return type;
}
inline const qvParameterTypeInt& stepsType()
{
    static const qvParameterTypeInt type(1, 16, "steps", nullptr);
    return type;
}

inline const ParameterDescriptor* testTable()
{
    static const ParameterDescriptor table[] = {
        {0, "Rate", 0, 0.25f, "Rate", &rateType(), nullptr, 0},
        {1, "Sync", 0, 0.0f, "Sync", &onOffType(), nullptr, 0},
        {2, "Speed", 0, 0.5f, "Speed", &speedType(), nullptr, 0},
        {3, "Depth", 0, 0.5f, "Depth", &rateType(), nullptr, 0},
        {4, "Letter", 0, 0.0f, "Letter", &fourType(), nullptr, 0},
        {5, "Steps", 0, 0.0f, "Steps", &stepsType(), nullptr, 0},
        {6, "Hidden", 0, 0.0f, "Hidden", nullptr, nullptr, 0},
    };
    return table;
}

class TestModule : public qvDSP
{
public:
    // 6 leaves out the last row, which has no type, and 7 is the whole table; both must follow
    // when rows are added.
    TestModule() : qvDSP(nullptr, nullptr) { initParameters(testTable(), 6, 7); }

    void setParameter(int index, float value) override
    {
        setCalls.fetch_add(1, std::memory_order_relaxed);
        qvDSP::setParameter(index, value);
    }
    const void* getData(int id, int& length) override
    {
        if (id != kInfo) {
            length = 0;
            return nullptr;
        }
        std::lock_guard<std::mutex> lock(m_textLock);
        // The length counts the terminating zero, so "first" gives 6. The pointer is into m_text
        // itself and holds only until the next setText.
        length = int(m_text.size()) + 1;
        return m_text.c_str();
    }
    /// Notices as the module raises them itself (kind 2, kind 5, patch kinds).
    void raise(int kind, int index, float value = 0.0f) { notify(kind, index, value); }
    /// Changes a value without telling anyone (as loading content does).
    void storeSilently(int index, float value) { storeValue(index, value); }
    void setText(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(m_textLock);
        m_text = text;
    }

    std::atomic<int> setCalls{0};

private:
    std::mutex m_textLock;
    std::string m_text = "first";
};

struct Notice
{
    int kind;
    int index;
    float value;
    bool mainThread;
    // Floats are compared exactly, so expected values must be the same literals the test passed
    // in.
    bool operator==(const Notice& o) const
    {
        return kind == o.kind && index == o.index && value == o.value && mainThread == o.mainThread;
    }
};

class RecordingObserver : public qvObserver
{
public:
    explicit RecordingObserver(bool anyThread = false) : m_anyThread(anyThread) {}
    void notify(qvDSP*, int kind, int index, float value, void*, int) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_notices.push_back({kind, index, value, std::this_thread::get_id() == m_main});
    }
    bool acceptsAnyThread() const override { return m_anyThread; }
    // Returns a copy made under the lock, so a test can compare it while another thread goes on
    // recording.
    std::vector<Notice> notices()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_notices;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_notices.clear();
    }

private:
    const bool m_anyThread;
    // The constructing thread counts as the main one, so create the observer on the test's main
    // thread.
    const std::thread::id m_main = std::this_thread::get_id();
    std::mutex m_lock;
    std::vector<Notice> m_notices;
};

} // namespace k7test
