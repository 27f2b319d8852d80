/*
 * Reads XML text into a tree of K7XmlNode objects and writes such a tree back as text, with the
 * value, hex and name helpers both directions need. k7XmlParse runs a Parser over the bytes and
 * hands the finished tree to the caller. An element's attributes and child elements share one
 * linked list, attributes first, and the attribute lookup relies on that order. A node owns its
 * text, its children and the siblings after it. The escapes and line layout of appendTo are
 * matched to what the parser decodes and strips, so the two have to change together.
 */
#include "K7Engine/K7Xml.h"

#include "K7Engine/k7CLocale.h"

#include "K7Base/k7Utils.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Bytes looked at, at most, when the caller of k7XmlParse gives no length.
constexpr int kDefaultMaxLength = 999999;
constexpr int kFormattedMax = 1024;
// addf treats a longer format string as plain text.
constexpr int kFormatMax = 128;

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool isQuote(char c)
{
    return c == '"' || c == '\'';
}

// ASCII only and independent of the locale: 'A' (0x41) becomes 0x61, and bytes of multi-byte
// characters stay as they are.
char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? char(c | 0x20) : c;
}

// The five entities, the reference the writer gives "=" inside an
// attribute value (where a bare "=" ends the value), and those it gives tabs
// and line ends (which the reader otherwise takes for layout); any other "&"
// stays as it is.
std::string decode(const char* begin, const char* end)
{
    static const struct
    {
        const char* entity;
        char c;
    } kEntities[] = {{"&apos;", '\''}, {"&amp;", '&'}, {"&gt;", '>'}, {"&lt;", '<'}, {"&quot;", '"'}, {"&#61;", '='},
                      {"&#9;", '\t'},    {"&#10;", '\n'}, {"&#13;", '\r'}};
    std::string out;
    // Each entity shrinks to one character, so the input length is always enough.
    out.reserve(std::size_t(end - begin));
    // One pass, and decoded characters are not looked at again: "&amp;lt;" gives the text "&lt;",
    // not "<".
    for (const char* p = begin; p < end;) {
        if (*p == '&') {
            bool matched = false;
            for (const auto& e : kEntities) {
                const std::size_t n = std::strlen(e.entity);
                // The remaining length is checked first, because the range may end in the middle
                // of an entity.
                if (std::size_t(end - p) >= n && std::strncmp(p, e.entity, n) == 0) {
                    out += e.c;
                    p += n;
                    matched = true;
                    break;
                }
            }
            if (matched)
                continue;
        }
        out += *p++;
    }
    return out;
}

// The two differ only in how "=" is written.
enum class Escape { Text, AttributeValue };

void escapeInto(std::string& out, const char* text, Escape escape = Escape::Text)
{
    for (const char* p = text; *p; ++p) {
        switch (*p) {
        case '=':
            // The reader ends an attribute value at "=": a name such as
            // "Bass=Sub" would come back as "Bass".
            out += escape == Escape::AttributeValue ? "&#61;" : "=";
            break;
        case '"':
            out += "&quot;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '\'':
            out += "&apos;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        // The reader skips them before a text and, beside child elements,
        // after it: a text of a line end would come back empty.
        case '\t':
            out += "&#9;";
            break;
        case '\n':
            out += "&#10;";
            break;
        case '\r':
            out += "&#13;";
            break;
        default:
            out += *p;
        }
    }
}

// A recursive descent over [m_p, m_end) in which m_p only moves forward. Input that ends early or
// has broken tags still gives the nodes read so far; nesting beyond the limit discards the whole
// tree.
class Parser
{
public:
    Parser(const char* text, const char* end, int maxDepth) : m_p(text), m_end(end), m_maxDepth(maxDepth) {}

    K7XmlNode* parseDocument()
    {
        while (m_p < m_end && isBlank(*m_p))
            ++m_p;
        // Apart from blanks, nothing may stand before the first "<"; other text is refused as not
        // being XML.
        if (m_p >= m_end || *m_p != '<')
            return nullptr;
        while (m_p < m_end) {
            if (*m_p != '<') {
                ++m_p;
                continue;
            }
            if (m_p + 1 < m_end && (m_p[1] == '?' || m_p[1] == '!')) {
                skipPast('>');
                continue;
            }
            // A closing tag before any element means there is no root.
            if (m_p + 1 < m_end && m_p[1] == '/')
                return nullptr;
            K7XmlNode* root = parseElement(1);
            // The depth limit was hit somewhere below, so the partial tree goes too. root is null
            // when the limit refuses even the root, which delete accepts.
            if (m_failed) {
                delete root;
                return nullptr;
            }
            return root;
        }
        return nullptr;
    }

private:
    void skipPast(char c)
    {
        while (m_p < m_end && *m_p != c)
            ++m_p;
        if (m_p < m_end)
            ++m_p;
    }

