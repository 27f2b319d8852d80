#include "qelDeviceManager/DeviceEnumerator.h"

DeviceEnumerator::DeviceEnumerator(qelDeviceManager* manager) : m_manager(manager) {}

DeviceEnumerator::~DeviceEnumerator() = default;
