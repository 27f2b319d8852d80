#pragma once
// The two units of the algorithmic reverbs, for any number of channels:
// ReverbReflections<Lines> (the early reflections and the tail's feed) and
// ReverbTailCore<Chains> (the settings, the structural fade and the chain
// step of the tail; each reverb writes its own feedback network on top).
//
// Structural settings (delays, room type and length, room size, density)
// reach the audio thread through ReverbChangeCount and ReverbFade (see
// ReverbBlocks.h); before `prepared` is set (construction, and while the
// module's prepare re-applies its parameters) they apply at once.

#include "K7Dsp/FloatQuad.h"
#include "reverb/ReverbBlocks.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

/// One reflection of a room type: its time in milliseconds and its gain.
struct ReverbRoomTap
{
    float ms;
    float gain;
};

/// The number of room types after "Off".
constexpr int kReverbRoomTypes = 15;

/// to[-t] = from[t] for t < n: a block into a ring written downwards.
inline void reverbStoreDown(float* __restrict to, const float* __restrict from, int n)
{
    for (int t = 0; t < n; ++t)
        to[-t] = from[t];
}

/// to[t] = from[-t] for t < n: a block out of a ring read downwards.
inline void reverbLoadDown(float* __restrict to, const float* __restrict from, int n)
{
    for (int t = 0; t < n; ++t)
        to[t] = from[-t];
}

template <int Lines>
class ReverbReflections
{
public:
    static constexpr int Taps = ReverbTapLine::Taps;
    /// One room type: each line's eight reflections.
    using Room = ReverbRoomTap[Lines][Taps];

    /// rooms: kReverbRoomTypes rows, for types 1 ... 15.
    explicit ReverbReflections(const Room* rooms) : m_rooms(rooms) { prepare(44100.0f); }

    /// Clears all memory and applies pre-delay 0, reverb delay 0, length 1
    /// and type Off; then the unit is prepared.
    void prepare(float rate)
    {
        m_rate = reverbDelayRate(rate);
        // One more than 0.5 s: the longest pre-delay plus the longest room.
        const int length = 2 - int(double(m_rate) * double(kReverbK48) * -24000.0);
        for (ReverbTapLine& line : m_lines)
            line.prepare(length);
        m_fade.reset(m_rate);
        m_count.pending.store(0, std::memory_order_relaxed);
        m_count.applied = 0;
        m_count.hold.store(false, std::memory_order_relaxed);
        m_active = true;
        m_prepared = false;
        setPreDelay(0.0f);
        setReverbDelay(0.0f);
        m_length = 1.0f;
        setType(0);
        m_prepared = true;
    }
    /// Cleared while the module re-applies its parameters.
    void setPrepared(bool prepared) { m_prepared = prepared; }
    float rate() const { return m_rate; }

    void setPreDelay(float v)
    {
        change([&] {
            for (ReverbTapLine& line : m_lines)
                line.pending.base = delaySamples(v, line);
        });
    }
    void setReverbDelay(float v)
    {
        change([&] {
            for (ReverbTapLine& line : m_lines)
                line.pending.feed = delaySamples(v, line);
        });
    }
    /// 0 is Off; 1 ... 15 the room types.
    void setType(int type)
    {
        m_type = type;
        change([&] { writeTaps(); });
    }
    void setLength(float v)
    {
        m_length = v;
        change([&] { writeTaps(); });
    }

    /// Audio thread: a change waits or a fade runs.
    bool busy() const { return m_fade.running() || m_count.waiting(); }
    /// Whether the applied room type has reflections.
    bool active() const { return m_active; }

    /// Writes feeds[l][0..n) into the lines and replaces it with the tail's
    /// feed; when active, writes the reflections into reflections[l].
    void process(float* const* feeds, float* const* reflections, int n)
    {
        if (m_fade.running()) {
            processFading(feeds, reflections, n);
        } else {
            for (int l = 0; l < Lines; ++l) {
                if (m_active)
                    runLine<true>(m_lines[l], feeds[l], reflections[l], n);
                else
                    runLine<false>(m_lines[l], feeds[l], nullptr, n);
            }
        }
        endBlock();
    }

    const ReverbTapLine& line(int l) const { return m_lines[l]; }