    static bool endsName(char c)
    {
        return isBlank(c) || c == '/' || isQuote(c) || c == '=' || c == '>' || c == '<';
    }

    // Reads up to the next delimiter, without consuming it, and decodes what it passed. A value
    // may hold blanks and "/", which end a name. Either kind of quote ends a value, whichever
    // opened it, which is why the writer escapes both. The result is empty, with m_p unmoved, when
    // a delimiter stands first.
    std::string token(bool value)
    {
        const char* start = m_p;
        while (m_p < m_end) {
            const char c = *m_p;
            if (value ? (isQuote(c) || c == '=' || c == '>' || c == '<') : endsName(c))
                break;
            ++m_p;
        }
        return decode(start, m_p);
    }

    // At the "<" of a start tag.
    K7XmlNode* parseElement(int depth)
    {
        // Checked before anything is allocated, so null is returned only together with m_failed.
        // The root has depth 1.
        if (depth > m_maxDepth) {
            m_failed = true;
            return nullptr;
        }
        ++m_p;
        const std::string name = token(false);
        auto* node = new K7XmlNode(name.c_str(), nullptr, false);
        K7XmlNode* lastAttribute = nullptr;
        for (;;) {
            while (m_p < m_end && isBlank(*m_p))
                ++m_p;
            if (m_p >= m_end)
                return node;
            const char c = *m_p;
            if (c == '/') {
                ++m_p;
                if (m_p < m_end && *m_p == '>') {
                    ++m_p;
                    return node;
                }
                // A "/" without ">" after it is stepped over.
                continue;
            }
            if (c == '>') {
                ++m_p;
                break;
            }
            if (c == '<')
                return node; // a broken tag: the next element starts here
            // c is no blank, "/", ">" or "<" here, so an empty name means a quote or "=". Both
            // branches below consume that character, which keeps the loop from standing still.
            const std::string attribute = token(false);
            while (m_p < m_end && isBlank(*m_p))
                ++m_p;
            std::string value;
            bool hasValue = false;
            if (m_p < m_end && *m_p == '=') {
                ++m_p;
                if (m_p < m_end && isQuote(*m_p))
                    ++m_p;
                value = token(true);
                if (m_p < m_end && isQuote(*m_p))
                    ++m_p;
                hasValue = true;
            } else if (attribute.empty()) {
                ++m_p; // a stray quote: step over it
            }
            if (!attribute.empty()) {
                // An attribute without "=" gets an empty text. Linking behind the previous
                // attribute keeps the source order without walking the list again.
                auto* a = new K7XmlNode(attribute.c_str(), hasValue ? value.c_str() : "", true);
                if (lastAttribute)
                    lastAttribute->linkAfter(a);
                else
                    node->adoptChild(a);
                lastAttribute = a;
            }
        }
        // Content: tabs and line ends are skipped, spaces are text.
        while (m_p < m_end && (*m_p == '\t' || *m_p == '\r' || *m_p == '\n'))
            ++m_p;
        const char* start = m_p;
        while (m_p < m_end && *m_p != '<')
            ++m_p;
        // A node's text is a C string: it ends at a NUL byte, and so does
        // what the layout rule below looks at.
        const char* end = std::find(start, m_p, '\0');
        // Text before a child element stands on a line of its own, and the
        // line end and the child's indent that follow it are layout: kept,
        // every save and load would add them again.
        if (m_p + 1 < m_end && m_p[1] != '/') {
            // For "Bass\r\n\t" before a child, end moves back to just after "Bass"; trailing
            // spaces stay. This works on the raw bytes, so a line end written as "&#10;" is still
            // five plain characters here and survives until decode.
            while (end > start && (end[-1] == '\t' || end[-1] == '\r' || end[-1] == '\n'))
                --end;
        }
        if (end > start)
            node->setText(decode(start, end).c_str());
        // Also consumes this element's closing tag; text after the first child is skipped there.
        parseChildren(node, depth);
        return node;
    }

