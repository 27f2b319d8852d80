/*
 * Connects the device manager, the observable state map and the audio client. A rescan closes
 * everything, identifies the devices again and fills the lists; setting a list notifies
 * stateChanged, which opens the chosen device, attaches its input or applies its size and rate.
 * Device callbacks pass through the routing and the block cutter to the client, whose pointer and
 * block size are atomics shared with the control side. The constructor restores the saved lists
 * but opens nothing: initDevices must follow. The destructor saves the lists, then stops and
 * releases the devices.
 */
#include "qelHost/qelHost.h"

#include "qelHost/DeviceNames.h"
#include "qelHost/qelClient.h"
#include "qelHost/qelHostRouting.h"
#include "qelHost/qelHotPlugListener.h"

#include "StateMap/IdleStateMap.h"
#include "StateMap/MeteredIdleStateMap.h"
#include "StateMap/StateDeSerializer.h"
#include "StateMap/StateSerializer.h"
#include "StateMap/StateTranslator/StringListTranslator.h"
#include "StateMap/StateTranslator/StringTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"
#include "StateMap/StateTypes.h"
#include "StateMap/TranslatorFactory.h"
#include "qelDeviceIdentifier/qelDeviceIdentifier.h"
#include "qelDeviceIdentifier/qelIdentifiedDevice.h"
#include "qelDeviceManager/DeviceIds.h"
#include "qelDeviceManager/DeviceLog.h"
#include "qelDeviceManager/qelDevice.h"
#include "qelDeviceManager/qelDeviceManager.h"

#include <QCoreApplication>
#include <QDir>
#include <QStringList>

#include <algorithm>

namespace hostStates {

constexpr char ConfigurationFileName[] = "DeviceConfiguration.xml";
// Written into the saved file and required by the reader: after a change here, files saved earlier
// are no longer restored.
constexpr char ConfigurationRevision[] = "1.4.1.0";
constexpr char UserDataDirKey[] = "UserDataDir";
constexpr char KnownDeviceListKey[] = "KnownDeviceList";
/// The keyboard controller every rescan falls back to.
constexpr char DefaultKeyboardController[] = "Default";

// Compared as exact text with the device's inputChannelError, so the two wordings must stay
// identical.
constexpr char IncompatibleInputError[] = "Unable to set required buffer size for input channel.";
constexpr char IncompatibleInputWarning[] =
    "Audio input disabled.<BR>The selected input and output devices are incompatible. Please select a different "
    "input or output device.";
constexpr char InputFormatWarning[] =
    "Audio input disabled.<BR>Your system is using different bit depth or sample rates for audio input and "
    "output.<BR><BR>Please open your control panel&#44; go to <a style=\"color:#FF7E00\" href=\"Sound\">Sound "
    "Settings</a> and check that the same format for playback and recording is used in the advanced properties "
    "tab of the audio device.";
constexpr char NoSoundCardNotice[] =
    "No sound card was found on this computer. Choose the file output to play into a file: it is written while "
    "the song plays or records.";
constexpr char DifferentDevicesWarning[] =
    "Choosing different audio devices for input and output might cause problems with audio playback.<BR><BR>To "
    "avoid this possibility&#44; please use the same device for playback and recording.";

StringListTranslator* listOf(const qel::refptr<Property>& property)
{
    // Gives null when the property's translator is not a string list; the callers below test for
    // that.
    return qobject_cast<StringListTranslator*>(property->translator());
}

/// The current entry's position; -1 for an empty list, so that a rescan that
/// found nothing matches the "nothing opened" selection.
int currentIndexOf(const qel::refptr<Property>& property)
{
    StringListTranslator* list = listOf(property);
    return list && list->numStrings() > 0 ? list->currentIdx() : -1;
}

std::string currentTextOf(const qel::refptr<Property>& property)
{
    StringListTranslator* list = listOf(property);
    return list ? list->string().toUtf8().toStdString() : std::string();
}

int positionIn(const std::vector<std::string>& entries, const std::string& text)
{
    // The first of several equal entries wins; -1 means the text is not listed.
    const auto found = std::find(entries.begin(), entries.end(), text);
    return found == entries.end() ? -1 : int(found - entries.begin());
}

/// Replaces the list, with default 0, and tells the observers.
void setList(const qel::refptr<Property>& property, const std::vector<std::string>& entries, int current)
{
    QStringList texts;
    for (const std::string& e : entries)
        texts << QString::fromStdString(e);
    property->setState(StringListTranslator::createInitialState(current, 0, texts), true);
}

void setText(const qel::refptr<Property>& property, const std::string& text)
{
    property->setState(StringTranslator::createInitialState(text, false), true);
}

/// Selects `text` in the list when it is an entry; the list's observers
/// apply it.
void selectText(const qel::refptr<Property>& property, const std::string& text)
{
    StringListTranslator* list = listOf(property);
    if (!list || text.empty())
        return;
    // A text that is no longer offered leaves the current selection alone.
    const int index = list->indexOf(text.c_str());
    if (index >= 0)
        list->setCurrentIdx(index);
}

/// A whole unsigned decimal number; false for anything else.
bool parseCount(const std::string& text, int* value)
{
    bool ok = false;
    const uint n = QString::fromStdString(text).toUInt(&ok);
    // An unsigned value can exceed int: 2147483648 parses but is refused here, as the cast below
    // could not hold it.
    if (!ok || n > uint(std::numeric_limits<int>::max()))
        return false;
    *value = int(n);
    return true;
}

/// Texts of `values` and the last position holding `current` (0 when none).
std::vector<std::string> formatTexts(const std::vector<int>& values, int current, int* currentIndex)
{
    std::vector<std::string> texts;
    *currentIndex = 0;
    for (size_t i = 0; i < values.size(); ++i) {
        texts.push_back(std::to_string(values[i]));
        // For values 256, 512, 1024 and current 512 the index becomes 1.
        if (values[i] == current)
            *currentIndex = int(i);
    }
    return texts;
}

} // namespace hostStates