    /// Tests only: passed by every setter of a prepared unit, so that a test
    /// can run audio blocks between writing and publishing.
    qel::PauseSlot<ReverbPausePoint>& pausePoints() { return m_pause; }

private:
    int delaySamples(float v, const ReverbTapLine& line) const
    {
        // 249 ms at the top of the travel.
        const int d = int(m_rate * 0.249f * v * v);
        return std::min(line.length - 1, std::max(0, d));
    }

    void writeTaps()
    {
        const bool on = m_type >= 1 && m_type <= kReverbRoomTypes;
        const double scale = double(m_rate) * 0.001 * double(m_length * 0.99f + 0.01f);
        for (int l = 0; l < Lines; ++l) {
            ReverbTapLine::Pending& p = m_lines[l].pending;
            for (int k = 0; k < Taps; ++k) {
                const ReverbRoomTap tap = on ? m_rooms[m_type - 1][l][k] : ReverbRoomTap{0.0f, 0.0f};
                p.offsets[k] = int(double(tap.ms) * scale);
                p.gains[k] = tap.gain;
            }
            p.active = on;
        }
    }

    // Once prepared, a setter writes under the hold flag and bumps the
    // count; the audio thread switches at its next fade midpoint.
    template <class Write>
    void change(Write write)
    {
        if (!m_prepared) {
            write();
            applyPending();
            m_count.applied = m_count.pending.load(std::memory_order_relaxed);
            return;
        }
        m_count.hold.store(true, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        write();
        m_pause.pass(ReverbPausePoint::ReflectionsWritten);
        m_count.pending.fetch_add(1, std::memory_order_release);
        m_count.hold.store(false, std::memory_order_release);
    }

    void applyPending()
    {
        for (ReverbTapLine& line : m_lines)
            line.apply();
        m_active = m_lines[0].active;
    }

    // A copy counts only when no setter was writing before or after it.
    bool tryApply()
    {
        if (m_count.hold.load(std::memory_order_acquire))
            return false;
        const unsigned count = m_count.pending.load(std::memory_order_acquire);
        applyPending();
        std::atomic_thread_fence(std::memory_order_acquire);
        if (m_count.hold.load(std::memory_order_relaxed)
            || m_count.pending.load(std::memory_order_relaxed) != count)
            return false;
        m_count.applied = count;
        return true;
    }

    void endBlock()
    {
        if (!m_fade.running()) {
            if (m_count.waiting() && !m_count.hold.load(std::memory_order_relaxed))
                m_fade.startFadeOut();
        } else if (m_fade.atMidpoint()) {
            // Held: stay silent and try again at the next block end.
            if (tryApply())
                m_fade.startFadeIn();
        } else {
            m_fade.endBlock();
        }
    }

    template <bool Active>
    static void runLine(ReverbTapLine& line, float* feed, float* reflections, int n)
    {
        float* const ring = line.ring.data;
        const int size = line.length;
        int w = line.write;
        int reads[Taps + 1];
        float gains[Taps];
        for (int k = 0; k <= Taps; ++k)
            reads[k] = line.reads[k];
        for (int k = 0; k < Taps; ++k)
            gains[k] = line.gains[k];
        for (int i = 0; i < n;) {
            // A run of samples in which neither the write nor a read wraps
            // around the ring: each read is then a fixed offset from the
            // write, which moves down by one per sample.
            int span = std::min(n - i, w + 1);
            int ahead[Taps + 1];
            for (int k = 0; k <= (Active ? Taps : 0); ++k) {
                int r = w + reads[k];
                r -= r >= size ? size : 0;
                ahead[k] = r - w;
                span = std::min(span, r + 1);
            }
            float* at = ring + w;
            if (!Active) {
                // The feed alone: each piece's writes first, then its reads,
                // as two copies the compiler vectorises. A read lies at or
                // above its own sample's write, or (wrapped) |ahead| slots
                // below it, so a piece no longer than that finds only slots
                // written at or before its own sample, as sample by sample.
                const int piece = ahead[0] >= 0 ? span : std::min(span, -ahead[0]);
                for (const int stop = i + span; i < stop;) {
                    const int m = std::min(piece, stop - i);
                    reverbStoreDown(at, feed + i, m);
                    reverbLoadDown(feed + i, at + ahead[0], m);
                    i += m;
                    at -= m;
                }
                w -= span;
                w += w < 0 ? size : 0;
                continue;
            }
            for (const int stop = i + span; i < stop; ++i, --at) {
                *at = feed[i];
                feed[i] = at[ahead[0]];
                if (Active) {
                    float sum = 0.0f;
                    for (int k = 0; k < Taps; ++k)
                        sum += gains[k] * at[ahead[k + 1]];
                    reflections[i] = sum;
                }
            }
            w -= span;
            w += w < 0 ? size : 0;
        }
        line.write = w;
    }

    void processFading(float* const* feeds, float* const* reflections, int n)
    {
        for (int i = 0; i < n; ++i) {
            const float g = m_fade.step();
            for (int l = 0; l < Lines; ++l) {
                ReverbTapLine& line = m_lines[l];
                float* const ring = line.ring.data;
                const int size = line.length;
                const int w = line.write;
                ring[w] = feeds[l][i];
                auto at = [&](int offset) {
                    const int r = w + offset;
                    return ring[r >= size ? r - size : r];
                };
                feeds[l][i] = g * at(line.reads[0]);
                if (m_active) {
                    float sum = 0.0f;
                    for (int k = 0; k < Taps; ++k)
                        sum += line.gains[k] * at(line.reads[k + 1]);
                    reflections[l][i] = g * sum;
                }
                line.write = w == 0 ? size - 1 : w - 1;
            }
        }
    }

    const Room* m_rooms;
    ReverbTapLine m_lines[Lines];
    ReverbFade m_fade{0.0f};
    ReverbChangeCount m_count;
    float m_rate = 44100.0f;
    // Control-thread copies the tap sets are computed from.
    int m_type = 0;
    float m_length = 1.0f;
    bool m_active = true;
    // Cleared and set by prepare, read by the setters.
    K7Relaxed<bool> m_prepared{false};
    qel::PauseSlot<ReverbPausePoint> m_pause;
};

/// The tail's chains seen by the sample loop: plain locals the compiler can
/// keep in registers, copied in at block start and back at block end.
///
/// The stages form one long recursion per sample (y_j = v_j - g_j y_(j-1)),
/// and the next sample's chain inputs wait for this sample's outputs. So
/// the step splits each stage output into a part that does not wait for
/// the input, P_j (from the ring reads alone: P_1 = v_1, P_j = v_j - g_j
/// P_(j-1)), and the input's share, G_j u with G_j the product of -g_1 ...
/// -g_j: y_j = P_j + G_j u. The reads are made before the input is known,
/// and the input reaches the output through one multiply and one add.
struct ReverbChainView
{
    static constexpr int Stages = ReverbAllpassChain::Stages;

