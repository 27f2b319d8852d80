#include "StateElementTable.h"

#include "PathTable.h"
#include "StateXmlScanner.h"

#include "StateMap/StatePath.h"

#include <QBuffer>
#include <QDomDocument>
#include <QDomElement>
#include <QXmlStreamReader>

#include <algorithm>
#include <cstring>

namespace {

StateElementTable::Tag tagOf(const QStringRef& name)
{
    if (name == QLatin1String("state"))
        return StateElementTable::Tag::State;
    if (name == QLatin1String("node"))
        return StateElementTable::Tag::Node;
    if (name == QLatin1String("subset"))
        return StateElementTable::Tag::Subset;
    if (name == QLatin1String("StateXML"))
        return StateElementTable::Tag::StateXml;
    return StateElementTable::Tag::Other;
}

StateElementTable::Tag tagOf(const StateXmlScanner::Span& name)
{
    if (name.equals("state", 5))
        return StateElementTable::Tag::State;
    if (name.equals("node", 4))
        return StateElementTable::Tag::Node;
    if (name.equals("subset", 6))
        return StateElementTable::Tag::Subset;
    if (name.equals("StateXML", 8))
        return StateElementTable::Tag::StateXml;
    return StateElementTable::Tag::Other;
}

const QLatin1String kAttributeName("name");
const QLatin1String kAttributeType("type");
const QLatin1String kAttributeSize("size");
const QLatin1String kAttributeRev("rev");

/// Writes `text` as UTF-8 to `out` (room for three bytes per unit), a lone
/// surrogate as its own three bytes: every QString has its one form, and a
/// valid one the same bytes as its file.
int toBytes(QStringView text, char* out)
{
    char* o = out;
    const int size = int(text.size());
    for (int i = 0; i < size; ++i) {
        const uint c = text[i].unicode();
        if (c < 0x80) {
            *o++ = char(c);
        } else if (c < 0x800) {
            *o++ = char(0xc0 | c >> 6);
            *o++ = char(0x80 | (c & 0x3f));
        } else if (QChar::isHighSurrogate(c) && i + 1 < size && text[i + 1].isLowSurrogate()) {
            const uint code = QChar::surrogateToUcs4(ushort(c), text[i + 1].unicode());
            ++i;
            *o++ = char(0xf0 | code >> 18);
            *o++ = char(0x80 | (code >> 12 & 0x3f));
            *o++ = char(0x80 | (code >> 6 & 0x3f));
            *o++ = char(0x80 | (code & 0x3f));
        } else {
            *o++ = char(0xe0 | c >> 12);
            *o++ = char(0x80 | (c >> 6 & 0x3f));
            *o++ = char(0x80 | (c & 0x3f));
        }
    }
    return int(o - out);
}

} // namespace

// ------------------------------------------------------------- strings

void StateElementTable::Strings::clear()
{
    m_strings.clear();
    m_entries.clear();
    m_bytes.clear();
    m_slots.clear();
}

uint64_t StateElementTable::Strings::hashOf(const char* bytes, int size) const
{
    const uint64_t k = 0x9e3779b97f4a7c15ull;
    uint64_t h = m_seed ^ (uint64_t(size) * k);
    for (; size >= 8; bytes += 8, size -= 8) {
        uint64_t word;
        std::memcpy(&word, bytes, 8);
        h = (h ^ word) * k;
        h ^= h >> 29;
    }
    uint64_t word = 0;
    // An empty string's bytes may be null (a null QString's view).
    if (size > 0)
        std::memcpy(&word, bytes, size_t(size));
    h = (h ^ word) * k;
    h ^= h >> 32;
    h *= k;
    return h ^ (h >> 29);
}

int StateElementTable::Strings::lookup(const char* bytes, int size, uint64_t hash, size_t* slot) const
{
    const size_t mask = m_slots.size() - 1;
    for (size_t i = size_t(hash) & mask;; i = (i + 1) & mask) {
        const int held = m_slots[i];
        if (held == 0) {
            *slot = i;
            return kNone;
        }
        const Entry& entry = m_entries[size_t(held - 1)];
        // An empty name may come without bytes at all (memcmp wants a pointer).
        if (entry.hash == hash && entry.size == size &&
            (size == 0 || std::memcmp(m_bytes.data() + entry.begin, bytes, size_t(size)) == 0)) {
            *slot = i;
            return held - 1;
        }
    }
}

