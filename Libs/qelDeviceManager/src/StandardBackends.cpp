// The backends of the program, one slot per line. A slot whose backend is
// not built yet stays empty.
#include "qelDeviceManager/qelDeviceManager.h"

#include "qelDeviceManager/EndpointEnumerator.h"
#include "qelDeviceManager/FakeToFile/FakeDeviceEnumerator.h"
#include "qelDeviceManager/asio/ASIOEnumerator.h"
#include "qelDeviceManager/midi/midiDeviceEnumerator.h"

qelDeviceBackends qelDeviceBackends::standard()
{
    qelDeviceBackends backends;
    backends.fakeFile = [](qelDeviceManager* manager) { return new FakeDeviceEnumerator(manager); };
    backends.midi = [](qelDeviceManager* manager) { return midiDeviceEnumerator::createStandard(manager); };
    backends.asio = [](qelDeviceManager* manager) { return new ASIOEnumerator(manager); };
    return backends;
}
