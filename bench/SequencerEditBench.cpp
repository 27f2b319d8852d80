// The editor work of the mono step and slice sequencers, on the thread
// that edits (each must stay well inside a 40 ms user-interface tick):
// - the mono step editor's drawing list: a press and release that toggles
//   a step and rebuilds the 1200-entry list, with four full note lanes and
//   four full automation lanes shown in turn;
// - the slice sequencer's V.E.L.D.O randomisation at depth 1 with every
//   value on, over a 16-beat variation of 64 steps, through all ten
//   recipes (the timing ones with their retries);
// - the slice sequencer's MIDI export of that variation and its import.
//
//     SequencerEditBench [--rounds N]

#include "MidiTestRig.h"

#include "slice/SlicePattern.h"
#include "slice/SliceSequencer.h"
#include "step/MonoStepEditor.h"
#include "step/MonoStepPattern.h"
#include "step/MonoStepSequencer.h"

#include "K7Base/k7Random.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void report(const char* what, double seconds, int rounds)
{
    std::printf("%-52s %10.1f us each (%d rounds)\n", what, seconds / rounds * 1e6, rounds);
}

void benchMonoDrawList(int rounds)
{
    miditest::MidiRig rig("MonoStepSequencer");
    step::MonoStepPattern p;
    for (int l = 0; l < step::MonoStepPattern::Lanes; ++l) {
        p.lanes[l].active = 1;
        for (step::MonoStep& s : p.lanes[l].steps) {
            s.flags = step::MonoStep::On;
            s.value = -0.37f;
            s.pitch = -13;
        }
    }
    rig.module().setData(MonoStepSequencer::FirstPatternRow, &p, int(sizeof p));
    const double start = now();
    for (int i = 0; i < rounds; ++i) {
        // Lanes 0..3 (notes) and 4..7 (automation) in turn.
        rig.as<MonoStepSequencer>()->setParameter(MonoStepSequencer::ViewLane, (i & 1) ? 1.0f : 0.0f);
        const int32_t press[4] = {step::MonoStepEditor::Press, 60, 30, 0};
        const int32_t release[4] = {step::MonoStepEditor::Release, 60, 30, 0};
        rig.module().setData(MonoStepSequencer::EditData, press, int(sizeof press));
        rig.module().setData(MonoStepSequencer::EditData, release, int(sizeof release));
    }
    // Two rebuilds a round: the view change and the toggle.
    report("MonoStepSequencer toggle + view change (2 rebuilds)", now() - start, rounds);
}

void benchSlice(int rounds)
{
    miditest::MidiRig rig("SliceSequencer");
    auto* module = rig.as<SliceSequencer>();
    slice::SliceSeqPattern p;
    p.count = 64;
    p.loopEnd = 16.0f;
    for (int i = 0; i < 64; ++i) {
        p.steps[i].start = 0.25f * float(i);
        p.steps[i].slice = i;
    }
    module->setPattern(0, p);
    module->setParameter(SliceSequencer::RandParamDepth, 1.0f);
    for (int v = SliceSequencer::RandParamLev; v <= SliceSequencer::RandParamRev; ++v)
        module->setParameter(v, 1.0f);
    k7SeedRandom(1);
    double start = now();
    for (int i = 0; i < rounds; ++i)
        module->setData(SliceSequencer::RandomiseData, nullptr, 0);
    report("SliceSequencer V.E.L.D.O 64 steps, depth 1", now() - start, rounds);

    module->setPattern(0, p);
    start = now();
    std::vector<uint8_t> file;
    for (int i = 0; i < rounds; ++i) {
        int length = 0;
        const auto* image = static_cast<const uint8_t*>(module->getData(SliceSequencer::ExportData, length));
        file.assign(image, image + length);
        module->setData(SliceSequencer::MidiImportData, file.data(), int(file.size()));
    }
    report("SliceSequencer MIDI export + import, 64 steps", now() - start, rounds);
}

} // namespace

int main(int argc, char** argv)
{
    int rounds = 1000;
    for (int i = 1; i < argc; ++i)
        if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
    miditest::registerTestModules();
    benchMonoDrawList(rounds);
    benchSlice(rounds);
    return 0;
}
