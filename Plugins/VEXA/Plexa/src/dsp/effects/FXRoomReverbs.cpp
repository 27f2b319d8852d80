/*
 * Turns stereo frames, in place, into dense echoes by four means: cross-fed all-pass chains, echo
 * trains that cancel themselves, a gain swelling behind a diffuser, and tuned feedback delays. An
 * effect's prepare sizes its buffers for the rate and clears its state, the parameter hooks turn
 * rows into coefficients and lengths, and render reads the remaining rows once a block. Pre-delay
 * and synced lengths are clamped to what prepare sized, so it has to run first. All-pass sections
 * in a chain share one ring: a local position steps back through it from the write index, which
 * moves once a frame.
 */
#include "FXRoomReverbs.h"

#include "PlexaValues.h"

#include "K7Engine/k7CLocale.h"

#include <algorithm>
#include <cmath>

using namespace plexafx;

namespace {

/// The input low-pass of these reverbs ("High EQ"): 1 - e^(-(90000x³ + 10000) / sr).
float inputLowPass(float x, float invRate)
{
    // At 48 kHz the coefficient runs from 0.19 at x = 0 to 0.88 at x = 1; the usual default of
    // 0.75 gives 47969 / 48000 in the exponent and so about 0.63. A larger value lets more top
    // through.
    return poleCoefficient(90000.0f * x * x * x + 10000.0f, invRate);
}

} // namespace

// -- Room Reverb ------------------------------------------------------------------------------

namespace {

// The section lengths of the four chains at 48 kHz and size 1: primes, so
// that no two sections ring together.
constexpr int kRoomPrimes[4][6] = {
    {487, 719, 1069, 1567, 2309, 3407},
    {509, 761, 1123, 1657, 2447, 3607},
    {659, 971, 1433, 2113, 3119, 4603},
    {739, 1093, 1613, 2381, 3511, 5179},
};
// One gain per section, shared by the four chains: the longer the section, the weaker its own
// ringing.
constexpr float kRoomGains[6] = {0.7f, 0.6f, 0.5f, 0.4f, 0.3f, 0.2f};

} // namespace

FX_Fennverb::FX_Fennverb()
{
    static constexpr Parameter kParameters[] = {
        {0, "Mix", Kind::Mix, 0.5f},        {2, "Time", Kind::Rate, 0.5f},     {3, "Pre Del", Kind::Depth, 0.5f},
        {4, "Damping", Kind::HFDamp, 0.0f}, {5, "Low EQ", Kind::None, 0.5f},   {6, "High EQ", Kind::HFDamp, 0.75f},
        {7, "Size", Kind::None, 0.0f},      {8, "Shape", Kind::None, 0.0f},
    };
    describe("Fennverb", kParameters);
}

// The 0.33 s must hold the longest chain and the longest pre-delay. The fourth chain's primes add
// up to 14516 frames at 48 kHz (0.302 s) at full size, and the pre-delay stops at 0.25 s. Longer
// primes or more sections need a longer buffer.
bool FX_Fennverb::prepare(float rate)
{
    m_length = int(0.33f * rate);
    bool ok = true;
    // The size call stands before "&& ok" so that the remaining buffers are still sized after one
    // has failed.
    for (auto& buffer : m_pre)
        ok = buffer.size(m_length) && ok;
    for (auto& buffer : m_chains)
        ok = buffer.size(m_length) && ok;
    m_write = 0;
    // No real size is negative, so the next setSize cannot return early and works out the sections
    // for the new rate. Clearing m_processedSinceRate makes the first block do so even while the
    // Size countdown is running.
    m_size = -1.0f;
    m_sizeCountdown = 0;
    m_processedSinceRate = false;
    std::fill_n(m_lp, 2, 0.0f);
    std::fill_n(m_hp, 2, 0.0f);
    std::fill_n(m_o, 4, 0.0f);
    return ok;
}

void FX_Fennverb::parameterChanged(int index)
{
    const float x = m_values[index];
    switch (index) {
    case 2:
        // The cross-feed matrix has a gain of √2, so the factor must stay below 0.7071 for the
        // tail to die away. At full Time the loop gain is 0.7 × 1.414 = 0.99.
        m_cross = 0.7f * x;
        break;
    case 3:
        // The square gives fine control of short delays: 0.5 at 48 kHz is 0.25 × 12000 = 3000
        // samples, the 62.5 ms that paramText shows. The limit keeps the tap inside the ring, and
        // the inner max keeps it at 0 while there is no buffer.
        m_preDelay = std::min(int(x * x * m_rate * 0.25f), std::max(m_length - 1, 0));
        break;
    case 4:
        // Damping uses the High EQ curve, so a higher value damps less.
        m_damp = inputLowPass(x, m_invRate);
        break;
    case 5:
        m_hpK = 2000.0f * x * m_invRate;
        break;
    case 6:
        m_lpK = inputLowPass(x, m_invRate);
        break;
    case 7:
        // A moving Size changes the room only once it has rested 0.2 s.
        m_sizeCountdown = int(0.2f * m_rate);
        break;
    default:
        break;
    }
}

