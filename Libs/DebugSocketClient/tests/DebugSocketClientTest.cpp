/*
 * Checks the client's datagram format, destination parsing, modes and behaviour under errors and
 * threads against a real UDP socket on loopback. The fixture binds that listener and installs a
 * recording handler before a test builds its client, so the client takes the recorder as its
 * forward target. A logged message can then be checked on both routes: in the recorded texts, and
 * in the datagrams that drain() collects and splitFields() takes apart. The message handler and
 * the recorded texts are shared by the whole process, so the fixture resets them around each test.
 */
#include "DebugSocketClient/DebugSocketClient.h"

#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QHostInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QThread>
#include <QTime>
#include <QUdpSocket>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Stands in for the output that was installed before the client (Qt's stderr
// output in the program), so a test can see what still reaches it.
std::atomic<int> forwardedCount{0};
std::mutex forwardedLock; // QMutex is invisible to the thread sanitizer
// Written under forwardedLock by whichever thread logs. The tests read it without the lock, so no
// other thread may be logging at that point.
QStringList forwardedTexts;

void recordingHandler(QtMsgType, const QMessageLogContext&, const QString& message)
{
    forwardedCount.fetch_add(1);
    std::lock_guard<std::mutex> lock(forwardedLock);
    // The list stops at 100 texts while the counter keeps going: after 4000 messages the count is
    // 4000 and the list holds 100.
    if (forwardedTexts.size() < 100)
        forwardedTexts << message;
}

QtMessageHandler currentHandler()
{
    // Installing a handler is how Qt reveals the current one, so null goes in briefly and the old
    // handler goes straight back. A message logged between the two calls would go to Qt's default
    // output.
    const QtMessageHandler h = qInstallMessageHandler(nullptr);
    qInstallMessageHandler(h);
    return h;
}

QtMessageHandler qtDefaultHandler()
{
    const QtMessageHandler saved = qInstallMessageHandler(nullptr);
    const QtMessageHandler d = qInstallMessageHandler(saved);
    // With nullptr installed, Qt hands back its default handler.
    return d;
}

class DebugSocketClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Port 0 lets the system pick a free port, which listenerPort() reads back. If the bind
        // fails, the test body does not run.
        ASSERT_TRUE(listener.bind(QHostAddress(QHostAddress::LocalHost), 0));
        forwardedCount = 0;
        forwardedTexts.clear();
        qInstallMessageHandler(recordingHandler);
    }
    // Runs after the test body, when a client local to it has already been destroyed.
    void TearDown() override { qInstallMessageHandler(nullptr); }

    quint16 listenerPort() const { return listener.localPort(); }
    QString listenerArgument() const { return QStringLiteral("127.0.0.1:%1").arg(listenerPort()); }

    QList<QByteArray> drain(int firstWaitMs)
    {
        QList<QByteArray> out;
        // Only the first datagram is waited for. The loop then takes whatever is queued, so an
        // empty list means nothing came within the wait.
        if (!listener.hasPendingDatagrams())
            listener.waitForReadyRead(firstWaitMs);
        while (listener.hasPendingDatagrams()) {
            // Sized to the pending datagram, because readDatagram() discards whatever does not fit
            // in the buffer.
            QByteArray d(int(listener.pendingDatagramSize()), '\0');
            listener.readDatagram(d.data(), d.size());
            out << d;
        }
        return out;
    }

    QUdpSocket listener;
};

// A listener splits at the first five separators only.
QList<QByteArray> splitFields(const QByteArray& datagram)
{
    QList<QByteArray> fields;
    int from = 0;
    // With "h|2|1|2|23:59:59.007|a|b" the sixth field is "a|b". Fewer separators give fewer
    // fields, so callers check for six before indexing.
    for (int i = 0; i < 5; ++i) {
        const int bar = datagram.indexOf('|', from);
        if (bar < 0)
            break;
        fields << datagram.mid(from, bar - from);
        from = bar + 1;
    }
    fields << datagram.mid(from);
    return fields;
}

TEST(DebugSocketClientFormat, DatagramOfTheDocumentedExample)
{
    EXPECT_EQ(DebugSocketClient::formatDatagram("studio", QtDebugMsg, 1234, 5678, QTime(12, 0, 1, 250),
                                                "hello"),
              QByteArray("studio|0|1234|5678|12:00:01.250|hello"));
    EXPECT_EQ(DebugSocketClient::formatDatagram("h", QtCriticalMsg, 1, 2, QTime(23, 59, 59, 7), "a|b"),
              QByteArray("h|2|1|2|23:59:59.007|a|b"));
}

