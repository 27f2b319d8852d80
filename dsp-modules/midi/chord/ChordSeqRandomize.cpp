/*
 * Generates random chord rhythms and varies the velocities and strum types of a pattern in place.
 * The generator sorts the existing steps into class groups, draws seven layers of notes on random
 * grids, mixes layers and groups according to the depth, and writes the result back as start and
 * end pairs. The level pass runs afterwards, so it also varies freshly generated steps. Layers and
 * groups are members reused between runs and are refilled on each one. Results depend on the order
 * and number of random draws, so adding or removing one shifts all that follow.
 */
#include "chord/ChordSeqRandomize.h"

#include "K7Base/k7Random.h"

#include <algorithm>
#include <cmath>

namespace chord {

namespace {

// Repeated entries make the short lengths more likely.
constexpr float kStraightLengths[8] = {0.25f, 0.25f, 0.25f, 0.5f, 0.5f, 0.75f, 1.0f, 1.5f};
constexpr float kTripletLengths[6] = {1.0f / 6.0f, 1.0f / 6.0f, 1.0f / 3.0f, 1.0f / 3.0f, 2.0f / 3.0f, 1.0f};
/// Spacings of the sparse layers (candidates 3 and 4) and of the others.
constexpr int kSparseSpacings[5] = {2, 3, 4, 6, 8};
constexpr int kSpacings[5] = {1, 2, 3, 4, 8};
/// The key each generated layer plays (layer 3 draws between two).
constexpr int kLayerKeys[7] = {8, 10, 12, 5, 8, 10, 12};
constexpr float kGeneratedBeats = 16.0f;

/// An index trunc(r x scale + 0.5) from one fresh draw.
int drawChordIndex(float scale)
{
    // The scale must be the table's last index. For draws from 0 to 1 the rounding gives the two
    // end entries half the chance of the others: with scale 4, indices 0 and 4 get 1/8 each and 1
    // to 3 get 1/4 each.
    return int(k7Random() * scale + 0.5f);
}

void sortGeneratedGroup(std::vector<ChordRecord>& g)
{
    std::stable_sort(g.begin(), g.end(), [](const ChordRecord& a, const ChordRecord& b) { return a.start < b.start; });
}

void tidyGeneratedGroup(std::vector<ChordRecord>& g)
{
    // Borrowed entries bring their own start times, so the order is restored before overlaps are
    // resolved.
    sortGeneratedGroup(g);
    resolveOverlaps(g, -1);
}

/// The entry of `g` whose start is nearest `start` (the first of equals).
const ChordRecord* nearestGenerated(const std::vector<ChordRecord>& g, float start)
{
    // Stays null for an empty group, so callers test for that before they dereference the result.
    const ChordRecord* best = nullptr;
    float distance = 0.0f;
    for (const ChordRecord& r : g) {
        const float d = std::fabs(r.start - start);
        if (!best || d < distance) {
            best = &r;
            distance = d;
        }
    }
    return best;
}

void appendGenerated(std::vector<ChordRecord>& g, const ChordRecord& r)
{
    // Records beyond the capacity are dropped silently.
    if (int(g.size()) < ChordSeqRandomize::GroupCapacity)
        g.push_back(r);
}

} // namespace

int ChordSeqRandomize::layerStarts(float stepLength, int spacing, int phase, float* starts, int capacity)
{
    int n = 0;
    int k = phase;
    float position = 0.0f;
    // The counter starts at the phase, and a note falls wherever it is a multiple of the spacing,
    // which must not be 0. Step 0.5, spacing 4 and phase 1 give starts at 1.5, 3.5, 5.5 and so on.
    // Position 0 is tested in any case, and the last one tested here is 15.0, since 15.5 is not
    // below 16 - 0.5.
    do {
        if (k % spacing == 0 && n < capacity)
            starts[n++] = position;
        ++k;
        position += stepLength;
    } while (position < kGeneratedBeats - stepLength);
    return n;
}

void ChordSeqRandomize::randomizePattern(ChordPattern& pattern)
{
    // The later loops index the step array by this count, so it is brought into range first.
    pattern.count = std::clamp<int>(pattern.count, 0, ChordPattern::MaxSteps);
    if (m_options[Arpeggio])
        generate(pattern);
    if (m_options[Velocity] || m_options[StrumType])
        levelPass(pattern);
}

ChordSeqRandomize::Candidate ChordSeqRandomize::drawCandidate(int index, bool triplets) const
{
    Candidate c;
    c.stepLength = triplets ? kTripletLengths[drawChordIndex(5.0f)] : kStraightLengths[drawChordIndex(7.0f)];
    c.spacing = (index == 3 || index == 4) ? kSparseSpacings[drawChordIndex(4.0f)] : kSpacings[drawChordIndex(4.0f)];
    c.phase = drawChordIndex(3.0f);
    c.noteLength = c.stepLength;
    // Drawn even when the next test does not use it, so a candidate takes five draws whatever the
    // outcome.
    const int halvings = drawChordIndex(4.0f);
    if (k7Random() > 0.5f) {
        for (int h = 0; h < halvings; ++h) {
            // Halves until the length is at most 0.3: 1.5 goes to 0.75, 0.375 and 0.1875.
            while (c.noteLength > 0.3f)
                c.noteLength *= 0.5f;
        }
    }
    // Ends the note just before the next grid position, so a repeat of the same key does not start
    // at the very moment the last one ends.
    c.noteLength -= 0.0001f;
    return c;
}

void ChordSeqRandomize::exchange(Group& a, const Group& b) const
{
    // The value is discarded, but the draw still advances the random sequence. Both draws come
    // before the empty test, so an empty partner uses up as many.
    k7Random();
    const int offset = drawChordIndex(5.0f);
    if (b.empty())
        return;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Replaces every fifth entry: offset 2 picks entries 3, 8 and 13, while offsets 0 and 5
        // both pick 0, 5 and 10.
        if ((std::size_t(offset) + i) % 5 == 0)
            a[i] = *nearestGenerated(b, a[i].start);
    }
}