void FX_Fennverb::setSize(float size)
{
    // render calls this on every block where no countdown holds it back, so an unchanged size has
    // to cost nothing. The exact comparison works because the same row value yields the same
    // float.
    if (size == m_size)
        return;
    m_size = size;
    // The primes are scaled by size and by rate, which keeps the room the same at any rate: size
    // 0.5 at 96 kHz gives d = 1. The chains are not cleared, so what they hold rings on, read at
    // the new distances.
    const float d = size * m_rate / 48000.0f;
    for (int c = 0; c < 4; ++c) {
        for (int s = 0; s < 6; ++s)
            m_sections[c][s] = std::min(int(float(kRoomPrimes[c][s]) * d), m_length);
    }
}

void FX_Fennverb::render(float* frames, int count, double)
{
    // The countdown is in frames but is checked once a block. At 48 kHz it starts at 9600; with
    // blocks of 512 it passes zero in the nineteenth, and the twentieth takes the new size.
    if (m_sizeCountdown > 0 && m_processedSinceRate)
        m_sizeCountdown -= count;
    else
        setSize(0.1f + 0.9f * m_values[7]);
    m_processedSinceRate = true;

    const float m = m_values[0];
    const float h = m_values[8];
    // Shape fades from the early taps (after the third section) to the chain ends. At 0 only the
    // early part sounds, at 1 only the late one, and at 0.5 both weigh 0.75, so the middle does
    // not dip.
    const float late = 2.0f * h - h * h;
    const float early = 1.0f - h * h;
    const float a = m_cross;
    float* pre[2] = {m_pre[0].data(), m_pre[1].data()};
    float* chain[4] = {m_chains[0].data(), m_chains[1].data(), m_chains[2].data(), m_chains[3].data()};
    const int length = m_length;
    float o1 = m_o[0], o2 = m_o[1], o3 = m_o[2], o4 = m_o[3];
    for (int i = 0; i < 2 * count; i += 2) {
        const float left = frames[i];
        const float right = frames[i + 1];
        const int w = m_write;
        pre[0][w] = left;
        pre[1][w] = right;
        const int tap = wrap(w, m_preDelay, length);
        const float xL = highPass(m_hp[0], m_hpK, lowPass(m_lp[0], m_lpK, pre[0][tap] + DenormalGuard));
        const float xR = highPass(m_hp[1], m_hpK, lowPass(m_lp[1], m_lpK, pre[1][tap] + DenormalGuard));
        // The feedback uses the chain ends of the frame before. Each row of the matrix takes two
        // ends with signs that make the rows orthogonal, so energy is spread between the chains
        // and scaled evenly by √2 a. Changing a single sign breaks that balance, and the 0.7 limit
        // on the cross-feed no longer guarantees a decay.
        float in[4] = {xL + a * (o1 - o2), xR + a * (o3 - o4), xL - a * (o4 + o3), xR + a * (o1 + o2)};
        float third[4];
        for (int c = 0; c < 4; ++c) {
            int position = w;
            float x = in[c];
            for (int s = 0; s < 6; ++s) {
                x = allpass(chain[c], length, position, m_sections[c][s], kRoomGains[s], x);
                if (s == 2)
                    third[c] = x;
            }
            in[c] = x;
        }
        // Only the first two ends pass the damping filter; the other two return at full bandwidth.
        // decaySeconds counts on this when it averages damped and undamped energy half and half.
        o1 += m_damp * (in[0] - o1);
        o2 += m_damp * (in[1] - o2);
        o3 = in[2];
        o4 = in[3];
        advance(m_write, length);
        // Left hears chains 1 and 3, right hears 2 and 4. Their different primes make the two
        // sides differ even for equal inputs.
        frames[i] = linearMix(left, late * (o1 + o3) + early * (third[0] + third[2]), m);
        frames[i + 1] = linearMix(right, late * (o2 + o4) + early * (third[1] + third[3]), m);
    }
    for (float* state : {&o1, &o2, &o3, &o4, &m_lp[0], &m_lp[1], &m_hp[0], &m_hp[1]})
        flush(*state);
    m_o[0] = o1;
    m_o[1] = o2;
    m_o[2] = o3;
    m_o[3] = o4;
}

