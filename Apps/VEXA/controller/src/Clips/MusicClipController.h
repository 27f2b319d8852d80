#pragma once
// A clip that plays through an instrument: its "InstrumentId" names the
// instrument (a node under "/Client/Instruments"), and its engine clip is a
// VEXAMusicClip. Abstract: the DSP clip (MIDI) and the audio clip derive
// from it.
//
// GUI thread.

#include "Clips/ClipController.h"

#include <QString>

class VEXAMusicClip;

class MusicClipController : public ClipController
{
public:
    /// As ClipController, with the engine clip this node mirrors.
    MusicClipController(qel::INode* parent, const QString& id, StateMap* map, VEXAMusicClip* musicClip,
                        const QString& name, const QString& typeName, SongArrangerController* arranger,
                        UndoManager* undoManager);
    ~MusicClipController() override;

    /// The text of "InstrumentId".
    QString instrumentIdText() const;
    /// The DSP type of the instruments this clip kind plays.
    virtual QString defaultDSPType() const = 0;

protected:
    VEXAMusicClip* musicClip() const;

private:
    qel::refptr<Property> m_instrumentId;
    qel::refptr<VEXAMusicClip> m_musicClip;
};
