#pragma once
// The program's one undo stack. Controllers register the properties whose
// changes the user may undo; the manager observes them, keeps a deep copy of
// each one's last known value and pushes one StateUndoCommand (old and new
// value) per recorded change. Undo writes the old value back, and whoever
// observes the property reacts as to any other change: registering a node's
// "children" list makes structural edits undoable through its child factory.
//
// Requests are grouped with beginMacro/endMacro; inside a macro successive
// changes of one property merge into one command. An outermost macro
// reaches the stack when it ends, and only when it changed something (a
// state away from the value it found, or a command of another kind, which
// sends it there at once): one after which every state is as it was leaves
// the stack, its redo list and its clean point as they were. Nothing is
// recorded while the
// manager undoes or redoes ("acting"), while a command writes its value,
// while a session is loaded or closed, or while a choice writes unrecorded
// (beginUnrecorded); clear() re-takes every snapshot.
//
// The manager also answers whether the session differs from its clean point
// (the last save or open): an edit step lies between the clean index and the
// current one, or a watched property (saved, but no undo step: a channel's
// fader) differs from its value there. Selection steps (picking or cueing a
// clip) are undone like any other but change nothing the user works on.
//
// The QUndoStack it keeps is its own and reachable by nobody else: it is no
// base class (a caller holding a QUndoStack* would run the stack's own,
// non-virtual undo, redo, setIndex and setClean past the acting flag and the
// watched states) and no child object (findChild, QML). Everything a caller
// of a stack needs is here, under the stack's names: the steps and their
// texts, the clean point, the actions, and the stack's signals, which QML
// reads as properties (canUndo, undoText, ...).
//
// GUI thread only (also the state map's owner thread): changes made on other
// threads reach the manager when the map applies them there. No locks.

#include <QObject>
#include <QString>

#include <cstdint>
#include <vector>

class Property;
class QAction;
class QUndoCommand;
class UndoManagerPrivate;

class UndoManager : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isInMacro READ isInMacro)
    Q_PROPERTY(bool isActing READ isActing WRITE setActing NOTIFY isActingChanged)
    Q_PROPERTY(bool canUndo READ canUndo NOTIFY canUndoChanged)
    Q_PROPERTY(bool canRedo READ canRedo NOTIFY canRedoChanged)
    Q_PROPERTY(QString undoText READ undoText NOTIFY undoTextChanged)
    Q_PROPERTY(QString redoText READ redoText NOTIFY redoTextChanged)
    Q_PROPERTY(bool clean READ isClean NOTIFY cleanChanged)

