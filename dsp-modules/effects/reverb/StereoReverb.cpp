/*
 * Renders a two-channel reverb block by block: a width matrix makes two feeds, a reflections unit
 * and then a tail of four allpass chains work on them in shared scratch buffers, and a last loop
 * applies high cut, output width and dry/wet. The tables at the top are fixed data handed to the
 * base class and its units. prepare has to size the scratch buffers before render can run, and
 * renderBlock cuts longer calls into pieces of that size. Filter and chain state is held in locals
 * during a loop and written back after it.
 */
#include "reverb/StereoReverb.h"

#include "K7Dsp/FloatQuad.h"
#include "K7Engine/EngineParameterTypes.h"
#include "common/EffectContract.h"
#include "reverb/ReverbParameterTypes.h"

#include <algorithm>
#include <cstring>

namespace {

using k7types::bipolarPercent;
using k7types::percent;

// Used twice, for the Mix row of the table and for m_mixDefault, so that the table and the reset
// value agree until setData makes this instance wet.
constexpr float kStereoMixDefault = 0.5f;

// A row's position is the index that apply receives, so a new row must keep the numbering in step
// with the enumerators. Defaults are stored as normalised values: 1.0 for Room Size means the tail
// delays at their full table length.
constexpr ParameterDescriptor kStereoReverbParameters[] = {
    {0, "PreDelay", 0, 0.0f, "Pre-Delay", &stereoReverbPreDelayType, nullptr, 0},
    {1, "ERGain", 0, 0.5f, "ER/Tail Mix", &percent, nullptr, 0},
    {2, "RoomSize", 0, 1.0f, "Room Size", &percent, nullptr, 0},
    {3, "RTimeMain", 0, 0.5f, "Rev Time", &stereoReverbTimeType, nullptr, 0},
    {4, "RTimeHigh", 0, 0.5f, "Rev Time High", &bipolarPercent, nullptr, 0},
    {5, "RTFreqHigh", 0, 0.5f, "Rev Freq High", &stereoReverbHighBandType, nullptr, 0},
    {6, "HighCut", 0, 0.75f, "High Cut", &reverbHighCutType, nullptr, 0},
    {7, "Mix", 0, kStereoMixDefault, "Mix", &percent, nullptr, 0},
    {8, "InWidth", 0, 0.5f, "Input Width", &bipolarPercent, nullptr, 0},
    {9, "ERType", 0, 0.0f, "ER Type", &stereoReverbRoomType, nullptr, ParameterDescriptor::StructureFlags},
    {10, "ERSpread", 0, 1.0f, "ER Length", &percent, nullptr, 0},
    {11, "ReverbDelay", 0, 0.0f, "Reverb Delay", &stereoReverbDelayType, nullptr, 0},
    {12, "Density", 0, 1.0f, "Density", &percent, nullptr, 0},
    {13, "Ambience", 0, 0.0f, "Ambience", &percent, nullptr, 0},
    {14, "RTimeLow", 0, 0.5f, "Rev Time Low", &bipolarPercent, nullptr, 0},
    {15, "RTFreqLow", 0, 0.5f, "Rev Freq Low", &stereoReverbLowBandType, nullptr, 0},
    {16, "OutWidth", 0, 0.5f, "Output Width", &bipolarPercent, nullptr, 0},
};
// Catches a row added or dropped. Two swapped rows would pass, so the order has to be kept by
// hand.
static_assert(sizeof(kStereoReverbParameters) / sizeof(kStereoReverbParameters[0])
                  == StereoReverb::ParameterCount,
              "one row per parameter");

// Tail stage delays in samples at 48 kHz and room size 100 %: primes
// spread by about 1.47 per stage, each chain a little longer than the last.
const int32_t kStereoTailDelays[4][6] = {
    {487, 719, 1069, 1567, 2309, 3407},
    {509, 761, 1123, 1657, 2447, 3607},
    {659, 971, 1433, 2113, 3119, 4603},
    {739, 1093, 1613, 2381, 3511, 5179},
};

// The room types' reflections: per type the left line's eight, then the
// right line's, as (milliseconds, gain).
const ReverbReflections<2>::Room kStereoRooms[kReverbRoomTypes] = {
    // Booth
    {{{11.667f, 0.832536f}, {12.104f, 0.6940752f}, {14.188f, -0.242984f}, {16.604f, 0.30136f}, {19.771f, 0.255024f}, {22.958f, 0.284176f}, {24.542f, -0.350016f}, {34.0f, 0.195472f}},
     {{10.333f, 0.469448f}, {10.604f, 0.5036f}, {12.792f, 0.404192f}, {13.542f, 0.297224f}, {13.875f, 0.317016f}, {20.604f, 0.37332f}, {23.146f, 0.180544f}, {32.125f, 0.1948f}}},
    // Club
    {{{15.354f, 0.284425f}, {17.0f, 0.232255f}, {17.771f, 0.607395f}, {19.125f, 0.322455f}, {23.063f, 0.444085f}, {23.667f, -0.30865f}, {28.396f, 0.319865f}, {36.292f, 0.47257f}},
     {{15.438f, 0.412065f}, {17.042f, 0.2591f}, {18.104f, 0.50637f}, {18.75f, -0.496555f}, {19.042f, 0.473115f}, {23.0f, 0.516975f}, {28.75f, 0.51047f}, {32.0f, 0.326565f}}},
    // Room
    {{{11.771f, 0.729624f}, {12.958f, -0.353668f}, {13.979f, 0.419853f}, {20.958f, 0.338919f}, {21.521f, 0.333886f}, {25.271f, -0.274218f}, {30.563f, 0.339311f}, {41.729f, -0.269829f}},
     {{12.25f, 0.712194f}, {13.646f, 0.232862f}, {14.729f, 0.174216f}, {19.75f, 0.523712f}, {20.729f, -0.505939f}, {27.667f, 0.327033f}, {34.833f, 0.200718f}, {40.208f, 0.256207f}}},
    // Small Chamber
    {{{22.063f, -0.251562f}, {30.354f, -0.721356f}, {30.417f, -0.331242f}, {32.813f, -0.24669f}, {39.563f, 0.274248f}, {43.646f, 0.31488f}, {43.729f, 0.242184f}, {44.625f, 0.223692f}},
     {{26.125f, 0.40986f}, {28.792f, 0.529176f}, {29.375f, -0.44172f}, {30.938f, 0.278706f}, {32.083f, 0.285198f}, {39.563f, 0.330864f}, {42.75f, 0.417012f}, {42.813f, 0.431172f}}},
    // Medium Chamber
    {{{20.146f, 0.524382f}, {20.375f, -0.476592f}, {23.0f, 0.552264f}, {24.813f, -0.667308f}, {25.125f, -0.369954f}, {29.479f, 0.3021f}, {39.813f, 0.303492f}, {42.104f, -0.345264f}},
     {{19.354f, -0.681006f}, {19.479f, 0.445806f}, {24.188f, -0.272988f}, {26.0f, -0.25389f}, {26.271f, -0.338958f}, {30.396f, 0.339348f}, {35.458f, -0.277428f}, {42.75f, -0.219354f}}},
    // Large Chamber
    {{{21.292f, -0.53475f}, {21.667f, -1.002528f}, {26.708f, 0.284214f}, {34.208f, -0.43266f}, {38.604f, 0.644394f}, {40.75f, 0.423786f}, {41.479f, 0.682578f}, {43.042f, 0.355344f}},
     {{19.292f, -0.573654f}, {19.625f, 0.40425f}, {24.875f, -0.362364f}, {25.083f, 0.342882f}, {31.667f, -0.358218f}, {31.896f, 0.392778f}, {32.25f, -0.359874f}, {43.792f, 0.602772f}}},
    // Small Studio
    {{{12.188f, 0.361098f}, {17.667f, 0.695412f}, {18.813f, -0.49791f}, {19.313f, -0.48156f}, {25.542f, 0.473856f}, {26.938f, -0.449418f}, {28.125f, -0.428694f}, {36.625f, 0.364458f}},
     {{13.708f, 0.573654f}, {15.438f, 0.573654f}, {15.688f, -0.503094f}, {17.708f, -0.557376f}, {18.167f, -0.399162f}, {30.458f, 0.438174f}, {42.354f, 0.459354f}, {53.563f, 0.449934f}}},
    // Large Studio
    {{{24.583f, 0.13334f}, {32.771f, 1.252965f}, {32.813f, -0.269135f}, {32.917f, 0.124295f}, {34.333f, 0.146035f}, {34.688f, 0.099875f}, {34.875f, -0.169225f}, {35.292f, 0.193625f}},
     {{24.563f, 0.365565f}, {24.646f, -0.223855f}, {34.729f, 0.22463f}, {34.833f, -0.16161f}, {35.167f, 0.155585f}, {37.604f, 0.14027f}, {40.479f, 1.3739f}, {40.875f, 0.16254f}}},
    // Scoring Stage
    {{{23.688f, 0.433616f}, {25.667f, 0.408896f}, {27.042f, 0.698416f}, {27.5f, 0.492736f}, {34.479f, -0.59104f}, {37.729f, -0.43512f}, {40.063f, -0.373776f}, {42.354f, -0.402352f}},
     {{23.021f, 0.5307536f}, {24.375f, 0.482624f}, {28.417f, -0.4993328f}, {32.896f, -0.369072f}, {35.438f, -0.517152f}, {39.208f, -0.274544f}, {41.0f, -0.299984f}, {43.938f, -0.293504f}}},
    // Philharmonic
    {{{17.292f, 0.32359f}, {21.229f, 0.39914f}, {30.333f, 0.34673f}, {32.229f, 0.6442f}, {32.479f, 0.46935f}, {37.313f, 0.41975f}, {43.167f, 0.25852f}, {46.667f, 0.23361f}},
     {{18.938f, -0.52239f}, {23.875f, -0.89114f}, {33.417f, -0.47424f}, {36.521f, 0.23632f}, {37.521f, 0.27829f}, {41.813f, -0.3126f}, {42.417f, 0.29853f}, {47.125f, -0.29107f}}},
    // Concert Hall
    {{{29.833f, 0.683891f}, {33.479f, 0.3767f}, {33.813f, 0.64342f}, {37.375f, 0.39039f}, {41.104f, 0.2133f}, {47.5f, -0.1406f}, {49.896f, 0.13995f}, {56.708f, 0.26091f}},
     {{28.396f, 0.245016f}, {31.042f, 0.65087f}, {32.625f, 0.79616f}, {33.104f, -0.4926f}, {36.083f, 0.32099f}, {38.667f, 0.31842f}, {49.896f, 0.19633f}, {56.688f, 0.21453f}}},
    // Church
    {{{27.042f, 0.1043904f}, {30.521f, 0.6696704f}, {40.667f, 0.5548544f}, {43.021f, 0.2790464f}, {46.375f, -0.13264f}, {50.896f, 0.4572736f}, {52.896f, 0.2855488f}, {57.271f, 0.1569152f}},
     {{29.292f, 0.1009664f}, {32.604f, 0.1930496f}, {29.375f, 0.6218368f}, {42.688f, 0.2226752f}, {44.167f, -0.136352f}, {50.896f, 0.5002368f}, {52.833f, 0.2097344f}, {57.313f, -0.2276032f}}},
    // Opera House
    {{{20.1f, 0.337858f}, {31.125f, 0.25527f}, {43.958f, 0.37068f}, {45.917f, 0.25644f}, {61.646f, -0.203f}, {82.125f, 0.51463f}, {91.583f, 0.2751f}, {109.667f, -0.26363f}},
     {{20.104f, -0.31988f}, {32.979f, 0.28608f}, {43.063f, 0.29308f}, {44.729f, -0.45446f}, {60.042f, 0.25293f}, {61.667f, -0.25733f}, {82.188f, 0.60743f}, {109.583f, -0.41735f}}},
    // Vintage 1
    {{{34.0f, 0.423759f}, {48.0f, 0.282506f}, {82.0f, 0.282506f}, {94.0f, 0.282506f}, {104.0f, 0.282506f}, {0.0f, 0.0f}, {0.0f, 0.0f}, {0.0f, 0.0f}},
     {{34.0f, 0.423759f}, {66.0f, 0.22600478f}, {82.0f, 0.282506f}, {90.0f, 0.282506f}, {98.0f, 0.282506f}, {0.0f, 0.0f}, {0.0f, 0.0f}, {0.0f, 0.0f}}},
    // Vintage 2
    {{{100.0f, 0.282506f}, {130.0f, 0.22600478f}, {162.0f, 0.22600478f}, {174.0f, 0.22600478f}, {184.0f, 0.22600478f}, {0.0f, 0.0f}, {0.0f, 0.0f}, {0.0f, 0.0f}},
     {{100.0f, 0.282506f}, {148.0f, 0.141253f}, {162.0f, 0.22600478f}, {170.0f, 0.22600478f}, {178.0f, 0.22600478f}, {0.0f, 0.0f}, {0.0f, 0.0f}, {0.0f, 0.0f}}},};

} // namespace

