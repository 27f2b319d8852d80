#include "K7ContentManager/SampleMaps.h"

#include "K7ContentManager/ContentManager.h"

#include "MapPaths.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

/// The opcodes a region is made from, with the format's defaults.
struct SfzOpcodes
{
    int lowKey = 0;
    int highKey = 127;
    int lowVelocity = 0;
    int highVelocity = 127;
    int keyCenter = 60;
    int transpose = 0;
    double keyTrack = 100.0;
    /// Cents.
    double tune = 0.0;
    /// Decibels.
    double volume = 0.0;
    std::string sample;
};

// Numbers stop growing here: far beyond every meaningful value, and no
// arithmetic on them overflows.
constexpr int kSfzIntLimit = 1000000;
constexpr double kSfzFractionLimit = 1e6;
// Volume beyond the format's range (-144..6 dB) is limited to +-144 dB, so
// that the gain stays a finite number.
constexpr double kSfzVolumeLimitDb = 144.0;

bool isSfzSpace(char c)
{
    return uint8_t(c) <= ' ';
}

bool endsSampleValue(char c)
{
    return c == '\t' || c == '\r' || c == '\n' || c == '\0';
}

/// A number: an optional note name (C4 = 60, "#" sharpens, "b" flattens),
/// then digits, every "-" flipping the sign.
int readSfzNumber(const char* p, const char* end)
{
    static const int kNoteOfLetter[7] = {9, 11, 0, 2, 4, 5, 7}; // a..g
    bool isNote = false;
    int note = 0;
    if (p < end) {
        const int c = std::tolower(uint8_t(*p));
        if (c >= 'a' && c <= 'g') {
            isNote = true;
            note = kNoteOfLetter[c - 'a'];
            ++p;
            if (p < end && *p == '#') {
                ++note;
                ++p;
            } else if (p < end && *p == 'b') {
                // Cb4 is B3: the note leaves its octave downwards.
                --note;
                ++p;
            }
        }
    }
    int value = 0;
    bool negative = false;
    for (; p < end; ++p) {
        if (*p >= '0' && *p <= '9')
            value = std::min(value * 10 + (*p - '0'), kSfzIntLimit);
        else if (*p == '-')
            negative = !negative;
        else
            break;
    }
    if (negative)
        value = -value;
    return isNote ? note + 12 * value + 12 : value;
}

/// Digits with one optional ".", every "-" flipping the sign.
double readSfzFraction(const char* p, const char* end)
{
    double value = 0.0;
    double place = 1.0;
    bool point = false;
    bool negative = false;
    for (; p < end; ++p) {
        if (*p >= '0' && *p <= '9') {
            const int digit = *p - '0';
            if (point) {
                place *= 0.1;
                value += digit * place;
            } else {
                value = std::min(value * 10.0 + digit, kSfzFractionLimit);
            }
        } else if (*p == '.' && !point) {
            point = true;
        } else if (*p == '-') {
            negative = !negative;
        } else {
            break;
        }
    }
    return negative ? -value : value;
}

/// An opcode ("name=") starts at p.
bool startsOpcode(const char* p, const char* end)
{
    const char* q = p;
    while (q < end && !isSfzSpace(*q) && *q != '=')
        ++q;
    return q > p && q < end && *q == '=';
}

/// A header ("<region>") starts at p.
bool startsHeader(const char* p, const char* end)
{
    if (p >= end || *p != '<')
        return false;
    const char* q = p + 1;
    while (q < end && std::isalpha(uint8_t(*q)))
        ++q;
    return q > p + 1 && q < end && *q == '>';
}

/// The end of a "sample=" value starting at p: the end of the line, or the
/// space before another opcode, a header or a comment on the same line. The
/// value itself may hold spaces ("Piano C0.wav").
const char* sampleValueEnd(const char* p, const char* end)
{
    const char* lineEnd = p;
    while (lineEnd < end && !endsSampleValue(*lineEnd))
        ++lineEnd;
    for (const char* q = p + 1; q < lineEnd; ++q) {
        if (q[-1] != ' ' || *q == ' ')
            continue;
        const bool comment = *q == '/' && q + 1 < lineEnd && q[1] == '/';
        if (comment || startsOpcode(q, lineEnd) || startsHeader(q, lineEnd))
            return q;
    }
    return lineEnd;
}

std::string trimmed(const char* p, const char* end)
{
    while (p < end && *p == ' ')
        ++p;
    while (end > p && end[-1] == ' ')
        --end;
    return std::string(p, end);
}

