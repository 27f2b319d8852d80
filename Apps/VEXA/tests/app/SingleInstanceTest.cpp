// The running instance's side of the single-instance socket, in this
// process: senders that connect and write nothing, or write slowly, hold
// nothing up (a hand-over made beside them is taken while they stay
// connected, and they are answered once they finish); a message is handed
// on only once the socket's signal that brought it has ended; senders that
// run out of time or announce too long a message are dropped, however many
// come at once, and a hand-over after them is still taken. The bounds: a
// message of the longest length is taken and one a byte longer dropped
// unread; a ninth sender takes the place of the first of eight silent ones.
// Silent senders never keep a hand-over out: not two hundred of them, not
// sixteen that come back whenever they are dropped, and a start dropped
// before it wrote connects again. The idle and slow senders are plain
// sockets the test writes when it chooses; the hand-over is a second
// instance's sendMessage on a thread of its own.
// A start while the instance ends: it waits, and holds the instance itself
// once the first has let its lock go (held there until the test saw it
// wait); it says so, naming the song, once the first has not ended within
// the bound; it takes the lock over from a holder killed while it waited; a
// message taken just as the instance begins to end is not handed on, and
// its sender waits for the end.

#include "SingleInstance.h"

#include "TestSupport/EventWait.h"
#include "TestSupport/Gate.h"
#include "TestSupport/JoinedThread.h"
#include "TestSupport/MessageCapture.h"
#include "TestSupport/PointHold.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDataStream>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QScopeGuard>
#include <QSysInfo>
#include <QUuid>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace singleinstancetest {

/// Far beyond what a hand-over takes on a busy machine; only a failure
/// waits this long.
constexpr int kLimitMs = 20000;

/// A message as a sender writes it: its length (quint32, big-endian), then
/// the UTF-8 text.
QByteArray packet(const QByteArray& text, quint32 length)
{
    QByteArray bytes;
    QDataStream(&bytes, QIODevice::WriteOnly) << length;
    return bytes + text;
}
QByteArray packet(const QByteArray& text)
{
    return packet(text, quint32(text.size()));
}

/// A sender that writes only what the test tells it to, when it tells it.
/// Never blocks the test (which runs the instance): a connection the
/// instance's queue has no room for fails instead of waiting.
class RawSender
{
public:
    explicit RawSender(const QString& path)
    {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path);
        std::memcpy(address.sun_path, name.constData(), std::min(size_t(name.size()), sizeof address.sun_path - 1));
        m_connected = m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawSender()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    RawSender(const RawSender&) = delete;
    RawSender& operator=(const RawSender&) = delete;

    bool connected() const { return m_connected; }
    bool write(const QByteArray& bytes) const { return send(bytes) == bytes.size(); }
    /// Writes what the socket takes now: how many bytes (-1 for none).
    qint64 send(const QByteArray& bytes) const
    {
        return ::send(m_fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL);
    }
    /// The instance closed the connection (what it wrote, if anything, is
    /// read first).
    bool closedByInstance()
    {
        char byte = 0;
        for (;;) {
            const ssize_t n = ::recv(m_fd, &byte, 1, MSG_DONTWAIT);
            if (n == 1) {
                m_answer += byte;
                continue;
            }
            return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        }
    }
    /// What the instance answered until it closed the connection.
    QByteArray answer() const { return m_answer; }
    /// Everything written has been read by the instance: none of it waits
    /// in the connection any more.
    bool allTaken() const
    {
        int waiting = -1;
        return ::ioctl(m_fd, SIOCOUTQ, &waiting) == 0 && waiting == 0;
    }

private:
    int m_fd = -1;
    bool m_connected = false;
    QByteArray m_answer;
};

