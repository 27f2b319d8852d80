// A device's values, notes, system-exclusive messages and buttons reach its
// personality in the order played while the personality has not answered
// the values before: the host is held stopped (its answers held with it)
// while the device plays, batch by batch, the GUI thread catching up
// between two batches, so a value waits for the host's answer when what
// follows it comes. The order is read from the personality itself.
#include "HearingRig.h"
#include "TactilinkRig.h"

#include "TestSupport/EventWait.h"
#include "TestSupport/SignalProcess.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

namespace heldanswerordertest {

using namespace tactilinkTest;
using Batch = std::vector<Bytes>;

/// The host of `controller` stopped until release() or the end of the
/// scope: what was sent to it waits unanswered.
class HeldHost
{
public:
    explicit HeldHost(TactilinkScriptedController& controller) : m_pid(controller.link()->processId())
    {
        m_held = varnel::test::signalProcess(m_pid, SIGSTOP);
    }
    ~HeldHost() { release(); }
    bool isHeld() const { return m_held; }
    void release()
    {
        if (m_held)
            varnel::test::signalProcess(m_pid, SIGCONT);
        m_held = false;
    }

private:
    const qint64 m_pid;
    bool m_held = false;
};

Bytes knob(int value)
{
    return {0xB0, 20, uint8_t(value)};
}

// Each row: batches played while the host is held (its first value sent and
// unanswered when the second batch comes), then the host let go.
TEST(HeldAnswerOrder, ThePersonalityHearsTheDeviceInTheOrderPlayedWhileAValueIsUnanswered)
{
    const Bytes note60{0x90, 60, 100}, note62{0x90, 62, 100};
    struct Case
    {
        const char* what;
        std::vector<Batch> batches;
        Log heard;
    };
    const Case cases[] = {
        {"a note after a held value", {{knob(5)}, {knob(6), note60}}, {"knob 5", "knob 6", "note 60"}},
        {"a system-exclusive message after a held value",
         {{knob(5)}, {knob(6), {0xF0, 1, 2, 0xF7}}},
         {"knob 5", "knob 6", "sysex"}},
        {"the play button after a held value", {{knob(5)}, {knob(6), {0xB0, 51, 127}}}, {"knob 5", "knob 6", "play"}},
        {"a navigation button after a held value",
         {{knob(5)}, {knob(6), {0xB0, 40, 127}}},
         {"knob 5", "knob 6", "left"}},
        {"a note after a held button value",
         {{{0xB0, 22, 127}}, {{0xB0, 22, 0}, note60}},
         {"button 127", "button 0", "note 60"}},
        {"an encoder held around a note",
         {{{0xB0, 21, 1}}, {{0xB0, 21, 1}, {0xB0, 21, 1}, note60, {0xB0, 21, 127}}},
         {"encoder 1", "encoder 2", "note 60", "encoder 127"}},
        {"a held value, a note, a value", {{knob(5)}, {knob(6), note60, knob(7)}},
         {"knob 5", "knob 6", "note 60", "knob 7"}},
        // The second note follows the first's generation with nothing
        // written since: the value after it must not join the held ones.
        {"a note, then a note and a value, a value unanswered throughout",
         {{knob(5)}, {note60}, {note62, knob(7)}},
         {"knob 5", "note 60", "note 62", "knob 7"}},
        {"a held value and a note, then a note and a value",
         {{knob(5)}, {knob(6), note60}, {note62, knob(7)}},
         {"knob 5", "knob 6", "note 60", "note 62", "knob 7"}},
        // Values alone still wait for the answer and coalesce meanwhile.
        {"values only", {{knob(5)}, {knob(6), knob(9), knob(20)}}, {"knob 5", "knob 6", "knob 20"}},
    };
    for (const Case& c : cases) {
        HearingRig rig;
        ASSERT_TRUE(rig.controller) << c.what;
        {
            HeldHost held(*rig.controller);
            ASSERT_TRUE(held.isHeld()) << c.what;
            for (const Batch& batch : c.batches)
                rig.play(batch);
            EXPECT_TRUE(rig.heard().empty()) << c.what << ": the host answered while held";
        }
        EXPECT_TRUE(varnel::test::processEventsUntil([&] { return rig.heard().size() >= c.heard.size(); }, 10000))
            << c.what;
        EXPECT_TRUE(settle(rig.controller.get())) << c.what;
        EXPECT_EQ(rig.heard(), c.heard) << c.what;
        EXPECT_FALSE(rig.controller->isPersonalityStopped()) << c.what;
    }
}

} // namespace heldanswerordertest
