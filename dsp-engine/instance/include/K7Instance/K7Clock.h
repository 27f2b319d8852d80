#pragma once
// The high-resolution tick source the instance measures its processing time
// with. The program uses the steady clock (ticks in nanoseconds); tests
// hand the instance a clock of their own, so that a block "takes" exactly
// as long as the test says and no test depends on the machine's speed.
//
// Threads: ticks is read on the audio thread: an implementation takes no
// lock, allocates nothing and never waits. frequency is constant.

#include <cstdint>

class K7Clock
{
public:
    virtual ~K7Clock();
    /// The current count of ticks; only differences mean anything.
    virtual int64_t ticks() const = 0;
    /// Ticks per second.
    virtual int64_t frequency() const = 0;

    /// The program's clock over std::chrono::steady_clock (1e9 ticks per
    /// second). Lives as long as the program.
    static const K7Clock& steady();
};
