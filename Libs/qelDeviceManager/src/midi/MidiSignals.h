#pragma once
// The signals between the public operations of a MIDI output, its stream's
// callback and its two threads. Each signal is a flag that a wait takes
// (clears) when it returns it, so a signal set twice before a wait wakes it
// once; the two exit signals are never taken: once set they stay set, so
// every later look at them sees the device going. One mutex and condition
// variable serve all of them, which lets a thread wait for the first of
// several.

#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <optional>

class MidiSignals
{
public:
    enum Signal { Pause, Resume, SyncExit, ClockDone0, ClockDone1, SendDone, SendExit, Count };

    void set(Signal signal)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_set[signal] = true;
        }
        m_changed.notify_all();
    }

    void reset(Signal signal)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_set[signal] = false;
    }

    /// Takes the signal if it is set, without waiting.
    bool tryTake(Signal signal)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return takeLocked(signal);
    }

    /// Waits for the first of `signals` (earlier ones win when several are
    /// set) and takes it; empty when `limit` passed first.
    std::optional<Signal> waitAny(std::initializer_list<Signal> wanted,
                                  std::optional<std::chrono::milliseconds> limit = std::nullopt)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        const auto anySet = [&] {
            for (Signal s : wanted)
                if (m_set[s])
                    return true;
            return false;
        };
        if (limit) {
            if (!m_changed.wait_for(lock, *limit, anySet))
                return std::nullopt;
        } else {
            m_changed.wait(lock, anySet);
        }
        for (Signal s : wanted)
            if (takeLocked(s))
                return s;
        return std::nullopt;
    }

private:
    bool takeLocked(Signal signal)
    {
        if (!m_set[signal])
            return false;
        if (signal != SyncExit && signal != SendExit)
            m_set[signal] = false;
        return true;
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_set[Count] = {};
};
