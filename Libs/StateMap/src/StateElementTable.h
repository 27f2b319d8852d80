#pragma once
// The elements of a state document as StateDeSerializer looks them up: one
// compact table in document order instead of a DOM tree. An element keeps
// only what reading takes: its tag, its "name", "type" and "size"
// attributes, and the text below it (as Latin-1, the form a payload is
// decoded from). Attribute values are kept once each and shared between the
// elements that hold the same one (a session repeats its state names, types
// and sizes thousands of times), each with a hash computed once. A child of
// a parent of few children is found by a walk over them comparing name ids
// (they lie close together); the children of a parent of many are put in one
// open-addressing table by parent and name's hash when it is first asked, so
// a read puts no element in it that no look-up needs.
//
// A file is read in one pass of StateXmlScanner, straight from its UTF-8
// bytes; a file outside what that knows for certain is read again, whole, by
// QXmlStreamReader, so its table and its error are what that reader makes of
// it. Neither keeps a tree or takes stack per level: the depth bound is
// checked as they go, before anything deeper is stored. What is read is
// bounded too (StateXmlScanner's bounds, kMaxPathBytes, kMaxStateTextBytes):
// a file beyond a bound is refused with what it is, and the full reader
// reads it a little at a time, never more at once than a bound allows.
//
// Built and read on one thread (the map's, by the reader that owns it).

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

class QDomDocument;

class StateElementTable
{
public:
    enum class Tag : uint8_t { StateXml, Subset, Node, State, Other };
    static constexpr int kNone = -1;
    /// The names of an element and of those it lies in, joined by "/": the
    /// state path of what it restores (the program's own are a few hundred
    /// bytes at most).
    static constexpr int kMaxPathBytes = 4096;
    /// The text of one "state" element, Latin-1: its payload.
    static constexpr int kMaxStateTextBytes = 64 << 20;
    /// A file holds at most one element in this many of its bytes, and
    /// kElementsOfAnyFile whatever its size: an element takes several times
    /// the bytes of the shortest one ("<a/>") in the table, and the map is
    /// sized for one property an element. The program writes an element in
    /// 50 bytes or more.
    static constexpr int kBytesPerElement = 16;
    static constexpr size_t kElementsOfAnyFile = 4096;

    struct Element
    {
        /// One past the last element below it: its descendants are the
        /// elements after it up to here.
        int end = 0;
        int nextSibling = kNone;
        /// The text below it, in document order: [textBegin, textEnd) of text.
        int textBegin = 0;
        int textEnd = 0;
        /// The name's index among the table's strings, kNone when empty.
        int nameId = kNone;
        /// The "type" and "size" attributes' strings, when it has them.
        int typeId = kNone;
        int sizeId = kNone;
        Tag tag = Tag::Other;
        /// Its parent's first child of its name: the one child() finds.
        bool firstOfName = false;
        bool hasType = false;
        bool hasSize = false;
        /// More children than a walk over them should compare: child() asks
        /// the index, which takes them when it is first asked for them.
        bool manyChildren = false;
        mutable bool indexed = false;
        /// Set by the reader once a store took this state's payload as it
        /// decodes, unchanged (see StateDeSerializer::storedValueStands).
        mutable bool storedAsRead = false;
    };

    /// Which reader built the table.
    enum class Reader : uint8_t { Scanner, StreamReader };

    /// Reads `xml`, replacing what the table held; false when it is not
    /// well formed or nests deeper than `maxDepth` elements (the table is
    /// then empty and `error` says why). `first` is the reader tried first:
    /// Reader::StreamReader skips the scanner (to compare the two).
    bool read(const QByteArray& xml, int maxDepth, QString* error, Reader first = Reader::Scanner);
    /// read() of a buffer it takes over, by the scanner alone, which writes
    /// the text into the buffer's own front as it goes: a file's text is not
    /// copied into a second buffer of its size. False when the scanner is
    /// unsure of it, it nests too deep or a piece is beyond a bound: the
    /// buffer is spoilt then, the table empty, and the caller reads the
    /// original bytes with read(), which says why.
    bool readInPlace(QByteArray xml, int maxDepth);
    /// The reader that built the table at the last read().
    Reader lastReader() const { return m_lastReader; }
    /// Takes the elements of a parsed document, replacing what it held.
    void take(const QDomDocument& document);

