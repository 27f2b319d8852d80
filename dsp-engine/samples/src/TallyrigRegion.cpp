/*
 * Builds a 32-bit float sample in memory from a marked text description: a first line with the
 * sample rate, then one line per segment naming a piece of an audio file and its place. The
 * constructor parses the lines, settles the channels, shifts the positions to begin at 0,
 * allocates a silent buffer and mixes each segment in. That order matters, because the buffer's
 * size and layout depend on the whole list. A description it refuses leaves the sample without
 * audio. A separate function takes a usable file name from the same first line.
 */
#include "K7Samples/TallyrigRegion.h"

#include "K7Samples/SampleFile.h"

#include "K7Base/K7File.h"
#include "K7Base/k7Utils.h"
#include "K7Engine/k7CLocale.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr char kRegionMark = 0x01;
// Segment files are small mono files; the whole header is read into memory.
constexpr int kSegmentMaxMegabytes = 5;
// Samples converted per read of a segment.
constexpr int64_t kSegmentPiece = 65536;

enum class Channel { None, Left, Right };

// Position counts frames in the region, start and end count frames in the segment's file; end is
// exclusive, so start 100 and end 150 give 50 frames.
struct Segment
{
    int64_t position = 0;
    int64_t start = 0;
    int64_t end = 0;
    std::string path;
    Channel channel = Channel::None;
};

bool endsWithMark(const std::string& path, const char* mark)
{
    // The mark followed by a three-character extension.
    const size_t m = std::strlen(mark);
    // For "a.L.wav" and ".L." the three characters at 7 - 3 - 3 = 1 are compared. The size test
    // comes first because the unsigned subtraction would wrap on a shorter path.
    return path.size() >= m + 3 && path.compare(path.size() - 3 - m, m, mark) == 0;
}

Channel channelOf(const std::string& path)
{
    if (endsWithMark(path, ".L.") || endsWithMark(path, ".Ls."))
        return Channel::Left;
    if (endsWithMark(path, ".R.") || endsWithMark(path, ".Rs."))
        return Channel::Right;
    return Channel::None;
}

/// The text of one line from p, p moved past its line feed.
std::string takeLine(const char*& p)
{
    const char* end = std::strchr(p, '\n');
    std::string line = end ? std::string(p, end) : std::string(p);
    // A last line without a line feed leaves p on the terminating zero, which ends the caller's
    // loop.
    p = end ? end + 1 : p + line.size();
    return line;
}

bool readSegment(const std::string& line, Segment& s)
{
    const size_t tab = line.find('\t');
    if (tab == std::string::npos)
        return false;
    // Cut at the tab, so that digits at the start of a path can't stand in for a missing number.
    const std::string numbers = line.substr(0, tab);
    const char* p = numbers.c_str();
    int values[3];
    for (int& v : values) {
        if (!k7ReadInt(p, v, &p))
            return false;
    }
    s.position = values[0];
    s.start = values[1];
    s.end = values[2];
    s.path = line.substr(tab + 1);
    // Lines may end in CR LF; takeLine removes just the line feed.
    while (!s.path.empty() && s.path.back() == '\r')
        s.path.pop_back();
    return !s.path.empty();
}

/// Adds the segment's samples into dst, one every stride floats.
void addSegment(const Segment& s, float* dst, int stride)
{
    std::unique_ptr<K7File> file(k7OpenFile(s.path.c_str(), false));
    if (!file)
        return;
    // The probe receives the bit depth from the header, the reader keeps the data's offset, length
    // and byte order; the samples themselves are read below, in pieces.
    Sample probe(nullptr, nullptr, 0, nullptr);
    SampleFileReadDataLater reader(&probe, true, 0.0f);
    reader.finish(reader.parse(file.get(), kSegmentMaxMegabytes, 0));
    const int64_t wanted = s.end - s.start;
    if (wanted <= 0 || s.start < 0)
        return;

    int bits = probe.bits;
    bool swap = reader.swap;
    int64_t offset = 0;
    int64_t available = 0;
    // Offsets count one channel: at 24 bits, start 100 lies 300 bytes into the data. Without a
    // usable header the whole file counts as samples; with end 1000, a file under 3000 bytes is
    // taken as 16-bit, a longer one as 24-bit.
    if (reader.dataOffset > 0 && (bits == 16 || bits == 24)) {
        offset = reader.dataOffset + s.start * (bits / 8);
        available = reader.dataLength - s.start * (bits / 8);
    } else {
        // Headerless big-endian data; the depth guessed from the length.
        bits = file->length() < s.end * 3 ? 16 : 24;
        swap = true;
        offset = s.start * (bits / 8);
        available = file->length() - offset;
    }
    const int bytes = bits / 8;
    int64_t count = wanted;
    if (available < wanted * bytes) {
        std::fputs("The number of frames given to us by Tallyrig exceeds the length of the file\n"
                   "Reading as much as possible\n",
                   stderr);
        // A start beyond the data makes available negative; it then counts as 0 and nothing is
        // added.
        count = std::max<int64_t>(available, 0) / bytes;
    }
    if (count <= 0 || !file->seek(offset))
        return;
    std::vector<uint8_t> piece(size_t(std::min(count, kSegmentPiece)) * size_t(bytes));
    for (int64_t done = 0; done < count;) {
        const int64_t n = std::min(count - done, kSegmentPiece);
        // A read may return less than asked; the loop continues after the samples it got and stops
        // when not even one whole sample came.
        const int got = file->read(piece.data(), int(n * bytes)) / bytes;
        if (got <= 0)
            break;
        float* out = dst + (s.position + done) * stride;
        if (bits == 16) {
            auto* values = reinterpret_cast<int16_t*>(piece.data());
            if (swap)
                k7SwapBytes16Array(values, got);
            k7Int16AddToFloat(out, values, got, stride);
        } else {
            k7Int24AddToFloat(out, piece.data(), got, swap, stride);
        }
        done += got;
    }
}

} // namespace