void StateElementTable::Strings::grow()
{
    if (m_slots.empty())
        m_seed = processHashSeed() | 1;
    m_slots.assign(std::max<size_t>(64, m_slots.size() * 2), 0);
    const size_t mask = m_slots.size() - 1;
    for (size_t e = 0; e < m_entries.size(); ++e) {
        size_t i = size_t(m_entries[e].hash) & mask;
        while (m_slots[i] != 0)
            i = (i + 1) & mask;
        m_slots[i] = int(e) + 1;
    }
}

int StateElementTable::Strings::intern(const char* bytes, int size, const QString* value)
{
    // At most half full: a miss ends soon.
    if ((m_entries.size() + 1) * 2 > m_slots.size())
        grow();
    const uint64_t hash = hashOf(bytes, size);
    size_t slot;
    const int found = lookup(bytes, size, hash, &slot);
    if (found != kNone)
        return found;
    const int index = int(m_entries.size());
    m_strings.push_back(value ? *value : QString::fromUtf8(bytes, size));
    m_entries.push_back(Entry{hash, keyOf(m_strings.back()), int(m_bytes.size()), size, 0, 0});
    m_bytes.append(bytes, size_t(size));
    m_slots[slot] = index + 1;
    return index;
}

int StateElementTable::Strings::number(int index, bool* ok) const
{
    const Entry& entry = m_entries[size_t(index)];
    if (entry.numberKnown == 0) {
        // A plain decimal of up to nine digits (what every writer writes)
        // here, anything else by Qt.
        const std::string_view text = bytes(index);
        const size_t sign = !text.empty() && text[0] == '-' ? 1 : 0;
        bool plain = text.size() - sign >= 1 && text.size() - sign <= 9;
        int value = 0;
        for (size_t i = sign; plain && i < text.size(); ++i) {
            plain = text[i] >= '0' && text[i] <= '9';
            value = value * 10 + (text[i] - '0');
        }
        bool parsed = plain;
        if (plain)
            value = sign ? -value : value;
        else
            value = at(index).toInt(&parsed, 10);
        entry.number = value;
        entry.numberKnown = parsed ? 1 : -1;
    }
    *ok = entry.numberKnown > 0;
    return entry.number;
}

int StateElementTable::Strings::find(const char* bytes, int size) const
{
    if (m_slots.empty())
        return kNone;
    size_t slot;
    return lookup(bytes, size, hashOf(bytes, size), &slot);
}

uint64_t StateElementTable::Strings::keyOf(QStringView text) const
{
    return hashOf(reinterpret_cast<const char*>(text.utf16()), int(text.size()) * 2);
}

// ------------------------------------------------------------- children

void StateElementTable::Children::clear()
{
    m_slots.clear();
    m_count = 0;
    m_shift = 64;
}

size_t StateElementTable::Children::slotOf(int parent, uint32_t tag) const
{
    // Fibonacci hashing of the two together.
    const uint64_t both = uint64_t(uint32_t(parent)) << 32 | tag;
    return size_t((both * 0x9e3779b97f4a7c15ull) >> m_shift);
}

void StateElementTable::Children::grow()
{
    std::vector<Slot> old;
    old.swap(m_slots);
    const size_t size = std::max<size_t>(64, old.size() * 2);
    m_slots.resize(size);
    m_shift = 64;
    for (size_t n = size; n > 1; n >>= 1)
        --m_shift;
    const size_t mask = size - 1;
    for (const Slot& slot : old) {
        if (slot.parent == kNone)
            continue;
        size_t i = slotOf(slot.parent, slot.tag);
        while (m_slots[i].parent != kNone)
            i = (i + 1) & mask;
        m_slots[i] = slot;
    }
}

void StateElementTable::Children::reserve(size_t count)
{
    while (m_slots.size() * 3 < (m_count + count) * 4)
        grow();
}

void StateElementTable::Children::add(int parent, int name, uint64_t key, int child)
{
    // At most three quarters full: a miss (a name not in the document) ends
    // within a few slots.
    if ((m_count + 1) * 4 > m_slots.size() * 3)
        grow();
    const size_t mask = m_slots.size() - 1;
    const uint32_t tag = uint32_t(key >> 32);
    size_t i = slotOf(parent, tag);
    while (m_slots[i].parent != kNone)
        i = (i + 1) & mask;
    m_slots[i] = Slot{parent, name, child, tag};
    ++m_count;
}

