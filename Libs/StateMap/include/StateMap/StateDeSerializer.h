#pragma once
// Reader of StateXML (see StateSerializer.h for the format).
//
// A reader loads or wraps a document and registers itself with the map
// (StateMap::setDeserializer) for the length of a load. While it is
// registered, observers stay silent, listed states created through
// StateNode::addState take the document's values (StateMap::createProperty
// asks deserializeInto), and StateNode::deserialize restores nodes through
// restoreNode, recreating missing children through the child factories of
// their lists. The load ends with the registration cleared and
// StateMap::refreshAll, which a LoadScope does on every way out of a scope.
//
// Every State read is checked before it is stored: a payload whose Base64
// length differs from its "size", that does not fit the layout of its type,
// or whose type differs from the type the property already holds is skipped
// with a warning, and the load goes on.
//
// Create readers with new and hold them through qel::refptr. Runs on the
// map's owner thread.

#include "StateMap/State.h"
#include "StateMap/StateMap.h"
#include "StateMap/StateNode.h"

#include "qelBase/PausePoint.h"
#include "qelBase/Refcounted.h"

#include <QDomDocument>
#include <QDomElement>
#include <QDomNode>
#include <QHash>
#include <QString>

#include <QStringView>

#include <memory>
#include <string>
#include <string_view>

class QXmlStreamReader;
class StateElementTable;

/// Where tests may hold a thread inside StateDeSerializer (qelBase/PausePoint.h).
enum class StateDeSerializerPausePoint {
    /// A file is about to be read and parsed (readFile), on the thread that
    /// reads it.
    ReadStarted,
    /// The quick reader gave a file up; the file is about to be read again.
    QuickReadGivenUp,
};
QEL_PAUSE_HOOK_DECLARE(StateDeSerializerPausePoint);

class StateDeSerializer : public qel::refcounted
{
public:
    /// Ends a load when the scope is left, however that happens: when the
    /// reader is still the map's registered one, clears the registration and
    /// refreshes the map, so observers hear the loaded values and are never
    /// left silent.
    class LoadScope
    {
    public:
        explicit LoadScope(StateDeSerializer* reader) : m_reader(reader) {}
        ~LoadScope() { finish(); }
        LoadScope(const LoadScope&) = delete;
        LoadScope& operator=(const LoadScope&) = delete;
        /// Ends the load now; the destructor then does nothing. The refresh
        /// reports to `progress` (StateMap::refreshAll).
        void finish(LoadProgress* progress = nullptr);

    private:
        qel::refptr<StateDeSerializer> m_reader;
    };

    /// How the file constructor takes a file in.
    enum LoadFlag {
        CheckVersion = 1, ///< the root must be "StateXML" with this program's "rev"
        Merge = 2,        ///< keep listed children the document does not mention
    };

    /// A file read and parsed, not yet a reader: what readFile gives the
    /// constructor below.
    class FileRead;

    /// Reads and parses `fileName` as the file constructor does, touching
    /// no map: any thread, so that a large song is read off the GUI thread.
    static std::shared_ptr<FileRead> readFile(const QString& fileName);

    /// A reader without document or map; restores nothing. Stand-ins for a
    /// loaded file derive from it.
    StateDeSerializer();
    /// Loads `fileName`: a regular file of at most kMaxFileBytes, opened
    /// without waiting on what the name leads to. Anything else, unreadable
    /// or unparsable: the reader stays
    /// unregistered with an empty document. With CheckVersion, the root must
    /// be "StateXML" and its "rev" equal `appVersion` as text, else three
    /// warnings and no registration; without it the reader registers whatever
    /// the root. `prefix` gets a trailing "/"; `ignoredText` plays no part.
    /// `flags`: LoadFlag.
    StateDeSerializer(const QString& fileName, StateMap* map, const QString& appVersion,
                      const QString& ignoredText, const QString& prefix, int flags);
    /// The same with the file read (and its table taken over) already.
    StateDeSerializer(const std::shared_ptr<FileRead>& read, StateMap* map, const QString& appVersion,
                      const QString& prefix, int flags);
    /// Wraps a parsed document (prefix taken as given, no versions) and
    /// registers with the map.
    StateDeSerializer(QDomDocument* document, StateMap* map, const QString& prefix, bool merge);
    /// Does not unregister: a registered reader is kept alive by the map.
    ~StateDeSerializer() override;

