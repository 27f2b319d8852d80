#pragma once
// The node of one clip of the song arranger, "/Client/Arranger/Clips/<id>",
// and the controller of its render-side clip (a VEXAClip of the playback
// engine), which the node holds through its subclass (engineClip).
//
// The node publishes the clip's layout (name, position in its parent clip,
// lengths, row, height, parent), mirrors the engine clip's play state, and
// carries the requests the user interface writes (cue, preview, mute, play
// offset). Edits go to the engine clip: position, lengths and mute as
// posted closures, the play offset posted as well, the cued flag as an
// atomic byte. Play state, playhead and audibility come back only through
// updateFromEngine, which the arranger's idle pass calls for the clips that
// may show something new (SongArrangerController::idle): those the engine
// plays, and those that asked for it (mirrorSoon) when a cue or preview
// came or went, or they moved into or out of a group that plays.
//
// Abstract: the music clips (audio, DSP) and the compound clips derive from
// it; the clip factory creates them and the song-arranger controller owns
// them (SongArrangerController: it keeps every clip in its list and lists
// it under "Clips" through completeCreation). For the render side the node
// is its ClipControllerFace: the clip lists switch "Preview" and "PlayCued"
// off through it.
//
// A clip joins a group clip (CompoundClipController) when "ParentID" names
// one; a ParentID that names no group leaves the clip where it was. A
// clip joins no group inside itself, nor one that would put a clip more
// than kMostNesting deep, so the clips form a tree of bounded depth and
// every walk up or down one of its chains ends within a few steps. A walk
// up or down passes kMostNesting clips at most: a chain that went round,
// should one ever get past the joins, ends the walk there rather than
// keeping it. Read from a file, a ParentID that names no group the clip can
// join (none, a left-out one, a plain clip, itself, one inside it, one too
// deep) is set to where the clip stands once the song's clips are made, and
// the open tells it.
//
// Each number state has a range (numberRanges). A clip a song file makes
// is left out when a number lies outside it (refusedNumber, asked by the
// clip factory); once created, a clip's number states refuse a value
// outside their range before it is stored, whoever writes it (a song read
// into a clip that lives already, an edit, a state that follows another),
// with a warning naming the clip and the state. A refused value is stored
// nowhere and told to nobody: no listener hears it, so none writes it back
// or again, and a listener that writes the state it hears cannot go round
// with it.
//
// Threads: GUI thread (the state map's owner thread) for everything, also
// setPreview when the render side calls it (see ClipControllerFace.h).

#include "dsp/ClipControllerFace.h"
#include "dsp/VEXAClip.h"

#include "StateMap/StateNode.h"
#include "qelBase/Refcounted.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <vector>

class SimpleFilter;
class SongArrangerController;
class UndoManager;

class ClipController : public virtual qel::refcounted, public StateNode, public ClipControllerFace
{
public:
    /// Builds the node `id` below `parent` without adding it there (that
    /// is completeCreation's), its states (a restored session supplies the
    /// listed ones) and their undo registration. `name` is the display name,
    /// `typeName` the clip kind ("Type", fixed for the node's life).
    /// `arranger` and `undoManager` may be null.
    ClipController(qel::INode* parent, const QString& id, StateMap* map, const QString& name,
                   const QString& typeName, SongArrangerController* arranger, UndoManager* undoManager);
    /// Leaves the engine clip and the parent clip alone: taking a clip out
    /// of the arrangement is the arranger's work.
    ~ClipController() override;

    // -- The clip kinds --------------------------------------------------------

    /// Mirrors the engine clip: playhead, play state, audibility and the
    /// pending-change flashing of "Preview". True when a state it writes
    /// changed (a clip at rest changes none).
    bool updateFromEngine();
    /// The render-side clip; the subclass holds it for the node's life.
    VEXAClip* engineClip() override = 0;
    /// Copies the engine clip's playhead into "PlayPosition": -1 when it did
    /// not move since the last poll. True when "PlayPosition" changed.
    bool updatePlayPosition();
    virtual void setPlaying(bool playing) = 0;
    /// "DSPClip", "AudioClip", or a group clip's kind.
    virtual QString typeName() const = 0;
    /// The clip as a Standard MIDI File, for the kinds that hold MIDI; the
    /// bytes stay valid until the next export. This kind holds none: null,
    /// `ok` false, `size` 0.
    virtual const uint8_t* exportMidi(bool* ok, int* size, double tempo, double numerator, double denominator,
                                      double swing);
    /// The channel messages exportMidi writes at most, counted without
    /// gathering any (past clipmidi::kMostMessages, where the export
    /// refuses, the count stops). This kind holds none: 0.
    virtual long long midiMessages() const;
    /// Stores `beats` snapped to whole beats of the clip-position grid as
    /// "PlayPositionOffset", or 0 when that lies outside the content.
    /// `from` is the clip the request came through (a group clip passes it
    /// on to its children).
    void setPlayPositionOffset(ClipController* from, double beats) { setPlayPositionOffsetAt(from, beats, 1); }
    /// setPlayPositionOffset of a clip that lies `depth` deep on the walk
    /// down that hands the offset on (1 for the clip it starts at): a group
    /// clip passes it on to its children while they lie no more than
    /// kMostNesting deep.
    virtual void setPlayPositionOffsetAt(ClipController* from, double beats, int depth);
    /// Also true while the undo stack undoes or redoes.
    bool isRestoring() const override;

