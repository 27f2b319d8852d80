#pragma once
// The elements of a state document as StateDeSerializer looks them up: one
// compact table in document order instead of a DOM tree. An element keeps
// only what reading takes: its tag, its "name", "type" and "size"
// attributes, and the text below it (as Latin-1, the form a payload is
// decoded from). Attribute values are shared between the elements that
// hold the same one (a session repeats its state names, types and sizes
// thousands of times). A child is found by name through one hash instead
// of a walk over its siblings.
//
// A file is read in one pass of QXmlStreamReader, which keeps no tree and
// takes no stack per level: the depth bound is checked as it goes, before
// anything deeper is stored.
//
// Built and read on one thread (the map's, by the reader that owns it).

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringView>

#include <cstdint>
#include <vector>

class QDomDocument;

class StateElementTable
{
public:
    enum class Tag : uint8_t { StateXml, Subset, Node, State, Other };
    static constexpr int kNone = -1;

    struct Element
    {
        /// The attributes; empty when missing (as QDomElement::attribute).
        QString name;
        QString type;
        QString size;
        /// One past the last element below it: its descendants are the
        /// elements after it up to here.
        int end = 0;
        int nextSibling = kNone;
        /// The text below it, in document order: [textBegin, textEnd) of text.
        int textBegin = 0;
        int textEnd = 0;
        Tag tag = Tag::Other;
        bool hasType = false;
        bool hasSize = false;
    };

    /// Reads `xml`, replacing what the table held; false when it is not
    /// well formed or nests deeper than `maxDepth` elements (the table is
    /// then empty and `error` says why).
    bool read(const QByteArray& xml, int maxDepth, QString* error);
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
    int firstChild(int element) const
    {
        return element + 1 < m_elements[size_t(element)].end ? element + 1 : kNone;
    }
    int nextSibling(int element) const { return m_elements[size_t(element)].nextSibling; }
    /// Every text below `element`, Latin-1 (other characters as '?').
    QByteArray textOf(int element) const;

    /// The first child of `parent` named `name` (not empty), or kNone.
    int child(int parent, QStringView name) const;
    /// The element StateDeSerializer::findElement finds below `parent` for
    /// `path` (empty names match too), or kNone.
    int find(int parent, const QString& path) const;
    /// The number of "node" elements anywhere below `element`.
    int countNodes(int element) const;

private:
    void clear();
    /// Starts an element after `*lastChild` (its parent's last child so far,
    /// or kNone), which becomes it; returns its index.
    int open(int* lastChild, Tag tag);
    /// Lists `index` under `parent` by its name.
    void addChild(int parent, int index);
    void close(int element);
    void appendText(const QChar* text, int length);
    /// The one copy of `value` the table holds.
    QString shared(const QString& value);

    std::vector<Element> m_elements;
    QByteArray m_text;
    /// A parent and a name; the name's characters belong to a string of
    /// m_strings, so a lookup needs no string of its own.
    struct ChildKey
    {
        int parent;
        QStringView name;
        bool operator==(const ChildKey& other) const { return parent == other.parent && name == other.name; }
    };
    friend uint qHash(const ChildKey& key, uint seed) { return qHash(key.name, seed) ^ uint(key.parent) * 0x9e3779b1u; }
    /// (parent, name) -> its first child of that name, plus one.
    QHash<ChildKey, int> m_children;
    QSet<QString> m_strings;
    QString m_rootTag;
    QString m_rootRev;
};