    void parseChildren(K7XmlNode* parent, int depth)
    {
        // The last child so far: appending stays linear in the child count.
        K7XmlNode* last = parent->firstChild();
        // Attributes are already in the list, so the first element goes behind the last of them.
        while (last && last->next())
            last = last->next();
        while (m_p < m_end && !m_failed) {
            if (*m_p != '<') {
                ++m_p;
                continue;
            }
            if (m_p + 1 < m_end && (m_p[1] == '?' || m_p[1] == '!')) {
                skipPast('>');
                continue;
            }
            // Any closing tag ends the current element; its name is not compared with the
            // parent's.
            if (m_p + 1 < m_end && m_p[1] == '/') {
                skipPast('>');
                return;
            }
            // Null means the depth limit was hit. m_failed then ends this loop at each level on
            // the way up.
            K7XmlNode* child = parseElement(depth + 1);
            if (!child)
                return;
            if (last)
                last->linkAfter(child);
            else
                parent->adoptChild(child);
            last = child;
        }
    }

    const char* m_p;
    // One past the last byte; the parser checks against it before each read and needs no
    // terminator.
    const char* m_end;
    int m_maxDepth;
    bool m_failed = false;
};

} // namespace

// ---------------------------------------------------------------------------

K7XmlNode::K7XmlNode(const char* name, const char* text, bool isAttribute)
    : m_name(name ? name : ""), m_text(k7CopyText(text)), m_isAttribute(isAttribute)
{
}

// Takes the children and all later siblings along. The link that points to this node is not
// cleared, so a node still in a list must not be deleted on its own. Only nesting recurses, one
// level for each depth.
K7XmlNode::~K7XmlNode()
{
    delete[] m_text;
    delete m_child;
    // Siblings iteratively: long chains must not recurse once per node.
    K7XmlNode* next = m_next;
    m_next = nullptr;
    while (next) {
        K7XmlNode* after = next->m_next;
        // Cut first, or the deleted node would free the rest of the chain that this loop still
        // walks.
        next->m_next = nullptr;
        delete next;
        next = after;
    }
}

// The old text is freed before the copy is made, so text must not point into it.
void K7XmlNode::setText(const char* text)
{
    delete[] m_text;
    m_text = k7CopyText(text);
}

// where is a set of bits: Attribute marks the kind, LastChild puts the node below this one.
// Without LastChild it becomes the sibling right after this node. The tree owns the returned node.
K7XmlNode* K7XmlNode::add(int where, const char* name, const char* text)
{
    auto* node = new K7XmlNode(name, text, (where & Attribute) != 0);
    if (where & LastChild) {
        adoptChild(node);
    } else {
        node->m_next = m_next;
        m_next = node;
    }
    return node;
}

// node must not be linked yet: two of the branches leave its m_next as it is, expecting null.
void K7XmlNode::adoptChild(K7XmlNode* node)
{
    if (!m_child) {
        m_child = node;
    } else if (node->m_isAttribute) {
        // Attributes come before the element children.
        K7XmlNode** link = &m_child;
        // Stops at the link to the first element, or at the end: A1 A2 E1 becomes A1 A2 new E1.
        // Behind E1, attribute() would not find it.
        while (*link && (*link)->m_isAttribute)
            link = &(*link)->m_next;
        node->m_next = *link;
        *link = node;
    } else {
        K7XmlNode* last = m_child;
        while (last->m_next)
            last = last->m_next;
        last->m_next = node;
    }
}

// Takes constant time but does not check the order; the caller must not put an attribute behind an
// element.
void K7XmlNode::linkAfter(K7XmlNode* node)
{
    node->m_next = m_next;
    m_next = node;
}

K7XmlNode* K7XmlNode::addf(int where, const char* name, const char* format, ...)
{
    if (!format)
        return add(where, name, nullptr);
    // Such a format is stored unformatted, with any "%" in it, and the arguments are ignored.
    if (std::strlen(format) > std::size_t(kFormatMax))
        return add(where, name, format);
    char buffer[kFormattedMax + 1];
    va_list args;
    va_start(args, format);
    // Longer results are cut to 1024 characters and still terminated.
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return add(where, name, buffer);
}

bool K7XmlNode::is(const char* name) const
{
    return k7SameName(m_name.c_str(), name);
}

