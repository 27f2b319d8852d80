#pragma once
// The "children" list of a state node (type 5): entries of a name and an
// optional type text, in the order they were added. Reads go to the
// property's current State; additions and removals travel as modification
// States, so they may be requested from any thread and are applied in order
// on the map's owner thread.
//
// Payload, little-endian: int32 count, then count entries of
//   int32 nameLength, name (UTF-8 + NUL), int32 typeLength, type (UTF-8 + NUL)
// where a length of 0 stands for no text. A type-5 State of size 0 reads as
// the empty list.
//
// Modifications:
//   1033  one or more records of int32 nameLength, int32 typeLength, name
//         bytes, type bytes: appends them in order (one list change for many
//         names, e.g. every name a node restored from a file lacks).
//   1034  int32 index [, int32 nameLength, name bytes]: remove. With the name,
//         the removal is resolved when it is applied: the entry at the index
//         if it still has that name, else the nearest entry of that name
//         (searching down first, since entries only ever move down), else
//         nothing. A removal computed from an older list, or one of several
//         computed from one list, therefore never takes the wrong entry.
//         Several records of (index, nameLength, name) remove several
//         entries in one list change, each resolved as above against the
//         list before the change (an entry is taken once).
//
// A list whose lengths do not fit its size is malformed: it reads as empty,
// and edits of it and malformed modifications are refused with a warning.

#include "StateMap/Property.h"
#include "StateMap/State.h"
#include "StateMap/Translator.h"

#include "qelBase/Refcounted.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <mutex>
#include <string>
#include <unordered_set>
#include <string_view>
#include <vector>

class ChildListTranslator : public Translator
{
    Q_OBJECT
    Q_PROPERTY(int numChildren READ numChildren NOTIFY numChildrenChanged)
    Q_PROPERTY(QStringList children READ children NOTIFY numChildrenChanged)
    Q_PROPERTY(int numEntries READ numChildren NOTIFY numChildrenChanged)
    Q_PROPERTY(QStringList entries READ children NOTIFY numChildrenChanged)

public:
    /// Watches one child list and turns its edits into objects: a name that
    /// appears is created, a name that leaves is destroyed. Runs on the map's
    /// owner thread, inside the submission of the change.
    ///
    /// Hold a factory through a qel::refptr: the property's filter walk takes
    /// a temporary reference to it.
    class ChildFactory : public Property::Filter
    {
    public:
        explicit ChildFactory(Property* childList);
        ~ChildFactory() override;

        /// Refuses a nested change equal to one being filtered, and a State
        /// that is not a well-formed child list. For a stored list, assigns
        /// it (without notifying) and then destroys the names that left and
        /// creates the names that arrived.
        bool filter(int kind, const State& state) override;

        /// Stops watching, if the property still lives.
        virtual void removeFromProperty();
        /// Creates the child for a name that appeared; the State is ignored.
        virtual State createChild(const char* name, const char* type) = 0;
        /// Deletes the child whose name left; the base does nothing.
        virtual bool destroyChild(const char* name);

        /// The watched property while it lives.
        Property* childListProperty() const { return m_childList.get(); }

    private:
        qel::weakptr<Property> m_childList;
        std::vector<State> m_inProgress;
    };

    /// One entry of a parsed list; the pointers point into the State's buffer.
    struct Entry
    {
        const char* name; ///< "" when nameLength is 0
        int32_t nameLength; ///< with the NUL; 0 for no text
        const char* type; ///< "" when typeLength is 0
        int32_t typeLength;
        int32_t offset; ///< of the entry's first byte in the payload
        int32_t byteLength; ///< 8 + nameLength + typeLength
    };

    explicit ChildListTranslator(Property* property);
    /// Exists for QML type registration only; ends the program.
    ChildListTranslator();

    /// Type 5, size 4, count 0.
    static State createInitialState();
    /// Parses a type-5 payload; false (and `out` empty) when it is malformed.
    static bool parseEntries(const State& state, std::vector<Entry>& out);
    /// Follows one list from State to State and tells what each change of
    /// it took away and brought, looking only past the bytes the list
    /// shares with the one before at its start: a list that grows at its
    /// end, or loses its last entries, costs what changed (and a compare of
    /// the bytes that did not). One thread at a time.
    class Follower
    {
    public:
        /// Takes `list` as the list now. `gone` gets the entries of the list
        /// before from the first whose bytes changed on, `come` those of
        /// `list` from there on, both in list order: an entry that only
        /// moved is in both. Their texts point into the two lists, which
        /// stay held until the next call. A malformed list counts as empty.
        void follow(const State& list, std::vector<Entry>& gone, std::vector<Entry>& come);
        /// The entries of the list followed last.
        size_t size() const { return m_ends.size(); }

