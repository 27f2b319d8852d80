/*
 * Turns a loop's beat analysis into a table of slices, saves and reads that table as text, exports
 * it as a MIDI file and edits it. slicesFromAnalysis and readSliceText both close their table with
 * an end record, and the rest relies on it, since a slice lasts until the beat of the record after
 * it. The edits work on a copy of the table they are given and hand the copy back, so the given
 * one is left unchanged. A record keeps its place both in beats and in frames, so an edit that
 * moves a boundary has to keep the two in step.
 */
#include "slices/SliceTable.h"

#include "common/K7DataText.h"

#include "K7Base/K7MidiFileWriter.h"
#include "K7Samples/BeatAnalysis.h"
#include "K7Samples/Sample.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Versions 30 to 39 are read with one and the same row layout; sliceText writes 30.
constexpr int kTableFirstVersion = 30;
constexpr int kTableLastVersion = 39;
// Bounds the row loop and the size of the table when the count comes from a text.
constexpr int kTableMaxSlices = 1000;
// A text shorter than this holds no header.
constexpr int kTableShortestText = 8;
// Used when the header has no third number: 8000000 micro-beats are 8 beats.
constexpr int kTableDefaultMicroBeats = 8000000;
constexpr float kTableMaxTail = 0.35f;
// Slice 0 is key 48, so slice 79 is key 127 and slice 80 starts the next channel at key 0.
constexpr int kTableFirstKey = 48;
constexpr int kTableTicksPerQuarter = 480;
constexpr int kTableDrumClassController = 119;

// All four frame fields get the same frame, so the record spans no sound. Its beat is what
// totalBeats and the last beatLength read.
SliceRecord tableEndRecord(float beats, int frame)
{
    SliceRecord r;
    r.uBeat = beats;
    r.cue = r.start = r.end = r.rev = frame;
    return r;
}

// Mid is tested before Low, so a slice flagged as both becomes Mid. A slice with neither flag
// falls through to High.
int tableTagOf(int classFlags)
{
    if (classFlags & BeatAnalysis::Mid)
        return SliceRecord::MidTag;
    if (classFlags & BeatAnalysis::Low)
        return SliceRecord::LowTag;
    return SliceRecord::HighTag;
}

// A whole number at p, skipping spaces; false when there is none.
bool tableReadInt(const char*& p, const char* end, long& value)
{
    while (p < end && (*p == ' ' || *p == '\t'))
        ++p;
    if (p >= end)
        return false;
    char* after = nullptr;
    // strtol knows nothing of end, so the text has to be terminated; the test below then refuses a
    // number that ran past end.
    value = std::strtol(p, &after, 10);
    if (after == p || after > end)
        return false;
    p = after;
    return true;
}

// Beats as whole micro-beats, rounded: a float read back from a text
// written this way writes the same number again.
int microBeats(float beats)
{
    // The product is formed in double because a float cannot hold this many digits: 1.5 beats
    // become 1500000.
    return int(std::lround(double(beats) * 1000000.0));
}

// A slice has at least one frame, while end, rev and cue may sit on their upper limit. In a sample
// of 1000 frames, start 999 with end 1000 fits and start 1000 does not.
bool tableFramesFit(const SliceRecord& r, int frames)
{
    return r.start >= 0 && r.start < r.end && r.end <= frames && r.rev >= r.start && r.rev <= r.end && r.cue >= 0
           && r.cue <= frames;
}

} // namespace

