#include "delay/TapeDelay.h"

#include "K7Engine/K7EffectParameterTypes.h"
#include "K7Engine/ParameterDescriptor.h"
#include "delay/DelayParameterTypes.h"

#include "K7Base/k7Random.h"
#include "K7Dsp/AllpassCrossoverQuad.h"
#include "K7Dsp/FloatQuad.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

namespace {

const qvParameterTypeSquared tapeTimeType(1.0f, 4000.0f, "ms", "%.0f");
const qvParameterTypeFloat tapeSpeedType(0.0f, 15.0f, "ips", "%.1f");
const qvParameterTypeExp tapeLowCutType(20.0f, 2000.0f, "Hz", nullptr);
const qvParameterTypeExp tapeHighCutType(1000.0f, 16000.0f, "Hz", nullptr);
const qvParameterTypeExp tapeFlutterRateType(10.0f, 1000.0f, "Hz", nullptr);
const DelayLfoRateType tapeWowRateType(0.1f, 20.0f, "Hz");
const qvParameterTypeString tapePresetType("Single|Swing|Panning|Chaos|Space Echo");

const ParameterDescriptor kTapeRows[] = {
    {0, "Sync", 0, 0.0f, "Sync", &delayOnOffType, nullptr, 0},
    {1, "Time", 0, 0.25f, "Delay", &tapeTimeType, nullptr, 0},
    {2, "Speed", 0, 1.0f, "Tape Speed", &tapeSpeedType, nullptr, 0},
    {3, "Input", 0, 0.5f, "Tape Input", &delayLevel12dBType, nullptr, 0},
    {4, "Output", 0, 0.5f, "Tape Output", &delayLevel12dBType, nullptr, 0},
    {5, "Feedback", 0, 0.5f, "Feedback", &delayPercentType, nullptr, 0},
    {6, "Highpass", 0, 0.5f, "Low Cut", &tapeLowCutType, nullptr, 0},
    {7, "Lowpass", 0, 0.75f, "High Cut", &tapeHighCutType, nullptr, 0},
    {8, "FlutRate", 0, 0.5f, "Flutter Rate", &tapeFlutterRateType, nullptr, 0},
    {9, "Flutter", 0, 0.5f, "Flutter Depth", &delayPercentType, nullptr, 0},
    {10, "WowRate", 0, 0.5f, "Wow Rate", &tapeWowRateType, nullptr, 0},
    {11, "Wow", 0, 0.0f, "Wow Depth", &delayPercentType, nullptr, 0},
    {12, "Mix", 0, 0.5f, "Mix", &delayPercentType, nullptr, 0},
    {13, "On1", 0, 0.0f, "Tap 1", &delayOnOffType, nullptr, 0},
    {14, "Del1", 0, 0.25f, "Tap 1 Delay", &delayPercentType, nullptr, 0},
    {15, "Mix1", 0, 1.0f, "Tap 1 Mix", &delayLevel0dBType, nullptr, 0},
    {16, "Pan1", 0, 0.5f, "Tap 1 Pan", &delayPanType, nullptr, 0},
    {17, "Fbk1", 0, 0.5f, "Tap 1 Feedback", &delayBiPercentType, nullptr, 0},
    {18, "On2", 0, 0.0f, "Tap 2", &delayOnOffType, nullptr, 0},
    {19, "Del2", 0, 0.5f, "Tap 2 Delay", &delayPercentType, nullptr, 0},
    {20, "Mix2", 0, 1.0f, "Tap 2 Mix", &delayLevel0dBType, nullptr, 0},
    {21, "Pan2", 0, 0.5f, "Tap 2 Pan", &delayPanType, nullptr, 0},
    {22, "Fbk2", 0, 0.5f, "Tap 2 Feedback", &delayBiPercentType, nullptr, 0},
    {23, "On3", 0, 0.0f, "Tap 3", &delayOnOffType, nullptr, 0},
    {24, "Del3", 0, 0.75f, "Tap 3 Delay", &delayPercentType, nullptr, 0},
    {25, "Mix3", 0, 1.0f, "Tap 3 Mix", &delayLevel0dBType, nullptr, 0},
    {26, "Pan3", 0, 0.5f, "Tap 3 Pan", &delayPanType, nullptr, 0},
    {27, "Fbk3", 0, 0.5f, "Tap 3 Feedback", &delayBiPercentType, nullptr, 0},
    {28, "On4", 0, 1.0f, "Tap 4", &delayOnOffType, nullptr, 0},
    {29, "Del4", 0, 1.0f, "Tap 4 Delay", &delayPercentType, nullptr, 0},
    {30, "Mix4", 0, 1.0f, "Tap 4 Mix", &delayLevel0dBType, nullptr, 0},
    {31, "Pan4", 0, 0.5f, "Tap 4 Pan", &delayPanType, nullptr, 0},
    {32, "Fbk4", 0, 1.0f, "Tap 4 Feedback", &delayBiPercentType, nullptr, 0},
    {33, "Preset", 0, 0.0f, "Preset", &tapePresetType, nullptr, 0},
};
static_assert(sizeof(kTapeRows) / sizeof(kTapeRows[0]) == TapeDelay::ParameterCount, "one row per parameter");
const ParameterDescriptor kTapeSyncedTime = {1, "Time", 0, 0.25f, "Delay", &delayNoteListType, nullptr, 0};

// Factory head settings, the normalised values of parameters 13-32 (per
// head: on, delay, mix, pan, feedback).
constexpr int kTapePresetCount = 5;
constexpr int kTapeRowValues = TapeDelay::HeadCount * TapeDelay::HeadStride;
const float kTapePresets[kTapePresetCount][kTapeRowValues] = {
    {0, 0.25f, 1, 0.5f, 0.5f, 0, 0.5f, 1, 0.5f, 0.5f, 0, 0.75f, 1, 0.5f, 0.5f, 1, 1, 1, 0.5f, 1},
    {0, 0.25f, 1, 0.5f, 0.5f, 1, 0.67f, 1, 0.5f, 0.5f, 0, 0.75f, 1, 0.5f, 0.5f, 1, 1, 1, 0.5f, 1},
    {1, 0.25f, 1, 0, 0.5f, 1, 0.5f, 1, 0.3f, 0.5f, 1, 0.75f, 1, 0.7f, 0.5f, 1, 1, 1, 1, 1},
    {1, 0.37f, 1, 0.9f, 1, 1, 0.41f, 1, 0.3f, 1, 1, 0.79f, 1, 0.7f, 1, 1, 1, 1, 0.1f, 1},
    {1, 0.362f, 1, 0.5f, 0.6f, 1, 0.69f, 1, 0.5f, 0.6f, 1, 1, 1, 0.5f, 1, 0, 1, 1, 0.1f, 0.5f},
};

// The tape runs at the stream's rate halved until it is at most this.
constexpr float kTapeHighestRate = 65000.0f;
constexpr float kTapeSeconds = 4.0f;
// The heads' feedback shares add up to at most this times Feedback.
constexpr float kTapeMostFeedback = 0.7f;
// What 'K7zz' leaves of a head's feedback.
constexpr float kTapeSafeFeedback = 0.25f;
// The record stage: its bias makes the saturation asymmetric, and the
// curve's constant brings silence back to (nearly) 0 after it.
constexpr float kTapeRecordBias = 0.3f;
constexpr float kTapeCurveOffset = 0.57809f;
// The distance and the speed glide at this share of a ramp's pace.
constexpr float kTapeGlide = 0.3f;
constexpr uint32_t kTapeNoiseSeed = 1;
// The stages of a block keep ten values per frame (and a tape index), for up
// to this many frames at a time (TapeDelay::Stages).
constexpr int kTapeLanes = 4;
constexpr int kTapeScratchArrays = kTapeLanes + 6;
// In the filter pass the record filter runs this many frames behind the
// feedback filter, so that the saturated values it takes in (four frames'
// at a time) are ready when its steps start: with fewer, all four lanes
// wait on the saturation now and then (8 measured about 3 % slower).
constexpr int kTapeRecordLag = 12;
// A staged block runs in chunks of this many frames (whole groups of four,
// the record lag inside the first), so that one chunk's output pass can run
// beside the next one's transport (64 measured slower: more passes).
constexpr int kTapeChunkFrames = 128;
static_assert(kTapeChunkFrames % 4 == 0 && kTapeChunkFrames >= kTapeRecordLag, "whole groups, lag inside the first");
constexpr int kTapeScratchFrames = 1024;

} // namespace

