#include "controller/Tactilink/TactilinkFactory.h"

#include "controller/Tactilink/EffectParameterLists.h"
#include "controller/Tactilink/LinkParts.h"
#include "controller/Tactilink/MappingFolder.h"
#include "controller/Tactilink/PersonalityLink.h"
#include "controller/Tactilink/TactilinkLearnableController.h"
#include "controller/Tactilink/TactilinkScriptedController.h"

#include "StateMap/StateTranslator/IntegerTranslator.h"
#include "StateMap/StateTranslator/StringListTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"
#include "qelDeviceIdentifier/qelIdentifiedDevice.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QtDebug>

#include <algorithm>
#include <climits>
#include <vector>

using qel::Tactilink::PersonalityLink;

namespace {

const QStringList kPersonalityFiles{QStringLiteral("*.qml")};
const QString kLearnablePattern = QStringLiteral("MIDI Learnable Controller");
/// Hosts tried at once when the personalities are loaded.
constexpr int kHostsAtOnce = 16;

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
    : StateNode(parent, "TactilinkFactory", map, true), m_bound(PersonalityLink::kDefaultBound),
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
    QStringList paths;
    for (const QString& name : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        const QDir sub(root.filePath(name));
        for (const QString& file : sub.entryList(kPersonalityFiles, QDir::Files, QDir::Name))
            paths << sub.filePath(file);
        for (const QString& deeper : sub.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name))
            warnMisplaced(QDir(sub.filePath(deeper)), QDirIterator::Subdirectories);
    }
    checkAndStore(paths, m_personalities);
}

std::unique_ptr<PersonalityLink> TactilinkFactory::startPersonality(const QString& path, QString* error) const
{
    // Read afresh every time: a device made later runs the document as it
    // is then (or none, when it is gone).
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return nullptr;
    }
    if (file.size() > qint64(qel::Tactilink::Link::kMaxDocumentBytes)) {
        *error = QStringLiteral("it is larger than %1 bytes").arg(qel::Tactilink::Link::kMaxDocumentBytes);
        return nullptr;
    }
    // A personality is code from outside the program (a device maker's, a
    // download): it runs in a host of its own.
    return PersonalityLink::start(path, file.readAll(), m_bound, error);
}

bool TactilinkFactory::checkAndStorePersonality(const QString& path, Table& table)
{
    Table tried;
    checkAndStore({path}, tried);
    for (auto& [pattern, personality] : tried)
        table[pattern] = personality;
    return !tried.empty();
}

void TactilinkFactory::checkAndStore(const QStringList& paths, Table& table)
{
    for (int first = 0; first < paths.size(); first += kHostsAtOnce) {
        // Started together, so that together they take at most the bound.
        std::vector<std::unique_ptr<PersonalityLink>> links;
        std::vector<QString> errors;
        const int count = std::min<int>(kHostsAtOnce, paths.size() - first);
        for (int i = 0; i < count; ++i) {
            QString error;
            links.push_back(startPersonality(paths[first + i], &error));
            errors.push_back(error);
        }
        for (int i = 0; i < count; ++i) {
            const QString& path = paths[first + i];
            QString& error = errors[size_t(i)];
            const std::unique_ptr<PersonalityLink>& link = links[size_t(i)];
            if (!link || !link->waitCreated(&error)) {
                qWarning().noquote() << "Failed to load personality at:" << path << ": Error:" << ('(' + error + ')');
                continue;
            }
            qDebug().noquote() << "Successfully loaded personality at:" << path;
            // The root's deviceNameRegExp, as it was once made.
            const std::vector<qel::Tactilink::Link::Field>& fields =
                qel::Tactilink::Link::personalityFields(qel::Tactilink::Link::PartKind::Root);
            const auto at = std::find(fields.begin(), fields.end(), qel::Tactilink::Link::Field::DeviceNameRegExp);
            const QString pattern = link->parts().front().fields[size_t(at - fields.begin())].text;
            if (pattern.isEmpty()) {
                qWarning().noquote() << "Personality doesn't contain regular expression for device name. Use "
                                        "deviceNameRegExp property in"
                                     << path;
                continue;
            }
            qel::Tactilink::NamePattern compiled(pattern);
            if (!compiled.isValid()) {
                qWarning().noquote() << "Personality's deviceNameRegExp" << ('"' + pattern + '"')
                                     << "is no valid regular expression; skipped:" << path;
                continue;
            }
            table[pattern] = Personality{path, compiled};
        }
    }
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
    std::unique_ptr<PersonalityLink> link = linkFor(pattern);
    if (!link)
        return nullptr;
    auto* controller = new TactilinkScriptedController(parent, name, map, device, std::move(link));
    controller->setUndoManager(m_undoManager);
    return qel::refptr<MIDIKeyboardController>(controller);
}

qel::refptr<MIDIKeyboardController> TactilinkFactory::createLearnableController(const QString& pattern,
                                                                               qel::INode* parent,
                                                                               const QString& name, StateMap* map,
                                                                               qelIdentifiedDevice* device)
{
    std::unique_ptr<PersonalityLink> link = linkFor(pattern);
    if (!link)
        return nullptr;
    auto* controller =
        new TactilinkLearnableController(parent, name, map, device, std::move(link), m_mappingFolder);
    controller->setUndoManager(m_undoManager);
    return qel::refptr<MIDIKeyboardController>(controller);
}

std::unique_ptr<PersonalityLink> TactilinkFactory::linkFor(const QString& pattern) const
{
    const auto found = m_personalities.find(pattern);
    const QString path = found == m_personalities.end() ? QString() : found->second.path;
    QString error;
    std::unique_ptr<PersonalityLink> link = startPersonality(path, &error);
    if (link && link->waitCreated(&error))
        return link;
    qWarning().noquote() << "The personality" << path << "for the pattern" << ('"' + pattern + '"')
                         << "can no longer be made; the device gets no controller:" << ('(' + error + ')');
    return nullptr;
}
