// The two surround panners' parameter tables and gain designs.
#include "panning/StereoSurroundPan.h"
#include "panning/SurroundPan.h"

#include "panning/PanningCommon.h"
#include "panning/PanningParameterTypes.h"

#include <algorithm>
#include <cmath>

namespace {

using panning::kCircleSpeakers;
using panning::panKernel;
using panning::place;
using S = K7Surround;

// Rows must keep the order of the Parameter enum, since the code reads values and the base class
// finds its rotation controls by these indices.
constexpr ParameterDescriptor kStereoSurroundPanParameters[] = {
    {0, "InputWidth", 0, 0.5f, "Input Width", &panPercentType, nullptr, 0},
    {1, "LeftRight", 0, 0.5f, "Left to Right Position", &panBiPercentType, nullptr, 0},
    {2, "FrontRear", 0, 0.5f, "Front to Rear Position", &panBiPercentType, nullptr, 0},
    {3, "Center", 0, 1.0f, "Center Level", &panPercentType, nullptr, 0},
    {4, "Divergence", 0, 1.0f, "Divergence", &panPercentType, nullptr, 0},
    {5, "RearOrder", 0, 0.0f, "Rear Channel Order", &panRearOrderType, nullptr, 0},
    {6, "LFELevel", 0, 0.0f, "LFE Level", &panTrimLevelType, nullptr, 0},
    {7, "Rotate", 0, 0.5f, "Rotate", &panBiPercentType, nullptr, 0},
    {8, "Auto", 0, 0.0f, "Auto", &panAutoType, nullptr, 0},
    {9, "Sync", 0, 0.0f, "Sync", &panOnOffType, nullptr, 0},
    {10, "Rate", 0, 0.5f, "Rate", &panRateType, nullptr, 0},
};
static_assert(sizeof(kStereoSurroundPanParameters) / sizeof(kStereoSurroundPanParameters[0])
                  == StereoSurroundPan::ParameterCount,
              "one row per parameter");
// Stands in for row 10 while Sync is on. Index, name and default must match that row; only the
// value type differs, so one stored value reads as a rate or as a note length.
constexpr ParameterDescriptor kStereoSurroundPanSyncedRate = {10, "Rate", 0, 0.5f, "Rate", &panNoteValueType,
                                                              nullptr, 0};

constexpr ParameterDescriptor kSurroundPanParameters[] = {
    {0, "LRCmix", 0, 1.0f, "LRC Mix", &panPercentType, nullptr, 0},
    {1, "FrontDivergence", 0, 1.0f, "Front Divergence", &panPercentType, nullptr, 0},
    {2, "RearDivergence", 0, 1.0f, "Rear Divergence", &panPercentType, nullptr, 0},
    {3, "FrontRearDivergence", 0, 1.0f, "Front-Rear Divergence", &panPercentType, nullptr, 0},
    {4, "Center", 0, 1.0f, "Center Level", &panPercentType, nullptr, 0},
    {5, "MasterDivergence", 0, 1.0f, "Master Divergence", &panPercentType, nullptr, 0},
    {6, "RearOrder", 0, 0.0f, "Rear Channel Order", &panRearOrderType, nullptr, 0},
    {7, "LFELevel", 0, 0.0f, "LFE Level", &panTrimLevelType, nullptr, 0},
    {8, "Rotate", 0, 0.5f, "Rotate", &panBiPercentType, nullptr, 0},
    {9, "Auto", 0, 0.0f, "Auto", &panAutoType, nullptr, 0},
    {10, "Sync", 0, 0.0f, "Sync", &panOnOffType, nullptr, 0},
    {11, "Rate", 0, 0.5f, "Rate", &panRateType, nullptr, 0},
};
static_assert(sizeof(kSurroundPanParameters) / sizeof(kSurroundPanParameters[0]) == SurroundPan::ParameterCount,
              "one row per parameter");
// The synced face of row 11, under the same rule as the one above.
constexpr ParameterDescriptor kSurroundPanSyncedRate = {11, "Rate", 0, 0.5f, "Rate", &panNoteValueType, nullptr, 0};

// The engine channel of each place on the circle, clockwise from left, and
// the place of each engine channel (L, R, Ls, Rs, C).
constexpr int kCircleChannel[kCircleSpeakers] = {S::L, S::C, S::R, S::Rs, S::Ls};
// The inverse of kCircleChannel: C sits at place 1, so entry 4 here is 1. Both tables have to
// change together.
constexpr int kChannelPlace[kCircleSpeakers] = {0, 2, 4, 3, 1};

// 0.5 (1 + (501^t - 1) / 500): 0.5 at t = 0, 1 at t = 1, steep near 1.
float surroundCurve(float t)
{
    // At t = 0.5 the power is about 22.4 and the result only about 0.52, so nearly all of the rise
    // comes in the last part of the range.
    return 0.5f * (1.0f + (std::pow(501.0f, t) - 1.0f) / 500.0f);
}

// Centre level c (0..100): how much of the centre stays, and how much of it
// goes to left and right instead.
void centreShares(float c, float& keep, float& spread)
{
    // At c = 100 the kernel arguments are 0 for keep and 1 for spread; at c = 0 they are 1 and
    // about 0.4992.
    keep = panKernel(1.0f - c / 100.0f);
    spread = panKernel(1.0f - 0.5008f * (1.0f - c / 100.0f));
}

// The placed speakers of one image, summed into its five engine channels.
void addPlaced(float p, float a, float* image)
{
    // Adds to the image rather than replacing it, because a front and a rear source share one
    // image. The caller must clear the image first.
    float speakers[kCircleSpeakers];
    place(p, a, speakers);
    for (int j = 0; j < kCircleSpeakers; ++j)
        image[kCircleChannel[j]] += speakers[j];
}

} // namespace