TapeDelay::TapeDelay(qel::INode* parent, qvStreamInfo* streamInfo) : K7Effect(parent, streamInfo)
{
    initParameters(kTapeRows, ParameterCount - 1, ParameterCount);
    TapeDelay::prepare(streamInfo);
}

TapeDelay::~TapeDelay() = default;

const ParameterDescriptor* TapeDelay::getParameterDescriptor(int index) const
{
    if (index == Time && m_sync.get())
        return &kTapeSyncedTime;
    return qvDSP::getParameterDescriptor(index);
}

bool TapeDelay::prepare(qvStreamInfo* info)
{
    K7Effect::prepare(info);
    float r = sampleRate;
    while (r > kTapeHighestRate)
        r *= 0.5f;
    m_tapeRate = r;
    m_tapeLength = int(kTapeSeconds * r);
    m_tape.resize(m_tapeLength, 2);
    if (!m_tape.data)
        m_tapeLength = 0;
    // Per-frame values of one stage of a block (Run::renderInStages).
    const int block = info && info->getBlockSize() > 0 ? info->getBlockSize() : kTapeScratchFrames;
    m_scratchFrames = std::min(block, kTapeScratchFrames);
    m_scratch.resize(kTapeScratchArrays * m_scratchFrames + kTapeLanes * kTapeRecordLag, 0);
    m_scratchIndices.assign(std::size_t(m_scratchFrames), 0);
    tailLength = m_tapeLength;
    m_recordIndex = 0;
    m_recordPhase = 0.0f;
    std::fill(std::begin(m_history), std::end(m_history), 0.0f);
    m_recordLowCut.state = 0.0f;
    for (LowCut& c : m_outputLowCuts)
        c.state = 0.0f;
    m_wowPhase = 0.0f;
    m_flutter = 1.0f;
    m_tunedFrequency = -1.0f;
    m_recordFilter.reset();
    m_feedbackFilter.reset();
    m_outputTuning.reset();
    m_outputFilters.clear();
    m_noiseState = kTapeNoiseSeed;
    for (int i = 0; i < ParameterCount; ++i)
        apply(i);
    snapAll();
    return true;
}

void TapeDelay::snapAll()
{
    m_speed.snap();
    m_inputGain.snap();
    m_dry.snap();
    for (Head& h : m_heads) {
        h.distance.snap();
        h.gain.snap();
        h.pan.snap();
        h.feedback.snap();
    }
}

void TapeDelay::setParameter(int index, float value)
{
    qvDSP::setParameter(index, value);
    if (!isValidIndex(index))
        return;
    apply(index);
    if (index == Sync)
        notify(qvObserver::ParameterChanged, Time, getParameter(Time));
}

void TapeDelay::streamInfoChanged(int flags, double)
{
    if (flags & qelPlugin::TempoChanged)
        applyTime();
}

