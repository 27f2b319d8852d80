#pragma once
// Four channels through the same AllpassCrossover design at once: four
// doubles side by side (the compiler's vector extension). In a function
// built for AVX (the target attribute) each vector is one 256-bit register
// and a step is one instruction per operation for all four channels; built
// for plain x86-64 the compiler splits every vector into two SSE2 halves, as
// two AllpassCrossoverPair steps. Either way each lane does a single
// crossover's operations in the same order, so every lane matches
// AllpassCrossover::step bit for bit: nothing here may be contracted into
// fused multiply-adds, which neither x86-64's baseline nor AVX2 (without
// FMA) offers.
//
// Everything is inline, and the four-double vector only crosses a call by
// reference: code built without AVX includes this header too, and a 32-byte
// vector passed by value would be passed differently by the two builds.
//
// Owned by one module and run on its processing thread, like the single
// crossover. Nothing allocates.

#include "K7Dsp/AllpassCrossoverPair.h"

/// Four doubles, one per channel.
typedef double K7DoubleQuad __attribute__((vector_size(32)));

struct AllpassCrossoverQuad
{
    /// The state of two pairs side by side (lanes01 in lanes 0 and 1).
    static AllpassCrossoverQuad of(const AllpassCrossoverPair& lanes01, const AllpassCrossoverPair& lanes23)
    {
        AllpassCrossoverQuad q;
        join(lanes01.x1, lanes23.x1, q.x1);
        join(lanes01.x2, lanes23.x2, q.x2);
        join(lanes01.h1, lanes23.h1, q.h1);
        join(lanes01.h2, lanes23.h2, q.h2);
        join(lanes01.g1, lanes23.g1, q.g1);
        join(lanes01.g2, lanes23.g2, q.g2);
        join(lanes01.f1, lanes23.f1, q.f1);
        return q;
    }
    /// Hands lanes 0 and 1 to lanes01, lanes 2 and 3 to lanes23.
    void storeTo(AllpassCrossoverPair& lanes01, AllpassCrossoverPair& lanes23) const
    {
        split(x1, lanes01.x1, lanes23.x1);
        split(x2, lanes01.x2, lanes23.x2);
        split(h1, lanes01.h1, lanes23.h1);
        split(h2, lanes01.h2, lanes23.h2);
        split(g1, lanes01.g1, lanes23.g1);
        split(g2, lanes01.g2, lanes23.g2);
        split(f1, lanes01.f1, lanes23.f1);
    }

    /// Zeroes all four channels' state.
    void clear()
    {
        const K7DoubleQuad zero = {0.0, 0.0, 0.0, 0.0};
        x1 = x2 = h1 = h2 = g1 = g2 = f1 = zero;
    }

    /// AllpassCrossover::step on all four channels with k's coefficients:
    /// the inputs s in, the low bands into `low` (the high bands are not
    /// formed).
    [[gnu::always_inline]] void stepLow(const AllpassCrossover& k, const K7DoubleQuad& s, K7DoubleQuad& low)
    {
        const K7DoubleQuad x = k.bias + 0.5 * s;
        const K7DoubleQuad h = (x2 - k.a1 * x1 + k.a2 * (h2 - x)) + k.a1 * h1;
        h2 = h1;
        h1 = h;
        const K7DoubleQuad g = (x2 - k.b1 * x1 + k.b2 * (g2 - x)) + k.b1 * g1;
        const K7DoubleQuad f = (g1 - k.c * g) + k.c * f1; // g1 before its update
        f1 = f;
        g2 = g1;
        g1 = g;
        x2 = x1;
        x1 = x;
        low = h + f;
    }

    K7DoubleQuad x1, x2;
    K7DoubleQuad h1, h2;
    K7DoubleQuad g1, g2;
    K7DoubleQuad f1;

private:
    static void join(const K7DoublePair& a, const K7DoublePair& b, K7DoubleQuad& q)
    {
        q = K7DoubleQuad{a[0], a[1], b[0], b[1]};
    }
    static void split(const K7DoubleQuad& q, K7DoublePair& a, K7DoublePair& b)
    {
        a = K7DoublePair{q[0], q[1]};
        b = K7DoublePair{q[2], q[3]};
    }
};
