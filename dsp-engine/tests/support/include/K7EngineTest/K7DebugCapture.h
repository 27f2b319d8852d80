#pragma once
// The engine's debug lines captured for a scope: every line printed with
// level mask 0, and those of the levels given, as the tests read what the
// engine and its modules report.

#include "K7Base/k7Debug.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace k7test {

class DebugCapture
{
public:
    explicit DebugCapture(int level = 0)
    {
        k7DebugFlush();
        clear();
        k7SetDebugSink(&capture);
        k7SetDebugLevel(level);
    }
    ~DebugCapture()
    {
        k7DebugFlush();
        k7SetDebugSink(nullptr);
        k7SetDebugLevel(0);
    }
    DebugCapture(const DebugCapture&) = delete;
    DebugCapture& operator=(const DebugCapture&) = delete;

    /// The lines so far without "[K7] " and the line feed; clears them.
    std::vector<std::string> take()
    {
        k7DebugFlush();
        std::lock_guard<std::mutex> lock(store().mutex);
        std::vector<std::string> out;
        for (const std::string& line : store().lines)
            out.push_back(line.substr(5, line.size() - 6));
        store().lines.clear();
        return out;
    }
    /// Whether a line reading exactly text arrived (and clears them).
    bool saw(const std::string& text)
    {
        const auto lines = take();
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }
    void clear()
    {
        k7DebugFlush();
        std::lock_guard<std::mutex> lock(store().mutex);
        store().lines.clear();
    }

private:
    struct Store
    {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    static Store& store()
    {
        static Store s;
        return s;
    }
    static void capture(const char* line)
    {
        std::lock_guard<std::mutex> lock(store().mutex);
        store().lines.emplace_back(line);
    }
};

} // namespace k7test