void TapeDelay::apply(int index)
{
    const float v = getParameter(index);
    switch (index) {
    case Sync:
        m_sync = v >= 0.5f;
        applyTime();
        return;
    case Time: applyTime(); return;
    case Speed:
        // 15 ips at 1: one tape sample per output sample when the tape runs
        // at the stream's rate.
        m_speed.target = v * m_tapeRate / sampleRate;
        return;
    case Input: m_inputGain.target = 4.0f * v * v; return;
    case Output:
    case Mix: applyLevels(); return;
    case Feedback: applyFeedbacks(); return;
    case Highpass: m_lowCut = k7ShapeParameter(tapeLowCutType.toValue(v) * sampleRateReciprocal); return;
    case Lowpass:
        // 0.7 at 1, a sixteenth of that at 0: a share of the tape's Nyquist
        // frequency, so the cut moves with the speed.
        m_highCut = 0.7f * std::exp(2.77f * (v - 1.0f));
        return;
    case FlutRate:
        m_flutterIncrement = tapeFlutterRateType.toValue(v) * 2.0f * sampleRateReciprocal;
        applyFlutterDepth();
        return;
    case Flutter: applyFlutterDepth(); return;
    case WowRate: m_wowIncrement = tapeWowRateType.toValue(v) * sampleRateReciprocal; return;
    case Wow: m_wowDepth = 0.15f * v * v; return;
    case Preset: return;
    default: break;
    }
    if (index < FirstHead || index >= Preset)
        return;
    const int h = head(index);
    switch ((index - FirstHead) % HeadStride) {
    case HeadOn:
    case HeadMix:
    case HeadPan: applyHeadLevel(h); break;
    case HeadDelay: applyHeadDistance(h); break;
    case HeadFeedback: applyFeedbacks(); break;
    default: break;
    }
}

void TapeDelay::applyTime()
{
    const float a = getParameter(Time);
    const float r = m_tapeRate;
    double t;
    if (m_sync.get()) {
        const double tempo = m_streamInfo ? m_streamInfo->getTempo() : 0.0;
        t = double(kDelayNoteBeats[delayNoteListType.toStep(a)]) * double(r) * 60.0 / tempo;
        if (!std::isfinite(t) || t <= 0.0)
            t = 0.5 * double(m_tapeLength);
        while (m_tapeLength > 0 && t >= double(m_tapeLength))
            t *= 0.5;
    } else {
        // 1 ms ... 4 s of tape.
        t = (3.999 * double(a) * double(a) + 0.001) * double(r);
    }
    m_baseTime = float(t);
    for (int h = 0; h < HeadCount; ++h)
        applyHeadDistance(h);
}

void TapeDelay::applyHeadDistance(int h)
{
    // The heads sit inside the base time, at least one sample behind the
    // record head.
    const float d = getParameter(headParameter(h, HeadDelay));
    m_heads[h].distance.target = d * (m_baseTime.get() - 3.0f) + 1.0f;
}

void TapeDelay::applyLevels()
{
    const float out = getParameter(Output);
    const float m = getParameter(Mix);
    const float g = 4.0f * out * out;
    if (m >= 0.5f) {
        m_dry.target = 2.0f * (1.0f - m);
        m_wet = 0.5f * g;
    } else {
        // Below the middle the wet share rises from 0 to half the output
        // gain as 4m (1 - m) does, meeting the flat upper branch without a
        // corner.
        m_dry.target = 1.0f;
        m_wet = 0.5f * g * 4.0f * m * (1.0f - m);
    }
    for (int h = 0; h < HeadCount; ++h)
        applyHeadLevel(h);
}

void TapeDelay::applyHeadLevel(int h)
{
    const float a = getParameter(headParameter(h, HeadOn)) >= 0.5f ? getParameter(headParameter(h, HeadMix)) : 0.0f;
    const float p = getParameter(headParameter(h, HeadPan));
    // Constant power across the pan: 1 in the middle, 0.7071 at the sides.
    m_heads[h].gain.target = a * a * m_wet.get() * (0.7071f + 1.1716f * (p - p * p));
    m_heads[h].pan.target = p;
}

void TapeDelay::applyFeedbacks()
{
    float d[HeadCount];
    float sum = 0.0f;
    for (int h = 0; h < HeadCount; ++h) {
        d[h] = 2.0f * getParameter(headParameter(h, HeadFeedback)) - 1.0f;
        sum += std::fabs(d[h]);
    }
    float share = getParameter(Feedback) * kTapeMostFeedback;
    if (sum > 1.0f)
        share /= sum;
    for (int h = 0; h < HeadCount; ++h)
        m_heads[h].feedback.target = d[h] * share;
}

void TapeDelay::applyFlutterDepth()
{
    // Faster flutter is shallower.
    const float rate = getParameter(FlutRate);
    m_flutterDepth = (0.7f * (1.0f - rate) * (1.0f - rate) + 0.3f) * 0.5f * getParameter(Flutter);
}

bool TapeDelay::setData(int id, const void* data, int length)
{
    if (uint32_t(id) == qvFourCC("K7zz")) {
        for (Head& h : m_heads) {
            const float f = h.feedback.target;
            h.feedback.target = std::max(-kTapeSafeFeedback, std::min(kTapeSafeFeedback, f));
        }
        return true;
    }
    return K7Effect::setData(id, data, length);
}

const void* TapeDelay::getData(int id, int& length)
{
    if (id == PresetRowId) {
        const int step = tapePresetType.toStep(getParameter(Preset));
        length = int(sizeof(kTapePresets[0]));
        return kTapePresets[std::max(0, std::min(kTapePresetCount - 1, step))];
    }
    return K7Effect::getData(id, length);
}

void TapeDelay::beginRamps()
{
    m_speed.begin(smoothingStep);
    m_inputGain.begin(smoothingStep);
    m_dry.begin(smoothingStep);
    for (Head& h : m_heads) {
        h.distance.begin(smoothingStep);
        h.gain.begin(smoothingStep);
        h.pan.begin(smoothingStep);
        h.feedback.begin(smoothingStep);
    }
}

// ---------------------------------------------------------------------------
// One block's work on local copies of the state: the tape is written
// through a float pointer, which would otherwise make the compiler reload
// every float member after each write.
//
// A frame has four steps: the heads read the tape, the outputs are
// filtered, the record stage shapes what goes onto the tape, and the
// transport moves the tape on and writes the samples the record head
// passed. When every sounding head sits further behind the record head than
// the block can write, nothing a head reads is written in the same block,
// and the steps can run over the whole block in passes (the transport;
// each head; the four crossovers side by side with the saturation; the
// low-cuts, the outputs and the writes): the same arithmetic in the same
// order per frame, with far fewer values live at once, short
// frame-to-frame chains, and values of several frames or lanes in one
// vector. The steps are forced inline: called from several loops, they
// would otherwise become calls (through the shared library's symbol table)
// once per frame.

