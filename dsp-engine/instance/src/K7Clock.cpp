/*
 * Supplies the default tick source: one shared, stateless object over the standard steady clock.
 */
#include "K7Instance/K7Clock.h"

#include <chrono>

K7Clock::~K7Clock() = default;

namespace {

class K7SteadyClock final : public K7Clock
{
public:
    int64_t ticks() const override
    {
        using namespace std::chrono;
        // The cast keeps ticks in the unit frequency() promises, whatever the library's own
        // period.
        return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
    }
    int64_t frequency() const override { return 1000000000; }
};

} // namespace

const K7Clock& K7Clock::steady()
{
    static const K7SteadyClock clock;
    return clock;
}
