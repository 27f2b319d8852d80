#pragma once
// What the controller-personality tests share: devices whose ports record
// what they are sent, personality documents written into a temporary
// folder, the factory under a client node of its own on a real state map,
// personalities in real hosts, and a wait until a personality and the
// program have both handled what the other sent.

#include "controller/MIDIKeyboardController.h"
#include "controller/Tactilink/MidiPortSender.h"
#include "controller/Tactilink/PersonalityLink.h"
#include "controller/Tactilink/PersonalityTypes.h"
#include "controller/Tactilink/TactilinkFactory.h"
#include "controller/Tactilink/TactilinkScriptedController.h"
#include "gui/QmlTypes.h"

#include "StateMap/Property.h"
#include "StateMap/StateMap.h"
#include "StateMap/StateNode.h"
#include "StateMap/Translator.h"
#include "StateMap/TranslatorFactory.h"
#include "TestSupport/EventWait.h"
#include "TestSupport/Gate.h"
#include "TestSupport/TempDir.h"
#include "qelDeviceIdentifier/qelIdentifiedDevice.h"
#include "qelDeviceManager/qelDevice.h"
#include "qelUtils/qelMidiMessage.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

namespace tactilinkTest {

namespace Scripted = qel::Tactilink::Scripted;
using Bytes = std::vector<unsigned char>;

/// An output port that keeps every message it is sent.
class RecordingOutPort : public qelMidiOutDevice
{
public:
    explicit RecordingOutPort(std::string name) : m_name(std::move(name)) {}
    std::string name() const override { return m_name; }
    void send(const qelMidiMessage& message) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sent.push_back(message.bytes);
    }
    void startTempoSync(double) override {}
    void pauseTempoSync() override {}
    void resumeTempoSync() override {}

    std::vector<Bytes> sent() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sent;
    }

private:
    const std::string m_name;
    mutable std::mutex m_mutex;
    std::vector<Bytes> m_sent;
};

class NamedInPort : public qelMidiInDevice
{
public:
    explicit NamedInPort(std::string name) : m_name(std::move(name)) {}
    std::string name() const override { return m_name; }
    bool start(qelDeviceCallback*) override { return true; }
    bool stop() override { return true; }
    bool feedsMidiProcessors() const override { return true; }

private:
    const std::string m_name;
};

/// An identified device of the model `name`, shown as `display`, with
/// input and output ports of these names.
inline qel::refptr<qelIdentifiedDevice> makeDevice(const std::string& name, const std::string& display,
                                                   const std::vector<std::string>& inputs,
                                                   const std::vector<std::string>& outputs)
{
    qel::refptr<qelIdentifiedDevice> device(new qelIdentifiedDevice(name, display));
    for (const std::string& input : inputs)
        device->midiInPorts().push_back(qel::refptr<qelMidiInDevice>(new NamedInPort(input)));
    for (const std::string& output : outputs)
        device->midiOutPorts().push_back(qel::refptr<qelMidiOutDevice>(new RecordingOutPort(output)));
    return device;
}

inline RecordingOutPort* outPort(qelIdentifiedDevice* device, size_t index)
{
    return static_cast<RecordingOutPort*>(device->midiOutPorts().at(index).get());
}

/// A personality document: a Keyboard for `pattern` holding `body`. Its
/// property "tag" tells which document a controller runs.
inline QByteArray personality(const QString& pattern, const QString& body = QString(),
                              const QString& tag = QString())
{
    return QStringLiteral("import QtQml 2.15\n"
                          "import VarnelControl 1.0\n"
                          "Keyboard {\n"
                          "    deviceNameRegExp: \"%1\"\n"
                          "    property string tag: \"%2\"\n"
                          "%3\n"
                          "}\n")
        .arg(pattern, tag.isEmpty() ? pattern : tag, body)
        .toUtf8();
}

