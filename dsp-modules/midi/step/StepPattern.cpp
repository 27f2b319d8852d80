/*
 * Turns step patterns into compact byte rows and back, and derives from the steps what playback
 * and Simplify need: loop bounds, active flags and thresholds. Rows are copied straight from
 * struct memory, so the layouts asserted in StepPattern.h are also the row format. Decoding fills
 * a separate pattern, checks each piece as it arrives and recomputes the derived fields before it
 * overwrites the caller's. Thresholds depend on the loop bounds, so refresh() belongs after
 * setLoop() and after edits to steps.
 */
#include "step/StepPattern.h"

#include "K7Engine/qvDSP.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace step {

namespace {

// How much each place in a bar of 1/32 steps (or of 1/16-triplet steps)
// matters: downbeats most, then the beats, the eighths, the sixteenths.
constexpr float kStraightWeights[32] = {1.0f,  0.18f, 0.4f,  0.23f, 0.6f,  0.2f,  0.45f, 0.26f,
                                        0.8f,  0.14f, 0.32f, 0.19f, 0.48f, 0.16f, 0.37f, 0.22f,
                                        0.9f,  0.16f, 0.36f, 0.21f, 0.54f, 0.18f, 0.41f, 0.24f,
                                        0.81f, 0.15f, 0.33f, 0.2f,  0.41f, 0.17f, 0.38f, 0.23f};
constexpr float kTripletWeights[24] = {1.0f, 0.18f, 0.4f,  0.23f, 0.6f,  0.2f,  0.8f,  0.14f,
                                       0.32f, 0.19f, 0.48f, 0.16f, 0.9f,  0.16f, 0.36f, 0.21f,
                                       0.54f, 0.18f, 0.81f, 0.15f, 0.33f, 0.2f,  0.41f, 0.17f};
constexpr int kLaneHeaderBytes = 24;
// Stops short of the 56 bytes ahead of the lanes: it covers the length, the reserved word and 42
// bytes of thresholds, ten whole floats and half of the eleventh. Decoded thresholds therefore
// have to be recomputed.
constexpr int kBlobHeaderBytes = 50;
constexpr int kGroups = StepLane::Steps / 8;

const StepRecord kDefaultStep{};

bool isTriplet(float stepLength)
{
    return std::fabs(stepLength - StepLane::Triplet) < 1e-4f;
}

bool finite(float v)
{
    return std::isfinite(v);
}

// Reads forward through a row, refusing to go past its end.
class Reader
{
public:
    Reader(const uint8_t* bytes, int length) : m_bytes(bytes), m_left(length) {}
    bool take(void* out, int n)
    {
        if (n > m_left)
            return false;
        std::memcpy(out, m_bytes, std::size_t(n));
        m_bytes += n;
        m_left -= n;
        return true;
    }
    bool atEnd() const { return m_left == 0; }

private:
    const uint8_t* m_bytes;
    int m_left;
};

bool saneStep(const StepRecord& s)
{
    return s.velocity >= 0 && s.velocity <= 127 && finite(s.timing) && finite(s.decay) && finite(s.tuning)
           && finite(s.filter) && finite(s.pan) && finite(s.reserved);
}

bool saneLaneHeader(const StepLane& lane)
{
    return finite(lane.stepLength) && lane.stepLength >= 1.0f / 64.0f && lane.stepLength <= 1.0f
           && lane.startStep >= 0 && lane.endStep <= StepLane::Steps && lane.startStep < lane.endStep;
}

} // namespace

// Comparing as floats makes -0 equal to 0 and a NaN differ even from itself, so a step holding NaN
// is written to the row and then refused by decodeBlob().
bool StepRecord::sameAs(const StepRecord& o) const
{
    return flags == o.flags && velocity == o.velocity && timing == o.timing && decay == o.decay
           && tuning == o.tuning && filter == o.filter && pan == o.pan && reserved == o.reserved;
}

