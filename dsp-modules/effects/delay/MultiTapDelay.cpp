/*
 * Turns the input into a filtered mono sum, keeps it in two ring lines and lets five taps read it
 * back with their own delay, level and pan. setParameter stores a value and apply turns it into
 * targets, which the audio side glides to. For each block renderBlock first has renderLine write
 * the lines, the dry signal and the feedback, and then has renderTaps add the taps on top; the
 * taps need that order because they read frames of the same block. Tap delays are shares of one
 * base delay, so a change of base, sync or tempo moves the taps and the feedback route together.
 * The surround variant runs the same code through a different Layout of parameter indices, presets
 * and channels.
 */
#include "delay/MultiTapDelay.h"

#include "K7Engine/ParameterDescriptor.h"

#include <algorithm>
#include <cmath>

namespace {

const qvParameterTypeString multiTapSourceType("Tap 1|Tap 2|Tap 3|Tap 4|Tap 5");
// One entry longer than the source list: step 0 is the input itself, so applyTo takes one off the
// step to get the tap number.
const qvParameterTypeString multiTapTargetType("Input|Tap 1|Tap 2|Tap 3|Tap 4|Tap 5");
// The names follow the order of the rows in kMultiTapPresets, because getData uses the step of
// this type as the row number. A name added, removed or moved here needs the same change there.
const qvParameterTypeString multiTapPresetType("Init|One Tap|Ping Pong|Shuffle|L-C-R|Four Taps|Four-And Pan|Four Swing Pan|Four Autopan|Five Fade|Checkin' It Out|House Pattern|Gallop Cloud|Three Fast|Three Slow|Three Early|Three Swung");
const qvParameterTypeString multiTapSurroundPresetType("Init|One Tap|Ping-Pong|Shuffle|L-C-R|Four Taps");
// Stands in the static rows of the delay parameters, which every instance
// replaces by rows pointing at its own qvParameterTypeDelay objects.
const qvParameterTypeFloat multiTapDelayPlaceholderType(0.0f, 4.0f, "s", nullptr);

// The tap values match the first row of kMultiTapPresets (tap 2 at 0.375, tap 3 at 0.625 with pan
// 0). The taps' rows must stay contiguous, in the order on, delay, level, pan, and end right
// before Preset, because the index arithmetic finds a tap by dividing by the stride.
const ParameterDescriptor kMultiTapRows[] = {
    {0, "Sync", 0, 1.0f, "Sync", &delayOnOffType, nullptr, 0},
    {1, "Delay", 0, 0.5f, "Delay", &multiTapDelayPlaceholderType, nullptr, 0},
    {2, "Feedback", 0, 0.5f, "Feedback", &delayPercentType, nullptr, 0},
    {3, "From", 0, 1.0f, "From", &multiTapSourceType, nullptr, 0},
    {4, "To", 0, 0.0f, "To", &multiTapTargetType, nullptr, 0},
    {5, "LowCut", 0, 0.0f, "Low Cut", &delayLowCut1kType, nullptr, 0},
    {6, "HighCut", 0, 1.0f, "High Cut", &delayHighCut20kType, nullptr, 0},
    {7, "Mix", 0, 0.25f, "Mix", &delayPercentType, nullptr, 0},
    {8, "Tap1", 0, 1.0f, "Tap 1", &delayOnOffType, nullptr, 0},
    {9, "Tap1Delay", 0, 0.25f, "Tap 1 Delay", &multiTapDelayPlaceholderType, nullptr, 0},
    {10, "Tap1Level", 0, 1.0f, "Tap 1 Level", &delayLevel0dBType, nullptr, 0},
    {11, "Tap1Pan", 0, 0.5f, "Tap 1 Pan", &delayPanType, nullptr, 0},
    {12, "Tap2", 0, 1.0f, "Tap 2", &delayOnOffType, nullptr, 0},
    {13, "Tap2Delay", 0, 0.375f, "Tap 2 Delay", &multiTapDelayPlaceholderType, nullptr, 0},
    {14, "Tap2Level", 0, 1.0f, "Tap 2 Level", &delayLevel0dBType, nullptr, 0},
    {15, "Tap2Pan", 0, 0.5f, "Tap 2 Pan", &delayPanType, nullptr, 0},
    {16, "Tap3", 0, 1.0f, "Tap 3", &delayOnOffType, nullptr, 0},
    {17, "Tap3Delay", 0, 0.625f, "Tap 3 Delay", &multiTapDelayPlaceholderType, nullptr, 0},
    {18, "Tap3Level", 0, 1.0f, "Tap 3 Level", &delayLevel0dBType, nullptr, 0},
    {19, "Tap3Pan", 0, 0.0f, "Tap 3 Pan", &delayPanType, nullptr, 0},
    {20, "Tap4", 0, 1.0f, "Tap 4", &delayOnOffType, nullptr, 0},
    {21, "Tap4Delay", 0, 0.75f, "Tap 4 Delay", &multiTapDelayPlaceholderType, nullptr, 0},
    {22, "Tap4Level", 0, 1.0f, "Tap 4 Level", &delayLevel0dBType, nullptr, 0},
    {23, "Tap4Pan", 0, 1.0f, "Tap 4 Pan", &delayPanType, nullptr, 0},
    {24, "Tap5", 0, 1.0f, "Tap 5", &delayOnOffType, nullptr, 0},
    {25, "Tap5Delay", 0, 1.0f, "Tap 5 Delay", &multiTapDelayPlaceholderType, nullptr, 0},
    {26, "Tap5Level", 0, 1.0f, "Tap 5 Level", &delayLevel0dBType, nullptr, 0},
    {27, "Tap5Pan", 0, 0.5f, "Tap 5 Pan", &delayPanType, nullptr, 0},
    {28, "Preset", 0, 0.0f, "Preset", &multiTapPresetType, nullptr, 0},
};
static_assert(sizeof(kMultiTapRows) / sizeof(kMultiTapRows[0]) == MultiTapDelay::ParameterCount,
              "one row per parameter");

// Rows 0 to 6 match the stereo table, so apply can switch on the same constants for both. From row
// 7 the tables differ: CentreOutput pushes Mix to 8 and the taps to 9, and each tap gains a Rear
// row. Code that touches those must go through m_layout.
const ParameterDescriptor kMultiTapSurroundRows[] = {
    {0, "Sync", 0, 1.0f, "Sync", &delayOnOffType, nullptr, 0},
    {1, "Delay", 0, 0.5f, "Delay", &multiTapDelayPlaceholderType, nullptr, 0},
    {2, "Feedback", 0, 0.5f, "Feedback", &delayPercentType, nullptr, 0},
    {3, "From", 0, 1.0f, "From", &multiTapSourceType, nullptr, 0},
    {4, "To", 0, 0.0f, "To", &multiTapTargetType, nullptr, 0},
    {5, "LowCut", 0, 0.0f, "Low Cut", &delayLowCut1kType, nullptr, 0},
    {6, "HighCut", 0, 1.0f, "High Cut", &delayHighCut20kType, nullptr, 0},
    {7, "CentreOutput", 0, 0.0f, "Center Output", &delayPercentType, nullptr, 0},
    {8, "Mix", 0, 0.25f, "Mix", &delayPercentType, nullptr, 0},
    {9, "Tap1", 0, 1.0f, "Tap 1", &delayOnOffType, nullptr, 0},
    {10, "Tap1Delay", 0, 0.25f, "Tap 1 Delay", &multiTapDelayPlaceholderType, nullptr, 0},
    {11, "Tap1Level", 0, 1.0f, "Tap 1 Level", &delayLevel0dBType, nullptr, 0},
    {12, "Tap1Pan", 0, 0.5f, "Tap 1 Pan", &delayPanType, nullptr, 0},
    {13, "Tap1Rear", 0, 0.0f, "Tap 1 Rear", &delayPercentType, nullptr, 0},
    {14, "Tap2", 0, 1.0f, "Tap 2", &delayOnOffType, nullptr, 0},
    {15, "Tap2Delay", 0, 0.375f, "Tap 2 Delay", &multiTapDelayPlaceholderType, nullptr, 0},
    {16, "Tap2Level", 0, 1.0f, "Tap 2 Level", &delayLevel0dBType, nullptr, 0},
    {17, "Tap2Pan", 0, 0.5f, "Tap 2 Pan", &delayPanType, nullptr, 0},
    {18, "Tap2Rear", 0, 0.0f, "Tap 2 Rear", &delayPercentType, nullptr, 0},
    {19, "Tap3", 0, 1.0f, "Tap 3", &delayOnOffType, nullptr, 0},
    {20, "Tap3Delay", 0, 0.625f, "Tap 3 Delay", &multiTapDelayPlaceholderType, nullptr, 0},
    {21, "Tap3Level", 0, 1.0f, "Tap 3 Level", &delayLevel0dBType, nullptr, 0},
    {22, "Tap3Pan", 0, 0.0f, "Tap 3 Pan", &delayPanType, nullptr, 0},
    {23, "Tap3Rear", 0, 0.0f, "Tap 3 Rear", &delayPercentType, nullptr, 0},
    {24, "Tap4", 0, 1.0f, "Tap 4", &delayOnOffType, nullptr, 0},
    {25, "Tap4Delay", 0, 0.75f, "Tap 4 Delay", &multiTapDelayPlaceholderType, nullptr, 0},
    {26, "Tap4Level", 0, 1.0f, "Tap 4 Level", &delayLevel0dBType, nullptr, 0},
    {27, "Tap4Pan", 0, 1.0f, "Tap 4 Pan", &delayPanType, nullptr, 0},
    {28, "Tap4Rear", 0, 0.0f, "Tap 4 Rear", &delayPercentType, nullptr, 0},
    {29, "Tap5", 0, 1.0f, "Tap 5", &delayOnOffType, nullptr, 0},
    {30, "Tap5Delay", 0, 1.0f, "Tap 5 Delay", &multiTapDelayPlaceholderType, nullptr, 0},
    {31, "Tap5Level", 0, 1.0f, "Tap 5 Level", &delayLevel0dBType, nullptr, 0},
    {32, "Tap5Pan", 0, 0.5f, "Tap 5 Pan", &delayPanType, nullptr, 0},
    {33, "Tap5Rear", 0, 0.0f, "Tap 5 Rear", &delayPercentType, nullptr, 0},
    {34, "Preset", 0, 0.0f, "Preset", &multiTapSurroundPresetType, nullptr, 0},
};
static_assert(sizeof(kMultiTapSurroundRows) / sizeof(kMultiTapSurroundRows[0]) == MultiTapSurround::ParameterCount,
              "one row per parameter");

// Factory tap settings: the normalised values of the tap parameters, per
// tap on, delay, level, pan (and rear in the surround rows), as stored.
constexpr int kMultiTapPresetCount = 17;
// One row is five taps of four values, 20 floats, the distance from the first tap parameter to
// Preset (28 - 8). A delay is a share of the base: the third row puts tap 1 at half the base on
// the left and tap 2 at the full base on the right.
const float kMultiTapPresets[kMultiTapPresetCount][20] = {
    {1, 0.25f, 1, 0.5f, 1, 0.375f, 1, 0.5f, 1, 0.625f, 1, 0, 1, 0.75f, 1, 1, 1, 1, 1, 0.5f},
    {1, 1, 1, 0.5f, 0, 1, 1, 0.5f, 0, 1, 1, 0.5f, 0, 1, 1, 0.5f, 0, 1, 1, 0.5f},
    {1, 0.5f, 1, 0, 1, 1, 1, 1, 0, 1, 1, 0.5f, 0, 1, 1, 0.5f, 0, 1, 1, 0.5f},
    {1, 0.667f, 1, 0.5f, 1, 1, 1, 0.5f, 0, 1, 1, 0.5f, 0, 1, 1, 0.5f, 0, 1, 1, 0.5f},
    {1, 0.333f, 1, 0, 1, 0.667f, 1, 0.5f, 1, 1, 1, 1, 0, 1, 1, 0.5f, 0, 1, 1, 0.5f},
    {1, 0.25f, 1, 0.5f, 1, 0.5f, 1, 0.5f, 1, 0.75f, 1, 0.5f, 1, 1, 1, 0.5f, 0, 1, 1, 0.5f},
    {1, 0.25f, 0.7f, 0.5f, 1, 0.5f, 1, 0, 1, 0.75f, 1, 0.3f, 1, 0.875f, 1, 0.7f, 1, 1, 1, 1},
    {1, 0.313f, 0.7f, 0.5f, 1, 0.5f, 1, 0, 1, 0.666f, 1, 0.3f, 1, 0.813f, 0.7f, 0.7f, 1, 1, 1, 1},
    {1, 0.25f, 1, 0, 1, 0.5f, 1, 0.5f, 1, 0.75f, 1, 1, 0, 1, 1, 0.5f, 1, 1, 1, 0.5f},
    {1, 0.125f, 1, 1, 1, 0.25f, 1, 1, 1, 0.375f, 0.7f, 0.7f, 1, 0.5f, 0.7f, 0.3f, 1, 1, 1, 0.5f},
    {1, 0.125f, 0.7f, 1, 1, 0.25f, 0.7f, 1, 1, 0.375f, 1, 0.5f, 1, 0.75f, 0.7f, 1, 1, 1, 0.7f, 0},
    {1, 0.25f, 0.7f, 0.5f, 1, 0.5f, 1, 0.7f, 1, 0.625f, 0.7f, 0.5f, 1, 0.875f, 1, 0.3f, 1, 1, 1, 1},
    {1, 0.438f, 0.7f, 0.5f, 1, 0.6f, 1, 0.7f, 1, 0.775f, 1, 0, 1, 0.888f, 0.7f, 1, 1, 1, 1, 0.2f},
    {1, 0.125f, 1, 1, 1, 0.25f, 1, 1, 0, 0.75f, 1, 0.5f, 0, 1, 1, 0.5f, 1, 1, 1, 0.5f},
    {1, 0.25f, 1, 1, 1, 0.5f, 1, 1, 0, 0.75f, 1, 0.5f, 0, 1, 1, 0.5f, 1, 1, 1, 0.5f},
    {1, 0.25f, 1, 1, 1, 0.75f, 1, 1, 0, 0.75f, 1, 0.5f, 0, 1, 1, 0.5f, 1, 1, 1, 0.5f},
    {1, 0.313f, 1, 1, 1, 0.813f, 1, 1, 0, 0.75f, 1, 0.5f, 0, 1, 1, 0.5f, 1, 1, 1, 0.5f},
};
constexpr int kMultiTapSurroundPresetCount = 6;
// The Four Taps row holds a pan of 1.1 for tap 2; setParameter limits it
// to 1 when a host applies it.
const float kMultiTapSurroundPresets[kMultiTapSurroundPresetCount][25] = {
    {1, 0.25f, 1, 0.5f, 0.5f, 1, 0.375f, 1, 0.5f, 0.5f, 1, 0.625f, 1, 0, 0.5f, 1, 0.75f, 1, 1, 0.5f, 1, 1, 1, 0.5f, 0.5f},
    {1, 1, 1, 0.5f, 0.5f, 0, 1, 1, 0.5f, 0.5f, 0, 1, 1, 0.5f, 0.5f, 0, 1, 1, 0.5f, 0.5f, 0, 1, 1, 0.5f, 0.5f},
    {1, 0.5f, 1, 0, 0.5f, 1, 1, 1, 1, 0.5f, 0, 1, 1, 0.5f, 0.5f, 0, 1, 1, 0.5f, 0.5f, 0, 1, 1, 0.5f, 0.5f},
    {1, 0.667f, 1, 0.5f, 0.5f, 1, 1, 1, 0.5f, 0.5f, 0, 1, 1, 0.5f, 0.5f, 0, 1, 1, 0.5f, 0.5f, 0, 1, 1, 0.5f, 0.5f},
    {1, 0.25f, 1, 0, 0, 1, 0.5f, 1, 0.5f, 0, 1, 0.75f, 1, 1, 0, 0, 1, 1, 0.5f, 0.5f, 0, 1, 1, 0.5f, 0.5f},
    {1, 0.25f, 1, 0, 0, 1, 0.5f, 1, 1.1f, 0, 1, 0.75f, 1, 0, 1, 1, 1, 1, 1, 1, 0, 1, 1, 0.5f, 0.5f},
};

// Any non-null answer to the yes/no getData questions.
const int kMultiTapYes = 1;

// Sets the size of the ring and also the longest base delay, so the two cannot drift apart.
constexpr float kMultiTapLineSeconds = 4.0f;
// The smallest base delay, as a share of its range.
constexpr float kMultiTapShortestBase = 0.01f;
// Sixteenths in one base delay when synced: v = 1 is four beats.
constexpr double kMultiTapBeatsPerBase = 4.0;
// Below one, so that the feedback factor itself cannot sustain or build up the loop at full
// Feedback.
constexpr float kMultiTapMostFeedback = 0.99f;
// Taps at full Mix: 2v - v^2 scaled so five taps at centre stay near unity.
constexpr float kMultiTapWetScale = 0.6675f;
// The pan law's lift in the middle: 0.7071 of the gain on each side at
// centre (2 x 0.25 x 0.82843 + 0.5 = 0.9142 ... = 0.7071 / 0.7735).
constexpr float kMultiTapPanLift = 0.82843f;

} // namespace