// ---------------------------------------------------------------------------
// Tail

StereoReverbTail::StereoReverbTail() : ReverbTailCore<4>(kStereoTailDelays) {}

// The fade is looked at once per block. run<true> then steps it for all n samples, even if it ends
// part-way, and run<false> leaves it alone; endBlock follows in both cases.
void StereoReverbTail::process(float* left, float* right, int n)
{
    if (m_fade.running())
        run<true>(left, right, n);
    else
        run<false>(left, right, n);
    endBlock();
}

// Ring positions, band filters and last outputs are worked on in local copies and stored after the
// loop, so leaving the function early would lose them. left and right are read before they are
// overwritten at the same index, which lets the tail replace its feeds in place.
template <bool Faded>
void StereoReverbTail::run(float* left, float* right, int n)
{
    // The four chains side by side in quads (ReverbChainQuad), in runs of
    // samples in which no ring wraps.
    ReverbChainQuad chains(m_chains);
    ReverbBandQuad bands = bandQuad();
    // The chain outputs of the previous sample. They make both the feedback and the delayed part
    // of the output, and m_outputs carries them from one block to the next.
    K7FloatQuad o = k7LoadFloatQuad(m_outputs);
    const float a = m_ambienceDirect, b = m_ambienceDelayed;
    for (int i = 0; i < n;) {
        // With 512 samples to do and 200 until a ring wraps, the first run is 200 long and the
        // next starts at i = 200 with a fresh limit.
        const int span = std::min(n - i, chains.beginRun());
        // back counts ring slots and i counts samples: back moves by Stages while i moves by one.
        for (int back = 0, stop = span * ReverbChainQuad::Stages; back < stop;
             back += ReverbChainQuad::Stages, ++i) {
            // One step per sample, shared by the four chains; a second call within the sample
            // would run the fade at double speed.
            const float fade = Faded ? m_fade.step() : 1.0f;
            K7FloatQuad p[ReverbChainQuad::Stages];
            chains.read<Faded>(p, back, fade);
            const float l = left[i] + kReverbChainGuard;
            const float r = right[i] + kReverbChainGuard;
            // With o = {1, 0.5, 0.25, 0} the feedback is {0.5, 0.25, -0.25, 1.5}. Its squares add
            // up to 2.625, twice the 1.3125 of o, so the band gains have to bring that factor back
            // down for the tail to decay.
            const K7FloatQuad s{o[0] - o[1], o[2] - o[3], -o[2] - o[3], o[0] + o[1]};
            const K7FloatQuad u = bands.step<Faded>(K7FloatQuad{l, r, l, r}, s, fade);
            // The output below reads chains.mid after this call but still the old o, so its
            // delayed part is one sample behind q. Moving the update of o up would change the
            // sound.
            const K7FloatQuad q = chains.finish(u, p, back);
            // Lanes 0 and 1 of one product: chains 0 + 2 to the left, 1 + 3
            // to the right.
            const K7FloatQuad mids = chains.mid + __builtin_shufflevector(chains.mid, chains.mid, 2, 3, 0, 1);
            const K7FloatQuad outs = o + __builtin_shufflevector(o, o, 2, 3, 0, 1);
            const K7FloatQuad out = a * mids + b * outs;
            left[i] = out[0];
            right[i] = out[1];
            o = q;
        }
        // During a run the ring positions stand still and back takes the place of their movement;
        // here they catch up by span samples.
        chains.endRun(span);
    }
    chains.storeTo(m_chains);
    k7StoreFloatQuad(m_outputs, o);
    storeBandQuad(bands);
}

