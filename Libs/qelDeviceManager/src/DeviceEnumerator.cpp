/*
 * Gives backends neutral defaults: no wording of their own, no identifier held back and no
 * reaction to a choice, so each overrides what it needs.
 */
#include "qelDeviceManager/DeviceEnumerator.h"
#include "qelDeviceManager/EndpointEnumerator.h"

DeviceEnumerator::DeviceEnumerator(qelDeviceManager* manager) : m_manager(manager) {}

DeviceEnumerator::~DeviceEnumerator() = default;

std::string DeviceEnumerator::describe(const std::string&)
{
    return {};
}

bool DeviceEnumerator::waitsToBeChosen(const std::string&)
{
    return false;
}

EndpointEnumerator::~EndpointEnumerator() = default;

void DeviceEnumerator::chosen(const std::string&) {}