// Starts with this node itself and goes on through its later siblings, so a search among children
// starts at the first child. With deep set, a node's whole subtree comes before its next sibling.
// Attributes match as well as elements.
const K7XmlNode* K7XmlNode::find(const char* name, bool deep) const
{
    for (const K7XmlNode* node = this; node; node = node->m_next) {
        if (node->is(name))
            return node;
        if (deep && node->m_child) {
            if (const K7XmlNode* found = node->m_child->find(name, true))
                return found;
        }
    }
    return nullptr;
}

const K7XmlNode* K7XmlNode::attribute(const char* name) const
{
    for (const K7XmlNode* node = m_child; node && node->m_isAttribute; node = node->m_next) {
        if (node->is(name))
            return node;
    }
    return nullptr;
}

// "On", "1" and "True" are true in either case, judged by their first one or two characters. Other
// text is false, even when the default is true; the default stands in only for a missing text.
bool K7XmlNode::boolValue(bool defaultValue) const
{
    if (!m_text)
        return defaultValue;
    const char* t = m_text;
    if ((t[0] == 'O' || t[0] == 'o') && (t[1] == 'n' || t[1] == 'N'))
        return true;
    return t[0] == '1' || t[0] == 'T' || t[0] == 't';
}

int K7XmlNode::intValue(int defaultValue) const
{
    if (!m_text)
        return defaultValue;
    char* end = nullptr;
    const long v = std::strtol(m_text, &end, 10);
    // No digits at all give the default, while "12dB" gives 12.
    if (end == m_text)
        return defaultValue;
    // Clamped before the cast, since long may be wider than int.
    if (v > 2147483647L)
        return 2147483647;
    if (v < -2147483647L - 1)
        return -2147483647 - 1;
    return int(v);
}

// Reads the digits by hand, so the locale has no say and both "." and "," serve as decimal mark.
// "-1,25e2" gives a mantissa of -1.25, times 100, so -125. Text after the number is ignored, and
// value is left alone when the result is false.
bool k7XmlReadFloat(const char* text, float& value)
{
    if (!text)
        return false;
    const char* p = text;
    while (*p == ' ' || *p == '\t')
        ++p;
    // Moves q past what it read and reports whether there were any digits.
    auto readNumber = [](const char*& q, double& out, bool fraction) {
        bool negative = false;
        if (*q == '+' || *q == '-')
            negative = *q++ == '-';
        bool digits = false;
        double v = 0.0;
        while (*q >= '0' && *q <= '9') {
            v = v * 10.0 + (*q++ - '0');
            digits = true;
        }
        // The mark counts only with a digit behind it: ".5" is 0.5, while "5." reads as 5 and
        // stops at the point.
        if (fraction && (*q == '.' || *q == ',') && q[1] >= '0' && q[1] <= '9') {
            ++q;
            double scale = 0.1;
            while (*q >= '0' && *q <= '9') {
                v += (*q++ - '0') * scale;
                scale *= 0.1;
            }
            digits = true;
        }
        out = negative ? -v : v;
        return digits;
    };
    double mantissa = 0.0;
    if (!readNumber(p, mantissa, true))
        return false;
    if (*p == 'e' || *p == 'E') {
        // A separate cursor, so an "e" without a number behind it leaves the mantissa valid: "2em"
        // is 2.
        const char* q = p + 1;
        double exponent = 0.0;
        if (readNumber(q, exponent, true)) {
            // Both limits lie beyond the range of double: 1e400 becomes infinite and is refused
            // below, 1e-400 becomes 0.
            if (exponent > 400.0)
                exponent = 400.0;
            if (exponent < -400.0)
                exponent = -400.0;
            mantissa *= std::pow(10.0, exponent);
        }
    }
    // Beyond the float range the number is not read: an infinity would
    // reach a parameter, and be written back as text that reads as nothing.
    const float v = float(mantissa);
    if (!std::isfinite(v))
        return false;
    value = v;
    return true;
}

// Writes up to eight decimals and trims the zeros, keeping one: 0.25 gives "0.25000000", then
// "0.25", and 1 gives "1.0". The widest finite value takes 1 + 39 + 1 + 8 = 49 characters, so out
// needs 50 bytes to hold any of them.
void k7FormatNumber(char* out, int size, float value)
{
    k7FormatC(out, std::size_t(size), "%.8f", double(value));
    std::size_t length = std::strlen(out);
    // Without a point, the zeros at the end would belong to the whole number.
    if (!std::strchr(out, '.'))
        return;
    while (length > 3 && out[length - 1] == '0' && out[length - 2] != '.')
        out[--length] = '\0';
}

