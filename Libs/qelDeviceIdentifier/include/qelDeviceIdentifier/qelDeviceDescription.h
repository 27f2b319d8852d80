#pragma once
// One "Device" entry of the known-device list: the hardware's numbers, the
// kinds of device it is, its real name and the properties the list records
// for it. Made once when the list is read (or on the fly for a MIDI device
// the list does not know) and never changed afterwards, so any number of
// identified devices may share one.

#include "qelBase/Refcounted.h"

#include <cstdint>
#include <map>
#include <string>

class qelDeviceDescription : public qel::refcounted
{
public:
    /// The bits of classes() and the keys of classProperties().
    enum ClassKind : uint32_t { Other = 0, Midi = 1, Audio = 2, Asio = 4 };
    enum Type : uint32_t { UnknownType = 0, Usb = 1, Firewire = 2, Pci = 3 };
    using PropertySet = std::map<std::string, std::string>;
    using ClassPropertySets = std::map<uint32_t, PropertySet>;

    qelDeviceDescription(uint32_t vendorId, uint32_t deviceId, uint32_t classes, Type type, std::string realName,
                         bool hasMidiKeyboard, PropertySet info, ClassPropertySets classProperties);
    ~qelDeviceDescription() override;

    uint32_t vendorId() const { return m_vendorId; }
    uint32_t deviceId() const { return m_deviceId; }
    /// The OR of the ClassKind bits of the entry's classes.
    uint32_t classes() const { return m_classes; }
    Type type() const { return m_type; }
    /// UTF-8.
    const std::string& realName() const { return m_realName; }
    bool hasMidiKeyboard() const { return m_hasMidiKeyboard; }
    const PropertySet& info() const { return m_info; }
    /// The non-empty property sets by class kind.
    const ClassPropertySets& classProperties() const { return m_classProperties; }

private:
    const uint32_t m_vendorId;
    const uint32_t m_deviceId;
    const uint32_t m_classes;
    const Type m_type;
    const std::string m_realName;
    const bool m_hasMidiKeyboard;
    const PropertySet m_info;
    const ClassPropertySets m_classProperties;
};
