// libFuzzer target: MIDI and groove file imports into the sequencers. The
// first byte picks the module (bits 2-3: the poly step sequencer, the phrase
// sequencer, the slice sequencer, the piano roll) and the import: for the
// step sequencer bit 0 a groove file read from a path, else MIDI file bytes,
// bit 1 into every pattern; for the slice sequencer bit 0 merged into the
// pattern, else bit 1 into every variation; the phrase sequencer and the
// piano roll take the file as their "imai" import. The rest is the file.
// After the import the module plays a few blocks, and its part is saved,
// loaded into a second patch and saved again: both texts must be the same
// (what a save writes, a reload gives back).
//
// Run: bin/StepImportFuzz -max_total_time=60 <new corpus folder> <this folder>/corpus/StepImportFuzz
#include "MidiTestRig.h"

#include "K7EngineTest/FuzzChecks.h"
#include "K7Engine/ParameterDescriptor.h"
#include "slice/SliceSequencer.h"
#include "step/PolyStepSequencer.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

using k7fuzz::check;
using k7fuzz::savedPart;

namespace {

using PS = PolyStepSequencer;

enum class Importer { PolyStep, PhraseSeq, SliceSeq, PianoRoll };

const char* typeName(Importer importer)
{
    switch (importer) {
    case Importer::PolyStep: return "PolyStepSequencer";
    case Importer::PhraseSeq: return "PolyPhraseSeq";
    case Importer::SliceSeq: return "SliceSequencer";
    case Importer::PianoRoll: return "MonoPianoRoll";
    }
    return "PolyStepSequencer";
}

/// A file of this process for the imports that read a path.
const std::string& scratchPath()
{
    static const std::string path = "/tmp/StepImportFuzz-" + std::to_string(::getpid()) + ".grv";
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    k7fuzz::silenceDebugText();
    if (size < 1)
        return 0;
    const bool bit0 = (data[0] & 1) != 0;
    const bool bit1 = (data[0] & 2) != 0;
    const auto importer = Importer((data[0] >> 2) & 3);
    const uint8_t* file = data + 1;
    const int length = int(size - 1);

    miditest::MidiRig rig(typeName(importer), 256);
    qvDSP& module = rig.module();
    switch (importer) {
    case Importer::PolyStep:
        if (bit0) {
            FILE* out = std::fopen(scratchPath().c_str(), "wb");
            check(out != nullptr);
            if (length > 0)
                check(std::fwrite(file, 1, std::size_t(length), out) == std::size_t(length));
            std::fclose(out);
            module.setData(PS::ImportGrooveData, scratchPath().c_str(), int(scratchPath().size()) + 1);
        } else {
            module.setData(bit1 ? PS::ImportMidiAllData : PS::ImportMidiData, file, length);
        }
        break;
    case Importer::SliceSeq:
        module.setData(bit0 ? SliceSequencer::MidiMergeData
                            : (bit1 ? SliceSequencer::MidiImportAllData : SliceSequencer::MidiImportData),
                       file, length);
        break;
    case Importer::PhraseSeq:
    case Importer::PianoRoll:
        module.setData(int(qvFourCC("imai")), file, length);
        break;
    }
    for (int block = 0; block < 8; ++block)
        rig.process(256);

    const std::string first = savedPart(rig.patch());
    miditest::MidiRig other(typeName(importer), 256);
    check(other.patch().setPartState(0, first.c_str(), int(first.size()), {}));
    const std::string second = savedPart(other.patch());
    if (second != first)
        std::fprintf(stderr, "Saved:\n%s\nReloaded and saved:\n%s\n", first.c_str(), second.c_str());
    check(second == first);
    return 0;
}
