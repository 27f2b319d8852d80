#pragma once
// The MIDI clip of the song arranger, type "DSPClip": a music clip whose
// engine clip (VEXADSPClip) plays note, controller and pitch-bend records
// into the instrument named by "InstrumentId". The arranger's preview clip
// "Preview" is one.
//
// GUI thread.

#include "Clips/MusicClipController.h"

class VEXADSPClip;

class DSPClipController : public MusicClipController
{
public:
    DSPClipController(qel::INode* parent, const QString& id, StateMap* map, VEXADSPClip* clip, const QString& name,
                      SongArrangerController* arranger, UndoManager* undoManager);
    ~DSPClipController() override;

    VEXAClip* engineClip() override;
    void setPlaying(bool playing) override;
    QString typeName() const override;
    QString defaultDSPType() const override;

private:
    qel::refptr<VEXADSPClip> m_engineDspClip;
};