// ------------------------------------------------------------- the table

void StateElementTable::clear()
{
    m_children.clear();
    m_seenBelow.clear();
    m_elements.clear();
    m_text.clear();
    m_strings.clear();
    m_rootTag.clear();
    m_rootRev.clear();
    m_inPlace = false;
    m_written = 0;
}

int StateElementTable::open(int* lastChild, Tag tag)
{
    const int index = int(m_elements.size());
    m_elements.emplace_back();
    Element& element = m_elements.back();
    element.tag = tag;
    element.textBegin = textSize();
    if (*lastChild != kNone)
        m_elements[size_t(*lastChild)].nextSibling = index;
    *lastChild = index;
    return index;
}

void StateElementTable::close(int index)
{
    Element& element = m_elements[size_t(index)];
    element.end = int(m_elements.size());
    element.textEnd = textSize();
    // Its children are all known now: mark the first of each name (what
    // child() and nextNamed() find), in one walk over them while they are
    // still in the cache.
    int count = 0;
    for (int c = firstChild(index); c != kNone; c = m_elements[size_t(c)].nextSibling) {
        ++count;
        Element& child = m_elements[size_t(c)];
        const int name = child.nameId;
        if (name == kNone)
            continue;
        if (size_t(name) >= m_seenBelow.size())
            m_seenBelow.resize(std::max(size_t(name) + 1, m_seenBelow.size() * 2), kNone);
        child.firstOfName = m_seenBelow[size_t(name)] != index;
        m_seenBelow[size_t(name)] = index;
    }
    m_elements[size_t(index)].manyChildren = count > kWalkedChildren;
}

void StateElementTable::indexChildren(int parent) const
{
    const Element& element = m_elements[size_t(parent)];
    element.indexed = true;
    size_t count = 0;
    for (int c = firstChild(parent); c != kNone; c = m_elements[size_t(c)].nextSibling)
        ++count;
    m_children.reserve(count);
    for (int c = firstChild(parent); c != kNone; c = m_elements[size_t(c)].nextSibling) {
        const Element& child = m_elements[size_t(c)];
        if (child.firstOfName)
            m_children.add(parent, child.nameId, m_strings.key(child.nameId), c);
    }
}

void StateElementTable::appendText(const QChar* text, int length)
{
    // As QString::toLatin1: a character beyond Latin-1 becomes '?'.
    const int at = m_text.size();
    m_text.resize(at + length);
    char* out = m_text.data() + at;
    for (int i = 0; i < length; ++i) {
        const ushort c = text[i].unicode();
        out[i] = c < 0x100 ? char(c) : '?';
    }
}

int StateElementTable::shared(const QString& value)
{
    std::string bytes(size_t(value.size()) * 3, '\0');
    const int size = toBytes(value, &bytes[0]);
    return m_strings.intern(bytes.data(), size, &value);
}

bool StateElementTable::read(const QByteArray& xml, int maxDepth, QString* error, Reader first)
{
    if (first == Reader::Scanner) {
        clear();
        m_lastReader = Reader::Scanner;
        if (readScanned(xml, maxDepth, nullptr)) {
            m_text.squeeze();
            return true;
        }
    }
    clear();
    m_lastReader = Reader::StreamReader;
    return readStreamed(xml, maxDepth, error);
}

bool StateElementTable::readInPlace(QByteArray xml, int maxDepth)
{
    clear();
    m_lastReader = Reader::Scanner;
    m_text = std::move(xml);
    m_inPlace = true;
    // Its own bytes (detached now, never moved while it is read).
    char* bytes = m_text.data();
    if (!readScanned(m_text, maxDepth, bytes)) {
        clear();
        return false;
    }
    m_inPlace = false;
    m_text.resize(m_written);
    m_text.squeeze();
    return true;
}

