#include "gui/ScriptRoot.h"

#include "Arranger/SongArrangerController.h"
#include "Session/SessionDialogs.h"
#include "Undo/UndoManager.h"

#include "StateMap/QObjProperty.h"
#include "StateMap/StateMap.h"
#include "StateMap/StateTypes.h"
#include "StateMap/Translator.h"

#include <QCoreApplication>
#include <QQmlEngine>
#include <QtDebug>

#include <map>

namespace {

/// How deep copies from one proxy are nested, and whether one of them
/// changed a value.
struct UpdateInfo
{
    int depth = 0;
    bool changed = false;
};

/// One record per proxy handle, kept for the run: a handle is never deleted
/// while its service object lives, so its address names it.
std::map<const QObjProperty*, std::shared_ptr<UpdateInfo>>& updateInfos()
{
    static std::map<const QObjProperty*, std::shared_ptr<UpdateInfo>> infos;
    return infos;
}

} // namespace

ScriptRoot::ScriptRoot(StateMap* map, Window* window, QObject* parent)
    : QObject(parent), m_map(map), m_window(window), m_handleOwner(std::make_unique<QObject>())
{
}

ScriptRoot::~ScriptRoot() = default;

void ScriptRoot::setUndoManager(UndoManager* manager)
{
    if (manager == m_undoManager)
        return;
    m_undoManager = manager;
    emit undoManagerChanged();
}

QObject* ScriptRoot::undoManagerObject() const
{
    return m_undoManager;
}

void ScriptRoot::setSkinRoot(const QUrl& url)
{
    m_skinRoot = url;
    emit skinRootChanged();
}

qel::refptr<StateMap> ScriptRoot::stateMap() const
{
    return m_map;
}

// -- Handles -------------------------------------------------------------------------

QObjProperty* ScriptRoot::getProperty(QString path)
{
    const auto cached = m_handles.constFind(path);
    if (cached != m_handles.constEnd())
        return cached.value();
    qel::refptr<Property> property = m_map->getProperty(path.toUtf8().constData());
    auto* handle = new QObjProperty(property.get(), m_handleOwner.get());
    // A parent already keeps the engine's hands off; said outright, since
    // the engine's rule for returned objects is easy to misread.
    QQmlEngine::setObjectOwnership(handle, QQmlEngine::CppOwnership);
    m_handles.insert(path, handle);
    return handle;
}

void ScriptRoot::setPropertyFromProxy(QObjProperty* propProxy, QObjProperty* prop)
{
    copyFromProxy(propProxy, prop);
}

void ScriptRoot::copyFromProxy(QObjProperty* propProxy, QObjProperty* prop)
{
    if (!propProxy || !prop)
        return;
    Translator* target = prop->translator();
    if (!target || !propProxy->translator())
        return;
    const State current = prop->stateProperty()->state();
    const State wanted = propProxy->stateProperty()->state();
    // Held by value: a nested copy may add records to the map.
    const std::shared_ptr<UpdateInfo> info = [&] {
        std::shared_ptr<UpdateInfo>& slot = updateInfos()[propProxy];
        if (!slot)
            slot = std::make_shared<UpdateInfo>();
        return slot;
    }();
    ++info->depth;
    if (!(current == wanted)) {
        info->changed = true;
        prop->emitValueWillChange();
    }
    // Applied at once on the map's owner thread: the target's observers run
    // here and may copy from the same proxy again.
    target->submitState(wanted);
    if (info->changed && info->depth == 1)
        prop->emitUpdateFinished();
    if (info->depth == 1)
        info->changed = false;
    --info->depth;
}

bool ScriptRoot::createProperty(QString propertyName, bool forceReplace, bool persistent, int type)
{
    const QString path = QLatin1String(kScriptedPrefix) + propertyName;
    // Held while the state is made, so an existing empty entry stays the one.
    qel::refptr<Property> property = m_map->getProperty(path.toUtf8().constData());
    if (property->state().type() != StateType::Empty) {
        qWarning().noquote() << QStringLiteral("The path %1 could not be created because it already exists").arg(path);
        return false;
    }
    const State initial = m_map->defaultState(type);
    if (initial.type() == StateType::Empty) {
        qWarning().noquote() << QStringLiteral("Couldn't create state of type %1 for path %2").arg(type).arg(path);
        return false;
    }
    if (!m_window)
        return false;
    m_window->addScriptedState(propertyName.toStdString(), initial, forceReplace, persistent);
    return true;
}

// -- Questions -----------------------------------------------------------------------

QString ScriptRoot::getVersionString()
{
    return QStringLiteral("%1.%2.%3").arg(1).arg(4).arg(1);
}

QString ScriptRoot::getIdentifiedDeviceProperty(QString deviceName, QString classPropertyName,
                                                bool checkForAudioDevice)
{
    return m_window ? m_window->getIdentifiedDeviceProperty(deviceName, classPropertyName, checkForAudioDevice)
                    : QString();
}

QString ScriptRoot::getScriptedDeviceProperty(QString deviceName, QString classPropertyName)
{
    return m_window ? m_window->getScriptedDeviceProperty(deviceName, classPropertyName) : QString();
}

QString ScriptRoot::getCurrentDeviceQmlPath(QString deviceName)
{
    return getIdentifiedDeviceProperty(deviceName, QStringLiteral("QMLPath"), false);
}

int ScriptRoot::raiseMessageBox3(QString title, QString question, QString btn1, QString btn2, QString btn3)
{
    SessionDialogs* dialogs = m_window ? m_window->dialogs() : nullptr;
    if (!dialogs)
        return SessionDialogs::ThirdButton;
    return dialogs->warning(title, question, btn1, btn2, btn3);
}

int ScriptRoot::numberOfClipsWithInstrumentId(QString instrumentId)
{
    qel::refptr<SongArrangerController> arranger(m_window ? m_window->songArrangerController() : nullptr);
    return arranger ? arranger->numberOfClipsWithInstrumentId(instrumentId) : 0;
}

bool ScriptRoot::forceShowDevTab()
{
    return QCoreApplication::arguments().contains(QStringLiteral("-showDevTab"), Qt::CaseSensitive);
}

QColor ScriptRoot::setAlpha(QColor color, float alpha)
{
    color.setAlphaF(alpha);
    return color;
}

QString ScriptRoot::personalitiesPath()
{
    return m_window ? m_window->personalitiesPath() : QString();
}
