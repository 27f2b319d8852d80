/*
 * Edits a chord pattern in place, one step, the loop or a whole bar at a time. Small edits find a
 * step's start and its end and change those events directly. Moving a step, repeating the loop and
 * pasting a bar instead turn starts into records, change the list and write it back as sorted
 * pairs. The searches stop at the first match or past a range, so they need the events in time
 * order on entry.
 */
#include "chord/ChordPatternEdits.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace chord {

namespace {

/// Starts closer than this count as starting together.
constexpr float kSameStart = 0.0001f;
/// Where the rebuilding edits end a step that would reach past the
/// pattern's 16 beats.
constexpr float kLastEnd = 15.9999f;
constexpr float kPatternBeats = 16.0f;

ChordStep recordStart(const ChordRecord& r)
{
    ChordStep s;
    s.status = ChordStep::Start;
    s.key = r.key;
    s.velocity = r.velocity;
    s.strum = r.strum;
    s.time = r.start;
    s.flags = r.flags;
    return s;
}

ChordStep recordEnd(uint8_t key, float time)
{
    ChordStep s;
    s.status = ChordStep::End;
    s.key = key;
    s.time = time;
    return s;
}

/// Writes the records back as start/end pairs, in time order. With `clip`
/// an end past beat 16 is pulled in. False, nothing changed, when they do
/// not fit.
bool rebuildFromRecords(ChordPattern& p, const std::vector<ChordRecord>& records, bool clip)
{
    // Tested before the first write, so a refusal leaves the pattern whole: 256 records fill the
    // 512 events exactly, 257 are refused.
    if (2 * records.size() > std::size_t(ChordPattern::MaxSteps))
        return false;
    int n = 0;
    for (const ChordRecord& r : records) {
        float end = r.start + r.length;
        if (clip && end > kPatternBeats)
            end = kLastEnd;
        p.steps[n++] = recordStart(r);
        p.steps[n++] = recordEnd(r.key, end);
    }
    p.count = n;
    // Each end was written right behind its start, so overlapping steps need sorting. The sort is
    // stable: an end at beat 1 stays before a start at beat 1 listed after it.
    sortByTime(p, -1);
    return true;
}

int usedChordEvents(const ChordPattern& p)
{
    return std::clamp<int>(p.count, 0, ChordPattern::MaxSteps);
}

/// The time of the first start of `key` later than `time`; `none` without.
float nextStartOf(const ChordPattern& p, int key, float time, float none)
{
    float best = none;
    const int n = usedChordEvents(p);
    for (int i = 0; i < n; ++i) {
        const ChordStep& s = p.steps[i];
        // The first match is the nearest one because the events are in time order. The strict
        // comparison leaves out a step at `time` itself, so a caller can pass a step's own start.
        if (s.isStart() && s.key == key && s.time > time) {
            best = s.time;
            break;
        }
    }
    return best;
}

} // namespace

ChordRecord stepRecord(const ChordPattern& p, int i)
{
    const ChordStep& s = p.steps[i];
    const int end = p.endOf(i);
    ChordRecord r;
    r.start = s.time;
    r.length = (end >= 0 ? p.steps[end].time : p.loopEnd) - s.time;
    r.key = s.key;
    r.velocity = s.velocity;
    r.strum = s.strum;
    r.flags = s.flags;
    return r;
}

StepClass stepClassOf(int key)
{
    if (key == 8 || key == 9)
        return StepClass::Bass;
    if (key == 10 || key == 11)
        return StepClass::LowArpeggio;
    if (key == 12 || key == 13)
        return StepClass::HighArpeggio;
    if (key >= 0 && key <= 7)
        return StepClass::UpperStrum;
    if (key >= 14 && key <= 22)
        return StepClass::FullStrum;
    return StepClass::Unknown;
}

int keyOfClass(int value)
{
    switch (value) {
    case 1: return 10;
    case 2: return 12;
    case 3: return 5;
    case 4: return 14;
    default: return 8;
    }
}

