/*
 * Encodes states and requests as length-prefixed messages for a peer, and applies the messages
 * that handlers receive. sendMessage() builds each message in a per-thread buffer and hands it to
 * the peer. In the other direction processMessages() lets each handler parse, then passes the
 * bodies to applyMessage(), which checks every field before calling the channel function for its
 * type. A Request is answered with a Report through sendMessage().
 */
#include "StateMap/StateChannel.h"

#include "StateMap/MessageHandler.h"
#include "StateMap/StateTranslator/StateValidation.h"

#include "qelBase/ByteOrder.h"

#include <QtGlobal>
#include <cstring>
#include <vector>

namespace {

// Per-thread encoding buffer: grows to the largest message the thread sends
// and is freed when the thread ends.
thread_local std::vector<char> scratch;

// Reads a body front to back without ever passing its end.
class BodyCursor
{
public:
    // Borrows the body's memory, so the body must outlive the cursor and the pointers take()
    // returns.
    explicit BodyCursor(const QByteArray& body) : m_data(body.constData()), m_left(body.size()) {}

    bool readUInt32(quint32* value)
    {
        if (m_left < 4)
            return false;
        *value = qel::le::load<quint32>(m_data);
        skip(4);
        return true;
    }
    bool readInt32(qint32* value)
    {
        quint32 raw;
        if (!readUInt32(&raw))
            return false;
        *value = qint32(raw);
        return true;
    }
    /// The next `length` bytes, or null when fewer are left.
    const char* take(quint32 length)
    {
        // Compared in 64 bits, so a length such as 0xFFFFFFFF stays huge instead of turning
        // negative. A length of 0 succeeds with a non-null pointer, which keeps an empty path or
        // state apart from a failure.
        if (quint64(m_left) < length)
            return nullptr;
        const char* at = m_data;
        skip(length);
        return at;
    }

private:
    void skip(qint64 n)
    {
        m_data += n;
        m_left -= n;
    }

    const char* m_data;
    qint64 m_left;
};

} // namespace

StateChannelPeer::~StateChannelPeer() = default;

StateChannel::StateChannel(StateChannelPeer* peer) : m_peer(peer) {}

StateChannel::~StateChannel() = default;

int StateChannel::sendMessage(int type, const char* path, const State& state)
{
    if (!m_peer) {
        // Without a peer only a Set has an effect: it is applied to this side directly.
        if (type == Set)
            return channelSetState(path, state) ? 1 : 0;
        return 0;
    }

    const size_t pathLength = std::strlen(path);
    const bool withState = type != Request;
    const qint64 stateSize = withState ? state._size : 0;
    // These are the limits applyMessage() enforces on arrival. They are checked before the lengths
    // are added and narrowed to 32 bits below. A size without data is refused too, as there would
    // be nothing to copy.
    if (pathLength > MaxPathLength || stateSize < 0 || quint64(stateSize) > MaxStateSize
        || (stateSize > 0 && !state.data())) {
        qWarning("%s message type %d for a path of %zu bytes with a State of %lld bytes is too large to send",
                 Q_FUNC_INFO, type, pathLength, static_cast<long long>(stateSize));
        return 0;
    }
    // The body is type, path length and path, then state type, state size and bytes unless it is a
    // Request. A 5-byte path with a 10-byte state makes 8 + 5 + 8 + 10 = 31, and 35 bytes go out
    // with the length prefix, which does not count itself.
    const quint32 bodyLength = quint32(8 + pathLength + (withState ? 8 + stateSize : 0));
    if (scratch.size() < 4 + size_t(bodyLength))
        scratch.resize(4 + size_t(bodyLength));

    char* out = scratch.data();
    qel::le::store<quint32>(out, bodyLength);
    qel::le::store<qint32>(out + 4, type);
    qel::le::store<quint32>(out + 8, quint32(pathLength));
    std::memcpy(out + 12, path, pathLength);
    if (withState) {
        char* s = out + 12 + pathLength;
        qel::le::store<qint32>(s, state._type);
        qel::le::store<quint32>(s + 4, quint32(stateSize));
        if (stateSize > 0)
            std::memcpy(s + 8, state.data(), size_t(stateSize));
    }
    // The buffer may be larger than this message, so the length is passed along. The thread's next
    // send overwrites it.
    return m_peer->deliver(out, int(4 + bodyLength));
}

