#pragma once
// "/Client/MidiExportController": exports the arranger's selected clip as a
// Standard MIDI File. The user interface switches "StartMidiExport" on; the
// node checks the selection, asks for a file through the arranger's dialogs
// and marks the export pending ("IsExporting"); the client's next idle pass
// reads the selection again (a selection changed meanwhile is what gets
// exported) and writes the clip's file. A clip that gives no MIDI (an audio
// clip) or a file that cannot be written leaves no file and an error the
// user sees.
//
// GUI thread.

#include "StateMap/StateNode.h"
#include "qelBase/Refcounted.h"

#include <QString>

class SongArrangerController;

class MIDIExportController : public StateNode, public virtual qel::refcounted
{
public:
    /// `arranger` is not null.
    MIDIExportController(qel::INode* parent, const std::string& name, StateMap* map,
                         SongArrangerController* arranger);
    ~MIDIExportController() override;

    /// Writes a pending export.
    virtual void idle();
    bool isExporting() const;
    /// The file of the last export asked for.
    const QString& outputFileName() const { return m_outputFileName; }

    void stateChanged(Property* property) override;

private:
    /// The selected clip's id; empty (with `warning` logged) when nothing
    /// but the preview clip is selected.
    QString selectedClip(const char* warning) const;

    qel::refptr<Property> m_startMidiExport;
    qel::refptr<Property> m_isExporting;
    qel::refptr<SongArrangerController> m_arranger;
    QString m_outputFileName;
};
