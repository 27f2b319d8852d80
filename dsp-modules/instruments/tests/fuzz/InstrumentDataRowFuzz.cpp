// libFuzzer target: the data and text rows of every instrument module type,
// as a patch document brings them. The first byte picks the type (of those
// registered), the second the row (of the type's data and text rows); the
// rest is the row's bytes. The part takes them, is saved, loaded into a
// second patch and saved again: both texts must be the same. The same bytes
// then go to a module that plays a note for a few blocks, every sample
// finite.
//
// Bytes holding a '/' are not given: the text rows of the sample players are
// file paths, and a path could name a device that never ends (the sample
// readers have their own targets).
//
// With VARNEL_FUZZ_WRITE_SEEDS=<folder> it writes the rows every type saves
// by default there as seeds, and ends.
//
// Run: bin/InstrumentDataRowFuzz -max_total_time=60 <new corpus folder> <this folder>/corpus/InstrumentDataRowFuzz
#include "K7InstrumentsTest/InstrumentRig.h"

#include "K7EngineTest/FuzzChecks.h"
#include "K7Engine/ParameterDescriptor.h"
#include "K7Instruments/K7InstrumentModules.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using k7fuzz::check;
using k7fuzz::dataRows;
using k7fuzz::savedPart;

namespace {

/// The instrument types, in the order of their table.
const std::vector<std::string>& types()
{
    static const std::vector<std::string> names = [] {
        k7RegisterInstrumentModules();
        int count = 0;
        return k7fuzz::typeNames(k7InstrumentModuleTypes(count), count);
    }();
    return names;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const std::string folder = k7fuzz::seedFolder();
    if (folder.empty())
        return 0;
    k7fuzz::silenceDebugText();
    for (std::size_t i = 0; i < types().size(); ++i) {
        k7instrumenttest::PartPatch part(types()[i].c_str());
        if (part.module())
            k7fuzz::writeSavedRowSeeds(folder, int(i), types()[i], *part.module());
    }
    std::exit(0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    k7fuzz::silenceDebugText();
    if (size < 2 || types().empty() || std::find(data + 2, data + size, uint8_t('/')) != data + size)
        return 0;
    const std::string& type = types()[data[0] % types().size()];
    const uint8_t* bytes = size > 2 ? data + 2 : nullptr;
    const int length = int(size - 2);

    k7instrumenttest::PartPatch first(type.c_str());
    if (!first.module())
        return 0;
    const std::vector<int> rows = dataRows(*first.module());
    if (rows.empty())
        return 0;
    const int row = rows[data[1] % rows.size()];
    first.module()->setData(row, bytes, length);
    const std::string saved = savedPart(first.patch());
    k7instrumenttest::PartPatch second(type.c_str());
    check(second.patch().setPartState(0, saved.c_str(), int(saved.size()), {}));
    const std::string again = savedPart(second.patch());
    if (again != saved)
        std::fprintf(stderr, "Saved:\n%s\nReloaded and saved:\n%s\n", saved.c_str(), again.c_str());
    check(again == saved);

    k7instrumenttest::InstrumentRig rig(type.c_str(), 48000.0f, 256, k7instrumenttest::RigContent::None);
    if (!rig.created())
        return 0;
    rig.module().setData(row, bytes, length);
    rig.noteOn(60, 100);
    const k7instrumenttest::Stereo played = rig.render(1024, 256);
    for (int i = 0; i < played.frames(); ++i)
        check(std::isfinite(played.left[std::size_t(i)]) && std::isfinite(played.right[std::size_t(i)]));
    return 0;
}
