// A personality that sends its device far more than the device's port
// takes: the port is a MIDI output stream over the in-process ports whose
// clock never moves, so it takes nothing after its first message. What the
// program keeps for the port stays bounded however long the personality
// goes on, the rest is dropped with one warning, and the personality keeps
// running.
#include "TactilinkRig.h"

#include "controller/Tactilink/PersonalityReaper.h"

#include "TestSupport/AllocationCounter.h"
#include "TestSupport/EventWait.h"
#include "TestSupport/MessageCapture.h"

#include "platform/midiports/FakeMidiPorts.h"
#include "qelDeviceManager/midi/midiDeviceEnumerator.h"

#include <gtest/gtest.h>

#include <memory>

namespace personalityfloodtest {

using namespace tactilinkTest;

TEST(PersonalityFlood, WhatAPersonalitySendsToAPortThatNeverTakesStaysBoundedWithOneWarning)
{
    varnel::test::MessageCapture log;
    auto ports = std::make_shared<platform::FakeMidiPorts>();
    ports->setOutputs({{"Flood Out", false, false}});
    qel::refptr<midiDeviceEnumerator> enumerator(new midiDeviceEnumerator(nullptr, ports));
    qel::refptr<qelMidiOutDevice> port(dynamic_cast<qelMidiOutDevice*>(enumerator->createDevice("Midi::Out::Flood Out")));
    ASSERT_TRUE(port);
    qel::refptr<qelIdentifiedDevice> device = makeDevice("Flood", "Flood", {"Flood In"}, {});
    device->midiOutPorts().push_back(port);

    {
        FactoryRig rig;
        // 2,000 notes every millisecond, from the moment the device is wired.
        rig.write("Flood/flood.qml",
                  personality("Flood",
                              "Timer { id: flood; interval: 1; repeat: true;"
                              " onTriggered: { for (var i = 0; i < 2000; ++i) midiOut.send([0x90, i % 128, 100]) } }\n"
                              "onInitialized: flood.running = true\n"));
        rig.load();
        ASSERT_EQ(varnel::test::uncountedAllocationKinds(), "");
        // Made, not settled: the personality never stops sending.
        qel::refptr<MIDIKeyboardController> made = rig.create(device.get());
        auto* controller = qobject_cast<TactilinkScriptedController*>(made.get());
        ASSERT_TRUE(controller) << log.messages().join('\n').toStdString();
        qel::Tactilink::PersonalityLink* link = controller->link();
        {
            // What the GUI thread makes and does not free while it hands the
            // personality's messages to the port.
            varnel::test::CountAllocations allocations;
            const uint64_t from = link->framesReceived();
            constexpr uint64_t kMessages = 100000;
            EXPECT_TRUE(varnel::test::processEventsUntil(
                [&] { return link->hasEnded() || link->framesReceived() - from >= kMessages; }, 120000))
                << link->framesReceived() - from << " messages came";
            EXPECT_FALSE(link->hasEnded());
            // Each message kept for the port holds two blocks (its node, its
            // bytes): kept without a bound, that would be 200,000.
            const long held = allocations.count() - allocations.frees();
            EXPECT_LT(held, 30000) << "blocks held after " << link->framesReceived() - from << " messages";
        }
        EXPECT_FALSE(controller->isPersonalityStopped());
        EXPECT_EQ(log.matching({"Flood Out", "dropped"}).size(), 1) << log.warnings().join('\n').toStdString();
    }
    // The controller went with the factory's node: its host is told to end,
    // and goes while it still sends.
    EXPECT_TRUE(varnel::test::processEventsUntil(
        [] { return qel::Tactilink::PersonalityReaper::ending() == 0; }, 30000));
}

} // namespace personalityfloodtest
