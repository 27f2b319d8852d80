#pragma once
// A group clip: it plays other clips of the arranger, its children, as one
// clip that moves and loops as a whole; its engine clip is a
// VEXACompoundClip that renders the children's engine clips. A clip becomes
// a child when its "ParentID" names the group (ClipController's parent
// change calls addChildClip on the new group and removeChildClip on the old
// one). Children may be groups themselves.
//
// Joining takes the child's engine clip out of the song's list (it plays
// through the group from then on) and hands a pending cue up to the
// outermost group; play offsets are passed down, each level taking off the
// child's position inside it. A group's content length follows its looped
// length, except while a session is restored or an undo step replayed.
//
// Three kinds differ only in their names: "MultiClip" (a group of clips),
// "SongClip" and "MultiCompoundClipMerger" (groups of groups).
//
// GUI thread. The render-side grouping changes only through posted
// operations, in the order they are made; each holds its own reference to
// the engine clip it moves.

#include "Clips/ClipController.h"

#include <memory>
#include <unordered_set>
#include <vector>

class DSPClipController;
class K7MidiFileWriter;
class VEXACompoundClip;

class CompoundClipController : public ClipController
{
public:
    /// As ClipController, with the engine clip this node mirrors (may be
    /// null for a kind that brings its own, see engineClip).
    CompoundClipController(qel::INode* parent, const QString& id, StateMap* map, VEXACompoundClip* engine,
                           const QString& name, const QString& typeName, SongArrangerController* arranger,
                           UndoManager* undoManager);
    ~CompoundClipController() override;

    VEXAClip* engineClip() override;
    /// Keeps the flag, then writes it into each child's "Play" state where
    /// the child has one.
    void setPlaying(bool playing) override;
    QString typeName() const override;
    /// This clip's own offset, then each child's: the offset less the
    /// child's position inside this clip.
    void setPlayPositionOffsetAt(ClipController* from, double beats, int depth) override;

    /// Makes `child` a member; a member is not added twice.
    virtual void addChildClip(ClipController* child);
    /// Ends the membership of `child`; nothing for a clip that is none.
    virtual void removeChildClip(ClipController* child);
    virtual bool containsChild(const ClipController* child) const;
    /// The members in the order they joined.
    virtual std::vector<qel::refptr<ClipController>> childClips() const;
    /// Once a song is read: the group lies and reaches as the arranger's box
    /// of a group does over its members, its first member at its start and
    /// its looped length (and length) up to where its last one ends, each
    /// member keeping its beat in the song. Where that would put the
    /// group's place or length outside its range, the members lying
    /// farthest from its start leave it one after another until the rest
    /// fit: each is added to `leftOut` for the song to leave out. What is
    /// set right or left out is told (qel::refuse). A group without members
    /// stays as it is.
    void fitToClips(std::vector<qel::refptr<ClipController>>& leftOut);

    /// One file: a tempo track, then one track per lane and instrument
    /// of the MIDI clips below this one (at any depth), each clip at its
    /// absolute position. A track is named after its instrument ("Varnel
    /// MIDI <track index>" without one); a drum kit's track plays on the
    /// drum channel, the others on the channels after one another
    /// (clipmidi::pitchedChannel), passing over it.
    const uint8_t* exportMidi(bool* ok, int* size, double tempo, double numerator, double denominator,
                              double swing) override;
    long long midiMessages() const override;

    /// Clips written into one MIDI file: `leaves` (clips that are not
    /// groups) `passes` times, each pass `passBeats` after the one before.
    struct MidiSource
    {
        std::vector<ClipController*> leaves;
        int passes = 1;
        double passBeats = 0.0;
    };
    struct MidiFile
    {
        /// Holds the file, not finished; null when it would hold more than
        /// clipmidi::kMostMessages messages.
        std::unique_ptr<K7MidiFileWriter> writer;
        /// The messages it holds at most, counted before any was gathered;
        /// past clipmidi::kMostMessages the count stopped (nothing was
        /// gathered then).
        long long messages = 0;
    };
    /// One file of every source, as exportMidi writes a group: the tempo
    /// track, then each source's tracks in turn, one per lane and
    /// instrument, numbered on across the sources. Each clip is written as
    /// it plays: up to its own looped length and its groups' (the
    /// outermost one's in each pass), and nothing at or after `endBeats`.
    static MidiFile midiFileOf(const std::vector<MidiSource>& sources, double tempo, double numerator,
                               double denominator, double swing, double endBeats);
    /// The clips below `clip` that are not groups, at any depth (down to
    /// kMostNesting clips deep, `clip` the first); `clip` itself when it is
    /// no group.
    static std::vector<ClipController*> leafClipsOf(ClipController* clip);

    void stateChanged(Property* property) override;

private:
    /// The clips below this one that are not groups, at any depth, this
    /// one lying `depth` deep on the walk: down to kMostNesting clips deep.
    void collectLeafClips(std::vector<ClipController*>& out, int depth = 1) const;

    std::vector<qel::refptr<ClipController>> m_childClips;
    /// The members again, for the test of membership (a group of many clips
    /// joins in time proportional to its size).
    std::unordered_set<const ClipController*> m_childIndex;
    /// Holds the bytes of the last export.
    std::unique_ptr<K7MidiFileWriter> m_midiWriter;
    qel::refptr<VEXACompoundClip> m_engineCompoundClip;
};

/// "MultiClip": a group of clips.
class SimpleCompoundClipController : public CompoundClipController
{
public:
    SimpleCompoundClipController(qel::INode* parent, const QString& id, StateMap* map, VEXACompoundClip* engine,
                                 const QString& name, SongArrangerController* arranger, UndoManager* undoManager);
    QString typeName() const override;
};

/// "SongClip": a group of groups.
class MultiCompoundClipController : public CompoundClipController
{
public:
    MultiCompoundClipController(qel::INode* parent, const QString& id, StateMap* map, VEXACompoundClip* engine,
                                const QString& name, SongArrangerController* arranger, UndoManager* undoManager);
    QString typeName() const override;
};

/// "MultiCompoundClipMerger": a group of groups, merged for the arranger.
class MultiCompoundClipControllerMerger : public CompoundClipController
{
public:
    MultiCompoundClipControllerMerger(qel::INode* parent, const QString& id, StateMap* map,
                                      VEXACompoundClip* engine, const QString& name,
                                      SongArrangerController* arranger, UndoManager* undoManager);
    QString typeName() const override;
};