int cellEvent(const ChordPattern& p, int n)
{
    if (n < 0)
        return -1;
    const int count = usedChordEvents(p);
    for (int i = 0; i < count; ++i) {
        // The countdown runs on starts alone, since && skips it for other events. With start, end,
        // start, end and n = 1, the answer is event 2.
        if (p.steps[i].isStart() && n-- == 0)
            return i;
    }
    return -1;
}

int cellTotal(const ChordPattern& p)
{
    const int count = usedChordEvents(p);
    int starts = 0;
    for (int i = 0; i < count; ++i)
        starts += p.steps[i].isStart();
    return starts;
}

int sortByTime(ChordPattern& p, int tracked)
{
    const int n = usedChordEvents(p);
    std::vector<int> order(static_cast<std::size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return p.steps[a].time < p.steps[b].time; });
    std::vector<ChordStep> sorted(static_cast<std::size_t>(n));
    int moved = -1;
    for (int i = 0; i < n; ++i) {
        sorted[std::size_t(i)] = p.steps[order[std::size_t(i)]];
        if (order[std::size_t(i)] == tracked)
            moved = i;
    }
    std::copy(sorted.begin(), sorted.end(), p.steps);
    return moved;
}

// For each record b, s runs over the whole list, so a record listed before b can go as well when
// it starts inside b. A step 0..1 loses a same-key step at 0.5, but one at exactly 1 stays. After
// an erase the index is not advanced, because the next record has slid into the freed place, and
// protectedIndex and b step back when something before them goes.
int resolveOverlaps(std::vector<ChordRecord>& records, int protectedIndex)
{
    int b = 0;
    while (b < int(records.size())) {
        bool removedB = false;
        int s = 0;
        while (s < int(records.size())) {
            ChordRecord& rb = records[std::size_t(b)];
            const ChordRecord& rs = records[std::size_t(s)];
            if (s == b || rs.key != rb.key) {
                ++s;
                continue;
            }
            const bool together = std::fabs(rs.start - rb.start) < kSameStart;
            const bool inside = !together && rb.start <= rs.start && rs.start < rb.start + rb.length;
            if (!together && !inside) {
                ++s;
                continue;
            }
            if (s == protectedIndex) {
                if (together) {
                    records.erase(records.begin() + b);
                    if (protectedIndex > b)
                        --protectedIndex;
                    removedB = true;
                    break;
                }
                // The protected record starts inside b, so b is cut short: b at 0 with the
                // protected one at 0.5 gets length 0.4999.
                rb.length = rs.start - rb.start - kSameStart;
                ++s;
                continue;
            }
            records.erase(records.begin() + s);
            if (protectedIndex > s)
                --protectedIndex;
            if (s < b)
                --b;
        }
        if (!removedB)
            ++b;
    }
    return protectedIndex;
}

// ---------------------------------------------------------------------------
// Cell edits

bool setCellClass(ChordPattern& p, int n, int value)
{
    const int i = cellEvent(p, n);
    if (i < 0)
        return false;
    // The end must be found before the key changes, as endOf matches by the start's current key;
    // both then change together so that they still pair.
    const int end = p.endOf(i);
    const auto key = uint8_t(keyOfClass(value));
    p.steps[i].key = key;
    if (end >= 0)
        p.steps[end].key = key;
    return true;
}

bool setCellVelocity(ChordPattern& p, int n, int velocity)
{
    const int i = cellEvent(p, n);
    if (i < 0)
        return false;
    p.steps[i].velocity = uint8_t(std::clamp(velocity, 0, 127));
    return true;
}

bool setCellStrum(ChordPattern& p, int n, int strum)
{
    const int i = cellEvent(p, n);
    if (i < 0)
        return false;
    p.steps[i].strum = uint8_t(std::clamp(strum, 0, 2));
    return true;
}

