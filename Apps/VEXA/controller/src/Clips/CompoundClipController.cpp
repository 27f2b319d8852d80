#include "Clips/CompoundClipController.h"

#include "Arranger/SongArrangerController.h"
#include "Support/PropertyValues.h"

#include "dsp/VEXACompoundClip.h"

#include "StateMap/StateMap.h"

#include <QtDebug>

#include <algorithm>

using namespace controllers;

CompoundClipController::CompoundClipController(qel::INode* parent, const QString& id, StateMap* map,
                                               VEXACompoundClip* engine, const QString& name,
                                               const QString& typeName, SongArrangerController* arranger,
                                               UndoManager* undoManager)
    : ClipController(parent, id, map, name, typeName, arranger, undoManager), m_engineCompoundClip(engine)
{
}

CompoundClipController::~CompoundClipController() = default;

VEXAClip* CompoundClipController::engineClip()
{
    return m_engineCompoundClip.get();
}

QString CompoundClipController::typeName() const
{
    return QStringLiteral("CompoundClipController");
}

void CompoundClipController::setPlaying(bool playing)
{
    storePlaying(playing);
    StateMap* map = stateMap();
    if (!map)
        return;
    // No clip kind declares "Play"; a child that has one hears the flag.
    for (const qel::refptr<ClipController>& child : m_childClips) {
        const std::string path = child->path() + "/Play";
        if (map->hasProperty(path.c_str()))
            setOn(map->property(path).get(), playing);
    }
}

void CompoundClipController::setPlayPositionOffset(ClipController* from, double beats)
{
    ClipController::setPlayPositionOffset(from, beats);
    // Copied: a child's handling may change the membership.
    const std::vector<qel::refptr<ClipController>> children = m_childClips;
    for (const qel::refptr<ClipController>& child : children)
        child->setPlayPositionOffset(this, beats - child->position());
}

bool CompoundClipController::containsChild(const ClipController* child) const
{
    return std::any_of(m_childClips.begin(), m_childClips.end(),
                       [child](const qel::refptr<ClipController>& c) { return c.get() == child; });
}

std::vector<qel::refptr<ClipController>> CompoundClipController::childClips() const
{
    return m_childClips;
}

void CompoundClipController::addChildClip(ClipController* child)
{
    if (!child)
        return;
    if (containsChild(child)) {
        qDebug().noquote() << Q_FUNC_INFO
                           << QStringLiteral("The ChildList of %1 already contains the child %2")
                                  .arg(QString::fromStdString(name()), QString::fromStdString(child->name()));
        return;
    }
    if (child->isPreview())
        child->setPreview(false);
    SongArrangerController* owner = arranger();
    // From now on the child plays through this clip.
    if (owner)
        owner->postRemoveEngineClip(child, true);
    if (child->isPlayCued() && !isPlayCued())
        cueRoot();
    child->setPlayCued(false);
    m_childClips.emplace_back(child);
    if (m_engineCompoundClip && child->engineClip())
        m_engineCompoundClip->postAddChild(child->engineClip());
}

void CompoundClipController::removeChildClip(ClipController* child)
{
    const auto entry = std::find_if(m_childClips.begin(), m_childClips.end(),
                                    [child](const qel::refptr<ClipController>& c) { return c.get() == child; });
    if (entry == m_childClips.end())
        return;
    qDebug().noquote() << Q_FUNC_INFO
                       << QStringLiteral("Deleting child %2 from %1")
                              .arg(QString::fromStdString(name()), QString::fromStdString(child->name()));
    // The list may hold the child's last reference: its engine clip is held
    // here for the posted removal.
    const qel::refptr<VEXAClip> engine(child->engineClip());
    m_childClips.erase(entry);
    if (m_childClips.empty() && isPlaying()) {
        if (SongArrangerController* owner = arranger())
            owner->postRemoveEngineClip(this, true);
    }
    if (m_engineCompoundClip && engine)
        m_engineCompoundClip->postRemoveChild(engine.get());
}

void CompoundClipController::stateChanged(Property* property)
{
    if (property == loopedLengthProperty() && !isPresentationChange(property) && !isRestoring()) {
        const double looped = number(property);
        if (number(lengthProperty()) != looped)
            setNumber(lengthProperty(), looped);
    }
    ClipController::stateChanged(property);
}

// -- The kinds ----------------------------------------------------------------------------------

SimpleCompoundClipController::SimpleCompoundClipController(qel::INode* parent, const QString& id, StateMap* map,
                                                           VEXACompoundClip* engine, const QString& name,
                                                           SongArrangerController* arranger,
                                                           UndoManager* undoManager)
    : CompoundClipController(parent, id, map, engine, name, QStringLiteral("MultiClip"), arranger, undoManager)
{
}

QString SimpleCompoundClipController::typeName() const
{
    return QStringLiteral("MultiClip");
}

MultiCompoundClipController::MultiCompoundClipController(qel::INode* parent, const QString& id, StateMap* map,
                                                         VEXACompoundClip* engine, const QString& name,
                                                         SongArrangerController* arranger, UndoManager* undoManager)
    : CompoundClipController(parent, id, map, engine, name, QStringLiteral("SongClip"), arranger, undoManager)
{
}

QString MultiCompoundClipController::typeName() const
{
    return QStringLiteral("SongClip");
}

MultiCompoundClipControllerMerger::MultiCompoundClipControllerMerger(qel::INode* parent, const QString& id,
                                                                     StateMap* map, VEXACompoundClip* engine,
                                                                     const QString& name,
                                                                     SongArrangerController* arranger,
                                                                     UndoManager* undoManager)
    : CompoundClipController(parent, id, map, engine, name, QStringLiteral("MultiCompoundClipMerger"), arranger,
                             undoManager)
{
}

QString MultiCompoundClipControllerMerger::typeName() const
{
    return QStringLiteral("MultiCompoundClipMerger");
}
