#include "Clips/ClipFactory.h"

#include "Arranger/SongArrangerController.h"
#include "Clips/DSPClipController.h"

#include "SessionFileManager/SessionFileManager.h"
#include "dsp/VEXAConductor.h"
#include "dsp/VEXADSPClip.h"

#include "StateMap/StateMap.h"
#include "StateMap/StateNode.h"

#include <QUuid>

ClipFactory::ClipFactory(StateNode* clipsNode, Property* childrenList, StateMap* map,
                         SongArrangerController* arranger, UndoManager* undoManager,
                         SessionFileManager* sessionFileManager)
    : ChildFactory(childrenList), m_clipsNode(clipsNode), m_stateMap(map), m_arranger(arranger),
      m_sessionFileManager(sessionFileManager), m_undoManager(undoManager)
{
}

ClipFactory::~ClipFactory() = default;

QString ClipFactory::newClipId()
{
    return QUuid::createUuid().toString();
}

qel::refptr<ClipController> ClipFactory::makeClip(const QString& type, const QString& id)
{
    // The GUI thread owns the arranger's life; it may still be building
    // itself (its preview clip), when no reference can be taken yet.
    SongArrangerController* arranger = m_arranger.get();
    VEXAConductor* conductor = arranger ? arranger->conductor() : nullptr;
    if (!conductor)
        return nullptr;
    qel::refptr<ClipController> controller;
    qel::refptr<VEXAClip> engine;
    if (type == QLatin1String("DSPClip")) {
        qel::refptr<VEXADSPClip> clip(new VEXADSPClip(conductor));
        controller = new DSPClipController(m_clipsNode, id, m_stateMap.get(), clip.get(), QStringLiteral("Clip"),
                                           arranger, m_undoManager);
        engine = clip;
    }
    if (!controller)
        return nullptr;
    engine->prepare(conductor->getStreamInfo());
    engine->setController(controller.get());
    return controller;
}

ClipController* ClipFactory::createClip(const QString& type)
{
    return createClipWithId(type, newClipId());
}

ClipController* ClipFactory::createClipWithId(const QString& type, const QString& id)
{
    qel::refptr<ClipController> controller = makeClip(type, id);
    SongArrangerController* arranger = m_arranger.get();
    if (!controller || !arranger)
        return nullptr;
    arranger->addClipController(controller.get());
    return controller.get();
}

State ClipFactory::createChild(const char* name, const char* type)
{
    // A clip made here lists itself, and so comes back here with its node
    // already in place.
    if (!m_clipsNode->hasChild(name))
        createClipWithId(QString::fromUtf8(type), QString::fromUtf8(name));
    return State();
}

bool ClipFactory::destroyChild(const char* name)
{
    SongArrangerController* arranger = m_arranger.get();
    auto* clip = dynamic_cast<ClipController*>(m_clipsNode->child(name));
    if (clip && arranger)
        arranger->removeClipController(clip, true);
    return true;
}
