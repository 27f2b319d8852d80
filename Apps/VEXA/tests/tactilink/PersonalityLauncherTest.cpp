// The launcher thread that starts, kills and reaps the hosts of
// personalities, held where its hand-over with the GUI thread can go wrong:
// a start let go there is never answered and its process ends (reaped, not
// left behind); a start handed over while the GUI thread takes the answers
// is answered too; a killed host is reaped while the GUI thread does
// nothing; and through the factory, a factory destroyed or a device gone
// while a host is being started.
#include "HeldThread.h"
#include "TactilinkRig.h"

#include "controller/Tactilink/PersonalityLauncher.h"
#include "controller/Tactilink/PersonalityProcess.h"

#include "TestSupport/Gate.h"

#include <QFile>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace tactilinkTest;
using qel::Tactilink::PersonalityLauncher;
using qel::Tactilink::PersonalityLink;
using qel::Tactilink::PersonalityProcess;
using Point = PersonalityLauncher::PausePoint;

namespace {

/// Whether process `pid` is gone and reaped (a zombie still answers).
bool isReaped(pid_t pid)
{
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

/// A host program that takes nothing and stays until it is killed.
QString sleeper(const varnel::test::TempDir& dir)
{
    const QString path = dir.writeFile(QStringLiteral("sleeper"), "#!/bin/sh\nexec /bin/sleep 60\n");
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

/// The launcher thread held at one point of its hand-over, and the process
/// of the first start it started. The hook is a plain function: it finds
/// the hold through a pointer the hold sets and clears, and the hold waits
/// until the launcher has left the hook before it goes.
class HeldLauncher
{
public:
    explicit HeldLauncher(Point point) : m_point(point)
    {
        s_current.store(this);
        PersonalityLauncher::Pause::set(&pass);
    }
    ~HeldLauncher()
    {
        m_held.release();
        PersonalityLauncher::Pause::set(nullptr);
        s_current.store(nullptr);
        while (s_inside.load() != 0)
            std::this_thread::yield();
    }
    HeldLauncher(const HeldLauncher&) = delete;
    HeldLauncher& operator=(const HeldLauncher&) = delete;

    bool isHeld() const { return m_isHeld.load(); }
    void release() { m_held.release(); }
    /// The process of the first start, once it was started.
    pid_t started() const { return m_started.load(); }
    /// Processes started meanwhile.
    int starts() const { return m_starts.load(); }

private:
    static void pass(Point point, const void* start)
    {
        ++s_inside;
        if (HeldLauncher* self = s_current.load()) {
            pid_t none = -1;
            if (point == Point::Started) {
                ++self->m_starts;
                self->m_started.compare_exchange_strong(none, PersonalityLauncher::startedProcess(start));
            }
            if (point == self->m_point && !self->m_isHeld.exchange(true))
                self->m_held.holdHere();
        }
        --s_inside;
    }

    static std::atomic<HeldLauncher*> s_current;
    static std::atomic<int> s_inside;
    const Point m_point;
    HeldThread m_held;
    std::atomic<bool> m_isHeld{false};
    std::atomic<pid_t> m_started{-1};
    std::atomic<int> m_starts{0};
};

std::atomic<HeldLauncher*> HeldLauncher::s_current{nullptr};
std::atomic<int> HeldLauncher::s_inside{0};

} // namespace

// A start let go by its asker (a factory destroyed, a device gone) while
// the launcher has just started its process, or has handed it over and not
// yet woken the GUI thread: the asker hears nothing, and the process is
// killed and reaped. A start kept is answered with its process.
TEST(PersonalityLauncher, AStartLetGoAnywhereInItsHandOverIsNeverAnsweredAndItsProcessEnds)
{
    struct Case
    {
        const char* what;
        Point point;
        bool letGo;
    };
    const Case cases[] = {
        {"let go once started", Point::Started, true},
        {"let go once handed over", Point::HandedOver, true},
        {"kept", Point::HandedOver, false},
    };
    varnel::test::TempDir dir;
    const QString program = sleeper(dir);
    const QString document = dir.writeFile(QStringLiteral("keys.qml"), personality("Keys.*"));
    for (const Case& c : cases) {
        HeldLauncher launcher(c.point);
        bool answered = false;
        pid_t answeredProcess = -1;
        QByteArray answeredDocument;
        std::unique_ptr<PersonalityProcess> kept;
        std::shared_ptr<void> hold = PersonalityLauncher::start(
            program, document,
            [&](std::unique_ptr<PersonalityProcess> process, const QByteArray& bytes, const QString& error) {
                answered = true;
                answeredProcess = process ? process->pid() : -1;
                answeredDocument = bytes;
                EXPECT_TRUE(error.isEmpty()) << error.toStdString();
                kept = std::move(process);
            });
        ASSERT_TRUE(hold) << c.what;
        ASSERT_TRUE(varnel::test::spinUntil([&] { return launcher.isHeld(); })) << c.what;
        const pid_t pid = launcher.started();
        ASSERT_GT(pid, 0) << c.what;
        if (c.letGo)
            hold.reset();
        launcher.release();
        if (c.letGo) {
            EXPECT_TRUE(varnel::test::processEventsUntil([&] { return isReaped(pid); }, 10000)) << c.what;
            varnel::test::runEventLoopFor(100);
            EXPECT_FALSE(answered) << c.what;
        } else {
            ASSERT_TRUE(varnel::test::processEventsUntil([&] { return answered; }, 10000)) << c.what;
            EXPECT_EQ(answeredProcess, pid) << c.what;
            EXPECT_EQ(answeredDocument, personality("Keys.*")) << c.what;
            EXPECT_FALSE(isReaped(pid)) << c.what;
            kept.reset();
            EXPECT_TRUE(varnel::test::processEventsUntil([&] { return isReaped(pid); }, 10000)) << c.what;
        }
    }
}

namespace {

/// Two starts: the second held once started, and let go to be handed over
/// while the GUI thread, woken for the first, has taken the answered list
/// and answered none of it yet; the GUI thread held there until the
/// launcher has woken it (or found it woken) for the second.
class AnsweringWhileHandedOver
{
public:
    AnsweringWhileHandedOver()
    {
        s_current.store(this);
        PersonalityLauncher::Pause::set(&pass);
    }
    ~AnsweringWhileHandedOver()
    {
        m_secondGoes.open();
        m_secondWoken.open();
        PersonalityLauncher::Pause::set(nullptr);
        s_current.store(nullptr);
        while (s_inside.load() != 0)
            std::this_thread::yield();
    }
    AnsweringWhileHandedOver(const AnsweringWhileHandedOver&) = delete;
    AnsweringWhileHandedOver& operator=(const AnsweringWhileHandedOver&) = delete;

    /// Whether the second start is held (once started).
    bool secondHeld() const { return m_second.load() != nullptr; }
    /// Whether the GUI thread was held with the list taken.
    bool tookTheList() const { return m_took.load(); }

private:
    static void pass(Point point, const void* start)
    {
        ++s_inside;
        if (AnsweringWhileHandedOver* self = s_current.load()) {
            if (point == Point::Started && ++self->m_starts == 2) {
                self->m_second.store(start);
                EXPECT_TRUE(self->m_secondGoes.wait()) << "the second start was never let go";
            } else if (point == Point::Woken && start == self->m_second.load()) {
                self->m_secondWoken.open();
            } else if (point == Point::Taken && self->m_second.load() && !self->m_took.exchange(true)) {
                self->m_secondGoes.open();
                EXPECT_TRUE(self->m_secondWoken.wait()) << "the second start was never handed over";
            }
        }
        --s_inside;
    }

    static std::atomic<AnsweringWhileHandedOver*> s_current;
    static std::atomic<int> s_inside;
    std::atomic<int> m_starts{0};
    std::atomic<const void*> m_second{nullptr};
    std::atomic<bool> m_took{false};
    varnel::test::Gate m_secondGoes;
    varnel::test::Gate m_secondWoken;
};

std::atomic<AnsweringWhileHandedOver*> AnsweringWhileHandedOver::s_current{nullptr};
std::atomic<int> AnsweringWhileHandedOver::s_inside{0};

} // namespace

// The GUI thread, woken for one start, takes the answered list; a second
// start is handed over before it has answered the first: the second is
// answered too (the GUI thread is woken again), not left on the list until
// some later start happens to wake it.
TEST(PersonalityLauncher, AStartHandedOverWhileTheGuiThreadAnswersIsAnsweredToo)
{
    varnel::test::TempDir dir;
    const QString program = sleeper(dir);
    const QString document = dir.writeFile(QStringLiteral("keys.qml"), personality("Keys.*"));
    std::vector<std::unique_ptr<PersonalityProcess>> processes;
    AnsweringWhileHandedOver interleaving;
    std::vector<std::shared_ptr<void>> holds;
    for (int i = 0; i < 2; ++i)
        holds.push_back(PersonalityLauncher::start(
            program, document, [&](std::unique_ptr<PersonalityProcess> process, const QByteArray&, const QString&) {
                processes.push_back(std::move(process));
            }));
    // The first is answered only once the second is held.
    ASSERT_TRUE(varnel::test::spinUntil([&] { return interleaving.secondHeld(); }));
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return processes.size() == 2; }, 10000))
        << processes.size() << " of 2 starts answered";
    EXPECT_TRUE(interleaving.tookTheList()) << "the GUI thread was never held with the list taken";
}

