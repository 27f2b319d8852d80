/*
 * Converts a synth patch between its little-endian byte block and a PlexaPatch. readPatch() checks
 * sizes and counts before it uses them, and goes from the fixed fields through the element and
 * effect-slot records to the end mark, which decides whether a controller map and phrases follow.
 * writePatch() emits the same order, so a change to the layout has to be made in both.
 */
#include "PlexaPatch.h"

#include "qelBase/ByteOrder.h"

#include <cstring>

// Before C++17, static constexpr arrays indexed at run time need these definitions outside the
// class.
constexpr int PlexaPatch::TextOffsets[4];
constexpr int PlexaPatch::TextSizes[4];
constexpr int PlexaPatch::TextIndexes[4];

// -1 in each entry is also what a block without a controller map leaves behind after reading.
PlexaPatch::PlexaPatch()
{
    std::fill(std::begin(controllerMap), std::end(controllerMap), int16_t(-1));
}

namespace {

constexpr int kKnobNamesOffset = 448;
constexpr int kFixedBytes = PlexaPatch::GlobalsOffset + 256 * 4;

/// A bounded reader over the block: every read checks that its bytes are
/// there.
class Reader
{
public:
    Reader(const uint8_t* data, int size) : m_data(data), m_size(size) {}

    // Comparing against m_size - bytes avoids the overflow that m_at + bytes could run into with a
    // large size from the block. i32() and take() advance without a check, so has() or an earlier
    // size check must cover them.
    bool has(int bytes) const { return bytes >= 0 && m_at <= m_size - bytes; }
    int at() const { return m_at; }
    int32_t i32()
    {
        const int32_t v = qel::le::load<int32_t>(m_data + m_at);
        m_at += 4;
        return v;
    }
    const uint8_t* take(int bytes)
    {
        const uint8_t* p = m_data + m_at;
        m_at += bytes;
        return p;
    }

private:
    const uint8_t* m_data;
    int m_size;
    int m_at = 0;
};

/// Copies a text field; false when it has no terminator inside it.
bool readText(const uint8_t* field, int size, char* out)
{
    if (!std::memchr(field, 0, size_t(size)))
        return false;
    std::memcpy(out, field, size_t(size));
    return true;
}

void readFloats(const uint8_t* p, float* out, int count)
{
    for (int i = 0; i < count; ++i)
        out[i] = qel::le::load<float>(p + 4 * i);
}

bool readRecord(Reader& r, PlexaPatchRecord& record)
{
    if (!r.has(PlexaPatchRecord::Bytes))
        return false;
    const uint8_t* p = r.take(PlexaPatchRecord::Bytes);
    if (!readText(p, PlexaPatchRecord::NameSize, record.name))
        return false;
    readFloats(p + PlexaPatchRecord::NameSize, record.values, 256);
    return true;
}

// Reads 4 bytes, so the caller has to know they exist.
bool isTag(const uint8_t* p)
{
    return std::memcmp(p, "StSS", 4) == 0 || std::memcmp(p, "SStS", 4) == 0;
}

void put32(QByteArray& out, uint32_t v)
{
    char b[4];
    qel::le::store<uint32_t>(reinterpret_cast<uint8_t*>(b), v);
    out.append(b, 4);
}

// Copies at most size - 1 characters into a zeroed field, so the last byte stays 0 and readText()
// accepts it: a 40-character name in a 32-byte field keeps 31.
void putField(QByteArray& out, const char* text, int size)
{
    QByteArray field(size, '\0');
    std::memcpy(field.data(), text, strnlen(text, size_t(size - 1)));
    out.append(field);
}

void putRecord(QByteArray& out, const PlexaPatchRecord& record)
{
    putField(out, record.name, PlexaPatchRecord::NameSize);
    for (float v : record.values) {
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        put32(out, bits);
    }
}

} // namespace

