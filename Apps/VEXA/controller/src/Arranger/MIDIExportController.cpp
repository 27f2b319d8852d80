/*
 * Runs a MIDI export in two stages: stateChanged() checks a request and asks for the file, and a
 * later idle() does the writing. The stages share IsExporting, the output file name and m_song,
 * which picks between the selected clip and the whole song. Only the kind of export and the file
 * name are carried over; clips and settings are looked up when writing. idle() ends the pending
 * state whether or not a file came out of it, so a failed export is not retried.
 */
#include "Arranger/MIDIExportController.h"

#include "Arranger/SongArrangerController.h"
#include "Clips/ClipController.h"
#include "Clips/ClipMidiExport.h"
#include "Clips/CompoundClipController.h"
#include "Session/SessionDialogs.h"
#include "Support/PropertyValues.h"

#include "StateMap/StateMap.h"
#include "StateMap/StateTranslator/ActionTriggerTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QtDebug>

#include <K7Base/K7MidiFileWriter.h>

#include <algorithm>
#include <climits>
#include <cmath>

using namespace controllers;

MIDIExportController::MIDIExportController(qel::INode* parent, const std::string& name, StateMap* map,
                                           SongArrangerController* arranger)
    : qel::refcounted(), StateNode(parent, name, map, true), m_arranger(arranger)
{
    m_startMidiExport = addState(
        "StartMidiExport", ActionTriggerTranslator::createInitialState(false, false, "", "Start Midi Export"), Observe);
    m_isExporting =
        addState("IsExporting", TwoStateTranslator::createInitialState(false, false, "Off", "On"), Observe);
    m_startMidiExportSong =
        addState("StartMidiExportSong",
                 ActionTriggerTranslator::createInitialState(false, false, "", "Start Midi Export Song"), Observe);
}

MIDIExportController::~MIDIExportController() = default;

bool MIDIExportController::isExporting() const
{
    return isOn(m_isExporting.get());
}

QString MIDIExportController::selectedClip(const char* warning) const
{
    const QString id = text(stateMap()->property(m_arranger->path() + "/SelectedClip").get());
    // The arranger puts "Preview" into SelectedClip when the selected clip is deleted, so that id
    // counts as no selection, like an empty one.
    if (id.isEmpty() || id == QLatin1String("Preview")) {
        qWarning("%s", warning);
        return QString();
    }
    return id;
}

void MIDIExportController::stateChanged(Property* property)
{
    const bool clip = property == m_startMidiExport.get();
    if ((!clip && property != m_startMidiExportSong.get()) || isPresentationChange(property) || !isOn(property))
        return;
    // The trigger goes off before any check, so a refused request can be made again by switching
    // it on. The change to off is itself dropped by the isOn test above.
    setOn(property, false);
    // A request made while another is pending is dropped, which keeps the pending file name and
    // m_song untouched.
    if (isExporting())
        return;
    // This only tests that something is selected; the id is not kept, because idle() reads it
    // again.
    if (clip && selectedClip("MIDIExportController: Clip is not selected or selected clip is Preview clip").isEmpty())
        return;
    if (!clip && m_arranger->songClips().isEmpty()) {
        qWarning("MIDIExportController: the song has no clips");
        if (SessionDialogs* dialogs = m_arranger->dialogs())
            dialogs->message(QCoreApplication::translate("SongArrangerController", "MIDI Export"),
                             QCoreApplication::translate("SongArrangerController",
                                                         "The song has no clips to export: no file was written."));
        return;
    }
    m_song = !clip;
    askForFile();
}

QString MIDIExportController::withMidiEnding(const QString& name)
{
    // Without a slash lastIndexOf gives -1, so the whole name is taken. Looking only after the
    // last slash keeps dots in folders out of it: "/a.mid/song" becomes "/a.mid/song.mid", while
    // "/a/" has no file name and is returned unchanged.
    const QString fileName = name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
    if (fileName.isEmpty() || fileName.endsWith(QLatin1String(".mid"), Qt::CaseInsensitive)
        || fileName.endsWith(QLatin1String(".midi"), Qt::CaseInsensitive))
        return name;
    return name + QStringLiteral(".mid");
}