bool setCellMuted(ChordPattern& p, int n, bool muted)
{
    const int i = cellEvent(p, n);
    if (i < 0)
        return false;
    const int end = p.endOf(i);
    for (int e : {i, end}) {
        if (e < 0)
            continue;
        if (muted)
            p.steps[e].flags |= ChordStep::Muted;
        else
            p.steps[e].flags &= ~ChordStep::Muted;
    }
    return true;
}

bool setCellLength(ChordPattern& p, int n, float length)
{
    const int i = cellEvent(p, n);
    const int end = p.endOf(i);
    if (i < 0 || end < 0)
        return false;
    const float start = p.steps[i].time;
    // Ending before the next start of the key keeps the pairs apart: past it, both starts would
    // find the same first end. Start 2, length 1 gives 2.999, or 2.499 with a next start at 2.5.
    const float next = nextStartOf(p, p.steps[i].key, start, kPatternBeats);
    const float wanted = start + length - 0.001f;
    p.steps[end].time = wanted < next ? wanted : next - 0.001f;
    sortByTime(p, -1);
    return true;
}

bool deleteCell(ChordPattern& p, int n)
{
    const int i = cellEvent(p, n);
    if (i < 0)
        return false;
    const int end = p.endOf(i);
    int count = usedChordEvents(p);
    // The end goes first: it lies after the start, so closing its gap does not shift i.
    for (int e : {end, i}) {
        if (e < 0)
            continue;
        std::copy(p.steps + e + 1, p.steps + count, p.steps + e);
        --count;
    }
    p.count = count;
    return true;
}

bool moveCell(ChordPattern& p, int n, float time, int key)
{
    const int moved = cellEvent(p, n);
    if (moved < 0)
        return false;
    std::vector<ChordRecord> records;
    int protectedIndex = -1;
    const int count = usedChordEvents(p);
    for (int i = 0; i < count; ++i) {
        const ChordStep& s = p.steps[i];
        if (!s.isStart() || (s.key == 0 && i != moved))
            continue;
        // The length is measured at the old place, so a step from 2 to 3 moved to 5 lasts until 6.
        ChordRecord r = stepRecord(p, i);
        if (i == moved) {
            r.start = time;
            r.key = uint8_t(std::clamp(key, 0, 127));
            protectedIndex = int(records.size());
        }
        records.push_back(r);
    }
    resolveOverlaps(records, protectedIndex);
    return rebuildFromRecords(p, records, false);
}

int insertCell(ChordPattern& p, float time, int key)
{
    const int count = usedChordEvents(p);
    if (count + 2 > ChordPattern::MaxSteps)
        return -1;
    for (int i = 0; i < count; ++i) {
        const ChordStep& s = p.steps[i];
        if (!s.isStart() || s.key != key)
            continue;
        const int end = p.endOf(i);
        // For a step from 1 to 2, times strictly between 0.95 and 1.99 are refused. A start with
        // no end refuses nothing.
        if (end >= 0 && s.time - 0.05f < time && time < p.steps[end].time - 0.01f)
            return -1;
    }
    const float next = nextStartOf(p, key, time, 10000.0f);
    ChordRecord r;
    r.start = time;
    r.key = uint8_t(key);
    r.velocity = 100;
    const float end = time + 0.249f < next ? time + 0.249f : next - 0.001f;
    p.steps[count] = recordStart(r);
    p.steps[count + 1] = recordEnd(r.key, end);
    p.count = count + 2;
    // The new start was appended at index count; following it through the sort gives its place,
    // and the number of starts before it is its cell index.
    const int at = sortByTime(p, count);
    int cell = 0;
    for (int i = 0; i < at; ++i)
        cell += p.steps[i].isStart();
    return cell;
}

// ---------------------------------------------------------------------------
// Loop and bar edits

