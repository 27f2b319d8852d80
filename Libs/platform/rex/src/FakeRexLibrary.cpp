/*
 * Stands in for a REX library without loading a file. encode turns a Loop into bytes, and the free
 * functions decode those bytes and answer from them with scripted results and computable samples.
 * load makes its library the active one and hands out a module, whose entryPoint gives the
 * addresses of those functions. Opens, closes, live loops and requested frames are counted through
 * g_active, so a load has to come before any call that counts, and the library has to outlive its
 * modules.
 */
#include "platform/rex/FakeRexLibrary.h"

#include <cstring>
#include <map>

namespace platform {

namespace {

// Eight characters with no terminating zero, so it is copied and compared by sizeof, not as a C
// string.
constexpr char kMagic[8] = {'F', 'a', 'k', 'e', 'R', 'E', 'X', '1'};
// Eleven loop fields and the count, four bytes each: with the magic, the header takes 8 + 48 = 56
// bytes.
constexpr int kHeaderFields = 12; // the Loop's fields up to the slice count
// A call the fake cannot serve (a wrong record size, a slice out of range):
// a code outside the documented ones, as a real library would answer.
constexpr RexResult kUsedIncorrectly = 110;

// The fake whose module was loaded last: the entry points are plain
// functions, so they find their library through this.
FakeRexLibrary* g_active = nullptr;

// What a RexHandle points to: allocated by fakeCreate, freed by fakeDelete.
struct DecodedLoop
{
    FakeRexLibrary::Loop loop;
};

// Writes the four bytes in the machine's own order; get reads them back the same way.
void put(std::string& out, int32_t v)
{
    out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// Copies instead of casting the pointer, since the caller's bytes need not be aligned for an
// int32_t.
int32_t get(const char* p)
{
    int32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Reads back what encode wrote. False on null, short input, a wrong magic or a size that does not
// fit the count exactly; the loop may be partly filled by then.
bool decode(const char* bytes, int32_t size, FakeRexLibrary::Loop* loop)
{
    const int64_t header = int64_t(sizeof kMagic) + 4 * kHeaderFields;
    if (!bytes || size < header || std::memcmp(bytes, kMagic, sizeof kMagic) != 0)
        return false;
    const char* p = bytes + sizeof kMagic;
    // The order has to match the list in encode, since the bytes carry no field names.
    int32_t* fields[] = {&loop->channels,    &loop->sampleRate,   &loop->tempo,        &loop->nativeTempo,
                         &loop->ppqLength,   &loop->numerator,    &loop->denominator,  &loop->bitDepth,
                         &loop->createResult, &loop->infoResult,  &loop->renderResult};
    for (int32_t* f : fields) {
        *f = get(p);
        p += 4;
    }
    const int32_t count = get(p);
    p += 4;
    // Done in 64 bits so that a huge count cannot overflow, and before the resize so that a count
    // the bytes do not back reserves no memory. Two slices need 56 + 2 * 8 = 72 bytes, no more and
    // no less.
    if (count < 0 || size != header + int64_t(count) * 8)
        return false;
    loop->slices.resize(size_t(count));
    for (auto& s : loop->slices) {
        s.ppqPosition = get(p);
        s.frames = get(p + 4);
        p += 8;
    }
    return true;
}

// Null for a null handle, which the callers answer with kUsedIncorrectly.
const FakeRexLibrary::Loop* loopOf(RexHandle handle)
{
    return handle ? &static_cast<DecodedLoop*>(handle)->loop : nullptr;
}

int32_t fakeOpen()
{
    ++g_active->opens;
    return g_active->openResult;
}

void fakeClose()
{
    ++g_active->closes;
}

// Writes the handle and raises liveLoops on success alone; on every failure the decoded loop is
// freed here and the caller's handle stays as it was.
RexResult fakeCreate(RexHandle* handle, const char* bytes, int32_t size, void*, void*)
{
    if (!handle)
        return kUsedIncorrectly;
    auto decoded = std::make_unique<DecodedLoop>();
    if (!decode(bytes, size, &decoded->loop))
        return 106; // "corrupt, or unknown format"
    // The bytes were well formed, but the test scripted a refusal into them.
    if (decoded->loop.createResult != 1)
        return decoded->loop.createResult;
    *handle = decoded.release();
    ++g_active->liveLoops;
    return 1;
}

// Clears the caller's handle, so deleting twice through the same variable frees and counts once.
void fakeDelete(RexHandle* handle)
{
    if (!handle || !*handle)
        return;
    delete static_cast<DecodedLoop*>(*handle);
    *handle = nullptr;
    --g_active->liveLoops;
}

RexResult fakeGetInfo(RexHandle handle, int32_t infoSize, RexInfo* info)
{
    const FakeRexLibrary::Loop* loop = loopOf(handle);
    // The caller passes the size of its own record; a mismatch is answered before the scripted
    // infoResult is looked at.
    if (!loop || !info || infoSize != int32_t(sizeof(RexInfo)))
        return kUsedIncorrectly;
    if (loop->infoResult != 1)
        return loop->infoResult;
    *info = {loop->channels,  loop->sampleRate, int32_t(loop->slices.size()),
             loop->tempo,     loop->nativeTempo, loop->ppqLength,
             loop->numerator, loop->denominator, loop->bitDepth};
    return 1;
}

RexResult fakeGetSliceInfo(RexHandle handle, int32_t slice, int32_t sliceInfoSize, RexSliceInfo* info)
{
    const FakeRexLibrary::Loop* loop = loopOf(handle);
    if (!loop || !info || sliceInfoSize != int32_t(sizeof(RexSliceInfo)) || slice < 0
        || size_t(slice) >= loop->slices.size())
        return kUsedIncorrectly;
    *info = {loop->slices[size_t(slice)].ppqPosition, loop->slices[size_t(slice)].frames};
    return 1;
}

RexResult fakeRenderSlice(RexHandle handle, int32_t slice, int32_t frames, float* buffers[2])
{
    const FakeRexLibrary::Loop* loop = loopOf(handle);
    // Recorded before the checks, so refused requests show up in the list too.
    g_active->renderedFrames.push_back(frames);
    if (!loop || slice < 0 || size_t(slice) >= loop->slices.size() || !buffers)
        return kUsedIncorrectly;
    // A slice renders whole or not at all.
    if (frames != loop->slices[size_t(slice)].frames)
        return kUsedIncorrectly;
    if (loop->renderResult != 1)
        return loop->renderResult;
    // Mono fills the first buffer and does not look at the second; channels past the second are
    // not rendered.
    for (int c = 0; c < loop->channels && c < 2; ++c) {
        if (!buffers[c])
            return kUsedIncorrectly;
        for (int32_t k = 0; k < frames; ++k)
            buffers[c][k] = FakeRexLibrary::sampleValue(slice, k, c);
    }
    return 1;
}

// Gives the functions the fake does not serve a non-null address, because bindRexEntryPoints fails
// on the first name without one.
void fakeUncalled() {}

// Points to its library without owning it; the destructor counts the unload there.
class FakeRexModule : public RexModule
{
public:
    explicit FakeRexModule(FakeRexLibrary* library) : m_library(library) {}
    ~FakeRexModule() override { ++m_library->unloads; }

    void* entryPoint(const char* name) override
    {
        static const std::map<std::string, void*> functions = {
            {"Open", reinterpret_cast<void*>(&fakeOpen)},
            {"Close", reinterpret_cast<void*>(&fakeClose)},
            {"REXCreate", reinterpret_cast<void*>(&fakeCreate)},
            {"REXDelete", reinterpret_cast<void*>(&fakeDelete)},
            {"REXGetInfo", reinterpret_cast<void*>(&fakeGetInfo)},
            {"REXGetInfoFromBuffer", reinterpret_cast<void*>(&fakeUncalled)},
            {"REXGetCreatorInfo", reinterpret_cast<void*>(&fakeUncalled)},
            {"REXGetSliceInfo", reinterpret_cast<void*>(&fakeGetSliceInfo)},
            {"REXSetOutputSampleRate", reinterpret_cast<void*>(&fakeUncalled)},
            {"REXRenderSlice", reinterpret_cast<void*>(&fakeRenderSlice)},
            {"REXStartPreview", reinterpret_cast<void*>(&fakeUncalled)},
            {"REXStopPreview", reinterpret_cast<void*>(&fakeUncalled)},
            {"REXRenderPreviewBatch", reinterpret_cast<void*>(&fakeUncalled)},
            {"REXSetPreviewTempo", reinterpret_cast<void*>(&fakeUncalled)},
        };
        // Looked up on each call, not at load, so a test can take a function away from a loaded
        // module and give it back. A null name has to be caught before the map search builds a
        // std::string from it.
        if (!name || m_library->missing.count(name))
            return nullptr;
        const auto it = functions.find(name);
        return it == functions.end() ? nullptr : it->second;
    }

    bool fileVersion(RexVersion* version) override
    {
        if (!m_library->versionReadable)
            return false;
        *version = m_library->version;
        return true;
    }

private:
    FakeRexLibrary* m_library;
};

} // namespace

// The counterpart of decode: magic, eleven fields, slice count, then eight bytes per slice. The
// scripted results travel in the bytes, so each encoded loop carries its own failures.
std::string FakeRexLibrary::encode(const Loop& loop)
{
    std::string out(kMagic, sizeof kMagic);
    for (int32_t v : {loop.channels, loop.sampleRate, loop.tempo, loop.nativeTempo, loop.ppqLength, loop.numerator,
                      loop.denominator, loop.bitDepth, loop.createResult, loop.infoResult, loop.renderResult,
                      int32_t(loop.slices.size())})
        put(out, v);
    for (const Slice& s : loop.slices) {
        put(out, s.ppqPosition);
        put(out, s.frames);
    }
    return out;
}

// Tells slice, frame and channel apart by value: slice 1, frame 512 gives 0.5 + 512 / 1048576 =
// 0.50048828125 on channel 0 and its negative on the other. Slices stay distinct below 262144
// frames, where the frame part reaches 0.25, the step between slices.
float FakeRexLibrary::sampleValue(int slice, int frame, int channel)
{
    const float v = 0.25f * float(slice + 1) + float(frame) / 1048576.0f;
    return channel == 0 ? v : -v;
}

FakeRexLibrary::FakeRexLibrary() = default;

FakeRexLibrary::~FakeRexLibrary()
{
    // A fake loaded later may have taken the place; its pointer must stay.
    if (g_active == this)
        g_active = nullptr;
}

RexLoadStatus FakeRexLibrary::load(std::unique_ptr<RexModule>* module)
{
    // A scripted failure leaves the module, the load count and the active library untouched.
    if (status != RexLoadStatus::Loaded)
        return status;
    ++loads;
    g_active = this;
    module->reset(new FakeRexModule(this));
    return RexLoadStatus::Loaded;
}

} // namespace platform
