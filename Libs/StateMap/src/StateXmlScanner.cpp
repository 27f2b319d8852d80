/*
 * Splits an XML document held in one buffer into tokens, and separately looks for the first piece
 * that is too long to read. next() looks at the bytes at m_pos and hands over to a reader for a
 * start tag, an end tag, a CDATA section or a text run; comments, blank runs and the declaration
 * are passed over in its loop. Checking comes first and conversion later: writeTextLatin1 decodes
 * again what textRun or cdata has already accepted. m_open and m_openNames pair end tags with
 * start tags and also decide where text may stand and whether the document is complete. Nothing is
 * rolled back on Unsure, so the scanner has to be abandoned then.
 */
#include "StateXmlScanner.h"

#include <QString>

#include <algorithm>
#include <array>

namespace {

/// Printable ASCII and the control characters in `blanks`, less the bytes
/// in `stops`: the bytes a run copies without a second look.
constexpr std::array<bool, 256> plainTable(const char* blanks, const char* stops)
{
    // Starts all false, so control characters not named in `blanks` and bytes from 0x80 up end a
    // run without being listed.
    std::array<bool, 256> table{};
    // 0x7f is included because XML allows it; isXmlChar and checkCharacters accept it too.
    for (int c = 0x20; c <= 0x7f; ++c)
        table[size_t(c)] = true;
    for (; *blanks; ++blanks)
        table[uint8_t(*blanks)] = true;
    // Runs last, so a byte named in both lists ends the run.
    for (; *stops; ++stops)
        table[uint8_t(*stops)] = false;
    return table;
}

/// Classes of ASCII bytes in tags: blank, name start, name character.
enum : uint8_t { kBlank = 1, kNameStart = 2, kNameChar = 4 };

// A colon and bytes beyond ASCII have no class here. In "<a:b>" the name therefore ends after "a",
// and startElement then meets ':' with no blank before it and gives Unsure.
constexpr std::array<uint8_t, 256> tagClassTable()
{
    std::array<uint8_t, 256> table{};
    for (char c : {' ', '\t', '\n', '\r'})
        table[size_t(c)] = kBlank;
    for (int c = 0; c < 26; ++c) {
        table[size_t('a' + c)] = kNameStart | kNameChar;
        table[size_t('A' + c)] = kNameStart | kNameChar;
    }
    table[size_t('_')] = kNameStart | kNameChar;
    // Digits, '.' and '-' get no kNameStart: they may continue a name but not begin one.
    for (int c = 0; c < 10; ++c)
        table[size_t('0' + c)] = kNameChar;
    table[size_t('.')] = kNameChar;
    table[size_t('-')] = kNameChar;
    return table;
}

// In text: '<' ends the run, '&' starts a reference, ']' may start "]]>";
// '\r' is normalised, a byte above 0x7f starts a UTF-8 sequence and other
// control characters are refused, so they stop it too.
constexpr std::array<bool, 256> kTextPlain = plainTable("\t\n", "<&]");
// In an attribute value blanks are normalised and quotes may end the value.
constexpr std::array<bool, 256> kValuePlain = plainTable("", "<&\"'");
constexpr std::array<uint8_t, 256> kTagClass = tagClassTable();

bool isBlank(char c)
{
    // The index goes through uchar because plain char may be signed, and a byte from 0x80 up would
    // then index before the table.
    return kTagClass[uchar(c)] & kBlank;
}

bool isNameStart(char c)
{
    return kTagClass[uchar(c)] & kNameStart;
}

bool isNameChar(char c)
{
    return kTagClass[uchar(c)] & kNameChar;
}

// Judges the value of a character reference; raw bytes are judged by utf8Sequence and the tables.
// The gaps keep out NUL, most control characters, the surrogates 0xd800 to 0xdfff, and 0xfffe and
// 0xffff.
bool isXmlChar(uint32_t c)
{
    return c == 0x9 || c == 0xa || c == 0xd || (c >= 0x20 && c <= 0xd7ff) || (c >= 0xe000 && c <= 0xfffd) ||
           (c >= 0x10000 && c <= 0x10ffff);
}

/// The UTF-8 sequence of a character beyond ASCII at p: its length, or 0
/// when it is not well formed or not a character XML allows.
int utf8Sequence(const uchar* p, const uchar* end, uint32_t* code)
{
    // Reads p[0] unchecked, so p must be before end. The length of the rest is tested before each
    // further byte is read.
    const uchar b0 = p[0];
    auto continuation = [](uchar b) { return (b & 0xc0) == 0x80; };
    // 0x80 to 0xbf are continuation bytes with no lead byte, and 0xc0 and 0xc1 could only begin a
    // two-byte form of an ASCII character, which UTF-8 forbids.
    if (b0 < 0xc2)
        return 0;
    if (b0 < 0xe0) {
        if (end - p < 2 || !continuation(p[1]))
            return 0;
        *code = uint32_t(b0 & 0x1f) << 6 | uint32_t(p[1] & 0x3f);
        return 2;
    }
    // For example 0xe2 0x82 0xac gives 0x2000 | 0x80 | 0x2c = 0x20ac.
    if (b0 < 0xf0) {
        if (end - p < 3 || !continuation(p[2]))
            return 0;
        // After 0xe0 a second byte below 0xa0 would spell a character that fits in two bytes;
        // after 0xed one above 0x9f would spell a surrogate, from 0xd800 up. The narrowed range
        // refuses both.
        const uchar low = b0 == 0xe0 ? 0xa0 : 0x80;
        const uchar high = b0 == 0xed ? 0x9f : 0xbf;
        if (p[1] < low || p[1] > high)
            return 0;
        *code = uint32_t(b0 & 0x0f) << 12 | uint32_t(p[1] & 0x3f) << 6 | uint32_t(p[2] & 0x3f);
        // U+FEFF is also left to the full reader: its decoder drops it as a
        // byte-order mark at the start of each chunk it decodes, wherever
        // that falls in the document.
        return *code == 0xfffe || *code == 0xffff || *code == 0xfeff ? 0 : 3;
    }
    if (b0 < 0xf5) {
        if (end - p < 4 || !continuation(p[2]) || !continuation(p[3]))
            return 0;
        // After 0xf0 a second byte below 0x90 would give a value under 0x10000, which has a
        // shorter form; after 0xf4 one above 0x8f would pass 0x10ffff, the last character.
        const uchar low = b0 == 0xf0 ? 0x90 : 0x80;
        const uchar high = b0 == 0xf4 ? 0x8f : 0xbf;
        if (p[1] < low || p[1] > high)
            return 0;
        *code = uint32_t(b0 & 0x07) << 18 | uint32_t(p[1] & 0x3f) << 12 | uint32_t(p[2] & 0x3f) << 6 |
                uint32_t(p[3] & 0x3f);
        return 4;
    }
    return 0;
}

/// The reference at p ('&'): its length up to and with ';', or 0 when it is
/// not one of the five entities or a character reference to an allowed
/// character. Only a lower-case 'x' marks a hexadecimal one, as in XML.
int reference(const char* p, const char* end, uint32_t* code)
{
    // Matches one entity name with its ';'. The 2 added to the length stands for '&' and ';', so
    // "&amp;" with its name of 3 gives 5, and the size test covers both before any byte is
    // compared.
    auto is = [&](const char* name, int length, uint32_t value) {
        if (end - p < length + 2 || std::memcmp(p + 1, name, size_t(length)) != 0 || p[length + 1] != ';')
            return 0;
        *code = value;
        return length + 2;
    };
    if (end - p < 2)
        return 0;
    if (p[1] != '#') {
        switch (p[1]) {
        case 'a':
            // Two names begin with 'a', so the next byte chooses between them; a wrong guess still
            // fails in the full comparison.
            return p + 2 < end && p[2] == 'm' ? is("amp", 3, '&') : is("apos", 4, '\'');
        case 'l':
            return is("lt", 2, '<');
        case 'g':
            return is("gt", 2, '>');
        case 'q':
            return is("quot", 4, '"');
        default:
            return 0;
        }
    }
    const bool hex = end - p > 2 && p[2] == 'x';
    const char* q = p + (hex ? 3 : 2);
    // More digits than any character needs is left to the full reader.
    const int maxDigits = hex ? 6 : 7;
    // Cannot overflow: seven decimal digits reach 9999999 and six hexadecimal ones 0xffffff, both
    // well within 32 bits.
    uint32_t value = 0;
    int digits = 0;
    for (; q < end && digits < maxDigits; ++q, ++digits) {
        const char c = *q;
        uint32_t digit;
        if (c >= '0' && c <= '9')
            digit = uint32_t(c - '0');
        else if (hex && c >= 'a' && c <= 'f')
            digit = uint32_t(c - 'a' + 10);
        else if (hex && c >= 'A' && c <= 'F')
            digit = uint32_t(c - 'A' + 10);
        else
            break;
        value = value * (hex ? 16 : 10) + digit;
    }
    // A reference with too many digits stops the loop on a digit instead of ';' and fails here, as
    // does one with no digits, such as "&#;". The range is tested last, on the finished value.
    if (digits == 0 || q >= end || *q != ';' || !isXmlChar(value))
        return 0;
    *code = value;
    // For "&#x41;" q stops at the ';' at offset 5, so the length is 6.
    return int(q - p) + 1;
}

// Used for references in attribute values, whose other characters are copied as the UTF-8 they
// already are. The shift binds tighter than the '|', so 0xe9 gives 0xc0 | 3 = 0xc3 and then 0x80 |
// 0x29 = 0xa9.
void appendUtf8(uint32_t c, std::string* out)
{
    if (c < 0x80) {
        out->push_back(char(c));
    } else if (c < 0x800) {
        out->push_back(char(0xc0 | c >> 6));
        out->push_back(char(0x80 | (c & 0x3f)));
    } else if (c < 0x10000) {
        out->push_back(char(0xe0 | c >> 12));
        out->push_back(char(0x80 | (c >> 6 & 0x3f)));
        out->push_back(char(0x80 | (c & 0x3f)));
    } else {
        out->push_back(char(0xf0 | c >> 18));
        out->push_back(char(0x80 | (c >> 12 & 0x3f)));
        out->push_back(char(0x80 | (c >> 6 & 0x3f)));
        out->push_back(char(0x80 | (c & 0x3f)));
    }
}

/// As QString::toLatin1 on the character: '?' per UTF-16 unit beyond Latin-1.
char* putLatin1(uint32_t c, char* out)
{
    if (c < 0x100) {
        *out++ = char(c);
    } else {
        *out++ = '?';
        if (c >= 0x10000)
            *out++ = '?';
    }
    return out;
}

} // namespace

