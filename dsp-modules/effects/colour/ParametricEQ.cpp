/*
 * Runs an equaliser: an output gain followed by a chain of filter sections, two per cut and one
 * for each of four bands. A parameter change goes through apply(), which redesigns what it belongs
 * to, and renderBlock() passes the audio through the whole chain. computeCurve() multiplies the
 * sections' magnitudes into a response in decibels. ParametricEQ adds a second instance, the twin,
 * built on first request, which follows its settings but takes continuous values from the patch to
 * give a curve of its own. SurroundParametricEQ runs the core on up to five channels.
 */
#include "colour/ParametricEQ.h"

#include "K7Engine/K7Patch.h"

#include "colour/ColourParameterTypes.h"
#include "common/EffectParameterTypes.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr int32_t kParametricEqStructure = ParameterDescriptor::StructureFlags;

// Both tables come from these rows, so they can differ in nothing but the flags of the slope and
// band types: the structure flags for one, 0 for the other. The order of the rows matters, as
// apply() and its helpers find related parameters by adding to an index.
#define PARAMETRIC_EQ_ROWS(TYPE_FLAGS)                                                                    \
    {0, "LowCutFreq", 0, 0.0f, "Low Cut Freq", &colLowCutFreqType, nullptr, 0},                           \
    {1, "LowCutType", 0, 0.4f, "Low Cut Type", &colSlopeType, nullptr, TYPE_FLAGS},                       \
    {2, "LowCutIn", 0, 0.0f, "Low Cut", &colSwitchType, nullptr, 0},                                      \
    {3, "LowFreq", 0, 0.4114f, "Low Freq", &colLowFreqType, nullptr, 0},                                  \
    {4, "LowGain", 0, 0.5f, "Low Gain", &colShelfGainType, nullptr, 0},                                   \
    {5, "LowQ", 0, 0.57f, "Low Q", &colShelfQType, nullptr, 0},                                           \
    {6, "LowType", 0, 0.0f, "Low Type", &colBandTypeType, nullptr, TYPE_FLAGS},                           \
    {7, "LowIn", 0, 1.0f, "Low", &colSwitchType, nullptr, 0},                                             \
    {8, "LowMidFreq", 0, 0.3038f, "Low Mid Freq", &colLowMidFreqType, nullptr, 0},                        \
    {9, "LowMidGain", 0, 0.5f, "Low Mid Gain", &colBellGainType, nullptr, 0},                             \
    {10, "LowMidQ", 0, 0.2839f, "Low Mid Q", &colBellQType, nullptr, 0},                                  \
    {11, "LowMidIn", 0, 1.0f, "Low Mid", &colSwitchType, nullptr, 0},                                     \
    {12, "HighMidFreq", 0, 0.575f, "High Mid Freq", &colHighMidFreqType, nullptr, 0},                     \
    {13, "HighMidGain", 0, 0.5f, "High Mid Gain", &colBellGainType, nullptr, 0},                          \
    {14, "HighMidQ", 0, 0.2839f, "High Mid Q", &colBellQType, nullptr, 0},                                \
    {15, "HighMidIn", 0, 1.0f, "High Mid", &colSwitchType, nullptr, 0},                                   \
    {16, "HighFreq", 0, 0.5721f, "High Freq", &colHighFreqType, nullptr, 0},                              \
    {17, "HighGain", 0, 0.5f, "High Gain", &colShelfGainType, nullptr, 0},                                \
    {18, "HighQ", 0, 0.57f, "High Q", &colShelfQType, nullptr, 0},                                        \
    {19, "HighType", 0, 0.0f, "High Type", &colBandTypeType, nullptr, TYPE_FLAGS},                        \
    {20, "HighIn", 0, 1.0f, "High", &colSwitchType, nullptr, 0},                                          \
    {21, "HighCutFreq", 0, 1.0f, "High Cut Freq", &colHighCutFreqType, nullptr, 0},                       \
    {22, "HighCutType", 0, 0.4f, "High Cut Type", &colSlopeType, nullptr, TYPE_FLAGS},                    \
    {23, "HighCutIn", 0, 0.0f, "High Cut", &colSwitchType, nullptr, 0},                                   \
    {24, "Gain", 0, 0.5f, "Output", &k7OutputGainType, nullptr, 0},

