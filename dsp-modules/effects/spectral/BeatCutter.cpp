/*
 * Cuts the input into steps and plays them from a history ring, so that a slice can start from
 * earlier audio, run at another speed or loop. renderBlock first writes the whole block into the
 * ring, then alternates between rendering up to the next decision and calling decide there. decide
 * lets one of two players fade out, draws the slice for the other, has startPlayer set it up and
 * books the next decision. renderPlayer adds each player into the output. The ring is filled
 * downwards, so going up from the write index leads to older frames.
 */
#include "spectral/BeatCutter.h"

#include "common/EffectContract.h"
#include "spectral/SpectralParameterTypes.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr ParameterDescriptor kBeatCutterParameters[] = {
    {0, "Speed", 0, 0.33f, "Speed", &spcCutSpeedType, nullptr, ParameterDescriptor::StructureFlags},
    {1, "Repeat", 0, 0.0f, "Repeat Probability", &spcProbabilityType, nullptr, 0},
    {2, "RepeatNow", ParameterDescriptor::Button, 0.0f, "Repeat", &spcOnOffType, nullptr, 0},
    {3, "Reorder", 0, 0.0f, "Re-order Probability", &spcProbabilityType, nullptr, 0},
    {4, "ReorderNow", ParameterDescriptor::Button, 0.0f, "Re-order", &spcOnOffType, nullptr, 0},
    {5, "Gate", 0, 0.0f, "Gate Probability", &spcProbabilityType, nullptr, 0},
    {6, "GateNow", ParameterDescriptor::Button, 0.0f, "Gate", &spcOnOffType, nullptr, 0},
    {7, "GateTime", 0, 0.33f, "Gate Time", &spcPercentType, nullptr, 0},
    {8, "AutoPan", 0, 0.5f, "Auto Pan", &spcPercentType, nullptr, 0},
    {9, "Scratch", 0, 0.0f, "Scratch Probability", &spcProbabilityType, nullptr, 0},
    {10, "ScratchNow", ParameterDescriptor::Button, 0.0f, "Scratch", &spcOnOffType, nullptr, 0},
    {11, "ScratchType", 0, 0.75f, "Scratch Type", &spcScratchTypeType, nullptr, ParameterDescriptor::StructureFlags},
    {12, "Freeze", 0, 0.0f, "Freeze Probability", &spcProbabilityType, nullptr, 0},
    {13, "FreezeNow", ParameterDescriptor::Button, 0.0f, "Freeze", &spcOnOffType, nullptr, 0},
    {14, "Rate", 0, 0.5f, "Rate", &spcFreezeRateType, nullptr, 0},
    {15, "RandomRate", 0, 0.0f, "Random Rate", &spcPercentType, nullptr, 0},
    {16, "Sweep", 0, 0.5f, "Sweep", &spcSemitoneType, nullptr, 0},
    {17, "RandomSweep", 0, 0.0f, "Random Sweep", &spcPercentType, nullptr, 0},
    // The step weights travel through setData / getData under this index.
    {18, "Steps", ParameterDescriptor::Text, 0.0f, nullptr, nullptr, nullptr, 0},
};
static_assert(sizeof(kBeatCutterParameters) / sizeof(kBeatCutterParameters[0]) == BeatCutter::ParameterCount,
              "one row per parameter");

