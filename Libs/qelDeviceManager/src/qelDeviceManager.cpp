#include "qelDeviceManager/qelDeviceManager.h"

#include "qelDeviceManager/DeviceIds.h"
#include "qelDeviceManager/EndpointEnumerator.h"
#include "qelDeviceManager/qelDevice.h"

#include <algorithm>
#include <map>
#include <utility>

namespace {

bool deviceManagerBeginsWith(const std::string& text, const char* prefix)
{
    return text.rfind(prefix, 0) == 0;
}

/// The identifiers of `ids` that begin with `prefix`, in order.
std::vector<std::string> deviceManagerKeepPrefix(std::vector<std::string> ids, const char* prefix)
{
    ids.erase(std::remove_if(ids.begin(), ids.end(),
                             [prefix](const std::string& id) { return !deviceManagerBeginsWith(id, prefix); }),
              ids.end());
    return ids;
}

template <class E>
qel::refptr<E> deviceManagerBuild(const qelDeviceBackends::Factory<E>& factory, qelDeviceManager* manager)
{
    return factory ? qel::refptr<E>(factory(manager)) : qel::refptr<E>();
}

} // namespace

class qelDeviceManagerPrivate
{
public:
    qelDeviceManagerPrivate(qelDeviceManager* owner, const qelDeviceBackends& backends)
        : q(owner),
          fakeFile(deviceManagerBuild(backends.fakeFile, owner)),
          wasapi(deviceManagerBuild(backends.wasapi, owner)),
          asio(deviceManagerBuild(backends.asio, owner)),
          midi(deviceManagerBuild(backends.midi, owner))
    {
    }

    ~qelDeviceManagerPrivate()
    {
        // Open devices go while their enumerators still exist; then the
        // enumerators in the reverse of their construction; the current
        // device last.
        closeAll();
        midi.reset();
        asio.reset();
        wasapi.reset();
        fakeFile.reset();
        setCurrent(nullptr);
    }

    /// Closes every open device the list does not name.
    void prune(const std::vector<std::string>& listed)
    {
        for (auto it = open.begin(); it != open.end();) {
            if (std::find(listed.begin(), listed.end(), it->first) == listed.end())
                it = open.erase(it);
            else
                ++it;
        }
    }

    void closeAll()
    {
        // Destructors of closing devices may call back into the manager:
        // the table is already empty by then.
        std::map<std::string, qel::refptr<qelDevice>> closing;
        closing.swap(open);
    }

    /// The open device of `id` as a T, or the first T one of the enumerators
    /// makes of it, which then joins the table. Null when none.
    template <class T>
    T* create(const std::string& id, std::initializer_list<DeviceEnumerator*> enumerators)
    {
        const auto hit = open.find(id);
        if (hit != open.end())
            return dynamic_cast<T*>(hit->second.get());
        for (DeviceEnumerator* enumerator : enumerators) {
            if (!enumerator)
                continue;
            // The reference taken here destroys a device of the wrong kind at
            // once, unless its backend keeps it open for itself.
            const qel::refptr<qelDevice> made(enumerator->createDevice(id));
            if (T* device = dynamic_cast<T*>(made.get())) {
                open[id] = made;
                return device;
            }
        }
        return nullptr;
    }

    /// Replaces the current device; the old one is released after the device
    /// thread can no longer read it through the mirror.
    void setCurrent(qelAudioDevice* device)
    {
        qel::refptr<qelAudioDevice> old = std::exchange(current, qel::refptr<qelAudioDevice>(device));
        q->m_current.store(device, std::memory_order_release);
        old.reset();
    }

    qelDeviceManager* q;
    qel::refptr<qelAudioDevice> current;
    qel::refptr<DeviceEnumerator> fakeFile;
    qel::refptr<EndpointEnumerator> wasapi;
    qel::refptr<DeviceEnumerator> asio;
    qel::refptr<DeviceEnumerator> midi;
    /// Byte-wise order of identifiers.
    std::map<std::string, qel::refptr<qelDevice>> open;
};