    float* rings;
    float g[Stages];
    float through[Stages]; // G_j
    int32_t d[Stages];     // delays, in floats of the interleaved block
    int32_t ahead[Stages]; // within a run: each read's offset from the write
    int32_t end;           // size x 6
    int32_t write;         // position x 6
    float mid;

    explicit ReverbChainView(const ReverbAllpassChain& c)
        : rings(c.rings.data), end(c.size * Stages), write(c.write * Stages), mid(c.mid)
    {
        float product = 1.0f;
        for (int j = 0; j < Stages; ++j) {
            g[j] = c.coefficients[j];
            d[j] = c.delays[j] * Stages + j;
            product *= -g[j];
            through[j] = product;
        }
    }
    void storeTo(ReverbAllpassChain& c) const
    {
        c.write = write / Stages;
        c.mid = mid;
    }

    /// Starts a run of samples in which neither the write nor any read
    /// wraps around the ring, so that `read` needs no wrap test per stage
    /// and sample; answers the run's length (at least 1). The reads then
    /// land where the wrapped positions would: each position is below
    /// `end` and falls by 6 per sample to at least its stage's index.
    int beginRun()
    {
        int span = write / Stages + 1;
        for (int j = 0; j < Stages; ++j) {
            int at = write + d[j];
            at -= at >= end ? end : 0;
            ahead[j] = at - write;
            span = std::min(span, (at - j) / Stages + 1);
        }
        return span;
    }