/// Kills every personality host this test process started (its children
/// that run the host program).
inline void killOwnHosts()
{
    const QString parent = QString::number(qint64(::getpid()));
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (comm) state ppid ...": the name is cut to 15 bytes.
        const QString line = QString::fromUtf8(stat.readAll());
        const int close = line.lastIndexOf(QLatin1Char(')'));
        const QStringList fields = line.mid(close + 2).split(QLatin1Char(' '));
        if (line.contains(QLatin1String("(VarnelPersonali)")) && fields.size() > 1 && fields[1] == parent)
            ::kill(pid_t(entry.toLongLong()), SIGKILL);
    }
}

/// The test's own deadline for a wait that blocks in the code under test
/// (a host making its document): once it passes, every personality host
/// this test process started is killed, so that a bound the code lost makes
/// the test fail by itself instead of waiting for ctest's time-out.
class HostDeadline
{
public:
    explicit HostDeadline(std::chrono::milliseconds after)
        : m_thread([this, after] {
              std::unique_lock<std::mutex> lock(m_mutex);
              if (!m_done.wait_for(lock, after, [this] { return m_cancelled; }))
                  killOwnHosts();
          })
    {
    }
    ~HostDeadline()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_cancelled = true;
        }
        m_done.notify_one();
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_cancelled = false;
    std::thread m_thread;
};

/// A script bound no test waits out: a host held by its own script (a
/// making or a call that never ends) stays held until the test lets it go.
constexpr std::chrono::milliseconds kNoBound{std::chrono::minutes(30)};

/// Hosts held by their own scripts under kNoBound: a gate the test holds
/// shut while it checks that the program goes on without them. open()
/// kills every host this test process has started; the gate opens by
/// itself once the hand-over deadline has passed, killing them again every
/// few milliseconds until it goes, so that a program that did wait for one
/// is let go and the test fails by name (openedByItself()).
class HeldHosts
{
public:
    HeldHosts()
        : m_thread([this] {
              std::unique_lock<std::mutex> lock(m_mutex);
              if (m_changed.wait_for(lock, varnel::test::kHandOverLimit, [this] { return m_gone; }))
                  return;
              m_openedByItself.store(true);
              while (!m_changed.wait_for(lock, std::chrono::milliseconds(20), [this] { return m_gone; }))
                  killOwnHosts();
          })
    {
    }
    ~HeldHosts()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_gone = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }
    HeldHosts(const HeldHosts&) = delete;
    HeldHosts& operator=(const HeldHosts&) = delete;

    /// The test lets the hosts go.
    void open()
    {
        m_opened.store(true);
        killOwnHosts();
    }
    bool isOpen() const { return m_opened.load() || m_openedByItself.load(); }
    /// The deadline let the hosts go: something waited for them.
    bool openedByItself() const { return m_openedByItself.load(); }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_gone = false;
    std::atomic<bool> m_opened{false};
    std::atomic<bool> m_openedByItself{false};
    std::thread m_thread;
};

/// Whether the GUI thread runs an event posted now while `hosts` are still
/// held: the window answers, waiting for none of them.
inline bool answersWhileHeld(const HeldHosts& hosts)
{
    struct Answer
    {
        bool ran = false;
        bool whileHeld = false;
    };
    auto answer = std::make_shared<Answer>();
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [answer, &hosts] {
            answer->ran = true;
            answer->whileHeld = !hosts.isOpen();
        },
        Qt::QueuedConnection);
    varnel::test::processEventsUntil([&] { return answer->ran; }, 2 * int(varnel::test::kHandOverLimit.count()) * 1000);
    return answer->ran && answer->whileHeld;
}

/// Runs the event loop until the personality of `link` has handled
/// everything sent to it and the program everything the personality sent
/// back (a round trip in which nothing new went either way), or the link
/// ended; false when `timeoutMs` passed first.
inline bool settle(qel::Tactilink::PersonalityLink* link, int timeoutMs = 10000)
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        if (!link || link->hasEnded()) {
            QCoreApplication::processEvents();
            return true;
        }
        const uint64_t received = link->framesReceived();
        const uint64_t sent = link->framesSent();
        const uint32_t ping = link->ping();
        if (!varnel::test::processEventsUntil(
                [&] { return link->hasEnded() || link->acknowledged() >= ping; },
                std::max(1, timeoutMs - int(clock.elapsed()))))
            return false;
        QCoreApplication::processEvents();
        if (link->framesReceived() == received && link->framesSent() == sent)
            return true;
    }
}