TallyrigRegion::TallyrigRegion(K7ContentOwner* owner_, const char* description) : Sample(nullptr, nullptr, 0, owner_)
{
    if (!description || description[0] != kRegionMark)
        return;
    int rate = 0;
    if (!k7ReadInt(description + 1, rate) || rate < kMinRate || rate > kMaxRate)
        return;
    sampleRate = float(rate);

    const char* p = description;
    takeLine(p);
    std::vector<Segment> segments;
    bool left = false;
    bool right = false;
    while (*p) {
        Segment s;
        if (!readSegment(takeLine(p), s))
            continue;
        s.channel = channelOf(s.path);
        // A file name that doesn't tell its side is paired with the segment before when both cover
        // the same frames at the same position: after a left one it becomes right, and the
        // reverse.
        if (s.channel == Channel::None && !segments.empty()) {
            const Segment& before = segments.back();
            if (before.position == s.position && before.start == s.start && before.end == s.end)
                s.channel = before.channel == Channel::Left
                    ? Channel::Right
                    : (before.channel == Channel::Right ? Channel::Left : Channel::None);
        }
        left = left || s.channel == Channel::Left;
        right = right || s.channel == Channel::Right;
        segments.push_back(std::move(s));
    }
    if (segments.empty())
        return;

    // The earliest position must be known before any is shifted: 5000 and 8000 become 0 and 3000.
    int64_t first = segments.front().position;
    for (const Segment& s : segments)
        first = std::min(first, s.position);
    int64_t length = 0;
    for (Segment& s : segments) {
        s.position -= first;
        length = std::max(length, s.position + s.end - s.start);
    }
    const int outChannels = left && right ? 2 : 1;
    // Sizes in 64 bits: a lying description must not wrap into a small buffer.
    if (length <= 0 || length > int64_t(rate) * kMaxSeconds
        || length * outChannels * int64_t(sizeof(float)) > kMaxSampleBytes)
        return;

    bits = fileBits = 32;
    channels = outChannels;
    frames = int(length);
    size = int32_t(length * outChannels * int64_t(sizeof(float)));
    // Zeroed, since segments are added to what is there and gaps between them must stay silent.
    data = new char[size_t(size)]();
    auto* out = reinterpret_cast<float*>(data);
    // In a stereo region a segment without a side goes to the left channel; a region with one side
    // alone is mono.
    for (const Segment& s : segments)
        addSegment(s, out + (outChannels == 2 && s.channel == Channel::Right ? 1 : 0), outChannels);
}

// The mark, then "44100 Take 1/2", gives "Take 1_2": the rate and the spaces after it are skipped,
// and path separators and colons are replaced.
std::string k7RegionFileName(const char* description)
{
    if (!description || description[0] != kRegionMark)
        return {};
    const char* p = description + 1;
    while (*p && uint8_t(*p) > ' ')
        ++p;
    while (*p == ' ')
        ++p;
    std::string name;
    // Stops at the line's end or any other control character; the unsigned comparison keeps bytes
    // from 0x80 up, as in UTF-8 names.
    for (; uint8_t(*p) >= 0x20; ++p)
        name.push_back(*p == '/' || *p == '\\' || *p == ':' ? '_' : *p);
    // Refuses an empty name too, along with "." and "..", which would mean directories.
    if (name.find_first_not_of('.') == std::string::npos)
        return {};
    return name;
}