bool StateElementTable::readScanned(const QByteArray& xml, int maxDepth, char* inPlace)
{
    // As readStreamed: all the text's room at once, a guess for the
    // elements, here a generous one (room never used is never touched, and a
    // session's states take from 70 bytes each): moving millions of elements
    // to a larger vector costs more than the address space.
    if (!inPlace)
        m_text.reserve(xml.size());
    m_elements.reserve(size_t(xml.size() / 48 + 1));
    StateXmlScanner scanner(xml);
    std::vector<std::pair<int, int>> stack;
    // The bytes of each open element's path (see kMaxPathBytes).
    std::vector<int> pathBytes;
    int lastRoot = kNone;
    // A session repeats one run of elements for each of its many nodes: the
    // name after a name, and a name's type and size, are most often those of
    // the last time, which one comparison confirms (see Strings::intern).
    struct Seen
    {
        int nextName = kNone;
        int type = kNone;
        int size = kNone;
    };
    std::vector<Seen> seen;
    const auto seenOf = [&seen](int id) -> Seen& {
        if (size_t(id) >= seen.size())
            seen.resize(std::max(size_t(id) + 1, seen.size() * 2));
        return seen[size_t(id)];
    };
    int lastName = kNone;
    while (true) {
        switch (scanner.next()) {
        case StateXmlScanner::Token::StartElement: {
            // Too deep, or too many: the stream reader refuses it, with its message.
            if (int(stack.size()) >= maxDepth || m_elements.size() >= maxElements(xml))
                return false;
            const int parent = stack.empty() ? kNone : stack.back().first;
            int* lastChild = stack.empty() ? &lastRoot : &stack.back().second;
            const StateXmlScanner::Span tag = scanner.name();
            const int index = open(lastChild, tagOf(tag));
            Element& element = m_elements.back();
            const int count = scanner.attributeCount();
            // The name's string, once read (empty ones too).
            int name = kNone;
            for (int i = 0; i < count; ++i) {
                const StateXmlScanner::Span key = scanner.attributeName(i);
                const StateXmlScanner::Span value = scanner.attributeValue(i);
                if (key.equals("name", 4)) {
                    name = m_strings.intern(lastName == kNone ? kNone : seenOf(lastName).nextName, value.data,
                                            value.size);
                    if (lastName != kNone)
                        seenOf(lastName).nextName = name;
                    lastName = name;
                    element.nameId = value.size > 0 ? name : kNone;
                } else if (key.equals("type", 4)) {
                    element.typeId =
                        m_strings.intern(name == kNone ? kNone : seenOf(name).type, value.data, value.size);
                    if (name != kNone)
                        seenOf(name).type = element.typeId;
                    element.hasType = true;
                } else if (key.equals("size", 4)) {
                    element.sizeId =
                        m_strings.intern(name == kNone ? kNone : seenOf(name).size, value.data, value.size);
                    if (name != kNone)
                        seenOf(name).size = element.sizeId;
                    element.hasSize = true;
                } else if (parent == kNone && key.equals("rev", 3)) {
                    m_rootRev = QString::fromUtf8(value.data, value.size);
                }
            }
            if (parent == kNone)
                m_rootTag = QString::fromUtf8(tag.data, tag.size);
            // Beyond a bound: the stream reader refuses it, with its message.
            if (!pathWithin(&pathBytes, element.nameId))
                return false;
            stack.emplace_back(index, kNone);
            break;
        }
        case StateXmlScanner::Token::EndElement:
            close(stack.back().first);
            if (!stateTextWithin(stack.back().first))
                return false;
            stack.pop_back();
            pathBytes.pop_back();
            break;
        case StateXmlScanner::Token::Text:
            if (inPlace)
                m_written += scanner.writeTextLatin1(inPlace + m_written);
            else
                scanner.appendTextLatin1(&m_text);
            break;
        case StateXmlScanner::Token::EndDocument:
            return true;
        case StateXmlScanner::Token::Unsure:
            return false;
        }
    }
}

size_t StateElementTable::maxElements(const QByteArray& xml)
{
    return size_t(xml.size()) / kBytesPerElement + kElementsOfAnyFile;
}

bool StateElementTable::pathWithin(std::vector<int>* pathBytes, int nameId) const
{
    const int name = nameId == kNone ? 0 : int(m_strings.bytes(nameId).size());
    const int bytes = (pathBytes->empty() ? 0 : pathBytes->back() + 1) + name;
    pathBytes->push_back(bytes);
    return bytes <= kMaxPathBytes;
}

bool StateElementTable::stateTextWithin(int element) const
{
    const Element& e = m_elements[size_t(element)];
    return e.tag != Tag::State || e.textEnd - e.textBegin <= kMaxStateTextBytes;
}