// Keeps a bare pointer into the caller's array and no reference to share it. Anything that makes
// `xml` reallocate while the scanner is in use leaves m_data dangling.
StateXmlScanner::StateXmlScanner(const QByteArray& xml) : m_data(xml.constData()), m_size(xml.size())
{
}

// The index is not checked: i must be from 0 to attributeCount() - 1, here and in attributeValue.
StateXmlScanner::Span StateXmlScanner::attributeName(int i) const
{
    const Attribute& a = m_attributes[size_t(i)];
    return Span{m_data + a.nameBegin, a.nameSize};
}

StateXmlScanner::Span StateXmlScanner::attributeValue(int i) const
{
    const Attribute& a = m_attributes[size_t(i)];
    // Values are stored as offsets because m_scratch may move its bytes as later attributes of the
    // same tag are added. The pointer is formed only here, once the tag is complete.
    return Span{(a.decoded ? m_scratch.data() : m_data) + a.valueBegin, a.valueSize};
}

StateXmlScanner::Token StateXmlScanner::next()
{
    // An empty element is reported in two steps. startElement left it open, so its name is taken
    // off here, just before its EndElement is given.
    if (m_pendingEnd) {
        m_pendingEnd = false;
        popOpen();
        return Token::EndElement;
    }
    while (true) {
        // The end is good only once a root has been seen and closed. An empty document, or one
        // that stops inside an element, is Unsure.
        if (m_pos >= m_size)
            return m_rootSeen && m_open.empty() ? Token::EndDocument : Token::Unsure;
        if (m_data[m_pos] != '<') {
            const Token token = textRun();
            // From textRun this means a blank run, not the end. m_pos now stands at a '<' or at
            // the end of the data, so the loop goes on from there.
            if (token == Token::EndDocument)
                continue;
            return token;
        }
        if (m_pos + 1 >= m_size)
            return Token::Unsure;
        switch (m_data[m_pos + 1]) {
        case '/':
            return endElement();
        // m_pos is tested before readDeclaration moves it past "?>". After that, m_pos - 4 is the
        // size between "<?" and "?>", which is what findOverrun measures for the same piece.
        case '?':
            // Only the declaration, only where it may stand, and within
            // the bound of such a piece.
            if (m_pos != 0 || !readDeclaration() || m_pos - 4 > kMaxTextBytes)
                return Token::Unsure;
            continue;
        case '!':
            if (m_size - m_pos >= 4 && std::memcmp(m_data + m_pos, "<!--", 4) == 0) {
                if (!skipComment())
                    return Token::Unsure;
                continue;
            }
            // A CDATA section counts as text, so it needs an open element around it. Any other
            // "<!", a DOCTYPE among them, falls through to Unsure.
            if (!m_open.empty() && m_size - m_pos >= 9 && std::memcmp(m_data + m_pos, "<![CDATA[", 9) == 0)
                return cdata();
            return Token::Unsure;
        default:
            return startElement();
        }
    }
}