double FX_Fennverb::decaySeconds() const
{
    // The chains' mean length (the primes' sums, 11769 frames of 48 kHz at
    // the full size), passed on at √2 of the cross-feed by the sum-and-
    // difference matrix, less the damping of chains 1 and 2 where the tail
    // rings longest (200 Hz). Without cross-feed the chains' own all-passes
    // ring for about 40 ms (measured).
    constexpr double kMeanChainSeconds = 11769.0 / 48000.0;
    constexpr double kChainsAlone = 0.04;
    const double loop = kMeanChainSeconds * (0.1 + 0.9 * double(m_values[7]));
    const double k = double(inputLowPass(m_values[4], m_invRate));
    const double w = 2.0 * M_PI * 200.0 * double(m_invRate);
    const double pole = 1.0 - k;
    // This is the magnitude of the one-pole low-pass at the angle w. With Damping at 0 and 48 kHz,
    // k is 0.188 and the result about 0.99, so at 200 Hz the damping hardly shortens the tail.
    const double damped = k / std::sqrt(1.0 - 2.0 * pole * std::cos(w) + pole * pole);
    // Half the energy goes through the damped chains and half does not, hence the root of the mean
    // of the squares. Time 0.5 gives 0.99 × 0.5, about 0.49 a trip or 6.1 dB; with Size at 0 a
    // trip lasts 24.5 ms, so 60 dB take roughly 0.24 s.
    const double gain = 1.41421356 * 0.7 * double(m_values[2]) * std::sqrt(0.5 * (1.0 + damped * damped));
    return decayInSeries(plexafx::decaySeconds(loop, gain), kChainsAlone);
}

void FX_Fennverb::paramText(int index, char* out, size_t size) const
{
    const float x = getParam(index);
    if (index == 2)
        plexa::decayText(decaySeconds(), out, size);
    else if (index == 3)
        k7FormatC(out, size, "%.1f ms", 250.0f * x * x);
    else
        FX::paramText(index, out, size);
}

// -- Non-Linear Reverb ------------------------------------------------------------------------

FX_NonLinRev::FX_NonLinRev() : FX(TailPattern::Clearing)
{
    static constexpr Parameter kParameters[] = {
        {0, "Mix", Kind::Mix, 0.5f},
        {2, "Time", Kind::Rate, 0.5f},
        {3, "Low EQ", Kind::Depth, 0.5f},
        {4, "High EQ", Kind::HFDamp, 0.75f},
    };
    describe("Non-Linear Reverb", kParameters);
}

bool FX_NonLinRev::prepare(float rate)
{
    // Half a second is ample for the diffuser: its longest section is 0.54 × 0.05209 = 0.028 s,
    // and sections shrinking by 0.79 add up to less than 4.8 times the first. The gates hold a
    // second, while their longest period is at most half of one.
    bool ok = m_diffuser.size(int(rate / 2.0f));
    for (auto& gate : m_gates)
        ok = gate.size(int(rate)) && ok;
    m_diffuserWrite = m_gateWrite = 0;
    m_lp = m_hp = 0.0f;
    // Time sets the gate unit (2520 of them make the first line) and the
    // diffuser; it takes effect here only, with every buffer cleared.
    const float x = m_values[2];
    m_appliedTime = x;
    // Time 0.5 at 48 kHz asks for 13200 samples; divided by 2520 and cut to a whole number that is
    // unit 5, so the first line is 12600 samples. The floor of 1 keeps every period above zero.
    m_unit = std::max(int((0.45f * x + 0.05f) * rate / 2520.0f), 1);
    const double c = std::floor((0.1 + 0.44 * double(x)) * double(rate) * 0.05209);
    double length = c;
    for (int& section : m_sections) {
        section = int(length);
        length *= 0.79;
    }
    return ok;
}

// Time is left out on purpose: render compares it with m_appliedTime and rebuilds everything when
// it differs.
void FX_NonLinRev::parameterChanged(int index)
{
    const float x = m_values[index];
    if (index == 3)
        m_hpK = 2000.0f * x * m_invRate;
    else if (index == 4)
        m_lpK = inputLowPass(x, m_invRate);
}