    /// Restores `node`'s states and child nodes from the element for its
    /// path; with `recursive` its children restore themselves in turn. Names
    /// the children list lacks are added (nodes with their type, so a child
    /// factory can create them; states as "Property"). Without merge, listed
    /// child nodes the document does not mention are removed, except fixed
    /// ones (StateNode::isFixed), which stay listed. A state named
    /// N goes to "NProxy" when the map has that path. False when the node is
    /// null or the document has no element for it. `handler` hears a step
    /// per child node and is the map's loadProgress() meanwhile; once it is
    /// stopped, the restore ends where it is and answers false.
    virtual bool restoreNode(StateNode* node, bool recursive, StateNode::ProgressHandler* handler);
    /// restorePath with this reader's map, document, prefix and versions.
    virtual bool deserializeInto(const QString& path);
    /// deserializeInto for the path of `property`, into that property (which
    /// the caller holds). StateMap::createProperty asks here for every state
    /// a node creates while a file loads.
    virtual bool restoreProperty(Property* property);
    /// Whether restoreProperty would take the file's value for `property`:
    /// the document has a well-formed, non-empty state for its path whose
    /// payload passes the checks and whose type is the one the property
    /// holds (or it holds none). The map is left as it is (filters are not
    /// asked).
    virtual bool holdsValueFor(const Property* property);

    /// Restores the one state at `path`: the part of `path` after `prefix`
    /// is looked up from the document's root, the State goes to `path`.
    static bool restorePath(StateMap* map, const QDomDocument& document, const QString& prefix,
                            const QString& path, const QString& fileVersion, const QString& appVersion);
    /// Copies a fragment into the map below `prefix` (ending in "/"), without
    /// state nodes: containers ("StateXML", "subset", "node") get a children
    /// list naming every child element (no types), states go to prefix+name.
    /// False when a children path holds something other than a child list.
    static bool readNode(StateMap* map, const QDomNode& element, const QString& prefix,
                         const QString& fileVersion, const QString& appVersion);
    /// Reads the "state" element the reader stands on into prefix+name; false
    /// when "name", "type" or "size" is missing. No upgrade applies.
    static bool readState(StateMap* map, QXmlStreamReader& reader, const QString& prefix);
    /// Reads one "state" element into the property at `path`.
    static bool readStateElement(StateMap* map, const QDomNode& element, const QString& path,
                                 const QString& fileVersion, const QString& appVersion);
    /// Decodes, checks, upgrades and stores one state; false when it is
    /// skipped and the property keeps its value.
    static bool applyState(StateMap* map, const QString& path, int type, int size, const QString& text,
                           const QString& fileVersion, const QString& appVersion);
    /// applyState over the text as Latin-1 (the form Base64 is decoded from).
    static bool applyEncodedState(StateMap* map, const QString& path, int type, int size, QByteArray encoded,
                                  const QString& fileVersion, const QString& appVersion);
    /// The State as `appVersion` accepts it from a file of `fileVersion`, or
    /// the empty State: values whose meaning changed are dropped, and a file
    /// newer than the application contributes nothing.
    static State upgradeState(const QString& fileVersion, const QString& appVersion, const QString& path,
                              State state);

    /// How deep elements of a state file may nest. The program's own files
    /// stay far below; a file nested deeper is refused before it is parsed,
    /// as parsing and walking it would take the stack, the time and the
    /// memory of the whole program.
    static constexpr int kMaxDepth = 256;
    /// How large a state file may be. A file is read whole into memory on
    /// the thread that opens it: a song of 100,000 clips is about half of
    /// this, and a larger file is refused unread.
    static constexpr qint64 kMaxFileBytes = qint64(1) << 30;
    /// Whether every piece of `xml` (a name, an attribute, a tag, a text)
    /// stays within what a state file may hold, looked at without keeping
    /// anything; false with what is beyond in `why`. Other XML files a song
    /// names are held to the same bounds before a parser keeps any of it.
    static bool withinBounds(const QByteArray& xml, QString* why);
    /// Parses `xml` into `document` (namespaces off) when it is well formed
    /// and nests at most kMaxDepth elements deep; else false, with the
    /// reason in `error` when given.
    static bool parseDocument(const QByteArray& xml, QDomDocument* document, QString* error = nullptr);
    /// Why the file constructor's file was not taken (empty when it was, or
    /// when it was refused only for its version).
    const QString& errorString() const { return m_error; }

