/*
 * Sums the stereo input to mono, runs it round one feedback delay line and plays that line back
 * through eight taps, each with its own delay, level, polarity, pan and resonant filter.
 * setParameter stores a value and passes it to apply, which turns it into targets and
 * coefficients; the render methods then glide towards these from block to block. Within a block
 * renderLine writes the dry signal and feeds the line, and renderTaps adds the taps on top. In the
 * modulated modes a second, shorter line inside the loop varies the delay or shifts the pitch.
 * prepare must have allocated both lines, or renderBlock leaves at once.
 */
#include "delay/FilterTapDelay.h"

#include "K7Engine/ParameterDescriptor.h"
#include "delay/DelayParameterTypes.h"

#include "K7Dsp/FloatQuad.h"

#include <algorithm>
#include <cmath>

namespace {

// The upper end, 4 s, matches kFilterTapLineSeconds. Raising it alone would let delays reach past
// the end of the line.
const qvParameterTypeExp filterTapMasterType(0.05f, 4.0f, "s", nullptr);
const qvParameterTypeFbkDel filterTapFeedbackDelayType;
// The order of the entries is a contract: apply stores the step number as m_mode, and the render
// code compares it with Off, Square, SampleAndHold, Saw and Pitch.
const qvParameterTypeString filterTapModeType("Off|Sine|Square|S&H|Saw|Pitch");
const qvParameterTypePower filterTapModRateType(50.0f, 4.0f, "Hz", "%.3f");
const qvParameterTypeFloat filterTapPitchDepthType(-12.0f, 12.0f, nullptr, "%+.2f");
const DelayLfoRateType filterTapCutoffRateType(0.01f, 10.0f, "Hz");
const qvParameterTypeFloat filterTapDelayType(0.0f, 100.0f, "%", "%.2f");
const qvParameterTypeString filterTapPolarityType("+|-");
// As with the modes, the entry's step number is stored as the tap's type, so the order has to
// agree with the constants that beginTap switches on.
const qvParameterTypeString filterTapFilterType("Off|Lowpass|Bandpass|Highpass");
const qvParameterTypeExp filterTapCutoffType(40.0f, 16000.0f, "Hz", nullptr);

// The first column repeats the row's position. From row 14 the taps follow in groups of eight with
// the same field order, which apply relies on when it splits an index: 43 gives 43 - 14 = 29, so
// tap 29 / 8 = 3 (counted from 0) and field 29 % 8 = 5, the filter.
const ParameterDescriptor kFilterTapRows[] = {
    {0, "Sync", 0, 1.0f, "Sync", &delayOnOffType, nullptr, 0},
    {1, "MasterDelay", 0, 0.567f, "Delay", &filterTapMasterType, nullptr, 0},
    {2, "Feedback", 0, 0.5f, "Feedback", &delayPercentType, nullptr, 0},
    {3, "FeedbackDelay", 0, 1.0f, "Feedback Delay", &filterTapFeedbackDelayType, nullptr, 0},
    {4, "LowCut", 0, 0.0f, "Low Cut", &delayLowCut1kType, nullptr, 0},
    {5, "HighCut", 0, 1.0f, "High Cut", &delayHighCut20kType, nullptr, 0},
    {6, "ModMode", 0, 0.0f, "Delay Mod", &filterTapModeType, nullptr, ParameterDescriptor::StructureFlags},
    {7, "ModRate", 0, 0.5f, "Mod Rate", &filterTapModRateType, nullptr, 0},
    {8, "ModDepth", 0, 0.5f, "Mod Depth", &delayBiPercentType, nullptr, 0},
    {9, "MasterCutoff", 0, 0.5f, "Cutoff", &delayBiPercentType, nullptr, 0},
    {10, "CutoffRate", 0, 0.5f, "Cutoff Rate", &filterTapCutoffRateType, nullptr, 0},
    {11, "CutoffDepth", 0, 0.0f, "Cutoff Depth", &delayPercentType, nullptr, 0},
    {12, "MasterReso", 0, 0.5f, "Resonance", &delayBiPercentType, nullptr, 0},
    {13, "Mix", 0, 0.33f, "Mix", &delayPercentType, nullptr, 0},
    {14, "Tap1", 0, 1.0f, "Tap 1", &delayOnOffType, nullptr, 0},
    {15, "Tap1Delay", 0, 0.125f, "Tap 1 Delay", &filterTapDelayType, nullptr, 0},
    {16, "Tap1Level", 0, 0.5f, "Tap 1 Level", &delayLevel12dBType, nullptr, 0},
    {17, "Tap1Phase", 0, 0.0f, "Tap 1 Phase", &filterTapPolarityType, nullptr, 0},
    {18, "Tap1Pan", 0, 0.0f, "Tap 1 Pan", &delayPanType, nullptr, 0},
    {19, "Tap1Filter", 0, 0.67f, "Tap 1 Filter", &filterTapFilterType, nullptr, ParameterDescriptor::StructureFlags},
    {20, "Tap1Cutoff", 0, 0.2f, "Tap 1 Cutoff", &filterTapCutoffType, nullptr, 0},
    {21, "Tap1Reso", 0, 0.7f, "Tap 1 Resonance", &delayPercentType, nullptr, 0},
    {22, "Tap2", 0, 1.0f, "Tap 2", &delayOnOffType, nullptr, 0},
    {23, "Tap2Delay", 0, 0.25f, "Tap 2 Delay", &filterTapDelayType, nullptr, 0},
    {24, "Tap2Level", 0, 0.5f, "Tap 2 Level", &delayLevel12dBType, nullptr, 0},
    {25, "Tap2Phase", 0, 0.0f, "Tap 2 Phase", &filterTapPolarityType, nullptr, 0},
    {26, "Tap2Pan", 0, 0.25f, "Tap 2 Pan", &delayPanType, nullptr, 0},
    {27, "Tap2Filter", 0, 0.67f, "Tap 2 Filter", &filterTapFilterType, nullptr, ParameterDescriptor::StructureFlags},
    {28, "Tap2Cutoff", 0, 0.3f, "Tap 2 Cutoff", &filterTapCutoffType, nullptr, 0},
    {29, "Tap2Reso", 0, 0.5f, "Tap 2 Resonance", &delayPercentType, nullptr, 0},
    {30, "Tap3", 0, 1.0f, "Tap 3", &delayOnOffType, nullptr, 0},
    {31, "Tap3Delay", 0, 0.375f, "Tap 3 Delay", &filterTapDelayType, nullptr, 0},
    {32, "Tap3Level", 0, 0.5f, "Tap 3 Level", &delayLevel12dBType, nullptr, 0},
    {33, "Tap3Phase", 0, 0.0f, "Tap 3 Phase", &filterTapPolarityType, nullptr, 0},
    {34, "Tap3Pan", 0, 0.5f, "Tap 3 Pan", &delayPanType, nullptr, 0},
    {35, "Tap3Filter", 0, 0.67f, "Tap 3 Filter", &filterTapFilterType, nullptr, ParameterDescriptor::StructureFlags},
    {36, "Tap3Cutoff", 0, 0.4f, "Tap 3 Cutoff", &filterTapCutoffType, nullptr, 0},
    {37, "Tap3Reso", 0, 0.5f, "Tap 3 Resonance", &delayPercentType, nullptr, 0},
    {38, "Tap4", 0, 1.0f, "Tap 4", &delayOnOffType, nullptr, 0},
    {39, "Tap4Delay", 0, 0.5f, "Tap 4 Delay", &filterTapDelayType, nullptr, 0},
    {40, "Tap4Level", 0, 0.5f, "Tap 4 Level", &delayLevel12dBType, nullptr, 0},
    {41, "Tap4Phase", 0, 0.0f, "Tap 4 Phase", &filterTapPolarityType, nullptr, 0},
    {42, "Tap4Pan", 0, 0.75f, "Tap 4 Pan", &delayPanType, nullptr, 0},
    {43, "Tap4Filter", 0, 0.67f, "Tap 4 Filter", &filterTapFilterType, nullptr, ParameterDescriptor::StructureFlags},
    {44, "Tap4Cutoff", 0, 0.5f, "Tap 4 Cutoff", &filterTapCutoffType, nullptr, 0},
    {45, "Tap4Reso", 0, 0.5f, "Tap 4 Resonance", &delayPercentType, nullptr, 0},
    {46, "Tap5", 0, 1.0f, "Tap 5", &delayOnOffType, nullptr, 0},
    {47, "Tap5Delay", 0, 0.625f, "Tap 5 Delay", &filterTapDelayType, nullptr, 0},
    {48, "Tap5Level", 0, 0.5f, "Tap 5 Level", &delayLevel12dBType, nullptr, 0},
    {49, "Tap5Phase", 0, 0.0f, "Tap 5 Phase", &filterTapPolarityType, nullptr, 0},
    {50, "Tap5Pan", 0, 1.0f, "Tap 5 Pan", &delayPanType, nullptr, 0},
    {51, "Tap5Filter", 0, 0.67f, "Tap 5 Filter", &filterTapFilterType, nullptr, ParameterDescriptor::StructureFlags},
    {52, "Tap5Cutoff", 0, 0.6f, "Tap 5 Cutoff", &filterTapCutoffType, nullptr, 0},
    {53, "Tap5Reso", 0, 0.5f, "Tap 5 Resonance", &delayPercentType, nullptr, 0},
    {54, "Tap6", 0, 1.0f, "Tap 6", &delayOnOffType, nullptr, 0},
    {55, "Tap6Delay", 0, 0.75f, "Tap 6 Delay", &filterTapDelayType, nullptr, 0},
    {56, "Tap6Level", 0, 0.5f, "Tap 6 Level", &delayLevel12dBType, nullptr, 0},
    {57, "Tap6Phase", 0, 0.0f, "Tap 6 Phase", &filterTapPolarityType, nullptr, 0},
    {58, "Tap6Pan", 0, 0.75f, "Tap 6 Pan", &delayPanType, nullptr, 0},
    {59, "Tap6Filter", 0, 0.67f, "Tap 6 Filter", &filterTapFilterType, nullptr, ParameterDescriptor::StructureFlags},
    {60, "Tap6Cutoff", 0, 0.7f, "Tap 6 Cutoff", &filterTapCutoffType, nullptr, 0},
    {61, "Tap6Reso", 0, 0.5f, "Tap 6 Resonance", &delayPercentType, nullptr, 0},
    {62, "Tap7", 0, 1.0f, "Tap 7", &delayOnOffType, nullptr, 0},
    {63, "Tap7Delay", 0, 0.875f, "Tap 7 Delay", &filterTapDelayType, nullptr, 0},
    {64, "Tap7Level", 0, 0.5f, "Tap 7 Level", &delayLevel12dBType, nullptr, 0},
    {65, "Tap7Phase", 0, 0.0f, "Tap 7 Phase", &filterTapPolarityType, nullptr, 0},
    {66, "Tap7Pan", 0, 0.5f, "Tap 7 Pan", &delayPanType, nullptr, 0},
    {67, "Tap7Filter", 0, 0.67f, "Tap 7 Filter", &filterTapFilterType, nullptr, ParameterDescriptor::StructureFlags},
    {68, "Tap7Cutoff", 0, 0.8f, "Tap 7 Cutoff", &filterTapCutoffType, nullptr, 0},
    {69, "Tap7Reso", 0, 0.5f, "Tap 7 Resonance", &delayPercentType, nullptr, 0},
    {70, "Tap8", 0, 1.0f, "Tap 8", &delayOnOffType, nullptr, 0},
    {71, "Tap8Delay", 0, 1.0f, "Tap 8 Delay", &filterTapDelayType, nullptr, 0},
    {72, "Tap8Level", 0, 0.5f, "Tap 8 Level", &delayLevel12dBType, nullptr, 0},
    {73, "Tap8Phase", 0, 0.0f, "Tap 8 Phase", &filterTapPolarityType, nullptr, 0},
    {74, "Tap8Pan", 0, 0.25f, "Tap 8 Pan", &delayPanType, nullptr, 0},
    {75, "Tap8Filter", 0, 0.67f, "Tap 8 Filter", &filterTapFilterType, nullptr, ParameterDescriptor::StructureFlags},
    {76, "Tap8Cutoff", 0, 0.9f, "Tap 8 Cutoff", &filterTapCutoffType, nullptr, 0},
    {77, "Tap8Reso", 0, 0.5f, "Tap 8 Resonance", &delayPercentType, nullptr, 0},
};
// Checks the number of rows, not their order; a swapped pair would still compile.
static_assert(sizeof(kFilterTapRows) / sizeof(kFilterTapRows[0]) == FilterTapDelay::ParameterCount,
              "one row per parameter");
// The rows shown in place of the table's while synced, or in Pitch mode.
const ParameterDescriptor kFilterTapSyncedMaster = {1, "MasterDelay", 0, 0.567f, "Delay", &delayNoteListType,
                                                    nullptr, 0};
// Matches row 3 except for the type. A step at or past kDelayNoteCount is read by
// applyFeedbackDelay as "follow the master delay".
const ParameterDescriptor kFilterTapSyncedFeedbackDelay = {3, "FeedbackDelay", 0, 1.0f, "Feedback Delay",
                                                           &delayLinkedNoteListType, nullptr, 0};
// The same stored value as row 8, shown in semitones: 0 is -12, 0.5 is no shift and 1 is +12.
const ParameterDescriptor kFilterTapPitchDepth = {8, "ModDepth", 0, 0.5f, "Mod Depth", &filterTapPitchDepthType,
                                                  nullptr, 0};

// Longest delay the line can hold. prepare sizes the line from it and beatsToFrames folds longer
// notes back under it.
constexpr float kFilterTapLineSeconds = 4.0f;
// Above this an unsynced Feedback Delay follows the master delay.
constexpr float kFilterTapLinkedAbove = 0.99f;
// What 'K7zz' leaves of the loop's feedback.
constexpr float kFilterTapSafeFeedback = 0.9f;
// The pitch shifter's two heads are 33 ms apart.
constexpr float kFilterTapHeadSeconds = 0.033f;
// Cutoffs stay under 0.4 of the rate, the filter step under 1.9 - 0.8 q.
constexpr float kFilterTapHighestCutoff = 0.4f;
// Under this a tap's gain counts as faded out (filter changes wait for it).
constexpr float kFilterTapQuietGain = 0.01f;

// A bipolar square law from -1 to +1.
float filterTapBipolar(float v)
{
    // Keeps the sign while squaring, which gives fine control around the centre: 0.5 gives 0, 0.75
    // gives 4 x 0.25 x 0.25 = 0.25, and 0.25 gives -0.25.
    const float d = v - 0.5f;
    return 4.0f * d * std::fabs(d);
}

} // namespace

