#pragma once
// What the Plexa effect contract suite needs to know of each effect beyond
// the contract itself: one row per effect code, which an effect joins with
// its row in createFX's table. The suite fails for a code createFX makes
// and that has no row here.

#include "PlexaFX.h"

#include <vector>

namespace plexafxtest {

struct EffectFacts
{
    int code;
    const char* title;
    /// How it passes silence while its tail runs.
    FX::TailPattern pattern;
    /// What its tail counter is loaded with (samples) at `rate`, as it
    /// stands now.
    int (*tail)(float rate, const FX& effect);
    /// Parameters the bad-input check sets to 1 to run its tempo-synced
    /// path; -1 for none.
    int syncIndex = -1;
    /// Whether Mix (value 0) at 0 leaves it idle: every block passes
    /// untouched and keeps its silent flag.
    bool idleWithoutMix = false;
};

/// The row of `code`; null when it has none.
const EffectFacts* effectFacts(int code);

/// Every code createFX makes an effect for.
std::vector<int> madeCodes();

} // namespace plexafxtest