// Step lengths (beats) and cycles of the four speeds.
constexpr double kCutStepBeats[4] = {0.5, 0.25, 0.6666667, 0.33333334};
// Step length times cycle is 8 beats for the first and third speed (16 x 0.5, 12 x 0.6667) and 4
// beats for the other two.
constexpr int kCutCycle[4] = {16, 16, 12, 12};
// Speed lost over one slice by scratch types 1 to 6.
constexpr float kCutScratchSlope[6] = {0.4f, 1.1f, 1.52f, 1.3f, 2.8f, 1.3f};
constexpr int kCutScratchRandom = 6;
constexpr int kCutScratchOctaveUp = 7;
constexpr int kCutScratchOctaveDown = 8;
// A slice plays louder than its pan law's 0.75 at the centre.
constexpr float kCutGain = 1.3333f;
// Gating is off from this Gate Time up; a pan under this forces the gate.
constexpr float kCutGateOff = 0.995f;
constexpr float kCutPanForcesGate = 0.49f;
// Decisions come at least this many beats apart.
constexpr double kCutMinimumGap = 0.05;
// Steps found within this share of a step of a boundary belong to it.
constexpr double kCutStepSlack = 0.1;
constexpr float kCutDcHz = 100.0f;
// Freezes repeat at most this many times faster than they started.
constexpr float kCutMaxSpeed = 4.0f;
// A freeze period under 20 ms clicks less: its DC step scales by
// (period / 20 ms)^2.
constexpr float kCutClickFree = 0.02f;
constexpr uint32_t kCutSeed = 1;
// At most this many decisions in one block (a transport that stands still
// would otherwise decide again and again).
constexpr int kCutMaxDecisionsPerBlock = 64;
constexpr int kCutIdleEvery = 10;

// Takes the type's own step offset off again, so that the callers can count from 0; those that
// index a table clamp the result first.
int cutStep(const qvParameterType& type, float x)
{
    return type.toStep(x) - type.stepOffset();
}

} // namespace

BeatCutter::BeatCutter(qel::INode* parent, qvStreamInfo* streamInfo) : K7Effect(parent, streamInfo)
{
    for (auto& w : m_weights)
        w.store(uint8_t(MaxWeight), std::memory_order_relaxed);
    initParameters(kBeatCutterParameters, AutomatableCount, ParameterCount);
    BeatCutter::prepare(streamInfo);
}

BeatCutter::~BeatCutter() = default;

bool BeatCutter::prepare(qvStreamInfo* info)
{
    K7Effect::prepare(info);
    const qvStreamInfo* stream = streamInfo();
    m_groove.setLength(stream ? stream->barLength() : 4.0);
    const int maxBlock = stream ? std::max(1, stream->blockSize()) : 1024;
    // The extra block is needed because a block is written whole before it is read: the write must
    // not eat into the 4 seconds. At 48000 with blocks of 1024 this makes 193024 frames, or 386048
    // floats.
    const int frames = maxBlock + int(HistorySeconds * sampleRate);
    if (!m_ring || m_ringFloats != 2 * frames) {
        m_ringFloats = 2 * frames;
        m_ring.reset(new float[std::size_t(m_ringFloats)]);
    }
    std::memset(m_ring.get(), 0, sizeof(float) * std::size_t(m_ringFloats));
    // Left at the odd slot, right just below it; the index falls as it writes.
    m_write = m_ringFloats - 1;
    m_oneMs = std::max(1, int(std::floor(0.001f * sampleRate)));
    for (Player& p : m_players) {
        p = Player{};
        p.fadeStep = 1.0f / float(m_oneMs);
    }
    m_active = 0;
    m_stepStartIndex = m_stepStartCount = 0;
    m_repeatCount = 0;
    m_currentStep = 0;
    // Lies before any song position from 0 up, so the first block with sound decides at its first
    // frame.
    m_nextDecision = -1.0;
    m_lastDecision = -1.0;
    m_decisions = 0;
    m_pan = 0.5f;
    m_playingStep = 0;
    m_random.setSeed(kCutSeed);
    for (int i = 0; i < AutomatableCount; ++i)
        apply(i);
    return true;
}

void BeatCutter::setParameter(int index, float value)
{
    if (index == Steps)
        return; // a data slot: its value stays 0
    qvDSP::setParameter(index, value);
    apply(index);
}

void BeatCutter::apply(int)
{
    // Every value is read where it is used, at the decisions.
}

double BeatCutter::stepBeats() const
{
    return kCutStepBeats[std::max(0, std::min(3, cutStep(spcCutSpeedType, getParameter(Speed))))];
}

