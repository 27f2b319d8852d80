#pragma once
// Makes working clips from a clip type name and an id: the render-side clip
// (with the arranger's conductor) and the clip's node under "Clips", joined
// by the engine clip's weak reference to its node, and registers them with
// the song-arranger controller, which owns them.
//
// It is also the child factory of the "Clips" node's "children" list: a
// name that arrives there (a session being loaded, an undo or redo) gets
// its clip of the type listed with it, and a name that leaves has its clip
// removed by the arranger.
//
// The kinds made, by type name (exact): "DSPClip" (VEXADSPClip,
// DSPClipController, display name "Clip"), "MultiClip" (VEXACompoundClip,
// SimpleCompoundClipController, "Multi Clip"), "SongClip"
// (VEXACompoundClip, MultiCompoundClipController, "Song Clip"),
// "MultiCompoundClipMerger" (VEXACompoundClip,
// MultiCompoundClipControllerMerger, "Song Clip") and "AudioClip"
// (VEXAAudioClip, AudioClipController, "Clip"). Any other type name makes
// nothing, with a warning.
//
// Names from a loaded "children" list become node names and parts of state
// paths, so only clip ids (the text of a QUuid) and "Preview" are taken
// from there; any other name is skipped with a warning. A clip whose numbers
// as the file gives them cannot be shown or played is left out of the song
// with a refusal naming it and the state (the open tells it in the window),
// and its name leaves the list once the song is read.
//
// A clip of a song that names a group listed after it finds the group made
// ahead of its turn (restoreListedGroup), of the type the list gives it, so
// that the song opens the same whatever the order of its list; a group left
// out is never made, and its clips learn why (wasLeftOut).
//
// GUI thread (the state map changes "children" there).

#include "StateMap/StateTranslator/ChildListTranslator.h"
#include "qelBase/Refcounted.h"

#include <QHash>
#include <QString>

class ClipController;
class SessionFileManager;
class SongArrangerController;
class StateMap;
class StateNode;
class UndoManager;

class ClipFactory : public ChildListTranslator::ChildFactory
{
public:
    /// Watches `childrenList`, the "children" of `clipsNode`. The session
    /// file manager (may be null) is for the clips that play audio files.
    ClipFactory(StateNode* clipsNode, Property* childrenList, StateMap* map, SongArrangerController* arranger,
                UndoManager* undoManager, SessionFileManager* sessionFileManager);
    ~ClipFactory() override;

    /// A new clip of `type` named `id`, not registered yet; null for a type
    /// this factory does not make.
    qel::refptr<ClipController> makeClip(const QString& type, const QString& id);
    /// makeClip under a new id, registered with the arranger; null when none
    /// was made.
    ClipController* createClip(const QString& type);
    /// makeClip under `id`, registered with the arranger.
    ClipController* createClipWithId(const QString& type, const QString& id);
    /// A registered copy of `source` under a new id: every state but
    /// "PlayPositionOffset"; a group's members are copied too (down to
    /// ClipController::kMostNesting clips deep), and join the copy. Null for
    /// a null source.
    ClipController* cloneClip(ClipController* source);
    /// A new clip id: the braced text of a new QUuid.
    static QString newClipId();
    /// The text of a QUuid (with or without braces, any case), or "Preview".
    static bool isClipId(const QString& id);
    /// Whether `clip`, made from a file but not yet registered, is left out
    /// of the song for a number it cannot be shown or played with: refuses
    /// it once (qel::refuse), naming the clip and the state, and has the
    /// arranger take its name out of the list.
    bool leftOut(ClipController* clip);
    /// The clip `id` of `type` a list being applied names, made and
    /// registered; null when it cannot be made or is left out (leftOut).
    ClipController* admitListed(const QString& type, const QString& id);
    /// Whether the clip `id` was left out of the song being read (leftOut);
    /// its display name in `name` when it was.
    bool wasLeftOut(const QString& id, QString* name = nullptr) const;
    /// While a list the factory applies makes its clips: the group `id`,
    /// which that list names after the clip asking, made ahead of its turn
    /// and registered. Null when there is none to make: the list does not
    /// name it, names no group by it, or it is left out; `why` then says so
    /// (a clause: "its group ... is not in the song").
    ClipController* restoreListedGroup(const QString& id, QString* why);
    /// An id from a file as a message shows it: a clip id as it is, any
    /// other text quoted and cut to a few words.
    static QString shownId(const QString& id);

    // -- The "children" list ----------------------------------------------------

    /// The base's filter inside a publish batch of the arranger: the clips
    /// one change of the list makes (a session opened) reach the audio
    /// thread in one snapshot.
    bool filter(int kind, const State& state) override;
    /// Makes the clip of a name that arrived; one whose numbers cannot be
    /// shown or played (ClipController::refusedNumber) is left out, with a
    /// warning naming it and the state.
    State createChild(const char* name, const char* type) override;
    bool destroyChild(const char* name) override;

private:
    /// The type the list being applied gives `id`; empty when it names no
    /// such clip. The list's entries are read once per application.
    QString listedType(const QString& id);
    /// cloneClip of a clip that lies `depth` deep on the walk down from the
    /// clip copied.
    ClipController* cloneClipAt(ClipController* source, int depth);

    StateNode* const m_clipsNode;
    qel::refptr<StateMap> m_stateMap;
    qel::weakptr<SongArrangerController> m_arranger;
    qel::refptr<SessionFileManager> m_sessionFileManager;
    UndoManager* const m_undoManager;
    /// Stored lists being applied, outermost first (their clips are made).
    int m_applying = 0;
    /// Groups being made ahead of their turn, one inside the other, and how
    /// many may be.
    int m_restoringAhead = 0;
    static constexpr int kMostRestoredAhead = 2;
    /// The ids and types of the list being applied, read on first need.
    QHash<QString, QString> m_listedTypes;
    bool m_listedTypesRead = false;
    /// The clips left out of the song being read, with their display
    /// names: from the first list applied while it is read to the first
    /// applied after.
    QHash<QString, QString> m_leftOut;
};