// What one render call hands from renderBlock to renderLine and renderTaps. The start is kept here
// because renderLine has already moved m_write past the block by the time the taps read.
struct MultiTapDelay::Block
{
    float** in;
    float** out;
    // Index of the first frame within the in and out buffers; the ring positions do not depend on
    // it.
    int offset;
    int frames;
    int channels;    // buffers the stream has, up to the module's own
    int dryChannels; // channels summed in and scaled by the dry gain
    int start;       // write position of the block's first frame
};

// The -1 stands where the surround layout names its centre parameter. It equals no valid index, so
// the centre branch in apply is never taken here.
MultiTapDelay::MultiTapDelay(qel::INode* parent, qvStreamInfo* streamInfo)
    : MultiTapDelay(parent, streamInfo,
                    Layout{kMultiTapRows, ParameterCount, ParameterCount - 1, Mix, -1, FirstTap, TapStride, Preset,
                           &multiTapPresetType, &kMultiTapPresets[0][0], kMultiTapPresetCount, PresetRowId, LoopId,
                           FitsId, 2})
{
}

// The delay types refer to this instance, so they cannot sit in the shared static rows. Copies of
// those rows are pointed at them instead, and must not outlive the types this object owns. The
// parameters are set up before prepare, which applies the stored value of each one.
MultiTapDelay::MultiTapDelay(qel::INode* parent, qvStreamInfo* streamInfo, const Layout& layout)
    : K7Effect(parent, streamInfo, K7EffectChannels::Layout), m_layout(layout)
{
    m_baseType.reset(new qvParameterTypeDelay(*this, qvParameterTypeDelay::Role::Base, Sync, Delay));
    m_tapType.reset(new qvParameterTypeDelay(*this, qvParameterTypeDelay::Role::Tap, Sync, Delay));
    m_delayRows[0] = layout.rows[Delay];
    m_delayRows[0].type = m_baseType.get();
    for (int t = 0; t < TapCount; ++t) {
        m_delayRows[1 + t] = layout.rows[tapIndex(t, TapDelay)];
        m_delayRows[1 + t].type = m_tapType.get();
    }
    initParameters(layout.rows, layout.automatable, layout.count);
    MultiTapDelay::prepare(streamInfo);
}

