/*
 * Decodes a loop file into a Sample through a REX library that is loaded on first need and shared
 * by the whole process. The SampleREX constructor takes a reference on the library and lets a
 * RexDecoder check the file's numbers, read its slices and render them as interleaved floats into
 * the sample; a failure code becomes errorText instead. One mutex guards the load state, and the
 * functions ending in Locked expect it to be held. Decoding runs without the mutex, on copied
 * entry points that the decode's own reference keeps valid.
 */
#include "K7ContentManager/SampleREX.h"

#include "K7Base/k7Debug.h"
#include "K7Samples/SampleFile.h"
#include "platform/rex/RexLibrary.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// decode() answers a literal 1 on success, so the constructor's test against kOk relies on Ok
// being 1.
constexpr int kOk = int(K7RexCode::Ok);

/// The process-wide load of the library. The reference count, the module and
/// its entry points change together under the mutex.
struct RexLoad
{
    std::mutex mutex;
    int references = 0;
    std::unique_ptr<platform::RexModule> module;
    platform::RexEntryPoints entry;
    /// SampleREX holds one reference from the first REX file on.
    bool heldForSamples = false;
};

RexLoad& rexLoad()
{
    static RexLoad load;
    return load;
}

// Takes one reference, loading the library when there is none yet. The steps work on locals and s
// is written only after the last check, so a failure leaves the state unloaded and a later call
// starts over.
int loadLocked(RexLoad& s)
{
    if (s.references > 0) {
        ++s.references;
        return kOk;
    }
    // The system check of the library's own platform always passes here.
    std::unique_ptr<platform::RexModule> module;
    switch (platform::rexLibraryLoader().load(&module)) {
    case platform::RexLoadStatus::Loaded: break;
    case platform::RexLoadStatus::NotFound: return int(K7RexCode::DllNotFound);
    case platform::RexLoadStatus::OutOfMemory: return int(K7RexCode::DllOutOfMemory);
    case platform::RexLoadStatus::Failed: return int(K7RexCode::DllCorrupt);
    }
    if (!module)
        return int(K7RexCode::DllCorrupt);
    // Version 1 from 1.0.1001 on; returning early unloads the module.
    platform::RexVersion v;
    if (!module->fileVersion(&v))
        return int(K7RexCode::DllCorrupt);
    // Minor and build are weighed as minor * 1000 + build: 1.0.1000 gives 1000 and is too old,
    // 1.0.1001 gives 1001 and goes on.
    if (v.major < 1 || (v.major == 1 && v.minor * 1000 + v.build <= 1000))
        return int(K7RexCode::DllTooOld);
    if (v.major >= 2)
        return int(K7RexCode::DllTooNew);
    platform::RexEntryPoints entry;
    if (!platform::bindRexEntryPoints(*module, &entry) || entry.open() == 0)
        return int(K7RexCode::DllCorrupt);
    s.module = std::move(module);
    s.entry = entry;
    s.references = 1;
    return kOk;
}

void releaseLocked(RexLoad& s)
{
    if (s.references == 0 || --s.references > 0)
        return;
    // close() is code inside the module, so it runs before the module is unloaded; the entry
    // points are then cleared because they would point into unloaded code.
    s.entry.close();
    s.module.reset();
    s.entry = platform::RexEntryPoints();
}

/// Makes sure SampleREX's process-wide load exists, then takes one more
/// reference for a decode, so the library stays while the decode uses it.
int acquireForDecode(platform::RexEntryPoints* entry)
{
    RexLoad& s = rexLoad();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The first REX file on an unused library takes the count from 0 to 1 for SampleREX, then to 2
    // for its decode; 1 remains when the decode ends. k7LoadRexLibrary() cannot be called here, as
    // it would lock the same non-recursive mutex again.
    if (!s.heldForSamples) {
        const int code = loadLocked(s);
        if (code != kOk)
            return code;
        s.heldForSamples = true;
        k7DebugPrint(K7DebugContentLoading, "Loaded REX dll");
    }
    ++s.references;
    *entry = s.entry;
    return kOk;
}

/// One loop's decode: the library's handle and the decode's reference on the
/// library, both given back at the end.
class RexDecoder
{
public:
    explicit RexDecoder(const platform::RexEntryPoints& rex) : m_rex(rex) {}
    // The handle goes first, as destroy() needs the library that the release may unload. The
    // release happens even without a handle, so a decoder may be built only after
    // acquireForDecode() succeeded.
    ~RexDecoder()
    {
        if (m_handle)
            m_rex.destroy(&m_handle);
        k7ReleaseRexLibrary();
    }
    RexDecoder(const RexDecoder&) = delete;
    RexDecoder& operator=(const RexDecoder&) = delete;

    /// Fills sample; answers 1 or the code of the failure.
    int decode(const char* bytes, int32_t size, bool renderWhole, Sample* sample);

private:
    int readSlices();
    int render(bool renderWhole, Sample* sample);
    /// Renders slice i whole into m_left / m_right.
    int renderSlice(int i);