// A host ended in any way the program ends one is killed and reaped by the
// launcher while the GUI thread runs no event loop: nothing is left behind
// as a zombie until a later start.
TEST(PersonalityLauncher, AKilledHostIsReapedWhileTheGuiThreadDoesNothing)
{
    varnel::test::TempDir dir;
    const QString program = sleeper(dir);
    struct Case
    {
        const char* what;
        void (*end)(std::unique_ptr<PersonalityLink>& link);
    };
    const Case cases[] = {
        {"its link destroyed", [](std::unique_ptr<PersonalityLink>& link) { link.reset(); }},
        {"its link dropped", [](std::unique_ptr<PersonalityLink>& link) { link->drop(QStringLiteral("dropped")); }},
        {"its making given up", [](std::unique_ptr<PersonalityLink>& link) {
             QString error;
             link->takeCreated(&error);
         }},
    };
    for (const Case& c : cases) {
        QString error;
        std::unique_ptr<PersonalityLink> link = PersonalityLink::start(
            dir.filePath(QStringLiteral("keys.qml")), personality("Keys.*"), std::chrono::milliseconds(2000), &error,
            program);
        ASSERT_TRUE(link) << c.what << ": " << error.toStdString();
        const pid_t pid = pid_t(link->processId());
        ASSERT_GT(pid, 0) << c.what;
        c.end(link);
        EXPECT_TRUE(varnel::test::spinUntil([&] { return isReaped(pid); })) << c.what;
    }
}