// ---------------------------------------------------------------------------
// Module

StereoReverb::StereoReverb(qel::INode* parent, qvStreamInfo* streamInfo)
    : AlgorithmicReverb(parent, streamInfo, kStereoRooms,
                        {stereoReverbHighBandType, stereoReverbLowBandType, stereoReverbRoomType}),
      m_mixDefault(kStereoMixDefault)
{
    initParameters(kStereoReverbParameters, ParameterCount, ParameterCount);
    // While the constructor runs, a virtual call would reach this class's prepare and no further
    // derived one; the qualified name says so openly.
    StereoReverb::prepare(streamInfo);
}

StereoReverb::~StereoReverb() = default;

bool StereoReverb::prepare(qvStreamInfo* info)
{
    K7Effect::prepare(info);
    const int block = info ? info->getBlockSize() : 0;
    // The buffers grow but do not shrink: after 512, a prepare with 256 keeps the 512 frames. A
    // null info counts as block size 0 and leaves them as they are. prepareUnits runs in either
    // case.
    if (block > m_preparedBlock) {
        m_preparedBlock = block;
        for (K7FloatBuffer& b : m_scratch)
            b.resize(block, 0);
    }
    prepareUnits();
    return true;
}

// Input and output width use the same matrix function but keep separate pairs, because one acts on
// the input ahead of the units and the other on the wet signal behind the high cut. Any other
// index goes to applyShared with the value already read.
void StereoReverb::apply(int index)
{
    const float v = getParameter(index);
    switch (index) {
    case InputWidth: {
        const ReverbWidth w = reverbWidthMatrix(v);
        m_inDirect = w.direct;
        m_inCross = w.cross;
        break;
    }
    case OutputWidth: {
        const ReverbWidth w = reverbWidthMatrix(v);
        m_outDirect = w.direct;
        m_outCross = w.cross;
        break;
    }
    default: applyShared(index, v); break;
    }
}

