// libFuzzer target: the data and text rows of every MIDI module type, as a
// patch document brings them. The first byte picks the type (of those
// registered), the second the row (of the type's data and text rows); the
// rest is the row's bytes. The module takes them and plays a few blocks;
// its part is then saved, loaded into a second patch and saved again: both
// texts must be the same.
//
// With VARNEL_FUZZ_WRITE_SEEDS=<folder> it writes the rows every type saves
// by default there as seeds, and the rows that keep a MIDI file given one
// (a bar of notes), and ends.
//
// Run: bin/ModuleDataRowFuzz -max_total_time=60 <new corpus folder> <this folder>/corpus/ModuleDataRowFuzz
#include "MidiTestRig.h"

#include "K7EngineTest/FuzzChecks.h"
#include "K7Engine/ParameterDescriptor.h"
#include "K7Base/K7MidiFileWriter.h"
#include "K7Midi/K7MidiModules.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

/// A type 0 file of one bar: four notes on the beats, a tempo and a name.
std::string barOfNotes()
{
    K7MidiFileWriter file(512);
    file.beginFile("Bar", nullptr, 96);
    file.addTempo(120.0, 4, 4);
    for (int beat = 0; beat < 4; ++beat) {
        file.addEvent(0x90, 36 + 2 * beat, 100);
        file.advance(0.5);
        file.addEvent(0x80, 36 + 2 * beat, 0);
        file.advance(0.5);
    }
    int size = 0;
    const uint8_t* image = file.finish(&size);
    check(image != nullptr);
    return std::string(reinterpret_cast<const char*>(image), std::size_t(size));
}

/// For each data row of `type` that keeps a MIDI file given it, an input
/// "midi-<type>-<row>" with the row's saved bytes.
void writeMidiFileSeeds(const std::string& folder, int typeIndex, const std::string& type)
{
    const std::string bar = barOfNotes();
    miditest::MidiRig probe(type.c_str(), 256);
    const std::vector<int> rows = dataRows(probe.module());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        if (probe.module().getParameterDescriptor(rows[r])->kind == ParameterDescriptor::Text)
            continue;
        miditest::MidiRig rig(type.c_str(), 256);
        rig.module().setData(rows[r], bar.data(), int(bar.size()));
        int length = 0;
        const void* saved = rig.module().getSavedData(rows[r], length);
        if (!saved || length < 4 || std::memcmp(saved, "MThd", 4) != 0)
            continue;
        const std::string name = folder + "/midi-" + type + "-" + rig.module().getParameterDescriptor(rows[r])->identifier;
        FILE* out = std::fopen(name.c_str(), "wb");
        check(out != nullptr);
        const uint8_t head[2] = {uint8_t(typeIndex), uint8_t(r)};
        check(std::fwrite(head, 1, 2, out) == 2);
        check(std::fwrite(saved, 1, std::size_t(length), out) == std::size_t(length));
        std::fclose(out);
    }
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
        writeMidiFileSeeds(folder, int(i), types()[i]);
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
