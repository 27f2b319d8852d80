/*
 * Granular delay: the input is recorded into a stereo history ring, and short enveloped grains
 * read it back at their own pitch, direction, delay and pan. prepare sizes and clears the ring,
 * then applies the parameters; apply turns each setting into the per-sample quantities that
 * renderBlock and startGrain read. For every sample renderBlock writes the ring, advances a
 * trigger phase that may call startGrain, sums the running grains through renderGrain and filters
 * the sum. That filtered sum goes to the output and back into the ring as feedback. The write
 * position moves downwards through the ring, so older audio lies at higher indices.
 */
#include "spectral/GrainCloud.h"

#include "spectral/SpectralParameterTypes.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr ParameterDescriptor kGrainCloudParameters[] = {
    {0, "RateSync", 0, 0.0f, "Sync", &spcOnOffType, nullptr, 0},
    {1, "Rate", 0, 0.5f, "Rate", &spcGrainRateType, nullptr, 0},
    {2, "Length", 0, 0.5f, "Length", &spcGrainLengthType, nullptr, 0},
    {3, "Attack", 0, 0.5f, "Attack", &spcPercentType, nullptr, 0},
    {4, "Direction", 0, 0.0f, "Direction", &spcGrainDirectionType, nullptr, 0},
    {5, "Probability", 0, 1.0f, "Probability", &spcPercentType, nullptr, 0},
    {6, "RandomPan", 0, 0.0f, "Random Pan", &spcPercentType, nullptr, 0},
    {7, "Pitch", 0, 0.5f, "Pitch", &spcSemitoneType, nullptr, 0},
    {8, "RandomPitch", 0, 0.0f, "Random Pitch", &spcRandomPitchType, nullptr, 0},
    {9, "PitchQuantize", 0, 0.0f, "Pitch Quantize", &spcPitchQuantizeType, nullptr, 0},
    {10, "DelaySync", 0, 0.0f, "Sync", &spcOnOffType, nullptr, 0},
    {11, "Delay", 0, 0.0f, "Delay", &spcDelay4000Type, nullptr, 0},
    {12, "RandomDelay", 0, 0.0f, "Random Delay", &spcDelay2000Type, nullptr, 0},
    {13, "AltDelay", 0, 0.0f, "Alternating Delay", &spcDelay2000Type, nullptr, 0},
    {14, "Feedback", 0, 0.0f, "Feedback", &spcPercentType, nullptr, 0},
    {15, "FeedbackDelay", 0, 0.0f, "Feedback Delay", &spcDelay4000Type, nullptr, 0},
    {16, "LowCut", 0, 0.0f, "Low Cut", &spcLowCutType, nullptr, 0},
    {17, "HighCut", 0, 1.0f, "High Cut", &spcHighCutType, nullptr, 0},
    {18, "Mix", 0, 1.0f, "Mix", &spcPercentType, nullptr, 0},
};
static_assert(sizeof(kGrainCloudParameters) / sizeof(kGrainCloudParameters[0]) == GrainCloud::ParameterCount,
              "one row per parameter");