MultiTapDelay::~MultiTapDelay() = default;

// Answers the base delay and the tap delays from the instance's own rows, and leaves the others to
// the base class. In the stereo layout index 13 gives t = 5; 5 % 4 is the delay slot and 5 / 4 =
// 1, so the result is m_delayRows[2], tap 2.
const ParameterDescriptor* MultiTapDelay::getParameterDescriptor(int index) const
{
    if (index == Delay)
        return &m_delayRows[0];
    const int t = index - m_layout.firstTap;
    if (t >= 0 && index < m_layout.presetIndex && t % m_layout.tapStride == TapDelay)
        return &m_delayRows[1 + t / m_layout.tapStride];
    return qvDSP::getParameterDescriptor(index);
}

// Sizes the lines, derives every target from the stored parameters and jumps to them, so that
// playback does not open with glides from old settings.
bool MultiTapDelay::prepare(qvStreamInfo* info)
{
    K7Effect::prepare(info);
    m_fadeStep = smoothingStep;
    const int block = info ? std::max(0, info->getBlockSize()) : 0;
    // The extra block is needed because the taps read after the whole block is written. By then
    // the newest frames have taken the oldest cells, and a 4 s delay must still find its first
    // frame. At 48000 Hz with blocks of 512 this is 192512 cells.
    const int n = block + int(kMultiTapLineSeconds * sampleRate);
    m_lineA.resize(n, 0);
    m_lineB.resize(n, 0);
    // If either line could not be allocated the length is 0, and renderBlock then returns before
    // touching a line.
    m_length = m_lineA.data && m_lineB.data ? n : 0;
    tailLength = m_length;
    m_write = 0;
    m_inputFilter.clear();
    m_feedbackFilter.clear();
    // The order of the indices does not matter for the result: the base delay and Mix each
    // re-apply the taps that depend on them, so the last pass over a tap sees final values.
    for (int i = 0; i < m_layout.count; ++i)
        apply(i);
    snapAll();
    // Must follow snapAll, which sets this gain to 1. Starting from 0 fades the input in.
    m_inputFade.gain = 0.0f;
    m_snapped.store(false, std::memory_order_relaxed);
    return true;
}