class SingleInstanceSide : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The lock names its holder's program, which must match the process
        // for a second instance here to find the lock live.
        m_oldName = QCoreApplication::applicationName();
        QCoreApplication::setApplicationName(QFileInfo(QCoreApplication::applicationFilePath()).fileName());
        m_oldKey = qgetenv("VARNEL_INSTANCE_KEY");
        m_oldRuntime = qgetenv("XDG_RUNTIME_DIR");
        QFile::setPermissions(m_dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        qputenv("VARNEL_INSTANCE_KEY", "VarnelTest-" + QUuid::createUuid().toString(QUuid::Id128).toUtf8());
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_dir.path()));
        instance = std::make_unique<SingleInstance>();
        ASSERT_FALSE(instance->isRunning()) << "this instance is the first";
        QObject::connect(instance.get(), &SingleInstance::messageReceived,
                         [this](const QString& message) { received << message; });
    }
    void TearDown() override
    {
        instance.reset();
        qputenv("VARNEL_INSTANCE_KEY", m_oldKey);
        qputenv("XDG_RUNTIME_DIR", m_oldRuntime);
        QCoreApplication::setApplicationName(m_oldName);
    }

    QString socketPath() const { return SingleInstance::socketPath(SingleInstance::defaultKey()); }

    /// A second start hands `message` over from a thread of its own, as
    /// the program does; `taken` says whether the instance took it.
    varnel::test::JoinedThread handOver(const QString& message, std::atomic<int>& taken,
                                        std::function<void()> release = [] {})
    {
        return varnel::test::JoinedThread(std::move(release), [message, &taken] {
            SingleInstance second;
            taken = second.isRunning() && second.sendMessage(message, kLimitMs) == SingleInstance::HandOver::Taken
                        ? 1
                        : 0;
        });
    }

    /// Connects `count` senders that write nothing, letting the instance
    /// take each; the ones that could not connect are counted off.
    std::vector<std::unique_ptr<RawSender>> silentSenders(int count)
    {
        std::vector<std::unique_ptr<RawSender>> senders;
        for (int i = 0; i < count; ++i) {
            senders.push_back(std::make_unique<RawSender>(socketPath()));
            QCoreApplication::processEvents();
        }
        return senders;
    }
    /// The hand-over has ended: refused, or taken and handed on.
    bool settled(const std::atomic<int>& taken) const { return taken == 0 || (taken == 1 && !received.isEmpty()); }
    static int connectedOf(const std::vector<std::unique_ptr<RawSender>>& senders)
    {
        return int(std::count_if(senders.begin(), senders.end(), [](const auto& s) { return s->connected(); }));
    }

    varnel::test::TempDir m_dir;
    std::unique_ptr<SingleInstance> instance;
    QStringList received;

private:
    QString m_oldName;
    QByteArray m_oldKey;
    QByteArray m_oldRuntime;
};

TEST_F(SingleInstanceSide, IdleAndSlowSendersHoldNothingUpAndAHandOverBesideThemIsTaken)
{
    // Far longer than the test takes: nobody is dropped for being slow here.
    instance->setReceiveTimeout(kLimitMs);
    // One connects and writes nothing; one writes half of the length in
    // front of its message.
    RawSender idle(socketPath());
    RawSender slow(socketPath());
    ASSERT_TRUE(idle.connected() && slow.connected());
    const QByteArray slowPacket = packet("/songs/Slow.vns");
    ASSERT_TRUE(slow.write(slowPacket.left(2)));

    // A second start hands its song over meanwhile: the instance takes it
    // while both still hold their messages.
    std::atomic<int> taken{-1};
    {
        varnel::test::JoinedThread second = handOver(QStringLiteral("/songs/Handed.vns"), taken);
        EXPECT_TRUE(varnel::test::processEventsUntil([&] { return taken != -1; }, kLimitMs));
    }
    EXPECT_EQ(taken, 1) << "the hand-over was not taken";
    EXPECT_EQ(received, QStringList{QStringLiteral("/songs/Handed.vns")});
    EXPECT_FALSE(idle.closedByInstance()) << "the idle sender was dropped";
    EXPECT_FALSE(slow.closedByInstance()) << "the slow sender was dropped";

    // They finish, the slow one a piece at a time with the instance's loop
    // running between: each is taken and answered.
    ASSERT_TRUE(idle.write(packet("/songs/Idle.vns")));
    for (int at = 2; at < slowPacket.size(); at += 5) {
        ASSERT_TRUE(slow.write(slowPacket.mid(at, 5)));
        QCoreApplication::processEvents();
    }
    EXPECT_TRUE(varnel::test::processEventsUntil(
        [&] { return idle.closedByInstance() && slow.closedByInstance(); }, kLimitMs));
    EXPECT_EQ(idle.answer(), "A");
    EXPECT_EQ(slow.answer(), "A");
    EXPECT_EQ(received, (QStringList{"/songs/Handed.vns", "/songs/Idle.vns", "/songs/Slow.vns"}));
}

