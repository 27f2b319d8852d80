#pragma once
// Two channels through the same AllpassCrossover design at once: the state
// of both channels side by side in one SSE2 register of two doubles (the
// compiler's vector extension), so the two recursions run together instead
// of one after the other. The coefficients come from a tuned
// AllpassCrossover, whose own state is not used.
//
// Owned by one module and run on its processing thread, like the single
// crossover. Nothing allocates.

#include "K7Dsp/AllpassCrossover.h"

/// Two doubles, one per channel.
typedef double K7DoublePair __attribute__((vector_size(16)));

struct AllpassCrossoverPair
{
    /// Both channels' bands of one step.
    struct Bands
    {
        K7DoublePair low;
        K7DoublePair high;
    };

    /// The state of two single crossovers side by side (a in lane 0).
    static AllpassCrossoverPair of(const AllpassCrossover& a, const AllpassCrossover& b)
    {
        AllpassCrossoverPair p;
        p.x1 = K7DoublePair{a.x1, b.x1};
        p.x2 = K7DoublePair{a.x2, b.x2};
        p.h1 = K7DoublePair{a.h1, b.h1};
        p.h2 = K7DoublePair{a.h2, b.h2};
        p.g1 = K7DoublePair{a.g1, b.g1};
        p.g2 = K7DoublePair{a.g2, b.g2};
        p.f1 = K7DoublePair{a.f1, b.f1};
        return p;
    }
    /// Hands lane 0's state to a and lane 1's to b.
    void storeTo(AllpassCrossover& a, AllpassCrossover& b) const
    {
        a.x1 = x1[0], b.x1 = x1[1];
        a.x2 = x2[0], b.x2 = x2[1];
        a.h1 = h1[0], b.h1 = h1[1];
        a.h2 = h2[0], b.h2 = h2[1];
        a.g1 = g1[0], b.g1 = g1[1];
        a.g2 = g2[0], b.g2 = g2[1];
        a.f1 = f1[0], b.f1 = f1[1];
    }

    /// Zeroes both channels' state.
    void clear()
    {
        const K7DoublePair zero = {0.0, 0.0};
        x1 = x2 = h1 = h2 = g1 = g2 = f1 = zero;
    }

    /// AllpassCrossover::step on both channels, with k's coefficients.
    Bands step(const AllpassCrossover& k, K7DoublePair s)
    {
        const K7DoublePair x = k.bias + 0.5 * s;
        const K7DoublePair h = (x2 - k.a1 * x1 + k.a2 * (h2 - x)) + k.a1 * h1;
        h2 = h1;
        h1 = h;
        const K7DoublePair g = (x2 - k.b1 * x1 + k.b2 * (g2 - x)) + k.b1 * g1;
        const K7DoublePair f = (g1 - k.c * g) + k.c * f1; // g1 before its update
        f1 = f;
        g2 = g1;
        g1 = g;
        x2 = x1;
        x1 = x;
        return {h + f, h - f};
    }

    K7DoublePair x1, x2;
    K7DoublePair h1, h2;
    K7DoublePair g1, g2;
    K7DoublePair f1;
};
