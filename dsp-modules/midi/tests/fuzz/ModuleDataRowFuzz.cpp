// libFuzzer target: the data and text rows of every MIDI module type, as a
// patch document brings them. The first byte picks the type (of those
// registered), the second the row (of the type's data and text rows); the
// rest is the row's bytes. The module takes them and plays a few blocks;
// its part is then saved, loaded into a second patch and saved again: both
// texts must be the same.
//
// With VARNEL_FUZZ_WRITE_SEEDS=<folder> it writes the rows every type saves
// by default there as seeds, and ends.
//
// Run: bin/ModuleDataRowFuzz -max_total_time=60 <new corpus folder> <this folder>/corpus/ModuleDataRowFuzz
#include "MidiTestRig.h"

#include "K7EngineTest/FuzzChecks.h"
#include "K7Engine/ParameterDescriptor.h"
#include "K7Midi/K7MidiModules.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using k7fuzz::check;
using k7fuzz::dataRows;
using k7fuzz::savedPart;

namespace {

/// The MIDI module types, in the order of their table.
const std::vector<std::string>& types()
{
    static const std::vector<std::string> names = [] {
        miditest::registerTestModules();
        int count = 0;
        return k7fuzz::typeNames(k7MidiModuleTypes(count), count);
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
        miditest::MidiRig rig(types()[i].c_str(), 256);
        rig.process(256);
        k7fuzz::writeSavedRowSeeds(folder, int(i), types()[i], rig.module());
    }
    std::exit(0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    k7fuzz::silenceDebugText();
    if (size < 2 || types().empty())
        return 0;
    const std::string& type = types()[data[0] % types().size()];
    miditest::MidiRig rig(type.c_str(), 256);
    const std::vector<int> rows = dataRows(rig.module());
    if (rows.empty())
        return 0;
    const int row = rows[data[1] % rows.size()];
    rig.module().setData(row, size > 2 ? data + 2 : nullptr, int(size - 2));
    for (int block = 0; block < 4; ++block)
        rig.process(256);

    const std::string first = savedPart(rig.patch());
    miditest::MidiRig other(type.c_str(), 256);
    check(other.patch().setPartState(0, first.c_str(), int(first.size()), {}));
    const std::string second = savedPart(other.patch());
    if (second != first)
        std::fprintf(stderr, "Saved:\n%s\nReloaded and saved:\n%s\n", first.c_str(), second.c_str());
    check(second == first);
    return 0;
}