namespace {

// The filter lanes of a staged block.
constexpr int kTapeFeedbackLane = 0;
constexpr int kTapeRecordLane = 1;
constexpr int kTapeLeftLane = 2;
constexpr int kTapeRightLane = 3;
static_assert(kTapeRightLane < kTapeLanes, "one lane per filter");

/// Four integers, one per lane.
typedef int32_t TapeInts4 __attribute__((vector_size(16)));
/// A K7FloatQuad read from any four floats in a row.
typedef float TapeFloats4InMemory __attribute__((vector_size(16), aligned(4), may_alias));

/// Eight floats or generator states, one per frame.
typedef float TapeFloats8 __attribute__((vector_size(32)));
typedef uint32_t TapeStates8 __attribute__((vector_size(32)));
typedef int32_t TapeInts8 __attribute__((vector_size(32)));

// The flutter noise: the engine's 15-bit generator, its state kept in the
// open so that a staged block can draw eight frames' numbers at once.
constexpr uint32_t kTapeNoiseMultiplier = K7Rand15::Multiplier;
constexpr uint32_t kTapeNoiseIncrement = K7Rand15::Increment;
constexpr uint32_t tapeNoiseStep(uint32_t state)
{
    return state * kTapeNoiseMultiplier + kTapeNoiseIncrement;
}
// Eight steps in one: x -> m8 x + c8 (mod 2^32).
constexpr uint32_t tapeNoiseMultiplier(int steps)
{
    return steps == 0 ? 1u : kTapeNoiseMultiplier * tapeNoiseMultiplier(steps - 1);
}
constexpr uint32_t tapeNoiseIncrement(int steps)
{
    return steps == 0 ? 0u : tapeNoiseStep(tapeNoiseIncrement(steps - 1));
}
constexpr uint32_t kTapeNoiseMultiplier8 = tapeNoiseMultiplier(8);
constexpr uint32_t kTapeNoiseIncrement8 = tapeNoiseIncrement(8);
constexpr uint32_t tapeNoiseSteps(uint32_t state, int steps)
{
    return steps == 0 ? state : tapeNoiseSteps(tapeNoiseStep(state), steps - 1);
}
static_assert(tapeNoiseSteps(12345u, 8) == kTapeNoiseMultiplier8 * 12345u + kTapeNoiseIncrement8, "eight in one");
/// The state's draw (0..32767) as -1..1.
inline float tapeJitter(uint32_t state)
{
    return float(int((state >> 16) & 0x7FFFu)) * (2.0f / 32767.0f) - 1.0f;
}

/// std::fabs lane by lane: the sign bits cleared.
inline K7FloatQuad tapeAbs(K7FloatQuad v)
{
    return K7FloatQuad(TapeInts4(v) & 0x7fffffff);
}

} // namespace

// x86-64 processors with AVX2 run the staged block with all four filter
// lanes in one register; the others (and other architectures) with two.
#if defined(__x86_64__)
#define TAPE_DELAY_WIDE_LANES 1
#include <immintrin.h>
namespace {
// Off only in tests (TapeDelay::allowWideLanes); relaxed: a test sets it
// before it renders, on the rendering thread.
std::atomic<bool> tapeWideLanesAllowed{true};

bool tapeHasWideLanes()
{
    static const bool wide = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return wide && tapeWideLanesAllowed.load(std::memory_order_relaxed);
}
} // namespace

void TapeDelay::allowWideLanes(bool allowed)
{
    tapeWideLanesAllowed.store(allowed, std::memory_order_relaxed);
}
#else
#define TAPE_DELAY_WIDE_LANES 0
void TapeDelay::allowWideLanes(bool) {}
#endif

#if TAPE_DELAY_WIDE_LANES
namespace {

// A head at rest (nothing ramps) over a staged block, eight frames at a
// time with the tape read by gathers: Run::readHead's arithmetic lane by
// lane, so the samples are the same.
[[gnu::target("avx2")]] void tapeReadRestingHead(float distance, float gain, float pan, float feedback,
                                                  const float* tape, int length, const float* startPhase,
                                                  const int* startIndex, float* left, float* right,
                                                  float* feedbackSum, int n)
{
    const __m256 distances = _mm256_set1_ps(distance);
    const __m256 gains = _mm256_set1_ps(gain);
    const __m256 rightShare = _mm256_set1_ps(pan);
    const __m256 leftShare = _mm256_set1_ps(1.0f - pan);
    const __m256 feedbacks = _mm256_set1_ps(feedback);
    const __m256i lengths = _mm256_set1_epi32(length);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 position = _mm256_add_ps(distances, _mm256_loadu_ps(startPhase + i));
        const __m256i k = _mm256_cvttps_epi32(position);
        const __m256 frac = _mm256_sub_ps(position, _mm256_cvtepi32_ps(k));
        __m256i at = _mm256_add_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(startIndex + i)), k);
        // Less one tape length where at >= length.
        at = _mm256_sub_epi32(at, _mm256_andnot_si256(_mm256_cmpgt_epi32(lengths, at), lengths));
        const __m256 a = _mm256_i32gather_ps(tape, at, 4);
        const __m256 b = _mm256_i32gather_ps(tape + 1, at, 4);
        const __m256 s = _mm256_add_ps(a, _mm256_mul_ps(frac, _mm256_sub_ps(b, a)));
        const __m256 gs = _mm256_mul_ps(gains, s);
        _mm256_storeu_ps(left + i, _mm256_add_ps(_mm256_loadu_ps(left + i), _mm256_mul_ps(gs, leftShare)));
        _mm256_storeu_ps(right + i, _mm256_add_ps(_mm256_loadu_ps(right + i), _mm256_mul_ps(gs, rightShare)));
        _mm256_storeu_ps(feedbackSum + i,
                         _mm256_add_ps(_mm256_loadu_ps(feedbackSum + i), _mm256_mul_ps(s, feedbacks)));
    }
    for (; i < n; ++i) {
        const float position = distance + startPhase[i];
        const int k = int(position);
        const float frac = position - float(k);
        int at = startIndex[i] + k;
        if (at >= length)
            at -= length;
        const float s = tape[at] + frac * (tape[at + 1] - tape[at]);
        left[i] += gain * s * (1.0f - pan);
        right[i] += gain * s * pan;
        feedbackSum[i] += s * feedback;
    }
}

} // namespace
#endif