// ---------------------------------------------------------------------------

StereoSurroundPan::StereoSurroundPan(qel::INode* parent, qvStreamInfo* streamInfo)
    : SurroundPanner(parent, streamInfo, {Rotate, Auto, Sync, Rate, &kStereoSurroundPanSyncedRate}, GainCount)
{
    // prepare designs the first gains from the parameters, so the table must be installed before
    // it. Inside this constructor body designGains already resolves to this class.
    initParameters(kStereoSurroundPanParameters, ParameterCount, ParameterCount);
    StereoSurroundPan::prepare(streamInfo);
}

StereoSurroundPan::~StereoSurroundPan() = default;

// Builds two sets of five speaker gains, one for the left input and one for the right. Each is the
// sum of a front and a rear source placed on the circle; centre folding, rear order and divergence
// then act on both sets in that order.
void StereoSurroundPan::designGains(float theta, float* targets) const
{
    const float w = percent(getParameter(InputWidth));
    const float lr = biPercent(getParameter(LeftRight));
    const float fr = biPercent(getParameter(FrontRear));
    const float c = percent(getParameter(Center));
    const float divergence = getParameter(Divergence);

    // How far each image sits from the middle, and their separation.
    const float a = std::max(lr, 0.0f), b = std::max(-lr, 0.0f);
    // hL and hR tell how far each image has moved towards the other side, from 0 to 100. Full
    // width at the middle gives 0 and 0, so both stay in their corners. Zero width gives 50 and
    // 50, so they meet halfway. Fully right gives hL = 100 and hR = 0, so the left image lands on
    // the right one.
    const float g = std::min(100.0f, w + std::fabs(lr));
    const float s = (100.0f - g) / 2.0f;
    const float hL = std::min(100.0f, s + a);
    const float hR = std::min(100.0f, s + b);
    const float sep = hL + hR;
    // Rear and front amplitudes: narrow images are lifted less.
    const float fw = surroundCurve(std::max(0.0f, 1.0f - sep / 100.0f));
    // Limited to 50..100 so that the curve argument on the next line stays within 0..1.
    const float m = std::min(100.0f, std::max(50.0f, sep));
    const float x2 = surroundCurve(1.0f - (m - 50.0f) / 50.0f);
    const float x3 = surroundCurve(w / 100.0f);
    const float front = std::min(1.0f, std::max(0.5f, (x2 * x3 + fw) / 2.0f));
    // Maps -100..100 to 0..1. Front and rear use mirrored kernel arguments, so one trades against
    // the other.
    const float v = fr / 200.0f + 0.5f;
    const float af = front * panKernel(1.0f - v);
    const float ar = fw * panKernel(v);

    float* left = targets + LeftImage;
    float* right = targets + RightImage;
    for (int k = 0; k < kCircleSpeakers; ++k)
        left[k] = right[k] = 0.0f;
    // Positions are in turns, one fifth per speaker: left 0, centre 0.2, right 0.4, rear right
    // 0.6, rear left 0.8. At hL = 100 the front source has moved 0.4 turns, from left to right.
    addPlaced(theta + 0.004f * hL, af, left);
    // The rears are only one fifth of a turn apart, so they move half as far as the fronts and in
    // the opposite direction: hL = 100 takes 0.8 to 0.6.
    addPlaced(0.8f + theta - 0.002f * hL, ar, left);
    addPlaced(0.4f + theta - 0.004f * hR, af, right);
    addPlaced(0.6f + theta + 0.002f * hR, ar, right);

    float keep = 1.0f, spread = 0.0f;
    centreShares(c, keep, spread);
    const bool swapRear = panRearOrderType.toStep(getParameter(RearOrder)) != 0;
    for (float* image : {left, right}) {
        // Left and right must take their share before the centre gain is reduced below.
        image[S::L] += spread * image[S::C];
        image[S::R] += spread * image[S::C];
        image[S::C] *= keep;
        if (swapRear)
            std::swap(image[S::Ls], image[S::Rs]);
        // Divergence 1 keeps the designed gains and 0 sets all five to 0.5. Halfway, a gain of 1
        // becomes 0.75.
        for (int k = 0; k < kCircleSpeakers; ++k)
            image[k] = (1.0f - divergence) * 0.5f + divergence * image[k];
    }
    const float lfe = getParameter(LFELevel);
    // The squared level is doubled: 1 gives a gain of 2, 0.5 gives 0.5, and unity lies near 0.707.
    targets[LfeGain] = 2.0f * lfe * lfe;
}

