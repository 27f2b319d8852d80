/*
 * Ties a sample's audio to its single zone, its metadata chain and its text description, and
 * exports the audio as WAV. The chain grows at its head through addMetadata, is searched by id,
 * and is freed with the sample. The export checks the rate and the block's size before it opens
 * the writer; once open, the writer ends in either finish or abandon.
 */
#include "K7Samples/Sample.h"

#include "K7Samples/PitchAnalysis.h"

#include "K7Base/K7WavWriter.h"
#include "K7Engine/k7CLocale.h"

#include <climits>
#include <cmath>
#include <cstring>

namespace {

/// The rate as the whole number files and texts carry; 0 for a rate that
/// is not a usable number.
int roundedRate(float rate)
{
    // Adding 0.5 before the cut rounds to nearest: 44099.6 becomes 44100, while 0.4 gives 0. The
    // range is tested before the cast, and NaN fails the first comparison.
    const double r = double(rate) + 0.5;
    return r >= 1.0 && r < double(INT_MAX) ? int(r) : 0;
}

} // namespace

// ---------------------------------------------------------------------------
// Sample::Metadata

Sample::Metadata::~Metadata()
{
    // Each node is unlinked before its delete, so its own destructor finds no successor and the
    // calls don't nest deeper as the list grows.
    Metadata* rest = next;
    while (rest) {
        Metadata* after = rest->next;
        rest->next = nullptr;
        delete rest;
        rest = after;
    }
}

const void* Sample::Metadata::serialize(int* id_, int* length) const
{
    *id_ = id;
    *length = 0;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Sample

Sample::Sample(const char* path_, char* data_, int32_t size_, K7ContentOwner* owner_)
    : SampleMap(path_, data_, size_, owner_)
{
    isSample = true;
    zone.sample = this;
}

Sample::~Sample()
{
    delete[] slices;
    delete[] qvooBlock;
    delete metadataList;
}

SampleZone* Sample::zoneFor(int, int) { return &zone; }

Sample::Metadata* Sample::metadata(int id) const
{
    for (Metadata* m = metadataList; m; m = m->next) {
        if (m->id == id)
            return m;
    }
    return nullptr;
}

void Sample::addMetadata(int id, int length, const void* bytes, bool swap)
{
    // One kind of metadata is taken, and the first of it wins.
    if (id != PitchAnalysis::kId || metadata(id))
        return;
    auto* analysis = new PitchAnalysis(bytes, length, swap, metadataList, frames);
    if (!analysis->isValid()) {
        analysis->next = nullptr; // the chain stays with the sample
        delete analysis;
        return;
    }
    metadataList = analysis;
}

void Sample::describe(char** text) const
{
    char line[160];
    // Frames cut by a length limit count towards the time only: at 48000 Hz, 480000 kept and
    // 240000 cut give 15.0 sec (480000 frames).
    const double seconds = sampleRate != 0.0f ? (double(frames) + framesCut) / double(sampleRate) : 0.0;
    int n = k7FormatC(line, sizeof line, "%d bit, %d channel, %d Hz, %.1f sec (%d frames)", int(fileBits), channels,
                      roundedRate(sampleRate), seconds, frames);
    if (tempo > 0.0f && n > 0 && size_t(n) < sizeof line)
        k7FormatC(line + n, sizeof line - size_t(n), ", %.1f bpm", double(tempo));
    // *text must be null or a new[] block; the caller owns the new one.
    delete[] *text;
    *text = new char[std::strlen(line) + 1];
    std::strcpy(*text, line);
}

// ---------------------------------------------------------------------------

bool k7WriteSampleToWav(Sample* sample, const char* path, K7SamplePath rememberPath, K7FloatFormat floatFormat)
{
    if (!sample || !path)
        return false;
    if (rememberPath == K7SamplePath::Remember)
        sample->setPath(path);
    const int rate = roundedRate(sample->sampleRate);
    const int64_t count = sample->sampleCount();
    const int bytesPerSample = sample->bits == 16 ? 2 : 4;
    if (rate == 0 || !sample->data || count <= 0 || count * bytesPerSample > sample->size || count > INT_MAX)
        return false;
    int bits = sample->bits;
    // Changes the file's depth only: the block still holds floats, which writeInt24 is given.
    if (bits == 32 && floatFormat == K7FloatFormat::Int24)
        bits = 24;
    K7WavWriter writer;
    if (!writer.open(path, rate, bits, sample->channels))
        return false;
    bool written = false;
    switch (bits) {
    case 16: written = writer.writeInt16(reinterpret_cast<const int16_t*>(sample->data), int(count)); break;
    case 24: written = writer.writeInt24(reinterpret_cast<const float*>(sample->data), int(count)); break;
    case 32: written = writer.writeInt32(sample->data, int(count)); break;
    default: break;
    }
    // Only sliced samples carry the tempo chunk, and failing to write it discards the whole file.
    if (written && sample->sliceCount != 0)
        written = writer.writeAcidChunk(sample->tempo);
    // A file not written whole never takes the name.
    if (!written) {
        writer.abandon();
        return false;
    }
    return writer.finish();
}