public:
    /// What the changes of a registered property are to the session.
    enum class Change {
        /// An undo step that changes the session.
        Edit,
        /// An undo step that changes nothing the user works on (picking or
        /// cueing a clip): the session does not become modified by it.
        Selection,
    };

    explicit UndoManager(QObject* parent = nullptr);
    /// Stops observing every property first, then deletes the commands.
    ~UndoManager() override;

    /// Tracks `property` (not null): snapshots it once and observes it. A
    /// property that already holds a value records nothing by this. While a
    /// session loads, the snapshot gets its own copy only at clear().
    /// `stepName` names each step a change of it makes on its own (outside
    /// a macro, whose title names the step); a later registration with a
    /// name renames them.
    void registerProperty(Property* property, Change change = Change::Edit, const QString& stepName = QString());
    /// Follows `property` (not null), which a save keeps but whose changes
    /// are no undo steps: while it differs from its value at the clean point
    /// the session is modified.
    void watchProperty(Property* property);
    /// Forgets `property`, registered or watched; nothing when it is neither.
    void unregisterProperty(Property* property);
    /// Re-snapshots every tracked property, then empties the stack: the
    /// clean point is here.
    Q_INVOKABLE void clear();
    /// The session differs from its clean point (see above); also while the
    /// clean point cannot be reached any more.
    bool isModified() const;
    /// Moves the stack to `index`, acting meanwhile (refused as undo is).
    Q_INVOKABLE void setIndex(int index);

    /// Takes `command` (not null) and runs its redo, as QUndoStack::push;
    /// inside a macro it joins the macro. While unrecorded the command runs
    /// and is deleted: its change stays, and no step holds it.
    void push(QUndoCommand* command);
    /// From here to the matching endUnrecorded, changes are written without
    /// recording (a choice: what is shown, chosen or cued): no step is
    /// pushed, no macro reaches the stack, and the snapshots follow, so the
    /// next step records from the values as they are. The steps, the redo
    /// list and the clean point stay as they were. Scopes nest.
    void beginUnrecorded();
    void endUnrecorded();
    bool isUnrecorded() const;
    /// Whether `steps` leave every state they record as they found it: for
    /// each state the first value recorded before equals the last one
    /// after. A command that records no state counts as a change.
    static bool changesNothing(const std::vector<const QUndoCommand*>& steps);
    /// The steps: `count` of them, the next to be undone below `index`; the
    /// commands stay the manager's.
    int count() const;
    int index() const;
    const QUndoCommand* command(int index) const;
    Q_INVOKABLE QString text(int index) const;
    bool canUndo() const;
    bool canRedo() const;
    QString undoText() const;
    QString redoText() const;
    /// The index of the clean point; -1 once it cannot be reached.
    int cleanIndex() const;
    bool isClean() const;
    /// The clean point can no longer be reached (a save that failed after
    /// it was set).
    Q_INVOKABLE void resetClean();
    /// Counts every change that could make the session differ from what a
    /// save wrote: steps that change it, pushed, undone or redone, and
    /// changes of watched properties. A save that lets events run compares
    /// it before and after: when it moved, what was written may not be what
    /// stands, and the save moves no clean point there.
    quint64 changesSeen() const { return m_changesSeen; }

    bool isInMacro() const { return m_macroDepth > 0; }
    bool isActing() const { return m_acting; }
    /// Emits isActingChanged only when the value changes.
    void setActing(bool acting);
    int macroDepth() const { return m_macroDepth; }
    /// endMacro(), except that an outermost macro that recorded nothing is
    /// dropped rather than left as an empty step that marks the session
    /// modified.
    void endMacroDroppingEmpty();
    /// endMacro(), except that an outermost macro is taken back: what it
    /// changed is undone and nothing is left to redo. One that never
    /// reached the stack leaves the steps, the redo list and the clean
    /// point as they were.
    void endMacroTakingBack();

    /// An action that undoes (redoes) through this manager: "Undo <text of
    /// the step>" (or `prefix` and the text), enabled exactly while there
    /// is a step to undo (redo), whoever enables it.
    QAction* createUndoAction(QObject* parent, const QString& prefix = QString());
    QAction* createRedoAction(QObject* parent, const QString& prefix = QString());

signals:
    void isActingChanged();
    /// isModified changed.
    void modifiedChanged(bool modified);
    // The stack's own signals.
    void indexChanged(int index);
    void cleanChanged(bool clean);
    void canUndoChanged(bool canUndo);
    void canRedoChanged(bool canRedo);
    void undoTextChanged(const QString& undoText);
    void redoTextChanged(const QString& redoText);

public slots:
    void onLoadingSessionChanged(bool loading);
    void onClosingSessionChanged(bool closing);
    /// Ignored while acting, so controllers reacting to an undo leave the
    /// stack alone. An outermost macro is held until it ends (above).
    void beginMacro(const QString& title);
    void beginMacro();
    /// Ignored while acting; without an open macro only warns.
    void endMacro();
    /// The clean point is here: also the watched properties' values.
    void setClean();
    bool isPropertyRegistered(const QString& path) const;
    /// One step back (forward), acting meanwhile; refused, with a warning,
    /// while a macro is open, as the stack refuses.
    void undo();
    void redo();

private:
    template <typename Operation>
    void act(Operation operation);

    /// Emits modifiedChanged when isModified differs from its last answer.
    void checkModified();
    QAction* createAction(QObject* parent, const QString& prefix, bool undoing);

    UndoManagerPrivate* d = nullptr;
    int32_t m_macroDepth = 0;
    bool m_acting = false;
    bool m_modified = false;
    quint64 m_changesSeen = 0;
};