// The two codes handled here act on the id alone and do not read data or length. Any other id gets
// K7Effect's answer.
bool StereoReverb::setData(int id, const void* data, int length)
{
    if (uint32_t(id) == qvFourCC("K7zz")) {
        tameDecay();
        return true;
    }
    if (uint32_t(id) == qvFourCC("TRCC")) {
        m_mixDefault.makeWet();
        m_mixDefault.setWet(*this, Mix);
        return true;
    }
    return K7Effect::setData(id, data, length);
}

int StereoReverb::resetToDefaults()
{
    const int count = K7Effect::resetToDefaults();
    // Has to follow the base call, which would otherwise put the table's Mix back over this value.
    // The count returned is the base's, unchanged.
    storeValue(Mix, m_mixDefault.value());
    return count;
}

void StereoReverb::renderBlock(float** in, float** out, int frames, unsigned& f, int offset)
{
    // Taken before beginBlock is given f, so that a change of the flags there could not alter the
    // test at the end.
    const bool inputSilent = (f & qelPlugin::InputSilent) != 0;
    if (beginBlock(f, frames) == K7EffectBlock::Silent)
        return;

    // Without a prepared size there is no scratch memory, and the loop below would step by 0 and
    // not end. The block is therefore zeroed. Otherwise, 1000 frames with 512 prepared run as 512
    // and 488.
    if (m_preparedBlock <= 0) {
        std::memset(out[0] + offset, 0, sizeof(float) * std::size_t(frames));
        std::memset(out[1] + offset, 0, sizeof(float) * std::size_t(frames));
        return;
    }
    // Longer calls than prepared for run in prepared-size pieces.
    for (int done = 0; done < frames; done += m_preparedBlock)
        render(in, out, std::min(m_preparedBlock, frames - done), offset + done);

    // As long as silent input still gives audible output, the countdown is put back to its full
    // length, so a long tail is not cut off while it sounds.
    if (inputSilent && !K7Effect::isSilent(out, frames, offset, 2))
        tailCountdown = tailLength;
}