int BeatCutter::cycleSteps() const
{
    return kCutCycle[std::max(0, std::min(3, cutStep(spcCutSpeedType, getParameter(Speed))))];
}

double BeatCutter::boundaryOrigin(const qvStreamInfo& info) const
{
    // The bar origin, one millisecond early: the cross-fade ends on the
    // boundary.
    return info.beatOrigin() - double(m_oneMs) * info.beatsPerSample();
}

// The double remainder also takes steps outside the table: -1 reads weight 15 and 16 reads weight
// 0. A stored 120 answers 0.5, which halves the probabilities it is multiplied with.
float BeatCutter::weightAt(int step) const
{
    const int i = ((step % StepCount) + StepCount) % StepCount;
    return float(m_weights[i].load(std::memory_order_relaxed)) / float(MaxWeight);
}

bool BeatCutter::setData(int id, const void* data, int length)
{
    if (id != StepWeightsData || length != StepCount || !data)
        return K7Effect::setData(id, data, length);
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (int i = 0; i < StepCount; ++i)
        m_weights[i].store(std::min<uint8_t>(bytes[i], MaxWeight), std::memory_order_relaxed);
    return true;
}

// The answers are copied into members because the caller gets a pointer that must outlive this
// call; the next call with the same code overwrites them.
const void* BeatCutter::getData(int id, int& length)
{
    if (id == StepWeightsData) {
        for (int i = 0; i < StepCount; ++i)
            m_weightsAnswer[i] = m_weights[i].load(std::memory_order_relaxed);
        length = StepCount;
        return m_weightsAnswer;
    }
    if (id == PlayingStepData) {
        m_playingAnswer = m_playingStep.get();
        length = int(sizeof(int));
        return &m_playingAnswer;
    }
    return K7Effect::getData(id, length);
}

void BeatCutter::idle()
{
    K7Effect::idle();
    if (--m_idleCountdown > 0)
        return;
    m_idleCountdown = kCutIdleEvery;
    qvDSP_Parent* parent = dspParent();
    if (!parent)
        return;
    int length = 0;
    const void* groove = parent->getData(int(qvFourCC("grve")), length);
    // The length is checked because the slot is offered a bare pointer. The groove goes through
    // the slot, and not straight into m_groove, since the audio thread reads that one while it
    // decides.
    if (groove && length >= int(sizeof(float) * GrooveOffset::Steps))
        m_grooveSlot.offer(static_cast<const float*>(groove));
}

void BeatCutter::streamInfoChanged(int flags, double)
{
    const qvStreamInfo* info = streamInfo();
    if (!info)
        return;
    if (flags & qelPlugin::SignatureChanged)
        m_groove.setLength(info->barLength());
    // The booked decision belongs to the old place in the song. After a jump from beat 64 back to
    // 0 it would keep the slicer from deciding for 64 beats; set to the current position, it falls
    // due at once.
    if (flags & (qelPlugin::TransportStarted | qelPlugin::PositionJumped))
        m_nextDecision = info->position();
}

int BeatCutter::wrapIndex(int index) const
{
    index %= m_ringFloats;
    return index < 0 ? index + m_ringFloats : index;
}

// Indices fall with time and a frame takes two floats, so the age is half the difference. A
// negative result means the writer has wrapped in between: in a ring of 20 floats, older 3 and
// newer 17 give -7, plus 10 is 3 frames.
int BeatCutter::framesBetween(int older, int newer) const
{
    int d = (older - newer) / 2;
    return d < 0 ? d + m_ringFloats / 2 : d;
}

void BeatCutter::writeHistory(const float* inL, const float* inR, int frames)
{
    float* ring = m_ring.get();
    for (int i = 0; i < frames; ++i) {
        // Steps of two through a ring of even length keep the index odd, so the right channel's
        // slot just below never falls under 0.
        m_write -= 2;
        if (m_write < 0)
            m_write += m_ringFloats;
        ring[m_write] = inL ? inL[i] : 0.0f;
        ring[m_write - 1] = inR ? inR[i] : 0.0f;
    }
}