    // -- The arranger ------------------------------------------------------------

    /// Lists the node under its parent node (with typeName), guards its
    /// number states from here on, lets stateChanged see every state once,
    /// which hands position, lengths, mute and offset to the engine clip and
    /// joins the parent clip, and marks the clip created.
    void completeCreation();
    bool isCreated() const { return m_created; }
    /// Made by the clip factory for a name that appeared in the parent's
    /// list: completeCreation does not list it again.
    void setListedByParent() { m_listedByParent = true; }
    /// The arranger's idle pass mirrors this clip next time: what it shows
    /// of its engine clip may change (a cue or preview came or went, it
    /// moved into or out of a group that plays).
    void mirrorSoon();
    /// What the arranger keeps per clip (its own bookkeeping).
    struct ArrangerMarks
    {
        static constexpr size_t kNoSlot = SIZE_MAX;
        /// The clip's index in the arranger's list of clips while it is
        /// there: a clip of 100,000 leaves in constant time.
        size_t slot = kNoSlot;
        /// The clip's place in the order clips were registered, which is the
        /// order of the "Clips" node's children: the order of the idle
        /// pass's mirrors.
        uint64_t madeOrder = 0;
        /// The idle pass that took the clip last.
        uint64_t lastPass = 0;
        /// Among the clips the next idle pass mirrors.
        bool due = false;
    };
    ArrangerMarks& arrangerMarks() { return m_arrangerMarks; }
    const ArrangerMarks& arrangerMarks() const { return m_arrangerMarks; }
    /// Takes the engine clip's own position, lengths and mute as the values
    /// last posted to it. Only for an engine clip just made, which the audio
    /// thread has not seen and nothing has been posted to: a value it
    /// already holds is then not posted (ClipFactory, per clip of a session).
    void adoptEngineValues();

    // -- Reads and requests -----------------------------------------------------

    void setPreview(bool on) override;
    bool isPreview() const;
    /// Writes "PlayCued" when it differs.
    void setPlayCued(bool on) override;
    bool isPlayCued() const;
    QString displayName() const;
    int rowIndex() const;
    /// The text "ParentID" was last acted on.
    QString parentId() const { return m_currentParentId; }
    /// The group clip this clip belongs to while it lives; null otherwise.
    ClipController* parentClip() const;
    /// Follows parentClip to the clip without a parent.
    ClipController* rootClip();
    /// 0 for a clip without a parent; else the parent's plus the position in
    /// it (beats).
    double absolutePosition() const;
    /// "LoopedLength" in beats as an export plays it: 0 for one that is
    /// below 0 or no number.
    double loopedLengthBeats() const;
    /// Position inside the parent clip as last sent to the engine clip.
    double position() const { return m_position; }
    /// Where the clip lies in its group and how far it reaches there, as its
    /// box shows it: along the song "LocalXPosition" and "LoopedLength", in
    /// beats (at the top level the place is only where the box is shown);
    /// down the arranger "LocalYPosition" and "Height", in its units.
    Property* localXPositionProperty() const { return m_localXPosition.get(); }
    Property* loopedLengthProperty() const { return m_loopedLength.get(); }
    Property* localYPositionProperty() const { return m_localYPosition.get(); }
    Property* heightProperty() const { return m_height.get(); }
    double contentLength() const { return m_contentLength; }
    double height() const { return m_heightValue; }
    double playOffset() const { return m_playOffset; }
    bool isPlaying() const { return m_playing; }
    double rootPlayPositionOffset();
    double rootLoopLength();
    /// The engine clip is audible (stopping at the bar, or playing), or a
    /// clip above it is.
    bool isAudible() const;
    /// Cues the root clip.
    void cueRoot();
    /// Hands `beats` (a beat of `from`) to the root clip as an offset of the
    /// root's own content, through the clip below it on the way up; answers
    /// the root.
    ClipController* setPlayPositionOffsetAtRoot(ClipController* from, double beats);
    /// setPlayPositionOffsetAtRoot from this clip, then cues the root: one
    /// undo step, "Set Play Offset".
    void repositionNowLine(double beats);
    /// "Length" to a whole number of bars (at least one) of the conductor's
    /// signature; "LoopedLength" keeps its ratio to "Length".
    void setLengthRoundedToBars(double beats);
    /// The length setLengthRoundedToBars gives `beats`.
    double wholeBarsOf(double beats) const;
    /// Orders two clips by the absolute position of their engine clips.
    static bool clipPositionOrder(const ClipController* a, const ClipController* b);