// Quantised semitones for offsets -12 ... +12, one row per quantise setting
// after "Off".
constexpr signed char kQuantiseRows[6][25] = {
    {-12, -11, -10, -9, -8, -7, -6, -5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
    {-12, -10, -10, -8, -8, -6, -6, -4, -4, -2, -2, 0, 0, 0, 2, 2, 4, 4, 6, 6, 8, 8, 10, 10, 12},
    {-12, -12, -10, -10, -8, -7, -7, -5, -5, -3, -3, -1, 0, 0, 2, 2, 4, 5, 5, 7, 7, 9, 9, 11, 12},
    {-12, -10, -10, -9, -9, -7, -5, -5, -4, -4, -2, -2, 0, 0, 2, 3, 3, 5, 7, 7, 8, 8, 10, 10, 12},
    {-12, -12, -12, -12, -5, -5, -5, -5, -5, 0, 0, 0, 0, 0, 0, 0, 7, 7, 7, 7, 7, 12, 12, 12, 12},
    {-12, -12, -12, -12, -12, -12, -12, -12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12, 12, 12, 12, 12, 12, 12, 12},
};

// Feedback at 100 %; grains longer than twice the trigger period scale it
// down, as more of them overlap.
constexpr float kGrainFeedbackScale = -0.99f;
constexpr float kGrainFeedbackFullLength = 2.0f;
constexpr float kGrainLowCutOffBelow = 0.01f;
constexpr float kGrainLowCutFloorHz = 10.0f;
// Above this High Cut value the coefficient rises past the curve to 1.33.
constexpr float kGrainHighCutOpen = 0.8f;
constexpr float kGrainHighCutTop = 1.33f;
constexpr uint32_t kGrainCloudSeed = 1;

template <class Type>
int grainStepOf(const Type& type, float x)
{
    return type.toStep(x) - type.stepOffset();
}

} // namespace

GrainCloud::GrainCloud(qel::INode* parent, qvStreamInfo* streamInfo) : K7Effect(parent, streamInfo)
{
    initParameters(kGrainCloudParameters, ParameterCount, ParameterCount);
    GrainCloud::prepare(streamInfo);
}

GrainCloud::~GrainCloud() = default;

// Row 0 leaves the pitch unrounded. Otherwise p is rounded to the nearest semitone and held to the
// table's 25 columns: p = 3.4 in row 2 gives column int(15.9) = 15, which holds 2.
float GrainCloud::quantisePitch(int row, float p)
{
    if (row <= 0 || row > 6)
        return p;
    const int i = std::max(0, std::min(24, int(p + 12.5f)));
    return float(kQuantiseRows[row - 1][i]);
}

bool GrainCloud::prepare(qvStreamInfo* info)
{
    K7Effect::prepare(info);
    const int frames = int(HistorySeconds * sampleRate);
    if (frames * 2 != m_ringFloats || !m_ring) {
        m_ringFloats = frames * 2;
        // The two extra floats repeat the first frame past the end, so that interpolation from the
        // last frame needs no wrap.
        m_ring.reset(new float[std::size_t(m_ringFloats) + 2]);
    }
    std::memset(m_ring.get(), 0, sizeof(float) * (std::size_t(m_ringFloats) + 2));
    m_write = 0;
    tailLength = frames;
    for (Grain& g : m_grains)
        g = Grain{};
    m_hc[0] = m_hc[1] = m_lc[0] = m_lc[1] = 0.0f;
    m_triggerPhase = 0.0;
    m_nextSlot = 0;
    m_toggle = false;
    m_started = 0;
    m_random.setSeed(kGrainCloudSeed);
    // Needs to come before the snaps, since applying Mix is what sets both ramps' targets.
    for (int i = 0; i < ParameterCount; ++i)
        apply(i);
    m_wet.snap();
    m_dry.snap();
    return true;
}

void GrainCloud::setParameter(int index, float value)
{
    // Stored first, because apply reads the value back through getParameter.
    qvDSP::setParameter(index, value);
    apply(index);
}

void GrainCloud::streamInfoChanged(int flags, double)
{
    if (flags != 0)
        applyDelays();
}

void GrainCloud::applyDelays()
{
    // The synced and free lengths are the same: what a synced delay should
    // follow is not settled.
    const float rate = sampleRate;
    // In frames, whereas the feedback delay below is in floats: 250 ms at 48 kHz gives 12001 and
    // 24002. Doubling after the truncation keeps the latter even, so left and right stay in their
    // places, and the added 1 keeps it at one frame or more.
    m_delay = spcDelay4000Type.toValue(getParameter(Delay)) * 0.001f * rate + 1.0f;
    m_feedbackDelay = 2 * int(spcDelay4000Type.toValue(getParameter(FeedbackDelay)) * 0.001f * rate + 1.0f);
}