using namespace hostStates;

// ---------------------------------------------------------------- building

qelHost::qelHost(std::map<std::string, std::string> settings)
    : StateNode(nullptr, "Host", nullptr, false), m_settings(std::move(settings))
{
    // The factory comes first because either state map is constructed with a pointer to it.
    m_translatorFactory = new TranslatorFactory;
    if (useMeteredStateMap())
        m_stateMap = new MeteredIdleStateMap(m_translatorFactory.get());
    else
        m_stateMap = new IdleStateMap(m_translatorFactory.get());
    setStateMap(m_stateMap.get());

    // While the reader is registered, listed states created below take the
    // file's values; a missing file or another revision registers nothing.
    qel::refptr<StateDeSerializer> reader;
    // Without a user data folder there is no reader, and the states keep the initial values given
    // below.
    if (!setting(UserDataDirKey).empty())
        reader = new StateDeSerializer(QString::fromStdString(configurationFile()), m_stateMap.get(),
                                       ConfigurationRevision, QString(), QString(), StateDeSerializer::CheckVersion);

    const State emptyList = StringListTranslator::createInitialState(0, 0, QStringList());
    // Observe makes the host the first observer of these lists, and the routing relies on that
    // order to find the device already opened or its input attached.
    m_audioDevices = addState("AudioDevices", emptyList, Observe | Listed);
    m_audioInputChannel = addState("AudioInputChannel", emptyList, Observe | Listed);
    // What the last run found says nothing about this run's MIDI ports.
    m_midiInDevices = addState("MidiInDevices", emptyList, Observe | Listed | Force);
    m_audioDeviceBufferSizes = addState("AudioDeviceBufferSizes", emptyList, Observe | Listed);
    m_audioDeviceSampleRates = addState("AudioDeviceSampleRates", emptyList, Observe | Listed);
    m_audioInputWarning = addState("AudioInputWarning", StringTranslator::createInitialState("", false), Listed | Force);
    m_audioDeviceNames = addState("AudioDeviceNames", emptyList, Force);
    m_audioOutputNotice = addState("AudioOutputNotice", StringTranslator::createInitialState("", false), Force);
    addState("ShowHomeDialogOnStartUp", TwoStateTranslator::createInitialState(true, true, "No", "Yes"),
             Observe | Listed);
    m_testProperty =
        addState("TestProperty", TwoStateTranslator::createInitialState(true, true, "Off", "On"), Observe | Force);

    // Must follow the AudioDevices and AudioInputChannel states, which the routing looks up and
    // observes, and precede the end of restoring, so that its own listed states get their saved
    // values too.
    m_routing = new qelHostRouting(this);
    m_hotPlugListener = new qelHotPlugListener(this);
    // Nothing is restored any more; the restored lists wait for initDevices.
    m_stateMap->setDeserializer(nullptr);
}

