// The piano-roll editor's work on the control thread, which must fit well
// inside its 40 ms tick: a phrase set and its 98,332-byte view rebuilt (as
// idle does after every edit), one note value set with its undo snapshot
// and view, the randomisation with the phrase regenerated at each depth
// step (undo snapshot, randomisation history and view included), and a
// 64-note phrase exported as a MIDI file with its records and imported
// back. The phrase is 64 sixteenths over four bars.
//
// Times are the thread's CPU time (CLOCK_THREAD_CPUTIME_ID), so other load
// on the machine does not count; pin the run to one core for steady
// figures:
//
//     taskset -c 2 build/bin/PianoRollBench [--runs N]
//
// One line per case: median and worst milliseconds over the runs, and
// whether the worst stays under 10 ms.

#include "MidiTestRig.h"

#include "pianoroll/MonoPianoRoll.h"

#include "K7Base/k7Random.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

using PR = MonoPianoRoll;

double threadMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) * 1e-6;
}

double stepClock()
{
    static double now = 0.0;
    return now += 10.0;
}

template <class F>
void measure(const char* name, int runs, F&& f)
{
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        const double t0 = threadMs();
        f(i);
        ms.push_back(threadMs() - t0);
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%-52s median %8.4f ms  worst %8.4f ms  %s\n", name, ms[ms.size() / 2], ms.back(),
                ms.back() < 10.0 ? "under 10 ms" : "OVER 10 ms");
}

pianoroll::PianoRollPhrase fullPhrase()
{
    pianoroll::PianoRollPhrase p;
    p.end = 16.0f;
    const int melody[] = {0, 3, 7, 10, 12, 10, 7, 3};
    for (int i = 0; i < pianoroll::MaxNotes; ++i) {
        pianoroll::PianoRollNote& n = p.notes[p.count++];
        n.start = 0.25f * float(i);
        n.length = 0.25f;
        n.pitch = 12 + melody[i % 8];
        n.velocity = 0.5f + 0.005f * float(i);
        n.pan = float(i % 5) * 0.25f - 0.5f;
    }
    return p;
}

bool command(qvDSP& m, int32_t c, int32_t index = 0, int32_t value = 0)
{
    const int32_t record[5] = {c, index, value, 0, 0};
    return m.setData(PR::EditCommandData, record, int(sizeof record));
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 200;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--runs") == 0)
            runs = std::max(1, std::atoi(argv[i + 1]));

    miditest::MidiRig rig("MonoPianoRoll");
    auto& roll = static_cast<PR&>(rig.module());
    roll.setUndoClock(&stepClock);
    const pianoroll::PianoRollPhrase phrase = fullPhrase();
    const auto reset = [&] { roll.setData(PR::FirstPhraseRow, &phrase, phrase.usedBytes()); };
    reset();
    roll.idle();

    measure("phrase set + view rebuilt (98,332 bytes)", runs, [&](int) {
        reset();
        roll.idle();
    });
    measure("note value command + undo snapshot + view", runs, [&](int i) {
        command(roll, 6, i % 64, 20 + i % 80);
        roll.idle();
    });
    const struct
    {
        const char* name;
        float depth;
    } depths[] = {{"randomise, phrase regenerated, depth 0.1", 0.2f},
                  {"randomise, phrase regenerated, depth 0.5", 0.5f},
                  {"randomise, phrase regenerated, depth 1.0 + values", 1.0f}};
    for (const auto& d : depths) {
        reset();
        roll.setParameter(PR::VeldoDepth, d.depth);
        const float values = d.depth >= 1.0f ? 1.0f : 0.0f;
        for (int p : {int(PR::VeldoLevel), int(PR::VeldoCutoff), int(PR::VeldoDecay), int(PR::VeldoPan),
                      int(PR::VeldoGlide)})
            roll.setParameter(p, values);
        k7SeedRandom(17);
        measure(d.name, runs, [&](int) {
            command(roll, 18);
            roll.idle();
        });
    }

    reset();
    rig.run(256, 256);
    std::vector<uint8_t> file;
    std::vector<uint8_t> records;
    measure("export: file (getData 85) + records (71)", runs, [&](int) {
        int length = 0;
        const auto* image = static_cast<const uint8_t*>(roll.getData(PR::ExportMidiData, length));
        file.assign(image, image + length);
        const auto* r = static_cast<const uint8_t*>(roll.getData(PR::ExportRecordsData, length));
        records.assign(r, r + length);
    });
    measure("import of the 64-note file with its records + view", runs, [&](int) {
        roll.setData(PR::ExportRecordsData, records.data(), int(records.size()));
        roll.setData(PR::ImportImageData, file.data(), int(file.size()));
        roll.idle();
    });
    return 0;
}