void setLoopStart(ChordPattern& p, float fraction)
{
    // Adding 0.5 before floor rounds to the nearest beat: 0.3 gives 4.8, then 5. With the loop end
    // at 4, the start falls back to 3.
    float start = std::max(0.0f, std::floor(fraction * 16.0f + 0.5f));
    if (p.loopEnd - start < 1.0f)
        start = p.loopEnd - 1.0f;
    p.loopStart = std::max(0.0f, start);
}

void setLoopEnd(ChordPattern& p, float fraction)
{
    float end = std::floor(fraction * 16.0f + 0.5f);
    if (end - p.loopStart < 1.0f)
        end = p.loopStart + 1.0f;
    p.loopEnd = end;
}

bool copyPhraseToFourBars(ChordPattern& p)
{
    const float length = p.loopEnd - p.loopStart;
    if (!(length >= 1.0f))
        return false;
    std::vector<ChordRecord> window;
    const int count = usedChordEvents(p);
    for (int i = 0; i < count; ++i) {
        const ChordStep& s = p.steps[i];
        if (!s.playable() || s.time < p.loopStart)
            continue;
        if (s.time >= p.loopEnd)
            break;
        ChordRecord r = stepRecord(p, i);
        r.start = s.time - p.loopStart;
        window.push_back(r);
    }
    // The 0.01 keeps an exact fit from adding a copy: length 4 gives 1 + floor(3.99) = 4. Length 3
    // gives 6, the last from beat 15, and its steps from 16 on are dropped below.
    const int repeats = std::max(1, 1 + int(std::floor(kPatternBeats / length - 0.01f)));
    std::vector<ChordRecord> records;
    for (int k = 0; k < repeats; ++k) {
        for (ChordRecord r : window) {
            r.start = float(k) * length + r.start;
            if (r.start < kPatternBeats)
                records.push_back(r);
        }
    }
    // Steps keep their full length when it runs past the loop end, so a tail can cover a same-key
    // start in the next copy, which is then removed.
    resolveOverlaps(records, -1);
    // The loop is changed before the rebuild can refuse, so the work is done on a copy.
    ChordPattern result = p;
    result.loopStart = 0.0f;
    result.loopEnd = kPatternBeats;
    if (!rebuildFromRecords(result, records, true))
        return false;
    p = result;
    return true;
}

std::vector<ChordRecord> copyBar(const ChordPattern& p, int bar)
{
    std::vector<ChordRecord> clipboard;
    const float from = 4.0f * float(bar);
    const int count = usedChordEvents(p);
    for (int i = 0; i < count; ++i) {
        const ChordStep& s = p.steps[i];
        if (!s.playable() || s.time < from)
            continue;
        if (s.time >= from + 4.0f)
            break;
        // The full length is kept even if the step ends beyond the bar. From bar 2, a step at 9.5
        // is stored at 1.5.
        ChordRecord r = stepRecord(p, i);
        r.start = s.time - from;
        clipboard.push_back(r);
    }
    return clipboard;
}

bool pasteBar(ChordPattern& p, int bar, const std::vector<ChordRecord>& clipboard)
{
    if (clipboard.empty())
        return false;
    const float from = 4.0f * float(bar);
    std::vector<ChordRecord> records;
    bool pasted = false;
    const auto paste = [&] {
        for (ChordRecord r : clipboard) {
            r.start += from;
            records.push_back(r);
        }
        pasted = true;
    };
    const int count = usedChordEvents(p);
    for (int i = 0; i < count; ++i) {
        const ChordStep& s = p.steps[i];
        if (!s.playable())
            continue;
        // The first step found in the bar triggers the paste, and the bar's other steps are simply
        // left out. A step that starts earlier and lasts into the bar stays.
        if (s.time < from || s.time >= from + 4.0f)
            records.push_back(stepRecord(p, i));
        else if (!pasted)
            paste();
    }
    // A bar with no steps never triggers the paste above.
    if (!pasted)
        paste();
    ChordPattern result = p;
    if (!rebuildFromRecords(result, records, true))
        return false;
    p = result;
    return true;
}

} // namespace chord
