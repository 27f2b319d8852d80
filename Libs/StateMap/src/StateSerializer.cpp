#include "StateMap/StateSerializer.h"

#include "StateMap/StatePath.h"
#include "StateMap/StateTranslator/ChildListTranslator.h"
#include "StateMap/TranslatorFactory.h"

#include <QByteArray>
#include <QBuffer>
#include <QSaveFile>
#include <QXmlStreamWriter>

namespace {

/// The least share of the whole a step tells its handler as counted: what
/// is smaller waits for the next steps (a float that adds up a million
/// shares of a millionth each would lose most of them).
constexpr double kLeastToldShare = 1.0 / 4096.0;

/// The walk of writeNode over the entries below a path. With a handler, the
/// walk first counts the entries it will write (a state, or a node that
/// lists nothing), then tells a step for each as it writes it, each the same
/// share of the whole: the bar moves as the bytes come, however the tree is
/// shaped (a song's clips are one list among a dozen small nodes). The
/// count, which looks up the children lists of the nodes alone, costs a few
/// per cent of the write, and tells steps of no share. The handler's
/// stopped() ends the walk at the next step.
class NodeWalk
{
public:
    NodeWalk(StateMap* map, QXmlStreamWriter* writer, StateNode::ProgressHandler* handler)
        : m_map(map), m_writer(writer), m_handler(handler)
    {
    }

    /// With a handler, counts the entries below `paths`: each is then that
    /// share of the whole. False when the handler stopped the count.
    bool countEntries(const QStringList& paths)
    {
        if (!m_handler)
            return true;
        double entries = 0.0;
        for (const QString& path : paths) {
            QByteArray bytes = path.toUtf8();
            entries += double(count(bytes));
            if (m_handler->stopped())
                return false;
        }
        m_share = entries > 0.0 ? 1.0 / entries : 0.0;
        return true;
    }
    /// writeNode for `path`.
    bool write(const QString& path, bool subset, const QString& type);
    /// What was counted and not told yet goes to the handler now.
    void tellRest()
    {
        if (m_handler && m_untold > 0.0)
            m_handler->progress(float(m_untold), QString());
        m_untold = 0.0;
    }

private:
    /// The state of `path` (without its "/"), when the map has one.
    qel::refptr<Property> stateOf(const QString& path) const
    {
        const QByteArray key = path.left(path.lastIndexOf(QLatin1Char('/'))).toUtf8();
        return m_map->hasProperty(key.constData()) ? m_map->getProperty(key.constData()) : qel::refptr<Property>();
    }
    /// What a path's children list holds.
    enum class Listing { None, Entries, Bad };
    /// The entries of `path`'s children list, which `list` holds.
    Listing entriesOf(const QString& path, State* list, std::vector<ChildListTranslator::Entry>* entries) const
    {
        const QByteArray key = (path + QStringLiteral("children")).toUtf8();
        if (!m_map->hasProperty(key.constData()))
            return Listing::None;
        *list = m_map->getProperty(key.constData())->copyState();
        return list->_type == StateType::ChildList && ChildListTranslator::parseEntries(*list, *entries)
                   ? Listing::Entries
                   : Listing::Bad;
    }
    /// The entries write() tells below `path` (UTF-8, ending in "/", as it
    /// is left); at least 1.
    qint64 count(QByteArray& path);
    /// One entry written. False when the handler asks the walk to stop.
    bool step()
    {
        if (!m_handler)
            return true;
        m_untold += m_share;
        float told = 0.0f;
        if (m_untold >= kLeastToldShare) {
            told = float(m_untold);
            m_untold = 0.0;
        }
        m_handler->progress(told, QString());
        return !m_handler->stopped();
    }

