#pragma once
// Helpers of the content-manager tests: the engine's debug text captured,
// a listener that records, a path handler that counts opens and knows a
// session folder, and small WAV files made by the tests.

#include "K7ContentManager/ContentManager.h"

#include "K7Base/K7WavWriter.h"
#include "K7Base/k7Debug.h"
#include "K7EngineTest/K7DebugCapture.h"
#include "K7Engine/K7PathHandler.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QString>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace contenttest {

/// Captures the engine's debug lines for a scope, at the content and object
/// life levels.
class LogCapture : public k7test::DebugCapture
{
public:
    LogCapture() : DebugCapture(K7DebugObjectLife | K7DebugContentLoading) {}
};

struct Event
{
    K7ContentEvent event;
    std::string path;
    bool operator==(const Event& o) const { return event == o.event && path == o.path; }
};

inline std::ostream& operator<<(std::ostream& out, const Event& e)
{
    return out << "{" << int(e.event) << ", " << e.path << "}";
}

class RecordingListener : public K7ContentListener
{
public:
    void contentEvent(K7ContentEvent event, const char* path) override
    {
        events.push_back({event, path ? path : "(null)"});
    }
    std::vector<Event> events;
};

/// What the test path handler does; set before the manager is built.
struct TestPaths
{
    static inline int opens = 0;
    /// Answered for "%Session"; empty: none.
    static inline std::string session;
    /// Absolute paths starting with mapFrom are rewritten to start with mapTo.
    static inline std::string mapFrom;
    static inline std::string mapTo;
};

class TestPathHandler : public DefaultK7PathHandler
{
public:
    bool resolve(char* path, int capacity) override
    {
        const std::string& from = TestPaths::mapFrom;
        if (from.empty() || std::strncmp(path, from.c_str(), from.size()) != 0)
            return false;
        const std::string mapped = TestPaths::mapTo + (path + from.size());
        if (int(mapped.size()) >= capacity)
            return false;
        std::memcpy(path, mapped.c_str(), mapped.size() + 1);
        return true;
    }
    K7File* open(const char* path) override
    {
        ++TestPaths::opens;
        return DefaultK7PathHandler::open(path);
    }
    const char* lookup(const char* name) override
    {
        return std::strcmp(name, "%Session") == 0 && !TestPaths::session.empty() ? TestPaths::session.c_str()
                                                                                 : nullptr;
    }
};

/// Managers built in this scope use a TestPathHandler; TestPaths starts empty.
class ScopedTestPaths
{
public:
    ScopedTestPaths() : m_saved(k7PathHandlerFactory)
    {
        TestPaths::opens = 0;
        TestPaths::session.clear();
        TestPaths::mapFrom.clear();
        TestPaths::mapTo.clear();
        k7PathHandlerFactory = []() -> K7PathHandler* { return new TestPathHandler; };
    }
    ~ScopedTestPaths() { k7PathHandlerFactory = m_saved; }
    ScopedTestPaths(const ScopedTestPaths&) = delete;
    ScopedTestPaths& operator=(const ScopedTestPaths&) = delete;

private:
    K7PathHandlerFactory m_saved;
};

/// A 16-bit WAV whose sample i holds base + i (wrapping at 16 bits), so a
/// wrong offset shows as a wrong number. Makes the folder it goes into.
inline std::string writeWav(const QString& path, int frames, int channels = 1, int rate = 44100, int base = 0)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    const std::string p = path.toStdString();
    std::vector<int16_t> samples(size_t(frames) * size_t(channels));
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = int16_t(base + int(i));
    K7WavWriter writer;
    EXPECT_TRUE(writer.open(p.c_str(), rate, 16, channels));
    EXPECT_TRUE(writer.writeInt16(samples.data(), int(samples.size())));
    EXPECT_TRUE(writer.finish());
    return p;
}

/// The shared items of a manager, newest first.
inline std::vector<K7ContentItem*> sharedOf(const content& manager)
{
    std::vector<K7ContentItem*> items;
    for (K7ContentItem* item = manager.sharedItems(); item; item = item->next)
        items.push_back(item);
    return items;
}

} // namespace contenttest
