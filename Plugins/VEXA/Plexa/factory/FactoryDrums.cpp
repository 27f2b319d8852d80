// The kits' drums: each piece a few lines of synthesis, rendered once as a
// one-shot. The standard kit: swept sines for the skins, filtered noise for
// snares and shakers, detuned square clusters for the metals. The dance kit:
// a drum machine's long swept kick, tuned sine toms and congas, six-square
// hats and cymbals, a layered clap. The Latin kit: hand percussion, its
// skins struck membranes (a drum head's modes and the hand's slap), its
// shakers and scrapers grains of noise, its bells and blocks inharmonic
// partials.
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
    /// Seconds it sounds at least (it sounds on while it rings).
    double seconds;
    Piece piece;
};

/// Where a piece has rung out: 45 dB below its loudest 10 ms.
constexpr double kRungOutDb = 45.0;
/// The longest a piece sounds.
constexpr double kLongestSeconds = 4.0;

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

/// Six squares at `hz` times `scale` through a high-pass, decaying: a
/// metal's shimmer.
Piece squares(const double (&hz)[6], double scale, double highPass, double decay, double rate)
{
    auto filter = std::make_shared<Biquad>(Biquad::Type::HighPass, highPass, 0.7, rate);
    auto phase = std::make_shared<std::array<double, 6>>();
    std::array<double, 6> step;
    for (size_t i = 0; i < step.size(); ++i)
        step[i] = hz[i] * scale / rate;
    return [=](double t) {
        double sum = 0.0;
        for (size_t i = 0; i < step.size(); ++i) {
            double& p = (*phase)[i];
            p += step[i];
            p -= std::floor(p);
            sum += p < 0.5 ? 1.0 : -1.0;
        }
        return (*filter)(sum / 6.0) * std::exp(-t / decay);
    };
}

/// Six detuned squares over `base` Hz through a high-pass.
Piece metal(double base, double highPass, double decay, double rate)
{
    static constexpr double kRatios[6] = {2.0, 3.0, 4.16, 5.43, 6.79, 8.21};
    return squares(kRatios, base, highPass, decay, rate);
}