// Looks at all 128 steps, so a lane can be active with nothing on inside its loop.
bool StepLane::anyOn() const
{
    return std::any_of(std::begin(steps), std::end(steps), [](const StepRecord& s) { return s.on(); });
}

// Rounds beats to the nearest step: beats 1 to 3 become steps 8 to 24 in a straight lane, 6 to 18
// in a triplet one. A step length that is not above 0 counts as Straight, which avoids dividing by
// zero.
LaneLoop laneLoop(float stepLength, float loopStart, float loopEnd)
{
    const float h = stepLength > 0.0f ? stepLength : StepLane::Straight;
    int start = int(loopStart / h + 0.5f);
    int end = int(loopEnd / h + 0.5f);
    // A loop no step long (its end at or before its start) plays one step.
    end = std::clamp(end, 1, StepLane::Steps);
    // The end is settled first because the start is held below it: a start of 24 with an end of 16
    // gives 15 to 16.
    start = std::clamp(start, 0, end - 1);
    return {start, end};
}

void StepSeqPattern::setLoop(float loopStart, float loopEnd)
{
    // Not clamped like the lanes: a loop of 20 beats stays 20 here, while a straight lane stops at
    // step 128, after 16 beats.
    lengthBeats = loopEnd - loopStart;
    for (StepLane& lane : lanes) {
        const LaneLoop loop = laneLoop(lane.stepLength, loopStart, loopEnd);
        lane.startStep = loop.startStep;
        lane.endStep = loop.endStep;
        lane.stepCount = loop.endStep - loop.startStep;
    }
}

void StepSeqPattern::refresh()
{
    for (int l = 0; l < Lanes; ++l) {
        lanes[l].active = lanes[l].anyOn() ? 1 : 0;
        // The member array of the same name hides the function, hence the step:: qualifier.
        laneThreshold[l] = step::laneThreshold(lanes[l]);
    }
}

float simplifyFactor(float value)
{
    // The offset makes the factor jump from 0 to about 0.42 just above value 0; it then eases to 1
    // at value 1. A value of 0.5 gives t = 0.583 and a factor of about 0.93.
    const float t = value > 0.0f ? (value + 0.2f) * 0.8333333f : 0.0f;
    const float r = 1.0f - t;
    return 1.0f - r * r * r;
}

// Weight, velocity share and scatter add up to at most 2.3, which the last factor scales to about
// 1. Step 0 has a product of 0 and so no scatter: at velocity 127 it gives 2 * 0.43477 = 0.87. A
// negative step would index outside the tables.
float stepImportance(int step, int velocity, float stepLength)
{
    const float w = isTriplet(stepLength) ? kTripletWeights[step % 24] : kStraightWeights[step % 32];
    const float v = float(velocity) / 127.0f;
    // A small, fixed scatter from the bits of the product, so that equal
    // weights do not tie.
    const float product = w * v * float(step);
    uint32_t bits = 0;
    std::memcpy(&bits, &product, sizeof bits);
    const float j = float((bits >> 8) & 0xFF);
    return (w + v + j * 0.3f / 255.0f) * 0.43477f;
}

float laneThreshold(const StepLane& lane)
{
    if (!lane.anyOn())
        return 0.5f;
    const int start = std::clamp(int(lane.startStep), 0, StepLane::Steps);
    const int end = std::clamp(int(lane.endStep), start, StepLane::Steps);
    double sum = 0.0;
    double squares = 0.0;
    int n = 0;
    for (int s = start; s < end; ++s) {
        if (!lane.steps[s].on())
            continue;
        const double i = stepImportance(s, lane.steps[s].velocity, lane.stepLength);
        sum += i;
        squares += i * i;
        ++n;
    }
    if (n == 0)
        return 0.5f;
    const double mean = sum / n;
    // Rounding can push the variance just below zero, where sqrt would return NaN. Importances of
    // 0.6 and 0.8 give a mean of 0.7, a deviation of 0.1 and a threshold of 0.75.
    const double deviation = std::sqrt(std::max(0.0, squares / n - mean * mean));
    return float(mean + 0.5 * deviation);
}

