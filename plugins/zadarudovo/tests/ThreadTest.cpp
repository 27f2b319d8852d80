// The hand-overs between the GUI thread and the audio thread: the parameter
// inbox under a forced interleaving, and every DSP type with signal
// processing of its own played on an audio thread while the GUI thread
// writes its states (run under the thread sanitizer).
#include "ParameterInbox.h"

#include "vexaPluginTest/PluginRig.h"

#include "K7Engine/qelPluginInterfaces.h"
#include "StateMap/StateTranslator/MeterTranslator.h"
#include "StateMap/StateTranslator/NormalizedFloatTranslator.h"
#include "StateMap/StateTranslator/QvParamTranslator.h"
#include "StateMap/StateTranslator/StringListTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>
#include <vector>

namespace {

using varnel::test::PluginRig;

/// The inbox's pause point, once: the audio thread waits there while the
/// test's GUI thread posts.
struct InboxGate
{
    static std::promise<void>* reached;
    static std::shared_future<void> release;
    static std::atomic<bool> armed;

    static void hook(ParameterInboxPausePoint, const void*)
    {
        if (!armed.exchange(false))
            return;
        reached->set_value();
        release.wait();
    }
};
std::promise<void>* InboxGate::reached = nullptr;
std::shared_future<void> InboxGate::release;
std::atomic<bool> InboxGate::armed{false};

// The audio thread has taken the count of what was posted and not read the
// values yet when the GUI thread posts again: the new value arrives, in
// this take or in the next one, never lost.
TEST(ParameterInbox, AValuePostedWhileTheAudioThreadTakesArrivesByTheNextTake)
{
    const float initial[2] = {0.0f, 0.0f};
    ParameterInbox<2> inbox(initial);
    float values[2] = {-1.0f, -1.0f};
    ASSERT_TRUE(inbox.take(values)) << "the first take has the initial values";
    EXPECT_FALSE(inbox.take(values)) << "nothing posted since";

    inbox.post(0, 0.25f);
    std::promise<void> reached, release;
    InboxGate::reached = &reached;
    InboxGate::release = release.get_future().share();
    InboxGate::armed = true;
    ParameterInbox<2>::Pause::set(&InboxGate::hook);
    std::thread audio([&] {
        float taken[2];
        if (inbox.take(taken))
            values[0] = taken[0], values[1] = taken[1];
    });
    reached.get_future().wait();
    inbox.post(1, 0.75f);
    release.set_value();
    audio.join();
    ParameterInbox<2>::Pause::set(nullptr);
    EXPECT_EQ(values[0], 0.25f);

    // Seen now or at the next take.
    inbox.take(values);
    EXPECT_EQ(values[1], 0.75f);
    EXPECT_FALSE(inbox.take(values));
}

/// Writes a new value into every state of the DSP a user can change.
void changeEveryState(vexaDSP* dsp, StateMap* map, std::mt19937& rng)
{
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (const qel::refptr<Property>& p : dsp->states()) {
        Translator* t = p->translator();
        if (auto* parameter = qobject_cast<QvParamTranslator*>(t)) {
            parameter->setValue(unit(rng));
        } else if (auto* level = qobject_cast<NormalizedFloatTranslator*>(t)) {
            level->setValue(unit(rng), 0, 0);
        } else if (auto* onOff = qobject_cast<TwoStateTranslator*>(t)) {
            map->setPropertyState(p.get(), TwoStateTranslator::createInitialState(!onOff->state(), false, "Off", "On"));
        } else if (auto* list = qobject_cast<StringListTranslator*>(t)) {
            const int count = list->getQStringList().size();
            if (count > 0)
                list->setCurrentIdx(int(rng() % unsigned(count)));
        }
    }
}

class ZadarudovoThreads : public ::testing::TestWithParam<QString>
{
};

// The audio thread plays blocks (and hears tempo changes) without pause;
// the GUI thread meanwhile changes every state and runs the idle pass.
TEST_P(ZadarudovoThreads, StateWritesBesideAPlayingAudioThread)
{
    PluginRig rig(ZADARUDOVO_PLUGIN);
    ASSERT_TRUE(rig.loaded);
    qel::refptr<vexaDSP> dsp = rig.create(GetParam());
    ASSERT_TRUE(dsp);
    rig.info.setSignatureNumerator(4);
    rig.info.setSignatureDenominator(4);
    rig.info.setPlaying(true);
    constexpr int kFrames = 256;
    ASSERT_TRUE(rig.prepare(dsp.get(), 48000.0f, kFrames));

    std::atomic<bool> stop{false};
    std::atomic<int> blocks{0};
    std::thread audio([&] {
        std::vector<float> left(kFrames), right(kFrames);
        std::mt19937 noise(7);
        std::uniform_real_distribution<float> sample(-0.5f, 0.5f);
        while (!stop.load(std::memory_order_relaxed)) {
            for (int i = 0; i < kFrames; ++i)
                left[size_t(i)] = sample(noise), right[size_t(i)] = sample(noise);
            float* io[2] = {left.data(), right.data()};
            unsigned flags = 0;
            dsp->process(2, io, 2, io, kFrames, &flags, 0);
            if (blocks.fetch_add(1, std::memory_order_relaxed) % 16 == 0)
                dsp->streamInfoChanged(qelPlugin::TempoChanged, 0.0);
        }
    });
    std::mt19937 rng(3);
    for (int round = 0; round < 100; ++round) {
        changeEveryState(dsp.get(), rig.map.get(), rng);
        dsp->idle();
        std::this_thread::yield();
    }
    // At least a few blocks ran beside the writes.
    while (blocks.load(std::memory_order_relaxed) < 50)
        std::this_thread::yield();
    stop = true;
    audio.join();
    dsp->idle();
}

INSTANTIATE_TEST_SUITE_P(Table, ZadarudovoThreads,
                         ::testing::Values("Compressor", "Delay", "Distortion", "Equalizer", "Limiter", "Metronome",
                                           "Reverb"),
                         [](const ::testing::TestParamInfo<QString>& info) { return info.param.toStdString(); });

} // namespace