void GrainCloud::apply(int index)
{
    const float x = getParameter(index);
    switch (index) {
    case RateSync:
    case Rate:
    case Length:
    case Feedback: {
        // The increment is triggers per sample, and the grain length is a share of the trigger
        // period in frames. At 10 triggers a second and 48 kHz the period is 4800 frames; a Length
        // of 250 makes grains of 12000 frames and scales the feedback by 2 / 2.5 = 0.8.
        const double increment = double(spcGrainRateType.toValue(getParameter(Rate))) / double(sampleRate);
        const float share = spcGrainLengthType.toValue(getParameter(Length)) / 100.0f;
        m_triggerIncrement = increment;
        m_grainLength = float(double(share) / increment);
        const float scale = share < kGrainFeedbackFullLength ? 1.0f : kGrainFeedbackFullLength / share;
        m_feedbackGain = kGrainFeedbackScale * getParameter(Feedback) * scale;
        break;
    }
    case Attack: m_attackShare = x * x * (3.0f - 2.0f * x); break;
    case Direction: m_direction = grainStepOf(spcGrainDirectionType, x); break;
    // Slightly above 1 at the full setting, so that even a draw of exactly 1 passes the strict
    // comparison in renderBlock.
    case Probability: m_probability = 1.0001f * x; break;
    case RandomPan: m_randomPan = x; break;
    case Pitch: m_pitch = 2.0f * x - 1.0f; break;
    case RandomPitch: m_randomPitch = x * x; break;
    case PitchQuantize: m_quantise = grainStepOf(spcPitchQuantizeType, x); break;
    case DelaySync:
    case Delay:
    case FeedbackDelay: applyDelays(); break;
    case RandomDelay: m_randomDelay = spcDelay2000Type.toValue(x) * 0.001f * sampleRate; break;
    case AltDelay: m_altDelay = spcDelay2000Type.toValue(x) * 0.001f * sampleRate; break;
    case LowCut:
        m_lowCut = x > kGrainLowCutOffBelow ? k7ShapeParameter(spcLowCutType.toValue(x) * sampleRateReciprocal)
                                       : kGrainLowCutFloorHz * sampleRateReciprocal;
        break;
    case HighCut: {
        const float k = k7ShapeParameter(spcHighCutType.toValue(x) * sampleRateReciprocal);
        // Runs in a straight line from k at 0.8 to 1.33 at 1, without a jump at the threshold. A
        // coefficient of 1.33 puts the one-pole filter's pole at -0.33: still stable, but lifting
        // the highest frequencies instead of cutting them.
        m_highCut = x > kGrainHighCutOpen ? k + (x - kGrainHighCutOpen) * 5.0f * (kGrainHighCutTop - k) : k;
        break;
    }
    case Mix:
        // Both curves are 0.75 at the middle setting, and each side reaches exactly 0 at its far
        // end.
        m_wet.target = 2.0f * x - x * x;
        m_dry.target = 1.0f - x * x;
        break;
    default: break;
    }
}

int GrainCloud::wrap(int index) const
{
    // The remainder keeps the sign of the dividend, so a negative index needs one more ring
    // length: with 8 floats, -2 becomes 6. The ring length is even, so an even index stays even
    // and still points at a left sample.
    index %= m_ringFloats;
    return index < 0 ? index + m_ringFloats : index;
}

int GrainCloud::runningGrains() const
{
    int n = 0;
    for (const Grain& g : m_grains)
        n += g.envelope > 0.0f ? 1 : 0;
    return n;
}

