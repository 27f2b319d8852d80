// The backends of the program, one slot per line. A slot whose backend is
// not built yet stays empty.
#include "qelDeviceManager/qelDeviceManager.h"

#include "qelDeviceManager/EndpointEnumerator.h"
#include "qelDeviceManager/FakeToFile/FakeDeviceEnumerator.h"
#include "qelDeviceManager/WASAPI/WASAPIEnumerator.h"
#include "qelDeviceManager/asio/ASIOEnumerator.h"
#include "qelDeviceManager/midi/midiDeviceEnumerator.h"

#include "platform/endpointaudio/AlsaEndpointApi.h"

qelDeviceBackends qelDeviceBackends::standard()
{
    qelDeviceBackends backends;
    backends.fakeFile = [](qelDeviceManager* manager) { return new FakeDeviceEnumerator(manager); };
    backends.wasapi = [](qelDeviceManager* manager) {
        return new WASAPIEnumerator(manager, std::make_shared<endpointaudio::AlsaEndpointApi>());
    };
    backends.asio = [](qelDeviceManager* manager) { return new ASIOEnumerator(manager); };
    backends.midi = [](qelDeviceManager* manager) { return midiDeviceEnumerator::createStandard(manager); };
    return backends;
}