    /// No root element.
    bool isEmpty() const { return m_elements.empty(); }
    /// The root element (index 0), or kNone.
    int root() const { return m_elements.empty() ? kNone : 0; }
    const QString& rootTag() const { return m_rootTag; }
    /// The root's "rev" attribute.
    const QString& rootRev() const { return m_rootRev; }

    const Element& at(int element) const { return m_elements[size_t(element)]; }
    /// The element's attributes; empty when missing (as QDomElement::attribute).
    const QString& name(int element) const { return stringOr(at(element).nameId); }
    const QString& type(int element) const { return stringOr(at(element).typeId); }
    const QString& size(int element) const { return stringOr(at(element).sizeId); }
    /// The "type" and "size" attributes as QString::toInt(ok, 10) reads
    /// them, a missing one as `fallback`; false when one is not a number.
    bool typeAndSize(int element, int typeFallback, int* type, int* size) const;
    int firstChild(int element) const
    {
        return element + 1 < m_elements[size_t(element)].end ? element + 1 : kNone;
    }
    int nextSibling(int element) const { return m_elements[size_t(element)].nextSibling; }
    /// Every text below `element`, Latin-1 (other characters as '?').
    QByteArray textOf(int element) const;
    /// textOf without a copy; valid until the next read.
    std::string_view textView(int element) const
    {
        const Element& e = at(element);
        return std::string_view(m_text.constData() + e.textBegin, size_t(e.textEnd - e.textBegin));
    }

    /// The first child of `parent` named `name` (not empty), or kNone.
    int child(int parent, QStringView name) const;
    /// child() for the name of the table's string `name` (a stringId), which
    /// spares converting and hashing a name asked for as bytes.
    int childNamed(int parent, int name) const;
    /// A parent of more children than this has its children indexed.
    static constexpr int kWalkedChildren = 32;
    /// Among the few siblings after `after`, the one child() finds for the
    /// ASCII name `name` under their parent, or kNone (then ask child()): a
    /// node's states are asked for in about the order its file holds them,
    /// and the next is close by where the index is a random reach into
    /// memory. Bytes are compared: the name is not widened.
    int nextNamed(int after, std::string_view name) const
    {
        int candidate = after;
        for (int step = 0; step < kNearSiblings; ++step) {
            candidate = nextSibling(candidate);
            if (candidate == kNone)
                return kNone;
            if (m_elements[size_t(candidate)].firstOfName && nameBytes(candidate) == name)
                return candidate;
        }
        return kNone;
    }
    static constexpr int kNearSiblings = 4;
    /// The UTF-8 bytes of the element's "name" as the table keeps them (a
    /// valid name's UTF-8; empty when it has none). Valid until the next read.
    std::string_view nameBytes(int element) const
    {
        const int id = m_elements[size_t(element)].nameId;
        return id == kNone ? std::string_view() : m_strings.bytes(id);
    }
    /// The index of the table's string equal to `text` (what Element::nameId
    /// holds for that name), or kNone when no attribute of the document has
    /// that value.
    int stringId(QStringView text) const;
    /// stringId over bytes in the table's form (UTF-8; ASCII always is).
    int stringId(std::string_view bytes) const { return m_strings.find(bytes.data(), int(bytes.size())); }
    /// The element StateDeSerializer::findElement finds below `parent` for
    /// `path` (empty names match too), or kNone.
    int find(int parent, const QString& path) const;
    /// The number of "node" elements anywhere below `element`.
    int countNodes(int element) const;

private:
    /// The table's strings, each kept once, found by their bytes (UTF-8, a
    /// lone surrogate as its three-byte form so that every QString has one).
    /// Each also has a key, a hash of its UTF-16 form, by which a name asked
    /// for as a QStringView is found without converting it.
    class Strings
    {
    public:
        void clear();
        /// The index of the string of these bytes; added when new, from
        /// `value` when given, else from the bytes.
        int intern(const char* bytes, int size, const QString* value = nullptr);
        /// intern() where the string `guess` (kNone for none) is likely the
        /// one: a comparison of bytes confirms it without hashing.
        int intern(int guess, const char* bytes, int size)
        {
            if (guess != kNone) {
                const Entry& entry = m_entries[size_t(guess)];
                if (entry.size == size && (size == 0 || std::memcmp(m_bytes.data() + entry.begin, bytes, size_t(size)) == 0))
                    return guess;
            }
            return intern(bytes, size);
        }
        const QString& at(int index) const { return m_strings[size_t(index)]; }
        /// The string as QString::toInt(ok, 10) reads it, worked out once.
        int number(int index, bool* ok) const;
        std::string_view bytes(int index) const
        {
            const Entry& entry = m_entries[size_t(index)];
            return std::string_view(m_bytes.data() + entry.begin, size_t(entry.size));
        }
        /// The index of the string of these bytes, or kNone.
        int find(const char* bytes, int size) const;
        uint64_t key(int index) const { return m_entries[size_t(index)].key; }
        uint64_t keyOf(QStringView text) const;

