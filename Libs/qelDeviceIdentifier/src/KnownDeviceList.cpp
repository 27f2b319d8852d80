/*
 * Parses the XML list into immutable, reference-counted descriptions. read() opens and parses the
 * whole document before it looks at an entry, then hands each "Device" child of the root to
 * knownListDevice, which converts the attributes and gathers the properties of the nested
 * elements. Failures of the file end in an empty result, whereas odd values within an entry fall
 * back to defaults and keep the entry.
 */
#include "qelDeviceIdentifier/KnownDeviceList.h"

#include "qelDeviceManager/DeviceLog.h"

#include <QCoreApplication>
#include <QDomDocument>
#include <QDomElement>
#include <QFile>

namespace {

using PropertySet = qelDeviceDescription::PropertySet;

/// Hexadecimal, "0x" allowed; 0 when it does not read or does not fit.
uint64_t knownListHex(const QString& text, bool wide)
{
    QString digits = text.trimmed();
    if (digits.startsWith("0x", Qt::CaseInsensitive))
        digits.remove(0, 2);
    bool ok = false;
    const qulonglong value = digits.toULongLong(&ok, 16);
    // With wide false, "0x1234" gives 4660, while "123456789" parses but needs more than 32 bits
    // and so gives 0 instead of a truncated number.
    if (!ok || (!wide && value > 0xFFFFFFFFull))
        return 0;
    return value;
}

qelDeviceDescription::Type knownListType(const QString& text)
{
    const QString type = text.trimmed().toLower();
    if (type == "usb")
        return qelDeviceDescription::Usb;
    if (type == "firewire")
        return qelDeviceDescription::Firewire;
    if (type == "pci")
        return qelDeviceDescription::Pci;
    return qelDeviceDescription::UnknownType;
}

uint32_t knownListClassKind(const QString& text)
{
    // Case and surrounding blanks do not matter: " MIDI " is the same class as "midi".
    const QString name = text.trimmed().toLower();
    if (name == "midi")
        return qelDeviceDescription::Midi;
    if (name == "audio")
        return qelDeviceDescription::Audio;
    if (name == "asio")
        return qelDeviceDescription::Asio;
    return qelDeviceDescription::Other;
}

/// Adds the "property" children of `parent` to `set`; the first of a name
/// wins, and only properties with a name and a value count.
void knownListCollectProperties(const QDomElement& parent, PropertySet& set)
{
    // Visits direct children only; emplace leaves an existing key alone, which is what makes the
    // first value of a name win, even across several calls on one set.
    for (QDomElement p = parent.firstChildElement("property"); !p.isNull(); p = p.nextSiblingElement("property")) {
        const QString name = p.attribute("name");
        const QString value = p.attribute("value");
        if (!name.isEmpty() && !value.isEmpty())
            set.emplace(name.toStdString(), value.toStdString());
    }
}

qel::refptr<qelDeviceDescription> knownListDevice(const QDomElement& device)
{
    const qelDeviceDescription::Type type = knownListType(device.attribute("type"));
    const uint64_t wideId = knownListHex(device.attribute("deviceId"), true);
    uint32_t vendorId = uint32_t(knownListHex(device.attribute("vendorId"), false));
    uint32_t deviceId = uint32_t(wideId);
    // The "vendorId" attribute is ignored here. A deviceId of "0x0000000200000001" gives vendor 1
    // and device 2.
    if (type == qelDeviceDescription::Firewire) {
        vendorId = uint32_t(wideId);
        deviceId = uint32_t(wideId >> 32);
    }
    // The fallback is for an absent attribute only; realName="" stays an empty name.
    const std::string realName = device.hasAttribute("realName")
        ? device.attribute("realName").toStdString()
        : QCoreApplication::translate("QObject", "Unknown", "qelDeviceIdentifier - Unknown Device real name")
              .toStdString();

    uint32_t classes = 0;
    qelDeviceDescription::ClassPropertySets sets;
    for (QDomElement c = device.firstChildElement("class"); !c.isNull(); c = c.nextSiblingElement("class")) {
        const uint32_t kind = knownListClassKind(c.attribute("name"));
        // A class of kind Other adds no bit, since its value is 0, but its properties are still
        // kept under key 0.
        classes |= kind;
        PropertySet set;
        knownListCollectProperties(c, set);
        // An empty set is not stored and so does not occupy its kind: a later class of the same
        // kind can still supply the properties.
        if (!set.empty())
            sets.emplace(kind, std::move(set)); // keeps the first set of a kind
    }
    // Unlike the classes, several "info" elements are merged into one set, in document order.
    PropertySet info;
    for (QDomElement i = device.firstChildElement("info"); !i.isNull(); i = i.nextSiblingElement("info"))
        knownListCollectProperties(i, info);

    // The keyboard flag is compared exactly: "True" or "1" count as false.
    return qel::refptr<qelDeviceDescription>(new qelDeviceDescription(
        vendorId, deviceId, classes, type, realName, device.attribute("hasMidiKeyboard") == "true",
        std::move(info), std::move(sets)));
}

} // namespace

namespace qelKnownDeviceList {

std::vector<qel::refptr<qelDeviceDescription>> read(const std::string& path)
{
    std::vector<qel::refptr<qelDeviceDescription>> descriptions;
    const QString file = QString::fromStdString(path);
    if (file.isEmpty()) {
        QEL_DEVICE_LOG(qWarning(), "Device Identifier") << "Can't find file:" << file;
        return descriptions;
    }
    QFile input(file);
    if (!input.open(QIODevice::ReadOnly))
        QEL_DEVICE_LOG(qWarning(), "Device Identifier") << "Couldn't open" << file;
    // An unopened file fails to parse and is reported once more, with the
    // parser's reason.
    QDomDocument document("KnownDevices");
    QString error;
    int line = 0;
    int column = 0;
    const bool parsed = document.setContent(&input, &error, &line, &column);
    input.close();
    if (!parsed) {
        QEL_DEVICE_LOG(qWarning(), "Device Identifier")
            << "Failed to load" << file << "error:" << error << "at:" << line << column;
        // What the parser built before the error is not trusted: a list cut
        // short would describe devices with half their properties.
        return descriptions;
    }
    const QDomElement root = document.documentElement();
    if (root.isNull())
        return descriptions;
    // Only spares early reallocations; a longer list grows past it.
    descriptions.reserve(50);
    for (QDomElement device = root.firstChildElement("Device"); !device.isNull();
         device = device.nextSiblingElement("Device"))
        descriptions.push_back(knownListDevice(device));
    return descriptions;
}

} // namespace qelKnownDeviceList