    /// The ring reads' share of each stage output, P_j; faded, every read
    /// is scaled by the fade gain. Only within a run (see `beginRun`).
    template <bool Faded>
    void read(float* p, float fade) const
    {
        const float* at = rings + write;
        float acc = 0.0f;
#pragma GCC unroll 6
        for (int j = 0; j < Stages; ++j) {
            float v = at[ahead[j]];
            if (Faded)
                v *= fade;
            acc = j == 0 ? v : v - g[j] * acc;
            p[j] = acc;
        }
    }

    /// Completes the sample for the stage-1 input u (denormal guard, and
    /// while fading the fade gain, applied by the caller) and the reads'
    /// shares p; answers the chain output.
    float finish(float u, const float* p)
    {
        const int w = write;
        float in = u;
        float y = 0.0f;
#pragma GCC unroll 6
        for (int j = 0; j < Stages; ++j) {
            y = p[j] + through[j] * u;
            rings[w + j] = in + g[j] * y;
            in = y;
            if (j == 2)
                mid = y;
        }
        write = w == 0 ? end - Stages : w - Stages;
        return y;
    }
};

/// ReverbChainView::finish's arithmetic for chains side by side in the
/// lanes of V: the stage outputs for input u and the reads' shares p, the
/// ring writes in w (stage by stage), stage 3's output in mid; answers the
/// chains' outputs.
template <class V>
inline V reverbChainFinish(V u, const V* p, const V* g, const V* through, V* w, V& mid)
{
    V in = u, y = u;
    for (int j = 0; j < ReverbChainView::Stages; ++j) {
        y = p[j] + through[j] * u;
        w[j] = in + g[j] * y;
        in = y;
        if (j == 2)
            mid = y;
    }
    return y;
}

/// Four chains' six ring writes of one sample, given stage by stage (lane
/// c of w[j] is chain c's write for stage j), stored chain by chain: a
/// transpose turns 24 single stores into 8, four of four floats and four
/// of two.
inline void reverbStoreChainWrites(float* const* at, const K7FloatQuad* w)
{
    const K7FloatQuad lo01 = __builtin_shufflevector(w[0], w[1], 0, 4, 1, 5); // w0c0 w1c0 w0c1 w1c1
    const K7FloatQuad hi01 = __builtin_shufflevector(w[0], w[1], 2, 6, 3, 7);
    const K7FloatQuad lo23 = __builtin_shufflevector(w[2], w[3], 0, 4, 1, 5);
    const K7FloatQuad hi23 = __builtin_shufflevector(w[2], w[3], 2, 6, 3, 7);
    const K7FloatQuad lo45 = __builtin_shufflevector(w[4], w[5], 0, 4, 1, 5);
    const K7FloatQuad hi45 = __builtin_shufflevector(w[4], w[5], 2, 6, 3, 7);
    k7StoreFloatQuad(at[0], __builtin_shufflevector(lo01, lo23, 0, 1, 4, 5));
    k7StoreFloatQuad(at[1], __builtin_shufflevector(lo01, lo23, 2, 3, 6, 7));
    k7StoreFloatQuad(at[2], __builtin_shufflevector(hi01, hi23, 0, 1, 4, 5));
    k7StoreFloatQuad(at[3], __builtin_shufflevector(hi01, hi23, 2, 3, 6, 7));
    std::memcpy(at[0] + 4, &lo45, 2 * sizeof(float));
    std::memcpy(at[1] + 4, reinterpret_cast<const float*>(&lo45) + 2, 2 * sizeof(float));
    std::memcpy(at[2] + 4, &hi45, 2 * sizeof(float));
    std::memcpy(at[3] + 4, reinterpret_cast<const float*>(&hi45) + 2, 2 * sizeof(float));
}

/// The denormal guard at every chain input.
constexpr float kReverbChainGuard = 1e-18f;

// A restricted `this` for g++. clang gives every member read through it
// the restrict qualifier too, which the shared arithmetic's plain pointers
// cannot take, so there it stays an ordinary `this`.
#if defined(__clang__)
#define REVERB_RESTRICT_THIS
#else
#define REVERB_RESTRICT_THIS __restrict
#endif

/// Four chains as the four lanes of quads: lane c does chain c's
/// operations of ReverbChainView in the scalar order, so every sample is
/// the same as chain by chain. The ring reads are gathered into quads and
/// the writes stored back chain by chain.
struct ReverbChainQuad
{
    static constexpr int Stages = ReverbChainView::Stages;

