#pragma once
// An in-process REX library for tests. It loads, or refuses to, as the test
// says, answers the fourteen functions from this process, and "decodes" loop
// files written by encode(): a small format of its own that states the loop's
// facts directly. It is no REX decoder.
//
// Rendered slices hold staircase data (sampleValue), so a test can tell from
// any output sample which slice, frame and channel it came from.

#include "platform/rex/RexLibrary.h"

#include <set>
#include <string>
#include <vector>

namespace platform {

class FakeRexLibrary : public RexLibraryLoader
{
public:
    struct Slice
    {
        int32_t ppqPosition = 0;
        int32_t frames = 0;
    };

    /// What REXCreate and REXGetInfo report for an encoded loop.
    struct Loop
    {
        int32_t channels = 2;
        int32_t sampleRate = 44100;
        int32_t tempo = 120000;
        int32_t nativeTempo = 120000;
        int32_t ppqLength = 4 * kRexPulsesPerBeat;
        int32_t numerator = 4;
        int32_t denominator = 4;
        int32_t bitDepth = 16;
        std::vector<Slice> slices;
        /// Answered by REXCreate, REXGetInfo and REXRenderSlice instead of
        /// decoding when not 1.
        RexResult createResult = 1;
        RexResult infoResult = 1;
        RexResult renderResult = 1;
    };

    /// The bytes of a loop file this fake decodes.
    static std::string encode(const Loop& loop);
    /// The value rendered for frame of slice on channel: 0.25 x (slice + 1)
    /// plus frame / 2^20, negated on the second channel. Exact in a float for
    /// the frame counts tests use.
    static float sampleValue(int slice, int frame, int channel);

    FakeRexLibrary();
    ~FakeRexLibrary() override;
    FakeRexLibrary(const FakeRexLibrary&) = delete;
    FakeRexLibrary& operator=(const FakeRexLibrary&) = delete;

    RexLoadStatus load(std::unique_ptr<RexModule>* module) override;

    // What the next load does.
    RexLoadStatus status = RexLoadStatus::Loaded;
    RexVersion version{1, 6, 0};
    bool versionReadable = true;
    /// Entry points the library lacks.
    std::set<std::string> missing;
    /// What "Open" answers.
    int32_t openResult = 1;

    // What happened (control thread).
    int loads = 0;
    int unloads = 0;
    int opens = 0;
    int closes = 0;
    /// Loops created and not yet deleted.
    int liveLoops = 0;
    /// Frame counts asked of REXRenderSlice, in call order.
    std::vector<int32_t> renderedFrames;
};

/// Selects a fake for the length of a scope, then the desktop loader again.
class ScopedFakeRexLibrary
{
public:
    ScopedFakeRexLibrary() { setRexLibraryLoader(&fake); }
    ~ScopedFakeRexLibrary() { setRexLibraryLoader(nullptr); }
    ScopedFakeRexLibrary(const ScopedFakeRexLibrary&) = delete;
    ScopedFakeRexLibrary& operator=(const ScopedFakeRexLibrary&) = delete;

    FakeRexLibrary fake;
};

} // namespace platform
