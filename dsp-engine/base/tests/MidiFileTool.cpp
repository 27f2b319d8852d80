// Writes the Standard MIDI Files that smf_check.py reads back with an
// independent parser: type0.mid (one track) and type1.mid (three tracks).
#include "K7Base/K7MidiFileWriter.h"

#include "TestSupport/WriteFile.h"

#include <cstdio>
#include <string>

namespace {

bool save(K7MidiFileWriter& w, const std::string& path)
{
    int size = 0;
    const uint8_t* bytes = w.finish(&size);
    return varnel::test::writeFileBytes(path, bytes, size);
}

// Four quarter notes C D E F, each held for half a beat.
void scale(K7MidiFileWriter& w, int channel)
{
    for (int i = 0; i < 4; ++i) {
        const int note = 60 + (i == 0 ? 0 : i == 1 ? 2 : i == 2 ? 4 : 5);
        w.addEvent(0x90 | channel, note, 100);
        w.advance(0.5);
        w.addEvent(0x80 | channel, note, 0);
        w.advance(0.5);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];

    K7MidiFileWriter pattern(4096);
    pattern.beginFile("Pattern", "written by the pattern sequencer", 96);
    pattern.addTempo(90.0, 3, 4);
    pattern.addEvent(0xC0, 5, 0);
    scale(pattern, 0);
    if (!save(pattern, folder + "/type0.mid"))
        return 1;

    K7MidiFileWriter clip(4000000);
    clip.beginFile("Tempo", "(c) test", 480);
    clip.addTempo(120.0, 4, 4);
    clip.beginTrack("Piano");
    scale(clip, 0);
    clip.beginTrack("Bass");
    clip.pendingTicks = 960; // starts two beats in
    clip.addEvent(0xB1, 7, 90);
    clip.addEvent(0xE1, 0, 64);
    scale(clip, 1);
    if (!save(clip, folder + "/type1.mid"))
        return 1;
    return 0;
}
