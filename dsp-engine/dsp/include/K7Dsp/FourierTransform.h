#pragma once
// The spectrum blocks: an in-place complex FFT, and an overlap-add frame
// engine that hands each windowed frame's spectrum to its owner.
//
// fourierTransform runs anywhere and allocates nothing. OverlapFFT::setSize
// allocates (control or prepare time); OverlapFFT::process runs on the audio
// thread and allocates nothing.

#include <memory>

/// In-place complex radix-2 FFT of n interleaved (re, im) values: bit
/// reversal, then butterflies. Forward (kernel e^(-i 2 pi k t / n)) when
/// inverse is 0, backward (e^(+i ...)) otherwise; neither direction scales,
/// so a forward and a backward transform give n times the input. n must be
/// a power of two; any other n leaves the data as it is.
void fourierTransform(float* data, int n, int inverse);

/// Overlap-add spectral processing of one channel. `overlap` frame buffers
/// of n complex values run staggered by n / overlap samples. Each input
/// sample is windowed into every buffer; a full buffer is transformed
/// forward, handed to spectrum(), transformed back, and then read out
/// windowed again, summed over the buffers, while it fills with new input.
/// The output is therefore the processed input delayed by n samples.
///
/// Window: w[i] = 0.7071 / sqrt(n) (1 - cos(2 pi i / n)). The output is
/// scaled so that a spectrum() that changes nothing gives back the input at
/// its level: the window twice over, summed over the overlapping frames and
/// times the n of the round trip, is divided out (for overlaps of 3 and 4,
/// where the squared window sums to a constant).
class OverlapFFT
{
public:
    /// The frame buffers there are.
    static constexpr int MaxOverlap = 4;
    /// How a frame reaches its spectrum and comes back. Exact: a complex
    /// transform of n points, as fourierTransform gives it, bit for bit.
    /// Packed: the frame's n real samples as n / 2 complex points, one
    /// transform of half the size and a split into the n bins (and back);
    /// half the work, the same result but for rounding. Either way the
    /// output is the real part of the backward transform of what
    /// spectrum() leaves.
    enum class Transform { Exact, Packed };

    explicit OverlapFFT(Transform transform = Transform::Exact);
    virtual ~OverlapFFT();
    OverlapFFT(const OverlapFFT&) = delete;
    OverlapFFT& operator=(const OverlapFFT&) = delete;

    /// Frame size n (a power of two, 4 or more) and overlap v (1 ... 4). The
    /// window and buffers are made anew when n changes; in every case the
    /// buffers are zeroed and frame i starts at i n / v. Anything else is
    /// refused (false) and the engine is left as it was.
    bool setSize(int n, int overlap);
    /// Reads frames samples of inputs[0] from offset and writes the result
    /// to outputs[0] and outputs[1] (a null outputs[1] is skipped). Without
    /// a size the outputs are zeroed.
    void process(float** inputs, float** outputs, int frames, int offset);

    int size() const { return m_size; }
    int overlap() const { return m_overlap; }

protected:
    /// A frame's spectrum, in place: `length` (= n) interleaved (re, im)
    /// values, bin k and bin n - k being mirror images for a real input.
    /// Audio thread; must not allocate.
    virtual void spectrum(float* bins, int length) = 0;

private:
    /// fourierTransform(data, m_points, inverse) from the tables: bit for
    /// bit, but for the stages m_fused runs in single precision.
    void transform(float* data, int inverse);
    void runFrame(float* frame);
    /// Packed: the half-size spectrum in frame to the n bins in m_bins, and
    /// the Hermitian part of m_bins back to a half-size spectrum in frame.
    void unpackSpectrum(const float* frame);
    void packSpectrum(float* frame);

    Transform m_transform;
    int m_size = 0;
    /// The complex points one transform takes: n (Exact) or n / 2 (Packed).
    int m_points = 0;
    int m_overlap = 0;
    float m_outputScale = 0.0f;
    std::unique_ptr<float[]> m_window;
    /// MaxOverlap buffers of n real samples: the windowed input filling in,
    /// the last frame's output read out ahead of it.
    std::unique_ptr<float[]> m_frames;
    /// The n complex bins spectrum() works on.
    std::unique_ptr<float[]> m_bins;
    /// Packed: e^(-i 2 pi k / n) for k = 0 ... n / 4, (re, im) pairs.
    std::unique_ptr<float[]> m_splitFactors;
    /// The bit reversal's index pairs (i < j), m_swapCount of them.
    std::unique_ptr<int[]> m_swaps;
    int m_swapCount = 0;
    /// The forward twiddle factors (re, im), stage by stage: span of them
    /// for each half-span 1, 2, 4 ... m_points / 2.
    std::unique_ptr<double[]> m_twiddles;
    /// The processor has AVX2: the stages from span 2 on run two twiddle
    /// factors at a time.
    bool m_wide = false;
    /// Packed, with AVX2 and FMA: the stages from span 4 on run in single
    /// precision, four twiddle factors at a time, from m_fusedTwiddles (the
    /// same factors rounded to float).
    bool m_fused = false;
    std::unique_ptr<float[]> m_fusedTwiddles;
    int m_phase[MaxOverlap] = {};
};
