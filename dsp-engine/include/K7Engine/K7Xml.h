#pragma once
// The engine's own small XML tree for patch, part and instance documents.
//
// A node is {name, text, first child, next sibling, isAttribute}. The
// attributes of an element are child nodes with isAttribute set and come
// before its element children. Destroying a node destroys its children and
// its following siblings. Control thread only.

#include <cstdint>
#include <string>
#include <vector>

class K7XmlNode
{
public:
    /// `where` bits of add: 1 attribute, 2 as the last child (else as the
    /// next sibling of this node).
    enum Where { Attribute = 1, LastChild = 2 };

    K7XmlNode(const char* name, const char* text, bool isAttribute);
    ~K7XmlNode();
    K7XmlNode(const K7XmlNode&) = delete;
    K7XmlNode& operator=(const K7XmlNode&) = delete;

    const char* name() const { return m_name.c_str(); }
    /// Null when the node has no text.
    const char* text() const { return m_text; }
    K7XmlNode* firstChild() const { return m_child; }
    K7XmlNode* next() const { return m_next; }
    bool isAttribute() const { return m_isAttribute; }
    void setText(const char* text);

    /// Adds a node (see Where) and answers it.
    K7XmlNode* add(int where, const char* name, const char* text);
    /// Takes a node made elsewhere (its siblings included) as the last child;
    /// an attribute goes after the other attributes.
    void adoptChild(K7XmlNode* node);
    /// Links a single node right after this one.
    void linkAfter(K7XmlNode* node);
    /// The text formatted with printf rules into at most 1024 characters
    /// when the format is at most 128 characters long, else used as it is.
    K7XmlNode* addf(int where, const char* name, const char* format, ...)
        __attribute__((format(printf, 4, 5)));

    /// Case-insensitive comparison of the name (ASCII letters).
    bool is(const char* name) const;
    /// The first node of the sibling chain starting here (and, when deep,
    /// of their subtrees) with that name; null when none.
    const K7XmlNode* find(const char* name, bool deep) const;
    /// The attribute of this element with that name (case-insensitive).
    const K7XmlNode* attribute(const char* name) const;

    /// True when the text begins with "On" (either case of the n), "1" or
    /// "T"/"t"; the default without text, false otherwise.
    bool boolValue(bool defaultValue) const;
    int intValue(int defaultValue) const;
    /// Sign, digits, "." or "," and digits, exponent; the default when no
    /// digit is found or the number is too large for a float. Independent of
    /// the locale.
    float floatValue(float defaultValue) const;
    /// Pairs of hexadecimal digits to bytes (half the text length).
    std::vector<uint8_t> binaryValue() const;

    /// The serialised document: declaration (with the encoding attribute
    /// when one is given), CR LF line ends, one tab per depth. The five XML
    /// entities stand for their characters, and inside attribute values
    /// "&#61;" for "=" (which ends a value when read).
    std::string toText(const char* encoding) const;

private:
    void appendTo(std::string& out, int depth) const;

    std::string m_name;
    /// Owned (k7CopyText); null, not "", when the node has no text.
    char* m_text = nullptr;
    K7XmlNode* m_child = nullptr;
    K7XmlNode* m_next = nullptr;
    bool m_isAttribute = false;
};

/// Parses a document; the root element, or null when the text does not
/// start with "<" after blanks, holds no element, or nests deeper than
/// maxDepth. length <= 0 reads up to 999999 characters.
K7XmlNode* k7XmlParse(const char* text, int length, int maxDepth = 64);

/// Whether `text` begins with `prefix`, ignoring the case of ASCII letters;
/// false when either is null.
bool k7StartsWithName(const char* text, const char* prefix);
/// Whether two names are the same but for the case of ASCII letters (as
/// K7XmlNode::is compares); false when either is null.
bool k7SameName(const char* a, const char* b);

/// The text of `node` (an attribute or element); null when there is no
/// node or it holds no text.
inline const char* k7TextOf(const K7XmlNode* node)
{
    return node && node->text() ? node->text() : nullptr;
}

/// Upper-case hexadecimal, two digits per byte.
std::string k7HexEncode(const void* bytes, int length);

/// Reads a float as K7XmlNode::floatValue does; false when there is no
/// digit or the number is too large for a float.
bool k7XmlReadFloat(const char* text, float& value);

/// A number as the documents write it, in the C locale: "%.8f" with
/// trailing zeros removed down to three characters (0.25, 1.0, 0.0).
void k7FormatNumber(char* out, int size, float value);