// Whoever takes a message may run loops of its own (opening a session
// does), in which its sender gets the answer and goes and its socket is
// deleted: the message is handed on only once the socket's signal that
// brought it has ended, never from inside it (where the socket's own code
// would go on with a deleted socket after the receiver returns).
TEST_F(SingleInstanceSide, AMessageIsHandedOnOnlyOnceTheSocketsSignalHasEnded)
{
    instance->setReceiveTimeout(kLimitMs);
    auto* server = instance->findChild<QLocalServer*>();
    ASSERT_NE(server, nullptr);
    // Connected after the instance's own: runs once the instance's
    // receivers of the socket's signal have returned.
    bool signalEnded = false;
    QObject::connect(server, &QLocalServer::newConnection, [&] {
        for (QLocalSocket* socket : server->findChildren<QLocalSocket*>())
            QObject::connect(socket, &QLocalSocket::readyRead, [&] { signalEnded = true; });
    });
    bool handedOn = false;
    bool afterTheSignal = false;
    QObject::connect(instance.get(), &SingleInstance::messageReceived, [&] {
        handedOn = true;
        afterTheSignal = signalEnded;
    });

    RawSender sender(socketPath());
    ASSERT_TRUE(sender.connected());
    // Written once the instance has taken the connection, as a second start
    // does: the message comes with the socket's signal.
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return !server->findChildren<QLocalSocket*>().isEmpty(); }, kLimitMs));
    ASSERT_TRUE(sender.write(packet("/songs/Signal.vns")));
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return handedOn; }, kLimitMs));
    EXPECT_TRUE(afterTheSignal) << "handed on from inside the socket's signal";
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return sender.closedByInstance(); }, kLimitMs));
    EXPECT_EQ(sender.answer(), "A");
}

TEST_F(SingleInstanceSide, SendersOutOfTimeOrTooLongAreDroppedHoweverManyAndAHandOverAfterThemIsTaken)
{
    // Soon: what is dropped here is dropped for good, however late.
    instance->setReceiveTimeout(50);
    std::vector<std::unique_ptr<RawSender>> senders;
    const struct
    {
        const char* what;
        QByteArray bytes;
    } kinds[] = {
        {"nothing", {}},
        {"half the length", packet("x").left(2)},
        {"half the message", packet("/songs/Half.vns").left(9)},
        {"a length beyond the bound", packet("/songs/Long.vns", SingleInstance::kMaxMessageBytes + 1)},
    };
    // More of them than are read at once: the others wait their turn.
    const int count = SingleInstance::kMaxSenders + 4;
    for (int i = 0; i < count; ++i) {
        senders.push_back(std::make_unique<RawSender>(socketPath()));
        ASSERT_TRUE(senders.back()->connected()) << i;
        ASSERT_TRUE(senders.back()->write(kinds[i % 4].bytes)) << i;
    }
    EXPECT_TRUE(varnel::test::processEventsUntil(
        [&] {
            for (const auto& sender : senders)
                if (!sender->closedByInstance())
                    return false;
            return true;
        },
        kLimitMs))
        << "a sender was never dropped";
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(senders[i]->answer(), "") << kinds[i % 4].what;
    EXPECT_TRUE(received.isEmpty()) << received.join(", ").toStdString();

    // A hand-over after them, with the time to send it it needs.
    instance->setReceiveTimeout(kLimitMs);
    std::atomic<int> taken{-1};
    {
        varnel::test::JoinedThread second = handOver(QStringLiteral("/songs/After.vns"), taken);
        EXPECT_TRUE(varnel::test::processEventsUntil([&] { return taken != -1; }, kLimitMs));
    }
    EXPECT_EQ(taken, 1);
    EXPECT_EQ(received, QStringList{QStringLiteral("/songs/After.vns")});
}

