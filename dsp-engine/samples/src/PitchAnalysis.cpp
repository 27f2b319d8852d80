#include "K7Samples/PitchAnalysis.h"

#include <cmath>
#include <cstring>

PitchAnalysis::PitchAnalysis(const void* record, int length, bool swap, Sample::Metadata* next, int frames)
    : Sample::Metadata(kId, next)
{
    constexpr int kEntryBytes = int(sizeof(Entry));
    static_assert(sizeof(Entry) == 8, "a stored entry is two 32-bit floats");
    if (!record || length < 0 || frames < 0 || length / kEntryBytes != frames / kFramesPerEntry + 2)
        return;
    const int stored = length / kEntryBytes;
    entryCount = stored - 1;
    table = new Entry[size_t(stored)];
    std::memcpy(table, record, size_t(stored) * kEntryBytes);
    if (swap) {
        auto* words = reinterpret_cast<uint32_t*>(table);
        for (int i = 0; i < 2 * stored; ++i)
            words[i] = __builtin_bswap32(words[i]);
    }
}

PitchAnalysis::~PitchAnalysis() { delete[] table; }

const void* PitchAnalysis::serialize(int* id_, int* length) const
{
    *id_ = kId;
    *length = table ? (entryCount + 1) * int(sizeof(Entry)) : 0;
    return table;
}

float PitchAnalysis::pitchAt(double frame) const
{
    const double position = frame / kFramesPerEntry;
    if (!table || !(position >= 0.0) || position >= double(entryCount))
        return 0.0f;
    const int k = int(position);
    const Entry& e = table[k];
    if (e.confidence < 0.0f)
        return e.period;
    const float t = float(position - k);
    return e.period + (table[k + 1].period - e.period) * t;
}

float PitchAnalysis::confidenceAt(double frame) const
{
    if (!table || !(frame >= 0.0) || frame >= double(entryCount) * kFramesPerEntry)
        return 0.0f;
    const int64_t k = int64_t(frame) / kFramesPerEntry;
    return std::fabs(table[k].confidence);
}
