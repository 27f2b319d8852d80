#include "MidiRecorder/TakeGrid.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace takegrid {

namespace {

struct GridRow
{
    double step;
    double minimumLength;
};

// By "QuantizeGrid" index. Triplet grids keep a sixth of a beat as their
// shortest note whatever their step.
constexpr GridRow kGrid[kGridCount] = {
    {1.0, 1.0},         {0.5, 0.5},         {0.25, 0.25},       {0.125, 0.125},
    {0.0, 0.0},         {2.0 / 3.0, 1.0 / 6.0}, {1.0 / 3.0, 1.0 / 6.0}, {1.0 / 6.0, 1.0 / 6.0},
};

// A snap further than this is no snap (a value far outside any take).
constexpr double kSnapRange = 10000.0;
// Two notes of one pitch this close together start together.
constexpr double kSameStart = 0.0001;
// Free mode: how near a grid line a processor's note must lie.
constexpr double kFreeTolerance = 0.01;

double snapToStep(double x, double step)
{
    if (!(step > 0.0))
        return x;
    const double snapped = std::floor((x + step / 2.0) / step) * step;
    return std::fabs(snapped - x) < kSnapRange ? snapped : x;
}

double snapFree(double x)
{
    const double eighth = std::floor((x + 0.0625) * 8.0) * 0.125;
    if (std::fabs(eighth - x) < kFreeTolerance)
        return eighth;
    const double sixth = std::floor((x + 1.0 / 12.0) * 6.0) / 6.0;
    if (std::fabs(sixth - x) < kFreeTolerance)
        return sixth;
    return x;
}

bool isNote(const ClipEvent& e)
{
    return e.kind == ClipEvent::Note;
}

} // namespace

double snapStep(int gridIndex)
{
    return gridIndex >= 0 && gridIndex < kGridCount ? kGrid[gridIndex].step : 0.0;
}

double minimumLength(int gridIndex)
{
    return gridIndex >= 0 && gridIndex < kGridCount ? kGrid[gridIndex].minimumLength : 0.0;
}

double snapStart(double start, SnapMode mode, const SnapSettings& settings)
{
    if (mode == SnapMode::Free)
        return snapFree(start);
    return snapToStep(start, settings.quantize ? snapStep(settings.gridIndex) : kUnquantizedStep);
}

double snapEnd(double end, SnapMode mode, const SnapSettings& settings)
{
    if (mode == SnapMode::Free)
        return snapFree(end);
    return snapToStep(end, snapStep(settings.gridIndex));
}

bool removeShortAndDuplicateNotes(std::vector<ClipEvent>& records, double startLimit, bool liveInput)
{
    // In time order, a duplicate lies within a few records and the record
    // that cuts a note short is the next one of its pitch: one pass each.
    sortByTime(records);
    const size_t before = records.size();
    const double shortest = liveInput ? 0.008 : 0.001;
    records.erase(std::remove_if(records.begin(), records.end(),
                                 [&](const ClipEvent& e) {
                                     return isNote(e)
                                            && (e.endTime - e.time < shortest
                                                || (liveInput && e.time > startLimit - 0.07));
                                 }),
                  records.end());

    // Of two notes of one pitch that start together, the later recorded
    // (larger id) stays.
    std::vector<bool> drop(records.size(), false);
    for (size_t i = 0; i < records.size(); ++i) {
        if (!isNote(records[i]) || drop[i])
            continue;
        for (size_t j = i + 1; j < records.size() && records[j].time - records[i].time < kSameStart; ++j) {
            const ClipEvent& a = records[i];
            const ClipEvent& b = records[j];
            if (!isNote(b) || drop[j] || a.recordId == b.recordId || a.note != b.note)
                continue;
            drop[a.recordId < b.recordId ? i : j] = true;
            if (drop[i])
                break;
        }
    }
    size_t kept = 0;
    for (size_t i = 0; i < records.size(); ++i)
        if (!drop[i])
            records[kept++] = records[i];
    records.resize(kept);
    bool changed = records.size() != before;

    std::array<double, 256> nextStart;
    nextStart.fill(std::numeric_limits<double>::infinity());
    for (size_t i = records.size(); i-- > 0;) {
        ClipEvent& a = records[i];
        if (!isNote(a))
            continue;
        double& next = nextStart[size_t(a.note) & 0xFF];
        if (a.endTime > next) {
            a.endTime = next;
            changed = true;
        }
        next = a.time;
    }
    return changed;
}

void sortByTime(std::vector<ClipEvent>& records)
{
    std::stable_sort(records.begin(), records.end(),
                     [](const ClipEvent& a, const ClipEvent& b) { return a.time < b.time; });
}

int commitBars(const std::vector<ClipEvent>& records, double barLength, double playedBeats)
{
    const double bar = barLength;
    // Bars a position needs: a position less than 0.3 bar into a bar does
    // not claim it.
    const auto barsFor = [](double inBars) {
        const double whole = std::floor(inBars);
        return int(inBars - whole <= 0.3 ? std::max(1.0, whole) : whole + 1.0);
    };
    int bars = 1;
    for (const ClipEvent& e : records) {
        if (!isNote(e))
            continue;
        bars = std::max(bars, barsFor(e.time / bar));
        int endBars = barsFor(e.endTime / bar);
        const double intoBar = std::fmod(e.endTime, bar);
        if (endBars > 1 && intoBar > 0.0 && intoBar < 0.7)
            --endBars;
        bars = std::max(bars, endBars);
    }
    if (bars > 2 && bars % 2 == 1) {
        const double limit = bars * bar;
        if (std::any_of(records.begin(), records.end(),
                        [&](const ClipEvent& e) { return isNote(e) && e.time >= limit; }))
            ++bars;
    }
    double played = 0.0;
    if (playedBeats >= 0.0)
        played = (playedBeats + 0.5) - std::fmod(playedBeats + 0.5, bar);
    while (bars > 0 && bars * bar > played)
        --bars;
    return bars;
}

} // namespace takegrid