bool StateElementTable::readStreamed(const QByteArray& xml, int maxDepth, QString* error)
{
    // Room for all of it at once: the text below the elements is most of a
    // file, and growing a buffer of a few megabytes step by step copies it
    // again and again. The elements' room is a guess (a state of a session
    // takes about a hundred bytes); the table grows past it if need be.
    m_text.reserve(xml.size());
    m_elements.reserve(size_t(xml.size() / 96 + 1));
    // The reader keeps each piece whole (and compares every attribute of an
    // element with every other): it reads only up to the first piece beyond
    // a bound, and through a device, which it decodes a few kilobytes at a
    // time where it would decode a whole buffer at once.
    int cut = xml.size();
    QString overrun;
    const bool over = StateXmlScanner::findOverrun(xml, &cut, &overrun);
    QByteArray upToCut = QByteArray::fromRawData(xml.constData(), cut);
    QBuffer device(&upToCut);
    device.open(QIODevice::ReadOnly);
    QXmlStreamReader reader(&device);
    reader.setNamespaceProcessing(false);
    // The open elements, each with its last child so far (for the sibling links).
    std::vector<std::pair<int, int>> stack;
    std::vector<int> pathBytes;
    int lastRoot = kNone;
    const auto refuse = [&](const QString& why) {
        if (error)
            *error = why;
        clear();
        return false;
    };
    const auto atLine = [&](const QString& why) { return QStringLiteral("line %1: %2").arg(reader.lineNumber()).arg(why); };
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement: {
            if (int(stack.size()) >= maxDepth)
                return refuse(QStringLiteral("elements nested deeper than %1 levels").arg(maxDepth));
            if (m_elements.size() >= maxElements(xml))
                return refuse(atLine(QStringLiteral("more elements than one in %1 bytes").arg(kBytesPerElement)));
            const int parent = stack.empty() ? kNone : stack.back().first;
            int* lastChild = stack.empty() ? &lastRoot : &stack.back().second;
            const int index = open(lastChild, tagOf(reader.qualifiedName()));
            const QXmlStreamAttributes attributes = reader.attributes();
            Element& element = m_elements.back();
            for (const QXmlStreamAttribute& attribute : attributes) {
                const QStringRef key = attribute.qualifiedName();
                if (key == kAttributeName) {
                    const int id = shared(attribute.value().toString());
                    element.nameId = m_strings.at(id).isEmpty() ? kNone : id;
                } else if (key == kAttributeType) {
                    element.typeId = shared(attribute.value().toString());
                    element.hasType = true;
                } else if (key == kAttributeSize) {
                    element.sizeId = shared(attribute.value().toString());
                    element.hasSize = true;
                } else if (parent == kNone && key == kAttributeRev) {
                    m_rootRev = attribute.value().toString();
                }
            }
            if (parent == kNone)
                m_rootTag = reader.qualifiedName().toString();
            if (!pathWithin(&pathBytes, element.nameId))
                return refuse(atLine(QStringLiteral("a path of names longer than %1 bytes").arg(kMaxPathBytes)));
            stack.emplace_back(index, kNone);
            break;
        }
        case QXmlStreamReader::EndElement:
            close(stack.back().first);
            if (!stateTextWithin(stack.back().first))
                return refuse(atLine(QStringLiteral("the text of a state longer than %1 bytes").arg(kMaxStateTextBytes)));
            stack.pop_back();
            pathBytes.pop_back();
            break;
        case QXmlStreamReader::Characters:
            // Blank text between elements says nothing: a payload is read
            // without its blanks.
            if (!stack.empty() && !reader.isWhitespace()) {
                const QStringRef text = reader.text();
                appendText(text.constData(), text.size());
            }
            break;
        default:
            break;
        }
    }
    // A fault before the cut is told first; the end the cut makes is not one.
    if (reader.hasError() && !(over && reader.error() == QXmlStreamReader::PrematureEndOfDocumentError))
        return refuse(atLine(reader.errorString()));
    if (over)
        return refuse(atLine(overrun));
    if (m_elements.empty())
        return refuse(QStringLiteral("no root element"));
    m_text.squeeze();
    return true;
}

