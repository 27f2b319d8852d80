#pragma once
// A pull reader for the XML our state files are written in, working on the
// UTF-8 bytes as they are: no conversion to UTF-16, no string per token.
//
// It knows a strict subset: an XML declaration at the very start (version
// 1.0, UTF-8), comments, blanks between elements, elements with attributes
// in single or double quotes, the five predefined entities and character
// references, CDATA sections and text. It reports Token::Unsure for anything
// else, and for anything malformed: a DOCTYPE, a processing instruction,
// another encoding, bytes that are not UTF-8 or not characters XML allows, a
// tag left open, a name it would have to guess at. The caller then reads the
// whole document with QXmlStreamReader, so such a file reads (or fails, with
// its message) exactly as it always did. What it does report is what
// QXmlStreamReader reports for the same bytes, token for token; text is
// split where QXmlStreamReader splits it (at elements, comments and CDATA
// sections), so "blank text" means the same to both.
//
// It also gives up on any piece longer than the bounds below, which
// findOverrun finds for the full reader in the same places: what the
// program writes stays far below them, and a longer piece would cost the
// full reader memory, or time, out of all proportion to the file.
//
// Used by one thread, over a buffer that outlives it.

#include <QByteArray>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

class QString;

class StateXmlScanner
{
public:
    /// The bounds of a piece, in bytes as they stand in the file. The
    /// program's own files hold names of a few dozen bytes, three
    /// attributes an element and payloads of a few megabytes (a patch's
    /// XML, a long list of notes).
    static constexpr int kMaxValueBytes = 1024;
    static constexpr int kMaxAttributes = 64;
    /// A tag from its "<" to its ">".
    static constexpr int kMaxTagBytes = 128 * 1024;
    /// A run of text, a CDATA section, a comment or a processing instruction.
    static constexpr int kMaxTextBytes = 64 << 20;

    /// The first piece of `xml` beyond the bounds, by a look at its markup
    /// that keeps nothing (a document type declaration of declarations of
    /// its own counts as one: its defaults and entities are beyond any
    /// bound here). False when there is none; else `*cut` is the byte just
    /// past where it is known, so that a reader stopped there has met
    /// every fault before it, and `*what` says what it is.
    static bool findOverrun(const QByteArray& xml, int* cut, QString* what);

    enum class Token : uint8_t
    {
        StartElement,
        /// Also right after the StartElement of an empty element ("<a/>").
        EndElement,
        /// Text inside the root element: a run of characters and references
        /// between two pieces of markup that is not all blanks, or a CDATA
        /// section (never taken for blank).
        Text,
        EndDocument,
        /// Not in the subset, or not well formed.
        Unsure,
    };

    /// Bytes of the document or of the scanner's scratch; valid until next().
    struct Span
    {
        const char* data = nullptr;
        int size = 0;
        bool equals(const char* literal, int length) const
        {
            return size == length && std::memcmp(data, literal, size_t(length)) == 0;
        }
    };

    explicit StateXmlScanner(const QByteArray& xml);

    Token next();

    /// StartElement: the element's name.
    Span name() const { return m_name; }
    /// StartElement: its attributes, in document order; a value is UTF-8 with
    /// its references resolved and its blanks normalised as XML says.
    int attributeCount() const { return int(m_attributes.size()); }
    Span attributeName(int i) const;
    Span attributeValue(int i) const;

    /// Text: appends it as QString::toLatin1 would (a character beyond
    /// Latin-1 becomes '?', one per UTF-16 unit).
    void appendTextLatin1(QByteArray* out) const;
    /// Text: appendTextLatin1 written at `out` instead, which may be the
    /// document's own bytes up to the text's first (never more bytes than
    /// the text has in the document); returns how many. The scanner reads
    /// no byte before the current token again, so the document can take
    /// its own text at its front as it is read.
    int writeTextLatin1(char* out) const;

private:
    struct Attribute
    {
        int nameBegin;
        int nameSize;
        /// Offset into the document, or into m_scratch when decoded.
        int valueBegin;
        int valueSize;
        bool decoded;
    };

    bool readDeclaration();
    bool skipComment();
    Token startElement();
    Token endElement();
    Token cdata();
    /// The text run at m_pos; sets m_pos past it. Unsure when it is not
    /// well formed; blank runs give EndDocument as "nothing to report".
    Token textRun();
    bool readAttributeValue(Attribute* attribute);
    /// Checks the characters in [from, to): allowed and UTF-8. Sets *ascii.
    bool checkCharacters(int from, int to, bool* ascii) const;

    const char* m_data;
    int m_size;
    int m_pos = 0;
    bool m_rootSeen = false;
    bool m_pendingEnd = false;
    void popOpen();

    /// The names of the open elements, as offset and size in m_openNames: a
    /// copy, as the document's bytes behind the current token may have been
    /// written over (see writeTextLatin1).
    std::vector<std::pair<int, int>> m_open;
    std::string m_openNames;

    Span m_name;
    std::vector<Attribute> m_attributes;
    std::string m_scratch;

    /// The current text: [m_textBegin, m_textEnd) of the document.
    int m_textBegin = 0;
    int m_textEnd = 0;
    /// Plain ASCII with no reference and no carriage return: copied as is.
    bool m_textPlain = true;
    bool m_textIsCdata = false;
};