// Interpolates from the frame at the index towards the next newer one. At the latest frame that
// neighbour is the oldest in the ring, which does no harm while the fraction is 0, as it stays at
// speed 1.
void BeatCutter::readFrame(const Player& p, float& left, float& right) const
{
    const float* ring = m_ring.get();
    int newer = p.index - 2;
    if (newer < 0)
        newer += m_ringFloats;
    left = ring[p.index] + p.fraction * (ring[newer] - ring[p.index]);
    right = ring[p.index - 1] + p.fraction * (ring[newer - 1] - ring[p.index - 1]);
}

void BeatCutter::startPlayer(Player& p, int length, int offsetFrames, Slice type, int scratchType, float pan,
                             int writeIndex)
{
    const Player old = p;
    p.index = wrapIndex(writeIndex + 2 * offsetFrames);
    p.fraction = 0.0f;
    p.startIndex = p.index;
    p.startFraction = 0.0f;
    p.remaining = std::max(1, length);
    p.fade = 0.0f;
    p.playing = true;
    p.freezing = type == Slice::Freeze;
    p.speed = type == Slice::OctaveDown ? 0.5f : (type == Slice::OctaveUp ? 2.0f : 1.0f);
    // The loss is spread over the slice's final length, so a two-step scratch bends as far as a
    // short one, only slower. Speed starts at 1: a loss of 0.4 ends at 0.6, while 2.8 ends at
    // -1.8, playing backwards.
    p.slope = type == Slice::Scratch1 ? -kCutScratchSlope[scratchType - 1] / float(p.remaining) : 0.0f;
    p.pitchFactor = 1.0f;
    float gain = kCutGain;
    if (p.freezing) {
        const float rateSamples = spcFreezeRateType.toValue(getParameter(Rate)) * 0.001f * sampleRate;
        p.randomFactor = (2.0f * m_random.nextUnipolar() - 1.0f) * getParameter(RandomRate) + 1.0f;
        p.period = std::max(int(p.randomFactor * rateSamples), m_oneMs);
        p.periodCountdown = p.period;
        const float sweep = 2.0f * getParameter(Sweep) - 1.0f; // octaves over the slice
        // Random Sweep blends from the set sweep (at 0) to a purely random one (at 1).
        const float m = sweep + ((2.0f * m_random.nextUnipolar() - 1.0f) - sweep) * getParameter(RandomSweep);
        const int span = std::max(1, p.remaining - p.period);
        // The speed is multiplied by this at each restart, and the first period runs unchanged,
        // hence the span without it. With 24000 frames, a period of 4800 and m = 1 there are four
        // restarts of 2^0.25 each, which together double the speed.
        p.pitchFactor = std::exp2(m * float(p.period) / float(span));
        // Short periods play softer: 50 ms gives about 1.07, against 1.3333 for the other slices.
        gain = float(p.period) * 1000.0f * sampleRateReciprocal * 0.008f + 0.66665f;
    }
    // At the centre both sides get 0.75 of the gain, which kCutGain brings back to about 1. Pan 0
    // leaves the left at full gain and the right at 0; pan 1 is the mirror image.
    p.gainL = gain * (1.0f - pan * pan);
    p.gainR = gain * (2.0f * pan - pan * pan);
    // The new slice goes on from the old one's DC.
    p.dcL = old.dcL;
    p.dcR = old.dcR;
}

