// Items the audio thread lets go of are released by the control thread's
// idle pass. The hand-over is forced to the two moments that matter: before
// an idle pass, and inside one, after it took the pending releases and
// before it ages the shared list (the manager's pause point). The audio
// thread reads the sample until it lets go; the item must outlive every
// read, the pass that missed the hand-over must leave it alone, and it must
// still be unloaded on its fifth aging pass. Runs under both sanitizers.
#include "ContentTestSupport.h"

#include "K7Samples/Sample.h"

#include "TestSupport/JoinedThread.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/WorkerFailures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace contenttest;

namespace contentHandOverTest {

enum class Step { Playing, LetGo, HandedOver };

/// The audio thread's side: plays the list's front sample until asked to let
/// go, then hands it over towards the manager.
void playThenLetGo(K7ContentList* list, content* manager, std::atomic<Step>* step,
                   varnel::test::WorkerFailures* failures)
{
    long reads = 0;
    auto play = [&] {
        auto* sample = static_cast<Sample*>(list->front());
        if (!VARNEL_WORKER_CHECK(*failures, sample && sample->frames == 64))
            return;
        const auto* samples = reinterpret_cast<const int16_t*>(sample->data);
        VARNEL_WORKER_CHECK(*failures, samples[63] == 63);
        ++reads;
    };
    while (step->load(std::memory_order_acquire) == Step::Playing) {
        play();
        std::this_thread::yield();
    }
    play(); // the last block before letting go
    list->popFront(manager);
    step->store(Step::HandedOver, std::memory_order_release);
    VARNEL_WORKER_CHECK(*failures, reads > 0);
}

void letGoAndWait(std::atomic<Step>* step)
{
    step->store(Step::LetGo, std::memory_order_release);
    while (step->load(std::memory_order_acquire) != Step::HandedOver)
        std::this_thread::yield();
}

struct Interleaving
{
    const char* name;
    bool insideIdlePass;
    /// The idle pass that unloads the item.
    int unloadPass;
};

TEST(ContentHandOver, AudioThreadReleasesAreCarriedOutAtIdle)
{
    varnel::test::TempDir dir;
    ScopedTestPaths paths;
    const std::string wav = writeWav(dir.filePath("a.wav"), 64);
    const Interleaving rows[] = {
        {"before an idle pass", false, 5},
        {"inside an idle pass, after the drain", true, 6},
    };
    for (const Interleaving& row : rows) {
        SCOPED_TRACE(row.name);
        RecordingListener listener; // outlives the manager, which tells it of its end
        content manager;
        manager.setListener(&listener);
        K7ContentList list;
        K7ContentItem* item = manager.load(wav.c_str(), true, false);
        ASSERT_NE(item, nullptr);
        list.append(item); // the module's one use

        std::atomic<Step> step{Step::Playing};
        varnel::test::WorkerFailures failures;
        std::thread audio(playThenLetGo, &list, &manager, &step, &failures);
        if (row.insideIdlePass) {
            bool letGo = false;
            manager.pausePoints().set([&step, letGo](content::PausePoint) mutable {
                if (!letGo)
                    letGoAndWait(&step);
                letGo = true;
            });
        } else {
            letGoAndWait(&step);
        }

        int unloadedAt = 0;
        for (int pass = 1; pass <= 8 && !unloadedAt; ++pass) {
            manager.idle();
            if (pass == 1) {
                audio.join();
                failures.report();
                if (row.insideIdlePass) {
                    // Handed over after the drain: still one use, waiting.
                    EXPECT_EQ(item->uses(), 1);
                    EXPECT_TRUE(manager.hasPending());
                } else {
                    EXPECT_EQ(item->uses(), -1);
                    EXPECT_FALSE(manager.hasPending());
                }
            }
            if (listener.events.back().event == K7ContentEvent::Unloaded)
                unloadedAt = pass;
        }
        EXPECT_EQ(unloadedAt, row.unloadPass);
        EXPECT_EQ(manager.sharedItems(), nullptr);
        EXPECT_TRUE(list.isEmpty());
    }
}

// Many items handed over while the control thread loads and runs idle
// passes: every use the audio thread gives back is released exactly once,
// on the control thread, and all of them are unloaded in the end.
TEST(ContentHandOver, ManyHandOversWhileIdleRuns)
{
    constexpr int kFiles = 8;
    constexpr int kRounds = 200;
    varnel::test::TempDir dir;
    ScopedTestPaths paths;
    std::vector<std::string> files;
    for (int i = 0; i < kFiles; ++i)
        files.push_back(writeWav(dir.filePath(QString("f%1.wav").arg(i)), 64));
    content manager;
    K7ContentList list;
    std::atomic<int> appended{0};
    std::atomic<bool> done{false};
    varnel::test::WorkerFailures failures;

    varnel::test::JoinedThread audio([&] { done.store(true, std::memory_order_release); }, [&] {
        int popped = 0;
        while (!done.load(std::memory_order_acquire) || popped < appended.load(std::memory_order_acquire)) {
            auto* sample = static_cast<Sample*>(list.front());
            if (!sample) {
                std::this_thread::yield();
                continue;
            }
            VARNEL_WORKER_CHECK(failures, reinterpret_cast<const int16_t*>(sample->data)[63] == 63);
            list.popFront(&manager);
            ++popped;
        }
    });
    for (int round = 0; round < kRounds; ++round) {
        K7ContentItem* item = manager.load(files[size_t(round % kFiles)].c_str(), true, false);
        ASSERT_NE(item, nullptr);
        list.append(item);
        appended.fetch_add(1, std::memory_order_release);
        if (round % 3 == 0)
            manager.idle();
    }
    done.store(true, std::memory_order_release);
    audio.join();
    failures.report();
    for (int pass = 0; pass < 8; ++pass)
        manager.idle();
    EXPECT_EQ(manager.sharedItems(), nullptr);
    EXPECT_EQ(manager.totalBytes(), 0);
}

} // namespace contentHandOverTest
