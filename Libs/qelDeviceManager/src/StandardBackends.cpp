// The backends of the program, one slot per line. The endpoint, driver-list
// and MIDI backends are not built yet: their slots stay empty, so the
// program offers the fake file devices alone.
#include "qelDeviceManager/qelDeviceManager.h"

#include "qelDeviceManager/EndpointEnumerator.h"
#include "qelDeviceManager/FakeToFile/FakeDeviceEnumerator.h"
#include "qelDeviceManager/asio/ASIOEnumerator.h"

qelDeviceBackends qelDeviceBackends::standard()
{
    qelDeviceBackends backends;
    backends.fakeFile = [](qelDeviceManager* manager) { return new FakeDeviceEnumerator(manager); };
    backends.asio = [](qelDeviceManager* manager) { return new ASIOEnumerator(manager); };
    return backends;
}