// What renderLine and renderTaps share for one block; the pointers already include the block's
// offset into the buffers.
struct FilterTapDelay::Block
{
    const float* inL;
    const float* inR;
    float* outL;
    float* outR;
    int frames;
    int start; // write position of the first frame
};

FilterTapDelay::FilterTapDelay(qel::INode* parent, qvStreamInfo* streamInfo) : K7Effect(parent, streamInfo)
{
    initParameters(kFilterTapRows, ParameterCount, ParameterCount);
    FilterTapDelay::prepare(streamInfo);
}

FilterTapDelay::~FilterTapDelay() = default;

// Swaps in another descriptor where the meaning of a value depends on Sync or the mode. The stored
// value stays the same, so setParameter has to notify observers when one of those switches
// changes.
const ParameterDescriptor* FilterTapDelay::getParameterDescriptor(int index) const
{
    if (index == MasterDelay && m_sync.get())
        return &kFilterTapSyncedMaster;
    if (index == FeedbackDelay && m_sync.get())
        return &kFilterTapSyncedFeedbackDelay;
    if (index == ModDepth && m_mode.get() == Pitch)
        return &kFilterTapPitchDepth;
    return qvDSP::getParameterDescriptor(index);
}

// Allocates both lines and brings all state to a fixed start. The parameters are applied before
// the snaps, so that playback begins at their values instead of gliding there.
bool FilterTapDelay::prepare(qvStreamInfo* info)
{
    K7Effect::prepare(info);
    const int block = info ? std::max(0, info->getBlockSize()) : 0;
    m_modLength = int(sampleRate);
    m_modLine.resize(m_modLength, 2);
    // The extra block is needed because renderLine writes a whole block before the taps read it.
    // At 48 kHz with blocks of 512 the line has 192512 slots: a tap 192000 frames back at the
    // first frame still finds its sample after the 511 later writes.
    m_length = block + int(kFilterTapLineSeconds * sampleRate);
    m_line.resize(m_length, 0);
    // Both lines are needed, so if either allocation failed both lengths become 0, which
    // renderBlock takes as the sign to do nothing.
    if (!m_modLine.data || !m_line.data)
        m_length = m_modLength = 0;
    tailLength = m_length + m_modLength;
    m_headSpacing = std::max(1, int(kFilterTapHeadSeconds * sampleRate));
    m_write = m_modWrite = 0;
    m_filter.clear();
    m_pitchPosition = 0.0f;
    m_phase = 0.0f;
    m_held = m_nextHeld = 0.0f;
    m_cutoffPhase = 0.0f;
    m_cutoffMultiplier = 1.0f;
    // A fixed seed makes the sample-and-hold sequence repeat after each prepare.
    m_random.setSeed(1);
    for (int i = 0; i < ParameterCount; ++i)
        apply(i);
    // Both read points start on the target with the fade complete, so that no crossfade runs in
    // the first block.
    m_feedbackDelay = m_previousFeedbackDelay = m_targetFeedbackDelay;
    m_feedbackFade = 1.0f;
    m_feedback.snap();
    m_dry.snap();
    m_depth.snap();
    // The signal entering the line fades in from zero; the dry signal does not pass through this
    // gain.
    m_inputFade.gain = 0.0f;
    for (Tap& tap : m_taps) {
        resetTap(tap);
        tap.silent = false;
    }
    return true;
}

