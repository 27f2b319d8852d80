/*
 * Turns raw device identifiers into named devices and leads a name back to its identifier. The
 * known-device list is read once, on construction: the MIDI side gets a filtered copy, while audio
 * identifiers are matched against the full list through their display forms. A listing starts with
 * the MIDI devices, attaches to each the audio device of the same name, then appends the audio
 * devices left over. Making a display form also records it in nameToId, so a form can be resolved
 * after the identification that made it, not before.
 */
#include "qelDeviceIdentifier/qelDeviceIdentifier.h"

#include "qelDeviceIdentifier/KnownDeviceList.h"
#include "qelDeviceIdentifier/midiDeviceIdentifier.h"
#include "qelDeviceIdentifier/qelIdentifiedDevice.h"
#include "qelDeviceManager/DeviceIds.h"
#include "qelDeviceManager/qelDeviceManager.h"

#include <QString>

#include <algorithm>
#include <map>
#include <memory>

namespace {

using Descriptions = std::vector<qel::refptr<qelDeviceDescription>>;
using Devices = std::vector<qel::refptr<qelIdentifiedDevice>>;

bool identifierContains(const std::string& text, const char* part)
{
    return text.find(part) != std::string::npos;
}

/// `text` split at every "&", empty parts kept.
std::vector<std::string> identifierParts(const std::string& text)
{
    // The piece after the last "&" is pushed before returning, so the result has at least one
    // entry: "A&B" gives "A" and "B", and a text without "&" gives itself.
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t amp = text.find('&', start);
        parts.push_back(text.substr(start, amp == std::string::npos ? std::string::npos : amp - start));
        if (amp == std::string::npos)
            return parts;
        start = amp + 1;
    }
}

/// Four hexadecimal digits of `text` from `from`; 0 when they do not read.
uint32_t identifierHex4(const std::string& text, size_t from)
{
    // substr throws when its start lies beyond the end, so a text that is too short has to be
    // caught here.
    if (from >= text.size())
        return 0;
    bool ok = false;
    const uint32_t value = QString::fromStdString(text.substr(from, 4)).toUInt(&ok, 16);
    return ok ? value : 0;
}

Descriptions identifierMidiDescriptions(const Descriptions& all)
{
    Descriptions midi;
    for (const auto& description : all)
        if (description->classes() & qelDeviceDescription::Midi)
            midi.push_back(description);
    return midi;
}

} // namespace

class qelDeviceIdentifierPrivate
{
public:
    // In the initialisers `manager` means the parameter, not the member, so the MIDI
    // identification gets a valid pointer although the member is declared, and so set, last.
    qelDeviceIdentifierPrivate(qelDeviceManager* manager, const std::string& path)
        : descriptions(qelKnownDeviceList::read(path)),
          midi(std::make_unique<midiDeviceIdentifier>(manager, identifierMidiDescriptions(descriptions))),
          manager(manager)
    {
    }

    std::string displayNameForId(const std::string& id);
    std::string realNameForUsbIds(uint32_t vendor, uint32_t product) const;
    Devices identifyAudioDevices(const std::vector<std::string>& ids);
    static void mergeDevices(Devices& midiDevices, Devices& audioDevices);

    // The descriptions are made before the MIDI identification that copies
    // some of them.
    const Descriptions descriptions;
    const std::unique_ptr<midiDeviceIdentifier> midi;
    /// From a display form to the identifier it was last made from.
    std::map<std::string, std::string> nameToId;
    qelDeviceManager* const manager;
};

std::string qelDeviceIdentifierPrivate::displayNameForId(const std::string& id)
{
    // The number of parts decides the shape: "Audio::WASAPI::Line (Box)&DEVICEID&USB&1234:5678"
    // splits into four, with "USB" third and the ids last, while a plain identifier is a single
    // part.
    const std::vector<std::string> parts = identifierParts(id);
    const size_t lastSeparator = id.rfind("::");
    // The separator stays in the prefix, so "Audio::WASAPI::Line (Box)" gives "Audio::WASAPI::"
    // and a new last section can simply be appended.
    const std::string prefix = lastSeparator == std::string::npos ? std::string() : id.substr(0, lastSeparator + 2);
    // Identifiers of any other shape show as they are: several devices
    // sharing one empty form could not be told apart, nor chosen.
    std::string result = id;
    if (parts.size() == 1) {
        if (identifierContains(id, "WASAPI") && manager) {
            const std::string shortName = manager->deviceInfo(id).displayName;
            if (!shortName.empty())
                result = prefix + shortName;
        } else if (identifierContains(id, "ASIO") && id == "Audio::ASIO::K-Sonic USB ASIO") {
            result = prefix + "Quillbox";
        }
    } else if (parts.size() == 4 && parts[2] == "USB") {
        const std::string& ids = parts[3]; // "vvvv:pppp"
        // The product starts at offset 5, past four digits and the colon: "1234:5678" reads as
        // 0x1234 and 0x5678.
        const std::string name = realNameForUsbIds(identifierHex4(ids, 0), identifierHex4(ids, 5));
        // Hardware the list does not know keeps the text before the first "&", which already
        // includes the prefix.
        result = name.empty() ? parts[0] : prefix + name;
    }
    nameToId[result] = id;
    return result;
}

