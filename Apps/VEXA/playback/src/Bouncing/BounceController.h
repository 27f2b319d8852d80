#pragma once
// The state node "BounceController" under the client: bouncing the selected
// clip, or the whole song whatever is selected, to an audio file, and
// exporting either by instrument (one bounce per mixer channel whose
// instrument the exported clips play, heard alone through the mixer's
// BounceMixer, into a stems folder with an info file). An export changes
// nothing a session saves: the user's Mute and Solo stay as they are, also
// while it runs.
//
// It owns the program's one BounceDevice, turns the trigger properties into
// device operations, keeps the format, quality and tag settings of the
// export dialog and reports progress. Requests are carried out by idle(),
// only while the transport is stopped: it waits until every instrument is
// ready (and gives up with a message after a timeout; while no sound card
// has run a block for a moment it takes the engine and has the device
// render blocks written nowhere meanwhile, since an instrument gets ready
// only in blocks), has the clips to
// bounce play from their starts (in the engine alone: the user's now-line,
// a saved state, stays), switches their previews on and starts the device
// once each reads "Play cued". The song is the arranger's song clips
// (BounceArranger::songClips) played together for the longest loop among
// them, as the whole arrangement plays. Dialogs and the failures a user must hear of go through
// a BouncePresenter; a failed export leaves nothing of itself behind. A
// write that fails ends the bounce at once and is told with the file and
// the reason; an abort always ends a bounce, whatever the transport does,
// and tells which file it cut short. Either way the file never takes its
// name: the name keeps what it held (BounceDevice). A file written whole
// straight into the session's export folder ("/Client/SessionFileManager/
// BounceFileFolderPath") is listed in the session's registered files, so it
// goes into the package with the session's other media.
//
// Threads: everything on the GUI thread except isBouncing and bounceDevice,
// which the client calls on the audio thread (isBouncing reads an atomic
// copy of IsBouncing, never the property's state), and the StopBouncing and
// AbortBouncing triggers, which the device sets on the bounce thread and the
// state map carries over to the GUI thread.

#include "StateMap/StateNode.h"

#include "qelBase/Refcounted.h"

#include <QElapsedTimer>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>

class BounceArranger;
class BounceDevice;
class BounceMixer;
class BouncePresenter;
class QDateTime;
class VEXAConductor;
class qelFileFormats;

class BounceController : public virtual qel::refcounted, public StateNode
{
public:
    /// GUI thread. `parent` is the application client, which is also the
    /// qelClient the device renders through. The device's file format is set
    /// when the FileType property is first replayed (notifyStates). `mixer`
    /// plays each stem's channel alone; it outlives the controller (without
    /// one an export by instrument is refused).
    BounceController(VEXAConductor* conductor, BounceArranger* arranger, qelFileFormats* registry,
                     qel::INode* parent, const std::string& name, StateMap* map, BouncePresenter* presenter,
                     BounceMixer* mixer);
    /// Aborts a running bounce (through the device).
    ~BounceController() override;

    /// GUI thread, every 40 ms: progress while the transport plays, else the
    /// first pending request.
    virtual void idle();
    /// Audio thread: whether a bounce is on (IsBouncing).
    virtual bool isBouncing() const { return m_bouncingNow.load(std::memory_order_acquire); }
    /// Audio thread: the one device the client serves while bouncing.
    virtual BounceDevice* bounceDevice() const { return m_device.get(); }

    void stateChanged(Property* property) override;

    /// Tests: the clock that names stems folders.
    void setClock(std::function<QDateTime()> clock);
    /// How long a start waits for every instrument to be ready before it
    /// gives up (BounceArranger::instrumentNotReady).
    void setReadyTimeout(std::chrono::milliseconds timeout) { m_readyTimeout = timeout; }
    /// How long no sound-card block must come before a start that waits
    /// for its instruments renders blocks itself.
    void setQuietBeforeRendering(std::chrono::milliseconds quiet) { m_quietBeforeRendering = quiet; }

private:
    /// What a request renders.
    enum class Scope {
        /// The arranger's selected clip.
        SelectedClip,
        /// Every song clip, whatever is selected.
        Song,
    };

