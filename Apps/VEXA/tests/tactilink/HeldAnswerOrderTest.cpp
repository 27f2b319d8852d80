// A device's values, notes, system-exclusive messages and buttons reach its
// personality in the order played while the personality has not answered
// the values before: the host is held stopped (its answers held with it)
// while the device plays, batch by batch, the GUI thread catching up
// between two batches, so a value waits for the host's answer when what
// follows it comes. The order is read from the personality itself.
#include "TactilinkRig.h"

#include "TestSupport/EventWait.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

namespace heldanswerordertest {

using namespace tactilinkTest;
using Log = std::vector<std::string>;
using Batch = std::vector<Bytes>;

/// The host of `controller` stopped until release() or the end of the
/// scope: what was sent to it waits unanswered.
class HeldHost
{
public:
    explicit HeldHost(TactilinkScriptedController& controller) : m_pid(pid_t(controller.link()->processId()))
    {
        m_held = m_pid > 0 && ::kill(m_pid, SIGSTOP) == 0;
    }
    ~HeldHost() { release(); }
    bool isHeld() const { return m_held; }
    void release()
    {
        if (m_held)
            ::kill(m_pid, SIGCONT);
        m_held = false;
    }

private:
    const pid_t m_pid;
    bool m_held = false;
};

/// A scripted controller for "Keys 49" whose personality notes what it
/// hears: notes, system-exclusive messages, a knob (20), an encoder (21), a
/// button (22), the play button (51) and the navigation's left (40).
struct OrderRig
{
    OrderRig()
    {
        factory.write("Keys/keys.qml",
                      personality("Keys.*",
                                  "id: keys\n"
                                  "property string heard: \"\"\n"
                                  "function hear(what) { heard += (heard ? \",\" : \"\") + what }\n"
                                  "onNoteReceived: hear(\"note \" + note)\n"
                                  "onSysExReceived: hear(\"sysex\")\n"
                                  "Control { cc: 20; onValueChangedFromDevice: keys.hear(\"knob \" + value) }\n"
                                  "Control { cc: 21; type: Control.Relative;"
                                  " onValueChangedFromDevice: keys.hear(\"encoder \" + value) }\n"
                                  "Control { cc: 22; type: Control.Button;"
                                  " onValueChangedFromDevice: keys.hear(\"button \" + value) }\n"
                                  "Transport { play: 51; onButtonPressed: keys.hear(\"play\") }\n"
                                  "Navigation { left: 40; onButtonPressed: keys.hear(\"left\") }\n"));
        // The host is held for a moment only; a loaded machine must not
        // make that a host that does not answer.
        factory.factory->setScriptBound(std::chrono::milliseconds(20000));
        factory.load();
        device = makeDevice("Keys 49", "Keys 49", {"Keys In"}, {});
        controller = factory.scripted(device.get());
        if (!controller)
            return;
        controller->activate();
        EXPECT_TRUE(settle(controller.get()));
    }
    ~OrderRig() { controller = nullptr; }

    /// `batch` from the device, on a thread of its own as the MIDI input
    /// thread's, then everything it queued run on the GUI thread.
    void play(const Batch& batch)
    {
        std::thread midi([&] {
            std::vector<qelMidiMessage> messages;
            for (const Bytes& bytes : batch)
                messages.emplace_back(bytes.data(), int(bytes.size()));
            controller->processMidiMessages(device->midiInPorts().at(0).get(), int32_t(messages.size()),
                                            messages.data());
        });
        midi.join();
        QCoreApplication::processEvents();
    }
    Log heard() const
    {
        Log log;
        const QString said = QString::fromStdString(controller->getScriptedProperty("heard"));
        for (const QString& what : said.split(QLatin1Char(','), Qt::SkipEmptyParts))
            log.push_back(what.toStdString());
        return log;
    }

    FactoryRig factory;
    qel::refptr<qelIdentifiedDevice> device;
    qel::refptr<TactilinkScriptedController> controller;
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
        OrderRig rig;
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