float K7XmlNode::floatValue(float defaultValue) const
{
    float v = defaultValue;
    return k7XmlReadFloat(m_text, v) ? v : defaultValue;
}

// Two hex digits make a byte, high half first, the reverse of k7HexEncode. An odd last digit is
// dropped and a character that is no hex digit counts as 0: "7FaG3" gives 0x7F and 0xA0.
std::vector<uint8_t> K7XmlNode::binaryValue() const
{
    std::vector<uint8_t> bytes;
    if (!m_text)
        return bytes;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return 0;
    };
    const std::size_t n = std::strlen(m_text) / 2;
    bytes.resize(n);
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = uint8_t(nibble(m_text[2 * i]) << 4 | nibble(m_text[2 * i + 1]));
    return bytes;
}

// encoding only goes into the declaration; the text itself is not converted.
std::string K7XmlNode::toText(const char* encoding) const
{
    std::string out = "<?xml version=\"1.0\"";
    if (encoding) {
        out += " encoding=\"";
        out += encoding;
        out += '"';
    }
    out += "?>\r\n";
    appendTo(out, 0);
    return out;
}

void K7XmlNode::appendTo(std::string& out, int depth) const
{
    out.append(std::size_t(depth), '\t');
    out += '<';
    out += m_name;
    bool hasElements = false;
    // The first pass writes the attributes into the start tag and finds out whether elements
    // follow, which decides the layout below.
    for (const K7XmlNode* c = m_child; c; c = c->m_next) {
        if (c->m_isAttribute) {
            out += ' ';
            out += c->m_name;
            out += "=\"";
            escapeInto(out, c->m_text ? c->m_text : "", Escape::AttributeValue);
            out += '"';
        } else {
            hasElements = true;
        }
    }
    if (!m_text && !hasElements) {
        out += "/>\r\n";
        return;
    }
    out += '>';
    // Text alone stays on the line of its tags, since added line ends would be read back as part
    // of it. m_text is not null here: the case with neither text nor elements has returned.
    if (!hasElements) {
        escapeInto(out, m_text);
    } else {
        // An element A with text "T" and a child B becomes "<A>\r\n\tT\r\n\t<B/>\r\n</A>\r\n". The
        // parser strips the line ends and tabs on both sides of "T" again.
        if (m_text) {
            out += "\r\n";
            out.append(std::size_t(depth + 1), '\t');
            escapeInto(out, m_text);
        }
        out += "\r\n";
        for (const K7XmlNode* c = m_child; c; c = c->m_next) {
            if (!c->m_isAttribute)
                c->appendTo(out, depth + 1);
        }
        out.append(std::size_t(depth), '\t');
    }
    out += "</";
    out += m_name;
    out += ">\r\n";
}

// The caller owns the returned root and frees the whole tree by deleting it. Null means no text,
// no root element or too deep a nesting. A length of 0 or less has the text measured up to its
// terminator.
K7XmlNode* k7XmlParse(const char* text, int length, int maxDepth)
{
    if (!text)
        return nullptr;
    const std::size_t n = length > 0 ? std::size_t(length) : strnlen(text, kDefaultMaxLength);
    Parser parser(text, text + n, maxDepth);
    return parser.parseDocument();
}

std::string k7HexEncode(const void* bytes, int length)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    if (!bytes || length <= 0)
        return out;
    out.reserve(std::size_t(length) * 2);
    const auto* b = static_cast<const uint8_t*>(bytes);
    for (int i = 0; i < length; ++i) {
        out += kDigits[b[i] >> 4];
        out += kDigits[b[i] & 15];
    }
    return out;
}

// A text shorter than the prefix fails at its terminator, so nothing behind it is read. An empty
// prefix matches any text.
bool k7StartsWithName(const char* text, const char* prefix)
{
    if (!text || !prefix)
        return false;
    for (; *prefix; ++text, ++prefix) {
        if (lower(*text) != lower(*prefix))
            return false;
    }
    return true;
}

bool k7SameName(const char* a, const char* b)
{
    if (!a || !b)
        return false;
    for (; *a && *b; ++a, ++b) {
        if (lower(*a) != lower(*b))
            return false;
    }
    // Equal only if both ended together; "Gain" and "Gain2" stop at different characters. A null
    // name equals nothing, not even another null.
    return *a == *b;
}
