#include "Clips/MusicClipController.h"

#include "Support/PropertyValues.h"

#include "Undo/UndoManager.h"
#include "dsp/VEXAMusicClip.h"

#include "StateMap/StateTranslator/StringTranslator.h"

MusicClipController::MusicClipController(qel::INode* parent, const QString& id, StateMap* map,
                                         VEXAMusicClip* musicClip, const QString& name, const QString& typeName,
                                         SongArrangerController* arranger, UndoManager* undoManager)
    : ClipController(parent, id, map, name, typeName, arranger, undoManager), m_musicClip(musicClip)
{
    // A repeated write of the same id is announced too (the final byte).
    m_instrumentId = addState("InstrumentId", StringTranslator::createInitialState("", true), Observe | Listed);
    if (undoManager && m_instrumentId)
        undoManager->registerProperty(m_instrumentId.get());
}

MusicClipController::~MusicClipController() = default;

QString MusicClipController::instrumentIdText() const
{
    return controllers::text(m_instrumentId.get());
}

VEXAMusicClip* MusicClipController::musicClip() const
{
    return m_musicClip.get();
}
