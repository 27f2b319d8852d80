#pragma once
// The state of a 2:1 decimator: a half-band filter made of two allpass
// branches, each first order in z^-2, run at twice the module's rate. Branch
// A filters the input, branch B the input delayed by one sample; their sum
// after every second sample is the output: the band below a quarter of the
// doubled rate, with a DC gain of 2 that the owner's scaling absorbs.
//
// Single precision, owned by one voice or module; audio thread.

struct FilterState
{
    /// Coefficients set, branches and the previous input cleared.
    FilterState() { reset(); }

    void reset()
    {
        coefficientA = 0.155f;
        coefficientB = 0.6092f;
        outA = sa1 = sa2 = 0.0f;
        outB = sb1 = sb2 = 0.0f;
        previous = 0.0f;
    }

    /// Two input samples at the doubled rate (s0 first) give one output.
    float decimate(float s0, float s1)
    {
        step(s0);
        step(s1);
        return outA + outB;
    }

    float coefficientA;
    float coefficientB;
    float outA, sa1, sa2;
    float outB, sb1, sb2;
    /// The previous input sample: branch B's one-sample delay.
    float previous;

private:
    void step(float s)
    {
        outA = sa2 + coefficientA * s;
        outB = sb2 + coefficientB * previous;
        sa2 = sa1;
        sb2 = sb1;
        sa1 = s - coefficientA * outA;
        sb1 = previous - coefficientB * outB;
        previous = s;
    }
};
