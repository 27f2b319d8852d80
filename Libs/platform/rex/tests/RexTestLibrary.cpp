// A library file for the loader tests: it exports the fourteen functions
// (all but "REXSetPreviewTempo" when built incomplete) and decodes nothing.
#include <cstdint>

#define REX_TEST_EXPORT extern "C" __attribute__((visibility("default")))

REX_TEST_EXPORT int32_t Open() { return 1; }
REX_TEST_EXPORT void Close() {}
REX_TEST_EXPORT int32_t REXCreate(void** handle, const char*, int32_t, void*, void*)
{
    if (handle)
        *handle = nullptr;
    return 106; // every file is "corrupt, or unknown format"
}
REX_TEST_EXPORT void REXDelete(void** handle)
{
    if (handle)
        *handle = nullptr;
}
REX_TEST_EXPORT int32_t REXGetInfo(void*, int32_t, void*) { return 106; }
REX_TEST_EXPORT void REXGetInfoFromBuffer() {}
REX_TEST_EXPORT void REXGetCreatorInfo() {}
REX_TEST_EXPORT int32_t REXGetSliceInfo(void*, int32_t, int32_t, void*) { return 106; }
REX_TEST_EXPORT void REXSetOutputSampleRate() {}
REX_TEST_EXPORT int32_t REXRenderSlice(void*, int32_t, int32_t, float**) { return 106; }
REX_TEST_EXPORT void REXStartPreview() {}
REX_TEST_EXPORT void REXStopPreview() {}
REX_TEST_EXPORT void REXRenderPreviewBatch() {}
#ifndef REX_TEST_INCOMPLETE
REX_TEST_EXPORT void REXSetPreviewTempo() {}
#endif
