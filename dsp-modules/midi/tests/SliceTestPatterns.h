#pragma once
// Slice sequencer patterns and REX loop files the slice tests start from,
// and the fixture of the modules that import REX loops.

#include "ContentPatchTest.h"

#include "slice/SlicePattern.h"

#include "platform/rex/FakeRexLibrary.h"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace slicetest {

/// `count` steps a sixteenth apart, slice n on step n, over `beats`.
inline slice::SliceSeqPattern sixteenths(int count, float beats = 4.0f)
{
    slice::SliceSeqPattern p;
    p.count = count;
    p.loopEnd = beats;
    for (int i = 0; i < count; ++i) {
        p.steps[i].start = 0.25f * float(i);
        p.steps[i].slice = i;
    }
    return p;
}

/// Writes to `path` a loop the fake REX library decodes: `slices` slices
/// spread evenly over `beats`, in a bar of numerator / denominator (the loop
/// ends on the bar). Answers the path.
inline std::string writeRexLoop(const std::filesystem::path& path, int slices, double beats, int numerator = 4,
                                int denominator = 4)
{
    platform::FakeRexLibrary::Loop loop;
    loop.numerator = numerator;
    loop.denominator = denominator;
    const int pulses = int(std::lround(beats * platform::kRexPulsesPerBeat));
    loop.ppqLength = pulses;
    for (int i = 0; i < slices; ++i)
        loop.slices.push_back({int32_t(int64_t(pulses) * i / slices), 64});
    std::ofstream(path, std::ios::binary) << platform::FakeRexLibrary::encode(loop);
    return path.string();
}

/// A content patch holding one module that imports REX loops, with the fake
/// REX library in place: loops are written into the test's folder and their
/// paths sent to the module's import row.
class RexImportTest : public miditest::ContentPatchTest
{
protected:
    /// From SetUp: ContentPatchTest::open, the module importing through
    /// `importRow`.
    void openRex(const char* type, int blockSize, const char* prefix, int importRow)
    {
        m_importRow = importRow;
        open(type, blockSize, prefix);
    }
    /// A new loop file in the folder (writeRexLoop); answers its path.
    std::string write(int slices, double beats, int numerator = 4, int denominator = 4)
    {
        const std::filesystem::path path = folder / ("loop" + std::to_string(++files) + ".rx2");
        return writeRexLoop(path, slices, beats, numerator, denominator);
    }
    bool import(const std::string& path)
    {
        return patch->partModule(0)->setData(m_importRow, path.c_str(), int(path.size()) + 1);
    }

    platform::ScopedFakeRexLibrary library;
    int files = 0;

private:
    int m_importRow = -1;
};

} // namespace slicetest