void ChordSeqRandomize::generate(ChordPattern& p)
{
    // With steps present, the window ends at the next multiple of 4 after the last step, held
    // between 4 and 16: a last step at 5.2 gives 8, one at 4.0 also gives 8.
    const int count = p.count;
    // 1. The window the result fills.
    if (count == 0)
        m_windowEnd = p.loopEnd;
    else
        m_windowEnd = std::clamp(4.0f * (std::trunc(p.steps[count - 1].time / 4.0f) + 1.0f), 4.0f, kGeneratedBeats);

    // 2, 3. The pattern's levels, its steps by class, and whether its
    // rhythm is in triplets.
    for (Group& g : m_sources)
        g.clear();
    int steps = 0;
    float sum = 0.0f;
    for (int i = 0; i < count; ++i) {
        if (p.steps[i].playable()) {
            ++steps;
            sum += p.steps[i].velocity;
        }
    }
    const float mean = steps > 0 ? sum / float(steps) : 100.0f;
    float spreadSum = 0.0f;
    int triplet = 0;
    for (int i = 0; i < count; ++i) {
        const ChordStep& s = p.steps[i];
        if (!s.playable())
            continue;
        // Each deviation is cut to a whole number before summing, so with a mean of 100.5 a
        // velocity of 103 adds 2.
        spreadSum += std::trunc(std::fabs(float(s.velocity) - mean));
        const StepClass c = stepClassOf(s.key);
        if (c != StepClass::Unknown && s.key <= 22)
            appendGenerated(m_sources[std::size_t(c)], stepRecord(p, i));
        // Each step votes for the grid it lies closer above. Time 0.2 leaves 0.033 on sixths
        // against 0.2 on quarters and votes for triplets; 0.25 leaves 0.083 against 0 and votes
        // straight. A tie, as at time 0, counts as straight.
        triplet += std::fmod(s.time, 1.0f / 6.0f) < std::fmod(s.time, 0.25f) ? 1 : -1;
    }
    const float spread = steps > 0 ? spreadSum / float(steps) : 0.0f;

    // 4. Eight rhythm candidates (the eighth is drawn and left unused, so
    // the draws that follow stay where they are).
    Candidate candidates[8];
    for (int c = 0; c < 8; ++c)
        candidates[c] = drawCandidate(c, triplet > 0);

    // 5. The layers.
    for (int l = 0; l < 7; ++l) {
        Group& layer = m_layers[std::size_t(l)];
        layer.clear();
        const Candidate& c = candidates[l];
        float starts[GroupCapacity];
        const int n = layerStarts(c.stepLength, c.spacing, c.phase, starts, GroupCapacity);
        for (int i = 0; i < n; ++i) {
            ChordRecord r;
            r.start = starts[i];
            r.length = c.noteLength;
            r.key = uint8_t(l == 3 ? (k7Random() > 0.5f ? 5 : 14) : kLayerKeys[l]);
            const float u = k7RandomBipolar();
            // Velocity strays from the mean by up to a quarter of the spread for draws within -1
            // to 1: mean 100, spread 20 and u = 1 give 105.
            r.velocity = uint8_t(std::clamp(int(mean - std::trunc(u * -0.25f * spread)), 1, 127));
            layer.push_back(r);
        }
    }

    // 6. Layers borrow from their partners.
    for (int l = 0; l < 3; ++l) {
        // Layers 0 to 2 borrow from 4 to 6, which play the same keys 8, 10 and 12, so a borrowed
        // entry changes the rhythm but not the key. Layers 5 and 6 serve only as lenders.
        if (k7Random() > 0.5f)
            exchange(m_layers[std::size_t(l)], m_layers[std::size_t(l + 4)]);
    }
    // 7.
    for (int l = 0; l < 5; ++l)
        tidyGeneratedGroup(m_layers[std::size_t(l)]);

    // 8. Mixing the layers into the pattern's own steps.
    if (count > 0 && m_depthStep < 1.0f) {
        for (int k = 0; k < 5; ++k) {
            Group& source = m_sources[std::size_t(k)];
            const Group& layer = m_layers[std::size_t(k)];
            // The depth widens the range of t above 0.4: depth 0.5 gives 0.4 to 0.7. At depth 0 it
            // stops at 0.5, so neither branch below is taken and the group keeps its own steps.
            const float t = k7Random() * (0.8f * m_depthStep + 0.2f) * 0.5f + 0.4f;
            const float a = k7Random();
            // Swaps the whole group for the layer; with t at 0.7 this needs a above about 0.71.
            if (a * t > 0.5f) {
                source = layer;
            } else if (t > 0.5f && !layer.empty()) {
                for (ChordRecord& r : source) {
                    // Otherwise each step is replaced with probability t. Several steps may take
                    // the same layer entry, which the tidying afterwards has to deal with.
                    if (k7Random() < t)
                        r = *nearestGenerated(layer, r.start);
                }
            }
            tidyGeneratedGroup(source);
        }
    } else {
        for (int k = 0; k < 5; ++k)
            m_sources[std::size_t(k)] = m_layers[std::size_t(k)];
    }

    // 9. Back into the pattern, within its events.
    int n = 0;
    for (const Group& g : m_sources) {
        for (const ChordRecord& r : g) {
            // Room is checked for both steps of a note, so a start is never written without its
            // end.
            if (!(r.start < m_windowEnd) || n + 2 > ChordPattern::MaxSteps)
                continue;
            ChordStep& start = p.steps[n++];
            start = ChordStep{};
            start.status = ChordStep::Start;
            start.key = r.key;
            start.velocity = uint8_t(std::clamp<int>(r.velocity, 1, 127));
            start.strum = r.strum;
            start.time = r.start;
            start.flags = r.flags;
            ChordStep& end = p.steps[n++];
            end = ChordStep{};
            end.status = ChordStep::End;
            end.key = r.key;
            end.time = r.start + r.length;
        }
    }
    p.count = n;
    // The groups were written one after another, so the steps must be put in time order across
    // them.
    sortByTime(p, -1);
}

void ChordSeqRandomize::levelPass(ChordPattern& p) const
{
    for (int i = 0; i < p.count; ++i) {
        ChordStep& s = p.steps[i];
        if (!s.isStart())
            continue;
        if (m_options[Velocity]) {
            const float e = k7RandomBipolar() * m_depthStep * 0.5f;
            float v = s.velocity;
            // Moves the velocity by the fraction e of the room left in that direction, so it
            // cannot overshoot: 100 becomes 113 at e = 0.5 and 50 at e = -0.5.
            v = e >= 0.0f ? v + e * (127.0f - v) : v * (e + 1.0f);
            s.velocity = uint8_t(std::clamp(int(std::max(v, 1.0f)), 1, 127));
        }
        if (m_options[StrumType] && m_depthStep > 0.2f) {
            const StepClass c = stepClassOf(s.key);
            // Only the two strum classes get a new type, 0 to 2, with 1 twice as likely as either
            // end.
            if (c == StepClass::UpperStrum || c == StepClass::FullStrum)
                s.strum = uint8_t(drawChordIndex(2.0f));
        }
    }
}

} // namespace chord