void GrainCloud::startGrain(Grain& grain)
{
    // With c at least 2 and the attack between 1 and c - 1, the release has at least one sample
    // and its division never meets zero. A 4800-frame grain with an attack share of 0.25 rises
    // over 1200 samples and falls over 3600.
    const float c = std::max(2.0f, m_grainLength.get());
    const float attack = std::max(1.0f, std::min(c * m_attackShare.get(), c - 1.0f));
    grain.envelope = grain.increment = 1.0f / attack;
    grain.releaseIncrement = -1.0f / std::floor(c - attack);

    const float pitch = m_pitch.get();
    // Random Pitch blends from the set pitch towards a random one; at 1 the set pitch drops out
    // altogether.
    float p = 12.0f * (pitch + (drawBipolar() - pitch) * m_randomPitch.get());
    p = quantisePitch(m_quantise.get(), p);
    // Frames per half sample, as renderGrain reads twice per output sample. Positive steps go
    // towards older audio, so reverse keeps the sign and forwards negates it.
    float step = 0.5f * std::exp2(p / 12.0f);
    switch (GrainDirection(m_direction.get())) {
    case GrainDirection::Forwards: step = -step; break;
    case GrainDirection::Reverse: break;
    case GrainDirection::Alternating: step = m_toggle ? -step : step; break;
    case GrainDirection::Random: step = draw() >= 0.5f ? -step : step; break;
    }
    grain.step = step;

    float d = draw() * m_randomDelay.get() + m_delay.get() + (m_toggle ? 0.0f : m_altDelay.get());
    // Forwards faster than the input: start far enough back that the grain
    // cannot overtake the write position.
    if (step < -0.5f)
        d += float(int((-2.0f * step - 1.0f) * c));
    grain.index = wrap(m_write + 2 * int(d));
    grain.fraction = 0.0f;
    grain.gainL = grain.gainR = 1.0f;
    const float r = m_randomPan.get();
    if (r > 0.0f) {
        // One side stays at 1 and only the other is lowered: with r = 0.5, a draw of 0.6 gives g =
        // 1.3 and a right gain of 0.7.
        const float g = drawBipolar() * r + 1.0f;
        if (g > 1.0f)
            grain.gainR = 2.0f - g;
        else
            grain.gainL = g;
    }
    ++m_started;
}

void GrainCloud::renderGrain(Grain& grain, float& sumL, float& sumR)
{
    // The envelope also marks the slot as in use: above zero the grain runs, and at zero the slot
    // is free for startGrain.
    grain.envelope += grain.increment;
    if (grain.envelope > 1.0f) {
        grain.envelope = 1.0f;
        grain.increment = grain.releaseIncrement;
    }
    if (!(grain.envelope > 0.0f)) {
        grain.envelope = 0.0f;
        return;
    }
    const float* ring = m_ring.get();
    float l = 0.0f, r = 0.0f;
    // Two interpolated reads half a step apart are summed, not averaged; the envelope shape below
    // peaks at 0.5, which brings the level back to one.
    for (int half = 0; half < 2; ++half) {
        const int i = grain.index;
        const float f = grain.fraction;
        l += ring[i] + f * (ring[i + 2] - ring[i]);
        r += ring[i + 1] + f * (ring[i + 3] - ring[i + 1]);
        grain.fraction += grain.step;
        while (grain.fraction >= 1.0f) {
            grain.fraction -= 1.0f;
            grain.index += 2;
            if (grain.index >= m_ringFloats)
                grain.index = 0;
        }
        while (grain.fraction < 0.0f) {
            grain.fraction += 1.0f;
            grain.index -= 2;
            if (grain.index < 0)
                grain.index = m_ringFloats - 2;
        }
    }
    const float e = grain.envelope;
    const float shape = e * e * (1.5f - e);
    sumL += l * shape * grain.gainL;
    sumR += r * shape * grain.gainR;
}