bool StateXmlScanner::readDeclaration()
{
    // <?xml version="1.0" [encoding="UTF-8"] [standalone="yes"|"no"] ?>
    const char* p = m_data + 5;
    const char* end = m_data + m_size;
    // The size test comes first so that the sixth byte can be read. The blank it must hold keeps
    // out targets that merely begin with "xml", such as "<?xml-stylesheet".
    if (m_size < 6 || std::memcmp(m_data, "<?xml", 5) != 0 || !isBlank(*p))
        return false;
    // Tells whether it passed any blank, since the next pseudo-attribute must be set apart from
    // the one before it.
    auto skipBlanks = [&]() {
        const char* from = p;
        while (p < end && isBlank(*p))
            ++p;
        return p != from;
    };
    auto pseudoAttribute = [&](const char* key, int length, Span* value) {
        if (end - p < length || std::memcmp(p, key, size_t(length)) != 0)
            return false;
        p += length;
        skipBlanks();
        if (p >= end || *p != '=')
            return false;
        ++p;
        skipBlanks();
        if (p >= end || (*p != '"' && *p != '\''))
            return false;
        const char quote = *p++;
        const char* begin = p;
        // '<' and '>' stop the value too, so a missing closing quote is refused at the next markup
        // and not searched for through the whole document.
        while (p < end && *p != quote && *p != '<' && *p != '>')
            ++p;
        if (p >= end || *p != quote)
            return false;
        *value = Span{begin, int(p - begin)};
        ++p;
        return true;
    };
    // Moves m_pos only on finding "?>", so a refused declaration leaves it at 0.
    auto closes = [&]() {
        if (end - p >= 2 && p[0] == '?' && p[1] == '>') {
            m_pos = int(p + 2 - m_data);
            return true;
        }
        return false;
    };
    Span value;
    skipBlanks();
    if (!pseudoAttribute("version", 7, &value) || !value.equals("1.0", 3))
        return false;
    // Kept for the tests below: version="1.0"encoding="UTF-8" has no blank between the two and is
    // refused, while "?>" may follow the quote directly.
    bool blank = skipBlanks();
    if (closes())
        return true;
    if (blank && pseudoAttribute("encoding", 8, &value)) {
        // The two usual spellings are compared byte for byte; another mix of cases, such as
        // "Utf-8", is left to the full reader.
        if (!value.equals("UTF-8", 5) && !value.equals("utf-8", 5))
            return false;
        blank = skipBlanks();
        if (closes())
            return true;
    }
    if (blank && pseudoAttribute("standalone", 10, &value)) {
        if (!value.equals("yes", 3) && !value.equals("no", 2))
            return false;
        skipBlanks();
        return closes();
    }
    return false;
}