    private:
        State m_list;
        /// Where each entry of m_list ends in its payload.
        std::vector<int32_t> m_ends;
        /// The list before m_list, which the last `gone` points into.
        State m_before;
    };
    /// The names of a well-formed list in list order; empty otherwise.
    static QStringList namesOf(const State& state);
    /// A name and type to append; null texts give length 0.
    struct Addition
    {
        const char* name;
        const char* type;
    };
    /// Modification 1033 for one entry; null texts give length 0.
    static State addModification(const char* name, const char* type);
    /// Modification 1033 appending every entry in order.
    static State addModification(const std::vector<Addition>& additions);
    /// Entries to append, collected one by one (a node listing its states
    /// while it is built): the bytes of modification 1033, written as they
    /// come, so that no name needs storage of its own.
    class Additions
    {
    public:
        bool empty() const { return m_records.empty(); }
        /// Appends an entry; null texts give length 0.
        void add(const char* name, const char* type);
        /// Whether an entry added here has exactly this name (null: no text).
        bool contains(const char* name) const;
        const std::string& records() const { return m_records; }

    private:
        std::string m_records;
        uint64_t m_names = 0; ///< the union of the names' mask bits
    };
    /// Modification 1034 removing `name` at `index`.
    static State removeModification(int index, const QByteArray& name);
    /// A name (without its NUL) to remove at an index.
    struct Removal
    {
        int32_t index;
        const char* name;
        int32_t nameSize;
    };
    /// Modification 1034 removing every entry in one change.
    static State removeModification(const std::vector<Removal>& removals);

    State modifyState(State current, const State& modification) override;
    void onStateChanged() override;

    int numChildren() const;
    /// Points into the property's current State: valid while it holds that
    /// State. Another thread copies the text at once. Null when out of range.
    const char* childAt(int index) const;
    /// As childAt; "" for an entry without type.
    const char* childTypeAt(int index) const;
    bool hasChild(const char* name) const;
    /// Appends; no duplicate check (callers ask hasChild first).
    void addChild(const char* name, const char* type);
    /// Appends all in order as one change of the list (a factory sees one
    /// stored list and creates the new names in that order).
    void addChildren(const std::vector<Addition>& additions);
    void addChildren(const Additions& additions);
    void removeChildAt(int index);
    /// Removes every entry of that name, highest index first.
    void removeChild(const char* name);
    /// Removes every entry of each of these names in one change of the list
    /// (a factory sees one stored list and destroys each name that left).
    void removeChildren(const std::vector<std::string>& names);
    QStringList children() const;

public slots:
    void removeChild(const QString& name);

signals:
    void numChildrenChanged();
    /// Part of the QML face; additions are announced by numChildrenChanged.
    void childAdded(QString id);
    void childRemoved(QString id);

private:
    /// A copy of the current State after the type check.
    State currentList() const;
    /// The entries of `s`, with a warning when the list is malformed.
    std::vector<Entry> entriesOf(const State& s) const;
    /// The entry at `index` of the current list; false when there is none.
    bool entryAt(int index, Entry& out) const;
    void submitRemoval(int index, const QByteArray& name);

    /// A list this translator built: well-formed, with its entry count and
    /// the union of its names' mask bits (a name whose bits are missing is
    /// not in it).
    struct Built
    {
        int32_t count = -1; ///< -1: not known to be built here
        uint64_t names = 0;
    };
    /// What is known of `list` when it is the list remembered below.
    Built knownList(const State& list) const;
    /// Remembers a list this translator built: the next addition to it
    /// appends without parsing it again, and hasChild answers most absent
    /// names without walking it.
    void rememberBuilt(const State& list, const Built& built);

    /// What is known of one list, held so its buffer cannot be reused for
    /// another: what rememberBuilt was told (count -1 for another list), how
    /// often hasChild walked it, and once walked twice a set of its names (a
    /// factory creating many children from one change asks once for each).
    mutable std::mutex m_namesLock;
    mutable State m_namesOf;
    mutable Built m_built;
    mutable int m_questions = 0;
    mutable bool m_namesBuilt = false;
    mutable std::unordered_set<std::string_view> m_names;
};