// The factory destroyed while it loads, with the launcher held just after
// it started the first host: the factory hears nothing more (the sanitizers
// see no call into it), that host is killed and reaped, and the documents
// queued behind it are not started.
TEST(PersonalityLauncher, AFactoryDestroyedWhileAHostIsStartedHearsNothingAndTheHostEnds)
{
    FactoryRig rig;
    for (int i = 0; i < 3; ++i)
        rig.write(QStringLiteral("Keys%1/keys.qml").arg(i), personality(QStringLiteral("Keys %1").arg(i)));
    HeldLauncher launcher(Point::Started);
    rig.factory->loadPersonalities(rig.folder.path());
    ASSERT_TRUE(rig.factory->isLoading());
    // The folder's listing comes back through the event loop first.
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return launcher.isHeld(); }, 10000));
    const pid_t pid = launcher.started();
    ASSERT_GT(pid, 0);
    rig.factory = nullptr;
    launcher.release();
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return isReaped(pid); }, 10000));
    varnel::test::runEventLoopFor(200);
    EXPECT_EQ(launcher.starts(), 1);
}

// A device that goes while the launcher holds the start of its
// personality's host: it gets no controller, and the host ends.
TEST(PersonalityLauncher, ADeviceGoneWhileItsHostIsStartedGetsNoControllerAndTheHostEnds)
{
    FactoryRig rig;
    rig.write("Keys/keys.qml", personality("Keys.*"));
    rig.load();
    qel::refptr<qelIdentifiedDevice> device = makeDevice("Keys 49", "Keys 49", {"In"}, {});
    HeldLauncher launcher(Point::Started);
    bool made = false;
    std::shared_ptr<void> request = rig.factory->requestController(
        &rig.client, "MIDI Keyboard Controller for Keys 49", rig.map.get(), device.get(),
        [&](qel::refptr<MIDIKeyboardController>) { made = true; });
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return launcher.isHeld(); }, 10000));
    const pid_t pid = launcher.started();
    ASSERT_GT(pid, 0);
    request.reset();
    launcher.release();
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return isReaped(pid); }, 10000));
    varnel::test::runEventLoopFor(200);
    EXPECT_FALSE(made);
}