// Puts the feedback route, the ramps and the tap gains on their targets without a glide. Used
// where a jump cannot be heard: in prepare and at the start of a silent stretch.
void MultiTapDelay::snapAll()
{
    m_fade = 0.0f;
    m_from = m_newFrom = m_targetFrom;
    m_to = m_newTo = m_targetTo;
    m_feedback.snap();
    m_dry.snap();
    m_inputFade.gain = 1.0f;
    for (Tap& tap : m_taps) {
        // Taking the offset with acquire pairs with the release in applyTap, so the gains written
        // before it are visible in the copy below. The -1 left behind means that nothing is
        // waiting.
        const int pending = tap.pending.exchange(-1, std::memory_order_acquire);
        if (pending >= 0)
            tap.offset = tap.next = pending;
        tap.position = 0.0f;
        tap.crossfading = false;
        for (int g = 0; g < GainCount; ++g)
            tap.current[g] = tap.end[g] = tap.target[g];
    }
}

void MultiTapDelay::setParameter(int index, float value)
{
    // A NaN fails the comparison with itself and leaves the stored step as it was. Returning early
    // skips no work, since apply does nothing for the preset index.
    if (index == m_layout.presetIndex && m_layout.channels > 2) {
        // The surround module keeps its preset step without a notice.
        if (value == value)
            storeValue(index, std::max(0.0f, std::min(1.0f, value)));
        return;
    }
    // The base stores the value limited to 0 ... 1, so a preset row's
    // stray value (a pan of 1.1) is applied as 1.
    qvDSP::setParameter(index, value);
    // apply reads the parameter back by index, so an index outside the table must stop here.
    if (!isValidIndex(index))
        return;
    apply(index);
    // Cleared after the targets are written, so that a silent block which sees the flag down also
    // sees them and snaps to them.
    m_snapped.store(false, std::memory_order_release);
    // The dependent values themselves have not changed. They are announced again because what a
    // delay value stands for depends on Sync and, for the taps, on the base.
    if (index == Sync) {
        notify(qvObserver::ParameterChanged, Delay, getParameter(Delay));
    } else if (index == Delay) {
        for (int t = 0; t < TapCount; ++t)
            notify(qvObserver::ParameterChanged, tapIndex(t, TapDelay), getParameter(tapIndex(t, TapDelay)));
    }
}

