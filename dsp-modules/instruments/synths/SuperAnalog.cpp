/*
 * Synthesizes a master oscillator and several detuned ones as band-limited impulses, which a leaky
 * integrator turns into saw and square waves. afterControlTick converts pitch, detune and shape
 * into the values next() works with. renderVoice calls next() once per frame, and each oscillator
 * reset due by then goes through addImpulse into a ring of coming output samples. A starting note
 * resets the voice first, because ring, integrator and filter carry state from sample to sample.
 */
#include "synths/SuperAnalog.h"

#include "K7Base/k7Random.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

namespace {

const ParameterDescriptor kSawPlaceholderRow = {
    SuperAnalog::LastRow, "PrivateParameterPlaceholder", ParameterDescriptor::Ordinary, 0.0f, nullptr, nullptr,
    nullptr, 0};

constexpr int kSawTableSize = SuperAnalog::Taps * SuperAnalog::Phases;
// Above this the impulses would alias more than they ring.
constexpr float kSawHighestPitch = 0.4f;
constexpr float kSawDenormalGuard = 1e-8f;

using Complex = std::complex<double>;

// In-place radix-2 FFT: the size must be a power of two. Only the inverse divides by n, so both
// passes together restore the input.
void transform(std::vector<Complex>& a, bool inverse)
{
    const std::size_t n = a.size();
    // Bit-reversed order: j counts with its carry running downwards, for n = 8 as 0, 4, 2, 6, 1.
    // Testing i < j swaps each pair once; a second swap would undo it.
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(a[i], a[j]);
    }
    for (std::size_t length = 2; length <= n; length <<= 1) {
        const double angle = 2.0 * M_PI / double(length) * (inverse ? 1.0 : -1.0);
        const Complex w(std::cos(angle), std::sin(angle));
        for (std::size_t i = 0; i < n; i += length) {
            Complex turn(1.0);
            for (std::size_t j = 0; j < length / 2; ++j) {
                const Complex u = a[i + j];
                const Complex v = a[i + j + length / 2] * turn;
                a[i + j] = u + v;
                a[i + j + length / 2] = u - v;
                turn *= w;
            }
        }
    }
    if (inverse) {
        for (Complex& x : a)
            x /= double(n);
    }
}

double besselI0(double x)
{
    double sum = 1.0;
    double term = 1.0;
    for (int k = 1; k < 40; ++k) {
        term *= x * x / (4.0 * k * k);
        sum += term;
    }
    return sum;
}

// A minimum-phase band-limited impulse at 64 phases: a Kaiser-windowed sinc
// (cutoff just at the output's Nyquist frequency) turned minimum-phase
// through its real cepstrum, the last quarter faded to 0 by tap 31, each
// phase scaled to sum to 1. The cutoff and window were chosen so that the
// impulse rises over three samples to a peak of about 0.79 at 3.11 samples
// and rings at the Nyquist frequency as it decays.
std::vector<float> buildImpulses()
{
    constexpr double kCutoff = 1.01;
    constexpr double kBeta = 10.8;
    constexpr int kFftSize = 1 << 16;
    const int n = kSawTableSize;
    const int phases = SuperAnalog::Phases;
    std::vector<Complex> a(std::size_t(kFftSize), Complex(0.0));
    for (int i = 0; i < n; ++i) {
        const double x = (i - (n - 1) / 2.0) / phases;
        const double s = x == 0.0 ? 1.0 : std::sin(M_PI * kCutoff * x) / (M_PI * kCutoff * x);
        const double r = 2.0 * i / (n - 1) - 1.0;
        a[std::size_t(i)] = s * besselI0(kBeta * std::sqrt(std::max(0.0, 1.0 - r * r))) / besselI0(kBeta);
    }
    transform(a, false);
    // The floor keeps the log finite where the spectrum is practically 0.
    for (Complex& x : a)
        x = std::log(std::max(std::abs(x), 1e-12));
    transform(a, true);
    // Fold the cepstrum onto its causal half.
    for (int i = 1; i < kFftSize / 2; ++i)
        a[std::size_t(i)] *= 2.0;
    // Entries 0 and kFftSize / 2 are their own mirror images and stay as they are; doubling the
    // others makes up for the half cleared here.
    for (int i = kFftSize / 2 + 1; i < kFftSize; ++i)
        a[std::size_t(i)] = 0.0;
    transform(a, false);
    for (Complex& x : a)
        x = std::exp(x);
    transform(a, true);
    std::vector<double> h(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const double position = double(i) / n;
        double fade = 1.0;
        // Raised cosine: 1 at position 0.75, 0.5 at 0.875, 0 at 1.
        if (position > 0.75)
            fade = 0.5 - 0.5 * std::cos(M_PI * (1.0 - position) / 0.25);
        h[std::size_t(i)] = a[std::size_t(i)].real() * fade;
    }
    std::vector<float> table(std::size_t(n + 1), 0.0f);
    // With each phase summing to 1, an impulse raises the integrator by the same amount wherever
    // it falls between two samples.
    for (int p = 0; p < phases; ++p) {
        double sum = 0.0;
        for (int k = 0; k < SuperAnalog::Taps; ++k)
            sum += h[std::size_t(k * phases + p)];
        for (int k = 0; k < SuperAnalog::Taps; ++k)
            table[std::size_t(k * phases + p)] = float(h[std::size_t(k * phases + p)] / sum);
    }
    return table;
}

} // namespace

const float SuperAnalog::DetuneFactors[SuperAnalogVoice::Oscillators] = {-0.2775f, 0.04995f, 0.17205f,
                                                                          -0.06105f, 0.2775f, -0.16003f};