qelHost::~qelHost()
{
    // Saved first, while the lists still hold the user's choices and before any device is taken
    // down.
    saveConfiguration();
    // Null when initDevices was never called; there is then nothing to stop.
    if (m_deviceManager) {
        m_deviceManager->stopMidiInputs();
        m_deviceManager->stopCurrentAudioDevice();
    }
    m_translatorFactory.reset();
    m_deviceIdentifier.reset();
    // The identified devices hold devices the manager opened: let them go
    // while their backends still exist.
    m_identifiedInputs.clear();
    m_identifiedDevices.clear();
    m_deviceManager.reset();
    // processAudio uses m_routing without a check, so the device is stopped and the manager gone
    // before this delete.
    delete m_routing;
    m_routing = nullptr;
    delete m_hotPlugListener;
}

void qelHost::saveConfiguration()
{
    const QString folder = QString::fromStdString(setting(UserDataDirKey));
    // The empty case needs its own test, since QDir takes an empty path as the current directory,
    // which would exist.
    if (folder.isEmpty() || !QDir(folder).exists()) {
        QEL_DEVICE_LOG(qWarning(), "qelHost")
            << "Couldn't save configuration, folder" << ('"' + folder + '"') << "does not exist!";
        return;
    }
    qel::refptr<StateSerializer> writer(new StateSerializer(m_stateMap.get()));
    const QString file = QString::fromStdString(configurationFile());
    // A failed save is only logged, so the destructor carries on with its teardown.
    if (!writer->saveFile(file, {"/Host/"}, ConfigurationRevision, nullptr))
        QEL_DEVICE_LOG(qWarning(), "qelHost") << "Couldn't save configuration to" << ('"' + file + '"');
}

std::string qelHost::configurationFile() const
{
    const QDir folder(QString::fromStdString(setting(UserDataDirKey)));
    return folder.absoluteFilePath(ConfigurationFileName).toStdString();
}

void qelHost::initDevices()
{
    initDevices(qelDeviceBackends::standard());
}

void qelHost::initDevices(const qelDeviceBackends& backends)
{
    // Only the first call creates the manager; later rescans go through updateDevices.
    if (m_deviceManager)
        return;
    m_deviceManager = std::make_unique<qelDeviceManager>(this, backends);
    // The identifier works on the manager through a plain pointer, so it is made after it and
    // released before it in the destructor.
    m_deviceIdentifier = std::make_unique<qelDeviceIdentifier>(m_deviceManager.get(), setting(KnownDeviceListKey));
    // Fills the lists for the first time, which also opens the restored device or a fallback.
    updateDevices();
}

void qelHost::setClient(qelClient* client)
{
    // The release store pairs with the acquire loads, so a thread that sees the pointer also sees
    // what was written to the client before this call. Null detaches the client.
    m_client.store(client, std::memory_order_release);
}

void qelHost::setMaxBlockSize(int32_t frames)
{
    // Values below 1 are ignored and the old size stays: the block cutter's loop would not end
    // with a piece size of 0.
    if (frames >= 1)
        m_maxBlockSize.store(frames, std::memory_order_release);
}

// ---------------------------------------------------------------- queries

