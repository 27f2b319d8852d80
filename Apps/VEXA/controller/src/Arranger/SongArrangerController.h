#pragma once
// The song arranger's node, "/Client/Arranger": the one owner of the song's
// clips on the controller side. It holds the node "Clips", under which every
// clip node (ClipController) lives, named by its id; the clip factory on
// the "Clips" list, which makes and removes those nodes; and a list of
// counted references to every clip node. It publishes the arranger's
// request states (the clip, transport and recording requests act on them)
// and joins the clip nodes to the render-side song arranger (SongArranger):
// its idle pass lets the clip nodes that may show something new mirror their
// engine clips, and on the audio thread it hands format and transport
// changes to every engine clip.
//
// The idle pass runs every 40 ms, also while a session is read, so it costs
// the same for a song of 100 clips and one of 100,000: it copies no list of
// all the clips and walks none. It mirrors the clips the engine plays (those
// in its song and preview lists, with the members of their groups), the
// clips that asked for it (ClipController::mirrorSoon: a cue or preview
// came or went, a move into or out of a group that plays), and those whose
// mirror changed something in the pass before or that the engine played
// then (a playhead that moves, a clip that just stopped); a clip at rest
// drops out. Opening a session asks for the cued clips only.
//
// At start it makes the metronome instrument and the preview clip
// "Preview".
//
// The audio thread never reads the "Clips" node: it walks a snapshot of the
// engine clips (an immutable list of counted references) that this node
// publishes on the GUI thread whenever a clip comes or goes
// (PublishedCopy.h). A snapshot is freed on the GUI thread once the audio
// thread has taken a later one, so an engine clip the GUI removed lives
// until the audio thread has provably left it, and its last reference
// never drops on the audio thread.
//
// It is the client's ClientClipsRole (the two audio-thread passes) and the
// bounce's BounceArranger (stopAll and isSilent on the bounce thread).
//
// One per run: the client builds it in its control layer, after the mixer
// node and the render-side song arranger.
//
// Threads: GUI thread (the state map's owner) for everything except the
// audio-thread passes (processEngineClips, transportChanged) and the bounce
// thread's stopAll, isArrangerSilent and isSilent.

#include "Arranger/ClientClipsRole.h"

#include "Bouncing/BounceArranger.h"
#include "handover/PublishedCopy.h"

#include "StateMap/StateNode.h"
#include "qelBase/PausePoint.h"
#include "qelBase/Refcounted.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class ClipController;
class ClipFactory;
class SessionDialogs;
class TextRelay;
class UndoMacroScope;
class DSPClipController;
class InstrumentControllerManager;
class SessionFileManager;
class SongPositionReadout;
class SongArranger;
class UndoManager;
class VEXAClip;
class VEXAConductor;