int StateChannel::processMessages()
{
    // A handler may be removed while its messages are applied.
    const QList<MessageHandler*> handlers = m_handlers;
    int taken = 0;
    for (MessageHandler* handler : handlers) {
        // Compares pointers only, so a handler removed and deleted by an earlier message is not
        // touched.
        if (!m_handlers.contains(handler))
            continue;
        handler->parse();
        taken += processMessageHandler(handler, -1);
    }
    return taken;
}

int StateChannel::processMessageHandler(MessageHandler* handler, int max)
{
    // All bodies are taken out before the first is applied, so the loop no longer needs the
    // handler. The result counts refused bodies as well.
    const QList<QByteArray> bodies = handler->takeMessages(max);
    for (const QByteArray& body : bodies)
        applyMessage(body, Q_FUNC_INFO);
    return bodies.size();
}

void StateChannel::applyMessage(const QByteArray& body, const char* where)
{
    BodyCursor cursor(body);

    qint32 type;
    if (!cursor.readInt32(&type)) {
        qWarning("%s Error reading message type", where);
        return;
    }
    // Relies on Set and Report being the lowest and highest message types. Others are dropped
    // without a warning.
    if (type < Set || type > Report)
        return;

    quint32 pathLength = 0;
    if (!cursor.readUInt32(&pathLength) || pathLength > MaxPathLength) {
        qWarning("%s Error reading path length: %u", where, pathLength);
        return;
    }
    const char* pathBytes = cursor.take(pathLength);
    // A NUL inside would apply the message to a shorter, different path.
    if (!pathBytes || std::memchr(pathBytes, 0, pathLength)) {
        qWarning("%s Error reading path", where);
        return;
    }
    const QByteArray path(pathBytes, int(pathLength)); // adds the terminating NUL

    // A Request ends after its path, so no state fields are read. An empty state sends no reply at
    // all.
    if (type == Request) {
        State reply;
        channelReadState(path.constData(), reply);
        if (!reply.isEmpty())
            sendMessage(Report, path.constData(), reply);
        return;
    }

    qint32 stateType;
    if (!cursor.readInt32(&stateType)) {
        qWarning("%s Error reading State::_type", where);
        return;
    }
    quint32 stateSize;
    if (!cursor.readUInt32(&stateSize) || stateSize > MaxStateSize) {
        qWarning("%s Error reading State::_size", where);
        return;
    }
    const char* stateBytes = cursor.take(stateSize);
    if (!stateBytes) {
        qWarning("%s Error reading State::_data", where);
        return;
    }
    const State state(stateType, qint32(stateSize), stateBytes);

    // A peer is outside input: a State a translator cannot read, or an edit
    // sent as a value (or the reverse), would otherwise reach the accessors.
    QString reason;
    const bool isEdit = isModificationType(stateType);
    // Modify needs a modification type that passes validateModification(); Set and Report need a
    // value type that passes validateState().
    if (type == Modify ? !isEdit || !validateModification(state, &reason)
                       : isEdit || !validateState(state, &reason)) {
        // A type of the wrong kind is refused before a validator runs, so no reason has been
        // filled in yet.
        if (reason.isEmpty())
            reason = QStringLiteral("type %1 does not fit message type %2").arg(stateType).arg(type);
        qWarning("%s State for %s refused: %s", where, path.constData(), qUtf8Printable(reason));
        return;
    }

    switch (type) {
    case Set:
        channelSetState(path.constData(), state);
        break;
    case Modify:
        channelModifyState(path.constData(), state);
        break;
    case Report:
        channelAssignState(path.constData(), state);
        break;
    }
}

void StateChannel::addMessageHandler(MessageHandler* handler)
{
    // A handler listed twice would be processed twice in each round.
    if (handler && !m_handlers.contains(handler))
        m_handlers.append(handler);
}

void StateChannel::removeMessageHandler(MessageHandler* handler)
{
    m_handlers.removeAll(handler);
}