// A staged block's values per frame, in the module's scratch.
struct TapeDelay::Stages
{
    float* advance;    // how far the tape moves in the frame
    float* phase;      // the record phase after the move
    float* startPhase; // the record phase before it
    int* startIndex;   // the record index before it
    float* feedback;   // the heads' sums
    float* left;
    float* right;
    // The saturated record input: in startPhase's place, which the heads
    // are done with when the filters run.
    float* shaped;
    // The filters' low bands, a row of kTapeLanes per frame, the record
    // lane's kTapeRecordLag rows late (so kTapeRecordLag rows more).
    float* lows;
};

struct TapeDelay::Run
{
    struct HeadState
    {
        float distance, dDistance, gain, dGain, pan, dPan, feedback, dFeedback;
    };

    explicit Run(TapeDelay& t)
        : tape(t.m_tape.data), length(t.m_tapeLength), lowCut(t.m_lowCut), flutterIncrement(t.m_flutterIncrement),
          flutterDepth(t.m_flutterDepth), wowIncrement(t.m_wowIncrement), wowDepth(t.m_wowDepth),
          recordPhase(t.m_recordPhase), recordIndex(t.m_recordIndex), h0(t.m_history[0]), h1(t.m_history[1]),
          h2(t.m_history[2]), flutter(t.m_flutter), wowPhase(t.m_wowPhase), speed(t.m_speed.current),
          dSpeed(kTapeGlide * t.m_speed.increment), inputGain(t.m_inputGain.current),
          dInputGain(t.m_inputGain.increment), dry(t.m_dry.current), dDry(t.m_dry.increment),
          cutL(t.m_outputLowCuts[0]), cutR(t.m_outputLowCuts[1]), cutRecord(t.m_recordLowCut), noise(t.m_noiseState),
          recordFilter(t.m_recordFilter), feedbackFilter(t.m_feedbackFilter), outputTuning(t.m_outputTuning),
          outputFilters(t.m_outputFilters)
    {
        for (int h = 0; h < HeadCount; ++h) {
            const Head& head = t.m_heads[h];
            heads[h] = {head.distance.current, kTapeGlide * head.distance.increment,
                        head.gain.current,     head.gain.increment,
                        head.pan.current,      head.pan.increment,
                        head.feedback.current, head.feedback.increment};
        }
    }

    void store(TapeDelay& t) const
    {
        for (int h = 0; h < HeadCount; ++h) {
            t.m_heads[h].distance.current = heads[h].distance;
            t.m_heads[h].gain.current = heads[h].gain;
            t.m_heads[h].pan.current = heads[h].pan;
            t.m_heads[h].feedback.current = heads[h].feedback;
        }
        t.m_recordPhase = recordPhase;
        t.m_recordIndex = recordIndex;
        t.m_history[0] = h0;
        t.m_history[1] = h1;
        t.m_history[2] = h2;
        t.m_flutter = flutter;
        t.m_wowPhase = wowPhase;
        t.m_speed.current = speed;
        t.m_inputGain.current = inputGain;
        t.m_dry.current = dry;
        t.m_outputLowCuts[0] = cutL;
        t.m_outputLowCuts[1] = cutR;
        t.m_recordLowCut = cutRecord;
        t.m_noiseState = noise;
        t.m_recordFilter = recordFilter;
        t.m_feedbackFilter = feedbackFilter;
        t.m_outputFilters = outputFilters;
    }

    /// Whether no head that can sound in the next n frames reads a sample
    /// written in them: the transport writes at most two samples a frame
    /// (flutter and wow keep the advance under 1.6), and a head reads two
    /// neighbouring samples.
    bool headsClearOf(int n) const
    {
        const float clear = float(2 * n + 3);
        for (const HeadState& h : heads) {
            if (!(h.gain > 0.0f) && !(h.dGain > 0.0f))
                continue;
            if (std::min(h.distance, h.distance + float(n) * h.dDistance) < clear)
                return false;
        }
        return true;
    }

    // Step 1: the heads at the tape's present position.
    [[gnu::always_inline]] void readHeads(float& left, float& right, float& feedback)
    {
        left = right = feedback = 0.0f;
        for (HeadState& h : heads) {
            h.gain += h.dGain;
            const float g = h.gain;
            // A silent head neither sounds nor moves.
            if (!(g > 0.0f))
                continue;
            const float position = h.distance + recordPhase;
            const int k = int(position);
            const float frac = position - float(k);
            int at = recordIndex + k;
            if (at >= length)
                at -= length;
            const float s = tape[at] + frac * (tape[at + 1] - tape[at]);
            left += g * s * (1.0f - h.pan);
            right += g * s * h.pan;
            feedback += s * h.feedback;
            h.distance += h.dDistance;
            h.pan += h.dPan;
            h.feedback += h.dFeedback;
        }
    }

    // Step 2: the outputs, filtered like the tape.
    [[gnu::always_inline]] void output(float left, float right, float l, float r, float& outL, float& outR)
    {
        const K7DoublePair wet = outputFilters.step(outputTuning, K7DoublePair{0.5 * left, 0.5 * right}).low;
        outL = l * dry + cutL.step(float(wet[0]), lowCut);
        outR = r * dry + cutR.step(float(wet[1]), lowCut);
        dry += dDry;
    }

    // Step 3: the record stage: a clip to -2 ... 2, then a soft curve whose
    // slope is nearly 0 at the clip, then the record filter. In two halves
    // around the filters (shapeRecord, then settleRecord with the record
    // filter's low band), so a block can run the feedback filter of one
    // frame beside the record filter of an earlier one.
    [[gnu::always_inline]] float shapeRecord(float feedbackLow, float inputSum)
    {
        const float x = feedbackLow + inputSum * inputGain - kTapeRecordBias;
        inputGain += dInputGain;
        const float d = std::fabs(x + 1.0f) - std::fabs(x - 1.0f);
        return d + d * d * d * (0.002914f * d * d - 0.1025f) + kTapeCurveOffset + k7DenormalGuard;
    }
    [[gnu::always_inline]] void settleRecord(double recordLow)
    {
        h2 = h1;
        h1 = h0;
        h0 = cutRecord.step(float(recordLow), lowCut);
    }
    [[gnu::always_inline]] void record(float feedback, float inputSum)
    {
        const float y = shapeRecord(float(feedbackFilter.step(0.5 * feedback).low), inputSum);
        settleRecord(recordFilter.step(0.5 * y).low);
    }