void StateElementTable::take(const QDomDocument& document)
{
    clear();
    const QDomElement rootElement = document.documentElement();
    if (rootElement.isNull())
        return;
    m_rootTag = rootElement.tagName();
    m_rootRev = rootElement.attribute(kAttributeRev);
    struct Frame
    {
        int element;
        int lastChild;
        QDomNode next;
    };
    auto openElement = [this](const QDomElement& e, int* lastChild) {
        const QString tag = e.tagName();
        const int index = open(lastChild, tagOf(QStringRef(&tag)));
        Element& element = m_elements.back();
        const int name = shared(e.attribute(kAttributeName));
        element.nameId = m_strings.at(name).isEmpty() ? kNone : name;
        element.hasType = e.hasAttribute(kAttributeType);
        element.typeId = shared(e.attribute(kAttributeType));
        element.hasSize = e.hasAttribute(kAttributeSize);
        element.sizeId = shared(e.attribute(kAttributeSize));
        return index;
    };
    int lastRoot = kNone;
    // Without recursion: a document's nesting is not bounded here.
    std::vector<Frame> stack;
    stack.push_back({openElement(rootElement, &lastRoot), kNone, rootElement.firstChild()});
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next.isNull()) {
            close(frame.element);
            stack.pop_back();
            continue;
        }
        const QDomNode node = frame.next;
        frame.next = node.nextSibling();
        if (node.isElement()) {
            const QDomElement e = node.toElement();
            const int index = openElement(e, &frame.lastChild);
            stack.push_back({index, kNone, e.firstChild()});
        } else if (node.isText()) {
            // Text and CDATA sections, as QDomElement::text takes them.
            const QString text = node.nodeValue();
            appendText(text.constData(), text.size());
        }
    }
}

QByteArray StateElementTable::textOf(int element) const
{
    const Element& e = at(element);
    return m_text.mid(e.textBegin, e.textEnd - e.textBegin);
}

int StateElementTable::child(int parent, QStringView name) const
{
    if (name.isEmpty())
        return kNone;
    if (m_elements[size_t(parent)].manyChildren) {
        if (!m_elements[size_t(parent)].indexed)
            indexChildren(parent);
        return m_children.find(parent, m_strings.keyOf(name),
                               [&](int candidate) { return QStringView(m_strings.at(candidate)) == name; });
    }
    const int id = stringId(name);
    return id == kNone ? kNone : childNamed(parent, id);
}

int StateElementTable::childNamed(int parent, int name) const
{
    if (name == kNone || m_strings.at(name).isEmpty())
        return kNone;
    if (m_elements[size_t(parent)].manyChildren) {
        if (!m_elements[size_t(parent)].indexed)
            indexChildren(parent);
        return m_children.find(parent, m_strings.key(name), [&](int candidate) { return candidate == name; });
    }
    // The first of the name in document order is the one marked first.
    for (int c = firstChild(parent); c != kNone; c = m_elements[size_t(c)].nextSibling) {
        if (m_elements[size_t(c)].nameId == name)
            return c;
    }
    return kNone;
}

int StateElementTable::stringId(QStringView text) const
{
    // A name is short: its bytes on the stack, as shared() writes them.
    char local[256];
    std::string heap;
    char* out = local;
    if (text.size() * 3 > qsizetype(sizeof local)) {
        heap.resize(size_t(text.size()) * 3);
        out = &heap[0];
    }
    return m_strings.find(out, toBytes(text, out));
}

int StateElementTable::find(int parent, const QString& path) const
{
    QString remainder = path;
    QString first = qel::statepath::firstComponent(remainder);
    if (first.isEmpty())
        first = path;
    for (int e = firstChild(parent); e != kNone; e = nextSibling(e)) {
        if (name(e) != first)
            continue;
        if (!remainder.isEmpty())
            return find(e, remainder);
        return e;
    }
    return kNone;
}

bool StateElementTable::typeAndSize(int element, int typeFallback, int* type, int* size) const
{
    const Element& e = at(element);
    bool typeOk = true;
    bool sizeOk = true;
    *type = e.hasType ? m_strings.number(e.typeId, &typeOk) : typeFallback;
    *size = e.hasSize ? m_strings.number(e.sizeId, &sizeOk) : 0;
    return typeOk && sizeOk;
}

int StateElementTable::countNodes(int element) const
{
    int count = 0;
    for (int e = element + 1; e < at(element).end; ++e)
        if (at(e).tag == Tag::Node)
            ++count;
    return count;
}