constexpr ParameterDescriptor kParametricEqParameters[] = {PARAMETRIC_EQ_ROWS(kParametricEqStructure)};
constexpr ParameterDescriptor kSurroundParametricEqParameters[] = {PARAMETRIC_EQ_ROWS(0)};
#undef PARAMETRIC_EQ_ROWS
static_assert(sizeof(kParametricEqParameters) / sizeof(kParametricEqParameters[0])
                  == ParametricEqCore::ParameterCount,
              "one row per parameter");

// The rows whose types follow the band types, in the order of the
// instance's copies.
constexpr int kParametricEqBandRows[4] = {ParametricEqCore::LowGain, ParametricEqCore::LowQ, ParametricEqCore::HighGain,
                                ParametricEqCore::HighQ};

// The cut slopes: section A's type and damping, section B's, and whether B
// plays (first-order types ignore the damping).
struct ParametricEqSlope
{
    bool firstOrderA;
    float dampingA;
    float dampingB;
    bool useB;
};
// Damping is 1 / Q, so 1.414 is a Q of about 0.707. The steeper slopes put two sections in a row:
// 18 dB is 6 + 12, and 24 dB pairs two second-order sections with the dampings of a fourth-order
// Butterworth filter.
constexpr ParametricEqSlope kParametricEqSlopes[4] = {
    {true, 1.414f, 1.414f, false},          // 6 dB
    {false, 1.414f, 1.414f, false},         // 12 dB
    {true, 1.414f, 1.111f, true},           // 18 dB
    {false, 1.847759f, 0.765367f, true},    // 24 dB
};

// The parameters the display twin takes from the patch's own settings.
bool parametricEqTwinTakesStoredValue(int index)
{
    switch (index) {
    case ParametricEqCore::LowCutFreq:
    case ParametricEqCore::LowFreq:
    case ParametricEqCore::LowGain:
    case ParametricEqCore::LowQ:
    case ParametricEqCore::LowMidFreq:
    case ParametricEqCore::LowMidGain:
    case ParametricEqCore::LowMidQ:
    case ParametricEqCore::HighMidFreq:
    case ParametricEqCore::HighMidGain:
    case ParametricEqCore::HighMidQ:
    case ParametricEqCore::HighFreq:
    case ParametricEqCore::HighGain:
    case ParametricEqCore::HighQ:
    case ParametricEqCore::HighCutFreq: return true;
    default: return false;
    }
}

constexpr float kParametricEqCurveLow = 20.0f;
constexpr float kParametricEqCurveHigh = 20000.0f;

} // namespace

ParametricEqCore::ParametricEqCore(qel::INode* parent, qvStreamInfo* streamInfo, const ParameterDescriptor* table,
                                   int channels)
    : K7Effect(parent, streamInfo, K7EffectChannels::Layout), m_table(table), m_channels(channels)
{
    // The gain and Q rows change their type with the band type, so each instance needs its own
    // copies. They must be filled before prepare(), whose apply() calls write to them.
    for (int i = 0; i < 4; ++i)
        m_bandRows[i] = table[kParametricEqBandRows[i]];
    initParameters(table, ParameterCount, ParameterCount);
    ParametricEqCore::prepare(streamInfo);
}

ParametricEqCore::~ParametricEqCore() = default;