std::unique_ptr<SliceTable> slicesFromAnalysis(const BeatAnalysis& analysis, const Sample& sample, const float* mono,
                                               int overlap)
{
    int n = 0;
    // The loop below reads n + 1 entries: entry n starts no slice of its own but gives the last
    // slice its end and the loop its length in beats.
    const BeatAnalysis::Slice* s = analysis.slices(&n);
    auto table = std::make_unique<SliceTable>();
    const int frames = sample.frames;
    table->frames = frames;
    const float tempo = analysis.tempo() > 0.0f ? analysis.tempo() : 120.0f;
    table->tempo = tempo;
    // Beats per frame.
    const double h = double(tempo) / (double(sample.sampleRate) * 60.0);
    for (int i = 0; i < n; ++i) {
        SliceRecord r;
        r.cue = r.start = std::clamp(s[i].start, 0, std::max(frames - 1, 0));
        // A negative beat means the entry has none, so it is worked out from the frame. At 120 bpm
        // and 44100 Hz, h is 1 / 22050, which puts frame 22050 on beat 1.
        r.uBeat = s[i].beat >= 0.0f ? s[i].beat : float(r.start * h);
        // Two entries on the same frame still give a slice of one frame: both at 500 gives an end
        // of 501.
        r.end = std::clamp(s[i + 1].start, r.start + 1, frames);
        r.rev = std::clamp(s[i + 1].onset, r.start, r.end);
        r.tail = findTailTurn(mono, &sample, sample.sampleRate, r.start, &r.rev, overlap);
        // The search gets the turn point by address and may move it, so it is brought back inside
        // the slice here.
        r.rev = std::clamp(r.rev, r.start, r.end);
        r.tag = tableTagOf(s[i].classFlags);
        // The record borrows the sample, so the sample has to outlive the table.
        r.sample = &sample;
        if (r.start < frames)
            table->records.push_back(r);
    }
    const float total = s[n].beat >= 0.0f ? s[n].beat : float(frames * h);
    // Added even when there are no slices, because count() is the number of records less one.
    table->records.push_back(tableEndRecord(total, frames));
    return table;
}

std::string sliceText(const SliceTable& table)
{
    std::string text;
    char line[96];
    std::snprintf(line, sizeof line, "v30 %d slices %d uBeats: uBeat cue start end rev tail tag lev mute path",
                  table.count(), microBeats(table.totalBeats()));
    text = line;
    for (int i = 0; i < table.count(); ++i) {
        const SliceRecord& r = table.records[std::size_t(i)];
        // Tail and level go out in thousandths, cut toward zero, so 0.25 is written as 250. Pitch,
        // cutoff, resonance, decay and pan have no column and come back as defaults.
        std::snprintf(line, sizeof line, "\r\n%8d %6d %6d %6d %6d %d %d %d %d\t", microBeats(r.uBeat),
                      r.cue, r.start, r.end, r.rev, int(r.tail * 1000.0f), r.tag, int(r.lev * 1000.0f),
                      r.mute ? 1 : 0);
        text += line;
        // The path is appended to the string directly, so its length is not bound by the line
        // buffer.
        if (r.sample && r.sample->path)
            text += r.sample->path;
    }
    return text;
}