// Puts a tap on its current delay, filter type and pan without gliding and clears its filter
// memory. That is inaudible because the gain restarts at 0, from where beginTap raises it.
void FilterTapDelay::resetTap(Tap& tap)
{
    tap.currentType = tap.type;
    tap.next = tap.previous = tap.offset;
    tap.low = tap.band = tap.lastInput = 0.0f;
    tap.currentGain = 0.0f;
    tap.position = 1.0f;
    tap.currentPan = tap.pan;
}

void FilterTapDelay::setParameter(int index, float value)
{
    qvDSP::setParameter(index, value);
    if (!isValidIndex(index))
        return;
    // apply reads the value back through getParameter, so it has to come after the base class has
    // stored it.
    apply(index);
    if (index == Sync) {
        notify(qvObserver::ParameterChanged, MasterDelay, getParameter(MasterDelay));
        notify(qvObserver::ParameterChanged, FeedbackDelay, getParameter(FeedbackDelay));
    } else if (index == MasterDelay) {
        // Tap delays are fractions of the master delay, so their displayed values are announced
        // again although their parameters have not changed.
        for (int t = 0; t < TapCount; ++t)
            notify(qvObserver::ParameterChanged, tapIndex(t, TapDelay), getParameter(tapIndex(t, TapDelay)));
    } else if (index == ModMode) {
        // Mod Depth shows semitones in Pitch mode, percent otherwise.
        notify(qvObserver::ParameterChanged, ModDepth, getParameter(ModDepth));
    }
}

