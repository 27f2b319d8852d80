#include "Clips/DSPClipController.h"

#include "dsp/VEXADSPClip.h"

DSPClipController::DSPClipController(qel::INode* parent, const QString& id, StateMap* map, VEXADSPClip* clip,
                                     const QString& name, SongArrangerController* arranger,
                                     UndoManager* undoManager)
    : MusicClipController(parent, id, map, clip, name, QStringLiteral("DSPClip"), arranger, undoManager),
      m_engineDspClip(clip)
{
}

DSPClipController::~DSPClipController() = default;

VEXAClip* DSPClipController::engineClip()
{
    return m_engineDspClip.get();
}

void DSPClipController::setPlaying(bool playing)
{
    storePlaying(playing);
}

QString DSPClipController::typeName() const
{
    return QStringLiteral("DSPClip");
}

QString DSPClipController::defaultDSPType() const
{
    // The synth-engine plug-in's instruments.
    return QStringLiteral("Plexa");
}