    // Step 4a: the tape moves on: how far, and the record phase after it.
    [[gnu::always_inline]] float advanceTape(float& phase)
    {
        noise = tapeNoiseStep(noise);
        return advanceTapeTo(1.0f + tapeJitter(noise) * flutterDepth, phase);
    }
    // The same with the flutter's target (1 + jitter x depth) drawn already.
    [[gnu::always_inline]] float advanceTapeTo(float flutterTarget, float& phase)
    {
        wowPhase += wowIncrement;
        if (wowPhase > 1.0f)
            wowPhase -= 2.0f;
        flutter += (flutterTarget - flutter) * flutterIncrement;
        const float advance = std::max(0.0f, (flutter + (wowPhase - wowPhase * wowPhase * wowPhase) * wowDepth) * speed);
        speed += dSpeed;
        phase -= advance;
        return advance;
    }

    // Step 4b: as many tape samples as the record head passed, each
    // interpolated from the record history at the point it passed (the
    // tape is touched only when `write` is set).
    template <bool Write>
    [[gnu::always_inline]] void passRecordHead(float& phase, float advance)
    {
        passRecordHead<Write>(phase, advance, recordIndex);
    }
    // The same from `index` (a staged block writes behind its transport).
    template <bool Write>
    [[gnu::always_inline]] void passRecordHead(float& phase, float advance, int& index)
    {
        while (phase < 0.0f) {
            if (Write) {
                const float q = std::min(-phase / advance, 1.999f);
                const float value = q < 1.0f ? h0 + q * (h1 - h0) : h1 + (q - 1.0f) * (h2 - h1);
                tape[index] = value;
                if (index < 2)
                    tape[index + length] = value;
            }
            phase += 1.0f;
            index = index == 0 ? length - 1 : index - 1;
        }
    }

    // One frame of the staged filter pass: the four lanes' step, their low
    // bands into the frame's row; answers the feedback lane's.
    [[gnu::always_inline]] float filterFrame(AllpassCrossoverQuad& filters, const Stages& st, int i)
    {
        K7DoubleQuad in = {st.feedback[i], st.shaped[i - kTapeRecordLag], st.left[i], st.right[i]};
        K7DoubleQuad low;
        filters.stepLow(outputTuning, 0.5 * in, low);
        const K7FloatQuad row = {float(low[0]), float(low[1]), float(low[2]), float(low[3])};
        std::memcpy(st.lows + kTapeLanes * i, &row, sizeof row);
        return row[kTapeFeedbackLane];
    }

    // shapeRecord on four frames at once, lane by lane the same arithmetic.
    [[gnu::always_inline]] K7FloatQuad shapeRecordFour(const K7FloatQuad& feedbackLow, const K7FloatQuad& inputSum)
    {
        K7FloatQuad gains;
        for (int k = 0; k < 4; ++k) {
            gains[k] = inputGain;
            inputGain += dInputGain;
        }
        const K7FloatQuad x = feedbackLow + inputSum * gains - kTapeRecordBias;
        const K7FloatQuad d = tapeAbs(x + 1.0f) - tapeAbs(x - 1.0f);
        return d + d * d * d * (0.002914f * d * d - 0.1025f) + kTapeCurveOffset + k7DenormalGuard;
    }

    // One row of the staged output pass: the low-cuts, the outputs when the
    // row's frame is in the block (Sound), and the record lane's low-cut and
    // the record head's writes when the frame kTapeRecordLag before the
    // row's is (Record). A lane left out keeps its state.
    template <bool Sound, bool Record>
    [[gnu::always_inline]] void outputRow(K7FloatQuad& cuts, int& writeIndex, const Stages& st, const float* inL,
                                          const float* inR, float* outL, float* outR, int k)
    {
        K7FloatQuad low = *reinterpret_cast<const TapeFloats4InMemory*>(st.lows + kTapeLanes * k);
        low[kTapeFeedbackLane] = 0.0f;
        const K7FloatQuad y = low - cuts;
        const K7FloatQuad next = cuts + lowCut * y;
        if (Sound && Record) {
            cuts = next;
        } else {
            cuts[kTapeRecordLane] = Record ? next[kTapeRecordLane] : cuts[kTapeRecordLane];
            cuts[kTapeLeftLane] = Sound ? next[kTapeLeftLane] : cuts[kTapeLeftLane];
            cuts[kTapeRightLane] = Sound ? next[kTapeRightLane] : cuts[kTapeRightLane];
        }
        if (Sound) {
            outL[k] = inL[k] * dry + y[kTapeLeftLane];
            outR[k] = inR[k] * dry + y[kTapeRightLane];
            dry += dDry;
        }
        if (Record) {
            h2 = h1;
            h1 = h0;
            h0 = y[kTapeRecordLane];
            float p = st.phase[k - kTapeRecordLag];
            passRecordHead<true>(p, st.advance[k - kTapeRecordLag], writeIndex);
        }
    }

    // The flutter's targets of frames [from, to) into st.advance, eight
    // frames' draws at a time (the generator jumps eight steps at once;
    // the same numbers in the same order as one step at a time).
    [[gnu::always_inline]] void drawFlutterTargets(const Stages& st, int from, int to)
    {
        int i = from;
        if (to - from >= 8) {
            TapeStates8 states;
            uint32_t x = noise;
            for (int k = 0; k < 8; ++k)
                states[k] = x = tapeNoiseStep(x);
            const TapeFloats8 depth = TapeFloats8{} + flutterDepth;
            for (; i + 8 <= to; i += 8) {
                const TapeFloats8 jitter =
                    __builtin_convertvector(TapeInts8((states >> 16) & 0x7FFFu), TapeFloats8) * (2.0f / 32767.0f)
                    - 1.0f;
                const TapeFloats8 targets = 1.0f + jitter * depth;
                std::memcpy(st.advance + i, &targets, sizeof targets);
                noise = states[7];
                states = states * kTapeNoiseMultiplier8 + kTapeNoiseIncrement8;
            }
        }
        for (; i < to; ++i) {
            noise = tapeNoiseStep(noise);
            st.advance[i] = 1.0f + tapeJitter(noise) * flutterDepth;
        }
    }