bool StateXmlScanner::checkCharacters(int from, int to, bool* ascii) const
{
    const uchar* p = reinterpret_cast<const uchar*>(m_data) + from;
    const uchar* end = reinterpret_cast<const uchar*>(m_data) + to;
    *ascii = true;
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    constexpr uint64_t kRaise = 0x6060606060606060ull;
    while (p < end) {
        // Eight printable ASCII bytes at a time (a payload is mostly that):
        // no byte has its high bit, and each stays at 0x80 or above once
        // 0x60 is added (no carry between bytes below 0x80).
        while (end - p >= 8) {
            // Copied with memcpy because p may stand at any alignment. The byte order of the
            // machine does not matter, as each byte gets the same test.
            uint64_t word;
            std::memcpy(&word, p, 8);
            // With 0x60 added, 0x20 becomes 0x80 and passes, while 0x1f becomes 0x7f and fails. A
            // failing word is not refused: the code below takes one byte from it, and the loop
            // then tries eight again from the next position.
            if ((word & kHigh) != 0 || ((word + kRaise) & kHigh) != kHigh)
                break;
            p += 8;
        }
        if (p == end)
            break;
        const uchar c = *p;
        if (c >= 0x20 && c < 0x80) {
            ++p;
        } else if (c < 0x20) {
            if (c != '\t' && c != '\n' && c != '\r')
                return false;
            // A carriage return is ASCII, but cdata stores this flag as m_textPlain, and
            // writeTextLatin1 must still turn the return into a line feed.
            if (c == '\r')
                *ascii = false;
            ++p;
        } else {
            uint32_t code;
            const int length = utf8Sequence(p, end, &code);
            if (length == 0)
                return false;
            *ascii = false;
            p += length;
        }
    }
    return true;
}

