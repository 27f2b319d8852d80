#pragma once
// An all-pole lattice filter: the synthesis side of linear prediction, run
// from reflection coefficients (analyseLpc's) and a gain that belong to the
// caller. It may keep several interleaved state sets: a caller that runs
// several signals through the same coefficients sample by sample (channels
// or voices taken in turn) gives each its own set, and each call moves on to
// the next set.
//
// configure allocates (control or prepare time); clear, process and
// processSample allocate nothing and run on the audio thread.

#include <memory>

class LatticeFilter
{
public:
    /// One state set, order 0, no coefficients and no buffer.
    LatticeFilter();
    ~LatticeFilter();
    LatticeFilter(const LatticeFilter&) = delete;
    LatticeFilter& operator=(const LatticeFilter&) = delete;

    /// Takes the coefficient and gain pointers (order coefficients) and the
    /// number of state sets (at least 1). The state buffer, (order + 1)
    /// floats per set, is made anew and zeroed when none exists yet or the
    /// order or the number of sets changed; otherwise it is kept.
    void configure(const float* coefficients, int order, const float* gain, int sets);
    /// Zeroes every state set; nothing without a buffer.
    void clear();
    /// Filters count samples in place, `stride` floats apart. Needs a
    /// configured filter.
    void process(float* samples, int count, int stride);
    /// One sample through the next state set.
    float processSample(float x)
    {
        float* state = nextStateSet();
        const float* k = m_coefficients;
        float y = *m_gain * x;
        for (int j = m_order - 1; j >= 0; --j) {
            y -= state[j] * k[j];
            state[j + 1] = state[j] + y * k[j];
        }
        state[0] = y;
        return y;
    }

    /// One sample of each of two signals (channels) through the same
    /// coefficients, both recursions in the lanes of one register: the same
    /// arithmetic, in the same order, as processSample on each. A filter
    /// run this way is configured with twice the state sets it takes in
    /// turn, each pair's two states interleaved stage by stage; it runs
    /// either in pairs or sample by sample, never both.
    void processPair(float& a, float& b);
    /// count samples of each of two signals, in place: count calls of
    /// processPair, the same bits. Samples next to each other go to
    /// different state sets (with two pairs of sets or more), so up to four
    /// of them are filtered side by side, two to a register.
    void processPairs(float* a, float* b, int count);

    int order() const { return m_order; }
    int stateSets() const { return m_sets; }
    /// The state set the last sample used.
    int currentSet() const { return m_index; }
    const float* state() const { return m_state.get(); }

private:
    float* nextStateSet()
    {
        if (m_sets > 1 && ++m_index >= m_sets)
            m_index = 0;
        return m_state.get() + m_index * (m_order + 1);
    }

    int m_sets = 1;
    int m_index = 0;
    int m_order = 0;
    const float* m_gain = nullptr;
    const float* m_coefficients = nullptr;
    std::unique_ptr<float[]> m_state;
};

/// Linear-prediction analysis of n samples of x: the autocorrelation up to
/// `order` lags, then the Levinson-Durbin recursion, writing `order`
/// reflection coefficients to k (the lattice's sign convention). Answers the
/// residual gain sqrt(E), E the prediction error energy; 0 when the error
/// energy falls under 1e-20 (silence, or a signal the predictor matches
/// exactly), in which case the coefficients from that step on are left
/// unset and the caller plays silence. Orders outside 0 ... MaxLpcOrder are
/// refused the same way (0, nothing written). No allocation.
float analyseLpc(float* k, int order, const float* x, int n);

/// The working arrays of analyseLpc hold MaxLpcOrder + 1 values.
constexpr int MaxLpcOrder = 127;