std::unique_ptr<SliceTable> readSliceText(const char* data, int length, const Sample& sample, float tempo,
                                          SliceTextError* error)
{
    SliceTextError dummy;
    SliceTextError& why = error ? *error : dummy;
    // The reason is set ahead of the checks it belongs to, so each early return below already
    // carries the right one.
    why = SliceTextError::TooShort;
    if (!data || length < kTableShortestText)
        return nullptr;
    // A terminated copy bounds every read below.
    const std::string text = k7DataText(data, length);
    if (int(text.size()) < kTableShortestText)
        return nullptr;
    int version = 0;
    int count = 0;
    int micro = kTableDefaultMicroBeats;
    // The leading letter is stepped over. From "v30 12 slices 8000000" come version 30, count 12
    // and, past the skipped word, 8000000. Two numbers are enough; the length then stays at its
    // default.
    if (std::sscanf(text.c_str() + 1, "%d %d %*s %d", &version, &count, &micro) < 2) {
        why = SliceTextError::Version;
        return nullptr;
    }
    if (version < kTableFirstVersion || version > kTableLastVersion) {
        why = SliceTextError::Version;
        return nullptr;
    }
    if (count < 1 || count > kTableMaxSlices) {
        why = SliceTextError::Count;
        return nullptr;
    }
    const char* p = text.c_str();
    const char* end = p + text.size();
    // The header line ends at the first control character.
    while (p < end && static_cast<unsigned char>(*p) >= 32)
        ++p;
    auto table = std::make_unique<SliceTable>();
    table->frames = sample.frames;
    why = SliceTextError::Row;
    for (int i = 0; i < count; ++i) {
        while (p < end && static_cast<unsigned char>(*p) < '!')
            ++p;
        // In the order sliceText writes them: beat, cue, start, end, rev, tail, tag, level, mute.
        long v[9];
        for (long& value : v) {
            if (!tableReadInt(p, end, value))
                return nullptr;
        }
        // The path is informative only: the slices play the loaded sample.
        while (p < end && *p != '\n' && *p != '\r')
            ++p;
        SliceRecord r;
        r.uBeat = float(double(v[0]) * 0.000001);
        r.cue = int32_t(v[1]);
        r.start = int32_t(v[2]);
        r.end = int32_t(v[3]);
        r.rev = int32_t(v[4]);
        // Tail and level are pulled into range, whereas frames or a tag out of range refuse the
        // whole text.
        r.tail = std::clamp(float(v[5]) * 0.001f, 0.0f, kTableMaxTail);
        r.lev = std::clamp(float(v[7]) * 0.001f, 0.0f, 1.0f);
        r.mute = v[8] != 0;
        r.sample = &sample;
        // A long may be wider than 32 bits, so each frame is compared with its narrowed copy
        // first. Otherwise 4294967296 would turn into 0 and pass the range test.
        if (v[1] != r.cue || v[2] != r.start || v[3] != r.end || v[4] != r.rev || !tableFramesFit(r, sample.frames)
            || v[6] < SliceRecord::LowTag || v[6] > SliceRecord::HighTag)
            return nullptr;
        r.tag = int32_t(v[6]);
        table->records.push_back(r);
    }
    // The end record takes its beat from the header and leaves its frames at 0; cropSlices then
    // falls back on the table's frame count.
    SliceRecord last;
    last.uBeat = float(double(micro) * 0.000001);
    last.pitch = last.cutoff = last.decay = last.lev = last.pan = 0.0f;
    table->records.push_back(last);
    table->tempo = tempo > 0.0f ? tempo : 120.0f;
    why = SliceTextError::None;
    return table;
}

std::vector<uint8_t> sliceMidiFile(const SliceTable& table, const BeatAnalysis* analysis, SliceMidiRange range)
{
    const int count = table.count();
    // Per slice at most a controller and two notes, each with a four-byte
    // delta; the header, the track name, the end and the writer's reserve.
    K7MidiFileWriter writer(160 + 24 * count);
    writer.beginFile("Slice Sequence", nullptr, kTableTicksPerQuarter);
    int analysed = 0;
    const BeatAnalysis::Slice* records = analysis ? analysis->slices(&analysed) : nullptr;
    int lookup = 0;
    for (int i = 0; i < count; ++i) {
        const SliceRecord& r = table.records[std::size_t(i)];
        const int m = kTableFirstKey + i;
        // Slice 100 gives m = 148, which is channel 1, key 20. The mask wraps the channel round
        // after sixteen.
        const int channel = (m / 128) & 0x0F;
        const int key = m % 128;
        int flags = 0;
        // The lookup moves forward through the analysis and is not reset, which relies on both
        // lists rising by start frame. A slice whose start matches no entry exactly keeps flags 0.
        while (records && lookup < analysed && records[lookup].start < r.start)
            ++lookup;
        // -1 marks a matched entry without a class and sends controller value 0, while an
        // unmatched slice goes by its tag.
        if (records && lookup < analysed && records[lookup].start == r.start)
            flags = records[lookup].classFlags == 0 ? -1 : records[lookup].classFlags;
        int v = 0;
        if (flags != -1) {
            switch (r.tag) {
            // The analysed flags are sent where they agree with the tag, otherwise the tag
            // decides. A Low tag with flags 3 sends 1, a Mid tag with flags 3 sends 3 and with
            // flags 1 sends 2.
            case SliceRecord::LowTag: v = (flags & 1) && !(flags & 2) ? flags : 1; break;
            case SliceRecord::MidTag: v = (flags & 2) ? flags : 2; break;
            default: v = (flags & 3) ? 4 : flags; break;
            }
        }
        writer.addEvent(0xB0 + channel, kTableDrumClassController, v & 0x7F);
        writer.addEvent(0x90 + channel, key, 100);
        // Key 127 is slice 79. The track is moved on to the loop's full length and the slices
        // after it are left out.
        if (range == SliceMidiRange::UpToKey127 && key == 127) {
            writer.advance(double(table.totalBeats()) - writer.positionBeats);
            break;
        }
        writer.advance(double(table.beatLength(i)));
        // In MIDI a note-on with velocity 0 ends the note.
        writer.addEvent(0x90 + channel, key, 0);
    }
    int size = 0;
    const uint8_t* bytes = writer.finish(&size);
    return bytes ? std::vector<uint8_t>(bytes, bytes + size) : std::vector<uint8_t>();
}