// Plans one slice at beat x, with writeIndex as the present in the ring. A held button acts
// regardless of the step's weight, and it also skips the draw it stands in for where the two share
// an ||, so buttons shift the random sequence.
void BeatCutter::decide(double x, int writeIndex)
{
    const qvStreamInfo* info = streamInfo();
    const double stepLength = stepBeats();
    const int cycle = cycleSteps();
    const int S = std::max(1, int(stepLength * (info ? info->samplesPerBeat() : 0.0)));
    const float w = weightAt(m_currentStep);
    auto draw = [this] { return m_random.nextUnipolar(); };
    auto held = [this](int button) { return getParameter(button) >= 0.5f; };

    // The playing slice fades out; the other player takes over.
    Player& old = m_players[m_active];
    // With nothing remaining, renderPlayer starts this player's fade-out at the next frame it
    // renders.
    old.remaining = 0;
    m_active ^= 1;

    // Gate.
    bool gated = false;
    int length = S;
    const float gateTime = getParameter(GateTime);
    // A pan left of the centre forces a gate, so that a slice on the left is followed by its
    // mirror on the right. With Auto Pan at 0.3, successive gates go from 0.5 to 0.2, 0.8, 0 and
    // 1; a step without a gate returns to the centre.
    if (gateTime < kCutGateOff
        && (held(GateNow) || draw() < getParameter(Gate) * w || m_pan < kCutPanForcesGate)) {
        gated = true;
        m_pan = 1.0f - m_pan;
        const float autoPan = getParameter(AutoPan);
        if (autoPan > 0.0f) {
            if (m_pan <= 0.5f)
                m_pan = std::max(0.0f, m_pan - autoPan);
        } else {
            m_pan = 0.5f;
        }
        length = std::max(1, int(gateTime * float(S)));
    } else {
        m_pan = 0.5f;
    }

    // Repeat, or re-order: which earlier step's audio plays.
    int offset = 0;
    int stepsBack = 0;
    const bool odd = (m_currentStep & 1) != 0;
    // A held button repeats on odd steps, so each even step is heard before its repeat. The
    // counter bars two repeats in a row, whether drawn or held.
    if (((held(RepeatNow) && odd) || draw() < getParameter(Repeat) * w) && m_repeatCount == 0) {
        m_repeatCount = 1;
        stepsBack = 1;
    } else {
        m_repeatCount = 0;
        const float r = draw();
        // The draw that passed the threshold also picks the distance through its lower digits:
        // 0.25 becomes 2500, and 2500 & 7 is 4. A result of 0 plays the present step.
        if (held(ReorderNow) || r < getParameter(Reorder) * w)
            stepsBack = int(r * 10000.0f) & 7;
    }
    // Looked up before this decision's own start is stored, so that 1 means the previous one.
    // Further back than the starts recorded so far falls back to the present. With the next slot
    // at 2, going back 5 reads slot (2 - 5 + 8) % 8 = 5.
    if (stepsBack > 0 && stepsBack <= m_stepStartCount) {
        const int i = (m_stepStartIndex - stepsBack + StepHistory) % StepHistory;
        offset = framesBetween(m_stepStarts[i], writeIndex);
    } else {
        stepsBack = 0;
    }
    m_playingStep = ((m_currentStep - stepsBack) % cycle + cycle) % cycle;
    m_stepStarts[m_stepStartIndex] = writeIndex;
    m_stepStartIndex = (m_stepStartIndex + 1) % StepHistory;
    m_stepStartCount = std::min(StepHistory, m_stepStartCount + 1);

    // Scratch, freeze or plain playing, and how many steps until the next
    // decision.
    int steps = 1;
    Slice type = Slice::Normal;
    int scratchType = 0;
    const float rs = draw();
    if (held(ScratchNow) || rs < getParameter(Scratch) * w) {
        length = std::min(length, S);
        int kind = cutStep(spcScratchTypeType, getParameter(ScratchType));
        if (kind == kCutScratchRandom)
            kind = int(rs * 10000.0f) % 6;
        if (kind == kCutScratchOctaveUp) {
            type = Slice::OctaveUp;
            // Double speed uses up two frames per frame played, so the slice must start a step
            // back to stay behind the writer. The extra millisecond covers the fade-out, at whose
            // end the reader has just caught up. A repeat or re-order that lies further back is
            // kept.
            offset = std::max(offset, S + m_oneMs);
        } else if (kind == kCutScratchOctaveDown) {
            type = Slice::OctaveDown;
        } else {
            type = Slice::Scratch1;
            scratchType = std::max(1, std::min(6, kind + 1));
            if (scratchType == 4 || scratchType == 5) {
                length *= 2;
                steps = 2;
            } else if (scratchType == 6) {
                length *= 4;
                steps = 4;
            }
        }
    } else {
        const float rf = draw();
        const float freeze = getParameter(Freeze);
        if (held(FreezeNow) || rf < freeze * w) {
            type = Slice::Freeze;
            // Half of the drawn freezes may last two steps, but only if the next step's weight is
            // more than half of this one's.
            if (rf < freeze * 0.5f && weightAt(m_currentStep + 1) > w * 0.5f) {
                length *= 2;
                steps = 2;
            } else if (!gated) {
                length = 4 * S;
            }
        } else if (!gated) {
            // Longer than any single step, so an ungated slice sounds until the next decision ends
            // it, even if the groove delays that one.
            length = 4 * S;
        }
    }
    startPlayer(m_players[m_active], length, offset, type, scratchType, m_pan, writeIndex);

    // The next decision: the start of the step `steps` on, moved by the
    // groove, never sooner than 0.05 beats from now.
    const double e = info ? boundaryOrigin(*info) : 0.0;
    // The slack absorbs decisions that fall slightly early. With steps of 0.25 and an origin of 0,
    // x = 0.9999 gives 4.9996, which would floor to 4 and book beat 1 again; plus 0.1 it floors to
    // 5, beat 1.25.
    const double f = std::floor((x + double(steps) * stepLength - e) / stepLength + kCutStepSlack);
    // This is already the step that begins at the booked decision, whose weight the next call
    // reads. The second fmod brings positions before the origin into range: -1 becomes 15 in a
    // cycle of 16.
    m_currentStep = int(std::fmod(std::fmod(f, double(cycle)) + double(cycle), double(cycle)));
    const double at = f * stepLength;
    // The minimum gap also gives the outgoing player time to finish before it is needed again: at
    // 120 beats per minute it is 25 ms, against a fade of about 1 ms.
    m_nextDecision = std::max(at + double(m_groove.offsetAt(at)) + e, x + kCutMinimumGap);
    m_lastDecision = x;
    ++m_decisions;
}