TEST(DebugSocketClientFormat, OverlongTextIsCutAtACharacterBoundary)
{
    // Header "h|0|1|2|00:00:00.000|" is 21 bytes; one ASCII byte then makes
    // the size limit fall inside a two-byte character.
    QByteArray text = "x";
    // The text grows to 80001 bytes. The header leaves room for 65507 - 21 = 65486, and the byte
    // at that offset is the second half of a character, so the cut backs off to 65485 and the
    // datagram is 65506 bytes long.
    for (int i = 0; i < 40000; ++i)
        text += "\xC3\xA9"; // é
    const QByteArray d =
        DebugSocketClient::formatDatagram("h", QtDebugMsg, 1, 2, QTime(0, 0), text.constData());
    EXPECT_LE(d.size(), DebugSocketClient::MaxDatagramSize);
    EXPECT_GE(d.size(), DebugSocketClient::MaxDatagramSize - 1);
    const QByteArray body = splitFields(d).last();
    // Decoding replaces a broken sequence with a substitute character, so a split character would
    // not survive the round trip unchanged.
    EXPECT_EQ(QString::fromUtf8(body).toUtf8(), body) << "cut inside a character";
    EXPECT_TRUE(text.startsWith(body));
}

TEST_F(DebugSocketClientTest, ConfigureReadsTheDestination)
{
    varnel::test::TempDir temp;
    struct Case
    {
        QStringList arguments;
        QString settingsHost; // written to "QEL"/"DEBUGOUTPUT" when not null
        QString settingsPort;
        QString address;
        quint16 port;
    };
    const QString local = QStringLiteral("127.0.0.1");
    const Case cases[] = {
        {{"app"}, {}, {}, local, 45454},
        {{"app", "-d", "192.0.2.5"}, {}, {}, "192.0.2.5", 45454},
        {{"app", "-d", "192.0.2.5:50000"}, {}, {}, "192.0.2.5", 50000},
        {{"app", "-d", "192.0.2.5:x"}, {}, {}, "192.0.2.5", 0},
        {{"app", "-d", "::1"}, {}, {}, "::1", 45454},
        {{"app", "-x", "-d", "192.0.2.5:7", "-d", "192.0.2.6"}, {}, {}, "192.0.2.5", 7},
        {{"app", "-d", "192.0.2.5", "-d0"}, {}, {}, local, 45454},
        // Malformed values keep the destination.
        {{"app", "-d", "192.0.2.5:1:2"}, {}, {}, local, 45454},
        {{"app", "-d", "192.0.2.5:70000"}, {}, {}, local, 45454},
        {{"app", "-d", "192.0.2.5:-1"}, {}, {}, local, 45454},
        {{"app", "-d", "studio"}, {}, {}, local, 45454},
        {{"app", "-d", ""}, {}, {}, local, 45454},
        // "-d" last: the settings decide.
        {{"app", "-d"}, {}, {}, local, 45454},
        {{"app", "-d"}, "", "50001", local, 45454},
        {{"app", "-d"}, "192.0.2.7", "50001", "192.0.2.7", 50001},
        {{"app", "-d"}, "192.0.2.7", {}, "192.0.2.7", 45454},
        {{"app", "-d"}, "studio", "50001", local, 45454},
    };
    for (const Case& c : cases) {
        {
            // The inner scope destroys this object, which writes out its changes, before
            // configure() opens the same settings. Clearing first removes the keys of the previous
            // row.
            QSettings settings(QStringLiteral("QEL"), QStringLiteral("DEBUGOUTPUT"));
            settings.clear();
            if (!c.settingsHost.isNull())
                settings.setValue("Host", c.settingsHost);
            if (!c.settingsPort.isNull())
                settings.setValue("Port", c.settingsPort);
        }
        DebugSocketClient client(QHostAddress(QHostAddress::LocalHost), 45454);
        // Detached from Qt's output first: parsing a foreign address must never
        // send anything there.
        client.restoreMessageHandler();
        // configure() can make the client active again but does not reinstall its handler, so its
        // warnings stay in Qt's default output.
        client.configure(c.arguments);
        const auto d = client.destination();
        EXPECT_EQ(d.address, QHostAddress(c.address)) << c.arguments.join(' ').toStdString();
        EXPECT_EQ(d.port, c.port) << c.arguments.join(' ').toStdString();
    }
}

TEST_F(DebugSocketClientTest, ConfigureChoosesTheMode)
{
    using Mode = DebugSocketClient::Mode;
    const QString target = listenerArgument();
    struct Case { QStringList arguments; Mode mode; };
    const Case cases[] = {
        {{"app"}, Mode::Silent},
        {{"app", "-d", target}, Mode::Mirroring},
        {{"app", "-d0"}, Mode::Restored},
        {{"app", "-d", target, "-d0"}, Mode::Restored},
        {{"app", "-d0", "-d", target}, Mode::Restored},
    };
    const QtMessageHandler qtDefault = qtDefaultHandler();
    for (const Case& c : cases) {
        // The previous row's client left Qt's default handler behind when it was destroyed, so the
        // recorder has to go back in before the next one is built.
        qInstallMessageHandler(recordingHandler);
        DebugSocketClient client(QHostAddress(QHostAddress::LocalHost), listenerPort());
        EXPECT_EQ(client.mode(), Mode::Mirroring);
        client.configure(c.arguments);
        EXPECT_EQ(client.mode(), c.mode) << c.arguments.join(' ').toStdString();
        // Silent only clears the active client and leaves its handler installed, so Restored is
        // the one mode in which Qt's default is current.
        EXPECT_EQ(currentHandler() == qtDefault, c.mode == Mode::Restored);
    }
    // Destruction always ends with Qt's default handler.
    EXPECT_EQ(currentHandler(), qtDefault);
    drain(0);
}

