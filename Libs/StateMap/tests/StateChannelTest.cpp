/*
 * Checks how state messages are encoded, sent, split out of a byte stream, decoded and applied.
 * Sending goes through a channel to a peer, which here either records the bytes or writes them
 * into a MessageHandler. On the receiving side the handler collects bytes and its reader cuts them
 * into messages, and processMessages turns these into calls on the channel, which a logging
 * subclass writes down as text. The tests compare exact bytes on one side and exact calls on the
 * other, then join two maps end to end and send from several threads.
 */
#include "StateMap/MessageHandler.h"
#include "StateMap/StateChannel.h"

#include "StateMapTestUtil.h"
#include "TestSupport/MessageCapture.h"

#include <gtest/gtest.h>

#include <QIODevice>
#include <mutex>
#include <thread>

namespace {

using varnel::test::int32State;
using varnel::test::LengthPrefixReader;
using varnel::test::MessageCapture;

// Lets the expected messages be written field by field, since adjacent literals join into one
// string before the conversion.
QByteArray hex(const char* text)
{
    return QByteArray::fromHex(text);
}

/// A type-13 (double) State whose 8 bytes hold `low` in the first byte.
State doubleBits(quint8 low)
{
    State s(13, 8);
    s.mutableData()[0] = char(low);
    return s;
}

// Writes the low byte first on every host: 65536 becomes 00 00 01 00.
QByteArray le32(quint32 v)
{
    QByteArray b(4, '\0');
    qel::le::store<quint32>(b.data(), v);
    return b;
}

/// Keeps every delivered message; several threads may deliver.
class RecordingPeer : public StateChannelPeer
{
public:
    int deliver(const char* data, int length) override
    {
        // Guards the list while senders run. The tests read it without the lock, after the sending
        // threads have been joined.
        std::lock_guard<std::mutex> lock(mutex);
        // Copies the bytes, so the record does not depend on the sender's buffer after the call.
        messages << QByteArray(data, length);
        // An unusual number, so a test can see that the send functions hand back the peer's own
        // answer.
        return 7;
    }
    std::mutex mutex;
    QList<QByteArray> messages;
};

/// Forwards every delivered message into a handler, as a transport would.
class LoopPeer : public StateChannelPeer
{
public:
    explicit LoopPeer(MessageHandler* target) : m_target(target) {}
    int deliver(const char* data, int length) override
    {
        // Only stores the bytes. Nothing is applied until the receiving map processes its
        // messages.
        m_target->write(data, length);
        return 1;
    }

private:
    MessageHandler* m_target;
};

/// A channel that logs the calls it receives and answers requests from `known`.
class LoggingChannel : public StateChannel
{
public:
    using StateChannel::StateChannel;
    bool channelSetState(const char* path, const State& s) override { return log("set", path, s); }
    void channelModifyState(const char* path, const State& s) override { log("modify", path, s); }
    void channelReadState(const char* path, State& out) override
    {
        calls << QString("read %1").arg(QString(path).left(20));
        // For an unknown path out is left as it came, which is how the channel learns that there
        // is nothing to report.
        auto it = known.find(path);
        if (it != known.end())
            out = it->second;
    }
    void channelAssignState(const char* path, const State& s) override { log("assign", path, s); }

