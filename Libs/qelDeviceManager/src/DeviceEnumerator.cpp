#include "qelDeviceManager/DeviceEnumerator.h"
#include "qelDeviceManager/EndpointEnumerator.h"

DeviceEnumerator::DeviceEnumerator(qelDeviceManager* manager) : m_manager(manager) {}

DeviceEnumerator::~DeviceEnumerator() = default;

EndpointEnumerator::~EndpointEnumerator() = default;