void FX_NonLinRev::render(float* frames, int count, double)
{
    // A new Time rebuilds the gates: the next block starts from silence.
    if (m_values[2] != m_appliedTime)
        setSampleRate(m_rate);

    // Line 1 is a whole number of every period, so each recursive line
    // returns a finite train of echoes: the reverb stops abruptly.
    int unit = m_unit;
    int v = unit;
    // 2520 divides by 504, 360, 315 and 280 to give 5, 7, 8 and 9 echoes. Above unit 5 the short
    // periods are halved to double the echoes, and the unit is first made even so that the halves
    // stay exact: unit 9 becomes 8 with v = 4, and 20160 / 2016 is 10.
    if (unit > 5) {
        unit &= ~1;
        v = unit / 2;
    }
    const int periods[5] = {2520 * unit, 504 * v, 360 * v, 315 * v, 280 * v};
    const float m = m_values[0];
    const float dry = powerDry(m);
    const float wet = 0.2f * m * m;
    // Pointers and lengths are fetched only after the possible rebuild above, which sizes the
    // buffers again.
    float* diffuser = m_diffuser.data();
    const int diffuserLength = m_diffuser.length();
    float* gate[5] = {m_gates[0].data(), m_gates[1].data(), m_gates[2].data(), m_gates[3].data(),
                      m_gates[4].data()};
    const int gateLength = m_gates[0].length();
    for (int i = 0; i < 2 * count; i += 2) {
        const float left = frames[i];
        const float right = frames[i + 1];
        float a = highPass(m_hp, m_hpK, lowPass(m_lp, m_lpK, left + right + DenormalGuard));
        int position = m_diffuserWrite;
        for (int section : m_sections)
            a = allpass(diffuser, diffuserLength, position, section, 0.5f, a);
        advance(m_diffuserWrite, diffuserLength);

        const int w = m_gateWrite;
        // The input enters the four loops once and is subtracted one first-line length later, just
        // as its echo comes round there, which ends the train. With unit 5, q[1] sounds at 2520,
        // 5040 and so on up to 12600, then stops. The loops must keep a gain of exactly 1, or a
        // remainder would go on circulating.
        const float delta = a - gate[0][wrap(w, periods[0], gateLength)];
        gate[0][w] = a;
        float q[5];
        for (int k = 1; k < 5; ++k) {
            q[k] = gate[k][wrap(w, periods[k], gateLength)];
            gate[k][w] = delta + q[k];
        }
        advance(m_gateWrite, gateLength);
        // Both sides share the input and the first two trains; only the last term, q[4] or q[3],
        // sets left apart from right.
        const float common = a + q[1] - q[2];
        frames[i] = dry * left + wet * (common + q[4]);
        frames[i + 1] = dry * right + wet * (common + q[3]);
    }
    flush(m_lp);
    flush(m_hp);
}

void FX_NonLinRev::paramText(int index, char* out, size_t size) const
{
    if (index == 2)
        k7FormatC(out, size, "%.2f s", 0.45f * m_values[2] + 0.05f);
    else
        FX::paramText(index, out, size);
}

// -- Reverse Reverb ---------------------------------------------------------------------------

FX_ReverseVerb::FX_ReverseVerb() : FX(TailPattern::Clearing)
{
    static constexpr Parameter kParameters[] = {
        {0, "Mix", Kind::Mix, 0.5f},       {1, "Sync", Kind::Sync, 0.0f},    {2, "Time", Kind::Rate, 0.5f},
        {3, "Diffusion", Kind::Depth, 0.5f}, {4, "Wet Mix", Kind::None, 0.0f}, {5, "Dry Mix", Kind::None, 0.0f},
    };
    describe("Reverse Reverb", kParameters);
}

bool FX_ReverseVerb::prepare(float rate)
{
    // The history holds one second of interleaved pairs, hence twice as many floats as frames. The
    // diffuser's twelve sections reach at most 0.82 of the reverb length, so a second is enough
    // for them too.
    m_historyFrames = int(rate);
    const bool ok = m_history.size(2 * m_historyFrames) && m_diffuser.size(int(rate));
    m_historyWrite = m_diffuserWrite = 0;
    m_wetGain = 0.0f;
    // A counter above zero lets render take a changed length straight away. The flag below does
    // the same for the first target worked out after a rate change.
    m_changeCounter = 1;
    m_takeAtOnce = true;
    return ok;
}

void FX_ReverseVerb::setTempo(float beatsPerMinute, float beatsPerSample)
{
    FX::setTempo(beatsPerMinute, beatsPerSample);
    updateTarget();
}

void FX_ReverseVerb::parameterChanged(int index)
{
    // Diffusion sets the all-pass gain of the first eight sections, from 0.05 to 0.5. Mix, Wet Mix
    // and Dry Mix are read in render.
    if (index == 1 || index == 2)
        updateTarget();
    else if (index == 3)
        m_g = 0.05f + 0.45f * m_values[3];
}

void FX_ReverseVerb::updateTarget()
{
    const float x = m_values[2];
    double length = (0.98 * double(x) + 0.02) * double(m_rate);
    if (m_values[1] > 0.5f)
        length = fitSyncedLength(samplesPerBeat() / plexa::beatLength(1.0f - x), std::max(m_historyFrames - 1, 1));
    // The length is at least 1 and at most the whole history, so the taps derived from it stay
    // inside the ring. Before the history has a size the target stays at 1.
    m_target = std::min(std::max(int(length), 1), std::max(m_historyFrames, 1));
    // A new rate takes the length at once; later changes wait their turn.
    if (m_takeAtOnce && m_historyFrames > 0) {
        m_takeAtOnce = false;
        takeLength(m_target);
    }
}

void FX_ReverseVerb::takeLength(int length)
{
    m_length = length;
    // Three groups of four sections, each section 0.78 of the one before. The running length stays
    // fractional, so rounding does not add up: 48000 frames give 7200, 5616, 4380 and 3416 for the
    // first group.
    const double groups[3] = {0.15, 0.1, 0.035};
    for (int g = 0; g < 3; ++g) {
        double section = groups[g] * length;
        for (int s = 0; s < 4; ++s) {
            m_sections[4 * g + s] = int(section);
            section *= 0.78;
        }
    }
    setTailLength(length);
    m_wetGain = 0.0f;
}