bool StateXmlScanner::skipComment()
{
    // "--" may only close it.
    const char* begin = m_data + m_pos + 4;
    const char* end = m_data + m_size;
    const char* p = begin;
    while (true) {
        // next() has matched "<!--", so begin is at most end; with nothing left the search covers
        // 0 bytes and gives null.
        p = static_cast<const char*>(std::memchr(p, '-', size_t(end - p)));
        if (!p || end - p < 2)
            return false;
        if (p[1] == '-')
            break;
        ++p;
    }
    // The first "--" must be the closing one. "<!-- a --->" is refused, because its first "--" is
    // followed by '-' and not by '>'.
    if (end - p < 3 || p[2] != '>' || p - begin > kMaxTextBytes)
        return false;
    bool ascii;
    if (!checkCharacters(int(begin - m_data), int(p - m_data), &ascii))
        return false;
    m_pos = int(p + 3 - m_data);
    return true;
}

StateXmlScanner::Token StateXmlScanner::cdata()
{
    // Steps over the nine bytes of "<![CDATA[", which next() has already matched.
    const int begin = m_pos + 9;
    const char* end = m_data + m_size;
    const char* p = m_data + begin;
    while (true) {
        p = static_cast<const char*>(std::memchr(p, ']', size_t(end - p)));
        if (!p || end - p < 3)
            return Token::Unsure;
        if (p[1] == ']' && p[2] == '>')
            break;
        // Moves on by one byte only, so that "]]]>" is read as a ']' of content followed by the
        // closing "]]>".
        ++p;
    }
    if (p - (m_data + begin) > kMaxTextBytes)
        return Token::Unsure;
    bool ascii;
    if (!checkCharacters(begin, int(p - m_data), &ascii))
        return Token::Unsure;
    // Set even when the section is empty, which gives a Text of length 0.
    m_textBegin = begin;
    m_textEnd = int(p - m_data);
    m_textPlain = ascii;
    m_textIsCdata = true;
    m_pos = m_textEnd + 3;
    return Token::Text;
}

StateXmlScanner::Token StateXmlScanner::textRun()
{
    const uchar* data = reinterpret_cast<const uchar*>(m_data);
    const uchar* end = data + m_size;
    const uchar* p = data + m_pos;
    bool plain = true;
    // Leading blanks are looked at first because a run of nothing else is dropped. If other text
    // follows they belong to it: m_pos has not moved, and m_textBegin is taken from it below.
    // Blanks written as references, such as "&#32;", do not count as blank here.
    while (p < end && isBlank(char(*p))) {
        plain = plain && *p != '\r';
        ++p;
    }
    if (p - (data + m_pos) > kMaxTextBytes)
        return Token::Unsure;
    if (p == end || *p == '<') {
        // Blank: nothing to report, wherever it stands.
        m_pos = int(p - data);
        return Token::EndDocument;
    }
    // Only blanks may stand outside the root element.
    if (m_open.empty())
        return Token::Unsure;
    while (true) {
        while (p < end && kTextPlain[*p])
            ++p;
        // An element is still open at this point, so running out of data means that its end tag is
        // missing.
        if (p == end)
            return Token::Unsure;
        const uchar c = *p;
        if (c == '<')
            break;
        // The reference is only checked and stepped over here; writeTextLatin1 resolves it when
        // the text is asked for.
        if (c == '&') {
            uint32_t code;
            const int length = reference(reinterpret_cast<const char*>(p), m_data + m_size, &code);
            if (length == 0)
                return Token::Unsure;
            p += length;
            plain = false;
        } else if (c == ']') {
            if (end - p >= 3 && p[1] == ']' && p[2] == '>')
                return Token::Unsure;
            ++p;
        } else if (c == '\r') {
            plain = false;
            ++p;
        } else if (c >= 0x80) {
            uint32_t code;
            const int length = utf8Sequence(p, end, &code);
            if (length == 0)
                return Token::Unsure;
            p += length;
            plain = false;
        } else {
            return Token::Unsure;
        }
    }
    // Measured from m_pos, so the leading blanks count, as they do in findOverrun.
    if (p - (data + m_pos) > kMaxTextBytes)
        return Token::Unsure;
    m_textBegin = m_pos;
    m_textEnd = int(p - data);
    m_textPlain = plain;
    m_textIsCdata = false;
    m_pos = m_textEnd;
    return Token::Text;
}

void StateXmlScanner::appendTextLatin1(QByteArray* out) const
{
    const int at = out->size();
    // Grows by the size of the source, the most that can be written, and then trims to what was
    // written.
    out->resize(at + (m_textEnd - m_textBegin));
    out->resize(at + writeTextLatin1(out->data() + at));
}