qel::refptr<StateMap> qelHost::stateMap() const
{
    return m_stateMap;
}

std::string qelHost::setting(const std::string& key) const
{
    const auto found = m_settings.find(key);
    // A missing key reads the same as an empty value, and callers treat both as "not set".
    return found == m_settings.end() ? std::string() : found->second;
}

qelAudioDevice* qelHost::currentAudioDevice() const
{
    return m_deviceManager ? m_deviceManager->currentAudioDevice() : nullptr;
}

std::string qelHost::scriptedDeviceProperty(std::string deviceName, std::string classPropertyName)
{
    // The pointer is loaded once into a local, so the test and the call use the same client even
    // if setClient runs in between.
    qelClient* client = m_client.load(std::memory_order_acquire);
    return client ? client->scriptedDeviceProperty(std::move(deviceName), std::move(classPropertyName))
                  : std::string();
}

std::string qelHost::identifiedDeviceProperty(const std::string& deviceName, const std::string& classPropertyName,
                                              bool checkForAudioDevice)
{
    // Outputs come before inputs, so an output wins when both carry the requested name.
    std::vector<qel::refptr<qelIdentifiedDevice>> candidates = m_identifiedDevices;
    candidates.insert(candidates.end(), m_identifiedInputs.begin(), m_identifiedInputs.end());
    for (const auto& candidate : candidates) {
        // Audio devices are looked up by name and MIDI devices by display name, matching what
        // updateDevices puts into the two lists.
        const std::string key = checkForAudioDevice ? candidate->name() : candidate->displayName();
        if (key != deviceName)
            continue;
        const qelDeviceDescription::PropertySet set = candidate->classProperties(
            checkForAudioDevice ? qelDeviceDescription::Audio : qelDeviceDescription::Midi);
        const auto found = set.find(classPropertyName);
        // The first device with the name decides: if it lacks the property the answer is empty,
        // and later devices are not tried.
        return found == set.end() ? std::string() : found->second;
    }
    return std::string();
}

bool qelHost::useMeteredStateMap()
{
    // The instance is tested first because QCoreApplication::arguments needs an existing
    // application object.
    return QCoreApplication::instance() && QCoreApplication::arguments().contains(QStringLiteral("-m"));
}

// ---------------------------------------------------------------- control

bool qelHost::startAudio()
{
    // False both before initDevices and when the manager cannot start the device.
    return m_deviceManager && m_deviceManager->startCurrentAudioDevice();
}

void qelHost::stopAudio()
{
    if (!m_deviceManager)
        return;
    // The device is stopped before the client hears of it, so audioStopped comes after the stop
    // request.
    m_deviceManager->stopCurrentAudioDevice();
    tellAudioStopped();
}

void qelHost::tellAudioStopped()
{
    if (qelClient* client = m_client.load(std::memory_order_acquire))
        client->audioStopped();
}

void qelHost::pollDeviceChanges()
{
    qelAudioDevice* device = currentAudioDevice();
    // A format change is taken up before a failure is reported, so the client is told with the
    // lists already refreshed.
    if (device && device->takeFormatChanged())
        updateDeviceFormatLists();
    // With no current device the failure text stays empty, and the client is not called.
    const std::string failure = device ? device->takeFailure() : std::string();
    if (failure.empty())
        return;
    if (qelClient* client = m_client.load(std::memory_order_acquire))
        client->audioDeviceFailed(failure);
}

void qelHost::updateDeviceFormatLists()
{
    qelAudioDevice* device = currentAudioDevice();
    if (!device) {
        setList(m_audioDeviceBufferSizes, {}, 0);
        setList(m_audioDeviceSampleRates, {}, 0);
        return;
    }
    int sizeIndex = 0;
    int rateIndex = 0;
    // Both lists are read from the device before either is set, because setting one notifies
    // stateChanged, which may call the device's setters.
    const std::vector<std::string> sizes = formatTexts(device->bufferSizes(), device->bufferSize(), &sizeIndex);
    const std::vector<std::string> rates = formatTexts(device->sampleRates(), device->sampleRate(), &rateIndex);
    setList(m_audioDeviceSampleRates, rates, rateIndex);
    setList(m_audioDeviceBufferSizes, sizes, sizeIndex);
}