    // One frame of the staged transport: where the tape is at the start of
    // the frame, how far it moves and where the record phase lands.
    [[gnu::always_inline]] void transportFrame(const Stages& st, int i)
    {
        st.startPhase[i] = recordPhase;
        st.startIndex[i] = recordIndex;
        float p = recordPhase;
        st.advance[i] = advanceTapeTo(st.advance[i], p); // the flutter's target in, the advance out
        st.phase[i] = p;
        passRecordHead<false>(p, st.advance[i]);
        recordPhase = p;
    }

    // One head over a staged block, frame by frame (the only way while it
    // ramps: each frame's values are the sums of the steps before it).
    [[gnu::always_inline]] void readHead(HeadState& h, const Stages& st, int from, int to) const
    {
        for (int i = from; i < to; ++i) {
            h.gain += h.dGain;
            if (!(h.gain > 0.0f))
                continue;
            const float position = h.distance + st.startPhase[i];
            const int k = int(position);
            const float frac = position - float(k);
            int at = st.startIndex[i] + k;
            if (at >= length)
                at -= length;
            const float s = tape[at] + frac * (tape[at + 1] - tape[at]);
            st.left[i] += h.gain * s * (1.0f - h.pan);
            st.right[i] += h.gain * s * h.pan;
            st.feedback[i] += s * h.feedback;
            h.distance += h.dDistance;
            h.pan += h.dPan;
            h.feedback += h.dFeedback;
        }
    }

    // The loops run on a copy held in a local, which the compiler can keep
    // in registers: members reached through `this` might be what a float
    // store changes, and would be reloaded after each one.
    void renderFrameByFrame(const float* inL, const float* inR, float* outL, float* outR, int n)
    {
        Run r = *this;
        for (int i = 0; i < n; ++i) {
            float left, right, feedback;
            r.readHeads(left, right, feedback);
            const float l = inL[i];
            const float rr = inR[i];
            r.output(left, right, l, rr, outL[i], outR[i]);
            r.record(feedback, l + rr);
            const float advance = r.advanceTape(r.recordPhase);
            r.passRecordHead<true>(r.recordPhase, advance);
        }
        *this = r;
    }

    // The staged block, built twice: for plain x86-64 and for AVX2, whose
    // 256-bit registers hold all four crossovers' lanes at once and read a
    // resting head's tape eight frames at a time (the same arithmetic either
    // way: no FMA, so both builds give the same samples).
    void renderInStages(const float* inL, const float* inR, float* outL, float* outR, int n, const Stages& st)
    {
        renderInStagesBody<false>(inL, inR, outL, outR, n, st);
    }
#if TAPE_DELAY_WIDE_LANES
    [[gnu::target("avx2")]] void renderInStagesWide(const float* inL, const float* inR, float* outL, float* outR,
                                                    int n, const Stages& st)
    {
        renderInStagesBody<true>(inL, inR, outL, outR, n, st);
    }
#endif