void StereoSurroundPan::mix(const float* const* in, float* const* out, int frames)
{
    float* g = m_gain;
    const float* d = m_step;
    for (int i = 0; i < frames; ++i) {
        // Stepping before use means that the last frame of an update period already plays at the
        // target gain.
        for (int k = 0; k < GainCount; ++k)
            g[k] += d[k];
        // All six inputs are copied before the first output is written, so in and out may be the
        // same buffers.
        const float l = in[S::L][i], r = in[S::R][i];
        const float c = in[S::C][i], ls = in[S::Ls][i], rs = in[S::Rs][i], e = in[S::LFE][i];
        const float* gl = g + LeftImage;
        const float* gr = g + RightImage;
        out[S::L][i] = gl[S::L] * l + gr[S::L] * r;
        out[S::R][i] = gl[S::R] * l + gr[S::R] * r;
        // Centre, rears and LFE pass at unity and take the placed signal on top. Only left and
        // right are replaced by the matrix result.
        out[S::C][i] = gl[S::C] * l + c + gr[S::C] * r;
        out[S::Ls][i] = gl[S::Ls] * l + ls + gr[S::Ls] * r;
        out[S::Rs][i] = gl[S::Rs] * l + rs + gr[S::Rs] * r;
        out[S::LFE][i] = (l + r) * g[LfeGain] + e;
    }
}

// ---------------------------------------------------------------------------

SurroundPan::SurroundPan(qel::INode* parent, qvStreamInfo* streamInfo)
    : SurroundPanner(parent, streamInfo, {Rotate, Auto, Sync, Rate, &kSurroundPanSyncedRate}, LfeGain + 1)
{
    // Same order as in the other panner: the table first, then prepare, which reads it.
    initParameters(kSurroundPanParameters, ParameterCount, ParameterCount);
    SurroundPan::prepare(streamInfo);
}

SurroundPan::~SurroundPan() = default;

