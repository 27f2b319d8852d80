#include "controller/Tactilink/TactilinkFactory.h"

#include "controller/ConfinedQmlEngine.h"
#include "controller/Tactilink/EffectParameterLists.h"
#include "controller/Tactilink/Keyboard.h"
#include "controller/Tactilink/MappingFolder.h"
#include "controller/Tactilink/TactilinkLearnableController.h"
#include "controller/Tactilink/TactilinkScriptedController.h"

#include "StateMap/StateTranslator/IntegerTranslator.h"
#include "StateMap/StateTranslator/StringListTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"
#include "qelDeviceIdentifier/qelIdentifiedDevice.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QQmlContext>
#include <QQmlEngine>
#include <QUrl>
#include <QtDebug>

#include <climits>

namespace Scripted = qel::Tactilink::Scripted;

namespace {

const QStringList kPersonalityFiles{QStringLiteral("*.qml")};
const QString kLearnablePattern = QStringLiteral("MIDI Learnable Controller");

/// Names every personality file in `folder` and below that lies where no
/// personality is looked for.
void warnMisplaced(const QDir& folder, QDirIterator::IteratorFlags flags)
{
    QDirIterator files(folder.path(), kPersonalityFiles, QDir::Files, flags);
    while (files.hasNext())
        qWarning().noquote() << "Personalities lie one folder below the personality folder; skipped:"
                             << files.next();
}

} // namespace

TactilinkFactory::TactilinkFactory(qel::INode* parent, StateMap* map, UndoManager* undoManager)
    : StateNode(parent, "TactilinkFactory", map, true), m_engine(std::make_shared<ConfinedQmlEngine>()),
      m_undoManager(undoManager)
{
    m_knobParameters = addState("KnobParameters", StringListTranslator::createInitialState(-1, 0, {}), 0);
    m_reverbParameters = addState("ReverbParameters", StringListTranslator::createInitialState(-1, 0, {}), 0);
    m_drumPadMappingSupported = addState("AutomaticDrumPadMappingSupported",
                                         TwoStateTranslator::createInitialState(false, false, "Off", "On"), 0);
    m_currentBankSize = addState("CurrentTactilinkBankSize", IntegerTranslator::createInitialState(0, 0, INT_MAX), 0);
    m_currentBankPosition =
        addState("CurrentTactilinkBankPosition", IntegerTranslator::createInitialState(0, 0, INT_MAX), 0);
    m_effectLists = std::make_unique<qel::Tactilink::EffectParameterLists>(map, m_knobParameters.get(),
                                                                           m_reverbParameters.get());
}

TactilinkFactory::~TactilinkFactory() = default;

QQmlEngine* TactilinkFactory::engine() const
{
    return m_engine.get();
}

void TactilinkFactory::loadPersonalities(const QString& folder)
{
    m_personalities.clear();
    if (folder.isEmpty())
        return;
    const QDir root(folder);
    if (!root.exists()) {
        // A folder the user named is worth a warning; content that ships no
        // personalities is not something the user can act on.
        if (folder.startsWith(QLatin1String("vfs:")))
            qInfo().noquote() << "No personality folder at" << folder;
        else
            qWarning().noquote() << "No personality folder at" << folder;
        return;
    }
    warnMisplaced(root, QDirIterator::NoIteratorFlags);
    for (const QString& name : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        const QDir sub(root.filePath(name));
        for (const QString& file : sub.entryList(kPersonalityFiles, QDir::Files, QDir::Name))
            checkAndStorePersonality(sub.filePath(file), m_personalities);
        for (const QString& deeper : sub.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name))
            warnMisplaced(QDir(sub.filePath(deeper)), QDirIterator::Subdirectories);
    }
}

