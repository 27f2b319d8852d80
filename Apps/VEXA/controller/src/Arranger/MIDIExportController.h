#pragma once
// "/Client/MidiExportController": exports the arranger's selected clip, or
// the whole song, as a Standard MIDI File. The user interface switches
// "StartMidiExport" (the selected clip) or "StartMidiExportSong" (the song,
// whatever is selected) on; the node checks there is something to export,
// asks for a file through the arranger's dialogs and marks the export
// pending ("IsExporting"); the client's next idle pass reads the selection
// (or the song) again, so what changed meanwhile is what gets exported, and
// writes the file, ".mid" added to a new name without a MIDI file's ending
// (withMidiEnding). The
// song's file holds the MIDI clips of every song clip
// (SongArrangerController::songClips), each a track per lane and
// instrument as a group's file has them, a song clip shorter than the
// longest repeated to its length as it plays, and nothing past the
// longest's end, where the song's audio export ends it too (each clip
// written as it plays: clipmidi, CompoundClipController::midiFileOf). A
// clip that gives no MIDI (an
// audio clip), a song of more messages than an export writes (counted
// before any is gathered: clipmidi::kMostMessages) or a file that cannot be
// written leaves no file and an error the user sees.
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
    /// `name` with a MIDI file's ending: ".mid" added when the file name
    /// ends neither in ".mid" nor ".midi" (in any case), as the dialog's
    /// filter names it.
    static QString withMidiEnding(const QString& name);

    void stateChanged(Property* property) override;

private:
    /// The selected clip's id; empty (with `warning` logged) when nothing
    /// but the preview clip is selected.
    QString selectedClip(const char* warning) const;
    /// Asks for the file; the export is pending once one is named.
    void askForFile();
    void exportSong();

    qel::refptr<Property> m_startMidiExport;
    qel::refptr<Property> m_isExporting;
    qel::refptr<Property> m_startMidiExportSong;
    qel::refptr<SongArrangerController> m_arranger;
    QString m_outputFileName;
    /// The pending export is the song's.
    bool m_song = false;
};
