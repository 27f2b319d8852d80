#pragma once
// Stops a loop of writes into states, for a test whose step could recurse
// without end (a listener writing back the state it hears, again and
// again): the stack would overflow and take the test program, and every
// test after it, with it.
//
// A filter on each watched state counts the values stored into it and,
// past the bound the test gives, refuses every further one. A refused
// value is told to no observer (Property::setState), so the listener that
// wrote it is not called again and the loop unwinds by itself; the test
// then fails by name:
//
//     varnel::test::StateLoopStopper stopper(100);
//     stopper.watch(map->property(path).get());
//     ... the step ...
//     EXPECT_FALSE(stopper.stopped()) << stopper.report();
//
// The bound is per state and per step (rearm starts the count again), far
// above the few stores a step makes of one state, far below a stack's
// depth. The stopper holds the states it watches and takes its filters off
// when it ends.
//
// The state map's owner thread, like every filter.

#include "StateMap/Property.h"

#include "qelBase/Refcounted.h"

#include <string>
#include <vector>

namespace varnel::test {

class StateLoopStopper
{
public:
    /// Refuses a state's values past `most` stores of it in one step.
    explicit StateLoopStopper(int most) : m_most(most) {}
    ~StateLoopStopper()
    {
        for (const qel::refptr<Counter>& counter : m_counters)
            counter->detach();
    }
    StateLoopStopper(const StateLoopStopper&) = delete;
    StateLoopStopper& operator=(const StateLoopStopper&) = delete;

    /// Counts and bounds the stores of `state` (once however often asked).
    void watch(Property* state)
    {
        if (!state)
            return;
        for (const qel::refptr<Counter>& counter : m_counters)
            if (counter->watched == state)
                return;
        qel::refptr<Counter> counter(new Counter(m_most, state));
        state->addFilter(counter.get());
        m_counters.push_back(counter);
    }
    /// A new step: every count starts again (what was stopped stays told).
    void rearm()
    {
        for (const qel::refptr<Counter>& counter : m_counters)
            counter->stores = 0;
    }
    /// A state went round more than the bound at least once.
    bool stopped() const
    {
        for (const qel::refptr<Counter>& counter : m_counters)
            if (counter->stopped)
                return true;
        return false;
    }
    /// The states that went round, for the failure's message.
    std::string report() const
    {
        std::string out;
        for (const qel::refptr<Counter>& counter : m_counters)
            if (counter->stopped)
                out += std::string(counter->watched->path()) + " was written more than " + std::to_string(m_most) +
                       " times in one step, and stopped\n";
        return out;
    }

private:
    struct Counter : Property::Filter
    {
        Counter(int bound, Property* state) : most(bound), watched(state) {}
        bool filter(int kind, const State&) override
        {
            // A modification is counted by the State it stores.
            if (kind != Store)
                return true;
            if (++stores <= most)
                return true;
            stopped = true;
            return false;
        }

        const int most;
        const qel::refptr<Property> watched;
        int stores = 0;
        bool stopped = false;
    };

    const int m_most;
    std::vector<qel::refptr<Counter>> m_counters;
};

} // namespace varnel::test