    /// `beats` rounded to the clip-position grid and then cut to whole beats
    /// (toward zero); non-finite input gives 0.
    static double wholeBeatsOnGrid(double beats);

    // -- The numbers a song gives ------------------------------------------------

    /// How far from the song's start, either way, a clip may lie or reach,
    /// in beats: 2^18, some six days at the slowest tempo and half a day at
    /// the fastest. The arranger's 24 pixels a beat stay exact to half a
    /// pixel there, and a sum of two such beats keeps its every step of the
    /// clip-position grid.
    static constexpr double kMaxBeats = 262144.0;
    /// The shortest length a clip may have but none (0), in beats: a
    /// 64th of a beat, far below the shortest bar, so that the longest
    /// clip repeats its content some 16 million times at most.
    static constexpr double kLeastLength = 1.0 / 64;
    /// How far down the arranger's scene a clip may lie or reach, in its
    /// units (some 30,000 rows).
    static constexpr double kMaxSceneUnits = 65536.0;
    /// How deep clips nest at most: a top-level clip lies 1 deep, a clip
    /// in its group 2, and so on; the engine's bound (VEXAClip), which its
    /// walks along a chain of clips keep to as well. The program's own
    /// gestures nest 3 deep (a song clip, its groups, their clips); a song
    /// from elsewhere may nest ten times that. Every walk along a chain of
    /// clips (a position, audibility, the engine's preparing and rendering,
    /// the arranger's boxes inside boxes) takes stack and time per level,
    /// which so few levels keep small on every thread and for every clip of
    /// a large song.
    static constexpr int kMostNesting = VEXAClip::kMostNesting;
    /// The range a number state of the clip takes, from a song or an edit.
    struct NumberRange
    {
        Property* state;
        double least;
        double most;
        /// What the range counts ("beats", "units").
        const char* unit;
        /// 0 is taken too (a length of none).
        bool noneToo;
    };
    /// Why the clip cannot be shown or played as its states stand: the
    /// first of its numbers that is no number or lies outside its range
    /// ("its Length of nan is not from 0.015625 to 262144 beats"), else a
    /// number the open would make of two of them that would lie outside
    /// its range (refusedSpan); empty when every one can. Asked of a clip a
    /// song file made, before it joins the song.
    QString refusedNumber() const;
    /// Why `value` may not be stored in `state` when that is one of the
    /// number states every clip has (its place, lengths, height, play
    /// offset), judged as the state's own guard judges it ("its
    /// LoopedLength of 262148 is not from 0.015625 to 262144 beats"); empty
    /// when it may, or when `state` is none of them. A gesture that writes
    /// many numbers asks it of each before it writes one.
    static QString refusalOf(Property* state, double value);
    /// Beats per bar of a signature text "n/d" (n × 4 / d); 4 for a text
    /// that is no signature (VEXAConductor::signatureOf).
    static double barLengthOf(const QString& signature);

