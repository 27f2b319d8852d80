// The backends of the program, one slot per line. The driver-list and MIDI
// backends are not built yet: their slots stay empty.
#include "qelDeviceManager/qelDeviceManager.h"

#include "qelDeviceManager/EndpointEnumerator.h"
#include "qelDeviceManager/FakeToFile/FakeDeviceEnumerator.h"
#include "qelDeviceManager/WASAPI/WASAPIEnumerator.h"

#include "platform/endpointaudio/AlsaEndpointApi.h"

qelDeviceBackends qelDeviceBackends::standard()
{
    qelDeviceBackends backends;
    backends.fakeFile = [](qelDeviceManager* manager) { return new FakeDeviceEnumerator(manager); };
    backends.wasapi = [](qelDeviceManager* manager) {
        return new WASAPIEnumerator(manager, std::make_shared<endpointaudio::AlsaEndpointApi>());
    };
    return backends;
}