// Tempo enters the delay through the synced base alone; a free base is computed from the sample
// rate.
void MultiTapDelay::streamInfoChanged(int, double)
{
    if (m_sync.get())
        applyBase();
}

// Turns one stored parameter into the targets the audio side reads. It takes the value from
// storage rather than from an argument, so prepare and setParameter share it.
void MultiTapDelay::apply(int index)
{
    const float v = getParameter(index);
    // Tested ahead of the switch because the index of Mix differs between the layouts: 7 is Mix in
    // stereo but CentreOutput in surround.
    if (index == m_layout.mixIndex) {
        // The dry gain falls slowly at first while the taps rise quickly. At 0.25 dry is 0.9375
        // and wet is 0.4375 x 0.6675 = 0.292; at 0.5 they are 0.75 and about 0.5. The wet part is
        // folded into the tap gains, hence the loop.
        m_dry.target = 1.0f - v * v;
        m_wet = (2.0f * v - v * v) * kMultiTapWetScale;
        for (int t = 0; t < TapCount; ++t)
            applyTap(t);
        return;
    }
    if (index == m_layout.centreIndex) {
        // Stored and the pans re-applied; no tap sends to the centre.
        for (int t = 0; t < TapCount; ++t)
            applyTap(t);
        return;
    }
    switch (index) {
    case Sync:
        m_sync = v >= 0.5f;
        applyBase();
        return;
    case Delay: applyBase(); return;
    case Feedback: m_feedback.target = kMultiTapMostFeedback * v; return;
    case From: applyFrom(); return;
    case To: applyTo(); return;
    case LowCut: m_lowCut = k7ShapeParameter(delayLowCut1kType.toValue(v) * sampleRateReciprocal); return;
    // Near the top of its range the control jumps to a coefficient of 1 instead of following the
    // frequency curve.
    case HighCut:
        m_highCut = v > kEchoHighCutOpenAbove ? 1.0f
                                              : k7ShapeParameter(delayHighCut20kType.toValue(v) * sampleRateReciprocal);
        return;
    default: break;
    }
    // From here t counts parameters from the first tap, not taps. Preset sits behind the last tap
    // and ends here without effect.
    const int t = index - m_layout.firstTap;
    if (t < 0 || index >= m_layout.presetIndex)
        return;
    // From and To name a tap, not a time, so a tap that moves may carry an end of the feedback
    // route with it.
    if (t % m_layout.tapStride == TapDelay) {
        applyFrom();
        applyTo();
    }
    applyTap(t / m_layout.tapStride);
}

