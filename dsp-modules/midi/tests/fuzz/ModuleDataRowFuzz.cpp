// libFuzzer target: the data and text rows of every MIDI module type, as a
// patch document brings them. The first byte picks the type (of those
// registered), the second the row (of the type's data and text rows); the
// rest is the row's bytes. The module takes them and plays a few blocks;
// its part is then saved, loaded into a second patch and saved again: both
// texts must be the same.
//
// Run: bin/ModuleDataRowFuzz -max_total_time=60 <new corpus folder> <this folder>/corpus/ModuleDataRowFuzz
#include "MidiTestRig.h"

#include "K7Base/k7Debug.h"
#include "K7Engine/ParameterDescriptor.h"
#include "K7Midi/K7MidiModules.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

std::string savedPart(K7Patch& patch)
{
    int length = 0;
    const char* text = patch.getPartState(0, &length, K7SavedValues::All);
    check(text != nullptr && length > 0);
    return std::string(text, std::size_t(length));
}

/// The MIDI module types, in the order of their table.
const std::vector<std::string>& types()
{
    static const std::vector<std::string> names = [] {
        miditest::registerTestModules();
        std::vector<std::string> found;
        int count = 0;
        const K7MidiModuleType* table = k7MidiModuleTypes(count);
        for (int i = 0; i < count; ++i)
            found.emplace_back(table[i].name);
        return found;
    }();
    return names;
}

/// The rows a document gives bytes or text: no type, or kind Text.
std::vector<int> dataRows(qvDSP& module)
{
    std::vector<int> rows;
    const int total = module.getParameterCount(true);
    for (int i = 0; i < total; ++i) {
        const ParameterDescriptor* row = module.getParameterDescriptor(i);
        if (row && row->identifier && (row->kind == ParameterDescriptor::Text || !row->type))
            rows.push_back(i);
    }
    return rows;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        k7SetDebugSink([](const char*) {});
        return true;
    }();
    (void)quiet;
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
