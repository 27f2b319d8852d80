#include "StateElementTable.h"

#include "StateMap/StatePath.h"

#include <QDomDocument>
#include <QDomElement>
#include <QXmlStreamReader>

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

const QLatin1String kAttributeName("name");
const QLatin1String kAttributeType("type");
const QLatin1String kAttributeSize("size");
const QLatin1String kAttributeRev("rev");

} // namespace



void StateElementTable::clear()
{
    // The keys first: their names live in the strings.
    m_children.clear();
    m_elements.clear();
    m_text.clear();
    m_strings.clear();
    m_rootTag.clear();
    m_rootRev.clear();
}

int StateElementTable::open(int* lastChild, Tag tag)
{
    const int index = int(m_elements.size());
    m_elements.emplace_back();
    Element& element = m_elements.back();
    element.tag = tag;
    element.textBegin = m_text.size();
    if (*lastChild != kNone)
        m_elements[size_t(*lastChild)].nextSibling = index;
    *lastChild = index;
    return index;
}

void StateElementTable::addChild(int parent, int index)
{
    // Only the first child of a name: the one every lookup finds.
    const QString& name = m_elements[size_t(index)].name;
    if (name.isEmpty())
        return;
    // One lookup: a new entry starts at 0, so the index is kept plus one.
    int& entry = m_children[ChildKey{parent, QStringView(name)}];
    if (entry == 0)
        entry = index + 1;
}

void StateElementTable::close(int index)
{
    Element& element = m_elements[size_t(index)];
    element.end = int(m_elements.size());
    element.textEnd = m_text.size();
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

QString StateElementTable::shared(const QString& value)
{
    const auto it = m_strings.constFind(value);
    if (it != m_strings.constEnd())
        return *it;
    m_strings.insert(value);
    return value;
}

bool StateElementTable::read(const QByteArray& xml, int maxDepth, QString* error)
{
    clear();
    // Room for all of it at once: the text below the elements is most of a
    // file, and growing a buffer of a few megabytes step by step copies it
    // again and again. The elements' room is a guess (a state of a session
    // takes about a hundred bytes); the table grows past it if need be.
    m_text.reserve(xml.size());
    m_elements.reserve(size_t(xml.size() / 96 + 1));
    QXmlStreamReader reader(xml);
    reader.setNamespaceProcessing(false);
    // The open elements, each with its last child so far (for the sibling links).
    std::vector<std::pair<int, int>> stack;
    int lastRoot = kNone;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement: {
            if (int(stack.size()) >= maxDepth) {
                if (error)
                    *error = QStringLiteral("elements nested deeper than %1 levels").arg(maxDepth);
                clear();
                return false;
            }
            const int parent = stack.empty() ? kNone : stack.back().first;
            int* lastChild = stack.empty() ? &lastRoot : &stack.back().second;
            const int index = open(lastChild, tagOf(reader.qualifiedName()));
            const QXmlStreamAttributes attributes = reader.attributes();
            Element& element = m_elements.back();
            for (const QXmlStreamAttribute& attribute : attributes) {
                const QStringRef key = attribute.qualifiedName();
                if (key == kAttributeName)
                    element.name = shared(attribute.value().toString());
                else if (key == kAttributeType) {
                    element.type = shared(attribute.value().toString());
                    element.hasType = true;
                } else if (key == kAttributeSize) {
                    element.size = shared(attribute.value().toString());
                    element.hasSize = true;
                } else if (parent == kNone && key == kAttributeRev) {
                    m_rootRev = attribute.value().toString();
                }
            }
            if (parent == kNone)
                m_rootTag = reader.qualifiedName().toString();
            else
                addChild(parent, index);
            stack.emplace_back(index, kNone);
            break;
        }
        case QXmlStreamReader::EndElement:
            close(stack.back().first);
            stack.pop_back();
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
    if (reader.hasError() || m_elements.empty()) {
        if (error)
            *error = reader.hasError() ? QStringLiteral("line %1: %2").arg(reader.lineNumber()).arg(reader.errorString())
                                       : QStringLiteral("no root element");
        clear();
        return false;
    }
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
    auto openElement = [this](const QDomElement& e, int parent, int* lastChild) {
        const QString tag = e.tagName();
        const int index = open(lastChild, tagOf(QStringRef(&tag)));
        Element& element = m_elements.back();
        element.name = shared(e.attribute(kAttributeName));
        element.hasType = e.hasAttribute(kAttributeType);
        element.type = shared(e.attribute(kAttributeType));
        element.hasSize = e.hasAttribute(kAttributeSize);
        element.size = shared(e.attribute(kAttributeSize));
        if (parent != kNone)
            addChild(parent, index);
        return index;
    };
    int lastRoot = kNone;
    // Without recursion: a document's nesting is not bounded here.
    std::vector<Frame> stack;
    stack.push_back({openElement(rootElement, kNone, &lastRoot), kNone, rootElement.firstChild()});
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
            const int index = openElement(e, frame.element, &frame.lastChild);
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
    return m_children.value(ChildKey{parent, name}, 0) - 1;
}

int StateElementTable::find(int parent, const QString& path) const
{
    QString remainder = path;
    QString first = qel::statepath::firstComponent(remainder);
    if (first.isEmpty())
        first = path;
    for (int e = firstChild(parent); e != kNone; e = nextSibling(e)) {
        if (at(e).name != first)
            continue;
        if (!remainder.isEmpty())
            return find(e, remainder);
        return e;
    }
    return kNone;
}

int StateElementTable::countNodes(int element) const
{
    int count = 0;
    for (int e = element + 1; e < at(element).end; ++e)
        if (at(e).tag == Tag::Node)
            ++count;
    return count;
}