    void stateChanged(Property* property) override;
    /// Restores the clip's states from the file being read, then settles
    /// its parent (settleParentId).
    bool deserialize(bool recursive, ProgressHandler* handler) override;

protected:
    SongArrangerController* arranger() const;
    UndoManager* undoManager() const { return m_undoManager; }
    /// What setPlaying keeps (isPlaying answers it).
    void storePlaying(bool playing) { m_playing = playing; }
    /// A request may act: the clip is created, is not the preview clip,
    /// nothing is being restored or undone, and the session is not busy.
    bool mayActOnRequests() const;
    /// "/Client/Session/Busy" is on: a session is being read or written.
    bool isSessionBusy() const;
    Property* nameProperty() const { return m_name.get(); }
    Property* lengthProperty() const { return m_length.get(); }
    Property* playPositionOffsetProperty() const { return m_playPositionOffset.get(); }
    /// The ranges of the clip's number states (each kind adds its own).
    virtual void numberRanges(std::vector<NumberRange>& ranges) const;
    /// For refusedNumber, once every number lies in its range: why the
    /// open would make a number of two others (an end beat of the start
    /// and the length) that lies outside its own; empty when it would not.
    /// This kind makes none.
    virtual QString refusedSpan() const;
    /// Whether valueChanged acts on `property`.
    bool actsOnChangeOf(const Property* property) const;
    /// stateChanged once a presentation change is ruled out (the caller's):
    /// hands the new value on.
    void valueChanged(Property* property);

private:
    void createStates(const QString& name, const QString& typeName);
    void registerForUndo();
    /// Joins the group `id` (leaves the group for an empty one); empty when
    /// it did, else why not (a clause, as findOrRestoreParent gives it) and
    /// the clip stays where it was.
    QString changeParent(const QString& id);
    /// The group clip `id` names under the parent node, made ahead of its
    /// turn while a file's clip list is applied (ClipFactory::
    /// restoreListedGroup); null when there is none this clip can join (no
    /// clip, no group, itself, a group inside it, or one in which this clip
    /// or a clip it holds would lie more than kMostNesting deep), with why
    /// in `why`. A warning says so, or only a debug line while a file is
    /// read, whose clips settle their parents once all of them are made.
    ClipController* findOrRestoreParent(const QString& id, QString* why);
    /// How many clips the longest chain down from `clip` holds, `clip`
    /// included (1 for a plain clip or an empty group); once that passes
    /// `most`, some number above it.
    static int levelsOf(const ClipController* clip, int most);
    /// absolutePosition of this clip, which lies `depth` deep on the walk
    /// up that asks.
    double absolutePositionAt(int depth) const;
    /// Once a file's states are read into the clip: joins the group its
    /// ParentID names if it has not yet, or else takes the ParentID of
    /// where it stands and tells it (qel::refuse), naming the group and why.
    void settleParentId();
    void onPlayCued(bool on);

    qel::refptr<Property> m_name;
    qel::refptr<Property> m_parentId;
    qel::refptr<Property> m_localXPosition;
    qel::refptr<Property> m_length;
    qel::refptr<Property> m_height;
    qel::refptr<Property> m_playPositionOffset;
    qel::refptr<Property> m_localYPosition;
    qel::refptr<Property> m_rowIdx;
    qel::refptr<Property> m_preview;
    qel::refptr<Property> m_isSimpleLeave;
    qel::refptr<Property> m_isPlaying;
    qel::refptr<Property> m_playCued;
    qel::refptr<Property> m_mute;
    qel::refptr<Property> m_sessionBusy;
    qel::refptr<Property> m_loopedLength;
    qel::refptr<Property> m_playPosition;
    qel::refptr<Property> m_playStatus;
    qel::refptr<Property> m_type;
    qel::refptr<SimpleFilter> m_typeFilter;
    qel::refptr<Property> m_leaveParent;
    qel::refptr<Property> m_playPositionOffsetUpdateTrigger;
    qel::refptr<Property> m_repositionNowLineFeature;

    /// The value last posted to one field of the engine clip. Its position,
    /// lengths and mute change only through these posts, so a value equal
    /// bit for bit is not posted again: a clip is told its states three
    /// times while a session opens. (The play offset always posts: a group
    /// clip's engine tells its members on every set.)
    class PostedValue
    {
    public:
        /// True, remembering `value`, when it differs from the last one.
        bool takes(double value);

    private:
        uint64_t m_bits = 0;
        bool m_known = false;
    };
    PostedValue m_postedPosition;
    PostedValue m_postedLength;
    PostedValue m_postedLoopedLength;
    PostedValue m_postedMute;

    /// Refuses a value of one number state outside its range before it is
    /// stored (see guardNumbers).
    class NumberFilter;
    /// Gives each number state with a range its NumberFilter, once.
    void guardNumbers();
    std::vector<qel::refptr<NumberFilter>> m_numberFilters;
    double m_position = 0.0;
    double m_contentLength = 4.0;
    double m_heightValue = 0.0;
    bool m_playing = false;
    double m_lastEnginePosition = -1.0;
    double m_playOffset = 0.0;
    bool m_created = false;
    bool m_listedByParent = false;
    qel::weakptr<ClipController> m_parent;
    qel::weakptr<SongArrangerController> m_arranger;
    QString m_currentParentId;
    UndoManager* const m_undoManager;
    ArrangerMarks m_arrangerMarks;
};