// The bound on what one sender may make the instance keep: a message of
// the longest length is taken, while a length one byte beyond is dropped
// at once, before the instance reads or keeps any of what follows (the
// senders' time is far longer than the test: only the bound drops it).
TEST_F(SingleInstanceSide, AMessageOfTheLongestLengthIsTakenAndOneByteMoreIsDroppedUnread)
{
    instance->setReceiveTimeout(10 * kLimitMs);
    const quint32 longest = SingleInstance::kMaxMessageBytes;
    RawSender atTheBound(socketPath());
    RawSender beyond(socketPath());
    ASSERT_TRUE(atTheBound.connected() && beyond.connected());
    ASSERT_TRUE(atTheBound.write(packet({}, longest)));
    ASSERT_TRUE(beyond.write(packet(QByteArray(4096, 'x'), longest + 1)));
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return beyond.closedByInstance(); }, kLimitMs))
        << "a length beyond the bound was not dropped";
    EXPECT_EQ(beyond.answer(), "");
    EXPECT_FALSE(atTheBound.closedByInstance()) << "a length at the bound was dropped";

    // The whole message, as fast as the socket takes it.
    const QByteArray text(int(longest), 'p');
    qint64 sent = 0;
    EXPECT_TRUE(varnel::test::processEventsUntil(
        [&] {
            const qint64 now = atTheBound.send(text.mid(int(sent), 64 * 1024));
            sent += qMax<qint64>(0, now);
            return sent == text.size();
        },
        kLimitMs))
        << sent << " bytes sent";
    EXPECT_TRUE(varnel::test::processEventsUntil(
        [&] { return atTheBound.closedByInstance() && !received.isEmpty(); }, kLimitMs));
    EXPECT_EQ(atTheBound.answer(), "A");
    ASSERT_EQ(received.size(), 1);
    EXPECT_EQ(received.first().size(), int(longest));
}

// At most kMaxSenders are read at once: with that many silent, one more
// takes the place of the one heard from longest ago, the first to connect.
TEST_F(SingleInstanceSide, ASenderBeyondTheBoundTakesThePlaceOfTheOneHeardFromLongestAgo)
{
    instance->setReceiveTimeout(10 * kLimitMs);
    std::vector<std::unique_ptr<RawSender>> senders = silentSenders(SingleInstance::kMaxSenders + 1);
    ASSERT_EQ(connectedOf(senders), SingleInstance::kMaxSenders + 1);
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return senders.front()->closedByInstance(); }, kLimitMs))
        << "more senders than the bound were kept";
    for (size_t i = 1; i < senders.size(); ++i)
        EXPECT_FALSE(senders[i]->closedByInstance()) << i;
}

// A sender is heard whenever its bytes arrive, not only as it connects: the
// first of eight to connect that then writes a byte of its message is not
// the one heard from longest ago, and a ninth takes the second's place.
TEST_F(SingleInstanceSide, ASenderWhoseBytesArriveIsHeardAgainAndKeepsItsPlace)
{
    instance->setReceiveTimeout(10 * kLimitMs);
    std::vector<std::unique_ptr<RawSender>> senders = silentSenders(SingleInstance::kMaxSenders);
    ASSERT_EQ(connectedOf(senders), SingleInstance::kMaxSenders);
    ASSERT_TRUE(senders.front()->write(QByteArray(1, '\0')));
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return senders.front()->allTaken(); }, kLimitMs))
        << "the instance never read the byte";
    senders.push_back(std::make_unique<RawSender>(socketPath()));
    ASSERT_TRUE(senders.back()->connected());
    std::vector<size_t> dropped;
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] {
            for (size_t i = 0; i < senders.size(); ++i)
                if (senders[i]->closedByInstance() && std::find(dropped.begin(), dropped.end(), i) == dropped.end())
                    dropped.push_back(i);
            return !dropped.empty();
        },
        kLimitMs))
        << "more senders than the bound were kept";
    EXPECT_EQ(dropped, std::vector<size_t>{1}) << "the sender heard from last was dropped";
}

// Silent senders whose time never runs out, far more than are read at once:
// a second start's hand-over still goes through, and is answered.
TEST_F(SingleInstanceSide, TwoHundredSilentSendersLeaveAHandOverItsTurn)
{
    instance->setReceiveTimeout(10 * kLimitMs);
    const std::vector<std::unique_ptr<RawSender>> senders = silentSenders(200);
    EXPECT_EQ(connectedOf(senders), 200) << "the instance took no more connections";
    std::atomic<int> taken{-1};
    {
        varnel::test::JoinedThread second = handOver(QStringLiteral("/songs/PastTheCrowd.vns"), taken);
        EXPECT_TRUE(varnel::test::processEventsUntil([&] { return settled(taken); }, kLimitMs));
    }
    EXPECT_EQ(taken, 1) << "the hand-over was not taken";
    EXPECT_EQ(received, QStringList{QStringLiteral("/songs/PastTheCrowd.vns")});
}

