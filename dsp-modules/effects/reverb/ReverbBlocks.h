#pragma once
// The building blocks of StereoReverb and SurroundReverb.
//
// - reverbMixCurve and reverbWidthMatrix: the crossfade curve behind every
//   balance (dry/wet, reflections/tail, ambience) and the 2 x 2 width matrix.
// - ReverbOnePole: the one-pole low- and high-pass design of the high cut and
//   of the tail's decay bands.
// - ReverbFade: the 20 ms fade-out, switch, fade-in that structural changes
//   (delay lengths, room type, room size, density) go through instead of
//   clicking. Structural setters only write pending values and bump a
//   pending counter; the audio thread compares the counters at block ends,
//   fades out, applies the pending values at the silent midpoint and fades
//   back in.
// - ReverbTapLine: one channel of the early reflections, a ring with a feed
//   tap for the tail and eight reflection taps.
// - ReverbAllpassChain: six allpass stages in series on a shared write
//   index, one chain of the tail.
//
// Delay lengths are given in seconds (reflections) or in samples at 48 kHz
// (tail) and scale with the rate; rates under 32 kHz count as 32 kHz for
// every length, so a slow rate gets longer times rather than shorter lines.
//
// Threads: setters (control thread) write only the Relaxed and atomic
// fields named "pending"; everything else belongs to the audio thread or to
// prepare, which runs while no block does.

#include "K7Engine/K7FloatBuffer.h"
#include "K7Engine/K7Relaxed.h"
#include "qelBase/PausePoint.h"

#include <atomic>
#include <cstdint>

/// 1/48000 as the single-precision constant the delay tables are scaled by.
/// It is a hair under 1/48000, so at 48 kHz the delays equal the tables.
constexpr float kReverbK48 = 2.0833333e-5f;
/// The lowest rate delay lengths and fades are computed for.
constexpr float kReverbLowestDelayRate = 32000.0f;

/// The rate the delay lengths and fade rates use.
inline float reverbDelayRate(float rate)
{
    return rate < kReverbLowestDelayRate ? kReverbLowestDelayRate : rate;
}

/// 1 - 1.35 y^2 + 0.35 y^3 over 0..1: 1 at 0, 0.70625 at 0.5, 0 at 1.
/// Every crossfade pair is (curve(v), curve(1 - v)): equal power in the
/// middle, the ends exact.
inline float reverbMixCurve(float y)
{
    return 1.0f - 1.35f * y * y + 0.35f * y * y * y;
}

/// The width matrix [direct cross; cross direct] of a normalised width:
/// near mono at 0 (0.5082, 0.4918), near unchanged at 0.5 (0.8716, 0.0013),
/// widened at 1 (1.1912, -0.5956).
struct ReverbWidth
{
    float direct;
    float cross;
};
ReverbWidth reverbWidthMatrix(float v);

/// One-pole filter coefficients for a frequency f given as a fraction of
/// Nyquist (limited to 0.0004..0.999): y = b0 (x +- x1) + a1 y1.
struct ReverbOnePole
{
    float a1 = 0.0f;
    float b0 = 0.0f;

    static ReverbOnePole lowPass(float f);
    static ReverbOnePole highPass(float f);
};

/// The fade gain of a unit during a structural change. The level falls from
/// 1 towards -0.2 at 89.37601 / rate per sample and stops at 0, which it
/// reaches after about ln 6 / step samples: 20 ms at any rate. Fading out,
/// the gain follows the level from 1 down to the floor; fading in, it rises
/// from the floor back to 1.
class ReverbFade
{
public:
    /// floor: the gain at the midpoint (0 for the reflections; a hair above
    /// 0 for the tail, whose chains keep their contents).
    explicit ReverbFade(float floor) : m_floor(floor) {}

    /// Not fading, for a delay rate.
    void reset(float delayRate);
    bool running() const { return m_running; }
    bool fadingOut() const { return m_fadingOut; }
    /// The fade-out is at its silent midpoint: time to switch.
    bool atMidpoint() const { return m_running && m_fadingOut && m_level == 0.0f; }

    void startFadeOut();
    void startFadeIn();
    /// Block end: a finished fade-in ends the fade.
    void endBlock()
    {
        if (m_running && !m_fadingOut && m_level == 0.0f)
            m_running = false;
    }

    /// One sample's gain.
    float step()
    {
        float h = m_level + (-0.2f - m_level) * m_rate;
        if (h < 0.0f)
            h = 0.0f;
        m_level = h;
        return m_slope * h + m_offset;
    }

private:
    float m_floor;
    float m_rate = 0.0f;
    float m_level = 0.0f;
    float m_slope = 0.0f;
    float m_offset = 0.0f;
    bool m_running = false;
    bool m_fadingOut = false;
};