    ReverbChainView c[4];
    K7FloatQuad g[Stages];
    K7FloatQuad through[Stages];
    K7FloatQuad mid;
    // Within a run: where each read and the write start. All move down by
    // one position (6 floats) per sample.
    const float* reads[Stages][4];
    float* writes[4];

    explicit ReverbChainQuad(const ReverbAllpassChain* chains)
        : c{ReverbChainView(chains[0]), ReverbChainView(chains[1]), ReverbChainView(chains[2]),
            ReverbChainView(chains[3])},
          mid{c[0].mid, c[1].mid, c[2].mid, c[3].mid}
    {
        for (int j = 0; j < Stages; ++j) {
            g[j] = K7FloatQuad{c[0].g[j], c[1].g[j], c[2].g[j], c[3].g[j]};
            through[j] = K7FloatQuad{c[0].through[j], c[1].through[j], c[2].through[j], c[3].through[j]};
        }
    }
    void storeTo(ReverbAllpassChain* chains)
    {
        for (int k = 0; k < 4; ++k) {
            c[k].mid = mid[k];
            c[k].storeTo(chains[k]);
        }
    }

    /// ReverbChainView::beginRun for the four chains: the run's length.
    int beginRun()
    {
        const int span = std::min({c[0].beginRun(), c[1].beginRun(), c[2].beginRun(), c[3].beginRun()});
        for (int k = 0; k < 4; ++k) {
            writes[k] = c[k].rings + c[k].write;
            for (int j = 0; j < Stages; ++j)
                reads[j][k] = writes[k] + c[k].ahead[j];
        }
        return span;
    }
    /// Moves the write positions past a run of `span` samples.
    void endRun(int span)
    {
        for (ReverbChainView& v : c) {
            v.write -= span * Stages;
            v.write += v.write < 0 ? v.end : 0;
        }
    }

    /// ReverbChainView::read for the sample `back` floats into the run.
    template <bool Faded>
    void read(K7FloatQuad* p, int back, float fade) const
    {
        for (int j = 0; j < Stages; ++j) {
            K7FloatQuad v{reads[j][0][-back], reads[j][1][-back], reads[j][2][-back], reads[j][3][-back]};
            if (Faded)
                v *= fade;
            p[j] = j == 0 ? v : v - g[j] * p[j - 1];
        }
    }
    /// ReverbChainView::finish for the sample `back` floats into the run:
    /// answers the chains' outputs.
    // (`this` restricted: the ring stores touch no member, so the
    // coefficients can stay in registers.)
    K7FloatQuad finish(K7FloatQuad u, const K7FloatQuad* p, int back) REVERB_RESTRICT_THIS
    {
        K7FloatQuad w[Stages];
        const K7FloatQuad y = reverbChainFinish(u, p, g, through, w, mid);
        float* const at[4] = {writes[0] - back, writes[1] - back, writes[2] - back, writes[3] - back};
        reverbStoreChainWrites(at, w);
        return y;
    }
};

/// The decay bands of four chains as quads, with the coefficients both
/// tails read once per block; lane c steps as chain c's scalar filters.
struct ReverbBandQuad
{
    K7FloatQuad loX, loY, hiX, hiY;
    float la1, lb0, ha1, hb0, low, high;
    // fb = low lp + main s + high hp, with lp = lb0 s + (lb0 x1 + a1 y1) and
    // hp = hb0 s + (a1 y1 - hb0 x1): s enters through one factor.
    float direct;

    /// The chain inputs for the feeds x (the denormal guard added) and the
    /// feedback mix s; faded, scaled by the fade gain.
    template <bool Faded>
    K7FloatQuad step(K7FloatQuad x, K7FloatQuad s, float fade)
    {
        const K7FloatQuad lowRest = lb0 * loX + la1 * loY;
        const K7FloatQuad highRest = ha1 * hiY - hb0 * hiX;
        const K7FloatQuad feed = x + (low * lowRest + high * highRest);
        loX = s;
        loY = lb0 * s + lowRest;
        hiX = s;
        hiY = hb0 * s + highRest;
        return Faded ? (feed - kReverbChainGuard + direct * s) * fade + kReverbChainGuard : feed + direct * s;
    }
};

/// A bank of one-pole filters, one per chain, sharing their coefficients.
template <int Chains>
struct ReverbFilterBank
{
    float x1[Chains] = {};
    float y1[Chains] = {};