void applyOpcode(SfzOpcodes& o, const std::string& name, const char* p, const char* end)
{
    if (name == "key")
        o.lowKey = o.highKey = o.keyCenter = readSfzNumber(p, end);
    else if (name == "lokey")
        o.lowKey = readSfzNumber(p, end);
    else if (name == "hikey")
        o.highKey = readSfzNumber(p, end);
    else if (name == "pitch_keycenter")
        o.keyCenter = readSfzNumber(p, end);
    else if (name == "lovel")
        o.lowVelocity = readSfzNumber(p, end);
    else if (name == "hivel")
        o.highVelocity = readSfzNumber(p, end);
    else if (name == "transpose")
        o.transpose = readSfzNumber(p, end);
    else if (name == "tune")
        o.tune = readSfzFraction(p, end);
    else if (name == "volume")
        o.volume = readSfzFraction(p, end);
    else if (name == "pitch_keytrack")
        o.keyTrack = readSfzFraction(p, end);
}

bool isAbsoluteSamplePath(const std::string& s)
{
    return !s.empty() && (s[0] == '/' || s[0] == '\\' || (s.size() > 1 && std::isalpha(uint8_t(s[0])) && s[1] == ':'));
}

uint8_t midiByte(int v)
{
    return uint8_t(std::clamp(v, 0, 127));
}

/// The zone of a finished region, or null when it has no sample or its sample
/// does not load as one.
SampleZone* makeZone(const SfzOpcodes& o, const std::string& folder, content* manager)
{
    if (o.sample.empty() || !manager)
        return nullptr;
    const std::string path = isAbsoluteSamplePath(o.sample) ? o.sample : folder + o.sample;
    K7ContentItem* item = manager->load(path.c_str(), K7Sharing::Shared, K7LoadMode::Normal);
    if (!item)
        return nullptr;
    if (!item->isSample) {
        item->release();
        return nullptr;
    }
    auto* zone = new SampleZone;
    zone->sample = item;
    zone->rootKey = o.keyTrack != 0.0 ? std::clamp(o.keyCenter, 0, 127) : 0;
    constexpr double kMaxTune = ZonedSampleMap::kMaxTune;
    zone->tune = float(std::clamp(o.tune * 0.01 + o.transpose, -kMaxTune, kMaxTune));
    zone->gain = float(std::pow(10.0, std::clamp(o.volume, -kSfzVolumeLimitDb, kSfzVolumeLimitDb) * 0.05));
    zone->lowKey = midiByte(o.lowKey);
    zone->highKey = midiByte(o.highKey);
    zone->lowVelocity = midiByte(o.lowVelocity);
    zone->highVelocity = midiByte(o.highVelocity);
    return zone;
}

/// Scans the text once and answers the zones of its regions in file order.
std::vector<SampleZone*> readSfz(const char* p, const char* end, const std::string& folder, content* manager)
{
    SfzOpcodes group;
    SfzOpcodes region;
    SfzOpcodes* target = &region; // opcodes go to the region until a header
    bool regionPending = true;
    std::vector<SampleZone*> zones;
    auto finishRegion = [&] {
        if (regionPending) {
            if (SampleZone* zone = makeZone(region, folder, manager))
                zones.push_back(zone);
        }
        regionPending = false;
    };

    while (p < end) {
        if (isSfzSpace(*p)) {
            ++p;
            continue;
        }
        if (*p == '/') {
            while (p < end && *p != '\n')
                ++p;
            continue;
        }
        const char* start = p;
        if (*p == '<') {
            while (p < end && !isSfzSpace(*p) && *p != '>')
                ++p;
            if (p < end && *p == '>')
                ++p;
            const std::string header(start, p);
            if (header == "<group>") {
                finishRegion();
                group = region = SfzOpcodes();
                target = &group;
            } else if (header == "<region>") {
                finishRegion();
                region = group;
                target = &region;
                regionPending = true;
            }
            continue;
        }
        while (p < end && !isSfzSpace(*p) && *p != '=')
            ++p;
        if (p >= end || *p != '=')
            continue; // a word that is no opcode
        const std::string name(start, p);
        ++p;
        const char* valueEnd = p;
        if (name == "sample") {
            valueEnd = sampleValueEnd(p, end);
            target->sample = trimmed(p, valueEnd);
        } else {
            while (valueEnd < end && !isSfzSpace(*valueEnd))
                ++valueEnd;
            applyOpcode(*target, name, p, valueEnd);
        }
        p = valueEnd;
    }
    finishRegion();
    return zones;
}

} // namespace

SampleMapSFZ::SampleMapSFZ(const char* path, char* text, int32_t size, content* manager) : ZonedSampleMap(path)
{
    const std::unique_ptr<char[]> owned(text);
    if (!text || size <= 0)
        return;
    setZones(readSfz(text, text + size, k7maps::folderOf(path), manager));
}
