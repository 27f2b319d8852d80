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

std::ostream& operator<<(std::ostream& out, const NoteAt& n)
{
    return out << (n.on ? "on " : "off ") << n.key << " v" << n.velocity << " @" << n.frame;
}

void ChordRig::setEntry(int parameter, int entry, int entries)
{
    module().setParameter(parameter, entries > 1 ? float(entry) / float(entries - 1) : 0.0f);
}

void ChordRig::setPattern(int index, const chord::ChordPattern& pattern)
{
    const std::vector<uint8_t> image = patternImage(pattern);
    module().setData(ChordProcessor::FirstPatternRow + index, image.data(), int(image.size()));
}

std::vector<NoteAt> ChordRig::notes(int64_t from) const
{
    std::vector<NoteAt> out;
    for (const Captured& c : capture().events()) {
        if (c.frame < from)
            continue;
        if (c.isNoteOn())
            out.push_back({true, c.key(), c.frame, c.bytes[2]});
        else if (c.isNoteOff())
            out.push_back({false, c.key(), c.frame, 0});
    }
    return out;
}

std::vector<int64_t> ChordRig::allNotesOff() const
{
    std::vector<int64_t> out;
    for (const Captured& c : capture().events()) {
        if (c.isAllNotesOff())
            out.push_back(c.frame);
    }
    return out;
}

} // namespace miditest