/// One channel of the early reflections: a ring the input is written into,
/// read by the feed tap (the tail's input, delayed by pre-delay plus reverb
/// delay) and by eight reflection taps (delayed by pre-delay plus their
/// room-type time). The write index counts down, so a read at write index +
/// o delays by o samples.
struct ReverbTapLine
{
    static constexpr int Taps = 8;

    /// The values the control thread prepares for the next switch.
    struct Pending
    {
        K7Relaxed<int> base{0}; // pre-delay, samples
        K7Relaxed<int> feed{0}; // reverb delay, samples
        K7Relaxed<int> offsets[Taps];
        K7Relaxed<float> gains[Taps];
        K7Relaxed<bool> active{false};
    };

    /// A ring of `length` floats (plus one spare), zeroed; write index 0.
    void prepare(int length);
    /// Copies the pending values and recomputes the read offsets: the feed
    /// at base + feed, tap k at base + offset k, each limited to length - 1.
    void apply();

    K7FloatBuffer ring;
    int32_t length = 0;
    int32_t write = 0;
    Pending pending;
    // Applied: the feed's read offset first, then the taps'.
    int32_t reads[Taps + 1] = {};
    float gains[Taps] = {};
    bool active = false;
};

/// Six allpass stages on one write index; the tail runs four (stereo) or
/// five (surround) of them.
///
/// The six rings are interleaved in one block, position by position
/// (stage j of position p at p x 6 + j): a sample's six writes land side by
/// side in one cache line, and the chain's memory is a single stream for
/// the writes plus one per stage for the reads.
struct ReverbAllpassChain
{
    static constexpr int Stages = 6;

    /// A zeroed block for `size` positions (delays up to size - 1); write
    /// index 0, no output yet.
    void prepare(int size);

    float coefficients[Stages] = {};
    int32_t delays[Stages] = {1, 1, 1, 1, 1, 1};
    int32_t size = 0;
    int32_t write = 0;
    /// The output of stage 3 in the last sample: a denser, earlier image of
    /// the chain than its end.
    float mid = 0.0f;
    K7FloatBuffer rings;
};

/// The pending-change hand-over of one unit: setters bump `pending` after
/// writing their values (release); the audio thread applies at a fade
/// midpoint and records the count it applied. A unit whose setters rewrite
/// several values raises `hold` around the writes, and the audio thread
/// applies only when hold was down before and after it copied and the count
/// did not move meanwhile; otherwise it waits for the next block end.
struct ReverbChangeCount
{
    std::atomic<unsigned> pending{0};
    std::atomic<bool> hold{false};
    unsigned applied = 0;

    /// Audio thread: a change waits.
    bool waiting() const { return pending.load(std::memory_order_acquire) != applied; }
};

/// Where a test can act in the middle of a reverb unit's hand-over between
/// the control and the audio thread; each unit passes its own point.
enum class ReverbPausePoint {
    /// ReverbPendingChange::take (audio thread): a request is about to be
    /// taken and cleared.
    ChangeTaking,
    /// ReverbReflections' setters (control thread): the pending values are
    /// written, with the hold flag raised, and not yet published.
    ReflectionsWritten,
    /// ReverbTailCore at a fade midpoint (audio thread): the pending count
    /// is read, the pending values not yet.
    TailCountRead,
};

/// A layout or delay change the audio thread carries out once the signal it
/// concerns has been faded out. The setter requests; the audio thread takes
/// the request (clearing it) right before it reads the stored values, so a
/// request made meanwhile is kept for the next time.
class ReverbPendingChange
{
public:
    void request() { m_pending.store(true, std::memory_order_release); }
    bool pending() const { return m_pending.load(std::memory_order_acquire); }
    /// Audio thread: whether a change was requested; clears the request.
    bool take()
    {
        if (pending())
            m_pause.pass(ReverbPausePoint::ChangeTaking);
        return m_pending.exchange(false, std::memory_order_acq_rel);
    }
    void clear() { m_pending.store(false, std::memory_order_relaxed); }

    /// Tests only: a test makes another change right before the request is
    /// cleared.
    qel::PauseSlot<ReverbPausePoint>& pausePoints() { return m_pause; }

private:
    std::atomic<bool> m_pending{false};
    qel::PauseSlot<ReverbPausePoint> m_pause;
};

/// Frames the wet signal stays muted after a change: started by the setter,
/// counted down by the audio thread block by block.
class ReverbMuteCountdown
{
public:
    void start(int frames) { m_frames.store(frames, std::memory_order_relaxed); }
    bool active() const { return m_frames.load(std::memory_order_relaxed) > 0; }
    /// One attempt: a countdown the setter restarted meanwhile is left whole.
    void elapse(int frames)
    {
        int left = m_frames.load(std::memory_order_relaxed);
        if (left > 0)
            m_frames.compare_exchange_strong(left, left > frames ? left - frames : 0,
                                             std::memory_order_relaxed);
    }
    void clear() { m_frames.store(0, std::memory_order_relaxed); }

private:
    std::atomic<int> m_frames{0};
};
