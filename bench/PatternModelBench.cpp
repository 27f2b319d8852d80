// The pattern editors' work on the control thread, which must fit well
// inside its 40 ms tick: one undo push of a whole phrase pattern (32780
// bytes), one phrase randomisation and one chord randomisation (through
// their pattern models, as an editor calls them: undo snapshots, the
// variation history and the publishing to the player included), and one
// cell edit of each model. The phrase is 64 notes over four bars with
// chords, the chord pattern 32 steps; each randomisation runs at the three
// depth steps. The phrase randomiser alone also runs on the largest
// pattern, 1024 notes in sixteen-note chords.
//
// One line per case: median and worst milliseconds over the runs, and
// whether the worst stays under 10 ms.
//
//     PatternModelBench [--runs N]

#include "ChordTestRig.h"
#include "MidiTestRig.h"

#include "chord/ChordSeqModels.h"
#include "phrase/PolyPhraseSeq.h"
#include "phrase/PolyPhraseSeqModels.h"

#include "K7Base/k7Random.h"
#include "K7Midi/PatternRings.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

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
        const auto t0 = Clock::now();
        f(i);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%-44s median %8.4f ms  worst %8.4f ms  %s\n", name, ms[ms.size() / 2], ms.back(),
                ms.back() < 10.0 ? "under 10 ms" : "OVER 10 ms");
}

std::vector<uint8_t> phraseRow()
{
    auto p = std::make_unique<PhrasePattern>();
    p->count = 0;
    p->loopStart = 0.0f;
    p->loopEnd = 16.0f;
    const int melody[] = {0, 3, 7, 10, 12, 10, 7, 3};
    for (int bar = 0; bar < 4; ++bar) {
        for (int i = 0; i < 12; ++i) {
            PhraseEvent& e = p->events[p->count++];
            e.start = float(bar) * 4.0f + float(i) * 0.25f;
            e.length = 0.25f;
            e.pitch = 24 + melody[i % 8];
        }
        for (const int pitch : {12, 15, 19, 22}) {
            PhraseEvent& e = p->events[p->count++];
            e.start = float(bar) * 4.0f + 3.0f;
            e.length = 1.0f;
            e.pitch = pitch;
        }
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(p.get());
    return std::vector<uint8_t>(bytes, bytes + p->usedBytes());
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 200;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--runs") && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
    }

    {
        UndoSnapshotRing ring(30, int(sizeof(PhrasePattern)), &stepClock);
        auto p = std::make_unique<PhrasePattern>();
        measure("undo push, 32780 bytes", runs, [&](int i) {
            p->count = i % PhrasePattern::MaxEvents;
            ring.push(p.get(), i, 0, false);
        });
    }

    {
        miditest::MidiRig rig("PolyPhraseSeq");
        const std::vector<uint8_t> row = phraseRow();
        rig.module().setData(PolyPhraseSeq::FirstPatternRow, row.data(), int(row.size()));
        auto& model = rig.as<PolyPhraseSeq>()->patternModel();
        model.setUndoClock(&stepClock);
        for (const float depth : {0.1f, 0.5f, 0.9f}) {
            rig.module().setParameter(PolyPhraseSeq::RandDepth, depth);
            for (int o = 1; o < 5; ++o)
                rig.module().setParameter(PolyPhraseSeq::RandParamReorder + o, 1.0f);
            char name[64];
            std::snprintf(name, sizeof name, "phrase randomisation, depth %.1f", double(depth));
            measure(name, runs, [&](int i) {
                k7SeedRandom(uint32_t(i + 1));
                model.randomize();
            });
            model.endVariationSession();
            rig.module().setData(PolyPhraseSeq::FirstPatternRow, row.data(), int(row.size()));
        }
        // The largest pattern: 1024 notes, sixteen to a sixteenth.
        auto full = std::make_unique<PhrasePattern>();
        full->count = 0;
        full->loopStart = 0.0f;
        full->loopEnd = 16.0f;
        for (int i = 0; i < PhrasePattern::MaxEvents; ++i) {
            PhraseEvent& e = full->events[full->count++];
            e.start = float(i / 16) * 0.25f;
            e.length = 0.25f;
            e.pitch = 20 + (i % 16) * 3;
        }
        rig.module().setData(PolyPhraseSeq::FirstPatternRow + 1, full.get(), full->usedBytes());
        rig.module().setParameter(PolyPhraseSeq::RandDepth, 0.9f);
        measure("phrase randomisation, 1024 notes", std::max(1, runs / 20), [&](int i) {
            *full = rig.as<PolyPhraseSeq>()->bank().pattern(1);
            k7SeedRandom(uint32_t(i + 1));
            rig.as<PolyPhraseSeq>()->randomizePattern(*full);
        });
        measure("phrase cell edit (set length)", runs,
                [&](int i) { model.setCellLength(0, i % model.cellCount(0), 0.25f + 0.01f * float(i % 10)); });
    }

    {
        miditest::ChordRig rig;
        std::vector<miditest::TestStep> steps;
        for (int i = 0; i < 32; ++i)
            steps.push_back({float(i) * 0.5f, (i % 4 == 0) ? 8 : (i % 4 == 1) ? 10 : (i % 4 == 2) ? 12 : 14, 100, 0.4f});
        rig.setPattern(0, miditest::chordPattern(steps, 16.0f));
        auto& model = rig.chord().patternModel();
        model.setUndoClock(&stepClock);
        rig.module().setParameter(ChordProcessor::RandParamVelo, 1.0f);
        rig.module().setParameter(ChordProcessor::RandParamType, 1.0f);
        for (const float depth : {0.1f, 0.5f, 0.9f}) {
            rig.module().setParameter(ChordProcessor::RandDepth, depth);
            char name[64];
            std::snprintf(name, sizeof name, "chord randomisation, depth %.1f", double(depth));
            measure(name, runs, [&](int i) {
                k7SeedRandom(uint32_t(i + 1));
                model.randomize();
            });
        }
        measure("chord cell edit (set length)", runs,
                [&](int i) { model.setCellLength(0, i % std::max(1, model.cellCount(0)), 0.25f); });
    }
    return 0;
}