    const platform::RexEntryPoints& m_rex;
    platform::RexHandle m_handle = nullptr;
    platform::RexInfo m_info{};
    std::vector<platform::RexSliceInfo> m_slices;
    double m_endBeat = 0.0;
    // Scratch for one slice at a time, sized for the longest; m_right stays empty for mono.
    std::vector<float> m_left;
    std::vector<float> m_right;
};

double beatOf(const platform::RexSliceInfo& slice)
{
    return double(slice.ppqPosition) / platform::kRexPulsesPerBeat;
}

int RexDecoder::decode(const char* bytes, int32_t size, bool renderWhole, Sample* sample)
{
    if (!bytes || size <= 0)
        return int(K7RexCode::FileCorrupt);
    platform::RexResult r = m_rex.create(&m_handle, bytes, size, nullptr, nullptr);
    if (r != 1)
        return r;
    r = m_rex.getInfo(m_handle, int32_t(sizeof m_info), &m_info);
    if (r != 1)
        return r;
    // The library reads its numbers from the file: checked before they size
    // anything.
    if (m_info.sliceCount <= 0)
        return int(K7RexCode::NoSlices);
    if (m_info.sliceCount > SampleREX::kMaxSlices || m_info.channels < 1 || m_info.channels > 2
        || m_info.sampleRate <= 0)
        return int(K7RexCode::FileCorrupt);
    // A positive time signature keeps the bar above zero, without which the doubling in
    // readSlices() would not end. The native tempo is a divisor only when slices are placed on
    // their beats, so a whole render does without it.
    if (m_info.timeSignatureNumerator <= 0 || m_info.timeSignatureDenominator <= 0
        || (!renderWhole && m_info.nativeTempo <= 0))
        return int(K7RexCode::BarsBeatsUndefined);
    r = readSlices();
    return r != 1 ? r : render(renderWhole, sample);
}

int RexDecoder::readSlices()
{
    m_slices.resize(size_t(m_info.sliceCount));
    int32_t longest = 0;
    for (int i = 0; i < m_info.sliceCount; ++i) {
        platform::RexSliceInfo& slice = m_slices[size_t(i)];
        const platform::RexResult r = m_rex.getSliceInfo(m_handle, i, int32_t(sizeof slice), &slice);
        if (r != 1)
            return r;
        if (slice.sampleLength < 0)
            return int(K7RexCode::FileCorrupt);
        longest = std::max(longest, slice.sampleLength);
    }
    // The loop ends on a bar line: one bar, doubled until the last slice
    // starts inside it.
    const double bar = m_info.timeSignatureNumerator * 4.0 / m_info.timeSignatureDenominator;
    const double lastBeat = beatOf(m_slices.back());
    m_endBeat = bar;
    while (lastBeat > m_endBeat)
        m_endBeat *= 2.0;
    if (int64_t(longest) * m_info.channels * int64_t(sizeof(float)) > kMaxSampleBytes)
        return int(K7RexCode::FileCorrupt);
    m_left.assign(size_t(longest), 0.0f);
    m_right.assign(m_info.channels == 2 ? size_t(longest) : 0, 0.0f);
    return 1;
}

int RexDecoder::renderSlice(int i)
{
    const int32_t frames = m_slices[size_t(i)].sampleLength;
    if (frames == 0)
        return 1;
    float* buffers[2] = {m_left.data(), m_info.channels == 2 ? m_right.data() : nullptr};
    return m_rex.renderSlice(m_handle, i, frames, buffers);
}