    QStringList calls;
    std::map<std::string, State> known;

private:
    bool log(const char* what, const char* path, const State& s)
    {
        // Shows the type and at most the first 8 bytes in hex, with dots when there are more. A
        // State of type 9 holding 5 at "/a" reads "set /a 9 05000000".
        calls << QString("%1 %2 %3 %4")
                     .arg(what, QString(path).left(20))
                     .arg(s._type)
                     .arg(QString(QByteArray(s.data(), qMin(s._size, 8)).toHex()) + (s._size > 8 ? "..." : ""));
        lastSize = s._size;
        return true;
    }

public:
    // Keeps the full size of the last logged State, because the text shows no more than 8 bytes of
    // it.
    int lastSize = 0;
};

TEST(StateChannel, EncodesTheDocumentedMessages)
{
    RecordingPeer peer;
    LoggingChannel channel(&peer);

    EXPECT_EQ(channel.sendRequest("/a"), 7);
    EXPECT_EQ(channel.sendSet("/abcd", int32State(9, 0x04030201)), 7);
    channel.sendModify("/m", int32State(1012, -1));
    channel.sendReport("/r", State(7, 0));

    ASSERT_EQ(peer.messages.size(), 4);
    // Request: bodyLength 10, type 3, pathLength 2, "/a".
    EXPECT_EQ(peer.messages[0], hex("0a000000" "03000000" "02000000" "2f61"));
    EXPECT_EQ(peer.messages[0].size(), 14);
    // Set of a 4-byte State at a 5-byte path: bodyLength 25, 29 bytes sent.
    EXPECT_EQ(peer.messages[1], hex("19000000" "01000000" "05000000" "2f61626364"
                                    "09000000" "04000000" "01020304"));
    EXPECT_EQ(peer.messages[1].size(), 29);
    // Type 1012 is 0x3f4 and so starts with f4 03, and -1 is four ff bytes. The body counts 4 + 4
    // + 2 + 4 + 4 + 4 = 22, which is 0x16.
    EXPECT_EQ(peer.messages[2], hex("16000000" "02000000" "02000000" "2f6d"
                                    "f4030000" "04000000" "ffffffff"));
    // An empty State still sends its type and a size of zero, so the body has 18 bytes, 0x12.
    EXPECT_EQ(peer.messages[3], hex("12000000" "04000000" "02000000" "2f72" "07000000" "00000000"));
    EXPECT_TRUE(channel.calls.isEmpty()) << "with a peer nothing is applied locally";
}

TEST(StateChannel, WithoutPeerOnlySetsTakeEffect)
{
    LoggingChannel channel;
    // Without a peer a set is applied to the channel itself and returns 1. The other three return
    // 0 and leave no call behind.
    EXPECT_EQ(channel.sendSet("/a", int32State(9, 5)), 1);
    EXPECT_EQ(channel.sendModify("/a", int32State(1012, 1)), 0);
    EXPECT_EQ(channel.sendReport("/a", int32State(9, 5)), 0);
    EXPECT_EQ(channel.sendRequest("/a"), 0);
    EXPECT_EQ(channel.calls, QStringList{"set /a 9 05000000"});
}

TEST(StateChannel, RefusesToEncodeWhatAReceiverMustReject)
{
    RecordingPeer peer;
    LoggingChannel channel(&peer);
    MessageCapture warnings;
    // One byte over the longest allowed path. Cutting off its first character below gives 65535,
    // which is accepted.
    const std::string longPath(65536, 'p');
    EXPECT_EQ(channel.sendRequest(longPath.c_str()), 0);
    EXPECT_EQ(channel.sendSet("/big", State(22, 1048577)), 0);
    EXPECT_EQ(peer.messages.size(), 0);
    EXPECT_EQ(warnings.warnings().size(), 2);

    EXPECT_EQ(channel.sendRequest(longPath.substr(1).c_str()), 7);
    EXPECT_EQ(channel.sendSet("/big", State(22, 1048576)), 7);
    ASSERT_EQ(peer.messages.size(), 2);
    // A length prefix of 4 bytes, four 32-bit fields, the 4-byte path and the data.
    EXPECT_EQ(peer.messages[1].size(), 4 + 16 + 4 + 1048576);
}

struct Body
{
    const char* name;
    QByteArray bytes;
    const char* warning; // null: silently ignored or applied
    const char* call;    // expected channel call, null for none
};

// Builds a message without its length prefix, which the tests add when they write it to a handler.
QByteArray body(qint32 type, const QByteArray& path, const QByteArray& rest = {})
{
    return le32(quint32(type)) + le32(quint32(path.size())) + path + rest;
}

// The size is passed apart from the data, so a case can claim more bytes than it carries, such as
// 10 with only 4 present.
QByteArray stateBytes(qint32 type, quint32 size, const QByteArray& data)
{
    return le32(quint32(type)) + le32(size) + data;
}

TEST(StateChannel, DecodesBodiesAndSkipsMalformedOnes)
{
    const QByteArray maxPath(65535, 'q');
    // The cases follow the order in which a body is read: type, path length, path, state type,
    // state size, data, and then whether the content fits the message. Limits come in pairs, with
    // the largest accepted value beside the first refused one: 65535 and 65536 for paths, 1048576
    // and 1048577 for data.
    const Body bodies[] = {
        {"3 bytes", hex("010000"), "Error reading message type", nullptr},
        {"type 7", body(7, "/a", stateBytes(13, 8, hex("0100000000000000"))), nullptr, nullptr},
        {"type 0", body(0, "/a"), nullptr, nullptr},
        {"no path length", le32(1) + hex("0200"), "Error reading path length: 0", nullptr},
        {"path length 65536", le32(3) + le32(65536) + QByteArray(65536, 'q'), "Error reading path length: 65536", nullptr},
        {"path length 65535", body(3, maxPath), nullptr, "read qqqqqqqqqqqqqqqqqqqq"},
        {"path cut short", le32(1) + le32(5) + "/ab", "Error reading path", nullptr},
        {"NUL inside the path", body(1, QByteArray("/a\0b", 4), stateBytes(13, 8, hex("0100000000000000"))),
         "Error reading path", nullptr},
        {"no state type", body(1, "/a", hex("0900")), "Error reading State::_type", nullptr},
        {"no state size", body(1, "/a", le32(9)), "Error reading State::_size", nullptr},
        {"size 1048577", body(1, "/a", stateBytes(22, 1048577, QByteArray(1048577, 'x'))),
         "Error reading State::_size", nullptr},
        {"size 1048576", body(1, "/big", stateBytes(22, 1048576, QByteArray(1048576, 'x'))), nullptr,
         "set /big 22 7878787878787878..."},
        {"data cut short", body(1, "/a", stateBytes(9, 10, hex("01020304"))), "Error reading State::_data", nullptr},
        {"set", body(1, "/s", stateBytes(13, 8, hex("2a00000000000000"))), nullptr, "set /s 13 2a00000000000000"},
        {"modify", body(2, "/m", stateBytes(1012, 12, hex("ffffffff0000000000000000"))), nullptr,
         "modify /m 1012 ffffffff00000000..."},
        // What a translator could not read is refused before it reaches the map.
        {"modify too short", body(2, "/m", stateBytes(1012, 4, hex("ffffffff"))), "refused: modification 1012 carries 4 bytes, not 12", nullptr},
        {"modify carrying a value", body(2, "/m", stateBytes(13, 8, hex("0100000000000000"))), "refused: type 13 does not fit message type 2", nullptr},
        {"set carrying an edit", body(1, "/m", stateBytes(1012, 12, QByteArray(12, '\0'))), "refused: type 1012 does not fit message type 1", nullptr},
        {"two-state set too short", body(1, "/t", stateBytes(1, 4, hex("01000000"))),
         "refused: a two-state payload has 4 bytes, not 144", nullptr},
        {"report of an empty State", body(4, "/r", stateBytes(-1, 0, {})), nullptr, "assign /r -1 "},
        {"empty path", body(1, "", stateBytes(13, 8, hex("0100000000000000"))), nullptr, "set  13 0100000000000000"},
    };

    for (const Body& b : bodies) {
        // A new channel and handler for each body, so neither calls nor leftover bytes reach the
        // next case.
        LoggingChannel channel;
        MessageHandler handler;
        handler.setReader(new LengthPrefixReader);
        channel.addMessageHandler(&handler);
        const QByteArray message = le32(quint32(b.bytes.size())) + b.bytes;
        handler.write(message.constData(), message.size());

        MessageCapture warnings;
        // The result counts messages taken from the handler, so a refused body counts as one just
        // as an applied one does.
        EXPECT_EQ(channel.processMessages(), 1) << b.name;
        if (b.warning) {
            ASSERT_EQ(warnings.warnings().size(), 1) << b.name;
            EXPECT_TRUE(warnings.warnings()[0].contains("StateChannel::processMessageHandler"))
                << warnings.warnings()[0].toStdString();
            // Only the end is compared, because the warning also names the function that gave it.
            EXPECT_TRUE(warnings.warnings()[0].endsWith(b.warning))
                << b.name << ": " << warnings.warnings()[0].toStdString();
        } else {
            EXPECT_TRUE(warnings.warnings().isEmpty()) << b.name;
        }
        EXPECT_EQ(channel.calls, b.call ? QStringList{b.call} : QStringList{}) << b.name;
    }
}

TEST(StateChannel, MalformedMessagesDoNotStopTheRest)
{
    LoggingChannel channel;
    MessageHandler handler;
    handler.setReader(new LengthPrefixReader);
    channel.addMessageHandler(&handler);
    QByteArray stream;
    // The middle body has just 2 bytes, too few for a type. Its length prefix is correct, so the
    // start of the third message is still found.
    for (const QByteArray& b : {body(1, "/1", stateBytes(13, 8, hex("0100000000000000"))), hex("0100"),
                                body(1, "/3", stateBytes(13, 8, hex("0300000000000000")))})
        stream += le32(quint32(b.size())) + b;
    handler.write(stream.constData(), stream.size());

    MessageCapture warnings;
    EXPECT_EQ(channel.processMessages(), 3);
    EXPECT_EQ(channel.calls, (QStringList{"set /1 13 0100000000000000", "set /3 13 0300000000000000"}));
    EXPECT_EQ(warnings.warnings().size(), 1);
}

TEST(StateChannel, RequestsAreAnsweredWithAReportWhenThePathHasAState)
{
    RecordingPeer peer;
    LoggingChannel channel(&peer);
    channel.known["/known"] = int32State(9, 3);
    MessageHandler handler;
    handler.setReader(new LengthPrefixReader);
    channel.addMessageHandler(&handler);
    // Both requests cause a read, but only the known path has a State to send back, so the peer
    // gets one message.
    for (const char* path : {"/unknown", "/known"}) {
        const QByteArray b = body(3, path);
        const QByteArray m = le32(quint32(b.size())) + b;
        handler.write(m.constData(), m.size());
    }
    EXPECT_EQ(channel.processMessages(), 2);
    EXPECT_EQ(channel.calls, (QStringList{"read /unknown", "read /known"}));
    ASSERT_EQ(peer.messages.size(), 1);
    EXPECT_EQ(peer.messages[0], hex("1a000000" "04000000" "06000000") + "/known" + hex("09000000" "04000000" "03000000"));
}

TEST(StateChannel, HandlerKeepsPartialMessagesAndHandsOutInOrder)
{
    RecordingPeer peer;
    LoggingChannel sender(&peer);
    // Its message is about 200 KB long, so the second cut falls inside it.
    const State big(22, 200000); // spans several ring-buffer chunks
    for (int i = 0; i < big._size; ++i)
        big.mutableData()[i] = char(i % 251);
    sender.sendSet("/1", doubleBits(1));
    sender.sendSet("/big", big);
    sender.sendSet("/3", doubleBits(3));
    QByteArray stream;
    for (const QByteArray& m : peer.messages)
        stream += m;

    LoggingChannel receiver;
    MessageHandler handler;
    handler.setReader(new LengthPrefixReader);
    // Arrives in pieces that cut messages anywhere.
    const int cut1 = 7, cut2 = 100000;
    handler.write(stream.constData(), cut1);
    handler.parse();
    EXPECT_TRUE(handler.takeMessages(-1).isEmpty());
    handler.write(stream.constData() + cut1, cut2 - cut1);
    handler.parse();
    handler.write(stream.constData() + cut2, stream.size() - cut2);
    handler.parse();

    // The limit of 2 leaves the third message in the handler. The next call asks for 5 and gets
    // that one, and -1, which sets no limit, then finds none.
    EXPECT_EQ(receiver.processMessageHandler(&handler, 2), 2);
    EXPECT_EQ(receiver.lastSize, 200000);
    EXPECT_EQ(receiver.processMessageHandler(&handler, 5), 1);
    EXPECT_EQ(receiver.processMessageHandler(&handler, -1), 0);
    ASSERT_EQ(receiver.calls.size(), 3);
    EXPECT_EQ(receiver.calls[0], "set /1 13 0100000000000000");
    EXPECT_EQ(receiver.calls[1], "set /big 22 0001020304050607...");
    EXPECT_EQ(receiver.calls[2], "set /3 13 0300000000000000");

    // Without a reader nothing is parsed and the bytes stay.
    MessageHandler bare;
    bare.write(stream.constData(), stream.size());
    bare.parse();
    EXPECT_TRUE(bare.takeMessages(-1).isEmpty());
    // Once a reader is set, the bytes written earlier are parsed from the beginning and give all
    // three messages.
    bare.setReader(new LengthPrefixReader);
    bare.parse();
    EXPECT_EQ(bare.takeMessages(-1).size(), 3);
}

TEST(StateChannel, TwoMapsStayInStepThroughAPeer)
{
    // Map A sends to B's handler; B applies on processMessages.
    MessageHandler inbox;
    inbox.setReader(new LengthPrefixReader);
    // The handler and this peer are declared before the maps, so they are destroyed after the maps
    // that use them.
    LoopPeer toB(&inbox);
    qel::refptr<StateMap> a(new StateMap(new varnel::test::TestFactory, &toB));
    qel::refptr<StateMap> b(new StateMap(new varnel::test::TestFactory));
    b->addMessageHandler(&inbox);
    // Held for the whole test so that the property stays in the receiving map.
    qel::refptr<Property> gain = b->property("/Mixer/Gain");

    State gain42(9, 12); // an integer payload: value, minimum, maximum
    qel::le::store<qint32>(gain42.mutableData(), 42);
    a->sendSet("/Mixer/Gain", gain42);
    State add8(1012, 12);
    qel::le::store<qint32>(add8.mutableData(), 8);
    a->sendModify("/Mixer/Gain", add8);
    // The set stores 42 and the modification adds 8, in the order they were sent, which gives 50.
    EXPECT_EQ(b->processMessages(), 2);
    EXPECT_EQ(gain->state(), int32State(9, 50));
    b->removeMessageHandler(&inbox);
    EXPECT_EQ(b->processMessages(), 0);
}

TEST(StateChannel, SendsFromSeveralThreadsAtOnce)
{
    RecordingPeer peer;
    LoggingChannel channel(&peer);
    constexpr int threads = 4, perThread = 500;
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t)
        senders.emplace_back([&channel, t] {
            const std::string path = "/thread" + std::to_string(t);
            for (int i = 0; i < perThread; ++i) {
                // Growing sizes make every thread's scratch buffer grow.
                State s(22, 4 + i);
                // The value names both sender and position: message 37 of thread 2 carries 200037.
                qel::le::store<qint32>(s.mutableData(), t * 100000 + i);
                channel.sendSet(path.c_str(), s);
            }
        });
    for (auto& s : senders)
        s.join();

    ASSERT_EQ(peer.messages.size(), threads * perThread);
    // Messages of different threads may mix in any order, but those of one thread must keep
    // theirs, so each has its own counter.
    std::vector<int> next(threads, 0);
    for (const QByteArray& m : peer.messages) {
        ASSERT_EQ(qel::le::load<quint32>(m.constData()), quint32(m.size() - 4));
        // The digit follows the 7 characters of "/thread", at 12 + 7 = 19. One digit is enough for
        // four threads.
        const int t = m.at(19) - '0'; // "/threadN" starts at offset 12
        ASSERT_GE(t, 0);
        ASSERT_LT(t, threads);
        const int i = next[t]++;
        // The path ends at 12 + 8 = 20, and the state type and size take 8 more, so the data
        // starts at 28.
        EXPECT_EQ(qel::le::load<qint32>(m.constData() + 28), t * 100000 + i);
        EXPECT_EQ(m.size(), 4 + 8 + 8 + 8 + 4 + i);
    }
}

} // namespace