void FX_ReverseVerb::render(float* frames, int count, double)
{
    // At most four new lengths a second: each restarts the swell.
    if (m_target != m_length && m_changeCounter > 0) {
        takeLength(m_target);
        // At 48 kHz the counter drops to -12000 and climbs by the block size. A target that moves
        // meanwhile is not queued: when the counter is positive again, the latest one is taken.
        m_changeCounter = -int(m_rate) / 4;
    }
    m_changeCounter += count;

    const float m = m_values[0];
    const float direct = powerDry(m);
    const float delayedDry = m_values[5] * m;
    // The tiny offset keeps the target above zero, so with Wet Mix or Mix at 0 the gain settles on
    // a small normal number instead of sinking into denormals.
    const float wetTarget = 0.4f * m_values[4] * m + 1e-8f;
    const float g = m_g;
    float* history = m_history.data();
    const int frames2 = m_historyFrames;
    const int swellTap = int(0.85 * m_length);
    // One less than the length, because a length equal to the whole ring would come round to the
    // frame just written.
    const int dryTap = std::max(m_length - 1, 0);
    float* diffuser = m_diffuser.data();
    const int diffuserLength = m_diffuser.length();
    for (int i = 0; i < 2 * count; i += 2) {
        const float left = frames[i];
        const float right = frames[i + 1];
        const int w = m_historyWrite;
        history[2 * w] = left;
        history[2 * w + 1] = right;
        int position = m_diffuserWrite;
        float y = left + right + DenormalGuard;
        for (int s = 0; s < 8; ++s)
            y = allpass(diffuser, diffuserLength, position, m_sections[s], g, y);
        const float gain = m_wetGain;
        // The swell is counted in samples: about 10000 of them take the gain 63 % of the way to
        // its target. Since takeLength resets it to zero, each new length begins with this rise.
        m_wetGain += 0.0001f * (wetTarget - m_wetGain);
        const int swell = wrap(w, swellTap, frames2);
        // The gain lies between the two diffuser groups: eight sections smear the input before it,
        // and the last four smear the swelling sum of that and the history at 85 % of the length.
        float z = gain * (2.0f * y + history[2 * swell] + history[2 * swell + 1]);
        for (int s = 8; s < 12; ++s)
            z = allpass(diffuser, diffuserLength, position, m_sections[s], 0.5f, z);
        advance(m_diffuserWrite, diffuserLength);
        const int back = wrap(w, dryTap, frames2);
        frames[i] = z + history[2 * back] * delayedDry + left * direct;
        frames[i + 1] = z + history[2 * back + 1] * delayedDry + right * direct;
        advance(m_historyWrite, frames2);
    }
    flush(m_wetGain);
}

void FX_ReverseVerb::paramText(int index, char* out, size_t size) const
{
    if (index != 2) {
        FX::paramText(index, out, size);
        return;
    }
    const float x = m_values[2];
    if (m_values[1] > 0.5f)
        plexa::beatLengthText(1.0f - x, out, size);
    else
        k7FormatC(out, size, "%.0f ms", 1000.0f * x);
}

// -- Early Reflections and Overheads ------------------------------------------------------------

FX_EarlyRef::FX_EarlyRef() : FX_EarlyRef(false) {}

// Virtual calls do not reach the overrides of FX_Overheads while this constructor runs, so a flag
// tells it which rows to describe. prepare uses the same flag for the buffer.
FX_EarlyRef::FX_EarlyRef(bool overheads) : FX(TailPattern::Clearing), m_overheads(overheads)
{
    static constexpr Parameter kEarly[] = {
        {0, "Mix", Kind::Mix, 0.5f},
        {2, "Time", Kind::Rate, 0.5f},
        {3, "Low EQ", Kind::Depth, 0.5f},
        {4, "High EQ", Kind::HFDamp, 0.75f},
    };
    static constexpr Parameter kOverheads[] = {
        {0, "Mix", Kind::Mix, 0.5f},         {2, "Time", Kind::Rate, 0.5f},
        {3, "Low EQ", Kind::Depth, 0.5f},    {4, "High EQ", Kind::HFDamp, 0.75f},
        {5, "Diffusion", Kind::None, 0.0f},  {6, "Room Size", Kind::None, 0.0f},
    };
    if (overheads)
        describe("Overheads", kOverheads);
    else
        describe("Early Reflections", kEarly);
}

bool FX_EarlyRef::prepare(float rate)
{
    m_write = 0;
    m_lp = m_hp = 0.0f;
    // Overheads' two chains reach up to 11.6 base lengths back, Early
    // Reflections' five sections 3.3.
    return m_diffuser.size(m_overheads ? int(rate / 2.0f) : int(0.2f * rate));
}

