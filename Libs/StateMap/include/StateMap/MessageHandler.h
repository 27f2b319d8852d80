#pragma once
// The receiving side of a state channel: a handler collects the bytes that
// arrive from a peer, cuts them into message bodies with its reader, and
// hands the bodies to StateChannel::processMessageHandler.
//
// Threads: write() takes no lock, so the thread that feeds a handler is also
// the one that parses it. parse() and takeMessages() lock, so bodies may be
// taken on another thread.

#include "StateMap/RingBuffer.h"

#include <QByteArray>
#include <QList>
#include <QReadWriteLock>

class QIODevice;

/// Framing of the incoming bytes; the transport's choice.
class MessageReader
{
public:
    virtual ~MessageReader();
    /// Reads one complete message body from the device's current position
    /// into `body` (the body starts at the message type; any length prefix
    /// is consumed here). Returns false when no complete message is there;
    /// may return true with a null `body` to skip bytes.
    virtual bool readMessage(QIODevice* device, QByteArray* body) = 0;
};

class MessageHandler
{
public:
    MessageHandler();
    ~MessageHandler();
    MessageHandler(const MessageHandler&) = delete;
    MessageHandler& operator=(const MessageHandler&) = delete;

    /// Takes ownership of `reader`, deleting the previous one. Without a
    /// reader, parse() leaves the bytes where they are.
    void setReader(MessageReader* reader);
    MessageReader* messageReader() const { return reader; }

    /// Appends incoming bytes.
    void write(const char* data, qint64 length);
    /// Moves every complete body from the bytes into the message list; a
    /// partial message stays for the next parse.
    void parse();
    /// The oldest `max` parsed bodies (all for -1), removed from the list.
    QList<QByteArray> takeMessages(int max);

private:
    MessageReader* reader = nullptr;
    QReadWriteLock lock;
    qelUtils::RingBuffer buffer;
    QList<QByteArray> messages;
};