TEST_F(DebugSocketClientTest, SendsOneDatagramPerMessageAndKeepsThePreviousOutput)
{
    DebugSocketClient client(QHostAddress(QHostAddress::LocalHost), 45454);
    // A loopback destination raises no warning about unencrypted traffic. Such a warning would be
    // mirrored too and would break the count of one datagram below.
    client.configure({"app", "-d", listenerArgument()});
    ASSERT_EQ(client.destination().port, listenerPort());

    qWarning("level | %d \xE2\x9C\x93", 7);

    const QList<QByteArray> datagrams = drain(5000);
    ASSERT_EQ(datagrams.size(), 1);
    const QList<QByteArray> fields = splitFields(datagrams.first());
    ASSERT_EQ(fields.size(), 6);
    EXPECT_EQ(fields[0], QHostInfo::localHostName().toUtf8());
    EXPECT_EQ(fields[1], "1");
    EXPECT_EQ(fields[2], QByteArray::number(QCoreApplication::applicationPid()));
    EXPECT_EQ(fields[3], QByteArray::number(reinterpret_cast<quintptr>(QThread::currentThreadId())));
    EXPECT_TRUE(QRegularExpression("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d$").match(QString(fields[4])).hasMatch())
        << fields[4].toStdString();
    EXPECT_EQ(QString::fromUtf8(fields[5]), QString::fromUtf8("level | 7 \xE2\x9C\x93"));

    // The datagram comes in addition to the output installed before.
    EXPECT_EQ(forwardedTexts, QStringList{QString::fromUtf8("level | 7 \xE2\x9C\x93")});
}

TEST_F(DebugSocketClientTest, WithoutDashDMessagesReachOnlyThePreviousOutput)
{
    // The client already points at the listener, so an empty drain() shows that sending is off
    // rather than aimed elsewhere.
    DebugSocketClient client(QHostAddress(QHostAddress::LocalHost), listenerPort());
    client.configure({"app", "--other"});
    qWarning("kept on the console");
    EXPECT_EQ(forwardedTexts, QStringList{"kept on the console"});
    EXPECT_TRUE(drain(100).isEmpty());
}

TEST_F(DebugSocketClientTest, SocketErrorRestoresTheDefaultHandler)
{
    const QtMessageHandler qtDefault = qtDefaultHandler();
    qInstallMessageHandler(recordingHandler);
    DebugSocketClient client(QHostAddress(QHostAddress::LocalHost), listenerPort());
    client.configure({"app", "-d", listenerArgument()});
    // A null destination makes the send fail without anything leaving the host.
    client.setDestination(QHostAddress(), 0);

    // The handler forwards the text before it tries to send, so the recorder still gets it. The
    // failed write then raises the socket error on the client's own thread, where the slot runs
    // directly, so the default handler is back before this call returns.
    qWarning("cannot be sent");

    EXPECT_EQ(client.mode(), DebugSocketClient::Mode::Restored);
    EXPECT_EQ(currentHandler(), qtDefault);
    EXPECT_TRUE(forwardedTexts.contains("cannot be sent"));
    EXPECT_TRUE(drain(100).isEmpty());
}

TEST_F(DebugSocketClientTest, FourThreadsLogConcurrently)
{
    constexpr int threads = 4;
    constexpr int lines = 1000;
    DebugSocketClient client(QHostAddress(QHostAddress::LocalHost), 45454);
    client.configure({"app", "-d", listenerArgument()});

    std::vector<std::thread> loggers;
    for (int t = 0; t < threads; ++t)
        loggers.emplace_back([t] {
            for (int i = 0; i < lines; ++i)
                qDebug("thread %d line %d", t, i);
        });
    // Joining here keeps the client alive for as long as any logger runs, and lets the checks
    // below read final values.
    for (auto& t : loggers)
        t.join();

    // Forwarding happens before the send and does not depend on it, so all 4 * 1000 messages count
    // even when datagrams are dropped.
    EXPECT_EQ(forwardedCount.load(), threads * lines);
    EXPECT_EQ(client.mode(), DebugSocketClient::Mode::Mirroring);
    // Loopback may drop datagrams once the listener's buffer is full; every
    // one that arrives is whole.
    const QList<QByteArray> datagrams = drain(5000);
    ASSERT_FALSE(datagrams.isEmpty());
    for (const QByteArray& d : datagrams) {
        const QList<QByteArray> fields = splitFields(d);
        ASSERT_EQ(fields.size(), 6);
        EXPECT_TRUE(fields[5].startsWith("thread ")) << d.toStdString();
    }
}

} // namespace
