#pragma once
// The REX loop library: an outside library, loaded at run time, that decodes
// REX loop files into slices. This is the engine's view of it: the fourteen
// functions bound by name, and the loader that finds a copy of the library.
//
// The library is foreign code that runs inside the program, so where it is
// taken from matters. It is never looked up through the system's library
// search (a same-named library earlier on a search path, or in the working
// folder, would run in its place): the desktop loader
// (DlopenRexLibrary.h) opens one file by its absolute path in a folder the
// application configures, and no folder is configured by default, so the
// library is "not found" until the user installs it and names its folder.
// Tests select the in-process fake (FakeRexLibrary.h).
//
// Loading, binding and the calls run on the control thread.

#include <cstdint>
#include <memory>

namespace platform {

// ---------------------------------------------------------------------------
// The library's calls, as the engine makes them. Every call that reports a
// result answers 1 for success and an error code otherwise.

using RexResult = int32_t;
/// The library's object for one decoded loop.
using RexHandle = void*;

/// What "REXGetInfo" fills in: nine 32-bit fields.
struct RexInfo
{
    int32_t channels;
    int32_t sampleRate;
    int32_t sliceCount;
    /// Beats per minute x 1000.
    int32_t tempo;
    /// The tempo the loop was recorded at, x 1000.
    int32_t nativeTempo;
    int32_t ppqLength;
    int32_t timeSignatureNumerator;
    int32_t timeSignatureDenominator;
    int32_t bitDepth;
};
static_assert(sizeof(RexInfo) == 36, "the library fills 36 bytes");

/// What "REXGetSliceInfo" fills in.
struct RexSliceInfo
{
    /// Position in pulses of 15,360 per quarter-note beat.
    int32_t ppqPosition;
    /// Frames.
    int32_t sampleLength;
};
static_assert(sizeof(RexSliceInfo) == 8, "the library fills 8 bytes");

/// Pulses per quarter-note beat of RexSliceInfo::ppqPosition.
constexpr int kRexPulsesPerBeat = 15360;

/// "Open": prepares the library; non-zero when it is ready.
using RexOpenFunction = int32_t (*)();
/// "Close": the counterpart of a successful "Open".
using RexCloseFunction = void (*)();
/// "REXCreate": decodes size bytes of a loop file into *handle. The engine
/// passes no progress callback (null, null).
using RexCreateFunction = RexResult (*)(RexHandle* handle, const char* bytes, int32_t size, void* callback,
                                        void* callbackContext);
/// "REXDelete": frees the loop and clears *handle.
using RexDeleteFunction = void (*)(RexHandle* handle);
/// "REXGetInfo": infoSize is sizeof(RexInfo).
using RexGetInfoFunction = RexResult (*)(RexHandle handle, int32_t infoSize, RexInfo* info);
/// "REXGetSliceInfo": sliceInfoSize is sizeof(RexSliceInfo).
using RexGetSliceInfoFunction = RexResult (*)(RexHandle handle, int32_t slice, int32_t sliceInfoSize,
                                              RexSliceInfo* info);
/// "REXRenderSlice": renders a whole slice of `frames` frames as float into
/// buffers[0] (and buffers[1] for a stereo loop).
using RexRenderSliceFunction = RexResult (*)(RexHandle handle, int32_t slice, int32_t frames, float* buffers[2]);
/// The preview and query functions the library must have but the engine
/// never calls; bound only to check that the library is complete.
using RexUncalledFunction = void (*)();

/// The fourteen functions, bound by name.
struct RexEntryPoints
{
    RexOpenFunction open = nullptr;                         ///< "Open"
    RexCloseFunction close = nullptr;                       ///< "Close"
    RexCreateFunction create = nullptr;                     ///< "REXCreate"
    RexDeleteFunction destroy = nullptr;                    ///< "REXDelete"
    RexGetInfoFunction getInfo = nullptr;                   ///< "REXGetInfo"
    RexUncalledFunction getInfoFromBuffer = nullptr;        ///< "REXGetInfoFromBuffer"
    RexUncalledFunction getCreatorInfo = nullptr;           ///< "REXGetCreatorInfo"
    RexGetSliceInfoFunction getSliceInfo = nullptr;         ///< "REXGetSliceInfo"
    RexUncalledFunction setOutputSampleRate = nullptr;      ///< "REXSetOutputSampleRate"
    RexRenderSliceFunction renderSlice = nullptr;           ///< "REXRenderSlice"
    RexUncalledFunction startPreview = nullptr;             ///< "REXStartPreview"
    RexUncalledFunction stopPreview = nullptr;              ///< "REXStopPreview"
    RexUncalledFunction renderPreviewBatch = nullptr;       ///< "REXRenderPreviewBatch"
    RexUncalledFunction setPreviewTempo = nullptr;          ///< "REXSetPreviewTempo"
};

constexpr int kRexEntryPointCount = 14;
/// The exported names, in the order of RexEntryPoints.
extern const char* const kRexEntryPointNames[kRexEntryPointCount];

// ---------------------------------------------------------------------------
// Finding and loading a copy of the library.

/// A library file's version, major.minor.build.
struct RexVersion
{
    int64_t major = 0;
    int64_t minor = 0;
    int64_t build = 0;
};

/// One loaded copy of the library; destroying it unloads the library.
class RexModule
{
public:
    virtual ~RexModule();
    /// The address of the exported function `name`; null when there is none.
    virtual void* entryPoint(const char* name) = 0;
    /// The library file's version; false when it cannot be read.
    virtual bool fileVersion(RexVersion* version) = 0;
};

enum class RexLoadStatus {
    Loaded,
    NotFound,    ///< no library where it is looked for
    OutOfMemory, ///< the system had no memory to load it
    Failed,      ///< a file is there but does not load
};

class RexLibraryLoader
{
public:
    virtual ~RexLibraryLoader();
    /// Loads a copy of the library; with Loaded, *module holds it.
    virtual RexLoadStatus load(std::unique_ptr<RexModule>* module) = 0;
};

/// Binds all fourteen functions of `module`; false (and *entryPoints
/// untouched) when any one is missing.
bool bindRexEntryPoints(RexModule& module, RexEntryPoints* entryPoints);

/// The loader selected with setRexLibraryLoader, else the desktop loader over
/// the configured folder (rexLibraryFolder).
RexLibraryLoader& rexLibraryLoader();
/// Selects `loader` (not owned; it must outlive its use); null goes back to
/// the desktop loader. Tests select a FakeRexLibrary.
void setRexLibraryLoader(RexLibraryLoader* loader);

} // namespace platform
