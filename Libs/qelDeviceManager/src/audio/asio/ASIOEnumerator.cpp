/*
 * Lists the ASIO drivers that pass the driver check as prefixed ids and turns such an id back into
 * a device, which shares the enumerator's driver list.
 */
#include "qelDeviceManager/asio/ASIOEnumerator.h"

#include "qelDeviceManager/DeviceIds.h"
#include "qelDeviceManager/asio/ASIODevice.h"
#include "qelDeviceManager/asio/AsioDriverCheck.h"

#include "platform/driverlist/AsioDriverList.h"

#include <cstring>

ASIOEnumerator::ASIOEnumerator(qelDeviceManager* manager)
    : ASIOEnumerator(manager, std::make_shared<AsioDriverList>())
{
}

ASIOEnumerator::ASIOEnumerator(qelDeviceManager* manager, std::shared_ptr<AsioDriverList> list)
    : DeviceEnumerator(manager), m_list(std::move(list))
{
}

ASIOEnumerator::~ASIOEnumerator() = default;

std::vector<std::string> ASIOEnumerator::deviceIds()
{
    std::vector<std::string> ids;
    // Listing can be slow, as each driver that is not exempt is probed in a process of its own.
    for (int32_t i = 0; i < m_list->asioGetNumDev(); ++i) {
        // The short form: the name the probe and the device look drivers up by.
        const std::string name = m_list->driverName(i);
        if (!name.empty() && checkAsioDriver(name.c_str()))
            ids.push_back(qelDeviceIds::ASIO + name);
    }
    return ids;
}

qelDevice* ASIOEnumerator::createDevice(const std::string& id)
{
    const size_t prefix = std::strlen(qelDeviceIds::ASIO);
    // An id consisting of the prefix alone is refused too, as it names no driver.
    if (id.size() <= prefix || id.compare(0, prefix, qelDeviceIds::ASIO) != 0)
        return nullptr;
    return new ASIODevice(id, m_list);
}