void FX_EarlyRef::parameterChanged(int index)
{
    const float x = m_values[index];
    switch (index) {
    case 2:
        // Time 0.5 at 48 kHz gives 300 + 10 = 310 samples. The added 10 keeps the shortest section
        // of Early Reflections at 2 samples when Time is 0. Longer bases get a lower all-pass
        // gain, from 0.9 down to 0.5.
        m_base = std::floor(x * x * m_rate * 0.025f) + 10.0f;
        m_k = 0.9f - 0.4f * x;
        break;
    case 3:
        m_hpK = 2000.0f * x * m_invRate;
        break;
    case 4:
        m_lpK = inputLowPass(x, m_invRate);
        break;
    default:
        break;
    }
}

void FX_EarlyRef::render(float* frames, int count, double)
{
    const float e = m_base;
    const int lengths[5] = {int(0.3747f * e), int(0.2823f * e), int(0.7309f * e), int(e), int(0.913f * e)};
    const float k = m_k;
    const float k1 = 0.83333f * k;
    const float m = m_values[0];
    float* buffer = m_diffuser.data();
    const int length = m_diffuser.length();
    for (int i = 0; i < 2 * count; i += 2) {
        const float left = frames[i];
        const float right = frames[i + 1];
        const float t = highPass(m_hp, m_hpK, lowPass(m_lp, m_lpK, left + right + DenormalGuard));
        int p = m_write;
        const float s1 = allpass(buffer, length, p, lengths[0], k1, t);
        const float s2 = allpass(buffer, length, p, lengths[1], k1, s1);
        const float s3 = allpass(buffer, length, p, lengths[2], k, s2);
        const float s4 = allpass(buffer, length, p, lengths[3], k, s3);
        // The fifth section hears what the fourth hears.
        const float s5 = allpass(buffer, length, p, lengths[4], k, s3);
        advance(m_write, length);
        // Left ends in the fifth section and right in the fourth, both fed by the third, so the
        // sides share their first echoes and part only at the last step.
        frames[i] = linearMix(left, s5, m);
        frames[i + 1] = linearMix(right, s4, m);
    }
    flush(m_lp);
    flush(m_hp);
}

void FX_EarlyRef::paramText(int index, char* out, size_t size) const
{
    if (index == 2)
        k7FormatC(out, size, "%.0f ms", 250.0f * m_values[2] * m_values[2]);
    else
        FX::paramText(index, out, size);
}

FX_Overheads::FX_Overheads() : FX_EarlyRef(true) {}

// Low EQ reaches twice as high here as in Early Reflections. Rows without a case, Time and High EQ
// among them, must go on to the base, which sets m_base and m_lpK.
void FX_Overheads::parameterChanged(int index)
{
    const float x = m_values[index];
    switch (index) {
    case 3:
        m_hpK = 4000.0f * x * m_invRate;
        break;
    case 5:
        m_w = 0.3f * (1.0f + x);
        break;
    case 6:
        m_q = 0.75f + 0.4f * x;
        break;
    default:
        FX_EarlyRef::parameterChanged(index);
        break;
    }
}

void FX_Overheads::render(float* frames, int count, double)
{
    const float e = m_base;
    const float q = m_q;
    // Room Size decides whether the sections shrink or grow along the chains. At 0, q is 0.75 and
    // the eight lengths fall from e to 0.09 e; at 1, q is 1.15 and the last is 1.96 e. A wider
    // range of q needs a larger buffer in prepare.
    const float e1 = e * q * (q - 0.03f);
    const float e2 = q * e1 * (0.807f * q);
    const float e3 = q * e2 * (q - 0.07f);
    const int lengths[8] = {int(e), int(q * e), int(e1), int(q * e1), int(e2), int(q * e2), int(e3), int(q * e3)};
    const float g = m_w;
    const float m = m_values[0];
    float* buffer = m_diffuser.data();
    const int length = m_diffuser.length();
    for (int i = 0; i < 2 * count; i += 2) {
        const float left = frames[i];
        const float right = frames[i + 1];
        const float t = highPass(m_hp, m_hpK, lowPass(m_lp, m_lpK, 0.5f * (left + right) + DenormalGuard));
        int p = m_write;
        float chain[2][4];
        for (int c = 0; c < 2; ++c) {
            // Both chains start from the same filtered input, but the position is not reset, so
            // the second chain occupies the part of the ring behind the first.
            float x = t;
            for (int s = 0; s < 4; ++s) {
                x = allpass(buffer, length, p, lengths[4 * c + s], g, x);
                chain[c][s] = x;
            }
        }
        advance(m_write, length);
        const float a = chain[1][3] - chain[0][2];
        const float b = chain[1][2] + chain[0][3];
        // Adding half the difference to one side and taking it from the other doubles left minus
        // right and leaves their sum as it was, which widens the image.
        const float s = 0.5f * (a - b);
        frames[i] = linearMix(left, a + s, m);
        frames[i + 1] = linearMix(right, b - s, m);
    }
    flush(m_lp);
    flush(m_hp);
}