namespace plexa {

// The field is cleared before the copy, so text must not point into it, and size must be at least
// 1 because size - 1 would wrap.
void setPatchText(char* field, size_t size, const char* text)
{
    std::memset(field, 0, size);
    std::memcpy(field, text, strnlen(text, size - 1));
}

// Resets patch first and fills it while parsing, so after a false return it may hold part of the
// block; why is set only on failure.
bool readPatch(const QByteArray& block, PlexaPatch& patch, std::string& why)
{
    const auto* data = reinterpret_cast<const uint8_t*>(block.constData());
    int size = block.size();
    patch = PlexaPatch();
    // A block that doesn't open with a tag is taken to carry a preset header, which is kept so
    // that writePatch() can put it back.
    if (size >= 4 && !isTag(data)) {
        if (size < PlexaPatch::HeaderBytes + 4) {
            why = "shorter than its header";
            return false;
        }
        patch.presetHeader = block.left(PlexaPatch::HeaderBytes);
        data += PlexaPatch::HeaderBytes;
        size -= PlexaPatch::HeaderBytes;
    }
    if (size < kFixedBytes) {
        why = "shorter than its fixed fields";
        return false;
    }
    if (!isTag(data)) {
        why = "no patch tag";
        return false;
    }
    // The second byte tells the tags apart: 't' in StSS, 'S' in SStS.
    patch.tagStSS = data[1] == 't';
    Reader r(data, size);
    r.take(4);
    patch.version = r.i32();
    if (patch.version >= PlexaPatch::VersionLimit) {
        why = "version " + std::to_string(patch.version) + " is too new";
        return false;
    }
    r.take(8);
    patch.storedValue = uint32_t(r.i32());
    const int32_t count = r.i32();
    // Bounds the count before it sizes the element vector below.
    if (count < 0 || count > PlexaPatch::MaxElements) {
        why = "element count " + std::to_string(count);
        return false;
    }
    // These four flags end at byte 28; the texts and globals after them are read by absolute
    // offset from the tag, not through the reader.
    const uint8_t* slotBytes = r.take(4);
    bool texts = readText(data + 32, 32, patch.name);
    for (int t = 0; t < 4; ++t)
        texts = texts && readText(data + PlexaPatch::TextOffsets[t], PlexaPatch::TextSizes[t], patch.texts[t]);
    for (int k = 0; k < 6; ++k)
        texts = texts && readText(data + kKnobNamesOffset + k * PlexaPatch::KnobNameSize,
                                  PlexaPatch::KnobNameSize, patch.knobNames[k]);
    if (!texts) {
        why = "a text without its terminator";
        return false;
    }
    readFloats(data + PlexaPatch::GlobalsOffset, patch.globals, 256);
    // Starts over at the tag and skips the whole fixed part, so the reader stands at the first
    // element record.
    r = Reader(data, size);
    r.take(kFixedBytes);
    patch.elements.resize(size_t(count));
    for (PlexaPatchRecord& element : patch.elements)
        if (!readRecord(r, element)) {
            why = "an element record cut short or unnamed";
            return false;
        }
    // Only slots with a nonzero flag have a record in the block; an absent one takes no bytes and
    // keeps its default.
    for (int s = 0; s < 4; ++s) {
        patch.slotPresent[s] = slotBytes[s] != 0;
        if (patch.slotPresent[s] && !readRecord(r, patch.slotRecords[s])) {
            why = "an effect-slot record cut short or unnamed";
            return false;
        }
    }
    if (!r.has(4)) {
        why = "no end mark";
        return false;
    }
    patch.endMark = r.i32();
    if (patch.endMark != PlexaPatch::WithMap)
        return true;
    // The map is 128 keys of 2 bytes, followed by the 4-byte highest phrase index.
    if (!r.has(256 + 4)) {
        why = "a controller map cut short";
        return false;
    }
    const uint8_t* map = r.take(256);
    for (int c = 0; c < 128; ++c)
        patch.controllerMap[c] = qel::le::load<int16_t>(map + 2 * c);
    // This is an index, not a count: -1 means no phrases, and 3 means four entries follow.
    const int32_t highest = r.i32();
    if (highest < -1 || highest > PlexaPatch::MaxPhraseIndex) {
        why = "highest phrase index " + std::to_string(highest);
        return false;
    }
    for (int i = 0; i <= highest; ++i) {
        if (!r.has(4)) {
            why = "a phrase block cut short";
            return false;
        }
        const int start = r.at();
        const int32_t s = r.i32();
        // A zero size is an empty phrase with no further bytes; it still gets an entry so that
        // later phrases keep their index.
        if (s == 0) {
            patch.phrases.emplace_back();
            continue;
        }
        // The size includes its own 4 bytes: 12 means 8 more must follow. Sizes below 4 are
        // refused before the subtraction is used.
        if (s < 4 || !r.has(s - 4)) {
            why = "phrase " + std::to_string(i) + " of size " + std::to_string(s) + " does not fit";
            return false;
        }
        r.take(s - 4);
        // The copy begins at the size word, which lets writePatch() append the phrase unchanged.
        patch.phrases.emplace_back(reinterpret_cast<const char*>(data + start), s);
    }
    return true;
}

QByteArray writePatch(const PlexaPatch& patch)
{
    QByteArray out;
    // Padded or cut to exactly HeaderBytes, since readPatch() looks for the tag at that distance.
    if (!patch.presetHeader.isEmpty())
        out.append(patch.presetHeader.left(PlexaPatch::HeaderBytes)
                       .leftJustified(PlexaPatch::HeaderBytes, 'P', true));
    const int base = out.size();
    out.append(patch.tagStSS ? "StSS" : "SStS", 4);
    put32(out, uint32_t(patch.version));
    // readPatch() skips these 8 bytes without keeping them, so they are written as zeros.
    out.append(QByteArray(8, '\0'));
    put32(out, patch.storedValue);
    put32(out, uint32_t(patch.elements.size()));
    for (bool present : patch.slotPresent)
        out.append(char(present ? 1 : 0));
    // Fills bytes 28 to 31, so that the name starts at offset 32.
    out.append(QByteArray(4, '\0'));
    putField(out, patch.name, 32);
    for (int t = 0; t < 4; ++t)
        putField(out, patch.texts[t], PlexaPatch::TextSizes[t]);
    for (const auto& knob : patch.knobNames)
        putField(out, knob, PlexaPatch::KnobNameSize);
    // Offsets count from the tag, hence the subtraction of a preset header's length.
    Q_ASSERT(out.size() - base == PlexaPatch::GlobalsOffset);
    for (float v : patch.globals) {
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        put32(out, bits);
    }
    for (const PlexaPatchRecord& element : patch.elements)
        putRecord(out, element);
    for (int s = 0; s < 4; ++s)
        if (patch.slotPresent[s])
            putRecord(out, patch.slotRecords[s]);
    put32(out, uint32_t(patch.endMark));
    if (patch.endMark != PlexaPatch::WithMap)
        return out;
    for (int16_t key : patch.controllerMap) {
        char b[2];
        qel::le::store<uint16_t>(reinterpret_cast<uint8_t*>(b), uint16_t(key));
        out.append(b, 2);
    }
    // With no phrases this writes -1, the value readPatch() takes as an empty list.
    put32(out, uint32_t(int32_t(patch.phrases.size()) - 1));
    // A phrase that isn't empty must already start with a size word equal to its length; nothing
    // here adds or checks it.
    for (const QByteArray& phrase : patch.phrases) {
        if (phrase.isEmpty())
            put32(out, 0);
        else
            out.append(phrase);
    }
    return out;
}

} // namespace plexa