// Computes the base delay in frames and refreshes everything derived from it. Free: the square of
// the value times 4 s, so 0.5 is 1 s. Synced: the value times four beats, so 0.5 at 120 BPM and
// 48000 Hz is 48000 frames.
void MultiTapDelay::applyBase()
{
    // Keeps the base above zero when the control is at 0. Free, the minimum is 0.01 x 0.01 x 4 s =
    // 0.4 ms; synced, it is 0.04 beats.
    const float a = std::max(getParameter(Delay), kMultiTapShortestBase);
    const double longest = double(kMultiTapLineSeconds) * double(sampleRate);
    bool fits = true;
    double t;
    if (m_sync.get()) {
        const double samplesPerBeat = m_streamInfo ? m_streamInfo->getSamplesPerBeat() : 0.0;
        t = double(a) * samplesPerBeat * kMultiTapBeatsPerBase;
        // An infinite length has to be caught before the loop below, since halving would never
        // bring it down.
        if (!std::isfinite(t) || t < 0.0)
            t = longest;
        // Halving keeps a delay that is too long in step with the beat, where a plain limit would
        // not. At 50 BPM and 48000 Hz four beats are 230400 frames, more than the 192000 allowed,
        // so 115200 is used and m_fits turns false.
        while (longest > 0.0 && t > longest) {
            t *= 0.5;
            fits = false;
        }
    } else {
        t = double(a) * double(a) * longest;
    }
    m_base = float(t);
    m_fits = fits;
    for (int tap = 0; tap < TapCount; ++tap) {
        applyFrom();
        applyTo();
        applyTap(tap);
    }
}

// The tap's share of the base, cut to whole frames: 0.375 of 48000 is 18000. Shares stay within 0
// to 1 and the base within the line's 4 s, which is what lets the render code wrap an index with a
// single subtraction.
int MultiTapDelay::tapDelayOffset(int tap) const
{
    return int(getParameter(tapIndex(tap, TapDelay)) * m_base.get());
}

void MultiTapDelay::applyFrom()
{
    m_targetFrom = tapDelayOffset(multiTapSourceType.toStep(getParameter(From)));
}

// An offset of 0 is the cell being written in the current frame, so the feedback joins the input
// there.
void MultiTapDelay::applyTo()
{
    const int s = multiTapTargetType.toStep(getParameter(To));
    m_targetTo = s == 0 ? 0 : tapDelayOffset(s - 1);
}

// Folds on/off, Mix, level, pan and rear into four gains and publishes them with the offset. A tap
// that is off gets gain 0 instead of being dropped, so it fades out in renderTaps.
void MultiTapDelay::applyTap(int t)
{
    Tap& tap = m_taps[t];
    float g = getParameter(tapIndex(t, TapOn)) >= 0.5f ? m_wet.get() : 0.0f;
    const float level = getParameter(tapIndex(t, TapLevel));
    g *= level * level;
    const float p = getParameter(tapIndex(t, TapPan));
    // The lift is zero at both ends, so a hard pan leaves the other side silent. At 0.3 it is
    // 0.174, which gives 0.874 left and 0.474 right, and the summed power stays close to one.
    const float c = (p - p * p) * kMultiTapPanLift;
    const float left = g * (1.0f - p + c);
    const float right = g * (p + c);
    const float rear = m_layout.channels > 2 ? getParameter(tapIndex(t, TapRear)) : 0.0f;
    // Rear divides each side linearly: front and rear gains add up to the side's gain. Without
    // rear outputs the share is 0 and the front keeps it whole.
    tap.target[FrontLeft] = left * (1.0f - rear);
    tap.target[FrontRight] = right * (1.0f - rear);
    tap.target[RearLeft] = left * rear;
    tap.target[RearRight] = right * rear;
    // Published after the gains it goes with.
    tap.pending.store(tapDelayOffset(t), std::memory_order_release);
}

const void* MultiTapDelay::getData(int id, int& length)
{
    // Floats in one preset row, taken from the parameter layout: 20 in stereo, 25 in surround. The
    // preset tables must have exactly this width.
    const int rowFloats = m_layout.presetIndex - m_layout.firstTap;
    if (id == m_layout.presetRowId) {
        // The step is limited to the table below, so the pointer stays on a row. It points into
        // static data, and the length is in bytes, 80 or 100.
        const int step = m_layout.presetType->toStep(getParameter(m_layout.presetIndex));
        length = int(sizeof(float)) * rowFloats;
        return m_layout.presets + std::max(0, std::min(m_layout.presetCount - 1, step)) * rowFloats;
    }
    if (id == m_layout.loopId || id == m_layout.fitsId) {
        // Feedback recirculates only when it is read later than it is put back. With From equal to
        // To or nearer than it, the returned signal has already passed the read point, so the
        // answer is no.
        const bool yes = id == m_layout.loopId ? m_targetFrom.get() > m_targetTo.get() : m_fits.get();
        length = yes ? int(sizeof(kMultiTapYes)) : 0;
        return yes ? &kMultiTapYes : nullptr;
    }
    return K7Effect::getData(id, length);
}