// -- Tuned Resonators -------------------------------------------------------------------------

namespace {

/// A semitone as a ratio of periods, for the two scales.
constexpr float kSemitoneUp = 1.059463f;

} // namespace

FX_Resonators::FX_Resonators()
{
    static constexpr Parameter kParameters[] = {
        {0, "Mix", Kind::Mix, 0.5f},        {2, "Bands", Kind::Rate, 0.5f},   {3, "Root", Kind::Depth, 0.5f},
        {4, "Detune", Kind::None, 0.0f},    {5, "Spacing", Kind::None, 0.0f}, {6, "Decay", Kind::Feedback, 0.0f},
        {7, "Low EQ", Kind::None, 0.0f},    {8, "HF Damp", Kind::HFDamp, 0.0f}, {9, "Width", Kind::None, 0.0f},
        {10, "Key/Rel", Kind::None, 0.0f},
    };
    describe("Tuned Resonators", kParameters);
}

bool FX_Resonators::prepare(float rate)
{
    // The lowest root, note 24 less half a semitone, is 31.8 Hz or 31.5 ms, so 32 ms hold its
    // period.
    m_lineLength = int(0.032f * rate) + 2;
    bool ok = true;
    for (auto& line : m_lines)
        ok = line.size(m_lineLength) && ok;
    m_write = 0;
    m_factor = 1.0f;
    m_hp = 0.0f;
    std::fill_n(m_z, MaxBands, 0.0f);
    return ok;
}

void FX_Resonators::parameterChanged(int index)
{
    const float x = m_values[index];
    switch (index) {
    case 2:
        // Truncation gives 1 to 7 resonators; 0.5 gives 4. The pan positions depend on the number
        // and are laid out again.
        m_bands = 1 + int(6.9f * x);
        updatePan();
        break;
    case 3:
    case 4:
    case 5:
        updatePeriods();
        break;
    case 8:
        m_damp = poleCoefficient(300000.0f * x * x * x + 10000.0f, m_invRate);
        break;
    case 9:
        updatePan();
        break;
    default:
        break;
    }
}

void FX_Resonators::updatePeriods()
{
    // The root is note 24 + t, shifted by Detune - 0.5 semitone (note 69 is
    // 440 Hz); each next resonator 2.2222 x Spacing semitones higher.
    const float t = std::floor(72.9f * m_values[3]);
    const float spacing = m_values[5];
    // Root 0.5 gives t = 36; with Detune at 0.5 the exponent is -9 / 12, so the root is note 60 at
    // 261.6 Hz, a period of 183.5 samples at 48 kHz.
    m_period[0] = m_rate / (440.0f * std::exp2((t + m_values[4] - 45.5f) / 12.0f));
    const float ratio = std::exp(-0.12836047f * spacing);
    for (int j = 1; j < MaxBands; ++j)
        m_period[j] = ratio * m_period[j - 1];
    // The scales lower a step here and there by a semitone.
    if (spacing > 0.95f) {
        // A longer period is a lower note. At Spacing 0.96 the steps lie near 0, 2, 4, 5, 7, 9 and
        // 11 semitones; in the other branch, at 0.92, near 0, 2, 3, 5, 7, 8 and 10. The
        // corrections wait until the loop above is done, since it derives each period from the one
        // before and would pass them on.
        for (int j = 3; j < MaxBands; ++j)
            m_period[j] *= kSemitoneUp;
    } else if (spacing > 0.9f) {
        for (int j = 2; j < MaxBands; ++j)
            m_period[j] *= j >= 5 ? kSemitoneUp * kSemitoneUp : kSemitoneUp;
    }
}

void FX_Resonators::updatePan()
{
    // The pan is the left share: at full Width four resonators get 0, 1/3, 2/3 and 1, the root
    // lying fully right. A single one stays in the middle, which also avoids dividing by zero.
    const float width = m_values[9];
    for (int j = 0; j < MaxBands; ++j)
        m_pan[j] = m_bands >= 2 ? 0.5f - 0.5f * width + float(j) * width / float(m_bands - 1) : 0.5f;
}