    void clear()
    {
        std::fill(x1, x1 + Chains, 0.0f);
        std::fill(y1, y1 + Chains, 0.0f);
    }
    /// Outputs too small to matter are dropped, so they never turn denormal.
    void flush()
    {
        for (float& y : y1) {
            if (std::fabs(y) < 1e-15f)
                y = 0.0f;
        }
    }
};

/// What the tails of both reverbs share: the chains, their structure
/// (density and room size, changed through a fade), the decay bands and the
/// ambience balance.
template <int Chains>
class ReverbTailCore
{
public:
    static constexpr int Stages = ReverbAllpassChain::Stages;
    /// Stage delays at 48 kHz and room size 100 %, per chain.
    using DelayTable = int32_t[Chains][Stages];

    explicit ReverbTailCore(const DelayTable& delays) : m_table(delays) { prepare(44100.0f); }

    /// Clears all memory; density 1, room size 1, ambience balanced, the
    /// decay inputs at their middles and the band filters at 0.01 and 0.9.
    void prepare(float rate)
    {
        m_rate = reverbDelayRate(rate);
        for (int c = 0; c < Chains; ++c) {
            // One more than the longest stage delay at room size 100 %.
            const int size = 2 - int(double(m_rate) * double(kReverbK48) * -double(m_table[c][Stages - 1]));
            m_chains[c].prepare(size);
            m_outputs[c] = 0.0f;
        }
        m_low.clear();
        m_high.clear();
        m_fade.reset(m_rate);
        m_count.pending.store(0, std::memory_order_relaxed);
        m_count.applied = 0;
        m_prepared = false;
        setDensity(1.0f);
        setRoomSize(1.0f);
        m_ambienceDirect = reverbMixCurve(0.5f);
        m_ambienceDelayed = reverbMixCurve(0.5f);
        m_revTime = 0.5f;
        m_revTimeLow = 0.5f;
        m_revTimeHigh = 0.5f;
        updateDecay();
        setLowBand(0.01f);
        setHighBand(0.9f);
        m_prepared = true;
    }
    void setPrepared(bool prepared) { m_prepared = prepared; }

    void setDensity(float v)
    {
        m_pendingDensity = v;
        changed();
    }
    void setRoomSize(float v)
    {
        m_pendingRoom = v;
        changed();
    }
    void setRevTime(float v)
    {
        m_revTime = v;
        updateDecay();
    }
    void setRevTimeLow(float v)
    {
        m_revTimeLow = v;
        updateDecay();
    }
    void setRevTimeHigh(float v)
    {
        m_revTimeHigh = v;
        updateDecay();
    }
    void setAmbience(float v)
    {
        m_ambienceDirect = reverbMixCurve(v);
        m_ambienceDelayed = reverbMixCurve(1.0f - v);
    }
    /// Frequencies as fractions of Nyquist.
    void setLowBand(float f) { setPole(m_lowA1, m_lowB0, ReverbOnePole::lowPass(f)); }
    void setHighBand(float f) { setPole(m_highA1, m_highB0, ReverbOnePole::highPass(f)); }

    bool busy() const { return m_fade.running() || m_count.waiting(); }
    float rate() const { return m_rate; }
    const ReverbAllpassChain& chain(int c) const { return m_chains[c]; }

    /// Tests only: a test changes the values again between the audio
    /// side's read of the count and its read of the values.
    qel::PauseSlot<ReverbPausePoint>& pausePoints() { return m_pause; }
    /// The full-band loop gain factor (0.7 x Rev Time).
    float mainGain() const { return m_main; }

protected:
    /// Chains 0 to 3's decay bands and this block's coefficients.
    ReverbBandQuad bandQuad() const
    {
        const float main = m_main, low = m_lowGain, high = m_highGain;
        const float lb0 = m_lowB0, hb0 = m_highB0;
        return {k7LoadFloatQuad(m_low.x1), k7LoadFloatQuad(m_low.y1), k7LoadFloatQuad(m_high.x1),
                k7LoadFloatQuad(m_high.y1), m_lowA1, lb0, m_highA1, hb0, low, high,
                main + low * lb0 + high * hb0};
    }
    void storeBandQuad(const ReverbBandQuad& bands)
    {
        k7StoreFloatQuad(m_low.x1, bands.loX);
        k7StoreFloatQuad(m_low.y1, bands.loY);
        k7StoreFloatQuad(m_high.x1, bands.hiX);
        k7StoreFloatQuad(m_high.y1, bands.hiY);
    }

protected:
    // Once prepared, the chains switch at the next fade midpoint.
    void changed()
    {
        if (!m_prepared) {
            applyStructure(m_pendingDensity, m_pendingRoom);
            m_count.applied = m_count.pending.load(std::memory_order_relaxed);
            return;
        }
        m_count.pending.fetch_add(1, std::memory_order_release);
    }