// ---------------------------------------------------------------- rescan

void qelHost::updateDevices()
{
    if (!m_deviceManager)
        return;
    // Read before anything closes: opening a device replaces both lists with that device's own
    // formats, and these texts are reapplied at the end.
    const std::string previousSize = currentTextOf(m_audioDeviceBufferSizes);
    const std::string previousRate = currentTextOf(m_audioDeviceSampleRates);

    // Closing comes before the new identification, and the client is told even if no device was
    // open.
    m_deviceManager->setCurrentAudioDevice(nullptr);
    tellAudioStopped();
    m_deviceManager->stopMidiInputs();
    // This state lies outside the host's own and may not exist, so it is looked up only after the
    // test.
    if (m_stateMap->hasProperty("/Client/KeyboardControllerName")) {
        qel::refptr<Property> controller = m_stateMap->getProperty("/Client/KeyboardControllerName");
        if (auto* text = qobject_cast<StringTranslator*>(controller->translator()))
            text->setString(DefaultKeyboardController);
    }
    setList(m_midiInDevices, {}, 0);
    qelClient* client = m_client.load(std::memory_order_acquire);
    // The client drops its controllers before the devices identified earlier are released below.
    if (client)
        client->removeKeyboardControllers();
    // The old identification lets its ports go before the new one opens
    // them: a port some backends refuse to open twice.
    m_identifiedDevices.clear();
    m_deviceManager->releaseAllDevices();
    m_identifiedDevices = m_deviceIdentifier->devices();

    std::vector<const qelIdentifiedDevice*> outputs;
    std::vector<std::string> midi;
    for (const auto& device : m_identifiedDevices) {
        if (device->audioPart())
            outputs.push_back(device.get());
        // A device with only MIDI outputs is listed too, but just the input ports are started;
        // their messages arrive in processMidiInput.
        if (!device->midiInPorts().empty() || !device->midiOutPorts().empty()) {
            midi.push_back(device->displayName());
            for (const auto& port : device->midiInPorts())
                port->start(this);
        }
    }
    // Defaults go first and the rest in byte order of their names; the stable sort keeps equal
    // names in the order they were identified.
    std::stable_sort(outputs.begin(), outputs.end(), [](const qelIdentifiedDevice* a, const qelIdentifiedDevice* b) {
        return qelDeviceNames::defaultFirstLess(a->name(), b->name());
    });
    std::vector<std::string> audio;
    std::vector<std::string> words;
    bool soundCard = false;
    int firstChoosable = -1;
    for (const qelIdentifiedDevice* output : outputs) {
        const std::string id = output->audioPart()->deviceIdentifier();
        const std::string described = m_deviceManager->describe(id);
        // An empty description marks a real sound card. One such output is enough to suppress the
        // notice set below.
        if (described.empty())
            soundCard = true;
        // audio.size() is the position this output is about to take. With two waiting outputs
        // ahead of it, the third gives 2.
        if (firstChoosable < 0 && !m_deviceManager->waitsToBeChosen(id))
            firstChoosable = int(audio.size());
        // Names and words are appended together, so one index addresses the same output in both
        // lists.
        audio.push_back(output->name());
        words.push_back(qelDeviceNames::outputWords(output->name(), id, output->displayName(), described));
    }

    // The device is opened again even when its index stays the same.
    m_selectedAudioIndex = -1;
    // Tried in order: the output selected before, the system default, then the first output that
    // does not wait to be chosen. If all fail, target stays -1.
    int target = positionIn(audio, currentTextOf(m_audioDevices));
    if (target < 0)
        target = positionIn(audio, qelDeviceIds::AudioDefault);
    if (target < 0)
        target = firstChoosable;
    // Done before AudioDevices is set, since that list's observers open the output.
    if (client)
        client->createKeyboardController(m_identifiedDevices);
    // Set ahead of AudioDevices, so the display words already match when that list's observers
    // run.
    setList(m_audioDeviceNames, words, target);
    setText(m_audioOutputNotice, soundCard ? "" : NoSoundCardNotice);
    // Nothing current (-1) opens nothing.
    setList(m_audioDevices, audio, target);
    // Opening the device has just filled both lists, so the earlier rate and size are selected
    // again where the device still offers them. Otherwise its own values stay.
    selectText(m_audioDeviceSampleRates, previousRate);
    selectText(m_audioDeviceBufferSizes, previousSize);
    setList(m_midiInDevices, midi, 0);
}

