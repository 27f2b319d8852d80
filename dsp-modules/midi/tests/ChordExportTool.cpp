// Writes chord pattern exports for chord_export_check.py, which reads them
// back with an independent parser: key8.mid (one step of the bass from beat
// 0 to 1 of three-note C major at 120 BPM) and strums.mid (an upward strum
// and a downward one of four-note C7 on brass, at 100 BPM).
#include "ChordTestRig.h"

#include "TestSupport/WriteFile.h"

#include <cstdio>
#include <string>

namespace {

using CP = ChordProcessor;

bool save(ChordProcessor& chord, const std::string& path)
{
    int length = 0;
    const uint8_t* bytes = chord.exportPatternMidi(0, length);
    return varnel::test::writeFileBytes(path, bytes, length);
}

void play(miditest::ChordRig& rig, chord::Layout layout, std::initializer_list<int> keys)
{
    rig.setEntry(CP::ChordModeParameter, 0, 3);
    rig.module().setParameter(CP::HumanizeDepth, 0.0f);
    rig.setEntry(CP::ChordLayout, int(layout), 8);
    for (int key : keys)
        rig.noteOn(key, 90);
    rig.process(256);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];

    miditest::ChordRig bass;
    bass.setPattern(0, miditest::chordPattern({{0.0f, 8, 100, 1.0f}}, 4.0f));
    play(bass, chord::Layout::ThreeNote, {48, 52, 55});
    if (!save(bass.chord(), folder + "/key8.mid"))
        return 1;

    miditest::ChordRig strums;
    strums.info().setTempo(100.0);
    strums.patch().streamInfoChanged(0x20, 0.0);
    strums.setPattern(0, miditest::chordPattern({{0.0f, 14, 100, 0.5f, 1}, {1.0f, 14, 80, 0.5f, 2}}, 2.0f));
    play(strums, chord::Layout::Brass, {48, 52, 55, 58});
    if (!save(strums.chord(), folder + "/strums.mid"))
        return 1;
    return 0;
}
