#pragma once
// A device whose personality notes what it hears, in the order heard: for
// the tests of the order in which a device's values, notes, system-exclusive
// messages and buttons reach a personality.

#include "TactilinkRig.h"

#include <QCoreApplication>
#include <QChar>
#include <QString>

#include <string>
#include <thread>
#include <vector>

namespace tactilinkTest {

/// What a personality heard, in order ("knob 5", "note 60", "sysex", ...).
using Log = std::vector<std::string>;

/// A scripted controller for "Keys 49" whose personality notes what it
/// hears: notes, system-exclusive messages, a knob (20), an encoder (21), a
/// button (22), the play button (51) and the navigation's left (40).
struct HearingRig
{
    HearingRig()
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
        // A test may hold the host stopped for a moment; a loaded machine
        // must not make that a host that does not answer.
        factory.factory->setScriptBound(std::chrono::milliseconds(20000));
        factory.load();
        device = makeDevice("Keys 49", "Keys 49", {"Keys In"}, {});
        controller = factory.scripted(device.get());
        if (!controller)
            return;
        controller->activate();
        EXPECT_TRUE(settle(controller.get()));
    }
    ~HearingRig() { controller = nullptr; }

    /// `batch` from the device, on a thread of its own as the MIDI input
    /// thread's, then everything it queued run on the GUI thread.
    void play(const std::vector<Bytes>& batch)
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

} // namespace tactilinkTest
