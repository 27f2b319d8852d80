/*
 * Turns short lists of test steps into chord patterns and hands them to the processor under test.
 * Each step becomes a start event, plus an end event when it has a length; the sorted events fill
 * a fixed pattern, whose raw bytes then go to the module as a data row.
 */
#include "ChordTestRig.h"

#include <algorithm>
#include <cstring>

namespace miditest {

chord::ChordPattern chordPattern(const std::vector<TestStep>& steps, float loopEnd)
{
    std::vector<chord::ChordStep> events;
    for (const TestStep& s : steps) {
        const int32_t flags = s.muted ? chord::ChordStep::Muted : 0;
        events.push_back({chord::ChordStep::Start, uint8_t(s.key), uint8_t(s.velocity), uint8_t(s.strum), s.time,
                          flags});
        // A step at 1.0 with length 0.2 ends at 1.2; with length 0 it gets no end event at all.
        if (s.length > 0.0f)
            events.push_back({chord::ChordStep::End, uint8_t(s.key), 0, 0, s.time + s.length, flags});
    }
    // In time order; a start before an end of the same time.
    std::stable_sort(events.begin(), events.end(), [](const chord::ChordStep& a, const chord::ChordStep& b) {
        return a.time < b.time;
    });
    chord::ChordPattern p;
    p.count = int(events.size());
    std::copy(events.begin(), events.end(), p.steps);
    p.loopStart = 0.0f;
    p.loopEnd = loopEnd;
    return p;
}

std::vector<uint8_t> patternImage(const chord::ChordPattern& pattern)
{
    std::vector<uint8_t> image(std::size_t(pattern.imageBytes()));
    std::memcpy(image.data(), &pattern, image.size());
    return image;
}


void ChordRig::setEntry(int parameter, int entry, int entries)
{
    // Entry 2 of 5 becomes 2 / 4 = 0.5; a list of one entry gives 0, which avoids dividing by
    // zero.
    module().setParameter(parameter, entries > 1 ? float(entry) / float(entries - 1) : 0.0f);
}

void ChordRig::setPattern(int index, const chord::ChordPattern& pattern)
{
    const std::vector<uint8_t> image = patternImage(pattern);
    module().setData(ChordProcessor::FirstPatternRow + index, image.data(), int(image.size()));
}

} // namespace miditest