std::unique_ptr<SliceTable> splitSlices(const SliceTable& table, double fraction, int* firstHalf)
{
    const double total = table.totalBeats();
    const double t = total * fraction;
    // Written as a negated comparison so that a fraction that is not a number is refused too.
    if (table.count() < 1 || !(fraction >= 0.0) || t >= total)
        return nullptr;
    int k = 0;
    // Ends on the last slice that starts at or before t: with beats 0, 1 and 2, t = 1.5 picks
    // slice 1.
    while (k + 1 < table.count() && table.records[std::size_t(k) + 1].uBeat <= t)
        ++k;
    const SliceRecord& first = table.records.front();
    const int span = table.records[std::size_t(table.count()) - 1].end - first.start;
    // The cut is placed by its share of the frames, not by beats: a span of 88200 frames from 0 at
    // fraction 0.25 is cut at 22050. If that frame misses the slice found by beat, the split is
    // refused.
    const int cut = int(span * fraction + first.start);
    const SliceRecord& old = table.records[std::size_t(k)];
    if (cut <= old.start || cut >= old.end)
        return nullptr;
    auto next = std::make_unique<SliceTable>(table);
    SliceRecord second = old;
    second.uBeat = float(t);
    second.cue = second.start = cut;
    SliceRecord& head = next->records[std::size_t(k)];
    head.end = head.rev = cut;
    head.tail = 0.0f;
    // A turn point before the cut lies in the first half, so the second half plays forward to its
    // end.
    if (second.rev < cut)
        second.rev = second.end;
    // The insertion may move the records in memory, so head must not be used after it.
    next->records.insert(next->records.begin() + k + 1, second);
    if (firstHalf)
        *firstHalf = k;
    return next;
}

std::unique_ptr<SliceTable> mergeSlices(const SliceTable& table, double fraction, int* removed)
{
    const double total = table.totalBeats();
    const double w = total * fraction;
    if (table.count() < 2 || !(fraction >= 0.0) || w >= total)
        return nullptr;
    // The boundary nearest w: the start of slice k, 1 <= k < count.
    int k = 1;
    for (int i = 2; i < table.count(); ++i) {
        // The strict comparison keeps the earlier boundary on a tie: with beats 1 and 2 and w =
        // 1.5, k stays 1.
        if (std::fabs(table.records[std::size_t(i)].uBeat - w) < std::fabs(table.records[std::size_t(k)].uBeat - w))
            k = i;
    }
    const SliceRecord& gone = table.records[std::size_t(k)];
    const SliceRecord& keeper = table.records[std::size_t(k) - 1];
    // One record can play frames of one sample, so slices of different samples cannot be joined.
    if (keeper.sample != gone.sample)
        return nullptr;
    auto next = std::make_unique<SliceTable>(table);
    SliceRecord& absorbing = next->records[std::size_t(k) - 1];
    absorbing.end = gone.end;
    absorbing.rev = gone.rev;
    absorbing.tail = gone.tail;
    next->records.erase(next->records.begin() + k);
    if (removed)
        *removed = k;
    return next;
}