// ---------------------------------------------------------------- choices

void qelHost::stateChanged(Property* property)
{
    // Until initDevices makes the manager, changes to the lists are not applied to any device.
    if (!m_deviceManager)
        return;
    qelAudioDevice* device = currentAudioDevice();
    int value = 0;
    if (property == m_audioDeviceBufferSizes.get()) {
        // Also the size the device has: the setter is where a device settles
        // its buffers.
        if (device && parseCount(currentTextOf(m_audioDeviceBufferSizes), &value))
            device->setBufferSize(value);
    } else if (property == m_audioDeviceSampleRates.get()) {
        // Unlike the buffer size, a rate the device already has is not set again.
        if (device && parseCount(currentTextOf(m_audioDeviceSampleRates), &value) && value != device->sampleRate())
            device->setSampleRate(value);
    } else if (property == m_audioDevices.get()) {
        audioDeviceChosen();
    } else if (property == m_audioInputChannel.get()) {
        // inputChannelChosen uses the device without a check and relies on this test.
        if (device)
            inputChannelChosen();
    }
}

void qelHost::audioDeviceChosen()
{
    const int index = currentIndexOf(m_audioDevices);
    // Stops repeated selections from reopening the device. updateDevices resets the stored index
    // to -1, so index 0 opens again after a rescan, while an empty list also yields -1 and opens
    // nothing.
    if (index == m_selectedAudioIndex)
        return;
    // The list holds identified names, whereas the manager needs the device's identifier; a name
    // without a match is passed on as it is.
    std::string id = currentTextOf(m_audioDevices);
    for (const auto& identified : m_identifiedDevices) {
        if (identified->audioPart() && identified->name() == id) {
            id = identified->audioPart()->deviceIdentifier();
            break;
        }
    }
    // A device that cannot be made or started leaves no current device, and
    // the one before it stopped.
    if (!m_deviceManager->setCurrentAudioDevice(m_deviceManager->createAudioDevice(id)))
        tellAudioStopped();
    updateDeviceFormatLists();
    // Must be stored before the input list is set: choosing an input selects the audio device
    // again, which re-enters this method, and the equal index ends that call at the top.
    m_selectedAudioIndex = index;
    updateInputChannelList();
}

void qelHost::updateInputChannelList()
{
    // Read before the list is replaced, so the same input can be selected again by name on the new
    // device.
    const std::string previous = currentTextOf(m_audioInputChannel);
    qelAudioDevice* device = currentAudioDevice();
    const std::vector<std::string> names = device ? device->inputChannelNames() : std::vector<std::string>();
    if (names.empty()) {
        setList(m_audioInputChannel, {}, 0);
        return;
    }
    m_identifiedInputs = m_deviceIdentifier->identifyAudioDevices(names);
    // This order is also the order of the list, and updateInputWarning depends on it to turn an
    // index back into a device.
    std::sort(m_identifiedInputs.begin(), m_identifiedInputs.end(),
              [](const auto& a, const auto& b) { return qelDeviceNames::defaultFirstLess(a->name(), b->name()); });
    std::vector<std::string> inputs;
    for (const auto& input : m_identifiedInputs)
        if (input->audioPart())
            inputs.push_back(input->name());
    // A previous input that is gone gives -1, which becomes 0, the first entry.
    setList(m_audioInputChannel, inputs, std::max(0, positionIn(inputs, previous)));
}