class SongArrangerController : public QObject,
                               public StateNode,
                               public virtual qel::refcounted,
                               public ClientClipsRole,
                               public BounceArranger
{
    Q_OBJECT

public:
    /// Where the audio-thread passes can be held by a test.
    enum class PausePoint {
        /// A pass has taken the newest snapshot of engine clips and is about
        /// to walk it.
        SnapshotTaken,
        /// A piece of a closing song's clips went and was told to the
        /// progress (takeDownClips), on the GUI thread.
        ClipsTakenDown,
    };
    /// One process-wide hook (qelBase/PausePoint.h); the object passed is
    /// the arranger controller.
    using Pause = qel::PauseHook<PausePoint>;

    /// Builds the node `name` under `parent` with its states and "Clips"
    /// (restored from a state file being loaded), the metronome instrument
    /// (through `instruments`, which may be null) and the preview clip.
    /// `engineArranger` is not null; `undoManager` and `sessionFileManager`
    /// may be.
    SongArrangerController(SongArranger* engineArranger, UndoManager* undoManager,
                           InstrumentControllerManager* instruments, qel::INode* parent, const std::string& name,
                           StateMap* map, SessionFileManager* sessionFileManager);
    /// Stops observing, deletes "Clips", then lets go of the clips, the
    /// factory and what it was given. No audio thread may be inside a pass.
    ~SongArrangerController() override;

    // -- GUI thread: the client ---------------------------------------------------

    /// The idle pass: the clips that may show something new mirror their
    /// engine clips (see the header); PlayCued, ConductorIsPlaying,
    /// SongPosition and the signature's editability follow the arrangement;
    /// snapshots the audio thread has left are freed.
    void idle();
    /// Deletes every clip, then makes the metronome and the preview clip
    /// again.
    void reset() override;

    // -- Audio thread: ClientClipsRole ------------------------------------------------

    void processEngineClips(qvStreamInfo* info) override;
    void transportChanged(int flags, double delta) override;

    /// GUI thread (BounceArranger): the display name (else the id) of an
    /// instrument whose DSP is not ready yet; empty when all are.
    QString instrumentNotReady() const override;
    /// GUI thread (BounceArranger): every clip without a parent clip but
    /// "Preview", in creation order.
    QStringList songClips() const override;
    /// GUI thread (BounceArranger): whether a music clip among `clips` or
    /// inside them names `instrument` as its "InstrumentId".
    bool clipsPlayInstrument(const QStringList& clips, const QString& instrument) const override;
    /// GUI thread (BounceArranger): posts offset 0, or each clip's
    /// "PlayPositionOffset" again, to the engine clips of `clips`.
    void playFromStart(const QStringList& clips, bool fromStart) override;

    // -- Bounce thread: BounceArranger -----------------------------------------------

    /// The render-side arranger's silence of the last rendered block.
    bool isArrangerSilent() const;
    bool isSilent() const override { return isArrangerSilent(); }
    /// Stops every clip of the song and the previews at once, then switches
    /// "StopAll" on (applied on the GUI thread).
    void stopAll() override;

    // -- GUI thread: the clips ------------------------------------------------------------

    ClipFactory* clipFactory() const;
    VEXAConductor* conductor() const;
    SongArranger* engineArranger() const;
    InstrumentControllerManager* instrumentManager() const;
    /// Beats per bar of the conductor's signature state.
    double barLength() const;
    /// Clips in the render-side arrangement (those ever cued).
    int clipCount() const;
    bool hasClips() const;
    /// The controller of the render-side arranger's listener clip (the edit
    /// clip); null when there is none.
    ClipController* editClipController() const;
    /// Every clip node, in creation order.
    const std::vector<qel::refptr<ClipController>>& clips() const;
    /// Null for an empty id, else the clip node of that name (or null).
    ClipController* findClip(const QString& id) const;
    /// The child of "Clips" named `id`, without the empty-id check.
    qel::INode* clipNode(const QString& id) const;
    /// Music clips (not the preview clip, never group clips) that play the
    /// instrument `instrumentId`.
    int numberOfClipsWithInstrumentId(const QString& instrumentId) const;
    /// The preview clip; null while none is held.
    DSPClipController* previewClip() const;
    /// "Clips": the parent of every clip node.
    StateNode* clipsNode() const { return m_clipsNode.get(); }

    /// Switches the clip's "Preview" off, then adds its engine clip to the
    /// arrangement, into the song list while the song is cued.
    void cueClip(ClipController* clip);
    void uncueClip(ClipController* clip);
    void setClipPreview(ClipController* clip, bool on);
    /// Stops the clip's engine clip in the song list (at once with
    /// `immediately`, else at the next bar line).
    void postRemoveEngineClip(ClipController* clip, bool immediately);
    /// Any thread: "PlayCued" on (off), set on the GUI thread at its next
    /// idle pass.
    void postSwitchPlayCuedOn();
    void postSwitchPlayCuedOff();
    void switchPlayCuedOn();
    void switchPlayCuedOff();

    /// The next idle pass mirrors `clip` (ClipController::mirrorSoon).
    void mirrorAtNextPass(ClipController* clip);
    /// The clip factory's registration of a clip it made: keeps it, then
    /// announces it (createdClip), which completes its creation.
    void addClipController(ClipController* clip);
    /// Takes a clip out of the arrangement: engine lists, the clip list, the
    /// edit and selected clip, and (unless `nodeDetached`: its name already
    /// left the "children" list) its node. A clip that is no longer held, or
    /// whose removal is under way, is left alone.
    void removeClipController(ClipController* clip, bool nodeDetached);
    /// Deletes a clip (a group clip's members first, down to
    /// ClipController::kMostNesting clips deep); `topLevel` is false for
    /// the members deleted with their group.
    void deleteClip(ClipController* clip, bool topLevel);
    /// deleteClip for every clip, the last made first.
    void deleteAllClips();
    /// A session closing: every clip but the preview clip leaves the song,
    /// the last listed first, a piece at a time, each piece one change of
    /// the clip list; `progress` hears of each piece and may let the event
    /// loop run then. The edit and selected clip stay as they are (the
    /// start-up state the close restores next sets them). No undo step.
    /// False, with the rest left, once `progress` is stopped.
    bool takeDownClips(LoadProgress* progress);
    /// The fewest clips a piece of takeDownClips takes; a song of many more
    /// goes in about kTakeDownPieces pieces.
    static constexpr size_t kLeastTakenDown = 256;
    static constexpr size_t kTakeDownPieces = 64;
    /// Asks the scene to close gaps (when the user wants that), then sends
    /// every top-level group's play offset to its engine clip again.
    void afterClipRemoval();
    /// Sends the "PlayPositionOffset" of the clip's song clip to its engine
    /// clip again; a null clip does nothing.
    void refreshPlayPositionOffset(ClipController* clip);
    void refreshCompoundClipOffsets();
    /// Stops every clip (at once, or at the next bar line), the MIDI
    /// processors' notes, a recording, the metronome and the song.
    void stopAllClips(bool immediately);

    /// The settings a MIDI file export of a clip is made with: the song's
    /// tempo, signature and swing, read from the conductor's states.
    struct MidiExportSettings {
        double tempo = 120.0;
        double numerator = 4.0;
        double denominator = 4.0;
        double swing = 0.0;
    };
    MidiExportSettings midiExportSettings() const;
    /// Writes the clip's MIDI file to `fileName`. A clip that gives no
    /// complete file (an audio clip, a failed export, one of more messages
    /// than an export writes) and a file that cannot be written leave no
    /// file behind and are shown to the user; false then.
    bool exportClipMidiFile(ClipController* clip, const QString& fileName);
    /// Writes a finished MIDI file's bytes to `fileName` (null bytes: the
    /// export gave no complete file, and `noDataMessage` says so). Nothing is
    /// left behind on a failure, which the user is shown; false then.
    bool saveMidiFile(const uint8_t* bytes, int size, const QString& fileName, const QString& noDataMessage);
    /// What the user is told of an export of `what` ("The song") that
    /// would write more than clipmidi::kMostMessages messages.
    static QString tooManyMidiMessages(const QString& what);
    /// The user's dialogs (not owned; may be null: every question is then
    /// cancelled and errors are only logged).
    void setDialogs(SessionDialogs* dialogs) { m_dialogs = dialogs; }
    SessionDialogs* dialogs() const { return m_dialogs; }
    /// Makes a clip of `Clip`'s kind (`typeName`) as the user's new edit
    /// clip, in one undo step "Create Clip": it plays the instrument just
    /// made from the preview's description, else the edit clip's, and joins
    /// the song.
    template <class Clip>
    Clip* createClipOfTypeAndSetAsEditClipInternal(const QString& typeName);
    /// The bar length of the signature state in quarter-note beats.
    double barLengthInBeats() const { return barLength(); }

    void stateChanged(Property* property) override;

    /// The name an audio clip made from the file `path` shows: the file's
    /// base name after the take prefix ("...)_") or the import prefix
    /// ("Import_"); the whole file's base name when neither is there.
    static QString audioClipName(const QString& path);

    /// Takes the clip `id` out of the "Clips" list once the session being
    /// read is in (at once when none is): the clip factory left it out.
    void leaveOutOfList(const QString& id);
    /// A clip of the session being read is made: once the read is in, its
    /// groups are fitted to their clips (fitGroupsToClips).
    void fitGroupsOnceRead() { m_fitGroups = true; }
    /// The rows' height the arranger takes from a song, in scene units: the
    /// program's 2.05, and what a row can be shown at (a quarter of a unit
    /// to 64, some 6 to 1536 pixels).
    static constexpr double kLeastRowHeight = 0.25;
    static constexpr double kMostRowHeight = 64.0;

    /// Snapshots of engine clips not freed yet (tests).
    int engineClipSnapshotsAlive() const { return m_engineClips.listsAlive(); }
    /// Snapshots of engine clips published so far (tests).
    int engineClipSnapshotsPublished() const { return m_engineClipSnapshots; }
    /// Clips the idle passes have mirrored so far (tests).
    uint64_t clipsMirrored() const { return m_clipsMirrored; }
    /// Clips the list of clips has moved so far to close up after removals
    /// (tests).
    uint64_t clipSlotsMoved() const { return m_clipSlotsMoved; }

    /// While one lives (they nest), clips registered publish the engine
    /// clips once, when the last one ends, where each would publish a copy
    /// of all of them (a session of n clips made n copies of up to n).
    /// Removals inside one wait for it the same way; outside, a removal
    /// publishes at once. A null arranger makes it do nothing.
    class PublishBatch
    {
    public:
        explicit PublishBatch(SongArrangerController* arranger);
        ~PublishBatch();
        PublishBatch(const PublishBatch&) = delete;
        PublishBatch& operator=(const PublishBatch&) = delete;

    private:
        SongArrangerController* const m_arranger;
    };

signals:
    void addedClip(ClipController* clip, bool isLoadingSession);
    void addedCompoundClip(ClipController* compoundClip, bool isLoadingSession);
    void createdClip(ClipController* compoundClip);
    void editClipChanged(ClipController* clip);

public slots:
    void onCreatedClip(ClipController* clip);
    /// Before a session is written: every music clip's "EndBeat" agrees
    /// with its "Length" (MusicClipController::endFollowsLength).
    void agreeClipLengths();

private:
    using EngineClips = std::vector<qel::refptr<VEXAClip>>;

    void createStates(SessionFileManager* sessionFileManager);
    /// "Clips", its factory, and the clips of a session being loaded.
    void createClipsNode(SessionFileManager* sessionFileManager);
    /// The metronome instrument and its mixer channel.
    void setupMetronome();
    void createPreviewClip();
    /// Publishes the engine clips of every clip node for the audio thread;
    /// inside a PublishBatch only notes that it is due.
    void publishEngineClips();
    void publishEngineClipsNow();
    /// One audio-thread pass over the newest snapshot.
    template <class Visit>
    void walkEngineClips(Visit&& visit);
    void updatePlayCuedEditability();
    /// The idle pass's mirrors (see the header).
    void mirrorClips();
    /// `clip` is in the list of clips.
    bool holds(const ClipController* clip) const;
    /// Drops the emptied slots of removed clips from the list of clips.
    void closeUpClips() const;
    /// Play with no clip cued cues what the user sees: the selected clip's
    /// outermost group (or itself), else every top-level clip; one undo
    /// step "Cue".
    void cueShownClips();
    /// "SongPosition" follows the conductor's published position.
    void updateSongPosition();
    /// The requests that act on a switch; false for any other state.
    bool handleTriggerRequest(Property* property);
    /// The requests that carry a clip id, an instrument id or a type name.
    bool handleTextRequest(Property* property);
    /// "EditClip" changed: its clip becomes the engine's edit clip.
    void followEditClip();
    /// A song's "DefaultClipHeight" outside kLeastRowHeight..kMostRowHeight
    /// goes back to the program's, and "CurrentBarWidth" follows the
    /// signature whatever a song says; each with a warning naming the state.
    void keepSongNumbers(Property* property);
    /// The names leaveOutOfList kept leave the list, and the editors.
    void takeOutLeftOutClips();
    /// Once a session read is in (Busy off after fitGroupsOnceRead): each
    /// group, innermost first, lies and reaches over its clips as its box
    /// shows it (CompoundClipController::fitToClips), so that the arranger
    /// finds every group as it shows it and the song is played, shown and
    /// saved alike; a clip no group can be fitted to leaves the song with
    /// the clips it holds.
    void fitGroupsToClips();
    /// Leaves `clip` out of the session read, and the clips it holds, it
    /// lying `depth` deep.
    void leaveOutWithMembers(ClipController* clip, int depth);
    /// The edit and the selected clip move to the preview clip where they
    /// name the clip `name`.
    void leaveEditorsOf(const QString& name);
    /// The user's deletion: one undo step, and the clip "EditClip" names
    /// afterwards plays the instrument the one it named before played.
    void deleteClipKeepingEditInstrument(ClipController* clip);
    /// deleteClip of a clip that lies `depth` deep on the walk down from
    /// the clip deleted.
    void deleteClipAt(ClipController* clip, bool topLevel, int depth);
    /// The first music clip (in `clips` order) playing `instrumentId`.
    ClipController* firstClipPlaying(const QString& instrumentId, bool withPreview) const;
    /// The transport, recording and metronome requests; false for any
    /// other state.
    bool handleTransportRequest(Property* property);
    void recordTriggerChanged();
    void recordChanged();
    void metronomeChanged();
    /// The metronome instrument sounds exactly while "Metronome" is on.
    void updateMetronome();
    /// A new "AudioPlayback" instrument with its mixer channel, the look of
    /// an audio instrument and a unique colour; empty when none was made.
    QString createAudioPlaybackInstrument(const char* icon);
    void createAudioClip(const QString& sourceName);
    /// Every top-level group clip into a file the user picks, one by one.
    void exportGroupsMidi();
    /// Follows the "SourceIDProxy" of an audio clip that joined or left.
    void relaySourceId(ClipController* clip);

    qel::refptr<Property> m_childrenList;
    qel::refptr<ClipFactory> m_factory;
    std::unique_ptr<StateNode> m_clipsNode;
    qel::refptr<SongArranger> m_engineArranger;
    qel::refptr<InstrumentControllerManager> m_instruments;
    qel::refptr<DSPClipController> m_previewClip;

    qel::refptr<Property> m_createClip;
    qel::refptr<Property> m_createAudioClip;
    qel::refptr<Property> m_createClipAndSetAsEditClipInternal;
    qel::refptr<Property> m_createClipAndSetAsEditClip;
    qel::refptr<Property> m_createAudioClipAndSetAsEditClipInternal;
    qel::refptr<Property> m_createAudioClipAndSetAsEditClip;
    qel::refptr<Property> m_createSimpleCompoundClip;
    qel::refptr<Property> m_createMultiCompoundClip;
    qel::refptr<Property> m_createMultiCompoundClipMerger;
    qel::refptr<Property> m_createAudioInstrument;
    qel::refptr<Property> m_createClipOfType;
    qel::refptr<Property> m_cloneClip;
    qel::refptr<Property> m_deleteClipsWithInstrumentId;
    qel::refptr<Property> m_deleteClip;
    qel::refptr<Property> m_deleteClipInternal;
    qel::refptr<Property> m_closeGaps;
    qel::refptr<Property> m_duplicateClip;
    qel::refptr<Property> m_isClipDragging;
    qel::refptr<Property> m_clearInstrumentIdForClipsWithInstrumentId;
    qel::refptr<Property> m_defaultClipHeight;
    qel::refptr<Property> m_currentBarWidth;
    qel::refptr<Property> m_sessionBusy;
    /// Clips the factory left out of a session being read.
    QStringList m_leftOut;
    /// A session read made clips: its groups are fitted as it ends.
    bool m_fitGroups = false;
    qel::refptr<Property> m_contentX;
    qel::refptr<Property> m_contentY;
    qel::refptr<Property> m_exportMidi;
    qel::refptr<Property> m_zoomFactorX;
    qel::refptr<Property> m_zoomFactorY;
    qel::refptr<Property> m_editClipProxy;
    qel::refptr<Property> m_editClip;
    qel::refptr<Property> m_selectedClip;
    qel::refptr<Property> m_record;
    qel::refptr<Property> m_recordTrigger;
    qel::refptr<Property> m_metronome;
    qel::refptr<Property> m_stopAll;
    qel::refptr<Property> m_playCued;
    qel::refptr<Property> m_playStop;
    qel::refptr<Property> m_clearCue;
    qel::refptr<Property> m_conductorIsPlaying;
    /// Writes "SongPosition" ("bar.beat").
    std::unique_ptr<SongPositionReadout> m_songPosition;
    qel::refptr<Property> m_waitForBar;
    qel::refptr<Property> m_isChangingModel;

    qel::refptr<Property> m_automaticGapsClosing;
    qel::refptr<Property> m_createInstrumentWithPath;
    qel::refptr<Property> m_signature;
    qel::refptr<Property> m_previewInstrumentId;
    qel::refptr<Property> m_needMetronome;
    qel::refptr<Property> m_previewInstrumentXml;

    /// Every clip, in creation order; a removed clip's slot stays empty
    /// (null) until closeUpClips, which clips() runs first.
    mutable std::vector<qel::refptr<ClipController>> m_clips;
    /// Emptied slots in m_clips.
    mutable size_t m_clipsGone = 0;
    mutable uint64_t m_clipSlotsMoved = 0;
    /// The clip "CloneClip" last named, while it exists.
    QString m_cloneSourceId;
    /// The clip last made the engine's edit clip through "EditClip".
    QString m_editClipId;
    /// "CreateClip" as last seen: it acts only on a change to on.
    bool m_createClipOn = false;
    /// True until every state passed its handler once at construction.
    bool m_constructing = true;
    /// What the metronome's creation answered ("Metronome" when it worked).
    QString m_metronomeId;
    /// The last "Record" acted on.
    bool m_lastRecord = false;
    /// The last "Metronome".
    bool m_metronomeOn = false;
    /// The start of a take switched the metronome on (and holds no play
    /// count for it); its end switches it off.
    bool m_metronomeForRecording = false;
    bool m_lastClipDragging = false;
    /// The take's undo step "Recording", open from "RecordTrigger" on until
    /// the take ends; the only owner of that macro.
    std::unique_ptr<UndoMacroScope> m_recordingStep;
    SessionDialogs* m_dialogs = nullptr;
    std::unique_ptr<TextRelay> m_editClipRelay;
    /// One per audio clip: its "SourceIDProxy" into its "SourceID".
    std::map<const ClipController*, std::unique_ptr<TextRelay>> m_sourceIdRelays;
    UndoManager* const m_undoManager;

    /// Clips whose removal is under way: removing a node calls back through
    /// the clip factory with the same clip.
    std::set<const ClipController*> m_removing;
    /// takeDownClips runs: the edit and selected clip stay where they are
    /// (the start-up state's restore that follows sets them).
    bool m_takingDown = false;
    /// The audio thread's view of the clips.
    PublishedCopy<EngineClips> m_engineClips;
    int m_engineClipSnapshots = 0;
    /// The clips the next idle pass mirrors besides those the engine plays;
    /// weak, as a clip removed meanwhile must go with its node.
    std::vector<qel::weakptr<ClipController>> m_mirrorDue;
    /// Clips registered so far: each one's place in that order.
    uint64_t m_clipsRegistered = 0;
    uint64_t m_mirrorPasses = 0;
    uint64_t m_clipsMirrored = 0;
    int m_publishBatches = 0;
    bool m_publishDue = false;
};

QEL_PAUSE_HOOK_DECLARE(SongArrangerController::PausePoint);