    /// Finds the element for `path` and copies it below `prefix` (readNode).
    bool readSubtree(QDomDocument* document, const QString& path, const QString& prefix);
    bool readFile(const QString& fileName, const QString& path, const QString& prefix);
    bool readString(const QString& xml, const QString& path, const QString& prefix);

    bool merge() const { return m_merge; }
    void setMerge(bool merge) { m_merge = merge; }
    /// The file's version is not newer than the application's.
    bool compatible() const { return m_compatible; }
    const QString& fileVersion() const { return m_fileVersion; }
    const QString& appVersion() const { return m_appVersion; }
    const QString& prefix() const { return m_prefix; }
    /// The document restored from. A reader of a file reads from a compact
    /// table of its elements instead, and parses the file into a document
    /// only when this is first asked (a look from outside: tests, tools).
    const QDomDocument& document() const;
    /// A document was taken: its root element is there.
    bool hasDocument() const;
    StateMap* map() const { return m_map.get(); }
    /// True while this reader is its map's registered one.
    bool isRegistered() const;

    /// The element below `parent` whose "name" attributes match the path's
    /// components in turn (elements of every tag), or a null node.
    static QDomNode findElement(const QDomNode& parent, const QString& path);
    /// The number of "node" elements anywhere below `element`.
    static int countNodes(const QDomNode& element);
    /// Compares dotted versions part by part as numbers (missing or
    /// non-numeric parts count 0): 1 when `a` is older, -1 when newer, else 0.
    static int compareVersions(const QString& a, const QString& b);
    /// True when `a` is newer than `b`.
    static bool isNewerVersion(const QString& a, const QString& b);

private:
    /// The element findElement would find below the root for `lookup`
    /// (UTF-8), as an index of m_elements, or -1.
    int indexedElement(std::string_view lookup) const;
    /// The element deserializeInto reads for the UTF-8 state path `path`
    /// (the prefix cut off as there), or -1.
    int elementOfPath(std::string_view path) const;
    /// The table's child of `parent` named `name` (UTF-8), or -1.
    int childOf(int parent, std::string_view name) const;
    /// `name` (UTF-8) as UTF-16, in a buffer reused by the next call.
    QStringView widened(std::string_view name) const;
    /// readStateElement over the table's element `element`, into `property`.
    bool readTableState(int element, Property* property);
    /// readTableState for a node's pass, which reads again what the node's
    /// states took when they were made: a value that stands as it was
    /// stored is not stored a second time (see storedValueStands).
    bool readTableStateAgain(int element, Property* property);
    /// `property` holds exactly the bytes of `element`, which a store took
    /// unchanged, and storing them again could be seen by nobody.
    bool storedValueStands(int element, const Property* property) const;
    /// applyEncodedState into `property`, which the caller holds.
    static bool applyEncodedState(StateMap* map, Property* property, int type, int size, std::string_view encoded,
                                  const QString& fileVersion, const QString& appVersion);
    /// The checked, upgraded State of a payload for `property`; false, with
    /// a warning, when it is skipped.
    static bool decodeState(const Property* property, int type, int size, std::string_view encoded,
                            const QString& fileVersion, const QString& appVersion, State* out);
    /// Stores a decoded State unless the property holds another type.
    static bool storeState(StateMap* map, Property* property, State state);

    qel::refptr<StateMap> m_map;
    /// What restoring reads: every element of the document.
    std::unique_ptr<StateElementTable> m_elements;
    /// The parent of the element indexedElement found last, and its path
    /// (components joined by "/", UTF-8).
    mutable std::string m_lastParentPath;
    mutable int m_lastParent = -1;
    /// The child of m_lastParent found last (the next is looked for after it).
    mutable int m_lastFound = -1;
    /// The prefix as UTF-8, and the buffer a UTF-8 name is widened into for
    /// a look-up (one allocation for all of them).
    std::string m_prefixUtf8;
    mutable QString m_lookup;
    /// Given, or parsed from m_fileName on first use (see document()).
    mutable QDomDocument m_document;
    QString m_fileName;
    QString m_prefix;
    QString m_fileVersion;
    QString m_appVersion;
    bool m_compatible = false;
    bool m_merge = false;
    /// A store into the map tells nobody while a load runs but the value's
    /// holders: no peer and no meter count its messages (storedValueStands).
    bool m_quietStores = false;
    QString m_error;
};