    void applyStructure(float density, float room)
    {
        static constexpr float kStageShares[Stages] = {0.7f, 0.6f, 0.5f, 0.4f, 0.3f, 0.2f};
        const double s = double(room * 0.99f + 0.01f) * double(m_rate) * double(kReverbK48);
        for (ReverbAllpassChain& chain : m_chains) {
            const int c = int(&chain - m_chains);
            for (int j = 0; j < Stages; ++j) {
                chain.coefficients[j] = density * kStageShares[j];
                const int d = 1 + int(s * double(m_table[c][j]));
                chain.delays[j] = std::min(chain.size - 1, std::max(1, d));
            }
        }
    }

    // Main gain 0.7 x Rev Time; each band's extra gain takes the band's loop
    // gain from 0 (at -100 %) to the 0.7 maximum (at +100 %).
    void updateDecay()
    {
        const float rt = m_revTime;
        auto band = [rt](float v) {
            const float depth = 0.7f * 2.0f * (v - 0.5f);
            return v > 0.5f ? depth * (1.0f - rt) : depth * rt;
        };
        m_main = 0.7f * rt;
        m_lowGain = band(m_revTimeLow);
        m_highGain = band(m_revTimeHigh);
    }

    static void setPole(K7Relaxed<float>& a1, K7Relaxed<float>& b0, ReverbOnePole p)
    {
        a1 = p.a1;
        b0 = p.b0;
    }

    /// Block end: starts, switches or ends the structural fade; drops tiny
    /// band-filter outputs.
    void endBlock()
    {
        if (!m_fade.running()) {
            if (m_count.waiting())
                m_fade.startFadeOut();
        } else if (m_fade.atMidpoint()) {
            // The count first: a change written after this read bumps the
            // count past it and gets a switch of its own.
            const unsigned count = m_count.pending.load(std::memory_order_acquire);
            m_pause.pass(ReverbPausePoint::TailCountRead);
            applyStructure(m_pendingDensity, m_pendingRoom);
            m_count.applied = count;
            m_fade.startFadeIn();
        } else {
            m_fade.endBlock();
        }
        m_low.flush();
        m_high.flush();
    }

    const DelayTable& m_table;
    ReverbAllpassChain m_chains[Chains];
    float m_outputs[Chains] = {};
    ReverbFilterBank<Chains> m_low;
    ReverbFilterBank<Chains> m_high;
    ReverbFade m_fade{0.00001f};
    ReverbChangeCount m_count;
    float m_rate = 44100.0f;
    // Cleared and set by prepare, read by the setters.
    K7Relaxed<bool> m_prepared{false};

    // Written by the setters, read by the audio thread.
    K7Relaxed<float> m_pendingDensity{1.0f};
    K7Relaxed<float> m_pendingRoom{1.0f};
    K7Relaxed<float> m_revTime{0.5f};
    K7Relaxed<float> m_revTimeLow{0.5f};
    K7Relaxed<float> m_revTimeHigh{0.5f};
    K7Relaxed<float> m_main{0.35f};
    K7Relaxed<float> m_lowGain{0.0f};
    K7Relaxed<float> m_highGain{0.0f};
    K7Relaxed<float> m_ambienceDirect{0.70625f};
    K7Relaxed<float> m_ambienceDelayed{0.70625f};
    K7Relaxed<float> m_lowA1{0.0f};
    K7Relaxed<float> m_lowB0{0.0f};
    K7Relaxed<float> m_highA1{0.0f};
    K7Relaxed<float> m_highB0{0.0f};
    qel::PauseSlot<ReverbPausePoint> m_pause;
};
