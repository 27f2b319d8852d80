#include "StateMap/StateSerializer.h"

#include "StateMap/StatePath.h"
#include "StateMap/StateTranslator/ChildListTranslator.h"
#include "StateMap/TranslatorFactory.h"

#include <QByteArray>
#include <QBuffer>
#include <QSaveFile>
#include <QXmlStreamWriter>

namespace {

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
    for (const QString& path : paths) {
        ok = StateSerializer::writeNode(map, &writer, path, true, QString(), handler) && ok;
        if (handler)
            handler->progress(1.0f / float(count), QStringLiteral("Writing %1...").arg(path));
    }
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
    QString name = qel::statepath::lastComponent(path);
    if (name.isEmpty())
        name = QStringLiteral("/");
    const QString statePath = path.left(path.lastIndexOf(QLatin1Char('/')));

    const QByteArray stateKey = statePath.toUtf8();
    if (map->hasProperty(stateKey.constData())) {
        qel::refptr<Property> property(map->getProperty(stateKey.constData()));
        State state = property->copyState();
        // The controller fields a read clears (the kind of the last change,
        // ...) are not written: they tell what happened last in this run,
        // and would make the same session save other bytes each time.
        TranslatorFactory* factory = map->factory();
        if (factory && state._size > 0 && TranslatorFactory::hasControllerFace(state._type)) {
            state = State(state._type, state._size, state.data());
            factory->resetNonValueRelated(state);
        }
        if (state._type != StateType::Empty) {
            writer->writeStartElement(QStringLiteral("state"));
            writer->writeAttribute(QStringLiteral("name"), name);
            writer->writeAttribute(QStringLiteral("type"), QString::number(state._type));
            writer->writeAttribute(QStringLiteral("size"), QString::number(state._size));
            const QByteArray bytes = QByteArray::fromRawData(state.data(), state._size);
            writer->writeCDATA(QString::fromLatin1(bytes.toBase64()));
            writer->writeEndElement();
        }
        return true;
    }

    const QByteArray childrenKey = (path + QStringLiteral("children")).toUtf8();
    if (!map->hasProperty(childrenKey.constData()))
        return true;
    qel::refptr<Property> children(map->getProperty(childrenKey.constData()));
    const State list = children->copyState();
    std::vector<ChildListTranslator::Entry> entries;
    if (list._type != StateType::ChildList || !ChildListTranslator::parseEntries(list, entries))
        return false;

    writer->writeStartElement(subset ? QStringLiteral("subset") : QStringLiteral("node"));
    writer->writeAttribute(QStringLiteral("name"), name);
    writer->writeAttribute(QStringLiteral("type"), type);
    // `entries` points into `list`, which this function holds: a child that
    // edits the list meanwhile cannot pull the names away.
    for (const ChildListTranslator::Entry& entry : entries) {
        const QString childName = QString::fromUtf8(entry.name);
        const QString childType = QString::fromUtf8(entry.type);
        if (!writeNode(map, writer, path + childName + QLatin1Char('/'), false, childType, handler)) {
            writer->writeEndElement();
            return false;
        }
    }
    writer->writeEndElement();
    return true;
}