int StateXmlScanner::writeTextLatin1(char* out) const
{
    // If `out` reaches into the text's own bytes, the write may change them, so such a text can be
    // written out only once.
    const int length = m_textEnd - m_textBegin;
    if (m_textPlain) {
        // May overlap the text itself (a copy toward the front).
        std::memmove(out, m_data + m_textBegin, size_t(length));
        return length;
    }
    // Never longer than its source: a reference or sequence gives at most
    // as many units as it has bytes, a line break at most one. Each is read
    // whole before its units are written, so `o` never passes `p`.
    char* o = out;
    const char* p = m_data + m_textBegin;
    const char* end = m_data + m_textEnd;
    while (p < end) {
        const uchar c = uchar(*p);
        // "\r\n" and a lone '\r' both become one '\n', the line-end rule of XML. Here the pair
        // shrinks from two bytes to one.
        if (c == '\r') {
            *o++ = '\n';
            p += end - p >= 2 && p[1] == '\n' ? 2 : 1;
        } else if (c == '&' && !m_textIsCdata) {
            // textRun has already accepted this reference, so its length is not 0 and the loop
            // advances. In a CDATA section '&' is an ordinary character and takes the last branch.
            uint32_t code = 0;
            p += reference(p, end, &code);
            o = putLatin1(code, o);
        } else if (c >= 0x80) {
            uint32_t code = 0;
            p += utf8Sequence(reinterpret_cast<const uchar*>(p), reinterpret_cast<const uchar*>(end), &code);
            o = putLatin1(code, o);
        } else {
            *o++ = char(c);
            ++p;
        }
    }
    return int(o - out);
}

bool StateXmlScanner::readAttributeValue(Attribute* attribute)
{
    const uchar* data = reinterpret_cast<const uchar*>(m_data);
    const uchar* end = data + m_size;
    const uchar* p = data + m_pos;
    // m_pos must stand on the opening quote; startElement has checked that there is one.
    const uchar quote = *p++;
    const uchar* begin = p;
    bool decode = false;
    while (true) {
        while (p < end && kValuePlain[*p])
            ++p;
        if (p == end)
            return false;
        const uchar c = *p;
        if (c == quote)
            break;
        // The other kind of quote is an ordinary character inside the value.
        if (c == '"' || c == '\'') {
            ++p;
        } else if (c == '&') {
            uint32_t code;
            const int length = reference(reinterpret_cast<const char*>(p), m_data + m_size, &code);
            if (length == 0)
                return false;
            p += length;
            decode = true;
        } else if (c == '\t' || c == '\n' || c == '\r') {
            // A raw tab or line break has to become a space, so the value can no longer be used
            // straight from the document.
            decode = true;
            ++p;
        } else if (c >= 0x80) {
            // Only checked: values are handed out as UTF-8, so such a character alone does not
            // call for a copy in m_scratch.
            uint32_t code;
            const int length = utf8Sequence(p, end, &code);
            if (length == 0)
                return false;
            p += length;
        } else {
            // '<' or a control character.
            return false;
        }
    }
    // The bound applies to the bytes in the document, before references are resolved, as in
    // findOverrun.
    if (p - begin > kMaxValueBytes)
        return false;
    attribute->decoded = decode;
    attribute->valueSize = int(p - begin);
    attribute->valueBegin = int(begin - data);
    m_pos = int(p + 1 - data);
    if (!decode)
        return true;
    // Blanks become spaces (a line break one space), references their
    // characters; the rest is UTF-8 already.
    attribute->valueBegin = int(m_scratch.size());
    for (const char* q = reinterpret_cast<const char*>(begin); q < reinterpret_cast<const char*>(p);) {
        const char c = *q;
        if (c == '\r') {
            m_scratch.push_back(' ');
            q += q + 1 < reinterpret_cast<const char*>(p) && q[1] == '\n' ? 2 : 1;
        } else if (c == '\t' || c == '\n') {
            m_scratch.push_back(' ');
            ++q;
        } else if (c == '&') {
            // The character goes in as it is, so "&#9;" stays a tab while a raw tab becomes a
            // space. The loop above has accepted the reference, so q moves on.
            uint32_t code = 0;
            q += reference(q, m_data + m_size, &code);
            appendUtf8(code, &m_scratch);
        } else {
            m_scratch.push_back(c);
            ++q;
        }
    }
    // What this value added to m_scratch: "a&amp;b" takes 7 bytes in the document and 3 here.
    attribute->valueSize = int(m_scratch.size()) - attribute->valueBegin;
    return true;
}