bool ParametricEqCore::prepare(qvStreamInfo* info)
{
    K7Effect::prepare(info);
    m_gainStage.reset(sampleRate);
    // Smoothing is off while the parameters are applied, so that the filters start at their
    // settings instead of gliding there. It goes back on for later changes.
    m_gainStage.setSmoothing(false);
    for (EqSection& s : m_sections) {
        s.reset(sampleRate);
        s.setSmoothing(false);
    }
    for (int i = 0; i < ParameterCount; ++i)
        apply(i);
    m_gainStage.setSmoothing(true);
    for (EqSection& s : m_sections)
        s.setSmoothing(true);
    std::fill(m_curve, m_curve + MaxPoints, 0.0f);
    return true;
}

void ParametricEqCore::setParameter(int index, float value)
{
    qvDSP::setParameter(index, value);
    apply(index);
    if (index == LowType || index == HighType) {
        // The new band type maps the same stored gain and Q to other values, so both must be
        // announced. first + 1 works because Q follows gain in the table.
        const int first = index == LowType ? LowGain : HighGain;
        notify(qvObserver::ParameterChanged, first, getParameter(first));
        notify(qvObserver::ParameterChanged, first + 1, getParameter(first + 1));
    }
}

float ParametricEqCore::hz(int index) const
{
    return static_cast<const qvParameterTypeFloat*>(m_table[index].type)->toValue(getParameter(index));
}

// Picks the section from the index range, so it depends on the table's order: 5, LowQ, lies above
// LowCutIn = 2 and up to LowIn = 7, and redesigns the low band. An index outside the table is
// ignored.
void ParametricEqCore::apply(int index)
{
    if (index < 0 || index >= ParameterCount)
        return;
    if (index <= LowCutIn)
        applyCut(LowCutType, false);
    else if (index <= LowIn)
        applyShelfBand(false);
    else if (index <= LowMidIn)
        applyBell(LowMidBand, LowMidFreq);
    else if (index <= HighMidIn)
        applyBell(HighMidBand, HighMidFreq);
    else if (index <= HighIn)
        applyShelfBand(true);
    else if (index <= HighCutIn)
        applyCut(HighCutType, true);
    else
        m_gainStage.setGain(k7OutputGainType.toValue(getParameter(Gain)));
}

// typeIndex is the middle of three neighbours: frequency before it, switch after it. Section B is
// redesigned for each slope, because a change from 24 dB to 12 dB has to switch it off.
void ParametricEqCore::applyCut(int typeIndex, bool high)
{
    const int freqIndex = typeIndex - 1;
    // Frequencies go to design() as a fraction of half the sample rate: 1000 Hz at 48 kHz gives
    // 0.0417.
    const float f = 2.0f * hz(freqIndex) * sampleRateReciprocal;
    const bool enabled = getParameter(typeIndex + 1) >= 0.5f;
    const int step = std::min(std::max(colourStep(colSlopeType, getParameter(typeIndex)), 0), 3);
    const ParametricEqSlope& slope = kParametricEqSlopes[step];
    const EqSectionType first = high ? EqSectionType::LowPass1 : EqSectionType::HighPass1;
    const EqSectionType second = high ? EqSectionType::LowPass2 : EqSectionType::HighPass2;
    EqSection& a = m_sections[high ? HighCutA : LowCutA];
    EqSection& b = m_sections[high ? HighCutB : LowCutB];
    a.design(f, slope.dampingA, 0.0f, slope.firstOrderA ? first : second, enabled);
    b.design(f, slope.dampingB, 0.0f, second, enabled && slope.useB);
}