void MultiTapDelay::renderBlock(float** in, float** out, int frames, unsigned& f, int offset)
{
    if (m_length == 0)
        return;
    // The stream's channels, never more than the caller has buffers for.
    int channels = 2;
    // At least two channels and at most the module's own, narrowed to what the stream has on both
    // sides.
    if (m_layout.channels > 2 && m_streamInfo)
        channels = std::max(2, std::min({m_layout.channels, m_streamInfo->getInputChannels(),
                                         m_streamInfo->getOutputChannels()}));
    for (int c = 0; c < channels; ++c) {
        if (!in[c] || !out[c])
            return;
    }
    // The exchange lets the first silent block snap and the following ones skip it, until a
    // sounding block or a new setting lowers the flag again.
    if (k7BeginEffectBlock(*this, f, frames) == K7EffectBlock::Silent) {
        if (!m_snapped.exchange(true, std::memory_order_acq_rel))
            snapAll();
        return;
    }
    m_snapped.store(false, std::memory_order_relaxed);

    // The last term keeps an unfinished fade running even when the targets return to the old route
    // midway. Steady blocks use the variant without the second read and write.
    const bool fading = m_targetFrom.get() != m_from || m_targetTo.get() != m_to || m_fade > 0.0f;
    Block b;
    b.in = in;
    b.out = out;
    b.offset = offset;
    b.frames = frames;
    b.channels = channels;
    b.dryChannels = 2;
    if (channels > 2 && (fading || (f & (qelPlugin::Layout4 | qelPlugin::Layout5))))
        b.dryChannels = channels;
    b.start = m_write;
    if (fading)
        renderLine<true>(b);
    else
        renderLine<false>(b);
    renderTaps(b);

    if (m_layout.channels > 2)
        f |= qelPlugin::Layout4 | qelPlugin::Layout5;
    // While the output still sounds after the input has stopped, the countdown starts again from a
    // full line length, because feedback can ring far longer than one pass.
    if ((f & qelPlugin::InputSilent) && !isSilent(out, frames, offset, channels))
        tailCountdown = tailLength;
}

// Writes one block to the lines, replaces the output with the scaled dry signal and runs the
// feedback. The head moves downwards, so the frame from k frames ago lies k cells above it.
template <bool Fading>
void MultiTapDelay::renderLine(Block& b)
{
    float* a = m_lineA.data;
    float* lineB = m_lineB.data;
    const int n = m_length;
    const float cH = m_highCut;
    const float cL = m_lowCut;
    m_feedback.begin(smoothingStep);
    m_dry.begin(smoothingStep);
    const float fadeStep = m_inputFade.begin(smoothingStep);
    float fb = m_feedback.current;
    float dry = m_dry.current;
    float g = m_inputFade.gain;
    float p = m_fade;
    float s = 0.0f;
    if (Fading) {
        // The new route is taken over only when a fade begins. Changes during a fade wait for it
        // to end, and the next block then finds the targets different and starts another.
        if (p == 0.0f) {
            m_newFrom = m_targetFrom;
            m_newTo = m_targetTo;
        }
        s = k7CrossfadeStep(p, b.frames, m_fadeStep);
    }
    // One subtraction is enough because the position is below n and no offset exceeds n.
    auto at = [n](int w, int k) {
        const int i = w + k;
        return i >= n ? i - n : i;
    };
    // Local copies of the filter state; they must be stored back after the loop or the next block
    // would resume from old state.
    EchoFilter input = m_inputFilter;
    EchoFilter loop = m_feedbackFilter;
    int w = m_write;
    float* const* in = b.in;
    float* const* out = b.out;
    for (int i = 0; i < b.frames; ++i) {
        const int j = b.offset + i;
        float sum = 0.0f;
        dry += m_dry.increment;
        for (int c = 0; c < b.dryChannels; ++c) {
            // The input is read before the output is written, so a channel may use the same buffer
            // for both.
            const float x = in[c][j];
            sum += x;
            out[c][j] = x * dry;
        }
        g += fadeStep;
        const float x = input.step(sum + k7DenormalGuard, cH, cL) * g;
        // Assigned before the feedback is added. With To at the input the feedback lands in this
        // very cell, and a later assignment would wipe it out.
        a[w] = x;
        // Line B holds the input without feedback, which goes to line A alone.
        lineB[w] = x;
        fb += m_feedback.increment;
        if (Fading) {
            p += s;
            // During a fade the loop filter gets a blend of the two sources, and its single output
            // is shared between the two destinations, so the filter keeps one continuous state.
            const float oldSource = a[at(w, m_from)];
            const float source = oldSource + p * (a[at(w, m_newFrom)] - oldSource);
            const float d = fb * loop.step(source + k7DenormalGuard, cH, cL);
            a[at(w, m_to)] += (1.0f - p) * d;
            a[at(w, m_newTo)] += p * d;
        } else {
            a[at(w, m_to)] += fb * loop.step(a[at(w, m_from)] + k7DenormalGuard, cH, cL);
        }
        w = w == 0 ? n - 1 : w - 1;
    }
    m_write = w;
    m_inputFilter = input;
    m_feedbackFilter = loop;
    m_feedback.current = fb;
    m_dry.current = dry;
    m_inputFade.gain = g;
    if (Fading) {
        m_fade = p;
        // The position is a sum of many small float steps and may stop just short of 1, so the
        // test leaves a margin.
        if (p > 0.99f) {
            m_from = m_newFrom;
            m_to = m_newTo;
            m_fade = 0.0f;
        }
    }
}