std::vector<uint8_t> encodeBlob(const StepSeqPattern& pattern)
{
    std::vector<uint8_t> out;
    out.reserve(std::size_t(MinBlobBytes) + sizeof(StepSeqPattern::lanes));
    const auto put = [&out](const void* p, std::size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        out.insert(out.end(), b, b + n);
    };
    put(&pattern, kBlobHeaderBytes);
    for (const StepLane& lane : pattern.lanes) {
        put(&lane, kLaneHeaderBytes);
        for (int g = 0; g < kGroups; ++g) {
            uint8_t mask = 0;
            for (int k = 0; k < 8; ++k) {
                if (!lane.steps[8 * g + k].sameAs(kDefaultStep))
                    mask |= uint8_t(1u << k);
            }
            // The mask goes first so that the decoder knows which records follow. If only step 10
            // differs, group 1 has mask 0x04 and takes 33 bytes.
            out.push_back(mask);
            for (int k = 0; k < 8; ++k) {
                if (mask & (1u << k))
                    put(&lane.steps[8 * g + k], sizeof(StepRecord));
            }
        }
    }
    return out;
}

bool decodeBlob(const void* data, int length, StepSeqPattern& out)
{
    if (!data || length < MinBlobBytes)
        return false;
    // Built apart and copied only when whole: a bad row changes nothing.
    auto pattern = std::make_unique<StepSeqPattern>();
    Reader in(static_cast<const uint8_t*>(data), length);
    if (!in.take(pattern.get(), kBlobHeaderBytes) || !finite(pattern->lengthBeats))
        return false;
    pattern->reserved = 0;
    for (StepLane& lane : pattern->lanes) {
        if (!in.take(&lane, kLaneHeaderBytes) || !saneLaneHeader(lane))
            return false;
        for (int g = 0; g < kGroups; ++g) {
            uint8_t mask = 0;
            if (!in.take(&mask, 1))
                return false;
            for (int k = 0; k < 8; ++k) {
                StepRecord& s = lane.steps[8 * g + k];
                s = kDefaultStep;
                if ((mask & (1u << k)) && (!in.take(&s, int(sizeof s)) || !saneStep(s)))
                    return false;
            }
        }
    }
    if (!in.atEnd())
        return false;
    // Replaces the row's active flags and its cut-off thresholds; the loop bounds it relies on
    // have passed saneLaneHeader().
    pattern->refresh();
    std::memcpy(&out, pattern.get(), sizeof out);
    return true;
}

void soloMuteStatesOf(const qvDSP& module, int firstSolo, int firstMute, int lanes, int32_t* states)
{
    // Keeps the two fixed arrays in bounds; states past the sixteenth lane are not written.
    lanes = std::clamp(lanes, 0, MaxSwitchedLanes);
    bool solo[MaxSwitchedLanes];
    bool mute[MaxSwitchedLanes];
    for (int l = 0; l < lanes; ++l) {
        solo[l] = module.getParameter(firstSolo + l) > 0.5f;
        mute[l] = module.getParameter(firstMute + l) > 0.5f;
    }
    soloMuteStates(solo, mute, lanes, states);
}

// Mute shows through another lane's solo. With lane 2 both soloed and muted and lane 5 muted, they
// become LaneSoloMuted and LaneMuted, the rest LaneSilencedBySolo, and no lane sounds.
void soloMuteStates(const bool* solo, const bool* mute, int lanes, int32_t* states)
{
    const bool anySolo = std::any_of(solo, solo + lanes, [](bool s) { return s; });
    for (int l = 0; l < lanes; ++l) {
        if (!anySolo)
            states[l] = mute[l] ? LaneMuted : LanePlays;
        else if (solo[l])
            states[l] = mute[l] ? LaneSoloMuted : LaneSoloed;
        else
            states[l] = mute[l] ? LaneMuted : LaneSilencedBySolo;
    }
}

} // namespace step