void FX_Resonators::render(float* frames, int count, double)
{
    const float decay = m_values[6];
    // Decay runs from about 992 dB a second at 0 through 10 at 0.5 to 0.1 at 1.
    const float dbPerSecond = std::exp(6.9f - 9.2f * decay);
    // The per-sample log gain of D dB a second.
    float k = -0.05f * dbPerSecond * 2.30258509f * m_invRate;
    const float keyRel = m_values[10];
    const bool tracking = keyRel > 0.505f;
    if (sharedValues()) {
        if (!noteHeld()) {
            const float d = keyRel - 0.5f;
            // After the note is released the ring dies faster the further Key/Rel lies from the
            // middle, on either side. At 1 this takes off another 0.0025 a sample in log gain,
            // about 1040 dB a second at 48 kHz. m_factor is left alone, so a tracked ring fades at
            // its last pitch.
            k -= 0.04f * d * d * d * d;
        } else if (tracking && std::isfinite(monoPitch())) {
            // The factor is 1 where monoPitch() is ln 32, about 3.47, and halves with each further
            // ln 2, which raises the resonators an octave.
            m_factor = 32.0f * std::exp(-monoPitch());
        }
    }
    if (!tracking)
        m_factor = 1.0f;
    // Fold the tracked periods into the lines by octaves.
    for (int i = 0; i < 64 && m_factor * m_period[MaxBands - 1] < 2.0f; ++i)
        m_factor *= 2.0f;
    // This loop comes second so that fitting the longest period into the line has the last word.
    // The cap of 64 ends both loops even for a factor of zero or infinity, which doubling or
    // halving would never change.
    for (int i = 0; i < 64 && m_factor * m_period[0] > float(m_lineLength); ++i)
        m_factor *= 0.5f;
    const int n = m_bands;
    int delay[MaxBands];
    float gain[MaxBands];
    for (int j = 0; j < n; ++j) {
        const float period = m_factor * m_period[j];
        delay[j] = std::min(std::max(int(period + 0.5f), 1), m_lineLength);
        // The gain is per trip, so short periods lose less each time and all resonators fade at
        // the same dB per second. At 10 dB a second a period of 183.5 samples gets 0.9956.
        gain[j] = std::exp(k * period);
    }
    // The longer the ring, the more it builds up, so the input is turned down from 0.18 at Decay 0
    // to 0.02 at 1.
    const float inputGain = std::exp(-2.2f * decay - 1.693f);
    const float lowCut = 12000.0f * m_values[7] * m_values[7] * m_invRate;
    const float damp = m_damp;
    const float m = m_values[0];
    for (int i = 0; i < 2 * count; i += 2) {
        const float left = frames[i];
        const float right = frames[i + 1];
        const float h = (left + right) * inputGain - m_hp + DenormalGuard;
        m_hp += lowCut * h;
        const int w = m_write;
        float wetLeft = 0.0f;
        float wetRight = 0.0f;
        float sign = 1.0f;
        for (int j = 0; j < n; ++j) {
            float* line = m_lines[j].data();
            // The line is read before it is written below, because a delay as long as the line
            // ends on the very slot about to be overwritten. The damping sits inside the loop, so
            // the top fades faster with each trip.
            m_z[j] += damp * (line[wrap(w, delay[j], m_lineLength)] - m_z[j]);
            // The input's sign alternates from one resonator to the next, so neighbours start in
            // opposite phase.
            line[w] = sign * h + gain[j] * m_z[j];
            sign = -sign;
            wetLeft += m_pan[j] * m_z[j];
            wetRight += (1.0f - m_pan[j]) * m_z[j];
        }
        // Unused lines are filled with zeros as the write index passes, so a resonator switched
        // back on after a full turn (32 ms) finds no old echoes in its line.
        for (int j = n; j < MaxBands; ++j)
            m_lines[j].data()[w] = 0.0f;
        advance(m_write, m_lineLength);
        frames[i] = linearMix(left, wetLeft, m);
        frames[i + 1] = linearMix(right, wetRight, m);
    }
    for (float& z : m_z)
        flush(z);
    flush(m_hp);
}

void FX_Resonators::paramName(int index, char* out, size_t size) const
{
    // Key tracking needs the engine's pitch.
    if (index == 10 && !sharedValues())
        plexa::copyText("", out, size);
    else
        FX::paramName(index, out, size);
}

void FX_Resonators::paramText(int index, char* out, size_t size) const
{
    const float x = getParam(index);
    switch (index) {
    case 2:
        // This count, the scale thresholds in case 5 and the 0.505 in case 10 repeat those of
        // parameterChanged, updatePeriods and render; change them together.
        k7FormatC(out, size, "%ld", long(1 + int(6.9f * x)));
        break;
    case 3:
        plexa::noteName(24 + int(72.9f * x), out, size);
        break;
    case 4:
        k7FormatC(out, size, "%+.0f cent", 100.0f * x - 50.0f);
        break;
    case 5:
        if (x > 0.95f)
            plexa::copyText("Major", out, size);
        else if (x > 0.9f)
            plexa::copyText("Minor", out, size);
        else
            k7FormatC(out, size, "%.0f cent", 222.22f * x);
        break;
    case 6:
        k7FormatC(out, size, "%.1f dB/s", std::exp(6.9f - 9.2f * x));
        break;
    case 10:
        k7FormatC(out, size, "%.0f %s", 199.8f * std::fabs(x - 0.5f), x > 0.505f ? "Trk" : "Fix");
        break;
    default:
        FX::paramText(index, out, size);
        break;
    }
}