// Sixteen silent senders that connect again whenever they are dropped keep
// the instance making room all the time: the hand-over goes through them.
TEST_F(SingleInstanceSide, SendersThatComeBackWheneverTheyAreDroppedLeaveAHandOverItsTurn)
{
    instance->setReceiveTimeout(10 * kLimitMs);
    std::vector<std::unique_ptr<RawSender>> senders = silentSenders(16);
    ASSERT_EQ(connectedOf(senders), 16);
    int returns = 0;
    std::atomic<int> taken{-1};
    {
        varnel::test::JoinedThread second = handOver(QStringLiteral("/songs/PastTheReturning.vns"), taken);
        EXPECT_TRUE(varnel::test::processEventsUntil(
            [&] {
                for (auto& sender : senders) {
                    if (sender->closedByInstance()) {
                        sender = std::make_unique<RawSender>(socketPath());
                        ++returns;
                    }
                }
                return settled(taken);
            },
            kLimitMs));
    }
    EXPECT_EQ(taken, 1) << "the hand-over was not taken; the senders came back " << returns << " times";
    EXPECT_EQ(received, QStringList{QStringLiteral("/songs/PastTheReturning.vns")});
}

// The order where room is made at a start's cost: its connection is taken
// but it has not written yet (held there) when newer senders come, so it is
// the one heard from longest ago and dropped. Let go, it finds itself
// dropped, connects again and is taken.
TEST_F(SingleInstanceSide, AStartDroppedBeforeItWroteConnectsAgainAndIsTaken)
{
    instance->setReceiveTimeout(10 * kLimitMs);
    varnel::test::MessageCapture log;
    varnel::test::PointHold<SingleInstancePoint> connected(SingleInstancePoint::SenderConnected);
    std::atomic<int> taken{-1};
    varnel::test::JoinedThread second =
        handOver(QStringLiteral("/songs/Again.vns"), taken, [&connected] { connected.release(); });
    ASSERT_TRUE(connected.waitHeld()) << "the start never connected";
    const std::vector<std::unique_ptr<RawSender>> senders = silentSenders(SingleInstance::kMaxSenders);
    ASSERT_EQ(connectedOf(senders), SingleInstance::kMaxSenders);
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return log.saw("to make room"); }, kLimitMs))
        << "the held start was not dropped";
    for (const auto& sender : senders)
        EXPECT_FALSE(sender->closedByInstance()) << "a newer sender was dropped before the held start";

    connected.release();
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return settled(taken); }, kLimitMs));
    EXPECT_EQ(taken, 1) << "the start gave up once dropped";
    EXPECT_EQ(received, QStringList{QStringLiteral("/songs/Again.vns")});
}

/// Counts the connections sendMessage makes.
std::atomic<int> g_connections{0};
void countConnection(SingleInstancePoint point, const void*)
{
    if (point == SingleInstancePoint::SenderConnected)
        ++g_connections;
}

// A message the instance would drop unread is not sent at all: a start
// that connected again whenever it was dropped would only keep connecting
// until its time ran out.
TEST_F(SingleInstanceSide, AMessageBeyondTheBoundIsNotSent)
{
    g_connections = 0;
    SingleInstancePause::set(&countConnection);
    std::atomic<int> taken{-1};
    {
        varnel::test::JoinedThread second =
            handOver(QString(int(SingleInstance::kMaxMessageBytes) + 1, QLatin1Char('x')), taken);
        EXPECT_TRUE(varnel::test::processEventsUntil([&] { return taken != -1; }, 2 * kLimitMs));
    }
    SingleInstancePause::set(nullptr);
    EXPECT_EQ(taken, 0);
    EXPECT_EQ(g_connections, 0);
    EXPECT_TRUE(received.isEmpty());
}

using HandOver = SingleInstance::HandOver;

