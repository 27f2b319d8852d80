/*
 * Keeps links to hosts alive after their controller has let go of them, until each has ended or
 * run out of time. take() wraps the link and the output ports in an Ending, which becomes the
 * link's receiver, and the single Reaper asks the host to quit. From there either the link's ended
 * signal or a timer set to the deadline finishes it, and the Ending is deleted on a later turn of
 * the event loop. The Reaper is a child of the application, so its destructor deals with what
 * remains at exit.
 */
#include "controller/Tactilink/PersonalityReaper.h"

#include "controller/Tactilink/MIDISender.h"
#include "controller/Tactilink/PersonalityLink.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>
#include <QtDebug>

#include <algorithm>

namespace qel::Tactilink::PersonalityReaper {

namespace {

using Clock = PersonalityLink::Clock;

/// A host on its way out: what it still sends to the device, nothing else.
class Ending : public PersonalityLink::Receiver
{
public:
    // The deadline must be read through this->link, the parameter having been moved from already;
    // it works because the member link is declared before deadline and so is initialized first.
    Ending(std::unique_ptr<PersonalityLink> link, std::vector<std::shared_ptr<Scripted::MidiBytesSink>> ports)
        : link(std::move(link)), deadline(Clock::now() + this->link->bound()), m_ports(std::move(ports))
    {
    }
    void changed(int, Link::Field, const Link::Value&) override {}
    void operation(Link::Operation, const std::vector<int32_t>&) override {}
    Link::Value query(Link::Query, const std::vector<int32_t>&) override { return Link::Value(); }
    void midiOut(int port, const QByteArray& bytes) override
    {
        // The port number comes from the host: with two ports, 0 and 1 are sent on, while -1 and 2
        // are dropped.
        if (port >= 0 && size_t(port) < m_ports.size())
            m_ports[size_t(port)]->send(reinterpret_cast<const uint8_t*>(bytes.constData()), bytes.size());
    }
    void dropped(const QString& reason) override
    {
        qWarning().noquote() << "The personality" << link->document() << "ended badly after its device went:" << reason;
    }
    /// Ends the host now, with a word, unless it has.
    void endNow()
    {
        if (link->pollEnded())
            return;
        // Without a receiver, drop() cannot come back through dropped() and add a second warning
        // to tellLate().
        link->setReceiver(nullptr);
        link->drop(QString());
        tellLate();
    }
    void tellLate() const
    {
        qWarning().noquote() << "The personality" << link->document() << "did not end within"
                             << link->bound().count() << "ms after its device went; it was ended";
    }

    std::unique_ptr<PersonalityLink> link;
    const Clock::time_point deadline;

private:
    std::vector<std::shared_ptr<Scripted::MidiBytesSink>> m_ports;
};

/// Lives as long as the application: what is still ending when it goes is
/// waited for, at most until the latest deadline, then ended.
class Reaper : public QObject
{
public:
    explicit Reaper(QObject* parent) : QObject(parent) {}
    ~Reaper() override
    {
        // The waits run one after another but against fixed points in time: with deadlines 1 and 3
        // seconds away, the loop takes about 3 seconds at most, not 4.
        for (auto& ending : m_ending)
            if (!ending->link->hasEnded() && !ending->link->waitEnded(ending->deadline))
                ending->tellLate();
    }

    void take(std::unique_ptr<Ending> ending)
    {
        Ending* taken = ending.get();
        // The receiver is set before quit(), so that MIDI sent in answer to it already finds the
        // ports.
        taken->link->setReceiver(taken);
        taken->link->quit();
        m_ending.push_back(std::move(ending));
        // For a link that has ended by now the signal connected below would come too late. The
        // Ending is in the list already, where forget() looks for it.
        if (taken->link->hasEnded()) {
            forget(taken);
            return;
        }
        connect(taken->link.get(), &PersonalityLink::ended, this, [this, taken] { forget(taken); });
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(taken->deadline - Clock::now());
        // The link is the timer's context: deleting it with its Ending cancels the timer, so
        // `taken` is not used after it is gone. A deadline already past gives 0, not a negative
        // time.
        QTimer::singleShot(std::max<int>(0, int(wait.count())), taken->link.get(), [taken] { taken->endNow(); });
    }

    int count() const { return int(m_ending.size()); }

private:
    /// Later, not inside the link's own call.
    void forget(Ending* ending)
    {
        // Erasing deletes the link, whose ended signal may still be on the call stack.
        QTimer::singleShot(0, this, [this, ending] {
            m_ending.erase(std::remove_if(m_ending.begin(), m_ending.end(),
                                          [ending](const auto& held) { return held.get() == ending; }),
                           m_ending.end());
        });
    }

    std::vector<std::unique_ptr<Ending>> m_ending;
};

Reaper* reaper()
{
    // The QPointer turns null when the application deletes the Reaper, so no stale pointer is
    // returned; without an application the result is null.
    static QPointer<Reaper> instance;
    if (!instance && QCoreApplication::instance())
        instance = new Reaper(QCoreApplication::instance());
    return instance;
}

} // namespace

void take(std::unique_ptr<PersonalityLink> link, std::vector<std::shared_ptr<Scripted::MidiBytesSink>> ports)
{
    if (!link)
        return;
    auto ending = std::make_unique<Ending>(std::move(link), std::move(ports));
    if (Reaper* held = reaper()) {
        held->take(std::move(ending));
        return;
    }
    // No application any more: the host goes at once.
    ending->link->setReceiver(nullptr);
}

int ending()
{
    Reaper* held = reaper();
    return held ? held->count() : 0;
}

} // namespace qel::Tactilink::PersonalityReaper