std::unique_ptr<Scripted::Keyboard> TactilinkFactory::instantiate(const QString& path, QQmlContext* context,
                                                                  QString* error) const
{
    // Read afresh every time, not through the engine's cache of documents
    // by name: a device made later runs the document as it is then (or
    // none, when it is gone), and no compiled form stays in memory once
    // its objects are gone.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = '(' + file.errorString() + ')';
        return nullptr;
    }
    // A personality is code from outside the program (a device maker's, a
    // download): it runs confined (ConfinedQmlEngine).
    QString reason;
    std::unique_ptr<QObject> object = m_engine->make(path, file.readAll(), context, &reason);
    if (!object) {
        *error = '(' + reason + ')';
        return nullptr;
    }
    auto* keyboard = qobject_cast<Scripted::Keyboard*>(object.get());
    if (!keyboard) {
        *error = QStringLiteral("(the root object is a %1, not a Keyboard)")
                     .arg(QString::fromLatin1(object->metaObject()->className()));
        return nullptr;
    }
    object.release();
    return std::unique_ptr<Scripted::Keyboard>(keyboard);
}

bool TactilinkFactory::checkAndStorePersonality(const QString& path, Table& table)
{
    QString error;
    const std::unique_ptr<Scripted::Keyboard> keyboard = instantiate(path, m_engine->rootContext(), &error);
    if (!keyboard) {
        qWarning().noquote() << "Failed to load personality at:" << path << ": Error:" << error;
        return false;
    }
    qDebug().noquote() << "Successfully loaded personality at:" << path;
    const QString pattern = keyboard->deviceNameRegExp();
    if (pattern.isEmpty()) {
        qWarning().noquote()
            << "Personality doesn't contain regular expression for device name. Use deviceNameRegExp property in"
            << path;
        return false;
    }
    qel::Tactilink::NamePattern compiled(pattern);
    if (!compiled.isValid()) {
        qWarning().noquote() << "Personality's deviceNameRegExp" << ('"' + pattern + '"')
                             << "is no valid regular expression; skipped:" << path;
        return false;
    }
    table[pattern] = Personality{path, compiled};
    return true;
}

qel::refptr<MIDIKeyboardController> TactilinkFactory::createController(qel::INode* parent, const QString& name,
                                                                       StateMap* map, qelIdentifiedDevice* device)
{
    if (!device)
        return nullptr;
    const QString deviceName = QString::fromStdString(device->name());
    for (const auto& [pattern, personality] : m_personalities)
        if (personality.pattern.matches(deviceName))
            return createScriptedController(pattern, parent, name, map, device);
    if (m_personalities.count(kLearnablePattern))
        return createLearnableController(kLearnablePattern, parent, name, map, device);
    return KeyboardControllerFactory::createController(parent, name, map, device);
}

qel::refptr<MIDIKeyboardController> TactilinkFactory::createScriptedController(const QString& pattern,
                                                                               qel::INode* parent,
                                                                               const QString& name, StateMap* map,
                                                                               qelIdentifiedDevice* device)
{
    auto context = std::make_unique<QQmlContext>(m_engine->rootContext());
    std::unique_ptr<Scripted::Keyboard> root = rootFor(pattern, context.get());
    if (!root)
        return nullptr;
    auto* controller =
        new TactilinkScriptedController(parent, name, map, device, std::move(root), std::move(context), m_engine);
    controller->setUndoManager(m_undoManager);
    return qel::refptr<MIDIKeyboardController>(controller);
}

qel::refptr<MIDIKeyboardController> TactilinkFactory::createLearnableController(const QString& pattern,
                                                                               qel::INode* parent,
                                                                               const QString& name, StateMap* map,
                                                                               qelIdentifiedDevice* device)
{
    auto context = std::make_unique<QQmlContext>(m_engine->rootContext());
    std::unique_ptr<Scripted::Keyboard> root = rootFor(pattern, context.get());
    if (!root)
        return nullptr;
    auto* controller = new TactilinkLearnableController(parent, name, map, device, std::move(root),
                                                        std::move(context), m_engine, m_mappingFolder);
    controller->setUndoManager(m_undoManager);
    return qel::refptr<MIDIKeyboardController>(controller);
}

std::unique_ptr<Scripted::Keyboard> TactilinkFactory::rootFor(const QString& pattern, QQmlContext* context) const
{
    const auto found = m_personalities.find(pattern);
    const QString path = found == m_personalities.end() ? QString() : found->second.path;
    QString error;
    std::unique_ptr<Scripted::Keyboard> root = instantiate(path, context, &error);
    if (!root)
        qWarning().noquote() << "The personality" << path << "for the pattern" << ('"' + pattern + '"')
                             << "can no longer be made; the device gets no controller:" << error;
    return root;
}
