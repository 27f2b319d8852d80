// The arranger's boxes never go round: a ParentID written that would put a
// group's box inside a box it holds, or into a plain clip's box, leaves the
// box where it is with a warning naming the clip, both as the clip's box
// hears its ParentID and as the model mirrors the clip list. (A box inside
// itself is a loop Qt's item tree follows for good, and the window with it:
// each step runs under a limit that ends the test program, naming the
// test, should it not end.)

#include "RealArrangerRig.h"

#include "TestSupport/Gate.h"
#include "TestSupport/MessageCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace arrangerparentstest {

using scenetest::RealArranger;

/// Ends the test program, naming the test and the step, when the step it
/// watches (its life) has not ended within the limit: a step that never
/// returns fails by name rather than holding the program until ctest ends
/// it. The limit is far beyond what the step takes on a loaded machine.
class StepLimit
{
public:
    explicit StepLimit(std::string step)
        : m_step(std::move(step)), m_test(testName()), m_watch([this] { watch(); })
    {
    }
    ~StepLimit()
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_ended = true;
        }
        m_changed.notify_all();
        m_watch.join();
    }
    StepLimit(const StepLimit&) = delete;
    StepLimit& operator=(const StepLimit&) = delete;

private:
    static std::string testName()
    {
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        return info ? std::string(info->test_suite_name()) + "." + info->name() : std::string("a test");
    }
    void watch()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_changed.wait_for(lock, varnel::test::kHandOverLimit, [this] { return m_ended; }))
            return;
        std::fprintf(stderr, "\n%s FAILED: %s did not end within %lld s; the test program is ended\n", m_test.c_str(),
                     m_step.c_str(), static_cast<long long>(varnel::test::kHandOverLimit.count()));
        std::fflush(stderr);
        std::_Exit(1);
    }

    const std::string m_step;
    const std::string m_test;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_ended = false;
    std::thread m_watch;
};

/// How many boxes lie above `box`, counted up to `most`.
int depthOf(const QGraphicsItem* box, int most)
{
    int depth = 0;
    for (const QGraphicsItem* above = box->parentItem(); above && depth < most; above = above->parentItem())
        ++depth;
    return depth;
}

TEST(ArrangerParents, AParentIdThatWouldPutABoxInsideItselfOrIntoAPlainClipLeavesTheBoxWhereItIs)
{
    struct Row
    {
        const char* name;
        /// Whose ParentID names whom: 0 the song clip, 1 its group, 2 the
        /// group's clip, 3 a clip beside the song clip.
        int clip;
        int named;
    };
    const Row rows[] = {
        {"the song clip into the group it holds", 0, 1},
        {"the song clip into the clip of its group", 0, 2},
        {"the group into its own clip", 1, 2},
        {"the group's clip into the clip beside the song clip", 2, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RealArranger a;
        const QString song = a.make("SongClip", 0, 0, 4);
        const QString group = a.make("MultiClip", 0, 0, 4, song);
        const QString clip = a.make("DSPClip", 0, 0, 4, group);
        const QString beside = a.make("DSPClip", 8, 0, 4);
        const QString all[] = {song, group, clip, beside};
        RealSceneClipItem* boxes[] = {a.item(all[0]), a.item(all[1]), a.item(all[2]), a.item(all[3])};
        ASSERT_TRUE(boxes[0] && boxes[1] && boxes[2] && boxes[3]);
        ASSERT_EQ(boxes[2]->parentItem(), boxes[1]);
        ASSERT_EQ(boxes[1]->parentItem(), boxes[0]);
        ASSERT_EQ(boxes[3]->parentItem(), nullptr);
        QGraphicsItem* const before = boxes[row.clip]->parentItem();

        varnel::test::MessageCapture log;
        {
            const StepLimit limit(std::string("the box hearing its ParentID (") + row.name + ")");
            controllers::setText(a.clipState(all[row.clip], "ParentID"), all[row.named]);
        }
        {
            // A clip more: the model mirrors the whole list again.
            const StepLimit limit(std::string("the model mirroring the clip list (") + row.name + ")");
            a.make("DSPClip", 16, 0, 4);
        }
        EXPECT_EQ(boxes[row.clip]->parentItem(), before);
        for (RealSceneClipItem* box : boxes)
            EXPECT_LT(depthOf(box, 8), 8) << "the boxes go round";
        EXPECT_EQ(boxes[2]->parentItem(), boxes[1]);
        EXPECT_EQ(boxes[3]->parentItem(), nullptr);
        EXPECT_TRUE(log.saw(all[row.clip] + " names " + all[row.named]))
            << log.warnings().join('\n').toStdString();
        EXPECT_TRUE(log.saw("its box stays where it is")) << log.warnings().join('\n').toStdString();
    }
}

} // namespace arrangerparentstest