void qelHost::inputChannelChosen()
{
    qelAudioDevice* device = currentAudioDevice();
    // The list shows names, so the identifier translates the chosen one into the id the device
    // expects.
    device->setInputChannel(m_deviceIdentifier->deviceIdForName(currentTextOf(m_audioInputChannel)));
    // Attaching an input may alter the formats on offer, so both lists are read from the device
    // again.
    updateDeviceFormatLists();
    // Selecting the device again tells the routing that the input's channel
    // count may have changed; the host itself sees its own selection.
    if (StringListTranslator* devices = listOf(m_audioDevices))
        devices->setCurrentIdx(devices->currentIdx());
    updateInputWarning();
}

void qelHost::updateInputWarning()
{
    qelAudioDevice* device = currentAudioDevice();
    // With no device, or one that offers no inputs, an earlier warning is cleared.
    if (!device || device->inputChannelNames().empty()) {
        setText(m_audioInputWarning, "");
        return;
    }
    // Inputs are offered but none is attached. The error text picks the warning: the buffer size
    // message gives the incompatible devices text, any other gives the format text.
    if (device->numInputChannels() == 0) {
        setText(m_audioInputWarning, device->inputChannelError() == IncompatibleInputError ? IncompatibleInputWarning
                                                                                           : InputFormatWarning);
        return;
    }
    const std::string outName = displayNameOf(currentTextOf(m_audioDevices));
    // Rebuilt with the same filter as in updateInputChannelList; without it, a skipped entry would
    // shift the index onto the wrong input.
    std::vector<qelIdentifiedDevice*> inputs;
    for (const auto& input : m_identifiedInputs)
        if (input->audioPart())
            inputs.push_back(input.get());
    const int index = currentIndexOf(m_audioInputChannel);
    // An index that names no identified input has nothing to compare.
    if (index < 0 || index >= int(inputs.size())) {
        setText(m_audioInputWarning, "");
        return;
    }
    // Display names are compared on both sides, so the output's name was first translated by
    // displayNameOf.
    setText(m_audioInputWarning, qelDeviceNames::isSameDevice(outName, inputs[size_t(index)]->displayName()) ? ""
                                                                                           : DifferentDevicesWarning);
}

std::string qelHost::displayNameOf(const std::string& id) const
{
    for (const auto& identified : m_identifiedDevices)
        if (identified->audioPart() && identified->name() == id)
            return identified->displayName();
    // A name without an identified audio device is returned unchanged, so the comparison still has
    // a text to work on.
    return id;
}

// ---------------------------------------------------------------- audio

void qelHost::processAudio(qelAudioDevice* device, int32_t numInputs, float** inputs, int32_t numOutputs,
                           float** outputs, int32_t frames)
{
    // Loaded once, so one buffer goes to one client throughout, even if setClient is called
    // meanwhile.
    qelClient* client = m_client.load(std::memory_order_acquire);
    if (!client)
        return;
    // Clears every channel before routing narrows the array: with 8 outputs and the second pair
    // chosen, the client gets channels 3 and 4 while the other six stay silent.
    for (int32_t c = 0; c < numOutputs; ++c)
        std::fill_n(outputs[c], std::max(frames, 0), 0.0f);
    // Both calls change the local pointer and count by reference, so the cutter below sees just
    // the routed channels.
    m_routing->routeOutputs(outputs, numOutputs);
    m_routing->routeInputs(inputs, numInputs);
    m_pause.pass(PausePoint::RoutingTaken);
    // One size for the whole buffer, whatever the GUI thread sets meanwhile.
    const int32_t maxBlock = m_maxBlockSize.load(std::memory_order_acquire);
    m_cutter.deliver(client, device, numInputs, inputs, numOutputs, outputs, frames, maxBlock, m_pause);
}

void qelHost::processMidiInput(qelMidiInDevice* device, int32_t count, const qelMidiMessage& message)
{
    // Messages that arrive while no client is set are dropped.
    if (qelClient* client = m_client.load(std::memory_order_acquire))
        client->midiReceived(device, count, message);
}