qelDeviceManager::qelDeviceManager(qelDeviceCallback* callback)
    : qelDeviceManager(callback, qelDeviceBackends::standard())
{
}

qelDeviceManager::qelDeviceManager(qelDeviceCallback* callback, const qelDeviceBackends& backends)
    : m_callback(callback), d(new qelDeviceManagerPrivate(this, backends))
{
}

qelDeviceManager::~qelDeviceManager()
{
    stopCurrentAudioDevice();
    delete d;
}

std::vector<std::string> qelDeviceManager::deviceIds(Listing listing)
{
    std::vector<std::string> ids;
    const auto append = [&ids](DeviceEnumerator* enumerator) {
        if (!enumerator)
            return;
        const std::vector<std::string> more = enumerator->deviceIds();
        ids.insert(ids.end(), more.begin(), more.end());
    };
    append(d->fakeFile.get());
    if (listing == Listing::WithAudioHardware) {
        append(d->asio.get());
        append(d->wasapi.get());
    }
    append(d->midi.get());
    d->prune(ids);
    return ids;
}

std::vector<std::string> qelDeviceManager::audioDeviceIds()
{
    return deviceManagerKeepPrefix(deviceIds(Listing::WithAudioHardware), qelDeviceIds::Audio);
}

std::vector<std::string> qelDeviceManager::midiDeviceIds()
{
    return deviceManagerKeepPrefix(deviceIds(Listing::WithoutAudioHardware), qelDeviceIds::Midi);
}

qelAudioDevice* qelDeviceManager::createAudioDevice(const std::string& id)
{
    // Not the listing order: the fake file backend declines everything that
    // is not its own, and the endpoint backend answers "Audio::Default".
    return d->create<qelAudioDevice>(id, {d->fakeFile.get(), d->wasapi.get(), d->asio.get()});
}

qelMidiInDevice* qelDeviceManager::createMidiInDevice(const std::string& id)
{
    return d->create<qelMidiInDevice>(id, {d->midi.get()});
}

qelMidiOutDevice* qelDeviceManager::createMidiOutDevice(const std::string& id)
{
    return d->create<qelMidiOutDevice>(id, {d->midi.get()});
}

DeviceInfo qelDeviceManager::deviceInfo(const std::string& id)
{
    if (d->wasapi && id.find("WASAPI") != std::string::npos) {
        std::string name = d->wasapi->deviceDisplayName(id);
        if (!name.empty())
            return {std::move(name), id, std::string()};
    }
    return {};
}

std::string qelDeviceManager::describe(const std::string& id)
{
    return d->fakeFile ? d->fakeFile->describe(id) : std::string();
}

bool qelDeviceManager::waitsToBeChosen(const std::string& id)
{
    return d->fakeFile && d->fakeFile->waitsToBeChosen(id);
}

bool qelDeviceManager::startCurrentAudioDevice()
{
    qelAudioDevice* device = d->current.get();
    if (!device)
        return false;
    if (device->restart())
        return true;
    return m_callback ? device->start(m_callback) : false;
}

void qelDeviceManager::stopCurrentAudioDevice()
{
    if (qelAudioDevice* device = d->current.get())
        device->stop();
}

bool qelDeviceManager::setCurrentAudioDevice(qelAudioDevice* device)
{
    stopCurrentAudioDevice();
    d->setCurrent(device);
    if (!device)
        return false;
    if (!device->start(m_callback)) {
        d->setCurrent(nullptr);
        return false;
    }
    // Only the file output's backend keeps a choice (its offered file).
    for (const auto& [id, open] : d->open)
        if (open.get() == device && d->fakeFile)
            d->fakeFile->chosen(id);
    return true;
}

void qelDeviceManager::stopMidiInputs()
{
    for (const auto& [id, device] : d->open) {
        if (!deviceManagerBeginsWith(id, qelDeviceIds::MidiIn))
            continue;
        if (auto* input = dynamic_cast<qelMidiInDevice*>(device.get()))
            input->stop();
    }
}

void qelDeviceManager::releaseAllDevices()
{
    d->closeAll();
}