void FilterTapDelay::streamInfoChanged(int flags, double)
{
    // Note lengths follow the tempo, so they are worked out again while synced; unsynced times do
    // not depend on it.
    if (flags != 0 && m_sync.get())
        applyMaster();
}

bool FilterTapDelay::setData(int id, const void* data, int length)
{
    if (uint32_t(id) == qvFourCC("K7zz")) {
        // Lowers the target and leaves the parameter as it is, so the next apply of Feedback
        // brings the full value back.
        if (m_feedback.target.get() > kFilterTapSafeFeedback)
            m_feedback.target = kFilterTapSafeFeedback;
        return true;
    }
    return K7Effect::setData(id, data, length);
}

// Length of a note in frames, with the step clamped to the table. A note longer than the line is
// halved until it fits, which keeps it in time with the beat: with 192000 frames available, 300000
// becomes 150000. A negative or non-finite length falls back to the longest delay; an infinite one
// would otherwise never leave the halving loop.
double FilterTapDelay::beatsToFrames(int step) const
{
    const double samplesPerBeat = m_streamInfo ? m_streamInfo->getSamplesPerBeat() : 0.0;
    const double longest = double(kFilterTapLineSeconds) * double(sampleRate);
    double t = samplesPerBeat * double(kDelayNoteBeats[std::max(0, std::min(kDelayNoteCount - 1, step))]);
    if (!std::isfinite(t) || t < 0.0)
        t = longest;
    while (longest > 0.0 && t > longest)
        t *= 0.5;
    return t;
}

// Turns one stored parameter into the values the render code uses. Where a result depends on
// several parameters, the helper reads all of them afresh, so that any one of them can change on
// its own.
void FilterTapDelay::apply(int index)
{
    const float v = getParameter(index);
    switch (index) {
    case Sync:
        m_sync = v >= 0.5f;
        applyMaster();
        return;
    case MasterDelay: applyMaster(); return;
    case Feedback: m_feedback.target = v; return;
    case FeedbackDelay: applyFeedbackDelay(); return;
    case LowCut: m_lowCut = k7ShapeParameter(delayLowCut1kType.toValue(v) * sampleRateReciprocal); return;
    case HighCut:
        // A coefficient of 1 makes the one-pole low-pass pass its input unchanged, so the top of
        // the range is fully open.
        m_highCut = v > kEchoHighCutOpenAbove ? 1.0f
                                              : k7ShapeParameter(delayHighCut20kType.toValue(v) * sampleRateReciprocal);
        return;
    case ModMode: m_mode = filterTapModeType.toStep(v); return;
    case ModRate: m_phaseIncrement = filterTapModRateType.toValue(v) * sampleRateReciprocal; return;
    case ModDepth: {
        // The read speed of Pitch mode sweeps between F and 1/F, F = 4^(0.5 - v):
        // an octave either way at the ends.
        const float f = std::exp((0.5f - v) * 1.38629f);
        // The read head's delay grows by A + value x B per sample, so its speed is 1 - A = F at
        // value 0 and 1/F at value 1. For v = 1, F is 0.5, A is 0.5 and B is -1.5: the speed runs
        // from 0.5 to 2.
        m_pitchA = 1.0f - f;
        m_pitchB = f - 1.0f / f;
        // Depth for the modes other than Pitch, in samples. The fourth power drops the sign, so
        // both halves of the control act alike: 0.5 gives none, 0.25 or 0.75 gives 0.0625 s, and
        // the ends give 1 s, the nominal length of the modulation line.
        const float d = 1.0f - 2.0f * v;
        m_depth.target = d * d * d * d * sampleRate;
        return;
    }
    case MasterCutoff:
        // An offset on the normalised tap cutoffs, so that it moves all taps by the same distance
        // along the control's curve; each coefficient must then be recomputed.
        m_cutoffOffset = filterTapBipolar(v);
        for (int t = 0; t < TapCount; ++t)
            applyTapCutoff(t);
        return;
    // Doubled because the phase in renderBlock runs from 0 to 2 over one cycle.
    case CutoffRate: m_cutoffIncrement = filterTapCutoffRateType.toValue(v) * 2.0f * sampleRateReciprocal; return;
    // The exponent's range: full depth multiplies the cutoff by up to exp(3.45), about 31.5, or
    // divides it by as much, close to five octaves either way.
    case CutoffDepth: m_cutoffDepth = 3.45f * v * v; return;
    case MasterReso:
        m_resoBase = 1.0f - filterTapBipolar(v);
        for (int t = 0; t < TapCount; ++t)
            applyTapReso(t);
        return;
    case Mix:
        // Dry and wet follow opposite curves: 0 gives dry 1 and wet 0, 1 gives dry 0 and full wet.
        // The factor 4 belongs to the squared tap level, so a level of 0.5 comes out as 0.25 x 4 =
        // 1 and a level of 1 as 4, about +12 dB.
        m_dry.target = 1.0f - v * v;
        m_wetScale = (2.0f * v - v * v) * 4.0f;
        for (int t = 0; t < TapCount; ++t)
            applyTapLevel(t);
        return;
    default: break;
    }
    if (index < FirstTap || index >= ParameterCount)
        return;
    const int t = (index - FirstTap) / TapStride;
    switch ((index - FirstTap) % TapStride) {
    // These four share one result, the signed gain and the pan, so a change to any of them
    // recomputes both.
    case TapOn:
    case TapLevel:
    case TapPhase:
    case TapPan: applyTapLevel(t); break;
    case TapDelay: m_taps[t].offset = int(v * m_master.get()); break;
    case TapFilter: m_taps[t].type = filterTapFilterType.toStep(v); break;
    case TapCutoff: applyTapCutoff(t); break;
    case TapReso: applyTapReso(t); break;
    default: break;
    }
}