    StateMap* const m_map;
    QXmlStreamWriter* const m_writer;
    StateNode::ProgressHandler* const m_handler;
    /// Each entry's share of the whole (countEntries).
    double m_share = 0.0;
    double m_untold = 0.0;
};

qint64 NodeWalk::count(QByteArray& path)
{
    // The children list, in the path's own bytes: no text is made for it.
    const int length = path.size();
    path += "children";
    State list;
    if (m_map->hasProperty(path.constData()))
        list = m_map->getProperty(path.constData())->copyState();
    path.truncate(length);
    std::vector<ChildListTranslator::Entry> entries;
    if (list._type != StateType::ChildList || !ChildListTranslator::parseEntries(list, entries) || entries.empty())
        return 1;
    // A step of no share per node: the count of a large song lets the
    // events run too.
    m_handler->progress(0.0f, QString());
    if (m_handler->stopped())
        return 1;
    qint64 below = 0;
    for (const ChildListTranslator::Entry& entry : entries) {
        // A state is listed without a type, a node with its type: only a
        // node's list is looked up (a count that takes a node listed
        // without one for a state only moves the bar to its end early).
        if (entry.typeLength == 0) {
            ++below;
            continue;
        }
        path += entry.name;
        path += '/';
        below += count(path);
        path.truncate(length);
    }
    return below;
}

bool NodeWalk::write(const QString& path, bool subset, const QString& type)
{
    QString name = qel::statepath::lastComponent(path);
    if (name.isEmpty())
        name = QStringLiteral("/");
    if (const qel::refptr<Property> property = stateOf(path)) {
        State state = property->copyState();
        // The controller fields a read clears (the kind of the last change,
        // ...) are not written: they tell what happened last in this run,
        // and would make the same session save other bytes each time.
        TranslatorFactory* factory = m_map->factory();
        if (factory && state._size > 0 && TranslatorFactory::hasControllerFace(state._type)) {
            state = State(state._type, state._size, state.data());
            factory->resetNonValueRelated(state);
        }
        if (state._type != StateType::Empty) {
            m_writer->writeStartElement(QStringLiteral("state"));
            m_writer->writeAttribute(QStringLiteral("name"), name);
            m_writer->writeAttribute(QStringLiteral("type"), QString::number(state._type));
            m_writer->writeAttribute(QStringLiteral("size"), QString::number(state._size));
            const QByteArray bytes = QByteArray::fromRawData(state.data(), state._size);
            m_writer->writeCDATA(QString::fromLatin1(bytes.toBase64()));
            m_writer->writeEndElement();
        }
        return step();
    }

    // `entries` points into `list`, which this function holds: a child that
    // edits the list meanwhile (in a pass of the event loop a step lets run)
    // cannot pull the names away.
    State list;
    std::vector<ChildListTranslator::Entry> entries;
    const Listing listing = entriesOf(path, &list, &entries);
    if (listing == Listing::None)
        return step();
    if (listing == Listing::Bad)
        return false;

    m_writer->writeStartElement(subset ? QStringLiteral("subset") : QStringLiteral("node"));
    m_writer->writeAttribute(QStringLiteral("name"), name);
    m_writer->writeAttribute(QStringLiteral("type"), type);
    for (const ChildListTranslator::Entry& entry : entries) {
        const QString childName = QString::fromUtf8(entry.name);
        const QString childType = QString::fromUtf8(entry.type);
        if (!write(path + childName + QLatin1Char('/'), false, childType)) {
            m_writer->writeEndElement();
            return false;
        }
    }
    m_writer->writeEndElement();
    return entries.empty() ? step() : true;
}

/// Writes the document body; true when every path succeeded.
bool writeStateXml(StateMap* map, QXmlStreamWriter& writer, const QStringList& paths,
                   const QString& rev, StateNode::ProgressHandler* handler)
{
    writer.setAutoFormatting(true);
    writer.writeStartDocument();
    writer.writeStartElement(QStringLiteral("StateXML"));
    writer.writeAttribute(QStringLiteral("rev"), rev);
    const int count = paths.size();
    if (handler) {
        handler->setPosition(0.0f);
        handler->setTotal(float(count));
    }
    bool ok = count > 0;
    NodeWalk walk(map, &writer, handler);
    if (!walk.countEntries(paths))
        return false;
    for (const QString& path : paths) {
        ok = walk.write(path, true, QString()) && ok;
        if (handler && handler->stopped())
            return false;
    }
    walk.tellRest();
    writer.writeEndElement();
    writer.writeEndDocument();
    return ok && !writer.hasError();
}

} // namespace

StateSerializer::StateSerializer(StateMap* map) : m_map(map) {}

StateSerializer::~StateSerializer() = default;

bool StateSerializer::saveFile(const QString& fileName, const QStringList& paths, const QString& rev,
                               StateNode::ProgressHandler* handler)
{
    // A failed or partial save must never cost the user the previous file:
    // the document goes to a temporary file that replaces the old one only
    // once it is complete. It is built in memory and written unbuffered, so
    // a short write (a full disk) shows in write()'s answer; through a
    // buffer it would pass unnoticed and the truncated file would be
    // committed.
    QByteArray document;
    QBuffer buffer(&document);
    buffer.open(QIODevice::WriteOnly);
    if (!writeFile(&buffer, paths, rev, handler))
        return false;
    QSaveFile file(fileName);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered) || file.write(document) != document.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

bool StateSerializer::writeFile(QIODevice* device, const QStringList& paths, const QString& rev,
                                StateNode::ProgressHandler* handler)
{
    QXmlStreamWriter writer(device);
    return writeStateXml(m_map.get(), writer, paths, rev, handler);
}

bool StateSerializer::writeDocument(QString* out, const QString& path)
{
    QXmlStreamWriter writer(out);
    writer.setAutoFormatting(true);
    writer.writeStartDocument();
    writer.writeStartElement(QStringLiteral("StateXML"));
    const bool ok = writeNode(m_map.get(), &writer, path, true, QString(), nullptr);
    writer.writeEndElement();
    writer.writeEndDocument();
    return ok;
}

bool StateSerializer::writeNode(StateMap* map, QXmlStreamWriter* writer, const QString& path, bool subset,
                                const QString& type, StateNode::ProgressHandler* handler)
{
    NodeWalk walk(map, writer, handler);
    if (!walk.countEntries({path}))
        return false;
    const bool written = walk.write(path, subset, type);
    walk.tellRest();
    return written;
}