void StereoReverb::render(float** in, float** out, int n, int offset)
{
    const float* inL = in[0] + offset;
    const float* inR = in[1] + offset;
    float* outL = out[0] + offset;
    float* outR = out[1] + offset;
    float* b0 = m_scratch[0].data;
    float* b1 = m_scratch[1].data;
    float* b2 = m_scratch[2].data;
    float* b3 = m_scratch[3].data;

    // Read once, so that a change arriving during the loop waits for the next block. With 0.75 and
    // 0.25, a left input of 1 alone gives the feeds 0.75 and 0.25.
    const float inD = m_inDirect, inE = m_inCross;
    for (int i = 0; i < n; ++i) {
        b0[i] = inD * inL[i] + inE * inR[i];
        b1[i] = inE * inL[i] + inD * inR[i];
    }

    float* feeds[2] = {b0, b1};
    float* reflections[2] = {b2, b3};
    // Must come before the tail: it leaves the tail's feed in b0 and b1, which the tail then
    // overwrites with its output, and puts the reflections in b2 and b3.
    m_reflections.process(feeds, reflections, n);
    m_tail.process(b0, b1, n);

    beginRamps();

    K7Ramp& early = m_gains[Early];
    K7Ramp& late = m_gains[Late];
    float feedGain = 1.0f;
    if (m_reflections.active()) {
        float ge = early.current, gt = late.current;
        const float de = early.increment, dt = late.increment;
        for (int i = 0; i < n; ++i) {
            // These gains advance before use. From 0 with an increment of 0.25, four frames get
            // 0.25, 0.5, 0.75 and 1, and 1 is stored as the next start.
            ge += de;
            gt += dt;
            b0[i] = ge * b2[i] + gt * b0[i];
            b1[i] = ge * b3[i] + gt * b1[i];
        }
        early.current = ge;
        late.current = gt;
    } else if (late.increment == 0.0f) {
        // A gain at rest: the high cut below applies it as it reads the
        // tail, without a pass of its own.
        feedGain = late.current;
        // No reflections are mixed in here, so their gain has nothing to glide over and goes to
        // its end at once.
        early.snap();
    } else {
        float gt = late.current;
        const float dt = late.increment;
        for (int i = 0; i < n; ++i) {
            gt += dt;
            b0[i] *= gt;
            b1[i] *= gt;
        }
        late.current = gt;
        early.snap();
    }

    K7Ramp& dry = m_gains[Dry];
    K7Ramp& wet = m_gains[Wet];
    float gd = dry.current, gw = wet.current;
    const float dd = dry.increment, dw = wet.increment;
    const float a1 = m_highCutA1, hb0 = m_highCutB0;
    const float outD = m_outDirect, outE = m_outCross;
    float xl = m_highCut.x1[0], yl = m_highCut.y1[0];
    float xr = m_highCut.x1[1], yr = m_highCut.y1[1];
    for (int i = 0; i < n; ++i) {
        // feedGain is 1 unless the balance pass was left out. Scaling ahead of the filter keeps
        // its memory the same as if that pass had run.
        const float vl = b0[i] * feedGain;
        const float vr = b1[i] * feedGain;
        // A first-order low-pass. With hb0 = 0.25 and a1 = 0.5, a constant input of 1 from rest
        // gives 0.25, 0.625, 0.8125 and so on towards 1.
        yl = hb0 * (vl + xl) + a1 * yl;
        xl = vl;
        yr = hb0 * (vr + xr) + a1 * yr;
        xr = vr;
        const float wetL = outD * yl + outE * yr;
        const float wetR = outE * yl + outD * yr;
        // Unlike the balance gains, these are used first and advanced after, so the first frame
        // has the gains of the block start. An output sample needs its own channel's input at the
        // same index, which also holds up when both share a buffer.
        outL[i] = gd * inL[i] + gw * wetL;
        outR[i] = gd * inR[i] + gw * wetR;
        gd += dd;
        gw += dw;
    }
    m_highCut.x1[0] = xl;
    m_highCut.y1[0] = yl;
    m_highCut.x1[1] = xr;
    m_highCut.y1[1] = yr;
    dry.current = gd;
    wet.current = gw;
}