StateXmlScanner::Token StateXmlScanner::startElement()
{
    // One root only.
    if (m_rootSeen && m_open.empty())
        return Token::Unsure;
    // Returns the size of the name and moves *at past it, or returns 0 and leaves *at alone when
    // no name starts there.
    auto readName = [&](int* at) {
        const int begin = *at;
        if (begin >= m_size || !isNameStart(m_data[begin]))
            return 0;
        int p = begin + 1;
        while (p < m_size && isNameChar(m_data[p]))
            ++p;
        *at = p;
        return p - begin;
    };
    auto skipBlanks = [&](int* at) {
        const int from = *at;
        while (*at < m_size && isBlank(m_data[*at]))
            ++*at;
        return *at != from;
    };
    int p = m_pos + 1;
    const int nameBegin = p;
    const int nameSize = readName(&p);
    if (nameSize == 0)
        return Token::Unsure;
    // From here the spans of the previous start tag's decoded values are no longer valid.
    m_attributes.clear();
    m_scratch.clear();
    bool empty = false;
    while (true) {
        const bool blank = skipBlanks(&p);
        if (p >= m_size)
            return Token::Unsure;
        if (m_data[p] == '>') {
            ++p;
            break;
        }
        // The '/' must be followed at once by '>', so "<a / >" is refused.
        if (m_data[p] == '/') {
            if (p + 1 >= m_size || m_data[p + 1] != '>')
                return Token::Unsure;
            p += 2;
            empty = true;
            break;
        }
        // An attribute needs a blank before it, which refuses a="1"b="2", whereas '>' and "/>"
        // above do not. The count is tested before reading, so the 64th attribute is accepted and
        // the 65th is not.
        if (!blank || int(m_attributes.size()) == kMaxAttributes)
            return Token::Unsure;
        Attribute attribute;
        attribute.nameBegin = p;
        attribute.nameSize = readName(&p);
        if (attribute.nameSize == 0)
            return Token::Unsure;
        skipBlanks(&p);
        if (p >= m_size || m_data[p] != '=')
            return Token::Unsure;
        ++p;
        skipBlanks(&p);
        if (p >= m_size || (m_data[p] != '"' && m_data[p] != '\''))
            return Token::Unsure;
        // readAttributeValue takes its start from m_pos and leaves the position after the closing
        // quote there, so p is handed over and then taken back.
        m_pos = p;
        if (!readAttributeValue(&attribute))
            return Token::Unsure;
        p = m_pos;
        // XML allows a name once per tag. Comparing with the earlier ones in turn stays cheap, as
        // there are at most 63 of them.
        for (const Attribute& other : m_attributes) {
            if (other.nameSize == attribute.nameSize &&
                std::memcmp(m_data + other.nameBegin, m_data + attribute.nameBegin, size_t(other.nameSize)) == 0)
                return Token::Unsure;
        }
        m_attributes.push_back(attribute);
    }
    if (p - m_pos > kMaxTagBytes)
        return Token::Unsure;
    // The offset is taken before the name is appended. With <a> and then <bc> open, m_openNames is
    // "abc" and m_open holds (0, 1) and (1, 2).
    m_open.emplace_back(int(m_openNames.size()), nameSize);
    m_openNames.append(m_data + nameBegin, size_t(nameSize));
    m_rootSeen = true;
    // An empty element stays in m_open until next() reports its end, so both forms of an element
    // go through popOpen.
    m_pendingEnd = empty;
    m_name = Span{m_data + nameBegin, nameSize};
    m_pos = p;
    return Token::StartElement;
}

StateXmlScanner::Token StateXmlScanner::endElement()
{
    if (m_open.empty())
        return Token::Unsure;
    int p = m_pos + 2;
    const std::pair<int, int> open = m_open.back();
    // Compares with the copy in m_openNames, as the start tag's own bytes may have been
    // overwritten by now. The name must follow "</" directly; a blank there fails the comparison.
    if (m_size - p < open.second ||
        std::memcmp(m_data + p, m_openNames.data() + open.first, size_t(open.second)) != 0)
        return Token::Unsure;
    p += open.second;
    // The whole name: "</ab>" does not close "<a>".
    if (p < m_size && isNameChar(m_data[p]))
        return Token::Unsure;
    while (p < m_size && isBlank(m_data[p]))
        ++p;
    // p + 1 - m_pos counts both '<' and '>', so "</a>" measures 4, the same way findOverrun counts
    // a tag.
    if (p >= m_size || m_data[p] != '>' || p + 1 - m_pos > kMaxTagBytes)
        return Token::Unsure;
    popOpen();
    m_pos = p + 1;
    return Token::EndElement;
}

// m_open must not be empty. The innermost name is the last one in m_openNames, so cutting the
// string at its offset removes exactly that name.
void StateXmlScanner::popOpen()
{
    m_openNames.resize(size_t(m_open.back().first));
    m_open.pop_back();
}

