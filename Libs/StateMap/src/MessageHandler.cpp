/*
 * Turns a stream of raw bytes into messages. write appends bytes to a buffer, parse lets the
 * installed reader cut complete message bodies out of it, and takeMessages hands over the bodies
 * collected so far, oldest first.
 */
#include "StateMap/MessageHandler.h"

#include <utility>

MessageReader::~MessageReader() = default;

MessageHandler::MessageHandler() = default;

MessageHandler::~MessageHandler()
{
    delete reader;
}

void MessageHandler::setReader(MessageReader* newReader)
{
    QWriteLocker locker(&lock);
    if (newReader != reader)
        delete reader;
    reader = newReader;
}

void MessageHandler::write(const char* data, qint64 length)
{
    buffer.append(data, length);
}

void MessageHandler::parse()
{
    QWriteLocker locker(&lock);
    if (!reader)
        return;
    buffer.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    qint64 parsedTo = buffer.pos();
    while (!buffer.atEnd()) {
        QByteArray body;
        if (!reader->readMessage(&buffer, &body))
            break;
        // A reader that claims a message without moving would loop forever.
        if (buffer.pos() <= parsedTo)
            break;
        // A null body means the reader moved past bytes that carry no message; an empty but
        // non-null body still counts as one.
        if (!body.isNull())
            messages.append(body);
        parsedTo = buffer.pos();
    }
    buffer.close();
    // Only bytes up to the last complete message go, so a partial one is read again from its start
    // at the next parse.
    buffer.consume(parsedTo);
}

QList<QByteArray> MessageHandler::takeMessages(int max)
{
    QWriteLocker locker(&lock);
    const int n = max < 0 ? messages.size() : qMin(max, messages.size());
    if (n == messages.size())
        return std::exchange(messages, {});
    QList<QByteArray> taken = messages.mid(0, n);
    messages.erase(messages.begin(), messages.begin() + n);
    return taken;
}