/// A second start, on a thread of its own, that hands `message` over while
/// the test looks, waiting up to `endWaitMs` for an ending instance: how it
/// ended, and what it would tell. Once done it keeps what it holds (the
/// instance, once it took it over) until released, for the test to look at.
class EndingStart
{
public:
    EndingStart(QString message, int endWaitMs = kLimitMs)
        : m_thread([this] { release(); },
                   [this, message = std::move(message), endWaitMs] {
                       // Gives the thread the event dispatcher its sockets need.
                       const QEventLoop events;
                       SingleInstance start;
                       start.setEndWait(endWaitMs);
                       if (!start.isRunning())
                           return;
                       QString refusal;
                       const HandOver how = start.sendMessage(message, kLimitMs, &refusal);
                       words = start.notHandedOver(how, message, refusal);
                       result = int(how);
                       EXPECT_TRUE(m_done.wait()) << "the second start was never let go";
                   })
    {
    }
    /// How sendMessage ended; -1 while it runs.
    std::atomic<int> result{-1};
    /// What the user would be told had the message not been handed over.
    QString words;
    /// Lets the start go, with the instance it may hold.
    void release() { m_done.open(); }
    void join()
    {
        release();
        m_thread.join();
    }

private:
    varnel::test::Gate m_done;
    varnel::test::JoinedThread m_thread;
};

bool is(const std::atomic<int>& result, HandOver how)
{
    return result == int(how);
}

// The first instance has begun to end and is held as it lets its lock go:
// a second start, naming a song or nothing, finds nobody listening and
// waits, taking nothing while the lock is held; once the first has let it
// go, the second holds the instance itself (a later start finds it running
// and listening) and keeps its message.
TEST_F(SingleInstanceSide, AStartWhileTheInstanceEndsWaitsForItsEndAndThenHoldsTheInstanceItself)
{
    // The first of this test ends on a thread of its own, where it is held.
    instance.reset();
    for (const QString& message : {QStringLiteral("/songs/Next.vns"), QString()}) {
        SCOPED_TRACE(message.isNull() ? "naming nothing" : "naming a song");
        varnel::test::PointHold<SingleInstancePoint> lettingGo(SingleInstancePoint::LettingGo);
        std::atomic<bool> firstRan{false};
        varnel::test::JoinedThread first([&] { lettingGo.release(); }, [&] {
            // Gives the thread the event dispatcher its sockets need.
            const QEventLoop events;
            SingleInstance ending;
            firstRan = !ending.isRunning();
            ending.beginEnding();
        });
        ASSERT_TRUE(lettingGo.waitHeld()) << "the first instance never let its lock go";
        ASSERT_TRUE(firstRan) << "the first instance did not hold the lock";

        EndingStart second(message);
        ASSERT_TRUE(varnel::test::processEventsUntil(
            [&] { return lettingGo.passed(SingleInstancePoint::WaitingForEnd) || second.result != -1; }, kLimitMs))
            << "the second start never waited";
        EXPECT_EQ(second.result, -1) << "the second start did not wait for the end";
        {
            SingleInstance third;
            EXPECT_TRUE(third.isRunning()) << "the lock went before the first let it go";
        }

        lettingGo.release();
        first.join();
        EXPECT_TRUE(varnel::test::processEventsUntil([&] { return second.result != -1; }, kLimitMs));
        EXPECT_TRUE(is(second.result, HandOver::TakenOver)) << second.result << ": " << second.words.toStdString();
        {
            SingleInstance third;
            EXPECT_TRUE(third.isRunning()) << "the second start does not hold the instance";
        }
        RawSender listened(socketPath());
        EXPECT_TRUE(listened.connected()) << "the second start does not listen";
        second.join();
    }
}

// A start naming nothing while the instance runs: it finds the instance
// listening, and hands nothing on to open.
TEST_F(SingleInstanceSide, AStartNamingNothingFindsTheInstanceListeningAndHandsNothingOn)
{
    EndingStart second{QString()};
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return second.result != -1; }, kLimitMs));
    EXPECT_TRUE(is(second.result, HandOver::Taken)) << second.result;
    second.join();
    EXPECT_TRUE(received.isEmpty()) << received.join(QLatin1Char('|')).toStdString();
}