    private:
        uint64_t hashOf(const char* bytes, int size) const;
        int lookup(const char* bytes, int size, uint64_t hash, size_t* slot) const;
        void grow();

        struct Entry
        {
            uint64_t hash;
            uint64_t key;
            int begin;
            int size;
            /// number(): its value, and 0 until asked, then 1 when a number, -1 when not.
            mutable int number;
            mutable int8_t numberKnown;
        };
        std::vector<QString> m_strings;
        std::vector<Entry> m_entries;
        std::string m_bytes;
        /// Open addressing: the index of a string plus one, 0 when free.
        std::vector<int> m_slots;
        uint64_t m_seed = 0;
    };

    /// (parent, name) -> the first child of that name, open addressing with
    /// linear probing over the parent and the name's key.
    class Children
    {
    public:
        void clear();
        /// Room for `count` children without growing.
        void reserve(size_t count);
        /// Keeps `child`, the first of its name below `parent`.
        void add(int parent, int name, uint64_t key, int child);
        /// The child kept for `parent` and a name of this key for which
        /// `isName(name index)`, or kNone.
        template <typename IsName>
        int find(int parent, uint64_t key, IsName isName) const
        {
            if (m_slots.empty())
                return kNone;
            const size_t mask = m_slots.size() - 1;
            const uint32_t tag = uint32_t(key >> 32);
            for (size_t i = slotOf(parent, tag);; i = (i + 1) & mask) {
                const Slot& slot = m_slots[i];
                if (slot.parent == kNone)
                    return kNone;
                if (slot.parent == parent && slot.tag == tag && isName(slot.name))
                    return slot.child;
            }
        }

    private:
        size_t slotOf(int parent, uint32_t tag) const;
        void grow();

        struct Slot
        {
            int parent = kNone;
            int name = kNone;
            int child = kNone;
            /// The high half of the name's key: most other names fail here.
            uint32_t tag = 0;
        };
        std::vector<Slot> m_slots;
        size_t m_count = 0;
        int m_shift = 64;
    };

    const QString& stringOr(int id) const { return id == kNone ? m_empty : m_strings.at(id); }
    void clear();
    /// With `inPlace` (xml's own bytes), the text goes there, else to m_text.
    bool readScanned(const QByteArray& xml, int maxDepth, char* inPlace);
    /// The text's length so far.
    int textSize() const { return m_inPlace ? m_written : m_text.size(); }
    bool readStreamed(const QByteArray& xml, int maxDepth, QString* error);
    /// How many elements `xml` may hold.
    static size_t maxElements(const QByteArray& xml);
    /// Adds the path bytes of an element named `nameId` below the open ones
    /// in `pathBytes`; false when they are beyond kMaxPathBytes.
    bool pathWithin(std::vector<int>* pathBytes, int nameId) const;
    /// The element, closed, is no "state" or its text is within kMaxStateTextBytes.
    bool stateTextWithin(int element) const;
    /// Starts an element after `*lastChild` (its parent's last child so far,
    /// or kNone), which becomes it; returns its index.
    int open(int* lastChild, Tag tag);
    /// Ends the element: its extent, and which of its children is the first
    /// of its name.
    void close(int element);
    /// Puts the children of a parent of many in the index.
    void indexChildren(int parent) const;
    void appendText(const QChar* text, int length);
    /// The index of the one copy of `value` the table holds.
    int shared(const QString& value);

    std::vector<Element> m_elements;
    QByteArray m_text;
    Strings m_strings;
    /// Filled parent by parent as child() asks.
    mutable Children m_children;
    /// By name id: the parent whose children close() last saw it among.
    std::vector<int> m_seenBelow;
    QString m_rootTag;
    QString m_rootRev;
    const QString m_empty;
    /// Reading in place: m_text is the document, its first m_written bytes
    /// the text so far.
    bool m_inPlace = false;
    int m_written = 0;
    Reader m_lastReader = Reader::Scanner;
};