std::string qelDeviceIdentifierPrivate::realNameForUsbIds(uint32_t vendor, uint32_t product) const
{
    // The first entry in list order wins; an empty result tells displayNameForId that no entry has
    // this pair.
    for (const auto& description : descriptions)
        if (description->vendorId() == vendor && description->deviceId() == product)
            return description->realName();
    return {};
}

Devices qelDeviceIdentifierPrivate::identifyAudioDevices(const std::vector<std::string>& ids)
{
    Devices result;
    for (const std::string& id : ids) {
        const std::string name = displayNameForId(id);
        const size_t lastSeparator = name.rfind("::");
        const std::string bare = lastSeparator == std::string::npos ? std::string() : name.substr(lastSeparator + 2);
        // The match goes by the last section of the display form, not by USB ids, so an endpoint
        // without ids can be described too. For "Audio::WASAPI::Studio Box" the text compared is
        // "Studio Box".
        const auto described = std::find_if(descriptions.begin(), descriptions.end(),
                                            [&bare](const auto& d) { return d->realName() == bare; });
        // A null device does not drop the entry: it stays in the result, with an audio part that
        // answers with empty values.
        qelAudioDevice* device = manager ? manager->createAudioDevice(id) : nullptr;
        // The default output shows which endpoint it is now; when it cannot
        // be opened, its listed identifier stands in.
        const std::string displayName = id == qelDeviceIds::AudioDefault && device ? device->name() : id;
        qel::refptr<qelIdentifiedDevice> identified(new qelIdentifiedDevice(name, displayName));
        identified->setAudioPart(qel::refptr<qelIdentifiedAudioDevice>(new qelIdentifiedAudioDevice(device, id)));
        if (described != descriptions.end()) {
            identified->setInfo((*described)->info());
            identified->setClassProperties((*described)->classProperties());
        }
        result.push_back(identified);
    }
    return result;
}

void qelDeviceIdentifierPrivate::mergeDevices(Devices& midiDevices, Devices& audioDevices)
{
    for (const auto& m : midiDevices) {
        const auto same = std::find_if(audioDevices.begin(), audioDevices.end(),
                                       [&m](const auto& a) { return a->name() == m->name(); });
        if (same == audioDevices.end())
            continue;
        // Share the part before the erase, which releases this list's hold on the audio device.
        // The MIDI device keeps its own info and class properties; those of the audio entry are
        // not carried over.
        m->setAudioPart(qel::refptr<qelIdentifiedAudioDevice>((*same)->audioPart()));
        audioDevices.erase(same);
    }
}

qelDeviceIdentifier::qelDeviceIdentifier(qelDeviceManager* manager, const std::string& knownDeviceListPath)
    : d(new qelDeviceIdentifierPrivate(manager, knownDeviceListPath)), m_manager(manager)
{
}

qelDeviceIdentifier::~qelDeviceIdentifier()
{
    delete d;
}

std::vector<qel::refptr<qelIdentifiedDevice>> qelDeviceIdentifier::devices()
{
    Devices midi = d->midi->devices();
    // Without a manager there are no audio identifiers to ask for, and the listing is what the
    // MIDI side returns.
    Devices audio = d->identifyAudioDevices(m_manager ? m_manager->audioDeviceIds() : std::vector<std::string>());
    if (!midi.empty() && !audio.empty())
        qelDeviceIdentifierPrivate::mergeDevices(midi, audio);
    midi.insert(midi.end(), audio.begin(), audio.end());
    return midi;
}

std::vector<qel::refptr<qelIdentifiedDevice>> qelDeviceIdentifier::identifyAudioDevices(
    const std::vector<std::string>& ids)
{
    return d->identifyAudioDevices(ids);
}

std::string qelDeviceIdentifier::deviceIdForName(const std::string& name) const
{
    const auto found = d->nameToId.find(name);
    // An unknown name comes back unchanged, so a caller may pass a plain identifier as well as a
    // display form.
    return found != d->nameToId.end() ? found->second : name;
}