void ParametricEqCore::applyShelfBand(bool high)
{
    // The five parameters of a band lie in a row: frequency, gain, Q, type, switch. Low starts at
    // 3 and High at 16, so their gains are 4 and 17.
    const int base = high ? HighFreq : LowFreq;
    const int gainIndex = base + 1;
    const int typeIndex = base + 3;
    const bool bell = colourStep(colBandTypeType, getParameter(typeIndex)) != 0;
    const qvParameterTypeFloat& gainType = bell ? static_cast<const qvParameterTypeFloat&>(colBellGainType)
                                                : static_cast<const qvParameterTypeFloat&>(colShelfGainType);
    const qvParameterTypeFloat& qType = bell ? colBellQType : colShelfQType;
    ParameterDescriptor* rows = m_bandRows + (high ? 2 : 0);
    rows[0].type = &gainType;
    rows[1].type = &qType;
    const float g = gainType.toValue(getParameter(gainIndex));
    const float q = qType.toValue(getParameter(gainIndex + 1));
    const EqSectionType type = bell ? EqSectionType::Bell : high ? EqSectionType::HighShelf : EqSectionType::LowShelf;
    m_sections[high ? HighBand : LowBand].design(2.0f * hz(base) * sampleRateReciprocal, 1.0f / q, g, type,
                                                 getParameter(base + 4) >= 0.5f);
}

void ParametricEqCore::applyBell(Section section, int first)
{
    const float g = colBellGainType.toValue(getParameter(first + 1));
    const float q = colBellQType.toValue(getParameter(first + 2));
    m_sections[section].design(2.0f * hz(first) * sampleRateReciprocal, 1.0f / q, g, EqSectionType::Bell,
                               getParameter(first + 3) >= 0.5f);
}

// For the four gain and Q rows the pointer leads into this instance: it is valid as long as the
// instance lives, and the type behind it changes with the band type.
const ParameterDescriptor* ParametricEqCore::getParameterDescriptor(int index) const
{
    for (int i = 0; i < 4; ++i) {
        if (kParametricEqBandRows[i] == index)
            return &m_bandRows[i];
    }
    return qvDSP::getParameterDescriptor(index);
}

void ParametricEqCore::renderBlock(float** in, float** out, int frames, unsigned& f, int offset)
{
    const qvStreamInfo* info = streamInfo();
    // Five channels need both an instance built for them and a stream with five inputs and
    // outputs; otherwise two are processed.
    const int channels = m_channels == 5 && info && info->numInputs() >= 5 && info->numOutputs() >= 5 ? 5 : 2;
    for (int c = 0; c < channels; ++c) {
        if (!in[c] || !out[c])
            return;
    }
    // Read before k7BeginEffectBlock(), which is given the flags and may change them.
    const bool silentInput = (f & qelPlugin::InputSilent) != 0;
    if (k7BeginEffectBlock(*this, f, frames) == K7EffectBlock::Silent) {
        bool busy = m_gainStage.isBusy();
        for (const EqSection& s : m_sections)
            busy = busy || s.isBusy();
        // A change made in the silence is faded to its end first.
        if (!busy)
            return;
        f &= ~unsigned(qelPlugin::OutputSilent);
    }
    if (m_channels == 5 && silentInput)
        f |= 0x100000u | 0x200000u;
    // The gain comes first because it carries the signal from in to out; the sections then work in
    // place on out.
    m_gainStage.process(in, out, channels, offset, frames);
    for (EqSection& s : m_sections) {
        if (channels == 5)
            s.process<5>(out, offset, frames);
        else
            s.process<2>(out, offset, frames);
    }
}

bool ParametricEqCore::setData(int id, const void* data, int length)
{
    if (id != ResponsePoints || !data || length < int(sizeof(int)))
        return false;
    int points;
    std::memcpy(&points, data, sizeof points);
    if (points < 1 || points > MaxPoints)
        return false;
    m_points = points;
    return true;
}

const void* ParametricEqCore::getData(int id, int& length)
{
    switch (id) {
    case ResponsePoints: length = int(sizeof(int)); return &m_points;
    case ResponseCurve:
        computeCurve();
        length = (m_points - 1) * int(sizeof(float));
        return m_curve;
    default: length = 0; return nullptr;
    }
}

