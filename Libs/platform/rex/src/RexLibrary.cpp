/*
 * Chooses the loader of the REX library and turns a loaded module into a table of typed functions.
 * rexLibraryLoader answers the loader a caller selected or else the desktop one; the module its
 * load yields goes to bindRexEntryPoints, which looks up the names listed here.
 */
#include "platform/rex/RexLibrary.h"

#include "platform/rex/DlopenRexLibrary.h"

#include <atomic>

namespace platform {

// The order is fixed: bindRexEntryPoints assigns by index, so a moved name would put a function
// into a slot of another type.
const char* const kRexEntryPointNames[kRexEntryPointCount] = {
    "Open",
    "Close",
    "REXCreate",
    "REXDelete",
    "REXGetInfo",
    "REXGetInfoFromBuffer",
    "REXGetCreatorInfo",
    "REXGetSliceInfo",
    "REXSetOutputSampleRate",
    "REXRenderSlice",
    "REXStartPreview",
    "REXStopPreview",
    "REXRenderPreviewBatch",
    "REXSetPreviewTempo",
};

namespace {

std::atomic<RexLibraryLoader*> g_selectedLoader{nullptr};

// Exported symbols arrive as data addresses (dlsym); POSIX guarantees that
// they convert back to the function they name.
template <typename Function>
void assign(Function& slot, void* address)
{
    slot = reinterpret_cast<Function>(address);
}

} // namespace

RexModule::~RexModule() = default;
RexLibraryLoader::~RexLibraryLoader() = default;

// All or nothing: the table is built in a local and copied out once every name was found, so a
// failure leaves the caller's table unchanged.
bool bindRexEntryPoints(RexModule& module, RexEntryPoints* entryPoints)
{
    void* found[kRexEntryPointCount];
    for (int i = 0; i < kRexEntryPointCount; ++i) {
        found[i] = module.entryPoint(kRexEntryPointNames[i]);
        if (!found[i])
            return false;
    }
    RexEntryPoints e;
    assign(e.open, found[0]);
    assign(e.close, found[1]);
    assign(e.create, found[2]);
    assign(e.destroy, found[3]);
    assign(e.getInfo, found[4]);
    assign(e.getInfoFromBuffer, found[5]);
    assign(e.getCreatorInfo, found[6]);
    assign(e.getSliceInfo, found[7]);
    assign(e.setOutputSampleRate, found[8]);
    assign(e.renderSlice, found[9]);
    assign(e.startPreview, found[10]);
    assign(e.stopPreview, found[11]);
    assign(e.renderPreviewBatch, found[12]);
    assign(e.setPreviewTempo, found[13]);
    *entryPoints = e;
    return true;
}

RexLibraryLoader& rexLibraryLoader()
{
    // Pairs with the release store below, so a thread that sees the pointer also sees the loader
    // fully built.
    if (RexLibraryLoader* selected = g_selectedLoader.load(std::memory_order_acquire))
        return *selected;
    static DlopenRexLibraryLoader desktop;
    return desktop;
}

// Takes no ownership: the loader has to live while it is selected. Null goes back to the desktop
// loader.
void setRexLibraryLoader(RexLibraryLoader* loader)
{
    g_selectedLoader.store(loader, std::memory_order_release);
}

} // namespace platform
