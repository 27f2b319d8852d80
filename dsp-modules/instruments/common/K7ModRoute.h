#pragma once
// One modulation route of a synth voice: it reads a source value, lets a
// second value (the modifier) or a modifier operation ("Switch" ... "Peak
// Hold") shape it with the route's amount, scales it by its depth and
// changes a destination value of the voice. The route is the engine's
// modulation row (K7ModRow, whose evaluators carry every kind's arithmetic)
// with the set-up that turns a row's settings into its fields:
//
//   row field   route meaning
//   evaluator   the function of the route's kind; none for a plain route
//   s           the source value
//   v           the modifier value (for none: the route's own k, holding 0)
//   k           scale, from the amount
//   g           depth
//   t           the destination
//   z, w        state and second state of an operation
//   c           base: the constant term of the multiplicative forms
//
// A plain route adds (modifier x scale + depth) x source to its
// destination; every other kind calls its evaluator.
//
// Kinds. The low byte: 0 plain; 1 and 2 the matrix's routes to amplitude
// whose modifier is a source or none (forms A and B, by polarity); 3 and 4
// the patch's two fixed routes to amplitude; 33 ... 50 the modifier
// operations. The second byte, for operations on amplitude: 0 the additive
// form, 1 or 2 the multiplicative form (2 when the source is bipolar or a
// pitch, else 1). The matrix and the patch compute the kinds.
//
// A route is rebuilt in place whenever its row changes; an operation that
// keeps a running state (S&H, Drift, Fade In, Fade Out, Lag, Smooth, Peak
// Hold) keeps it over the rebuild unless the row's operation changed.
//
// Plain data inside a voice record; audio thread; nothing allocates.

#include "K7Engine/K7ModMatrix.h"

struct K7ModRoute : K7ModRow
{
    /// The low byte of the kinds that are no operation.
    enum Kind : int {
        Plain = 0,
        AmplitudeA = 1,
        AmplitudeB = 2,
        FixedRoute3 = 3,
        FixedRoute4 = 4,
    };

    /// Builds or rebuilds the route. amount is the row's normalised amount
    /// (0 ... 1, 0.5 = 0 %); depth is already scaled to the destination.
    /// A null modifier is none. A null source or destination leaves the
    /// route without effect.
    void setup(const float* source, const float* modifier, float amount, float* destination,
               float depth, int kind);
    /// Applies the route once.
    void run()
    {
        if (!t || !s)
            return;
        if (evaluator)
            evaluator(*this);
        else
            *t += (*v * k + g) * *s;
    }

    /// What a missing modifier of a fixed route reads.
    static const float Zero;

private:
    void setupOperation(int operation, float amount, int form);
};
