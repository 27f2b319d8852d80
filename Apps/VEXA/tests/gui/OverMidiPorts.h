#pragma once
// The program's MIDI devices made from in-process ports, which a test feeds
// and reads as a device would.

#include "VEXA.h"

#include "platform/midiports/FakeMidiPorts.h"
#include "qelDeviceManager/midi/midiDeviceEnumerator.h"
#include "qelDeviceManager/qelDeviceManager.h"

#include <functional>
#include <memory>

namespace guitest {

/// For ProgramRig's `beforeStart`: the program's MIDI backend lists `ports`.
inline std::function<void(VEXA&)> overMidiPorts(std::shared_ptr<platform::FakeMidiPorts> ports)
{
    return [ports](VEXA& vexa) {
        qelDeviceBackends backends = qelDeviceBackends::standard();
        backends.midi = [ports](qelDeviceManager* manager) { return new midiDeviceEnumerator(manager, ports); };
        vexa.setDeviceBackends(backends);
    };
}

} // namespace guitest