    void createProperties();
    bool applyFormatSettings();
    void onFileType();
    void onStartBouncing(const qel::refptr<Property>& trigger, Scope scope);
    void onStopBouncing();
    void onAbortBouncing();
    void onIsBouncing();
    void exportByInstrument(const qel::refptr<Property>& trigger, Scope scope);
    /// Writes the stem of `channel`; false when it was not written, with
    /// why in `failure` (left empty when the user's abort ended it).
    bool exportChannel(const QString& stemsFolder, const QString& channel, const QStringList& clips,
                       Scope scope, const QString& fileType, std::map<QString, int>& counts, QString& failure);
    /// The clip selected in the arranger; empty when none is chosen (also
    /// the instrument's preview clip, which the arranger draws no box for).
    QString chosenClip() const;
    /// The clips `scope` names now; empty, with the reason told, when there
    /// is nothing to render (no selection, a clip that is gone, an empty
    /// song).
    QStringList clipsToBounce(Scope scope);
    /// The longest looped length of the clips in m_clips, in beats; 0 when
    /// none has one.
    double loopLengthOfClips() const;
    /// ProgressText := `message`, and the presenter shows it.
    void tell(const QString& message);
    void startInIdle();
    /// Whether every instrument is ready; gives up on the start (false,
    /// the request ended) once one has kept it waiting past the timeout.
    bool instrumentsReady();
    /// While no sound card has run a block for m_quietBeforeRendering:
    /// takes the engine for the device and renders a block written nowhere.
    void renderWhileNoCardDoes();
    /// Opens the engine gate the device holds while no bounce runs.
    void releaseEngine();
    /// Ends a start that cannot go on: ProgressText := `reason`; the user
    /// is told `explanation` (else the reason) unless an export runs, which
    /// tells its own failure.
    void refuseStart(const QString& reason, const QString& explanation = QString());
    void triggerStopAll();
    /// After a bounce that wrote its file whole: lists the file in the
    /// session's "RegisteredFiles" when it belongs to the session.
    void registerExport();
    void waitForBounceEnd();
    /// Ends the bounce an abort asked for (also one whose write failed):
    /// the device's thread joined and its file let go, the song stopped,
    /// IsBouncing off, the failure told.
    void endAbortedBounce();
    /// Tells why the device's last bounce could not be written, if it could
    /// not: at once, or, while an export runs, with the stem it names.
    void tellWriteFailure();

    qel::refptr<BounceDevice> m_device;
    qel::refptr<BounceArranger> m_arranger;
    qel::refptr<VEXAConductor> m_conductor;
    qel::refptr<Property> m_startBouncing;
    qel::refptr<Property> m_startExport;
    qel::refptr<Property> m_stopBouncing;
    qel::refptr<Property> m_abortBouncing;
    qel::refptr<Property> m_abortExport;
    qel::refptr<Property> m_abortSoundCloud;
    qel::refptr<Property> m_isBouncing;
    qel::refptr<Property> m_isExporting;
    qel::refptr<Property> m_progressText;
    qel::refptr<Property> m_progress;
    qel::refptr<Property> m_wasAborted;
    qel::refptr<Property> m_fileType;
    qel::refptr<Property> m_outputFileName;
    qel::refptr<Property::Filter> m_outputFileNameFilter;
    qel::refptr<Property> m_qualityWav;
    qel::refptr<Property> m_qualityMp3;
    qel::refptr<Property> m_title;
    qel::refptr<Property> m_artist;
    qel::refptr<Property> m_comment;
    qel::refptr<Property> m_genre;
    qel::refptr<Property> m_registerInSession;
    qel::refptr<Property> m_startBouncingSong;
    qel::refptr<Property> m_startExportSong;
    /// The clips the requested or running bounce plays.
    QStringList m_clips;
    /// The clips the running bounce handed offset 0 (BounceArranger::
    /// playFromStart) until IsBouncing goes off.
    QStringList m_clipsFromStart;
    bool m_startRequested = false;
    bool m_stopRequested = false;
    bool m_abortRequested = false;
    bool m_exportAborted = false;
    /// RegisterInSessionFileManager was on for the running bounce.
    bool m_registerAsked = false;
    /// Why the stem in progress could not be written ("<file>: <reason>");
    /// empty when it was.
    QString m_writeFailure;
    bool m_bouncing = false;
    std::atomic<bool> m_bouncingNow{false};
    BouncePresenter* m_presenter;
    BounceMixer* const m_mixer;
    /// The stems folder of the export under way; empty otherwise.
    QString m_stemsFolder;
    /// The stems of the export under way written whole so far.
    int m_stemsFinished = 0;
    std::function<QDateTime()> m_clock;
    /// Since when a start waits for an instrument (invalid: it does not).
    QElapsedTimer m_readyWait;
    std::chrono::milliseconds m_readyTimeout{20000};
    /// The gate's count of shared blocks last seen, and since when it stands.
    unsigned m_cardBlocksSeen = 0;
    QElapsedTimer m_cardQuiet;
    std::chrono::milliseconds m_quietBeforeRendering{250};
};