// A first instance that has begun to end and does not end within the
// bound: the second start says so, naming the song, and leaves the
// instance to the first.
TEST_F(SingleInstanceSide, AStartWhoseInstanceDoesNotEndWithinTheBoundSaysSoNamingTheSong)
{
    instance->beginEnding();
    const QString song = QStringLiteral("/songs/Still Ending.vns");
    EndingStart second(song, 100);
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return second.result != -1; }, kLimitMs));
    EXPECT_TRUE(is(second.result, HandOver::StillEnding)) << second.result;
    second.join();
    EXPECT_TRUE(second.words.contains(song)) << second.words.toStdString();
    EXPECT_TRUE(second.words.contains("is ending, and had not ended after 0.1 seconds")) << second.words.toStdString();
    EXPECT_TRUE(received.isEmpty());
    SingleInstance third;
    EXPECT_TRUE(third.isRunning()) << "the first lost its lock";
}

/// Writes a lock of `key` held by the process `pid` named `name`, as
/// QLockFile writes one, and a socket name nobody listens on beside it: what
/// an instance killed leaves. False when it could not.
bool leaveInstanceOf(qint64 pid, const QString& name)
{
    const QString key = SingleInstance::defaultKey();
    QFile lock(SingleInstance::lockFilePath(key));
    if (!lock.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return false;
    lock.write(QByteArray::number(pid) + '\n' + name.toUtf8() + '\n' + QSysInfo::machineHostName().toUtf8() + '\n');
    lock.close();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(SingleInstance::socketPath(key));
    std::memcpy(address.sun_path, path.constData(), std::min(size_t(path.size()), sizeof address.sun_path - 1));
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0)
        ::close(fd);
    return bound;
}

// The instance's process is killed while a second start waits for it to
// end: the second takes its stale lock over, and listens in place of the
// socket name it left.
TEST_F(SingleInstanceSide, AStartWaitingForAnInstanceThatIsKilledTakesItsLockOver)
{
    instance.reset();
    // A live process the lock names: the instance's, as far as a start can
    // tell.
    QProcess holder;
    holder.start(QStringLiteral("sleep"), {QStringLiteral("600")});
    ASSERT_TRUE(holder.waitForStarted(kLimitMs));
    const auto endHolder = qScopeGuard([&] {
        holder.kill();
        holder.waitForFinished(kLimitMs);
    });
    ASSERT_TRUE(leaveInstanceOf(holder.processId(), QStringLiteral("sleep")));

    varnel::test::PointHold<SingleInstancePoint> waiting(SingleInstancePoint::WaitingForEnd);
    EndingStart second(QStringLiteral("/songs/AfterTheKill.vns"));
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return waiting.holding() || second.result != -1; }, kLimitMs))
        << "the second start never waited";
    ASSERT_EQ(second.result, -1) << "the second start did not wait for the end";
    holder.kill();
    ASSERT_TRUE(holder.waitForFinished(kLimitMs));
    waiting.release();
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return second.result != -1; }, kLimitMs));
    EXPECT_TRUE(is(second.result, HandOver::TakenOver)) << second.result << ": " << second.words.toStdString();
    RawSender listened(socketPath());
    EXPECT_TRUE(listened.connected()) << "the second start does not listen";
    second.join();
}

// The instance begins to end between taking a message and handing it on
// (its check, which runs the program's own loops, is where the window's
// close could come): the message is not handed on and its sender, told
// nothing was taken, waits for the end and then holds the instance itself.
TEST_F(SingleInstanceSide, AMessageTakenAsTheInstanceBeginsToEndIsNotHandedOnAndItsSenderWaitsForTheEnd)
{
    instance->setReceiveTimeout(kLimitMs);
    instance->setMessageCheck([this](const QString&) {
        instance->beginEnding();
        return QString();
    });
    varnel::test::PointHold<SingleInstancePoint> waiting(SingleInstancePoint::WaitingForEnd);
    EndingStart second(QStringLiteral("/songs/AtTheEnd.vns"));
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return waiting.holding() || second.result != -1; }, kLimitMs))
        << "the second start never waited";
    EXPECT_EQ(second.result, -1) << "the second start was answered";
    // Whatever the instance still had to do.
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(received.isEmpty()) << received.join(", ").toStdString();
    instance.reset();
    waiting.release();
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return second.result != -1; }, kLimitMs));
    EXPECT_TRUE(is(second.result, HandOver::TakenOver)) << second.result << ": " << second.words.toStdString();
    second.join();
}

} // namespace singleinstancetest
