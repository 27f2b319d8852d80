// The step and piano-roll editors' control-thread work against the view's
// 40 ms tick, each case through the module's data messages as a view sends
// them:
// - the step-grid display list of a full pattern (every step of every lane
//   on, odd steps shown), and the selection list of 400 rectangles;
// - one pointer move of a value drag over every selected step (the edit,
//   its undo snapshot and the publishing of the pattern);
// - one rhythm randomisation of a full pattern at each depth, retries
//   included, and the same through the module (history and publishing).
// (The piano roll's 98,332-byte view rebuild is measured by PianoRollBench.)
// Times are the calling thread's CPU time. One line per case: median and
// worst milliseconds, and whether the worst stays under 10 ms.
//
// Run pinned to one core:  taskset -c 2 build/bin/StepEditorBench [--runs N]

#include "MidiTestRig.h"

#include "step/PolyStepSequencer.h"
#include "step/StepGridEditor.h"
#include "step/StepPattern.h"
#include "step/StepRandomiser.h"

#include "K7Base/k7Random.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using PS = PolyStepSequencer;
using step::StepLane;
using step::StepRecord;
using step::StepSeqPattern;

double cpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) * 1e-6;
}

bool g_over = false;

template <class F>
void measure(const char* name, int runs, F&& f)
{
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        const double t0 = cpuMs();
        f(i);
        ms.push_back(cpuMs() - t0);
    }
    std::sort(ms.begin(), ms.end());
    g_over = g_over || ms.back() >= 10.0;
    std::printf("%-52s median %8.4f ms  worst %8.4f ms  %s\n", name, ms[ms.size() / 2], ms.back(),
                ms.back() < 10.0 ? "under 10 ms" : "OVER 10 ms");
}

StepSeqPattern fullPattern()
{
    StepSeqPattern p;
    for (StepLane& l : p.lanes) {
        l.oddSteps = 1;
        for (int s = 0; s < StepLane::Steps; ++s) {
            l.steps[s].flags = StepRecord::On;
            l.steps[s].velocity = 20 + (s * 37) % 100;
        }
    }
    p.setLoop(0.0f, 16.0f);
    p.refresh();
    return p;
}

void command(qvDSP& m, int c, int a = 0, int b = 0)
{
    const int32_t message[4] = {c, a, b, 0};
    m.setData(PS::EditCommandData, message, int(sizeof message));
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 200;
    for (int i = 1; i < argc; ++i)
        if (!std::strcmp(argv[i], "--runs") && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));

    miditest::MidiRig rig("PolyStepSequencer");
    qvDSP& m = rig.module();
    PS& seq = *rig.as<PS>();
    seq.setPattern(0, fullPattern());
    rig.module().setParameter(PS::FirstLoopEnd, 1.0f);
    int n = 0;
    measure("step grid display list (full pattern)", runs, [&](int) { m.getData(PS::GridListData, n); });

    // 400 rectangles: every unit column of lanes 0..11 in runs.
    command(m, step::StepGridEditor::SelectAll);
    command(m, step::StepGridEditor::RhythmFirst + 3);
    command(m, step::StepGridEditor::Add);
    measure("selection display list (384 rectangles)", runs, [&](int) { m.getData(PS::SelectionListData, n); });

    command(m, step::StepGridEditor::SelectAll);
    command(m, step::StepGridEditor::Press, 8, 12);
    measure("value drag over every step (edit, undo, publish)", runs,
            [&](int i) { command(m, step::StepGridEditor::MoveY, 0, 12 + (i % 40)); });
    command(m, step::StepGridEditor::Release);
    rig.process(256);

    // Sparse lanes (two on steps) retry until two remain.
    StepSeqPattern sparse;
    for (int l = 0; l < StepSeqPattern::Lanes; ++l) {
        sparse.lanes[l].steps[2 * l] = StepRecord{StepRecord::On, 60};
        sparse.lanes[l].steps[2 * l + 34] = StepRecord{StepRecord::On, 30};
    }
    sparse.setLoop(0.0f, 16.0f);
    sparse.refresh();
    // Loops of two steps, both on: the library's odd steps are off, so
    // most attempts fall short and retry (at most 100 a lane).
    StepSeqPattern tight;
    for (StepLane& l : tight.lanes) {
        l.steps[0] = StepRecord{StepRecord::On, 100};
        l.steps[1] = StepRecord{StepRecord::On, 100};
    }
    tight.setLoop(0.0f, 0.25f);
    tight.refresh();
    const StepSeqPattern cases[3] = {fullPattern(), sparse, tight};
    const char* const caseNames[3] = {"full pattern", "two steps a lane", "two-step loops"};
    for (int c = 0; c < 3; ++c)
    for (const float depth : {0.03f, 0.6f}) {
        char name[96];
        std::snprintf(name, sizeof name, "rhythm randomiser, depth %.2f (%s)", double(depth), caseNames[c]);
        const StepSeqPattern& base = cases[c];
        k7SeedRandom(11);
        int attempts = 0;
        measure(name, runs, [&](int) {
            StepSeqPattern p = base;
            attempts += step::randomiseRhythm(p, depth, true);
        });
        std::printf("    %.2f attempts a lane on average\n", double(attempts) / (runs * 12.0));
    }
    command(m, step::StepGridEditor::ClearSelection);
    for (const float mode : {0.0f, 1.0f}) {
        m.setParameter(PS::RandomMode, mode);
        measure(mode > 0.5f ? "randomise through the module, deep" : "randomise through the module, shallow", runs,
                [&](int) { m.setData(PS::RandomiseData, nullptr, 0); });
        rig.process(256);
    }

    return g_over ? 1 : 0;
}