std::unique_ptr<SliceTable> cropSlices(const SliceTable& table, double from, double to, float sampleRate)
{
    const double total = table.totalBeats();
    if (table.count() < 1 || !(from >= 0.0) || !(to > from) || to > 1.0 || from * total >= total)
        return nullptr;
    const int endFrame = table.records.back().end > 0 ? table.records.back().end : table.frames;
    // Five milliseconds as a share of the length: 220.5 / 88200 = 0.0025 at 44100 Hz. It narrows
    // the selection at both ends, so a slice that barely reaches in is not kept.
    const double margin = endFrame > 0 ? 0.005 * sampleRate / endFrame : 0.0;
    const double lo = from * total + margin;
    const double hi = to * total - margin;
    int first = -1;
    int last = -1;
    for (int i = 0; i < table.count(); ++i) {
        const double a = table.records[std::size_t(i)].uBeat;
        const double b = table.records[std::size_t(i) + 1].uBeat;
        if (a > hi)
            break;
        if (b > lo) {
            if (first < 0)
                first = i;
            last = i;
        }
    }
    if (first < 0)
        return nullptr;
    auto next = std::make_unique<SliceTable>(table);
    // Takes one record beyond the last kept slice to serve as the new end record: first 1 and last
    // 2 copy records 1, 2 and 3.
    next->records.assign(table.records.begin() + first, table.records.begin() + last + 2);
    SliceRecord& head = next->records.front();
    const int frames = table.frames;
    head.uBeat = float(from * total);
    head.cue = head.start = std::min(int(from * frames), head.end - 1);
    head.rev = std::clamp(head.rev, head.start, head.end);
    SliceRecord& tail = next->records.back();
    // When a single slice is kept this is head itself, so its new start must be set before the end
    // is derived from it.
    SliceRecord& lastSlice = next->records[next->records.size() - 2];
    tail.uBeat = float(to * total);
    const int cut = std::max(int(to * frames), lastSlice.start + 1);
    lastSlice.end = std::min(cut, frames);
    lastSlice.rev = std::clamp(lastSlice.rev, lastSlice.start, lastSlice.end);
    tail.start = lastSlice.end;
    // Held as a value, because the loop's first pass sets head.uBeat to zero.
    const float base = head.uBeat;
    for (SliceRecord& r : next->records)
        r.uBeat -= base;
    return next;
}

std::unique_ptr<SliceTable> setSliceSettings(const SliceTable& table, float uBeat, const SliceRecord& given)
{
    const float values[] = {given.tail, given.pitch, given.cutoff, given.resonance, given.decay, given.lev, given.pan};
    for (float v : values) {
        if (!std::isfinite(v) || v < 0.0f || v > 1.0f)
            return nullptr;
    }
    if (given.tag < SliceRecord::LowTag || given.tag > SliceRecord::HighTag)
        return nullptr;
    auto next = std::make_unique<SliceTable>(table);
    bool any = false;
    for (int i = 0; i < next->count(); ++i) {
        SliceRecord& r = next->records[std::size_t(i)];
        // Beats are matched with a tolerance, and the loop stops before the end record, so a beat
        // equal to the loop's length finds nothing.
        if (std::fabs(r.uBeat - uBeat) >= 0.001f)
            continue;
        any = true;
        r.tail = std::min(given.tail, kTableMaxTail);
        r.tag = given.tag;
        r.mute = given.mute != 0;
        r.pitch = given.pitch;
        r.cutoff = given.cutoff;
        r.resonance = given.resonance;
        r.decay = given.decay;
        r.lev = given.lev;
        r.pan = given.pan;
    }
    // The move is spelled out because a conditional expression would otherwise try to copy the
    // pointer.
    return any ? std::move(next) : nullptr;
}

std::unique_ptr<SliceTable> retimeSlices(const SliceTable& table, float newTempo)
{
    auto next = std::make_unique<SliceTable>(table);
    // Frames stay put and beats scale, so a slice keeps its time in seconds: beat 2 at 120 bpm
    // becomes beat 1 at 60. The table's tempo must not be zero; both builders fill in 120 when
    // they have none.
    const float scale = newTempo / table.tempo;
    for (SliceRecord& r : next->records)
        r.uBeat *= scale;
    next->tempo = newTempo;
    return next;
}