// Walks from one '<' to the next without checking that the document is well formed. The order of
// its tests matters: the piece reported is the first one in the document to pass its bound.
bool StateXmlScanner::findOverrun(const QByteArray& xml, int* cut, QString* what)
{
    const char* data = xml.constData();
    const int size = xml.size();
    // The position comes as 64 bits because pos + kMaxTextBytes + 1 could overflow an int near the
    // end of a very large array; it is then held to the size of the data.
    const auto over = [&](qint64 at, const QString& why) {
        *cut = int(std::min<qint64>(at, size));
        *what = why;
        return true;
    };
    const auto startsWith = [&](int at, const char* literal) {
        const int length = int(std::strlen(literal));
        return size - at >= length && std::memcmp(data + at, literal, size_t(length)) == 0;
    };
    struct Piece
    {
        const char* open;
        const char* close;
        const char* name;
    };
    // What the full reader keeps whole as one token, up to its end.
    const Piece pieces[] = {
        {"<!--", "-->", "a comment"},
        {"<![CDATA[", "]]>", "a CDATA section"},
        {"<?", "?>", "a processing instruction"},
    };
    const QString longer = QStringLiteral("%1 longer than %2 bytes");
    int pos = 0;
    while (pos < size) {
        const void* lt = std::memchr(data + pos, '<', size_t(size - pos));
        const int at = lt ? int(static_cast<const char*>(lt) - data) : size;
        // Tested before the case of no further '<', so that text running to the end of the data is
        // measured too.
        if (at - pos > kMaxTextBytes)
            return over(qint64(pos) + kMaxTextBytes + 1, longer.arg(QStringLiteral("a text")).arg(kMaxTextBytes));
        if (!lt)
            return false;
        const Piece* piece = nullptr;
        for (const Piece& candidate : pieces)
            if (startsWith(at, candidate.open))
                piece = &candidate;
        if (piece) {
            const int begin = at + int(std::strlen(piece->open));
            // Without a closing mark the search gives the end of the data. An unclosed piece is
            // thus still measured, and if it is within the bound nothing is left outside it to
            // look at.
            const char* end = std::search(data + begin, data + size, piece->close, piece->close + std::strlen(piece->close));
            if (end - (data + begin) > kMaxTextBytes)
                return over(qint64(begin) + kMaxTextBytes + 1,
                            longer.arg(QString::fromLatin1(piece->name)).arg(kMaxTextBytes));
            if (end == data + size)
                return false;
            pos = int(end - data) + int(std::strlen(piece->close));
            continue;
        }
        // A tag, an end tag or a declaration: up to its ">" outside quotes.
        const bool declaration = startsWith(at, "<!");
        int attributes = 0;
        char quote = 0;
        int valueBegin = 0;
        int p = at + 1;
        for (; p < size; ++p) {
            const char c = data[p];
            // Counts the byte at p, from the '<' on, and comes before the test for quotes, so
            // quoted bytes add to the size of the tag.
            if (p + 1 - at > kMaxTagBytes)
                return over(p + 1, longer.arg(QStringLiteral("a tag")).arg(kMaxTagBytes));
            // Inside quotes '<', '>', '=' and '[' mean nothing. With valueBegin at 100, a closing
            // quote at 1124 ends a value of exactly 1024 bytes, while any other byte there is the
            // 1025th and is reported.
            if (quote) {
                if (c == quote)
                    quote = 0;
                else if (p + 1 - valueBegin > kMaxValueBytes)
                    return over(p + 1, longer.arg(QStringLiteral("an attribute value")).arg(kMaxValueBytes));
                continue;
            }
            // A '<' also ends the tag, so that after a broken tag the walk picks up again at the
            // next markup.
            if (c == '>' || c == '<')
                break;
            // Attributes are counted by their '=' outside quotes, with no look at names. A
            // declaration is left out of the count, and a '[' in it opens declarations of its own.
            if (c == '"' || c == '\'') {
                quote = c;
                valueBegin = p + 1;
            } else if (c == '=' && !declaration && ++attributes > kMaxAttributes) {
                return over(p + 1, QStringLiteral("an element of more than %1 attributes").arg(kMaxAttributes));
            } else if (c == '[' && declaration) {
                return over(p + 1, QStringLiteral("a document type declaration with declarations of its own"));
            }
        }
        // Steps past a '>' but stays on a '<', which the next round takes as the start of a piece.
        // p is beyond `at` in either case, so the walk moves forward.
        pos = p < size && data[p] == '>' ? p + 1 : p;
    }
    return false;
}
