// The kit's drums: each piece a few lines of synthesis (swept sines for the
// skins, filtered noise for snares and shakers, detuned square clusters for
// the metals), rendered once as a one-shot.
#include "FactorySamples.h"

#include "K7Base/k7Random.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <memory>

namespace plexafactory {

namespace {

/// A second-order filter section (low-pass, high-pass or band-pass) of the
/// usual bilinear design.
class Biquad
{
public:
    enum class Type { LowPass, HighPass, BandPass };
    Biquad(Type type, double hz, double q, double rate)
    {
        const double w = 2.0 * kPi * hz / rate;
        const double alpha = std::sin(w) / (2.0 * q);
        const double c = std::cos(w);
        double b0, b1, b2;
        switch (type) {
        case Type::LowPass:
            b0 = (1.0 - c) / 2.0, b1 = 1.0 - c, b2 = (1.0 - c) / 2.0;
            break;
        case Type::HighPass:
            b0 = (1.0 + c) / 2.0, b1 = -(1.0 + c), b2 = (1.0 + c) / 2.0;
            break;
        default:
            b0 = alpha, b1 = 0.0, b2 = -alpha;
            break;
        }
        const double a0 = 1.0 + alpha;
        m_b[0] = b0 / a0, m_b[1] = b1 / a0, m_b[2] = b2 / a0;
        m_a[0] = -2.0 * c / a0, m_a[1] = (1.0 - alpha) / a0;
    }
    double operator()(double x)
    {
        const double y = m_b[0] * x + m_s[0];
        m_s[0] = m_b[1] * x - m_a[0] * y + m_s[1];
        m_s[1] = m_b[2] * x - m_a[1] * y;
        return y;
    }

private:
    double m_b[3];
    double m_a[2];
    double m_s[2] = {0.0, 0.0};
};

/// What a piece is made of, per sample: time in seconds to signal.
using Piece = std::function<double(double t)>;

struct Drum
{
    int key;
    double seconds;
    Piece piece;
};

/// A sine whose pitch falls from `from` to `to` Hz with time constant
/// `sweep`, decaying with time constant `decay`.
Piece skin(double from, double to, double sweep, double decay, double rate)
{
    double phase = 0.0;
    return [=](double t) mutable {
        const double f = to + (from - to) * std::exp(-t / sweep);
        phase += 2.0 * kPi * f / rate;
        return std::sin(phase) * std::exp(-t / decay);
    };
}

/// Noise through a band-pass (or high-pass with `high`), decaying.
Piece noise(double hz, double q, double decay, double rate, uint32_t seed, bool high = false)
{
    auto random = std::make_shared<K7Rand15>(seed);
    auto filter = std::make_shared<Biquad>(high ? Biquad::Type::HighPass : Biquad::Type::BandPass, hz, q, rate);
    return [=](double t) { return (*filter)(random->nextUnipolar() * 2.0 - 1.0) * std::exp(-t / decay); };
}

/// Six detuned squares over `base` Hz through a high-pass: a metal's
/// shimmer.
Piece metal(double base, double highPass, double decay, double rate)
{
    static constexpr double kRatios[6] = {2.0, 3.0, 4.16, 5.43, 6.79, 8.21};
    auto filter = std::make_shared<Biquad>(Biquad::Type::HighPass, highPass, 0.7, rate);
    auto phase = std::make_shared<std::array<double, 6>>();
    return [=](double t) {
        double sum = 0.0;
        for (int i = 0; i < 6; ++i) {
            double& p = (*phase)[size_t(i)];
            p += kRatios[i] * base / rate;
            p -= std::floor(p);
            sum += p < 0.5 ? 1.0 : -1.0;
        }
        return (*filter)(sum / 6.0) * std::exp(-t / decay);
    };
}

/// A sine partial at `hz` decaying with `decay`.
Piece tone(double hz, double decay, double rate)
{
    return skin(hz, hz, 1.0, decay, rate);
}

Piece mix(std::vector<std::pair<double, Piece>> parts)
{
    return [parts](double t) mutable {
        double sum = 0.0;
        for (auto& [gain, piece] : parts)
            sum += gain * piece(t);
        return sum;
    };
}

/// `piece` gated into `count` bursts `gap` seconds apart (claps, guiros);
/// with `tail` it sounds on after the last burst.
Piece bursts(Piece piece, int count, double gap, double burst, bool tail = true)
{
    return [=](double t) mutable {
        const double x = piece(t);
        const int n = int(t / gap);
        if (n >= count)
            return tail ? x : 0.0;
        return t - n * gap < burst ? x : 0.0;
    };
}

std::vector<Drum> pieces(double r)
{
    std::vector<Drum> d;
    d.push_back({35, 0.6, mix({{1.0, skin(120, 42, 0.05, 0.22, r)}, {0.15, noise(3000, 1.0, 0.004, r, 1)}})});
    d.push_back({36, 0.5, mix({{1.0, skin(160, 48, 0.035, 0.16, r)}, {0.25, noise(3500, 1.0, 0.003, r, 2)}})});
    d.push_back({37, 0.15, mix({{0.7, tone(820, 0.02, r)}, {0.6, noise(2200, 2.0, 0.015, r, 3)}})});
    d.push_back({38, 0.45, mix({{0.25, skin(240, 185, 0.02, 0.06, r)}, {1.0, noise(2600, 0.6, 0.15, r, 4)}})});
    d.push_back({39, 0.35, bursts(noise(1300, 1.2, 0.12, r, 5), 3, 0.011, 0.006)});
    d.push_back({40, 0.3, mix({{0.5, skin(260, 215, 0.015, 0.06, r)}, {0.9, noise(1800, 0.5, 0.08, r, 6, true)}})});
    const double toms[6][2] = {{41, 72}, {43, 84}, {45, 98}, {47, 112}, {48, 128}, {50, 146}};
    for (const auto& t : toms)
        d.push_back({int(t[0]), 0.7, mix({{1.0, skin(t[1] * 1.5, t[1], 0.06, 0.3 - t[1] / 1200.0, r)},
                                          {0.08, noise(t[1] * 8, 1.0, 0.01, r, 7)}})});
    d.push_back({42, 0.13, mix({{0.6, metal(320, 7000, 0.02, r)}, {0.5, noise(9000, 0.8, 0.018, r, 8, true)}})});
    d.push_back({44, 0.16, mix({{0.5, metal(320, 7500, 0.03, r)}, {0.4, noise(8000, 0.8, 0.025, r, 9, true)}})});
    d.push_back({46, 0.7, mix({{0.6, metal(320, 6500, 0.22, r)}, {0.5, noise(8500, 0.8, 0.18, r, 10, true)}})});
    d.push_back({49, 1.8, mix({{0.5, metal(410, 4200, 0.7, r)}, {0.6, noise(6000, 0.6, 0.6, r, 11, true)}})});
    d.push_back({51, 1.5, mix({{0.4, metal(380, 5000, 0.6, r)}, {0.25, tone(3200, 0.5, r)}})});
    d.push_back({52, 1.4, mix({{0.5, metal(450, 2800, 0.5, r)}, {0.5, noise(3000, 0.8, 0.45, r, 12)}})});
    d.push_back({53, 1.0, mix({{0.5, tone(760, 0.4, r)}, {0.35, tone(1140, 0.3, r)}, {0.25, tone(1720, 0.2, r)}})});
    d.push_back({54, 0.35, bursts(mix({{0.6, metal(600, 6000, 0.1, r)}, {0.3, noise(7000, 1.0, 0.1, r, 13)}}), 2,
                                  0.03, 0.02)});
    d.push_back({55, 0.9, mix({{0.5, metal(500, 5000, 0.3, r)}, {0.5, noise(7000, 0.7, 0.25, r, 14, true)}})});
    d.push_back({56, 0.4, [f = Biquad(Biquad::Type::BandPass, 820, 2.0, r), p = 0.0, q = 0.0, r](double t) mutable {
                     p += 562.0 / r, q += 845.0 / r;
                     const double s = (p - std::floor(p) < 0.5 ? 1.0 : -1.0) + (q - std::floor(q) < 0.5 ? 1.0 : -1.0);
                     return f(0.5 * s) * std::exp(-t / 0.09) * 2.0;
                 }});
    d.push_back({57, 2.0, mix({{0.5, metal(440, 3800, 0.8, r)}, {0.6, noise(5000, 0.6, 0.7, r, 15, true)}})});
    d.push_back({58, 0.8, [n = noise(2500, 1.5, 0.3, r, 16)](double t) mutable {
                     return n(t) * (0.6 + 0.4 * std::sin(2.0 * kPi * 32.0 * t));
                 }});
    d.push_back({59, 1.4, mix({{0.4, metal(360, 5200, 0.55, r)}, {0.25, tone(2700, 0.45, r)}})});
    const double hands[][4] = {{60, 420, 380, 0.09}, {61, 310, 280, 0.11}, {62, 350, 330, 0.04},
                               {63, 340, 320, 0.14}, {64, 230, 215, 0.17}};
    for (const auto& h : hands)
        d.push_back({int(h[0]), 0.5, mix({{1.0, skin(h[1], h[2], 0.02, h[3], r)}, {0.1, noise(h[1] * 6, 1.0, 0.008, r, 17)}})});
    d.push_back({65, 0.6, mix({{0.8, skin(720, 700, 0.01, 0.15, r)}, {0.3, noise(3000, 0.8, 0.1, r, 18)}})});
    d.push_back({66, 0.6, mix({{0.8, skin(520, 500, 0.01, 0.17, r)}, {0.3, noise(2500, 0.8, 0.1, r, 19)}})});
    d.push_back({67, 0.6, mix({{0.7, tone(920, 0.15, r)}, {0.3, tone(2340, 0.08, r)}})});
    d.push_back({68, 0.6, mix({{0.7, tone(660, 0.16, r)}, {0.3, tone(1690, 0.08, r)}})});
    d.push_back({69, 0.25, [n = noise(6000, 0.8, 0.05, r, 20, true)](double t) mutable {
                     return n(t) * std::min(1.0, t / 0.012);
                 }});
    d.push_back({70, 0.15, noise(5000, 0.8, 0.03, r, 21, true)});
    d.push_back({71, 0.25, [p = 0.0, r](double t) mutable {
                     p += 2.0 * kPi * (2500.0 + 60.0 * std::sin(2.0 * kPi * 18.0 * t)) / r;
                     return std::sin(p) * (t < 0.16 ? 1.0 : std::exp(-(t - 0.16) / 0.02));
                 }});
    d.push_back({72, 0.6, [p = 0.0, r](double t) mutable {
                     p += 2.0 * kPi * (2300.0 + 60.0 * std::sin(2.0 * kPi * 18.0 * t)) / r;
                     return std::sin(p) * (t < 0.5 ? 1.0 : std::exp(-(t - 0.5) / 0.02));
                 }});
    d.push_back({73, 0.2, bursts(noise(3500, 1.0, 1.0, r, 22), 12, 0.012, 0.004, false)});
    d.push_back({74, 0.5, bursts(noise(3200, 1.0, 1.0, r, 23), 32, 0.013, 0.004, false)});
    d.push_back({75, 0.2, tone(2500, 0.03, r)});
    d.push_back({76, 0.25, mix({{0.8, tone(1250, 0.04, r)}, {0.2, tone(3300, 0.02, r)}})});
    d.push_back({77, 0.25, mix({{0.8, tone(860, 0.05, r)}, {0.2, tone(2300, 0.02, r)}})});
    d.push_back({78, 0.3, skin(620, 400, 0.05, 0.08, r)});
    d.push_back({79, 0.6, [p = 0.0, r](double t) mutable {
                     p += 2.0 * kPi * (480.0 + 400.0 * std::min(1.0, t / 0.2)) / r;
                     return std::sin(p) * std::exp(-t / 0.18);
                 }});
    d.push_back({80, 0.3, mix({{0.6, tone(4500, 0.05, r)}, {0.4, tone(6900, 0.04, r)}})});
    d.push_back({81, 1.6, mix({{0.6, tone(4500, 0.7, r)}, {0.4, tone(6900, 0.5, r)}, {0.2, tone(9300, 0.3, r)}})});
    return d;
}

} // namespace

std::vector<SampleZone> drumZones(int rate)
{
    std::vector<SampleZone> zones;
    std::vector<std::vector<float>> takes;
    std::vector<Drum> drums = pieces(double(rate));
    for (Drum& drum : drums) {
        const int frames = int(drum.seconds * rate);
        std::vector<float> x(static_cast<size_t>(frames));
        for (int i = 0; i < frames; ++i)
            x[size_t(i)] = float(drum.piece(double(i) / rate));
        // No step at either end: a short fade in and a fade to silence.
        const int in = rate / 2000;
        const int out = std::min(frames / 4, rate / 50);
        for (int i = 0; i < in; ++i)
            x[size_t(i)] *= float(i) / float(in);
        for (int i = 0; i < out; ++i)
            x[size_t(frames - 1 - i)] *= float(0.5 - 0.5 * std::cos(kPi * i / out));
        takes.push_back(std::move(x));
    }
    for (size_t i = 0; i < drums.size(); ++i) {
        // Each piece to its own peak: a kit is balanced by its player.
        double peak = 0.0;
        for (float v : takes[i])
            peak = std::max(peak, double(std::fabs(v)));
        const float gain = peak > 0.0 ? float(0.7 / peak) : 1.0f;
        for (float& v : takes[i])
            v *= gain;
        SampleZone z;
        z.lowKey = z.highKey = z.root = drums[i].key;
        z.block = sampleBlock(takes[i], rate);
        zones.push_back(std::move(z));
    }
    return zones;
}

} // namespace plexafactory