// Combines everything into one 5 x 5 matrix: the divergence network, then the rotation, the centre
// folding, the rear order and the master blend. mix then needs just one gain per input and output
// pair, whatever the settings.
void SurroundPan::designGains(float theta, float* targets) const
{
    constexpr int n = Channels;
    // Rotation: from the input at circle place i to the output at place o.
    float turn[kCircleSpeakers];
    // A single placement serves all five inputs, because every input turns by the same angle and
    // its gains are the same five values shifted round the circle.
    place(theta, 1.0f, turn);
    float rotated[n][n];
    // Adding the speaker count keeps the index from going negative: centre input to left output is
    // 0 - 1 + 5 = 4.
    for (int o = 0; o < n; ++o) {
        for (int i = 0; i < n; ++i)
            rotated[o][i] = turn[(kChannelPlace[o] - kChannelPlace[i] + kCircleSpeakers) % kCircleSpeakers];
    }

    // The divergence network's response to each input alone:
    // network[m][l] = output m for a unit input l.
    const float mixLRC = getParameter(LRCmix);
    // With LRC Mix at 1 the kernel arguments are 0 for a and 1 for b; at 0 they are 1 and about
    // 0.667.
    const float a = panKernel(1.0f - mixLRC);
    const float b = panKernel(1.0f - 0.333332f * (1.0f - mixLRC));
    const float c = getParameter(FrontDivergence);
    const float d = getParameter(RearDivergence);
    const float e = getParameter(FrontRearDivergence);
    float network[n][n];
    // The network is linear, so feeding a 1 into one input at a time yields its matrix column by
    // column.
    for (int l = 0; l < n; ++l) {
        float u[n] = {};
        u[l] = 1.0f;
        const float m = b * (u[S::L] + u[S::R]) + u[S::C];
        const float o = a * u[S::L];
        const float r = a * u[S::R];
        // At c = 0 each of the three front channels gets a third of their sum; at c = 1 this
        // shared part vanishes.
        const float t = (1.0f - c) * (m + o + r) * 0.33333334f;
        // The rear pair shares likewise. A unit rear left input at d = 0.5 gives v = 0.25, so 0.75
        // stays on its side and 0.25 crosses over.
        const float v = (u[S::Ls] + u[S::Rs]) * (1.0f - d) / 2.0f;
        const float ls = v + d * u[S::Ls];
        const float lf = t + c * o;
        // Front and rear of one side share through e. With ls = 1, lf = 0 and e = 0.5, left is
        // 0.25, so the rear keeps 0.75 and the front gets 0.25. At e = 0 both get half of the sum.
        const float left = (1.0f - e) * (ls + lf) / 2.0f;
        const float rs = v + d * u[S::Rs];
        const float rf = t + c * r;
        const float right = (1.0f - e) * (rs + rf) / 2.0f;
        network[S::C][l] = c * m + t;
        network[S::L][l] = left + e * lf;
        network[S::Ls][l] = e * ls + left;
        network[S::R][l] = right + e * rf;
        network[S::Rs][l] = e * rs + right;
    }
    // The network runs before the rotation.
    float g[n][n];
    // A matrix product in which k runs over the channels between network and rotation. Swapping
    // the factors would spread the signal after it has been turned, which is a different result.
    for (int o = 0; o < n; ++o) {
        for (int l = 0; l < n; ++l) {
            float sum = 0.0f;
            for (int k = 0; k < n; ++k)
                sum += rotated[o][k] * network[k][l];
            g[o][l] = sum;
        }
    }
    float keep = 1.0f, spread = 0.0f;
    centreShares(percent(getParameter(Center)), keep, spread);
    // Works on output rows, so it folds whatever the rotation has brought to the centre, not just
    // the centre input. The centre row is scaled last because the two lines before it still need
    // its full value.
    for (int l = 0; l < n; ++l) {
        g[S::L][l] += spread * g[S::C][l];
        g[S::R][l] += spread * g[S::C][l];
        g[S::C][l] *= keep;
    }
    if (panRearOrderType.toStep(getParameter(RearOrder)) != 0) {
        // Exchanges the two rear output rows; the inputs keep their meaning.
        for (int l = 0; l < n; ++l)
            std::swap(g[S::Ls][l], g[S::Rs][l]);
    }
    const float master = getParameter(MasterDivergence);
    for (int o = 0; o < n; ++o) {
        // At master 0 every gain is 0.2, so each output carries the average of the five inputs. At
        // 0.5 a gain of 1 becomes 0.6.
        for (int l = 0; l < n; ++l)
            targets[o * n + l] = (1.0f - master) * 0.2f + master * g[o][l];
    }
    const float lfe = getParameter(LFELevel);
    // Set after the blend, so neither master divergence nor rotation changes the LFE gain.
    targets[LfeGain] = 2.0f * lfe * lfe;
}

void SurroundPan::mix(const float* const* in, float* const* out, int frames)
{
    constexpr int n = Channels;
    float* g = m_gain;
    const float* d = m_step;
    for (int i = 0; i < frames; ++i) {
        // The limit is inclusive because the LFE gain follows the 25 matrix gains.
        for (int k = 0; k <= LfeGain; ++k)
            g[k] += d[k];
        // Every output needs all five inputs, so they are copied first; in place, the first output
        // written would otherwise spoil the rows after it.
        float x[n];
        for (int c = 0; c < n; ++c)
            x[c] = in[c][i];
        const float e = in[S::LFE][i];
        for (int o = 0; o < n; ++o) {
            const float* row = g + o * n;
            out[o][i] = row[0] * x[0] + row[1] * x[1] + row[2] * x[2] + row[3] * x[3] + row[4] * x[4];
        }
        // Takes left and right from the copy, as their buffers may already hold output by now.
        out[S::LFE][i] = (x[S::L] + x[S::R]) * g[LfeGain] + e;
    }
}