int RexDecoder::render(bool renderWhole, Sample* sample)
{
    const int n = m_info.sliceCount;
    const int channels = m_info.channels;
    // nativeTempo counts thousandths of a beat per minute: 44100 Hz at 120000 gives 22050 frames
    // per beat, so a loop of 4 beats is 88200 frames long.
    const double framesPerBeat = renderWhole ? 0.0 : m_info.sampleRate * 60000.0 / m_info.nativeTempo;
    int64_t total = 0;
    if (renderWhole) {
        for (const auto& slice : m_slices)
            total += slice.sampleLength;
    } else {
        total = int64_t(framesPerBeat * m_endBeat + 0.5);
    }
    if (total < 0 || total * channels * int64_t(sizeof(float)) > kMaxSampleBytes)
        return int(K7RexCode::FileCorrupt);

    // The trailing parentheses zero the buffer, so gaps between slices stay silent.
    std::unique_ptr<char[]> data(new char[size_t(total * channels) * sizeof(float)]());
    auto* out = reinterpret_cast<float*>(data.get());
    // One entry more than there are slices: the last one marks the end of the loop.
    std::unique_ptr<Sample::Slice[]> table(new Sample::Slice[size_t(n) + 1]);
    const int64_t fade = int64_t(m_info.sampleRate * SampleREX::kFadeSeconds);
    int64_t position = 0;
    for (int i = 0; i < n; ++i) {
        const platform::RexResult r = renderSlice(i);
        if (r != 1)
            return r;
        const double beat = beatOf(m_slices[size_t(i)]);
        int64_t count = m_slices[size_t(i)].sampleLength;
        // With 22050 frames per beat, a slice of 15000 frames at beat 1, followed by one at beat
        // 1.5, starts at frame 22050 and is cut to 11025. If the next slice lies earlier, count
        // turns negative and the test below skips the copy.
        if (!renderWhole) {
            // At its beat, cut where the next slice (or the loop) begins.
            const double next = i + 1 < n ? beatOf(m_slices[size_t(i) + 1]) : m_endBeat;
            position = int64_t(beat * framesPerBeat);
            count = std::min({count, int64_t(framesPerBeat * (next - beat)), total - position});
        }
        // Written before the skip, so a slice that copies nothing still has its entry.
        table[size_t(i)] = {int(std::clamp<int64_t>(position, 0, total)), float(beat)};
        if (position < 0 || count <= 0)
            continue;
        for (int64_t k = 0; k < count; ++k) {
            out[(position + k) * channels] = m_left[size_t(k)];
            if (channels == 2)
                out[(position + k) * channels + 1] = m_right[size_t(k)];
        }
        // Softens the cut end: with a fade of 100 frames the last frame is scaled by 0.01 and the
        // 100th from the end by 1. Slices no longer than the fade keep their level, and a fade of
        // 0 runs no step, so nothing is divided by it.
        if (!renderWhole && count > fade) {
            // The k-th frame from the end is scaled by k / fade.
            for (int64_t k = 1; k <= fade; ++k) {
                const float gain = float(double(k) / double(fade));
                for (int c = 0; c < channels; ++c)
                    out[(position + count - k) * channels + c] *= gain;
            }
        }
        if (renderWhole)
            position += count;
    }
    table[size_t(n)] = {int(total), float(m_endBeat)};

    // The sample is written only from here on, after every slice rendered. A failure before this
    // leaves it as it was, and the unique_ptrs free both buffers; the release() calls hand them to
    // the sample.
    sample->size = int32_t(total * channels * int64_t(sizeof(float)));
    sample->data = data.release();
    sample->bits = 32;
    sample->fileBits = int8_t(std::clamp(m_info.bitDepth, 0, 127));
    sample->channels = channels;
    sample->sampleRate = float(m_info.sampleRate);
    sample->frames = int(total);
    sample->loopEnd = sample->loopLength = int(total);
    sample->tempo = float(m_info.tempo * 0.001);
    sample->sliceCount = n;
    delete[] sample->slices;
    sample->slices = table.release();
    return 1;
}

} // namespace

// A code without a text of its own is shown by its number. snprintf cuts the text to size.
void k7RexErrorText(int code, char* text, std::size_t size)
{
    const char* fixed = nullptr;
    switch (code) {
    case 100: fixed = "Not enough memory to load REX DLL"; break;
    case 101: fixed = "REX DLL corrupt. Please re-install"; break;
    case 102: fixed = "REX DLL is too old. Please update it"; break;
    case 103: fixed = "REX DLL not found. Please re-install"; break;
    case 104: fixed = "REX DLL too new for this application"; break;
    case 105: fixed = "REX DLL is out of memory"; break;
    case 106: fixed = "REX file is corrupt, or unknown format"; break;
    case 107: fixed = "REX file is too new for this REX DLL"; break;
    case 108: fixed = "REX file bars/beats undefined"; break;
    case 109: fixed = "REX DLL does not support this OS"; break;
    case -1: fixed = "REX file has no unmuted slices to play"; break;
    default: break;
    }
    if (fixed)
        std::snprintf(text, size, "%s", fixed);
    else
        std::snprintf(text, size, "REX DLL used incorrectly (error %d)", code);
}

// Each success takes a reference that the caller gives back with k7ReleaseRexLibrary(); a failure
// takes none.
int k7LoadRexLibrary()
{
    RexLoad& s = rexLoad();
    std::lock_guard<std::mutex> lock(s.mutex);
    return loadLocked(s);
}

void k7ReleaseRexLibrary()
{
    RexLoad& s = rexLoad();
    std::lock_guard<std::mutex> lock(s.mutex);
    releaseLocked(s);
}

// Drops only SampleREX's own reference. A decode still running holds another, so the module stays
// until that one ends, and a later REX file takes a new reference.
void k7UnloadRexLibrary()
{
    RexLoad& s = rexLoad();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.heldForSamples)
        return;
    s.heldForSamples = false;
    releaseLocked(s);
    k7DebugPrint(K7DebugContentLoading, "Unloaded REX dll");
}

// A failed load or decode still yields an object, with errorText set. The order of the locals
// matters: the decoder is destroyed before the entry points and the file bytes it uses.
SampleREX::SampleREX(const char* path, char* bytes, int32_t size, bool renderWhole) : Sample(path, nullptr, 0, nullptr)
{
    const std::unique_ptr<char[]> file(bytes); // freed after the library let go of it
    platform::RexEntryPoints rex;
    int code = acquireForDecode(&rex);
    if (code == kOk) {
        RexDecoder decoder(rex);
        code = decoder.decode(bytes, size, renderWhole, this);
    }
    if (code != kOk)
        k7RexErrorText(code, errorText, sizeof errorText);
}