inline bool settle(TactilinkScriptedController* controller, int timeoutMs = 10000)
{
    return settle(controller ? controller->link() : nullptr, timeoutMs);
}

/// Loads the personalities of `folder` into `factory` and runs the event
/// loop until every document has been tried; false when that took longer
/// than `timeoutMs`.
inline bool loadAndWait(TactilinkFactory& factory, const QString& folder, int timeoutMs = 60000)
{
    factory.loadPersonalities(folder);
    const bool loaded = varnel::test::processEventsUntil([&] { return !factory.isLoading(); }, timeoutMs);
    EXPECT_TRUE(loaded) << "the personalities of " << folder.toStdString() << " did not load";
    return loaded;
}

/// A folder for a test that makes thousands of entries, removed with it:
/// in memory (/dev/shm) where the machine has that, so that making and
/// removing them takes a moment, not most of the test.
class ManyEntriesFolder
{
public:
    ManyEntriesFolder()
        : m_dir(QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm/varnel-entries-XXXXXX")
                                                          : QDir::tempPath() + QStringLiteral("/varnel-entries-XXXXXX"))
    {
    }
    QString path() const { return m_dir.path(); }
    QString filePath(const QString& name) const { return m_dir.filePath(name); }
    /// Writes `bytes` to `name` inside the folder (making its folder).
    QString write(const QString& name, const QByteArray& bytes) const
    {
        const QString path = m_dir.filePath(name);
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size()) << path.toStdString();
        return path;
    }

private:
    QTemporaryDir m_dir;
};

/// The factory as the client makes it, under a "Client" node of its own,
/// with a personality folder to fill.
struct FactoryRig
{
    FactoryRig() { registerQmlTypes(); }

    QString write(const QString& relativePath, const QByteArray& document) const
    {
        return folder.writeFile(relativePath, document);
    }
    void load() { loadAndWait(*factory, folder.path()); }
    qel::refptr<MIDIKeyboardController> create(qelIdentifiedDevice* device)
    {
        const QString name = "MIDI Keyboard Controller for " + QString::fromStdString(device ? device->displayName() : "");
        return factory->createController(&client, name, map.get(), device);
    }
    /// The controller for `device`, which must be a scripted one, once its
    /// personality has handled its start.
    qel::refptr<TactilinkScriptedController> scripted(qelIdentifiedDevice* device)
    {
        qel::refptr<MIDIKeyboardController> made = create(device);
        qel::refptr<TactilinkScriptedController> controller(qobject_cast<TactilinkScriptedController*>(made.get()));
        EXPECT_TRUE(settle(controller.get()));
        return controller;
    }
    /// A host that made `document` (written to the folder at
    /// `relativePath`); null (a test failure) when it did not.
    std::unique_ptr<qel::Tactilink::PersonalityLink> host(const QString& relativePath, const QByteArray& document)
    {
        const QString path = write(relativePath, document);
        QString error;
        std::unique_ptr<qel::Tactilink::PersonalityLink> link = factory->startPersonality(path, &error);
        if (!link || !link->waitCreated(&error)) {
            ADD_FAILURE() << "the host did not make " << path.toStdString() << ": " << error.toStdString();
            return nullptr;
        }
        return link;
    }
    Property* state(const char* name) const
    {
        return map->property(std::string("/Client/TactilinkFactory/") + name).get();
    }
    QString text(const char* name) const
    {
        Property* property = state(name);
        return property && property->translator() ? property->translator()->string() : QStringLiteral("<none>");
    }

    varnel::test::TempDir folder;
    qel::refptr<TranslatorFactory> translators{new TranslatorFactory};
    qel::refptr<StateMap> map{new StateMap(translators.get())};
    StateNode client{nullptr, "Client", map.get(), false};
    qel::refptr<TactilinkFactory> factory{new TactilinkFactory(&client, map.get(), nullptr)};
};

} // namespace tactilinkTest
