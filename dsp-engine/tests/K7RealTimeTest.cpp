// The audio-thread paths allocate nothing: the LFOs, the modulation rows,
// the send/output stage and the observer chain. Allocations are counted on
// the processing thread only (malloc, realloc and every operator new; see
// TestSupport/AllocationCounter.h).

#include "K7Engine/K7ModMatrix.h"
#include "K7Engine/K7Modulator.h"
#include "K7Engine/K7ObserverChain.h"
#include "K7Engine/K7SendAndOutput.h"
#include "K7Engine/K7StreamManager.h"
#include "K7Engine/qvStreamInfo.h"

#include "K7ModuleFixtures.h"

#include "TestSupport/AllocationCounter.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using varnel::test::CountAllocations;

TEST(RealTime, TheAllocationCounterSeesEveryKind)
{
    ASSERT_EQ(varnel::test::uncountedAllocationKinds(), "")
        << "counted by " << varnel::test::allocationCounterMethod();
}

using namespace k7test;

TEST(RealTime, AudioThreadPathsAllocateNothing)
{
    constexpr int block = 64;
    qvStreamInfo info;
    ModulatorParams lfo;
    lfo.prepare(44100.0f / 32.0f, &info);
    lfo.setParameter(ModulatorParams::Sync, 1.0f);
    lfo.setParameter(ModulatorParams::RandomRate, 0.5f);
    lfo.setParameter(ModulatorParams::RandomDepth, 0.5f);

    K7StreamManager streams;
    streams.prepare(block, 2, 0);
    std::vector<float> device[2] = {std::vector<float>(block), std::vector<float>(block)};
    float* devicePointers[2] = {device[0].data(), device[1].data()};
    std::vector<float> input(block, 0.5f);
    float* in[2] = {input.data(), input.data()};
    K7SendAndOutput stage;
    stage.setParameter(K7SendAndOutput::OutputBus, 1.0f / 32.0f);
    stage.setParameter(K7SendAndOutput::Send1On, 1.0f);
    stage.setParameter(K7SendAndOutput::Send1On + 2, 0.7f);
    stage.prepare(&streams, 1.0f / 1024.0f, nullptr);

    TestModule module;
    RecordingObserver target; // a main-thread observer: the chain keeps its notices
    qvDSPProxy proxy(&module, &target);

    long allocations = -1;
    std::thread audio([&] {
        K7Modulator voice;
        float s = 0.3f, t = 1.0f;
        std::vector<K7ModRow> rows;
        for (int via = K7ModMatrix::Switch; via < K7ModMatrix::ViaCount; ++via) {
            for (K7ModForm form : {K7ModForm::Additive, K7ModForm::Scaling}) {
                K7ModRow row;
                row.evaluator = k7ModRowEvaluator(via, form);
                row.s = &s;
                row.v = &s;
                row.t = &t;
                row.k = 0.1f;
                row.g = 0.5f;
                rows.push_back(row);
            }
        }
        CountAllocations counted;
        voice.start(&lfo, true);
        for (int b = 0; b < 200; ++b) {
            lfo.advance(block, b * 0.05);
            voice.update();
            for (int tick = 0; tick < block / 32; ++tick)
                voice.tick(1.1f);
            for (K7ModRow& row : rows)
                row.evaluate();
            stage.setParameter(K7SendAndOutput::Level, float(b % 7) / 7.0f);
            streams.beginBlock(devicePointers, block, 0);
            stage.process(in, block, 0, 2, nullptr);
            module.setParameter(b % 5, float(b % 10) / 10.0f);
            module.raise(qvObserver::ParameterChanged, b % 5);
            module.raise(qvObserver::ModuleEvent, kInfo);
        }
        voice.release();
        allocations = counted.count();
    });
    audio.join();
    EXPECT_EQ(allocations, 0);
    EXPECT_TRUE(target.notices().empty());
    module.idle();
    EXPECT_FALSE(target.notices().empty());
}
