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

/// The walk of writeNode over the entries below a path. With a handler,
/// every entry written is a step: a state, or a node that lists nothing,
/// counts its share of the whole, a node's share going to its entries in
/// equal parts. So the steps come as often as entries are written, however
/// the tree is shaped, and their shares add up to the path's. The handler's
/// stopped() ends the walk at the next step.
class NodeWalk
{
public:
    NodeWalk(StateMap* map, QXmlStreamWriter* writer, StateNode::ProgressHandler* handler)
        : m_map(map), m_writer(writer), m_handler(handler)
    {
    }

    /// writeNode for `path`, whose share of the whole is `share`.
    bool write(const QString& path, bool subset, const QString& type, double share);
    /// What was counted and not told yet goes to the handler now.
    void tellRest()
    {
        if (m_handler && m_untold > 0.0)
            m_handler->progress(float(m_untold), QString());
        m_untold = 0.0;
    }

private:
    /// One step done: `share` counted. False when the handler asks the walk
    /// to stop.
    bool step(double share)
    {
        if (!m_handler)
            return true;
        m_untold += share;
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
    double m_untold = 0.0;
};

bool NodeWalk::write(const QString& path, bool subset, const QString& type, double share)
{
    QString name = qel::statepath::lastComponent(path);
    if (name.isEmpty())
        name = QStringLiteral("/");
    const QString statePath = path.left(path.lastIndexOf(QLatin1Char('/')));

    const QByteArray stateKey = statePath.toUtf8();
    if (m_map->hasProperty(stateKey.constData())) {
        qel::refptr<Property> property(m_map->getProperty(stateKey.constData()));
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
        return step(share);
    }

    const QByteArray childrenKey = (path + QStringLiteral("children")).toUtf8();
    if (!m_map->hasProperty(childrenKey.constData()))
        return step(share);
    qel::refptr<Property> children(m_map->getProperty(childrenKey.constData()));
    const State list = children->copyState();
    std::vector<ChildListTranslator::Entry> entries;
    if (list._type != StateType::ChildList || !ChildListTranslator::parseEntries(list, entries))
        return false;

    m_writer->writeStartElement(subset ? QStringLiteral("subset") : QStringLiteral("node"));
    m_writer->writeAttribute(QStringLiteral("name"), name);
    m_writer->writeAttribute(QStringLiteral("type"), type);
    // `entries` points into `list`, which this function holds: a child that
    // edits the list meanwhile (in a pass of the event loop a step lets run)
    // cannot pull the names away.
    const double childShare = entries.empty() ? 0.0 : share / double(entries.size());
    for (const ChildListTranslator::Entry& entry : entries) {
        const QString childName = QString::fromUtf8(entry.name);
        const QString childType = QString::fromUtf8(entry.type);
        if (!write(path + childName + QLatin1Char('/'), false, childType, childShare)) {
            m_writer->writeEndElement();
            return false;
        }
    }
    m_writer->writeEndElement();
    return entries.empty() ? step(share) : true;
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
    for (const QString& path : paths) {
        ok = walk.write(path, true, QString(), 1.0 / double(count)) && ok;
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
    const bool written = walk.write(path, subset, type, 1.0);
    walk.tellRest();
    return written;
}