// Adds frames from..to of one player. While frames remain the fade climbs to 1; after that it
// falls, and the player stops itself at 0. The reader moves on before it reads, so a slice's first
// frame is the one after its start index at speed 1.
void BeatCutter::renderPlayer(Player& p, float* outL, float* outR, int from, int to)
{
    if (!p.playing)
        return;
    const float dcStep = kCutDcHz * sampleRateReciprocal;
    for (int i = from; i < to; ++i) {
        if (p.remaining > 0) {
            --p.remaining;
            p.fade = std::min(1.0f, p.fade + p.fadeStep);
        } else {
            p.fade -= p.fadeStep;
            if (p.fade <= 0.0f) {
                p.fade = 0.0f;
                p.playing = false;
                return;
            }
        }
        if (p.freezing && --p.periodCountdown <= 0) {
            // Back to the freeze start, a little faster or slower each time.
            int period = int(spcFreezeRateType.toValue(getParameter(Rate)) * 0.001f * sampleRate * p.randomFactor);
            float clickFactor = 1.0f;
            const float clickFree = kCutClickFree * sampleRate;
            if (float(period) < clickFree) {
                period = std::max(period, m_oneMs);
                clickFactor = (float(period) / clickFree) * (float(period) / clickFree);
            }
            p.period = p.periodCountdown = std::max(1, period);
            float nowL, nowR;
            readFrame(p, nowL, nowR);
            Player start = p;
            start.index = p.startIndex;
            start.fraction = p.startFraction;
            float startL, startR;
            readFrame(start, startL, startR);
            // Moves the jump into the DC tracker, which then lets it decay. With the last value
            // 0.5, the start value 0.2 and DC 0, the DC becomes -0.3 and the output stays at 0.5.
            // A 10 ms period applies only a quarter of this.
            p.dcL -= clickFactor * (nowL - startL);
            p.dcR -= clickFactor * (nowR - startR);
            p.index = p.startIndex;
            p.fraction = p.startFraction;
            p.speed = std::min(kCutMaxSpeed, p.speed * p.pitchFactor);
        }
        p.speed += p.slope;
        p.fraction += p.speed;
        while (p.fraction >= 1.0f) {
            p.fraction -= 1.0f;
            p.index -= 2;
            if (p.index < 0)
                p.index += m_ringFloats;
        }
        // Reached once a scratch has turned the speed negative: from fraction 0.05 at speed -0.1,
        // the reader lands one frame older at fraction 0.95.
        while (p.fraction < 0.0f) {
            p.fraction += 1.0f;
            p.index += 2;
            if (p.index >= m_ringFloats)
                p.index -= m_ringFloats;
        }
        float l, r;
        readFrame(p, l, r);
        p.dcL += (l - p.dcL) * dcStep;
        p.dcR += (r - p.dcR) * dcStep;
        outL[i] += (l - p.dcL) * p.gainL * p.fade;
        outR[i] += (r - p.dcR) * p.gainR * p.fade;
    }
}

