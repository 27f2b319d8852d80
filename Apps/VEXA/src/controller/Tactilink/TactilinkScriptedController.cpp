#include "controller/Tactilink/TactilinkScriptedController.h"

#include "controller/Tactilink/NamePattern.h"
#include "Support/PropertyValues.h"

#include "StateMap/Property.h"
#include "StateMap/StateMap.h"
#include "StateMap/StateTranslator/ExternalControllerTranslator.h"
#include "StateMap/Translator.h"
#include "qelDeviceIdentifier/qelIdentifiedDevice.h"

#include <QQmlContext>
#include <QQmlEngine>
#include <QVariant>
#include <QtDebug>

namespace Scripted = qel::Tactilink::Scripted;

namespace {

constexpr char kCurrentBankSize[] = "/Client/TactilinkFactory/CurrentTactilinkBankSize";
constexpr char kDrumPadMappingSupported[] = "/Client/TactilinkFactory/AutomaticDrumPadMappingSupported";

} // namespace

TactilinkScriptedController::TactilinkScriptedController(qel::INode* parent, const QString& name, StateMap* map,
                                                         qelIdentifiedDevice* device, std::unique_ptr<Keyboard> root,
                                                         std::unique_ptr<QQmlContext> context,
                                                         std::shared_ptr<QQmlEngine> engine)
    : MIDIKeyboardController(parent, name, map, true), m_engine(std::move(engine)), m_context(std::move(context)),
      m_root(std::move(root))
{
    if (map) {
        m_currentBankSize = map->getProperty(kCurrentBankSize);
        m_drumPadMappingSupported = map->getProperty(kDrumPadMappingSupported);
    }
    // The personality's objects exist already: they see "varnel" from here on.
    m_context->setContextProperty(QStringLiteral("varnel"), this);
    attachDevice(device);
    initKeyboard();
}

TactilinkScriptedController::~TactilinkScriptedController()
{
    emit m_root->finalized();
    qDebug().noquote() << "Controller for" << ('"' + m_root->deviceNameRegExp() + '"') << "is destroyed!";
    m_root->bankSizeCallback = nullptr;
    // The members go in reverse order: the root before its context, the
    // context before the engine it belongs to, and the ports last.
}

void TactilinkScriptedController::attachDevice(qelIdentifiedDevice* device)
{
    if (!device || (device->midiInPorts().empty() && device->midiOutPorts().empty()))
        return;
    m_inputPorts = device->midiInPorts();
    m_outputPorts = device->midiOutPorts();
    m_deviceName = device->displayName();
    if (m_outputPorts.empty())
        return;
    auto* midiOut = new Scripted::MIDISender;
    midiOut->setSender(std::make_shared<Scripted::qelMidiSender>(m_outputPorts.front().get()));
    m_root->setMidiOut(midiOut);
}

void TactilinkScriptedController::initKeyboard()
{
    m_root->bankSizeCallback = [this] { publishBankSize(m_root->bankSize()); };
    m_controls = m_root->findChildren<Scripted::Control*>();
    m_controlGroups = m_root->findChildren<Scripted::ControlGroup*>();
    m_noteSubstitution = m_root->findChild<Scripted::NoteSubstitution*>();
    if (m_noteSubstitution && !m_noteSubstitution->portNameRegExp().isEmpty())
        m_noteSubstitutionPort =
            qel::Tactilink::NamePattern(m_noteSubstitution->portNameRegExp()).firstMatching(m_inputPorts);
    m_tempoSync = m_root->findChild<Scripted::TempoSync*>();
    if (m_tempoSync && !m_tempoSync->portNameRegExp().isEmpty())
        m_tempoSyncPort = qel::Tactilink::NamePattern(m_tempoSync->portNameRegExp()).firstMatching(m_outputPorts);
    m_navigation = m_root->findChild<Scripted::Navigation*>();
    m_transport = m_root->findChild<Scripted::Transport*>();
    m_display = m_root->findChild<Scripted::Display*>();
    emit m_root->initialized();
}

void TactilinkScriptedController::unmappedControlReceived(int) {}

Scripted::MIDISender* TactilinkScriptedController::midiOutByRegExp(const QString& pattern)
{
    qelMidiOutDevice* port = qel::Tactilink::NamePattern(pattern).firstMatching(m_outputPorts);
    if (!port)
        return nullptr;
    auto* sender = new Scripted::MIDISender;
    sender->setSender(std::make_shared<Scripted::qelMidiSender>(port));
    return sender;
}

std::string TactilinkScriptedController::getScriptedProperty(const std::string& name) const
{
    const QVariant value = m_root->property(name.c_str());
    return value.isValid() ? value.toString().toStdString() : std::string();
}

void TactilinkScriptedController::activate()
{
    m_active.store(true, std::memory_order_relaxed);
    publishBankSize(m_root->bankSize());
    m_root->setActive(true);
    emit m_root->activated();
    publishDrumPadMappingSupported(m_noteSubstitution != nullptr);
}

void TactilinkScriptedController::deactivate()
{
    m_active.store(false, std::memory_order_relaxed);
    publishBankSize(0);
    m_root->setActive(false);
    emit m_root->deactivated();
    publishDrumPadMappingSupported(false);
}

void TactilinkScriptedController::idle()
{
    emit m_root->idle();
}

void TactilinkScriptedController::publishBankSize(int size)
{
    controllers::setInteger(m_currentBankSize.get(), size);
}

void TactilinkScriptedController::publishDrumPadMappingSupported(bool supported)
{
    Translator* translator = m_drumPadMappingSupported ? m_drumPadMappingSupported->translator() : nullptr;
    if (auto* external = qobject_cast<ExternalControllerTranslator*>(translator))
        external->setValue(supported ? 1.0f : 0.0f, 0, 0);
}
