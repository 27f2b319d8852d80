/*
 * Converts step patterns to and from MIDI files, slice lists and groove files. Export walks the
 * lanes as one time-ordered stream, and the side records come from the same walk, so record i
 * belongs to note i. The MIDI and slice imports collect hits, let them vote through gridVote for
 * straight or triplet steps, fix the lanes' step length and loop, and then put the hits down with
 * placeHit. That order matters, because placeHit rounds with the lane's step length and stops at
 * its loop end. Groove files are first parsed into a GrooveFile, from which grooveSlotPattern
 * builds one pattern per call.
 */
#include "step/StepExchange.h"

#include "K7Base/K7File.h"
#include "K7Base/K7MidiFileWriter.h"
#include "K7Midi/MidiTrackReader.h"
#include "K7Midi/SequencerMidiExport.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace step {

const char* const kExportTrackName = "DrumSequencer exported MIDI";

namespace {

constexpr int kExchangeLanes = StepSeqPattern::Lanes;

bool exchangeTriplet(float stepLength)
{
    // Compared with a tolerance because the length may come from a side record, where a small
    // rounding difference must not turn a triplet lane into a straight one.
    return std::fabs(stepLength - StepLane::Triplet) < 1e-4f;
}

int exchangeLaneOfKey(int key)
{
    // Key 50 gives lane 2. A key below or above the lane range falls back to lane 0, so the result
    // can be used as a shift count or index without a further test.
    return key >= kFirstLaneKey && key < kFirstLaneKey + kExchangeLanes ? key - kFirstLaneKey : 0;
}

// Every lane default, with the loop 0..lengthBeats.
void resetImported(StepSeqPattern& p, float lengthBeats)
{
    // The assignment replaces the loop along with the rest, so setLoop has to follow it.
    p = StepSeqPattern();
    p.setLoop(0.0f, lengthBeats);
}

// Loop bounds are stored in steps, so a new step length alone would leave them on the old grid.
// This recomputes start, end and count from the length in beats, and must run before placeHit uses
// them.
void setImportedLaneLength(StepSeqPattern& p, int lane, float stepLength, float lengthBeats)
{
    p.lanes[lane].stepLength = stepLength;
    const LaneLoop loop = laneLoop(stepLength, 0.0f, lengthBeats);
    p.lanes[lane].startStep = loop.startStep;
    p.lanes[lane].endStep = loop.endStep;
    p.lanes[lane].stepCount = loop.endStep - loop.startStep;
}

// Visits the steps an export writes, in time order: each active lane walks
// its loop, the step due first goes next (the lower lane on ties); odd
// steps only on lanes that play them.
template <class F>
void walkExportedSteps(const StepSeqPattern& p, F&& visit)
{
    // One cursor per lane: the walk is a merge of the lanes' step lists. An inactive lane starts
    // with its cursor at its end and so takes no part.
    int next[kExchangeLanes];
    int end[kExchangeLanes];
    for (int l = 0; l < kExchangeLanes; ++l) {
        const StepLane& lane = p.lanes[l];
        // The end is limited to the array first and the start then to that end, which keeps the
        // indices valid and the clamp's bounds in order even for odd loop fields.
        end[l] = std::clamp(int(lane.endStep), 0, StepLane::Steps);
        next[l] = lane.active ? std::clamp(int(lane.startStep), 0, end[l]) : end[l];
    }
    for (;;) {
        int best = -1;
        double bestTime = 0.0;
        for (int l = 0; l < kExchangeLanes; ++l) {
            if (next[l] >= end[l])
                continue;
            const StepLane& lane = p.lanes[l];
            // Timing is a fraction of a step: step 3 with timing 0.25 in a lane of 0.125-beat
            // steps is due at 3.25 * 0.125 = 0.40625 beats. With timings within -0.5..0.5 a lane's
            // own steps cannot overtake each other, so looking at its next step is enough.
            const double t = (next[l] + double(lane.steps[next[l]].timing)) * lane.stepLength;
            if (best < 0 || t < bestTime) {
                best = l;
                bestTime = t;
            }
        }
        if (best < 0)
            return;
        // The cursor moves on even when the step turns out to be off, otherwise the loop would
        // pick the same step for ever.
        const int s = next[best]++;
        const StepLane& lane = p.lanes[best];
        const StepRecord& r = lane.steps[s];
        if (r.on() && (!(s & 1) || lane.oddSteps))
            visit(best, s, r);
    }
}

// Reverses the four bytes: 0x11223344 becomes 0x44332211.
uint32_t grooveSwap32(uint32_t v)
{
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

// Reads 32-bit words of the groove payload in its byte order, bounded.
class GrooveReader
{
public:
    // Keeps the pointer without copying, so the payload must outlive the reader.
    GrooveReader(const uint8_t* payload, std::size_t size, bool bigEndian)
        : m_payload(payload), m_size(size), m_big(bigEndian)
    {
    }
    bool word(std::size_t at, uint32_t& out) const
    {
        // The first test keeps the unsigned subtraction from wrapping. Offsets come from the file,
        // so adding 4 to one before comparing could overflow instead.
        if (at > m_size || m_size - at < 4)
            return false;
        // Copied byte by byte because a file offset need not be aligned for a 32-bit load.
        std::memcpy(&out, m_payload + at, 4);
        if (m_big)
            out = grooveSwap32(out);
        return true;
    }
    bool real(std::size_t at, float& out) const
    {
        uint32_t w = 0;
        if (!word(at, w))
            return false;
        // The word is swapped as an integer first and its bits then taken as a float. NaN and
        // infinity count as a failed read, which makes the parser refuse the file.
        std::memcpy(&out, &w, 4);
        return std::isfinite(out);
    }
    bool byte(std::size_t at, uint8_t& out) const
    {
        if (at >= m_size)
            return false;
        out = m_payload[at];
        return true;
    }
    std::size_t size() const { return m_size; }

private:
    const uint8_t* m_payload;
    std::size_t m_size;
    bool m_big;
};

constexpr uint32_t kGrooveMagicA = 0x01321AF0u;
constexpr uint32_t kGrooveMagicB = 0x01321836u;
constexpr std::size_t kCategoryOffset = 20592;
constexpr std::size_t kLaneTableOffset = 21456;
constexpr std::size_t kVariationHeader = 96;
constexpr std::size_t kEventBytes = 64;
constexpr std::size_t kMaxGrooveBytes = 16u << 20;

// The variation of the file each slot takes.
constexpr int kSlotVariation[12] = {19, 13, 7, 1, 20, 14, 8, 2, 22, 16, 10, 4};

} // namespace

int gridVote(double x)
{
    // Half beats lie on both grids (4 * 0.125 and 3 * 0.166667), so a position within 0.1 of one
    // tells nothing. For example 0.52 is nearest to 0.5 and gives 0.
    if (std::fabs(int((x + 0.25) * 2.0) * 0.5 - x) < 0.1)
        return 0;
    // Each grid's nearest point comes from adding half a grid step and truncating. For 0.375 these
    // are 0.375 and 0.333, so the vote is -1; for 0.333 they are 0.375 and 0.333, so it is +1. A
    // tie counts as straight.
    const double straight = int((x + 0.0625) * 8.0) * 0.125;
    const double triplet = int((x + 0.083333) * 6.0) * 0.166667;
    return std::fabs(x - straight) <= std::fabs(x - triplet) ? -1 : 1;
}

bool placeHit(StepLane& lane, double t, int velocity, int* placedStep)
{
    const double h = lane.stepLength;
    // Written as a negated comparison so that a NaN step length is refused as well as zero or a
    // negative one.
    if (!(h > 0.0) || !std::isfinite(t) || t < -h / 2.0)
        return false;
    const int end = std::min(int(lane.endStep), StepLane::Steps);
    // Past the loop's end there is no step; the test comes before the
    // conversion, which a time from a file (any double) would overflow.
    const double at = (t + h / 2.0) / h;
    if (!(at < double(end) + 1.0))
        return false;
    int s = int(at);
    float timing = float((t - s * h) / h);
    if (s >= end) {
        // Within half a step of the loop's end: the hit is the loop's start.
        if (s > end)
            return false;
        // With an end of 32 and h = 0.125, t = 3.95 gives at = 32.1 and so step 32, which wraps to
        // the loop's start. The timing was measured from the end, so it is dropped.
        s = std::clamp(int(lane.startStep), 0, StepLane::Steps - 1);
        timing = 0.0f;
    }
    StepRecord& r = lane.steps[s];
    // Assigned, not or-ed, so other flag bits go. A second hit on the same step replaces the
    // velocity and timing of the first.
    r.flags = StepRecord::On;
    r.velocity = std::clamp(velocity, 1, 127);
    r.timing = std::clamp(timing, -0.5f, 0.5f);
    // Without this the step would be set but left out by walkExportedSteps, which skips odd steps
    // on lanes that don't play them.
    if (s & 1)
        lane.oddSteps = 1;
    lane.active = 1;
    // Reported after wrapping, so a caller adding further values reaches the step that was really
    // written.
    if (placedStep)
        *placedStep = s;
    return true;
}

// The two bit pairs are judged separately and the higher bit wins within a pair: flags 3 give lane
// 1, flags 5 give lanes 0 and 2, flags 10 give lanes 1 and 3. The mask is never zero, so a hit
// always has a lane.
uint32_t lanesOfDrumFlags(int32_t flags)
{
    uint32_t lanes = 0;
    if (flags & 2)
        lanes |= 1u << 1;
    else if (flags & 1)
        lanes |= 1u << 0;
    if (flags & 8)
        lanes |= 1u << 3;
    else if (flags & 4)
        lanes |= 1u << 2;
    return lanes ? lanes : 1u;
}

// ---------------------------------------------------------------------------
// Export

const uint8_t* exportPatternMidi(const StepSeqPattern& p, double tempo, K7MidiFileWriter& writer, int& length)
{
    // Cleared before the first failure can return, so a null result comes with length 0.
    length = 0;
    if (!k7BeginSequencerExport(writer, tempo, kExportTrackName))
        return nullptr;
    double last = 0.0;
    bool sounding[kExchangeLanes] = {};
    // The writer takes time differences. This turns absolute beats into them and does nothing when
    // time has not moved on, so simultaneous events share one position.
    const auto moveTo = [&](double t) {
        if (t > last) {
            writer.advance(t - last);
            last = t;
        }
    };
    walkExportedSteps(p, [&](int l, int s, const StepRecord& r) {
        // An early first step would fall before the file's start: step 0 with timing -0.2 is due
        // at a negative time and is written at 0.
        const double t = std::max(0.0, (s + double(r.timing)) * p.lanes[l].stepLength);
        // A note is held until the lane's next one; its note-off goes out at the same time as the
        // new note-on and ahead of it, so the new note is not cut off.
        if (sounding[l] && t > 0.0) {
            moveTo(t);
            writer.addEvent(0x80, kFirstLaneKey + l, 0);
        }
        moveTo(t);
        // The lower limit is 1 because a note-on with velocity 0 means note-off in MIDI, and the
        // import skips it too.
        writer.addEvent(0x90, kFirstLaneKey + l, std::clamp(int(r.velocity), 1, 127));
        sounding[l] = true;
    });
    // The file ends on the bar after the last note.
    const double bars = last / 4.0;
    // A remainder above a tenth of a bar rounds up to a whole one: a last note at 5.0 beats is
    // 1.25 bars, so the end moves to 8.0.
    const double whole = std::floor(bars);
    moveTo((whole + (bars - whole > 0.1 ? 1.0 : 0.0)) * 4.0);
    // Closes the last note of the lanes that played, at the end time reached above.
    for (int l = 0; l < kExchangeLanes; ++l)
        if (sounding[l])
            writer.addEvent(0x80, kFirstLaneKey + l, 0);
    int size = 0;
    const uint8_t* image = writer.finish(&size);
    if (!image)
        return nullptr;
    length = size;
    return image;
}

std::vector<SideRecord> sideRecords(const StepSeqPattern& p)
{
    std::vector<SideRecord> out;
    // Uses the same walk as the export, so a change of order or filter there reaches both. The
    // record fields not set here keep their declared defaults.
    walkExportedSteps(p, [&](int l, int, const StepRecord& r) {
        SideRecord rec;
        rec.tuning = r.tuning;
        rec.decay = r.decay;
        rec.filter = r.filter;
        rec.pan = r.pan;
        rec.stepLength = p.lanes[l].stepLength;
        out.push_back(rec);
    });
    return out;
}

// ---------------------------------------------------------------------------
// MIDI import

bool importMidiPattern(MidiTrackReader& file, const std::vector<SideRecord>& records, StepSeqPattern& out,
                       float& lengthBeats)
{
    if (file.trackCount() == 0)
        return false;
    // Track 0 alone is read below, so notes on other tracks count only through this merge.
    file.mergeTracks();
    const MidiFileEvent* events = file.events(0);
    const int count = file.eventCount(0);
    if (!events || count <= 0)
        return false;
    const double barBeats = file.quarterNotesPerBar() > 0.0f ? file.quarterNotesPerBar() : 4.0;
    const bool useMask = count > 1;

    struct Note
    {
        double time;
        uint32_t lanes;
        int velocity;
    };
    std::vector<Note> notes;
    // Holds from one controller 119 event to the next and applies to the notes in between. While
    // it is 0 the lane comes from the key.
    uint32_t mask = 0;
    for (int i = 0; i < count; ++i) {
        const MidiFileEvent& e = events[i];
        const uint8_t kind = e.status & 0xF0;
        if (kind == 0xB0 && e.data1 == 119 && useMask) {
            mask = e.data2;
            continue;
        }
        // Note-offs, including note-ons with velocity 0, are ignored: steps have no length to
        // restore. A time that is not finite would upset the arithmetic below.
        if (kind != 0x90 || e.data2 == 0 || !std::isfinite(e.time))
            continue;
        const uint32_t lanes = mask ? lanesOfDrumFlags(int32_t(mask)) : 1u << exchangeLaneOfKey(e.data1);
        notes.push_back({e.time, lanes, e.data2});
    }

    // Records are matched to notes by index, so a differing count would give notes the values of
    // their neighbours; then none are used.
    const bool withRecords = !notes.empty() && notes.size() == records.size();
    int votes[kExchangeLanes] = {};
    double first = 0.0;
    double lastTime = 0.0;
    for (std::size_t i = 0; i < notes.size(); ++i) {
        first = i == 0 ? notes[i].time : std::min(first, notes[i].time);
        lastTime = i == 0 ? notes[i].time : std::max(lastTime, notes[i].time);
    }
    if (!withRecords && !notes.empty()) {
        // Moves the music back to the bar its first note is in: with 4-beat bars and a first note
        // at 9.0, barStart is 8.0 and the note lands at 1.0. With matching records the times stay
        // as they are, which keeps empty bars at the start of an export.
        const double barStart = first - std::fmod(first, barBeats);
        for (Note& n : notes)
            n.time -= barStart;
        lastTime -= barStart;
    }
    // Votes are taken after the shift, on the times at which the hits will be placed.
    for (const Note& n : notes)
        for (int l = 0; l < kExchangeLanes; ++l)
            if (n.lanes & (1u << l))
                votes[l] += gridVote(n.time);
    // A last note at 5.0 with 4-beat bars gives floor(1.25) + 1 = 2 bars, so 8 beats. The length
    // stays within 4..16.
    const double bars = std::floor(std::max(lastTime, 0.0) / barBeats) + 1.0;
    lengthBeats = float(std::clamp(4.0 * bars, 4.0, double(kMaxImportBeats)));

    auto p = std::make_unique<StepSeqPattern>();
    resetImported(*p, lengthBeats);
    // A tie or a lack of votes leaves the lane at its default step length.
    for (int l = 0; l < kExchangeLanes; ++l)
        if (votes[l] >= 1)
            setImportedLaneLength(*p, l, StepLane::Triplet, lengthBeats);
    // A record's step length overrides the vote, and the last note of a lane decides. Lengths
    // other than the two known ones are ignored. This loop must finish before hits are placed,
    // because a new length would move steps already set.
    if (withRecords)
        for (std::size_t i = 0; i < notes.size(); ++i) {
            const float h = records[i].stepLength;
            const bool known = std::fabs(h - StepLane::Straight) < 1e-4f || exchangeTriplet(h);
            for (int l = 0; l < kExchangeLanes; ++l)
                if (known && (notes[i].lanes & (1u << l)))
                    setImportedLaneLength(*p, l, exchangeTriplet(h) ? StepLane::Triplet : StepLane::Straight, lengthBeats);
        }
    for (std::size_t i = 0; i < notes.size(); ++i) {
        if (notes[i].time >= lengthBeats)
            continue;
        for (int l = 0; l < kExchangeLanes; ++l) {
            int s = -1;
            if (!(notes[i].lanes & (1u << l)) || !placeHit(p->lanes[l], notes[i].time, notes[i].velocity, &s))
                continue;
            if (withRecords) {
                const SideRecord& r = records[i];
                StepRecord& step = p->lanes[l].steps[s];
                // Each value is tested alone, so one bad number costs just that value. The test is
                // needed because clamp lets NaN through.
                if (std::isfinite(r.tuning))
                    step.tuning = std::clamp(r.tuning, -1.0f, 1.0f);
                if (std::isfinite(r.decay))
                    step.decay = std::clamp(r.decay, 0.0f, 1.0f);
                if (std::isfinite(r.filter))
                    step.filter = std::clamp(r.filter, 0.0f, 1.0f);
                if (std::isfinite(r.pan))
                    step.pan = std::clamp(r.pan, -1.0f, 1.0f);
            }
        }
    }
    p->refresh();
    out = *p;
    return true;
}

// ---------------------------------------------------------------------------
// REX slices

bool patternFromSlices(const SliceHit* slices, int count, double beatsPerBar, StepSeqPattern& out,
                       float& lengthBeats)
{
    if (!slices || count < 1 || count > kMaxImportSlices)
        return false;
    const double bar = beatsPerBar > 0.0 && std::isfinite(beatsPerBar) ? beatsPerBar : 4.0;
    double lastPosition = 0.0;
    int votes[kExchangeLanes] = {};
    uint32_t used = 0;
    // A single slice goes to lane 0 whatever its flags say.
    const auto lanesOf = [&](int i) { return count == 1 ? 1u : lanesOfDrumFlags(slices[i].flags); };
    for (int i = 0; i < count; ++i) {
        const double x = slices[i].beats;
        if (!std::isfinite(x) || x < 0.0 || x >= kMaxImportBeats)
            continue;
        lastPosition = std::max(lastPosition, x);
        const uint32_t lanes = lanesOf(i);
        used |= lanes;
        for (int l = 0; l < kExchangeLanes; ++l)
            if (lanes & (1u << l))
                votes[l] += gridVote(x);
    }
    // A last slice up to half a beat into a new bar does not add that bar: with 4-beat bars 4.25
    // gives one bar, and 5.0 gives two.
    double bars = std::floor(lastPosition / bar);
    if (lastPosition - bars * bar > 0.5)
        bars += 1.0;
    lengthBeats = float(std::clamp(4.0 * bars, 4.0, double(kMaxImportBeats)));
    auto p = std::make_unique<StepSeqPattern>();
    resetImported(*p, lengthBeats);
    for (int l = 0; l < kExchangeLanes; ++l) {
        if (!(used & (1u << l)))
            continue;
        // Lanes that received a slice become active here, ahead of the second pass that places the
        // hits.
        p->lanes[l].active = 1;
        if (votes[l] >= 1)
            setImportedLaneLength(*p, l, StepLane::Triplet, lengthBeats);
    }
    // Filters again, now against the final length, so a slice past the last counted bar is
    // dropped. Slices carry no velocity, so the hits get 100.
    for (int i = 0; i < count; ++i) {
        const double x = slices[i].beats;
        if (!std::isfinite(x) || x < 0.0 || x >= lengthBeats)
            continue;
        const uint32_t lanes = lanesOf(i);
        for (int l = 0; l < kExchangeLanes; ++l)
            if (lanes & (1u << l))
                placeHit(p->lanes[l], x, 100);
    }
    p->refresh();
    out = *p;
    return true;
}

// ---------------------------------------------------------------------------
// Groove files

bool readGrooveFile(const uint8_t* bytes, std::size_t size, GrooveFile& out)
{
    if (!bytes)
        return false;
    // Find the chunk.
    const uint8_t* payload = nullptr;
    std::size_t payloadSize = 0;
    bool big = false;
    for (std::size_t at = 0; at + 8 <= size;) {
        uint32_t length = 0;
        std::memcpy(&length, bytes + at + 4, 4);
        // The loop condition guarantees at + 8 <= size, so the subtraction cannot wrap. A chunk
        // that claims more bytes than remain ends the parse.
        if (length > size - at - 8)
            return false;
        if (std::memcmp(bytes + at, "Qvoo", 4) == 0 && length >= 4) {
            // Testing for non-zero works in either byte order, so this word can be read before the
            // order is known.
            uint32_t order = 0;
            std::memcpy(&order, bytes + at + 8, 4);
            big = order != 0;
            payload = bytes + at + 12;
            payloadSize = length - 4;
            break;
        }
        // Steps over the 8-byte header and the data: a chunk of length 10 at 0 puts the next at
        // 18. At least 8 bytes are passed each time, so the loop ends.
        at += 8 + std::size_t(length);
    }
    if (!payload)
        return false;
    const GrooveReader r(payload, payloadSize, big);
    uint32_t magic = 0;
    if (!r.word(0, magic) || (magic != kGrooveMagicA && magic != kGrooveMagicB))
        return false;
    for (int l = 0; l < GrooveFile::Lanes; ++l) {
        uint32_t offset = 0;
        if (!r.byte(kCategoryOffset + std::size_t(l), out.category[l])
            || !r.word(kLaneTableOffset + 4 * std::size_t(l), offset))
            return false;
        // Variations have no offsets of their own. Each begins where the previous one's events
        // stopped, so they have to be read in order.
        std::size_t at = offset;
        for (int v = 0; v < GrooveFile::Variations; ++v) {
            GrooveFile::Variation& variation = out.variations[l][v];
            uint32_t head = 0;
            uint32_t events = 0;
            float beats = 0.0f;
            if (at > payloadSize || payloadSize - at < kVariationHeader || !r.word(at, head) || !r.real(at + 4, beats)
                || !r.word(at + 12, events))
                return false;
            // Dividing the space left avoids the overflow that multiplying a count from the file
            // could cause. With 1000 bytes after the header at most 15 events are accepted.
            if (events > (payloadSize - at - kVariationHeader) / kEventBytes)
                return false;
            variation.triplet = (head & 0x80u) != 0;
            variation.lengthBeats = std::clamp(beats, 0.0f, kMaxImportBeats);
            // The caller's object may hold an earlier file's events.
            variation.events.clear();
            at += kVariationHeader;
            for (uint32_t e = 0; e < events; ++e, at += kEventBytes) {
                GrooveFile::Event event;
                uint32_t used = 0;
                if (!r.real(at, event.position) || !r.real(at + 4, event.offset) || !r.word(at + 12, used)
                    || !r.real(at + 24, event.velocity))
                    return false;
                // A set top bit marks an event to leave out. The loop header still moves past its
                // 64 bytes, and its numbers were already checked above.
                if (int32_t(used) < 0)
                    continue;
                event.velocity = std::clamp(event.velocity, 0.0f, 1.0f);
                variation.events.push_back(event);
            }
        }
    }
    return true;
}

bool readGrooveFile(const char* path, GrooveFile& out)
{
    if (!path)
        return false;
    std::unique_ptr<K7File> file(k7OpenFile(path, false));
    // The cap is tested on the 64-bit length before reading, which also keeps the size within the
    // int used below.
    if (!file || file->length() <= 0 || file->length() > int64_t(kMaxGrooveBytes))
        return false;
    int size = 0;
    std::unique_ptr<char[]> image(k7ReadAll(file.get(), &size, 0));
    return image && size > 0 && readGrooveFile(reinterpret_cast<const uint8_t*>(image.get()), std::size_t(size), out);
}

void grooveSlotPattern(const GrooveFile& file, int slot, StepSeqPattern& out, float& lengthBeats)
{
    const int v = kSlotVariation[std::clamp(slot, 0, 11)];
    int vote = 0;
    float longest = 0.0f;
    for (int l = 0; l < GrooveFile::Lanes; ++l) {
        const GrooveFile::Variation& variation = file.variations[l][v];
        longest = std::max(longest, variation.lengthBeats);
        // One vote per lane that has events in this variation. The result sets one step length for
        // the whole pattern, and a tie stays straight.
        if (!variation.events.empty())
            vote += variation.triplet ? 1 : -1;
    }
    const float stepLength = vote > 0 ? StepLane::Triplet : StepLane::Straight;
    lengthBeats = std::clamp(longest, 4.0f, kMaxImportBeats);
    resetImported(out, lengthBeats);
    for (int l = 0; l < kExchangeLanes; ++l)
        setImportedLaneLength(out, l, stepLength, lengthBeats);
    bool taken[kExchangeLanes] = {};
    for (int l = 0; l < GrooveFile::Lanes; ++l) {
        int first = -1;
        int second = -1;
        switch (file.category[l]) {
        case 1: first = 0; break;
        case 2:
        case 9: first = 1; second = 5; break;
        case 3: first = 2; second = 3; break;
        case 5:
        case 7:
        case 8: first = 8; second = 9; break;
        case 4: first = 10; break;
        case 6: first = 11; break;
        default: break;
        }
        // Takes the first choice if it is free, then the second, else drops the file's lane. Of
        // three lanes in categories 5, 7 and 8 the first gets lane 8, the second lane 9 and the
        // third nothing.
        const int lane = first >= 0 && !taken[first] ? first : second >= 0 && !taken[second] ? second : -1;
        if (lane < 0)
            continue;
        taken[lane] = true;
        // Velocity 0.8 becomes 101. A velocity of 0 becomes 1 through placeHit's clamp, so the
        // step still sounds as a note.
        for (const GrooveFile::Event& e : file.variations[l][v].events)
            placeHit(out.lanes[lane], double(e.position) + double(e.offset), int(e.velocity * 127.0f));
    }
    out.refresh();
}

} // namespace step
