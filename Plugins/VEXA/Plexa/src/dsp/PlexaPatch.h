#pragma once
// The patch block: globals, up to 64 element records, up to four effect-slot
// records, the texts and, behind end mark 2, the controller map and the
// stored phrases. All numbers little-endian.
//
// readPatch checks the whole block before anything is applied, so a block
// that is cut short, counts past its own end or carries a text without its
// terminator is refused as a whole. writePatch writes what readPatch reads
// (the tests and the factory-bank generator use it; the engine never
// writes patches).

#include <QByteArray>

#include <cstdint>
#include <string>
#include <vector>

struct PlexaPatchRecord
{
    static constexpr int NameSize = 32;
    static constexpr int Bytes = NameSize + 256 * 4;
    char name[NameSize] = {};
    float values[256] = {};
};

struct PlexaPatch
{
    static constexpr int HeaderBytes = 60;
    static constexpr int GlobalsOffset = 544;
    static constexpr int MaxElements = 64;
    static constexpr int MaxPhraseIndex = 64;
    static constexpr int32_t VersionLimit = 220000000;
    /// The four texts in the block's order: field offset, size and the name
    /// index the engine keeps each under.
    static constexpr int TextOffsets[4] = {64, 128, 256, 384};
    static constexpr int TextSizes[4] = {64, 128, 128, 64};
    static constexpr int TextIndexes[4] = {-9, -10, -7, -8};
    static constexpr int KnobNameSize = 16;

    enum EndMark : int32_t { Plain = 0, WithMap = 2 };

    /// "SStS" when false.
    bool tagStSS = true;
    /// Written before the tag when not empty (exactly HeaderBytes long).
    QByteArray presetHeader;
    int32_t version = 0;
    uint32_t storedValue = 0;
    char name[32] = {};
    char texts[4][128] = {};
    char knobNames[6][KnobNameSize] = {};
    float globals[256] = {};
    std::vector<PlexaPatchRecord> elements;
    bool slotPresent[4] = {};
    PlexaPatchRecord slotRecords[4];
    int32_t endMark = Plain;
    /// End mark 2 only.
    int16_t controllerMap[128];
    /// Phrase blocks 0..highest, each whole (its size field included); an
    /// empty one is written as size 0.
    std::vector<QByteArray> phrases;

    PlexaPatch();
};

namespace plexa {

/// Reads `block` into `patch`; false with the reason in `why` for a block
/// that is not whole. An unknown end mark is not an error (its data is not
/// read).
bool readPatch(const QByteArray& block, PlexaPatch& patch, std::string& why);
/// The block of `patch`.
QByteArray writePatch(const PlexaPatch& patch);
/// Copies `text` into a record or patch field of `size` bytes, terminated.
void setPatchText(char* field, size_t size, const char* text);

} // namespace plexa