void FilterTapDelay::applyMaster()
{
    const float v = getParameter(MasterDelay);
    double t;
    if (m_sync.get())
        t = beatsToFrames(delayNoteListType.toStep(v));
    else
        t = double(filterTapMasterType.toValue(v)) * double(sampleRate);
    // Has to be set before the lines below, since the tap offsets and a linked feedback delay are
    // computed from it.
    m_master = float(t);
    for (int tap = 0; tap < TapCount; ++tap)
        apply(tapIndex(tap, TapDelay));
    applyFeedbackDelay();
}

// Sets only the target; renderBlock takes it up when no crossfade is running. Linked means the
// same whole number of frames as the master delay.
void FilterTapDelay::applyFeedbackDelay()
{
    const float v = getParameter(FeedbackDelay);
    const int linked = int(m_master.get());
    if (m_sync.get()) {
        const int step = delayLinkedNoteListType.toStep(v);
        m_targetFeedbackDelay = step >= kDelayNoteCount ? linked : int(beatsToFrames(step));
    } else {
        m_targetFeedbackDelay = v > kFilterTapLinkedAbove ? linked
                                                          : int(filterTapMasterType.toValue(v) * sampleRate);
    }
}

void FilterTapDelay::applyTapLevel(int t)
{
    const float v = getParameter(tapIndex(t, TapLevel));
    float g = getParameter(tapIndex(t, TapOn)) >= 0.5f ? v * v * m_wetScale.get() : 0.0f;
    const float p = getParameter(tapIndex(t, TapPan));
    // About -3 dB at either side.
    g -= (p - 0.5f) * (p - 0.5f) * g * 1.1716f;
    const bool inverted = filterTapPolarityType.toStep(getParameter(tapIndex(t, TapPhase))) == 1;
    // Polarity is carried in the sign of the gain, so switching it glides through zero instead of
    // jumping.
    m_taps[t].gain = inverted ? -g : g;
    m_taps[t].pan = p;
}

// Finds the state variable filter's step c from c² + damping x s x c = 2s, where s = 1 - cos(2πf).
// Without damping that is the usual 2 sin(πf); with damping it is smaller. For f = 0.25 and
// damping 1, s is 1, m is 0.5 and c = sqrt(2.25) - 0.5 = 1.
void FilterTapDelay::applyTapCutoff(int t)
{
    const float hz = filterTapCutoffType.toValue(getParameter(tapIndex(t, TapCutoff)) + m_cutoffOffset.get());
    const float f = std::min(hz * sampleRateReciprocal, kFilterTapHighestCutoff);
    const float s = 1.0f - std::cos(6.2831855f * f);
    const float m = m_taps[t].damping.get() * 0.5f * s;
    m_taps[t].coefficient = std::sqrt(2.0f * s + m * m) - m;
}

// More resonance means less damping, held between 0.05 and 1. With the master at its centre the
// base is 1, so a tap value of 0.5 gives 0.525 and 1 gives 0.05. The cutoff follows because its
// coefficient contains the damping.
void FilterTapDelay::applyTapReso(int t)
{
    const float v = getParameter(tapIndex(t, TapReso));
    m_taps[t].damping = std::max(0.05f, std::min(1.0f, m_resoBase.get() - 0.95f * v));
    applyTapCutoff(t);
}

void FilterTapDelay::renderBlock(float** in, float** out, int frames, unsigned& f, int offset)
{
    if (m_length == 0)
        return;
    if (k7BeginEffectBlock(*this, f, frames) == K7EffectBlock::Silent) {
        // Everything arrives where it was going.
        m_feedback.snap();
        m_dry.snap();
        m_depth.snap();
        m_feedbackDelay = m_previousFeedbackDelay = m_targetFeedbackDelay;
        m_feedbackFade = 1.0f;
        for (Tap& tap : m_taps) {
            tap.currentType = tap.type;
            tap.next = tap.previous = tap.offset;
            tap.position = 1.0f;
            tap.currentGain = tap.gain;
            tap.currentPan = tap.pan;
        }
        return;
    }

    // The cutoff LFO moves once per block: a smooth triangle-like shape
    // from -1 to 1, applied as a factor on every tap's cutoff.
    m_cutoffPhase = std::fmod(m_cutoffIncrement.get() * float(frames) + m_cutoffPhase, 2.0f);
    // c falls from 1 to 0 and rises again while the phase goes from 0 to 2. The polynomial below
    // turns it into a curve that is flat at both ends; at c = 0.5 it is 0, which leaves the cutoff
    // where it was set.
    const float c = std::fabs(m_cutoffPhase - 1.0f);
    m_cutoffMultiplier = std::exp((6.0f * c * c - 4.0f * c * c * c - 1.0f) * m_cutoffDepth.get());

    const int target = m_targetFeedbackDelay;
    // A new delay waits for the running crossfade to finish. Replacing a read point in the middle
    // of a fade would make the feedback signal jump.
    if (m_feedbackFade >= 1.0f && m_feedbackDelay != target) {
        m_previousFeedbackDelay = m_feedbackDelay;
        m_feedbackDelay = target;
        m_feedbackFade = 0.0f;
    }
    // With a rate of zero the oscillator stands at its midpoint, where the Sine and Pitch curve is
    // 1. Pitch mode then holds the constant speed 1/F, the shift that its depth control shows.
    if (m_phaseIncrement.get() == 0.0f)
        m_phase = 0.5f;

    Block b;
    b.inL = in[0] + offset;
    b.inR = in[1] + offset;
    b.outL = out[0] + offset;
    b.outR = out[1] + offset;
    b.frames = frames;
    // Kept because renderLine moves m_write on, while the taps need the position of the block's
    // first frame.
    b.start = m_write;
    if (m_mode.get() == Off) {
        renderLine<false>(b);
        // The unmodulated loop does not advance the depth, so it is brought to its target here and
        // is not out of date when a modulated mode is chosen.
        m_depth.snap();
    } else {
        renderLine<true>(b);
    }
    // Must follow renderLine, which overwrites the output with the dry signal. The taps are added
    // to that, and they read samples written in this same block.
    renderTaps(b);

    // Echoes can outlast the input by far, so the tail count starts again as long as the output
    // still carries sound.
    if ((f & qelPlugin::InputSilent) && !isSilent(out, frames, offset, 2))
        tailCountdown = tailLength;
}