const float* SuperAnalog::impulseTable()
{
    static const std::vector<float> table = buildImpulses();
    return table.data();
}

void SuperAnalogVoice::reset()
{
    ringPosition = 0;
    std::fill(std::begin(ring), std::end(ring), 0.0f);
    integrator = -3.0f;
    slope = 0.0f;
    time = 1.0f;
    nextTime = 1.0f;
    nextIndex = Master;
    K7Rand15& random = k7ThreadRandom();
    for (float& t : nextReset)
        t = float(random.next()) * (1.0f / 32768.0f);
    for (int i = 0; i < Oscillators; ++i)
        square[i] = sub[i] = 0.707f;
    square[Master] = sub[Master] = 1.0f;
}

void SuperAnalogVoice::addImpulse(float ago, float h)
{
    const float* table = SuperAnalog::impulseTable();
    const float at = ago * float(SuperAnalog::Phases);
    // An age of one whole sample gives at = 64, past the last phase. The clamp takes phase 63 with
    // between = 1, which reads exactly the entry after it.
    int phase = int(at);
    phase = std::clamp(phase, 0, SuperAnalog::Phases - 1);
    const float between = at - float(phase);
    for (int k = 0; k < SuperAnalog::Taps; ++k) {
        // The entry after the last phase is the next tap's first (and after
        // the last tap, the table's closing 0).
        const int i = k * SuperAnalog::Phases + phase;
        const float value = table[i] + (table[i + 1] - table[i]) * between;
        ring[(ringPosition + k) & (RingSize - 1)] += h * value;
    }
}

float SuperAnalogVoice::next(float q)
{
    time += q;
    // Several resets can fall in one sample and are taken in time order. With q = 0.01 and
    // nextTime = 1, a time of 1.004 puts the reset 0.4 samples ago.
    while (time > nextTime) {
        const int i = nextIndex;
        // With Sub at 0, the master's impulses run 2, 0, 2, 0 at Shape 0, which integrates to a
        // saw, and 1, -1, 1, -1 at Shape 1, a square. The sub flips on every second reset, an
        // octave below the square.
        addImpulse((time - nextTime) / q, sub[i] * subMix + square[i] + sawLevel);
        square[i] = -square[i];
        if (square[i] > 0.0f)
            sub[i] = -sub[i];
        if (i == Master) {
            // The master is picked only when no other reset lies below 1, so they all move back
            // with the time. The exception is a note's first reset, when the random phases are
            // still below 1 and must stay.
            for (float& t : nextReset) {
                if (t >= 1.0f)
                    t -= 1.0f;
            }
            time -= 1.0f;
        }
        nextIndex = Master;
        nextTime = 1.0f;
        for (int j = 0; j < Oscillators; ++j) {
            if (nextReset[j] < nextTime) {
                nextIndex = j;
                nextTime = nextReset[j];
            }
        }
        if (nextIndex < Master)
            nextReset[nextIndex] += 1.0f + SuperAnalog::DetuneFactors[nextIndex] * spread;
    }
    const float value = ring[ringPosition];
    ring[ringPosition] = 0.0f;
    ringPosition = (ringPosition + 1) & (RingSize - 1);
    // q * slope takes out the mean that the saw impulses add; q * integrator is a leak over about
    // one master period, which lets a leftover offset die away.
    integrator += value - q * (slope + integrator);
    return integrator;
}

SuperAnalog::SuperAnalog(qel::INode* parent, qvStreamInfo* streamInfo)
    : DetuneSynth(parent, streamInfo, kSawPlaceholderRow)
{
    // Built here, on the thread that creates modules, never on the audio
    // thread.
    impulseTable();
}

void SuperAnalog::startNote(const uint8_t* event, bool glide)
{
    SuperAnalogVoice* voice = startSynthVoice<SuperAnalogVoice>(event, glide);
    if (!voice)
        return;
    startDetune(*voice);
    voice->reset();
    voice->filter.clear();
}

void SuperAnalog::afterControlTick(K7SynthVoice& v)
{
    SuperAnalogVoice& voice = static_cast<SuperAnalogVoice&>(v);
    voice.pitch = std::min(voice.pitch, kSawHighestPitch);
    float f = voice.detune;
    // Detune 0.5 gives a spread of 0.0625. The cap of 2 keeps the shortest oscillator period
    // positive: 1 - 0.2775 * 2 = 0.445.
    f = f < 0.0f ? 0.0f : std::min(f * f * 0.25f, 2.0f);
    voice.spread = f;
    const float shape = this->shape();
    voice.sawLevel = 1.0f - shape;
    voice.subMix = subLevel();
    // Mean of the saw impulses per master period: 7 for seven oscillators at spread 0, slightly
    // more as detuning spreads their periods. At Shape 1 there is no saw part and the slope is 0.
    voice.slope = (1.0f - shape) * (0.2243f * f * f + 7.0f);
    voice.filter.setCoefficients(voice.cutoff, voice.resonance);
    resetDetune(voice);
}

bool SuperAnalog::renderVoice(K7SynthVoice& v, float* left, float* right, int frames)
{
    SuperAnalogVoice& voice = static_cast<SuperAnalogVoice&>(v);
    const float q = voice.pitch;
    for (int i = 0; i < frames; ++i) {
        const float s = voice.filter.process(voice.next(q) * 0.5f + kSawDenormalGuard);
        left[i] += s * voice.leftGain;
        right[i] += s * voice.rightGain;
        voice.leftGain += voice.leftStep;
        voice.rightGain += voice.rightStep;
    }
    // The oscillators do not run out, so the voice is never ended from here.
    return true;
}