    template <bool Wide>
    [[gnu::always_inline]] void renderInStagesBody(const float* inL, const float* inR, float* outL, float* outR,
                                                   int n, const Stages& stages)
    {
        // Both copies kept in registers (see renderFrameByFrame).
        const Stages st = stages;
        Run r = *this;
        // The block runs in chunks. The passes of a chunk: the heads (one at
        // a time over the chunk, each adding its share in the order the
        // frame-by-frame sum takes); the four filters; then, row by row, the
        // low-cuts, the outputs and the record head's writes, each row beside
        // a frame of the next chunk's transport (the two chains of frame to
        // frame dependence run side by side).
        int transported = std::min(n, kTapeChunkFrames);
        r.drawFlutterTargets(st, 0, transported);
        for (int i = 0; i < transported; ++i)
            r.transportFrame(st, i);
        // The four filters in one set of lanes: the feedback filter, the
        // record filter kTapeRecordLag frames behind it, and the two
        // outputs; their low bands go to the frame's row (the record lane's
        // to the row kTapeRecordLag on). The feedback lane's first frames
        // and the record lane's last run alone. The saturation of four
        // frames' feedback runs at once, after their steps: the record lane
        // takes them in kTapeRecordLag frames later, when they are long
        // done. All four filters are tuned alike: the lanes take the output
        // filters' coefficients.
        AllpassCrossoverQuad filters{};
        // The low-cuts of the record lane and the outputs side by side (the
        // feedback lane's stays at 0).
        K7FloatQuad cuts = {0.0f, r.cutRecord.state, r.cutL.state, r.cutR.state};
        int writeIndex = st.startIndex[0]; // where the block's transport began
        for (int from = 0; from < n;) {
            const int to = transported;
            // Heads. A head at rest without gain neither sounds nor moves: it
            // is skipped.
            for (int i = from; i < to; ++i)
                st.left[i] = st.right[i] = st.feedback[i] = 0.0f;
            for (HeadState& head : r.heads) {
                if (!(head.gain > 0.0f) && head.dGain == 0.0f)
                    continue;
#if TAPE_DELAY_WIDE_LANES
                if (Wide && head.dGain == 0.0f && head.dDistance == 0.0f && head.dPan == 0.0f
                    && head.dFeedback == 0.0f) {
                    tapeReadRestingHead(head.distance, head.gain, head.pan, head.feedback, r.tape, r.length,
                                        st.startPhase + from, st.startIndex + from, st.left + from,
                                        st.right + from, st.feedback + from, to - from);
                    continue;
                }
#endif
                r.readHead(head, st, from, to);
            }
            // Filters.
            int i = from;
            if (from == 0) {
                for (; i < std::min(n, kTapeRecordLag); ++i) {
                    float* row = st.lows + kTapeLanes * i;
                    const double feedbackLow = r.feedbackFilter.step(0.5 * st.feedback[i]).low;
                    st.shaped[i] = r.shapeRecord(float(feedbackLow), inL[i] + inR[i]);
                    const K7DoublePair wet =
                        r.outputFilters.step(r.outputTuning, K7DoublePair{0.5 * st.left[i], 0.5 * st.right[i]}).low;
                    row[kTapeLeftLane] = float(wet[0]);
                    row[kTapeRightLane] = float(wet[1]);
                }
                if (n > kTapeRecordLag)
                    filters = AllpassCrossoverQuad::of(AllpassCrossoverPair::of(r.feedbackFilter, r.recordFilter),
                                                       r.outputFilters);
            }
            for (; i + 4 <= to; i += 4) {
                const K7FloatQuad feedbackLow = {r.filterFrame(filters, st, i), r.filterFrame(filters, st, i + 1),
                                                 r.filterFrame(filters, st, i + 2), r.filterFrame(filters, st, i + 3)};
                K7FloatQuad left, right;
                std::memcpy(&left, inL + i, sizeof left);
                std::memcpy(&right, inR + i, sizeof right);
                const K7FloatQuad y = r.shapeRecordFour(feedbackLow, left + right);
                std::memcpy(st.shaped + i, &y, sizeof y);
            }
            for (; i < to; ++i)
                st.shaped[i] = r.shapeRecord(r.filterFrame(filters, st, i), inL[i] + inR[i]);
            // Rows, beside the next chunk's transport. Each frame's inputs
            // are read before its outputs overwrite them in place. The first
            // rows have no record frame yet.
            const int next = std::min(n, to + kTapeChunkFrames);
            r.drawFlutterTargets(st, to, next);
            int k = from;
            for (; k < std::min(to, kTapeRecordLag); ++k)
                r.outputRow<true, false>(cuts, writeIndex, st, inL, inR, outL, outR, k);
            int t = to;
            for (; k < to && t < next; ++k, ++t) {
                r.outputRow<true, true>(cuts, writeIndex, st, inL, inR, outL, outR, k);
                r.transportFrame(st, t);
            }
            for (; k < to; ++k)
                r.outputRow<true, true>(cuts, writeIndex, st, inL, inR, outL, outR, k);
            for (; t < next; ++t)
                r.transportFrame(st, t);
            transported = next;
            from = to;
        }
        if (n > kTapeRecordLag) {
            AllpassCrossoverPair loop;
            filters.storeTo(loop, r.outputFilters);
            loop.storeTo(r.feedbackFilter, r.recordFilter);
        }
        // The record lane's last frames, then their rows (no output frame).
        for (int k = std::max(0, n - kTapeRecordLag); k < n; ++k)
            st.lows[kTapeLanes * (k + kTapeRecordLag) + kTapeRecordLane] =
                float(r.recordFilter.step(0.5 * st.shaped[k]).low);
        for (int k = std::max(n, kTapeRecordLag); k < n + kTapeRecordLag; ++k)
            r.outputRow<false, true>(cuts, writeIndex, st, inL, inR, outL, outR, k);
        r.cutRecord.state = cuts[kTapeRecordLane];
        r.cutL.state = cuts[kTapeLeftLane];
        r.cutR.state = cuts[kTapeRightLane];
        *this = r;
    }

    HeadState heads[HeadCount];
    float* tape;
    int length;
    float lowCut, flutterIncrement, flutterDepth, wowIncrement, wowDepth;
    float recordPhase;
    int recordIndex;
    float h0, h1, h2;
    float flutter, wowPhase;
    float speed, dSpeed, inputGain, dInputGain, dry, dDry;
    LowCut cutL, cutR, cutRecord;
    uint32_t noise; // the flutter noise generator's state
    AllpassCrossover recordFilter;
    AllpassCrossover feedbackFilter;
    AllpassCrossover outputTuning;
    AllpassCrossoverPair outputFilters;
};

TapeDelay::Stages TapeDelay::stages()
{
    const int n = m_scratchFrames;
    float* at = m_scratch.data;
    Stages st;
    st.advance = at;
    st.phase = at + n;
    st.startPhase = at + 2 * n;
    st.feedback = at + 3 * n;
    st.left = at + 4 * n;
    st.right = at + 5 * n;
    st.lows = at + 6 * n;
    st.startIndex = m_scratchIndices.data();
    st.shaped = st.startPhase;
    return st;
}

void TapeDelay::renderBlock(float** in, float** out, int frames, unsigned& f, int offset)
{
    if (m_tapeLength == 0)
        return;
    if (k7BeginEffectBlock(*this, f, frames) == K7EffectBlock::Silent) {
        snapAll();
        return;
    }
    beginRamps();
    // The filters follow the tape: their cut is a share of the tape's own
    // Nyquist frequency.
    const float tune = m_highCut.get() * m_speed.current;
    if (tune != m_tunedFrequency) {
        m_tunedFrequency = tune;
        m_recordFilter.setFrequency(tune);
        m_feedbackFilter.setFrequency(tune);
        m_outputTuning.setFrequency(tune);
    }

    Run run(*this);
    const Stages stages = this->stages();
    for (int done = 0; done < frames;) {
        const int n = std::min(frames - done, m_scratchFrames);
        const float* inL = in[0] + offset + done;
        const float* inR = in[1] + offset + done;
        float* outL = out[0] + offset + done;
        float* outR = out[1] + offset + done;
        if (!run.headsClearOf(n))
            run.renderFrameByFrame(inL, inR, outL, outR, n);
#if TAPE_DELAY_WIDE_LANES
        else if (tapeHasWideLanes())
            run.renderInStagesWide(inL, inR, outL, outR, n, stages);
#endif
        else
            run.renderInStages(inL, inR, outL, outR, n, stages);
        done += n;
    }
    run.store(*this);

    // A stopped tape keeps its sound.
    if ((f & qelPlugin::InputSilent) && (m_speed.target.get() == 0.0f || !isSilent(out, frames, offset, 2)))
        tailCountdown = tailLength;
}