// Produces the dry output and writes one new line sample per frame. Member state is copied to
// locals for the loop and stored back at the end. The template argument settles modulation at
// compile time, outside the per-sample path.
template <bool Modulated>
void FilterTapDelay::renderLine(Block& b)
{
    float* line = m_line.data;
    float* mod = m_modLine.data;
    const int n = m_length;
    const int modLength = m_modLength;
    const float step = smoothingStep;
    float fadeStep = (1.0f - m_feedbackFade) * step;
    // The step shrinks with the distance left, so the fade would only creep towards 1. Ending it
    // here lets renderBlock see a finished fade and accept the next delay.
    if (fadeStep < 1e-6f) {
        m_feedbackFade = 1.0f;
        fadeStep = 0.0f;
    }
    m_dry.begin(step);
    m_feedback.begin(step);
    m_depth.begin(step);
    const float inputStep = m_inputFade.begin(step);
    const float cH = m_highCut;
    const float cL = m_lowCut;
    const int mode = m_mode;
    const float increment = m_phaseIncrement;
    const float pitchA = m_pitchA;
    const float pitchB = m_pitchB;
    const int h = m_headSpacing;
    const float window = float(2 * h);
    const float inverseSpacing = 1.0f / float(h);

    float dry = m_dry.current;
    float fb = m_feedback.current;
    float depth = m_depth.current;
    float g = m_inputFade.gain;
    float pos = m_feedbackFade;
    float phase = m_phase;
    EchoFilter filter = m_filter;
    int w = m_write;
    int wm = m_modWrite;
    // The write index runs downwards, so adding k goes k frames back. One subtraction is enough as
    // long as k is no longer than the line.
    auto at = [n](int base, int k) {
        const int i = base + k;
        return i >= n ? i - n : i;
    };
    // Linear interpolation in the modulation line, `delay` samples back.
    auto modAt = [&](float delay) {
        const int k = int(delay);
        const float frac = delay - float(k);
        int i = wm + k;
        if (i >= modLength)
            i -= modLength;
        return mod[i] + frac * (mod[i + 1] - mod[i]);
    };

    for (int i = 0; i < b.frames; ++i) {
        // Both inputs are read before either output is written, so the input and output buffers
        // may be the same.
        const float inL = b.inL[i];
        const float inR = b.inR[i];
        b.outL[i] = inL * dry;
        b.outR[i] = inR * dry;
        // Read before line[w] is overwritten below. The two reads blend the old and the new
        // feedback delay by pos, so a changed delay fades over instead of clicking.
        const float old = line[at(w, m_previousFeedbackDelay)];
        const float r = old + pos * (line[at(w, m_feedbackDelay)] - old);
        if (!Modulated) {
            // Kept current, so a switch to a modulated mode finds the input.
            mod[wm] = inL + inR;
            const float x = (inL + inR + r * fb) * g;
            line[w] = filter.step(x + k7DenormalGuard, cH, cL) + k7DenormalGuard;
        } else {
            // Input and feedback enter the modulation line together, so a repeat is modulated
            // again on each trip round the loop.
            mod[wm] = g * (fb * r + (inL + inR));
            phase += increment;
            if (phase >= 1.0f) {
                phase -= 1.0f;
                if (mode == SampleAndHold) {
                    m_held = m_nextHeld;
                    // Two random values are kept because the output ramps from one to the other
                    // over the cycle; at the wrap the old goal becomes the new start, which leaves
                    // no step.
                    m_nextHeld = m_random.nextUnipolar();
                }
            }
            // A triangle: 0 at phase 0, 1 at 0.5, and 0.5 again at 0.75. It is used directly as
            // the Square value: the delay then moves at a constant rate that changes sign at the
            // turns, so the read speed alternates between two fixed values.
            const float u = phase > 0.5f ? 2.0f - 2.0f * phase : 2.0f * phase;
            float value;
            switch (mode) {
            case Square: value = u; break;
            case SampleAndHold: value = m_held + (m_nextHeld - m_held) * phase; break;
            // A parabola, 1 at both ends of the cycle and 0 in the middle. Its slope rises
            // linearly, so the read speed follows a ramp.
            case Saw: value = 4.0f * (phase * phase - phase) + 1.0f; break;
            default: value = u * u * (3.0f - 2.0f * u); break; // Sine, Pitch
            }
            float y;
            if (mode == Pitch) {
                // Two heads h apart sweep through the window; the one nearer
                // its middle is heard, with a smooth handover.
                float p = m_pitchPosition + value * pitchB + pitchA;
                if (p < 0.0f)
                    p += window;
                else if (p > window)
                    p -= window;
                m_pitchPosition = p;
                const int k = int(p);
                const float other = k >= h ? p - float(h) : p + float(h);
                const float y1 = modAt(p);
                const float y2 = modAt(other);
                // Distance of p from the middle of the window, 0 at the middle and 1 at the edges.
                // At 44.1 kHz h is 1455: at p = 0 the other head, at 1455, is heard alone, so the
                // jump of p from one edge to the other makes no sound.
                const float rr = std::fabs(p * inverseSpacing - 1.0f);
                y = y1 + rr * rr * (3.0f - 2.0f * rr) * (y2 - y1);
            } else {
                depth += m_depth.increment;
                y = modAt(depth * value);
            }
            // The modulated path stores the inverted band-limited signal.
            const float l1 = filter.h + (y + k7DenormalGuard - filter.h) * cH;
            const float l2 = filter.l + (l1 - filter.l) * cL;
            filter.h = l1;
            filter.l = l2;
            line[w] = l2 - l1 + k7DenormalGuard;
        }
        w = w == 0 ? n - 1 : w - 1;
        if (--wm < 0) {
            wm = modLength - 1;
            // The two newest samples behind the end, for interpolation
            // across the wrap.
            mod[modLength] = mod[0];
            mod[modLength + 1] = mod[1];
        }
        dry += m_dry.increment;
        g += inputStep;
        fb += m_feedback.increment;
        pos += fadeStep;
    }

    m_write = w;
    m_modWrite = wm;
    m_filter = filter;
    m_dry.current = dry;
    m_feedback.current = fb;
    m_depth.current = depth;
    m_inputFade.gain = g;
    m_feedbackFade = std::min(pos, 1.0f);
    m_phase = phase;
}