void BeatCutter::render(float* outL, float* outR, int from, int to, int)
{
    if (to <= from)
        return;
    renderPlayer(m_players[0], outL, outR, from, to);
    renderPlayer(m_players[1], outL, outR, from, to);
}

void BeatCutter::renderBlock(float** in, float** out, int frames, unsigned& f, int offset)
{
    const qvStreamInfo* info = streamInfo();
    m_grooveSlot.take(m_groove);
    if (k7BeginEffectBlock(*this, f, frames) == K7EffectBlock::Silent) {
        // Silence is recorded too, so that distances in the ring remain distances in time when the
        // sound returns.
        writeHistory(nullptr, nullptr, frames);
        if (info) {
            const double stepLength = stepBeats();
            const double step = std::floor((stepLength + info->position() - boundaryOrigin(*info)) / stepLength
                                           + kCutStepSlack);
            const int cycle = cycleSteps();
            // A position that is not finite has no step, and converting it to int would be
            // undefined.
            if (std::isfinite(step))
                m_currentStep = int(std::fmod(std::fmod(step, double(cycle)) + double(cycle), double(cycle)));
        }
        m_players[0].playing = m_players[1].playing = false;
        return;
    }
    float* outL = out[0] + offset;
    float* outR = out[1] + offset;
    // Comes before the output is cleared, so the input is kept even where a host passes the same
    // buffers for both.
    writeHistory(in[0] + offset, in[1] + offset, frames);
    std::fill(outL, outL + frames, 0.0f);
    std::fill(outR, outR + frames, 0.0f);
    if (!info) {
        render(outL, outR, 0, frames, frames);
        return;
    }
    const double position = info->position();
    const double beatsPerSample = info->beatsPerSample();
    const double samplesPerBeat = info->samplesPerBeat();
    const double end = position + double(frames) * beatsPerSample;
    int done = 0;
    for (int n = 0; n < kCutMaxDecisionsPerBlock && m_nextDecision < end && std::isfinite(position); ++n) {
        int t = 0;
        // A decision already overdue is taken at frame 0; one further on is placed at its own
        // frame, with the old slices rendered up to there first.
        if (m_nextDecision > position)
            t = std::min(frames, int((m_nextDecision - position) * samplesPerBeat));
        render(outL, outR, done, t, frames);
        done = std::max(done, t);
        // The history position of frame t: the frames after it were written
        // already, and lie newer.
        const int writeAt = wrapIndex(m_write + 2 * (frames - t));
        // For t = frames, writeAt is m_write itself, the last frame written: it lies one frame
        // before t, because the player advances before its first read.
        decide(position + double(t) * beatsPerSample, writeAt);
    }
    render(outL, outR, done, frames, frames);
}