// Adds the taps to the output, which already holds the dry signal. A tap is either crossfading to
// new settings, steady, or silent and skipped.
void MultiTapDelay::renderTaps(Block& b)
{
    const int n = m_length;
    // Output channel and gain index are the same number, so channels beyond the four gains receive
    // no tap.
    const int outputs = std::min(b.channels, int(GainCount));
    for (Tap& tap : m_taps) {
        // A new setting waits while a crossfade runs, and a later one replaces it in the slot, so
        // the tap goes on to the newest. The end gains are copied so that target changes during
        // the fade do not bend it.
        if (!tap.crossfading) {
            const int pending = tap.pending.exchange(-1, std::memory_order_acquire);
            if (pending >= 0) {
                tap.next = pending;
                for (int g = 0; g < GainCount; ++g) {
                    tap.start[g] = tap.current[g];
                    tap.end[g] = tap.target[g];
                }
                tap.crossfading = true;
                tap.position = 0.0f;
            }
        }
        // No gain is negative, so the sum is 0 only when each one is.
        if (!tap.crossfading
            && tap.current[FrontLeft] + tap.current[FrontRight] + tap.current[RearLeft] + tap.current[RearRight]
                   == 0.0f)
            continue;
        // Everything on line A up to the tap's reach was complete when the
        // block was written only when the feedback lands closer in.
        const float* line = lineFor(tap.offset);
        int first = b.start + tap.offset;
        if (first >= n)
            first -= n;
        if (!tap.crossfading) {
            for (int c = 0; c < outputs; ++c) {
                const float gain = tap.current[c];
                if (gain == 0.0f)
                    continue;
                float* o = b.out[c] + b.offset;
                int r = first;
                // The read runs backwards through the ring: in stretches up
                // to the ring's start, each a plain loop that vectorises.
                for (int i = 0; i < b.frames;) {
                    // With r at 99 and 256 frames to go, the first stretch takes 100 frames down
                    // to cell 0 and the next one starts at n - 1.
                    const int stretch = std::min(b.frames - i, r + 1);
                    const float* from = line + r;
                    for (int j = 0; j < stretch; ++j)
                        o[i + j] += from[-j] * gain;
                    i += stretch;
                    r -= stretch;
                    if (r < 0)
                        r = n - 1;
                }
            }
            continue;
        }
        // Crossfade: the read moves from the old delay to the new one and
        // the gains from where they were to their targets, both linearly.
        int firstNew = b.start + tap.next;
        if (firstNew >= n)
            firstNew -= n;
        const float step = k7CrossfadeStep(tap.position, b.frames, m_fadeStep);
        for (int c = 0; c < outputs; ++c) {
            float* o = b.out[c] + b.offset;
            int r = first;
            int q = firstNew;
            const float* lineNew = lineFor(tap.next);
            // Each channel restarts from the tap's position so that they share one curve; the
            // position itself moves on once, after the channel loop.
            float pos = tap.position;
            const float from = tap.start[c];
            const float span = tap.end[c] - tap.start[c];
            for (int i = 0; i < b.frames; ++i) {
                pos += step;
                const float v = line[r] + pos * (lineNew[q] - line[r]);
                o[i] += v * (from + pos * span);
                r = r == 0 ? n - 1 : r - 1;
                q = q == 0 ? n - 1 : q - 1;
            }
        }
        tap.position += float(b.frames) * step;
        // Records the gains reached at the end of this block. From 0.2 to 0.6 at position 0.5 that
        // is 0.4.
        for (int g = 0; g < GainCount; ++g)
            tap.current[g] = tap.start[g] + tap.position * (tap.end[g] - tap.start[g]);
        // Ends just short of 1 for the same rounding reason as the route fade, then takes the end
        // gains exactly, so a faded-out tap reaches a true 0 and is skipped from then on.
        if (tap.position > 0.99f) {
            tap.crossfading = false;
            tap.position = 0.0f;
            tap.offset = tap.next;
            for (int g = 0; g < GainCount; ++g)
                tap.current[g] = tap.end[g];
        }
    }
}

// ---------------------------------------------------------------------------
// MultiTapSurround

MultiTapSurround::MultiTapSurround(qel::INode* parent, qvStreamInfo* streamInfo)
    : MultiTapDelay(parent, streamInfo,
                    Layout{kMultiTapSurroundRows, ParameterCount, ParameterCount - 1, Mix, CentreOutput, FirstTap,
                           TapStride, Preset, &multiTapSurroundPresetType, &kMultiTapSurroundPresets[0][0],
                           kMultiTapSurroundPresetCount, PresetRowId, LoopId, FitsId, 5})
{
}

MultiTapSurround::~MultiTapSurround() = default;