void MIDIExportController::askForFile()
{
    SessionDialogs* dialogs = m_arranger->dialogs();
    m_outputFileName =
        dialogs ? dialogs->saveFileName(
                      QCoreApplication::translate("SelectOutputFile", "MIDI Export: Select Output File"),
                      QDir::homePath(), QCoreApplication::translate("Output MIDI file pattern", "MIDI file (*.mid)"),
                      nullptr)
                : QString();
    // What is there already (a file the user overwrites, a folder that
    // cannot be written) is taken by its own name.
    if (!m_outputFileName.isEmpty() && !QFileInfo::exists(m_outputFileName))
        m_outputFileName = withMidiEnding(m_outputFileName);
    // An empty name, from a cancelled dialog or from having no dialogs, leaves nothing pending.
    setOn(m_isExporting.get(), !m_outputFileName.isEmpty());
}

void MIDIExportController::idle()
{
    if (!isExporting())
        return;
    if (m_outputFileName.isEmpty())
        qWarning("MIDIExportController: outputFileName is empty");
    if (m_song) {
        exportSong();
        setOn(m_isExporting.get(), false);
        return;
    }
    const QString id = selectedClip("MIDIExportController: Can't export Preview clip or clip is not selected");
    if (!id.isEmpty()) {
        if (ClipController* clip = m_arranger->findClip(id))
            m_arranger->exportClipMidiFile(clip, m_outputFileName);
        else
            qWarning().noquote() << "MIDIExportController: Can't find this clip:" << id << "so nothing was exported!";
    }
    setOn(m_isExporting.get(), false);
}

void MIDIExportController::exportSong()
{
    // These references hold the song's clips while their leaf clips are gathered and the file is
    // built.
    std::vector<qel::refptr<ClipController>> held;
    double songBeats = 0.0;
    for (const QString& id : m_arranger->songClips())
        if (ClipController* clip = m_arranger->findClip(id)) {
            held.emplace_back(clip);
            songBeats = std::max(songBeats, clip->loopedLengthBeats());
        }
    // Each song clip loops while the longest plays once, and the song ends
    // with it, as the song's audio export does.
    std::vector<CompoundClipController::MidiSource> sources;
    for (const qel::refptr<ClipController>& clip : held) {
        const double loop = clip->loopedLengthBeats();
        // With a longest clip of 16 beats, a loop of 6 gives 2.67, so 3 passes, and songBeats
        // bounds the last one. The 1e-9 stops a rounding error just above a whole number from
        // adding a pass. The cap comes before the cast because converting a double too large for
        // int is undefined; a loop of zero length plays once.
        const int passes = loop > 0.0 ? int(std::min(std::ceil(songBeats / loop - 1e-9), double(INT_MAX))) : 1;
        sources.push_back({CompoundClipController::leafClipsOf(clip.get()), std::max(1, passes), loop});
    }
    const SongArrangerController::MidiExportSettings settings = m_arranger->midiExportSettings();
    const CompoundClipController::MidiFile file = CompoundClipController::midiFileOf(
        sources, settings.tempo, settings.numerator, settings.denominator, settings.swing, songBeats);
    bool ok = false;
    int size = 0;
    const uint8_t* bytes = clipmidi::finishFile(file.writer.get(), &ok, &size);
    // The message is used only if there are no bytes to write: saveMidiFile() then shows it and
    // creates no file.
    m_arranger->saveMidiFile(
        ok ? bytes : nullptr, size, m_outputFileName,
        file.messages > clipmidi::kMostMessages
            ? SongArrangerController::tooManyMidiMessages(
                  QCoreApplication::translate("SongArrangerController", "The song"))
            : QCoreApplication::translate("SongArrangerController",
                                          "The song has no MIDI data to export: no file was written."));
}