// The eight taps run side by side, one per lane of two four-float vectors
// (the compiler's vector extension), so that their filter recursions, each
// a chain of dependent steps, overlap instead of following one another.
// One formula covers the filter types: t = x + kLast x last - (band q + low),
// band += s t, low += s band; the output picks low (low-pass), band
// (band-pass), t (high-pass) or x (off) by 0/1 weights per lane.

struct FilterTapDelay::TapLanes
{
    static constexpr int Quads = TapCount / 4;
    // Per lane: read positions (new, old), glides, filter, output weights.
    int start[TapCount];
    int startOld[TapCount];
    K7FloatQuad rest[Quads], dRest[Quads]; // 1 - crossfade position
    K7FloatQuad gain[Quads], dGain[Quads];
    K7FloatQuad pan[Quads], dPan[Quads];
    K7FloatQuad s[Quads], q[Quads], kLast[Quads];
    K7FloatQuad wLow[Quads], wBand[Quads], wHigh[Quads], wOff[Quads];
    K7FloatQuad low[Quads], band[Quads], last[Quads];
    bool moving = false;
};

// Loads tap k into its lane for this block and works out its glides; returns false if the tap
// neither sounds nor is about to. The lane is cleared first, so a silent tap adds zeros, and its
// read positions still get a valid index because the loop reads all lanes regardless.
bool FilterTapDelay::beginTap(Tap& tap, TapLanes& lanes, int k, int start)
{
    const int quad = k / 4;
    const int lane = k % 4;
    auto set = [quad, lane](K7FloatQuad* v, float x) { v[quad][lane] = x; };
    // A silent lane renders nothing: no gain, no filter movement.
    for (K7FloatQuad* v : {lanes.gain, lanes.dGain, lanes.dPan, lanes.s, lanes.dRest, lanes.rest, lanes.wLow,
                             lanes.wBand, lanes.wHigh, lanes.wOff, lanes.low, lanes.band, lanes.last, lanes.kLast,
                             lanes.pan, lanes.q})
        set(v, 0.0f);
    lanes.start[k] = lanes.startOld[k] = start;

    const float targetGain = tap.gain;
    // Magnitudes are added because gains can be negative: +0.5 and -0.5 would cancel in a plain
    // sum and silence a tap in the middle of a polarity change.
    if (std::fabs(targetGain) + std::fabs(tap.currentGain) < 1e-8f) {
        tap.silent = true;
        return false;
    }
    if (tap.silent) {
        // Settings that changed while the tap was silent are taken over at once, as there is
        // nothing to hear gliding.
        resetTap(tap);
        tap.silent = false;
    }
    // A new filter waits until the tap has faded out.
    const int type = tap.type;
    bool fadingOut = false;
    if (type != tap.currentType) {
        if (std::fabs(tap.currentGain) < kFilterTapQuietGain)
            tap.currentType = type;
        else
            fadingOut = true;
    }
    const float q = tap.damping;
    const float s = std::min(m_cutoffMultiplier * tap.coefficient.get(), 1.9f - 0.8f * q);
    // The gain target also evens out the filter's level: less damping means a higher peak, so the
    // factor drops from 1 at q = 1 to 0.24 at q = 0.05. The additional 0.5 for low-pass and
    // band-pass offsets their input, which adds the current and the previous sample and so doubles
    // a steady signal.
    float goal = targetGain;
    if (tap.currentType == Highpass)
        goal *= (0.8f * q + 0.2f) * (1.0f - 0.2f * s * s);
    else if (tap.currentType != Unfiltered)
        goal *= (0.8f * q + 0.2f) * 0.5f;
    if (fadingOut)
        goal = 0.0f;
    const int offset = tap.offset;
    // As with the feedback delay, a new offset waits until the running crossfade has ended; the
    // tap then fades from the position it last reached.
    if (offset != tap.next && tap.position >= 1.0f) {
        tap.previous = tap.next;
        tap.next = offset;
        tap.position = 0.0f;
    }

    // Glides: linear within the block, each snapping below 1e-6.
    const float step = smoothingStep;
    float dPos = (1.0f - tap.position) * step;
    if (dPos < 1e-6f) {
        tap.position = 1.0f;
        dPos = 0.0f;
    }
    float dGain = (goal - tap.currentGain) * step;
    if (std::fabs(dGain) < 1e-6f) {
        tap.currentGain = goal;
        dGain = 0.0f;
    }
    const float panTarget = tap.pan;
    float dPan = (panTarget - tap.currentPan) * step;
    if (std::fabs(dPan) < 1e-6f) {
        tap.currentPan = panTarget;
        dPan = 0.0f;
    }
    // One moving tap makes the loop read the old positions for all lanes; the settled ones have
    // rest 0 and are unaffected.
    lanes.moving = lanes.moving || dPos != 0.0f;

    const int n = m_length;
    lanes.start[k] = start + tap.next >= n ? start + tap.next - n : start + tap.next;
    lanes.startOld[k] = start + tap.previous >= n ? start + tap.previous - n : start + tap.previous;
    set(lanes.rest, 1.0f - tap.position);
    set(lanes.dRest, -dPos);
    set(lanes.gain, tap.currentGain);
    set(lanes.dGain, dGain);
    set(lanes.pan, tap.currentPan);
    set(lanes.dPan, dPan);
    set(lanes.q, q);
    set(lanes.low, tap.low);
    set(lanes.band, tap.band);
    set(lanes.last, tap.lastInput);
    switch (tap.currentType) {
    case Lowpass:
        set(lanes.s, s);
        set(lanes.kLast, 1.0f);
        set(lanes.wLow, 1.0f);
        break;
    case Bandpass:
        set(lanes.s, s);
        set(lanes.kLast, 1.0f);
        set(lanes.wBand, 1.0f);
        break;
    case Highpass:
        set(lanes.s, s);
        set(lanes.wHigh, 1.0f);
        break;
    default: set(lanes.wOff, 1.0f); break;
    }
    return true;
}