void GrainCloud::renderBlock(float** in, float** out, int frames, unsigned& f, int offset)
{
    const bool inputSilent = (f & qelPlugin::InputSilent) != 0;
    if (k7BeginEffectBlock(*this, f, frames) == K7EffectBlock::Silent) {
        // Ending the grains frees their slots, and the zero phase makes the next active block
        // trigger on its first sample.
        for (Grain& g : m_grains)
            g.envelope = 0.0f;
        m_triggerPhase = 0.0;
        m_wet.snap();
        m_dry.snap();
        return;
    }
    m_wet.begin(smoothingStep);
    m_dry.begin(smoothingStep);
    const float* inL = in[0] + offset;
    const float* inR = in[1] + offset;
    float* outL = out[0] + offset;
    float* outR = out[1] + offset;
    float* ring = m_ring.get();
    // The limit keeps write - fbDelay above minus one ring length, which the single wrap in the
    // loop relies on.
    const int fbDelay = std::min(m_feedbackDelay.get(), m_ringFloats - 2);
    const float fbGain = m_feedbackGain.get();
    const double trigger = m_triggerIncrement.get();
    const float probability = m_probability.get();
    const float hcK = m_highCut.get(), lcK = m_lowCut.get();
    // The filters, the ramps and the write position in locals: as members,
    // which the ring's stores might alias, every sample went through memory.
    float hc[2] = {m_hc[0], m_hc[1]}, lc[2] = {m_lc[0], m_lc[1]};
    float wet = m_wet.current, dry = m_dry.current;
    const float wetStep = m_wet.increment, dryStep = m_dry.increment;
    int write = m_write;
    for (int t = 0; t < frames; ++t) {
        const float l = inL[t];
        const float r = inR[t];
        // What the filters gave last is written where the history will be
        // fbDelay floats on; the input is then added there. (Both lie in
        // the ring, so one wrap suffices.)
        int at = write - fbDelay;
        if (at < 0)
            at += m_ringFloats;
        // Assigned, not added, so it also wipes the oldest history there. At the shortest delay
        // this is the very frame the input is added to below, so it has to come first.
        ring[at] = (hc[0] - lc[0]) * fbGain;
        ring[at + 1] = (hc[1] - lc[1]) * fbGain;
        write -= 2;
        if (write < 0) {
            // The newest frame now sits at the end of the ring and its older neighbour at index 0;
            // the copy lets grains interpolate between them.
            ring[m_ringFloats] = ring[0];
            ring[m_ringFloats + 1] = ring[1];
            write = m_ringFloats - 2;
        }
        ring[write] += l;
        ring[write + 1] += r;

        m_triggerPhase -= trigger;
        if (m_triggerPhase < 0.0) {
            m_triggerPhase += 1.0;
            m_toggle = !m_toggle;
            // A trigger is dropped if the draw fails or the next slot still sounds. The toggle has
            // flipped either way, so alternation follows triggers, not started grains.
            if (draw() < probability && !(m_grains[m_nextSlot].envelope > 0.0f)) {
                // startGrain reads the member, while this loop counts in a local.
                m_write = write; // the grain starts behind it
                startGrain(m_grains[m_nextSlot]);
                m_nextSlot = (m_nextSlot + 1) % MaxGrains;
            }
        }
        float sumL = k7DenormalGuard, sumR = k7DenormalGuard;
        for (Grain& g : m_grains) {
            if (g.envelope > 0.0f)
                renderGrain(g, sumL, sumR);
        }
        hc[0] += (sumL + k7DenormalGuard - hc[0]) * hcK;
        hc[1] += (sumR + k7DenormalGuard - hc[1]) * hcK;
        // lc follows the low end of hc, so hc - lc is the band between Low Cut and High Cut.
        lc[0] += (hc[0] - lc[0]) * lcK;
        lc[1] += (hc[1] - lc[1]) * lcK;
        wet += wetStep;
        dry += dryStep;
        outL[t] = (hc[0] - lc[0]) * wet + dry * l;
        outR[t] = (hc[1] - lc[1]) * wet + dry * r;
    }
    m_write = write;
    m_hc[0] = hc[0];
    m_hc[1] = hc[1];
    m_lc[0] = lc[0];
    m_lc[1] = lc[1];
    m_wet.current = wet;
    m_dry.current = dry;
    // While grains or feedback still sound after the input has gone silent, the countdown is set
    // back to a full history length.
    if (inputSilent && !isSilent(out, frames, offset, 2))
        tailCountdown = tailLength;
}
