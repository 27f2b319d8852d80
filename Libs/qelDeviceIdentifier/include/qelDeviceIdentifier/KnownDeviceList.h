#pragma once
// Reading the known-device list, an XML file whose document element holds
// one "Device" element per known piece of hardware:
//
//   <Device vendorId="0x1234" deviceId="0x5678" type="usb" realName="Keys 49"
//           hasMidiKeyboard="true">
//     <class name="midi"><property name="driverNamePattern" value="Keys"/></class>
//     <info><property name="Maker" value="..."/></info>
//   </Device>
//
// Numbers are hexadecimal, with or without "0x"; an unreadable one reads as
// 0. For type "firewire" the 64-bit "deviceId" holds the whole identity: its
// low half becomes the vendor number and its high half the device number.
// A property counts when it has both a name and a value; the first of a name
// wins. Class names "midi", "audio" and "asio" give the kinds 1, 2 and 4,
// any other name kind 0.

#include "qelDeviceIdentifier/qelDeviceDescription.h"

#include <string>
#include <vector>

namespace qelKnownDeviceList {

/// The "Device" entries in document order. A missing, unreadable or
/// malformed file gives the "Device Identifier" warnings and no entries.
/// GUI thread (the text "Unknown" for a missing realName is translated).
std::vector<qel::refptr<qelDeviceDescription>> read(const std::string& path);

} // namespace qelKnownDeviceList