// Adds all sounding taps to the output. Vectors and read positions are held in locals during the
// loop, and the results go back into the taps afterwards. The code is written out for two vectors
// of four, so it depends on TapCount being 8.
void FilterTapDelay::renderTaps(const Block& b)
{
    TapLanes lanes;
    bool sounding[TapCount];
    bool any = false;
    for (int k = 0; k < TapCount; ++k) {
        sounding[k] = beginTap(m_taps[k], lanes, k, b.start);
        any = any || sounding[k];
    }
    if (!any)
        return;

    const float* line = m_line.data;
    const int n = m_length;
    int at[TapCount], atOld[TapCount];
    for (int k = 0; k < TapCount; ++k) {
        at[k] = lanes.start[k];
        atOld[k] = lanes.startOld[k];
    }
    K7FloatQuad rest[2] = {lanes.rest[0], lanes.rest[1]};
    K7FloatQuad gain[2] = {lanes.gain[0], lanes.gain[1]};
    K7FloatQuad pan[2] = {lanes.pan[0], lanes.pan[1]};
    K7FloatQuad low[2] = {lanes.low[0], lanes.low[1]};
    K7FloatQuad band[2] = {lanes.band[0], lanes.band[1]};
    K7FloatQuad last[2] = {lanes.last[0], lanes.last[1]};
    const K7FloatQuad one = {1.0f, 1.0f, 1.0f, 1.0f};

    // The line is read backwards from each tap's start; the frames are run
    // in stretches in which no read position wraps.
    for (int i = 0; i < b.frames;) {
        int stretch = b.frames - i;
        for (int k = 0; k < TapCount; ++k) {
            // Reading goes down from at[k] to 0, which makes at[k] + 1 frames: from slot 3 the
            // reads are 3, 2, 1, 0. The inner loop can then index without a wrap test.
            stretch = std::min(stretch, at[k] + 1);
            if (lanes.moving)
                stretch = std::min(stretch, atOld[k] + 1);
        }
        const float* p[TapCount];
        const float* pOld[TapCount];
        for (int k = 0; k < TapCount; ++k) {
            p[k] = line + at[k];
            pOld[k] = line + atOld[k];
        }
        for (int j = 0; j < stretch; ++j) {
            K7FloatQuad x[2] = {{p[0][-j], p[1][-j], p[2][-j], p[3][-j]}, {p[4][-j], p[5][-j], p[6][-j], p[7][-j]}};
            K7FloatQuad sumL = {0.0f, 0.0f, 0.0f, 0.0f};
            K7FloatQuad sumR = sumL;
            if (lanes.moving) {
                const K7FloatQuad old[2] = {{pOld[0][-j], pOld[1][-j], pOld[2][-j], pOld[3][-j]},
                                              {pOld[4][-j], pOld[5][-j], pOld[6][-j], pOld[7][-j]}};
                // x becomes a blend of the new and the old position; rest falls towards 0 as the
                // new one takes over.
                for (int h = 0; h < 2; ++h) {
                    x[h] += rest[h] * (old[h] - x[h]);
                    rest[h] += lanes.dRest[h];
                }
            }
            for (int h = 0; h < 2; ++h) {
                gain[h] += lanes.dGain[h];
                pan[h] += lanes.dPan[h];
                // The order matters: t uses low and band from the previous frame, band then takes
                // t, and low takes the band just updated. last is stored after t has used it.
                const K7FloatQuad t = x[h] + lanes.kLast[h] * last[h] - (band[h] * lanes.q[h] + low[h]);
                band[h] += lanes.s[h] * t;
                low[h] += lanes.s[h] * band[h];
                last[h] = x[h];
                const K7FloatQuad y
                    = lanes.wLow[h] * low[h] + lanes.wBand[h] * band[h] + lanes.wHigh[h] * t + lanes.wOff[h] * x[h];
                const K7FloatQuad v = y * gain[h];
                // A linear pan: at 0 the tap is on the left alone, at 1 on the right alone.
                sumL += v * (one - pan[h]);
                sumR += v * pan[h];
            }
            b.outL[i + j] += (sumL[0] + sumL[1]) + (sumL[2] + sumL[3]);
            b.outR[i + j] += (sumR[0] + sumR[1]) + (sumR[2] + sumR[3]);
        }
        for (int k = 0; k < TapCount; ++k) {
            // After a stretch that used up its slots the index is -1 and moves to the last slot, n
            // - 1.
            at[k] -= stretch;
            if (at[k] < 0)
                at[k] += n;
            atOld[k] -= stretch;
            if (atOld[k] < 0)
                atOld[k] += n;
        }
        i += stretch;
    }

    for (int k = 0; k < TapCount; ++k) {
        // A silent tap's lane holds zeros, not its state; storing them would overwrite its pan and
        // filter memory.
        if (!sounding[k])
            continue;
        Tap& tap = m_taps[k];
        const int h = k / 4;
        const int lane = k % 4;
        tap.low = low[h][lane];
        tap.band = band[h][lane];
        tap.lastInput = last[h][lane];
        tap.currentGain = gain[h][lane];
        tap.currentPan = pan[h][lane];
        // rest may end slightly below zero through rounding, so the position is limited to 1, the
        // value that marks a finished crossfade.
        tap.position = std::min(1.0f - rest[h][lane], 1.0f);
    }
}