/// A drum machine's hat and cymbal source: its six squares, scaled by
/// `scale`.
Piece machineMetal(double scale, double highPass, double decay, double rate)
{
    static constexpr double kHz[6] = {205.3, 304.4, 369.6, 522.7, 540.0, 800.0};
    return squares(kHz, scale, highPass, decay, rate);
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

/// A partial of a struck body: its frequency over the body's, gain and
/// decay.
struct Mode
{
    double ratio;
    double gain;
    double decay;
};

/// Inharmonic partials over `hz`.
Piece partials(double hz, const std::vector<Mode>& modes, double rate)
{
    std::vector<std::pair<double, Piece>> parts;
    for (const Mode& m : modes)
        parts.push_back({m.gain, tone(hz * m.ratio, m.decay, rate)});
    return mix(std::move(parts));
}

/// A struck drum head at `hz`: its first modes (the circular membrane's
/// ratios, each higher one quieter and shorter), the pitch settling a
/// little after the strike, and the hand's slap (a short band of noise at
/// `slapHz`, `slap` loud).
Piece membrane(double hz, double decay, double slap, double slapHz, double rate, uint32_t seed)
{
    static constexpr double kRatios[5] = {1.59, 2.14, 2.30, 2.65, 2.92};
    std::vector<std::pair<double, Piece>> parts{{1.0, skin(hz * 1.05, hz, 0.012, decay, rate)},
                                                {slap, noise(slapHz, 1.2, 0.008, rate, seed)}};
    for (int i = 0; i < 5; ++i)
        parts.push_back({0.45 / (i + 1), tone(hz * kRatios[i], decay / (1.5 + i), rate)});
    return mix(std::move(parts));
}

/// Seeds, beads or a scraper's teeth: clicks of high-passed noise, `perSecond`
/// of them at random over `seconds` (swelling in for `attack`, then
/// fading), each `grain` seconds long.
Piece grains(double perSecond, double seconds, double attack, double grain, double highPass, double rate,
             uint32_t seed)
{
    auto random = std::make_shared<K7Rand15>(seed);
    auto filter = std::make_shared<Biquad>(Biquad::Type::HighPass, highPass, 0.7, rate);
    auto left = std::make_shared<double>(0.0);
    auto level = std::make_shared<double>(0.0);
    return [=](double t) {
        // A new grain starts with the chance of one in perSecond a second.
        if (t < seconds && random->nextUnipolar() < perSecond / rate) {
            *left = grain;
            *level = 0.5 + 0.5 * random->nextUnipolar();
        }
        double x = 0.0;
        if (*left > 0.0) {
            x = (random->nextUnipolar() * 2.0 - 1.0) * *level * (*left / grain);
            *left -= 1.0 / rate;
        }
        const double swell = t < attack ? t / attack : std::max(0.0, 1.0 - (t - attack) / (seconds - attack));
        return (*filter)(x) * swell;
    };
}

/// A pitch gliding from `from` to `to` Hz over `glide` seconds, decaying
/// with `decay`, with a rasp of noise (a friction drum, a whistle's warble
/// with `warble` Hz of vibrato).
Piece glide(double from, double to, double glideSeconds, double decay, double warble, double rasp, double rate,
            uint32_t seed)
{
    auto random = std::make_shared<K7Rand15>(seed);
    auto phase = std::make_shared<double>(0.0);
    return [=](double t) {
        const double f = from + (to - from) * std::min(1.0, t / glideSeconds) + 60.0 * std::sin(2.0 * kPi * warble * t);
        *phase += 2.0 * kPi * f / rate;
        const double n = random->nextUnipolar() * 2.0 - 1.0;
        return (std::sin(*phase) * (1.0 - rasp) + rasp * n * std::sin(*phase)) * std::exp(-t / decay);
    };
}

/// The standard kit: the General MIDI map from 35 to 81.
std::vector<Drum> standardPieces(double r)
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

/// A click of bright noise at the start of a drum machine's skin: its
/// attack.
Piece click(double rate, uint32_t seed)
{
    return noise(7000, 0.8, 0.0025, rate, seed, true);
}

/// The dance kit: a drum machine on the General MIDI map from 35 to 81.
std::vector<Drum> dancePieces(double r)
{
    std::vector<Drum> d;
    // The kicks: a long low boom, the pitch falling from a punch.
    d.push_back({35, 0.9, mix({{1.0, skin(95, 38, 0.07, 0.5, r)}, {0.5, click(r, 31)}})});
    d.push_back({36, 0.8, mix({{1.0, skin(230, 50, 0.03, 0.36, r)}, {0.6, click(r, 32)}})});
    d.push_back({37, 0.12, mix({{0.7, tone(1750, 0.012, r)}, {0.5, tone(520, 0.02, r)}, {0.3, click(r, 33)}})});
    d.push_back({38, 0.4, mix({{0.3, skin(200, 180, 0.01, 0.08, r)}, {0.2, tone(330, 0.05, r)},
                               {1.0, noise(3300, 0.7, 0.13, r, 34)}, {0.8, click(r, 35)}})});
    // The clap: four quick hands, then the room's tail.
    d.push_back({39, 0.45, bursts(noise(1100, 1.5, 0.2, r, 36), 4, 0.009, 0.005)});
    d.push_back({40, 0.3, mix({{0.5, tone(240, 0.05, r)}, {0.9, noise(5000, 0.6, 0.09, r, 37, true)}})});
    const double toms[6][2] = {{41, 80}, {43, 100}, {45, 125}, {47, 150}, {48, 180}, {50, 215}};
    for (const auto& t : toms)
        d.push_back({int(t[0]), 0.8, mix({{1.0, skin(t[1] * 1.25, t[1], 0.04, 0.3, r)}, {0.12, click(r, 38)}})});
    // The hats: the squares, and a tick of noise that starts them at once.
    d.push_back({42, 0.1, mix({{0.8, machineMetal(1.0, 7000, 0.018, r)}, {0.8, noise(9000, 0.8, 0.006, r, 54, true)}})});
    d.push_back({44, 0.12, mix({{0.8, machineMetal(1.0, 6500, 0.045, r)}, {0.3, noise(9000, 0.8, 0.02, r, 55, true)}})});
    d.push_back({46, 0.7, mix({{0.7, machineMetal(1.0, 6500, 0.25, r)}, {0.3, noise(9000, 0.7, 0.2, r, 39, true)}})});
    d.push_back({49, 1.6, mix({{0.5, machineMetal(1.6, 4000, 0.6, r)}, {0.6, noise(7000, 0.6, 0.5, r, 40, true)}})});
    d.push_back({51, 1.4, mix({{0.5, machineMetal(1.9, 4500, 0.55, r)}, {0.25, tone(3600, 0.4, r)}})});
    d.push_back({52, 1.3, mix({{0.5, machineMetal(2.3, 2500, 0.45, r)}, {0.5, noise(3500, 0.8, 0.4, r, 41)}})});
    d.push_back({53, 0.9, partials(1020, {{1.0, 0.6, 0.4}, {1.5, 0.35, 0.3}, {2.3, 0.2, 0.2}}, r)});
    d.push_back({54, 0.3, bursts(machineMetal(2.8, 6500, 0.08, r), 3, 0.025, 0.015)});
    d.push_back({55, 0.8, mix({{0.5, machineMetal(2.6, 5500, 0.25, r)}, {0.5, noise(8000, 0.7, 0.22, r, 42, true)}})});
    // The machine's cowbell: two squares through a band.
    d.push_back({56, 0.45,
                 [f = Biquad(Biquad::Type::BandPass, 2600, 1.5, r), p = 0.0, q = 0.0, r](double t) mutable {
                     p += 540.0 / r, q += 800.0 / r;
                     const double s = (p - std::floor(p) < 0.5 ? 1.0 : -1.0) + (q - std::floor(q) < 0.5 ? 1.0 : -1.0);
                     return f(0.5 * s) * (0.6 * std::exp(-t / 0.02) + 0.4 * std::exp(-t / 0.15)) * 3.0;
                 }});
    d.push_back({57, 1.8, mix({{0.5, machineMetal(1.4, 3500, 0.7, r)}, {0.6, noise(6000, 0.6, 0.6, r, 43, true)}})});
    d.push_back({58, 0.8, bursts(noise(2900, 2.0, 0.35, r, 44), 20, 0.03, 0.012)});
    d.push_back({59, 1.3, mix({{0.4, machineMetal(2.1, 5200, 0.5, r)}, {0.25, tone(3100, 0.4, r)}})});
    // The machine's congas and bongos: tuned sines.
    const double blips[][3] = {{60, 600, 0.09}, {61, 450, 0.11}, {62, 350, 0.05}, {63, 330, 0.15}, {64, 250, 0.18}};
    for (const auto& b : blips)
        d.push_back({int(b[0]), 0.5, skin(b[1] * 1.1, b[1], 0.006, b[2], r)});
    d.push_back({65, 0.5, mix({{0.8, skin(780, 760, 0.01, 0.12, r)}, {0.3, noise(4200, 0.8, 0.06, r, 45)}})});
    d.push_back({66, 0.5, mix({{0.8, skin(560, 540, 0.01, 0.14, r)}, {0.3, noise(3600, 0.8, 0.06, r, 46)}})});
    d.push_back({67, 0.5, mix({{0.7, tone(1050, 0.12, r)}, {0.3, tone(2500, 0.06, r)}})});
    d.push_back({68, 0.5, mix({{0.7, tone(790, 0.13, r)}, {0.3, tone(1900, 0.06, r)}})});
    d.push_back({69, 0.2, noise(8000, 0.8, 0.04, r, 47, true)});
    d.push_back({70, 0.1, noise(9500, 0.8, 0.02, r, 48, true)});
    d.push_back({71, 0.25, glide(2150, 2150, 1.0, 0.08, 25.0, 0.1, r, 49)});
    d.push_back({72, 0.6, glide(2050, 2050, 1.0, 0.3, 25.0, 0.1, r, 50)});
    d.push_back({73, 0.2, bursts(noise(4500, 1.0, 1.0, r, 51), 10, 0.015, 0.005, false)});
    d.push_back({74, 0.5, bursts(noise(4100, 1.0, 1.0, r, 52), 28, 0.015, 0.005, false)});
    d.push_back({75, 0.15, mix({{0.8, tone(2200, 0.025, r)}, {0.2, tone(4900, 0.012, r)}})});
    d.push_back({76, 0.2, mix({{0.8, tone(1450, 0.035, r)}, {0.2, tone(3700, 0.015, r)}})});
    d.push_back({77, 0.2, mix({{0.8, tone(1000, 0.04, r)}, {0.2, tone(2600, 0.015, r)}})});
    d.push_back({78, 0.3, skin(700, 450, 0.04, 0.07, r)});
    d.push_back({79, 0.5, glide(380, 640, 0.15, 0.15, 0.0, 0.05, r, 53)});
    d.push_back({80, 0.3, mix({{0.6, tone(5100, 0.04, r)}, {0.4, tone(7700, 0.03, r)}})});
    d.push_back({81, 1.4, mix({{0.6, tone(5100, 0.6, r)}, {0.4, tone(7700, 0.45, r)}, {0.2, tone(10400, 0.25, r)}})});
    return d;
}

/// The Latin kit: hand percussion on the General MIDI keys 54 to 81.
std::vector<Drum> latinPieces(double r)
{
    std::vector<Drum> d;
    // The tambourine: its jingles shaken, its head tapped.
    d.push_back({54, 0.4, mix({{0.8, grains(900, 0.12, 0.005, 0.004, 6000, r, 61)},
                               {0.3, membrane(520, 0.03, 0.0, 2000, r, 62)}})});
    d.push_back({55, 0.9, mix({{0.5, metal(560, 4600, 0.35, r)}, {0.4, noise(6500, 0.7, 0.3, r, 63, true)}})});
    d.push_back({56, 0.6, partials(587, {{1.0, 0.6, 0.25}, {1.44, 0.5, 0.2}, {2.61, 0.3, 0.1}, {3.9, 0.15, 0.05}}, r)});
    d.push_back({57, 1.8, mix({{0.5, metal(470, 3600, 0.75, r)}, {0.6, noise(5500, 0.6, 0.65, r, 64, true)}})});
    // The vibraslap: a box of rattles struck once.
    d.push_back({58, 0.9, bursts(grains(4000, 0.8, 0.003, 0.002, 2500, r, 65), 24, 0.032, 0.01)});
    d.push_back({59, 1.4, mix({{0.4, metal(340, 4800, 0.55, r)}, {0.3, partials(2400, {{1.0, 0.6, 0.45}, {2.3, 0.3, 0.3}}, r)}})});
    // Bongos and congas: membranes, the muted conga short and slapped.
    d.push_back({60, 0.5, membrane(410, 0.12, 0.35, 2600, r, 66)});
    d.push_back({61, 0.6, membrane(300, 0.16, 0.3, 2200, r, 67)});
    d.push_back({62, 0.4, membrane(330, 0.05, 0.8, 2400, r, 68)});
    d.push_back({63, 0.8, membrane(330, 0.32, 0.25, 2000, r, 69)});
    d.push_back({64, 0.9, membrane(215, 0.5, 0.2, 1800, r, 70)});
    // Timbales: a tight head and its ringing shell.
    d.push_back({65, 0.8, mix({{0.8, membrane(520, 0.15, 0.3, 3000, r, 71)},
                               {0.3, partials(520, {{3.4, 0.6, 0.35}, {5.9, 0.4, 0.25}}, r)}})});
    d.push_back({66, 0.8, mix({{0.8, membrane(390, 0.18, 0.3, 2800, r, 72)},
                               {0.3, partials(390, {{3.7, 0.6, 0.4}, {6.3, 0.4, 0.3}}, r)}})});
    // Agogo bells.
    d.push_back({67, 0.9, partials(920, {{1.0, 0.6, 0.5}, {2.76, 0.35, 0.3}, {5.4, 0.15, 0.15}}, r)});
    d.push_back({68, 0.9, partials(690, {{1.0, 0.6, 0.55}, {2.76, 0.35, 0.32}, {5.4, 0.15, 0.16}}, r)});
    // Cabasa and maracas: beads and seeds.
    d.push_back({69, 0.25, grains(2500, 0.18, 0.03, 0.003, 5000, r, 73)});
    d.push_back({70, 0.15, grains(3000, 0.1, 0.015, 0.002, 6000, r, 74)});
    // Samba whistles: a warbling pipe.
    d.push_back({71, 0.25, glide(2400, 2400, 1.0, 0.1, 22.0, 0.15, r, 75)});
    d.push_back({72, 0.7, glide(2250, 2250, 1.0, 0.45, 22.0, 0.15, r, 76)});
    // Guiros: a stick over the teeth.
    d.push_back({73, 0.25, grains(70, 0.15, 0.01, 0.006, 2500, r, 77)});
    d.push_back({74, 0.6, grains(60, 0.45, 0.02, 0.007, 2500, r, 78)});
    // Claves and wood blocks: short inharmonic partials of wood.
    d.push_back({75, 0.15, partials(2800, {{1.0, 0.8, 0.04}, {2.6, 0.2, 0.015}}, r)});
    d.push_back({76, 0.2, partials(1200, {{1.0, 0.7, 0.05}, {2.4, 0.25, 0.02}, {4.1, 0.1, 0.01}}, r)});
    d.push_back({77, 0.25, partials(830, {{1.0, 0.7, 0.06}, {2.4, 0.25, 0.025}, {4.1, 0.1, 0.012}}, r)});
    // Cuicas: a rubbed stick drawing the head's pitch.
    d.push_back({78, 0.25, glide(720, 430, 0.06, 0.06, 0.0, 0.25, r, 79)});
    d.push_back({79, 0.5, glide(410, 650, 0.18, 0.16, 0.0, 0.2, r, 80)});
    // Triangles.
    d.push_back({80, 0.3, partials(3900, {{1.0, 0.6, 0.05}, {2.05, 0.3, 0.04}, {3.2, 0.2, 0.03}, {4.4, 0.1, 0.02}}, r)});
    d.push_back({81, 1.8, partials(3900, {{1.0, 0.6, 0.8}, {2.05, 0.3, 0.6}, {3.2, 0.2, 0.45}, {4.4, 0.1, 0.3}}, r)});
    return d;
}

} // namespace

std::vector<SampleZone> drumZones(Kit kit, int rate)
{
    std::vector<SampleZone> zones;
    std::vector<std::vector<float>> takes;
    std::vector<Drum> drums = kit == Kit::Dance  ? dancePieces(double(rate))
                              : kit == Kit::Latin ? latinPieces(double(rate))
                                                  : standardPieces(double(rate));
    const int window = rate / 100;
    for (Drum& drum : drums) {
        // Its seconds, then on in steps of 10 ms until the last of them is
        // rung out: its end fades what can no longer be heard.
        std::vector<float> x;
        double loudest = 0.0;
        double last = 1.0;
        while (x.size() < size_t(drum.seconds * rate)
               || (last > loudest * std::pow(10.0, -kRungOutDb / 10.0) && x.size() < size_t(kLongestSeconds * rate))) {
            double sum = 0.0;
            for (int i = 0; i < window; ++i) {
                const float v = float(drum.piece(double(x.size()) / rate));
                x.push_back(v);
                sum += double(v) * v;
            }
            last = sum / window;
            loudest = std::max(loudest, last);
        }
        const int frames = int(x.size());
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
