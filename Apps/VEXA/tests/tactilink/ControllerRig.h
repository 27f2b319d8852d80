#pragma once
// A scripted controller over a state tree the test sets up: the factory's
// rig, with the states of the rest of the program made on its map as the
// test needs them, and a device whose output port records the clock it is
// asked for.

#include "StateBuilder.h"
#include "TactilinkRig.h"

#include "StateMap/StateTranslator/IntegerTranslator.h"

#include <string>
#include <vector>

namespace tactilinkTest {

/// An output port that keeps what it sends and the clock calls it gets.
class ClockedOutPort : public RecordingOutPort
{
public:
    using RecordingOutPort::RecordingOutPort;
    void startTempoSync(double bpm) override
    {
        std::lock_guard<std::mutex> lock(m_callsMutex);
        m_calls.push_back("start " + QString::number(bpm, 'f', 1).toStdString());
    }
    void pauseTempoSync() override
    {
        std::lock_guard<std::mutex> lock(m_callsMutex);
        m_calls.push_back("pause");
    }
    std::vector<std::string> calls() const
    {
        std::lock_guard<std::mutex> lock(m_callsMutex);
        return m_calls;
    }
    void clearCalls()
    {
        std::lock_guard<std::mutex> lock(m_callsMutex);
        m_calls.clear();
    }

private:
    mutable std::mutex m_callsMutex;
    std::vector<std::string> m_calls;
};

struct ControllerRig : FactoryRig
{
    ControllerRig()
    {
        states.translators = translators;
        states.map = map;
    }

    /// Loads `body` as the personality of "Knobs" and makes its controller
    /// for a device with one input and the output "Knobs Out".
    qel::refptr<TactilinkScriptedController> make(const QString& body)
    {
        write("Knobs/knobs.qml", personality("Knobs", body));
        load();
        device = qel::refptr<qelIdentifiedDevice>(new qelIdentifiedDevice("Knobs", "Knobs"));
        device->midiInPorts().push_back(qel::refptr<qelMidiInDevice>(new NamedInPort("Knobs In")));
        device->midiOutPorts().push_back(qel::refptr<qelMidiOutDevice>(new ClockedOutPort("Knobs Out")));
        return scripted(device.get());
    }
    ClockedOutPort* port() const { return static_cast<ClockedOutPort*>(device->midiOutPorts().at(0).get()); }

    /// An integer state of the range the client gives its own.
    Property* integer(const std::string& path, int value)
    {
        return keep(map->createProperty(path, IntegerTranslator::createInitialState(value, INT_MIN, INT_MAX), true));
    }
    /// The song's tempo as the conductor keeps it: 20 to 300 beats per
    /// minute on a normalised scale.
    Property* tempo(double bpm)
    {
        const float normalized = float((bpm - 20.0) / 280.0);
        return keep(map->createProperty("/Client/Conductor/Tempo",
                                        NormalizedFloatTranslator::createInitialState(
                                            normalized, normalized, 20.0f, 300.0f, 0.0f, "%.1f", NormalizedCurve::Linear),
                                        true));
    }
    Property* state(const std::string& path) const { return map->property(path).get(); }

    StateBuilder states;
    qel::refptr<qelIdentifiedDevice> device;

private:
    Property* keep(qel::refptr<Property> property)
    {
        states.held.push_back(property);
        return property.get();
    }
};

} // namespace tactilinkTest