void ParametricEqCore::computeCurve()
{
    // At least 10 steps, so that the division by n below is defined even for one point, and at
    // most MaxPoints - 1, so that i <= n stays inside the arrays.
    const int n = std::min(std::max(m_points - 1, 10), MaxPoints - 1);
    // Stay under half the sample rate: at 32 kHz the curve ends at 15984 Hz instead of 20000.
    const float high = std::min(kParametricEqCurveHigh, 0.4995f * sampleRate);
    const float ratio = std::log(high / kParametricEqCurveLow);
    float frequencies[MaxPoints];
    float section[MaxPoints];
    float product[MaxPoints];
    for (int i = 0; i <= n; ++i) {
        // Evenly spaced in pitch: the middle point is the geometric mean of the ends, about 632 Hz
        // for 20 Hz to 20 kHz.
        frequencies[i] = 2.0f * kParametricEqCurveLow * std::exp(ratio * float(i) / float(n)) * sampleRateReciprocal;
        product[i] = 1.0f;
    }
    for (const EqSection& s : m_sections) {
        // A section that gives no magnitudes counts as a gain of 1. The output gain is not part of
        // the curve.
        if (!s.magnitude(frequencies, section, n + 1))
            continue;
        for (int i = 0; i <= n; ++i)
            product[i] *= section[i];
    }
    // The floor keeps zero out of the logarithm and limits the curve to -300 dB.
    for (int i = 0; i <= n; ++i)
        m_curve[i] = 20.0f * std::log10(std::max(product[i], 1e-15f));
}

ParametricEQ::ParametricEQ(qel::INode* parent, qvStreamInfo* streamInfo)
    : ParametricEqCore(parent, streamInfo, kParametricEqParameters, 2)
{
}

ParametricEQ::~ParametricEQ()
{
    delete m_twin.exchange(nullptr, std::memory_order_acq_rel);
}

bool ParametricEQ::prepare(qvStreamInfo* info)
{
    ParametricEqCore::prepare(info);
    // The twin has to design its filters for the same sample rate, or its curve would be off.
    if (ParametricEQ* t = twin())
        t->prepare(info);
    return true;
}

void ParametricEQ::setParameter(int index, float value)
{
    ParametricEqCore::setParameter(index, value);
    // Until TwinCurve has been asked for there is no twin. The twin has none of its own, so the
    // forwarding ends there.
    ParametricEQ* t = twin();
    if (!t)
        return;
    float shown = getParameter(index);
    if (parametricEqTwinTakesStoredValue(index)) {
        // The patch may hold another value than the one now playing. Without a patch, or if this
        // part is not found in it, the live value stays.
        if (K7Patch* patch = dynamic_cast<K7Patch*>(dspParent())) {
            const int part = patch->findPart(this);
            if (part >= 0)
                shown = patch->partParameter(part, index);
        }
    }
    t->setParameter(index, shown);
}

const void* ParametricEQ::getData(int id, int& length)
{
    if (id != TwinCurve)
        return ParametricEqCore::getData(id, length);
    length = 0;
    if (!dynamic_cast<K7Patch*>(dspParent()))
        return nullptr;
    if (!twin()) {
        auto* made = new ParametricEQ(nullptr, streamInfo());
        made->prepare(streamInfo());
        int points = 0;
        int size = 0;
        if (const void* p = ParametricEqCore::getData(ResponsePoints, size))
            std::memcpy(&points, p, sizeof points);
        made->setData(ResponsePoints, &points, int(sizeof points));
        // Stored after it is prepared, with release order, so that a thread that loads the pointer
        // with acquire order finds a finished object.
        m_twin.store(made, std::memory_order_release);
        // The twin starts with defaults. Setting each parameter to its own value sends the
        // settings through setParameter(), which forwards them only once the twin is stored.
        for (int i = 0; i < ParameterCount; ++i)
            setParameter(i, getParameter(i));
    }
    return twin()->getData(ResponseCurve, length);
}

SurroundParametricEQ::SurroundParametricEQ(qel::INode* parent, qvStreamInfo* streamInfo)
    : ParametricEqCore(parent, streamInfo, kSurroundParametricEqParameters, 5)
{
}

SurroundParametricEQ::~SurroundParametricEQ() = default;
