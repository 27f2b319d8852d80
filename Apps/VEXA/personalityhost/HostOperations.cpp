/*
 * Carries the calls a script makes on this object to the program over the session's channel. A
 * call that returns nothing goes through operation(), which has the session send its pending
 * property changes first; a getter goes through text() or yes(), which send a query and convert
 * the answer. Control and group pointers are replaced on the way by their index in the session's
 * part list, since pointers mean nothing to the program. The getter overloads without a length
 * forward to the longer ones with 0.
 */
#include "HostOperations.h"

#include "HostChannel.h"
#include "HostSession.h"

#include "controller/Tactilink/NamePattern.h"
#include "controller/Tactilink/PersonalityTypes.h"

#include <QtDebug>

#include <algorithm>
#include <chrono>
#include <thread>

namespace qel::PersonalityHost {

using namespace qel::Tactilink::Link;
namespace Scripted = qel::Tactilink::Scripted;

HostOperations::HostOperations(HostSession& session) : m_session(session) {}

// The number is the object's position in the list the session made at load; the pointer is
// compared, not followed.
int32_t HostOperations::part(const QObject* object) const
{
    return m_session.partOf(object);
}

void HostOperations::operation(Operation operation, const std::vector<int32_t>& numbers)
{
    // Property changes made earlier in the same script run are still queued in the session.
    // Sending them first keeps the script's order: a control renumbered just before
    // controlValueChanged reaches the program with its new number ahead of the operation.
    m_session.flush();
    FrameWriter writer(FrameType::Operation);
    // The operation's code goes as one byte, then its numbers by position. Part 3, index 2 and
    // value 64 in controlGroupValueChanged give {3, 2, 64}, so the order in each caller's braces
    // is part of the protocol.
    writer.u8(uint8_t(operation)).ints(numbers);
    m_session.channel().send(writer.frame());
}

QString HostOperations::text(Query query, const std::vector<int32_t>& numbers)
{
    const Value answer = m_session.channel().request(query, numbers);
    // An answer of any other shape becomes an empty string, so the script gets text to work with
    // whatever came back.
    return answer.shape == Value::Shape::Text ? answer.text : QString();
}

bool HostOperations::yes(Query query, const std::vector<int32_t>& numbers)
{
    const Value answer = m_session.channel().request(query, numbers);
    // A number other than 0 counts as true; an answer that is no number at all counts as false.
    return answer.shape == Value::Shape::Number && answer.number != 0;
}

Scripted::MIDISender* HostOperations::midiOutByRegExp(const QString& pattern)
{
    // The first matching port wins, and null is returned when none matches. Each successful call
    // makes a new sender without a parent, which by Qt's ownership rule for invokable methods is
    // left to the script engine to collect.
    const int port = m_session.outputMatching(qel::Tactilink::NamePattern(pattern));
    return port < 0 ? nullptr : m_session.senderOn(port);
}

void HostOperations::controlGroupValueChanged(Scripted::ControlGroup* group, int index, int value)
{
    operation(Operation::ControlGroupValueChanged, {part(group), index, value});
}

void HostOperations::controlValueChanged(Scripted::Control* control, int value)
{
    operation(Operation::ControlValueChanged, {part(control), value});
}

void HostOperations::navigationButtonPressed(int button)
{
    operation(Operation::NavigationButtonPressed, {button});
}

void HostOperations::navigationButtonReleased(int button)
{
    operation(Operation::NavigationButtonReleased, {button});
}

void HostOperations::transportButtonPressed(int button)
{
    operation(Operation::TransportButtonPressed, {button});
}

void HostOperations::transportButtonReleased(int button)
{
    operation(Operation::TransportButtonReleased, {button});
}

void HostOperations::bankPrev()
{
    operation(Operation::BankPrev, {});
}

void HostOperations::bankNext()
{
    operation(Operation::BankNext, {});
}

QString HostOperations::getCurrentInstrumentName(int desiredLength)
{
    return text(Query::CurrentInstrumentName, {desiredLength});
}

QString HostOperations::getCurrentInstrumentName()
{
    return getCurrentInstrumentName(0);
}

QString HostOperations::getControlParameterName(Scripted::Control* control, int desiredLength)
{
    return text(Query::ControlParameterName, {part(control), desiredLength});
}

QString HostOperations::getControlParameterName(Scripted::Control* control)
{
    return getControlParameterName(control, 0);
}

QString HostOperations::getControlParameterTextualRepresentation(Scripted::Control* control, int desiredLength)
{
    return text(Query::ControlParameterText, {part(control), desiredLength});
}

QString HostOperations::getControlParameterTextualRepresentation(Scripted::Control* control)
{
    return getControlParameterTextualRepresentation(control, 0);
}

QString HostOperations::getControlGroupParameterName(Scripted::ControlGroup* group, int index, int desiredLength)
{
    return text(Query::GroupParameterName, {part(group), index, desiredLength});
}

QString HostOperations::getControlGroupParameterName(Scripted::ControlGroup* group, int index)
{
    return getControlGroupParameterName(group, index, 0);
}

QString HostOperations::getControlGroupParameterTextualRepresentation(Scripted::ControlGroup* group, int index,
                                                                      int desiredLength)
{
    return text(Query::GroupParameterText, {part(group), index, desiredLength});
}

QString HostOperations::getControlGroupParameterTextualRepresentation(Scripted::ControlGroup* group, int index)
{
    return getControlGroupParameterTextualRepresentation(group, index, 0);
}

bool HostOperations::isControlAssigned(Scripted::ControlGroup* group, int index)
{
    return yes(Query::GroupAssigned, {part(group), index});
}

bool HostOperations::isControlAssigned(Scripted::Control* control)
{
    return yes(Query::ControlAssigned, {part(control)});
}

bool HostOperations::isSessionReady()
{
    return yes(Query::SessionReady, {});
}

void HostOperations::wait(int ms)
{
    // wait(1000) warns and sleeps 250 ms, and a negative time is raised to 0. The sleep blocks the
    // calling thread, so the cap bounds how long one call can hold up everything else that runs
    // there.
    if (ms > kLongestWait) {
        qWarning().noquote() << QStringLiteral("asked to wait %1 ms; waiting %2 ms").arg(ms).arg(kLongestWait);
        ms = kLongestWait;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::max(ms, 0)));
}

void HostOperations::setTimeOut(int sec)
{
    operation(Operation::SetTimeOut, {sec});
}

bool HostOperations::timeOutExpired()
{
    return yes(Query::TimeOutExpired, {});
}

// Scripts look the method up by this exact name, so its spelling is part of the interface.
void HostOperations::updateContorlGroup(Scripted::ControlGroup* group)
{
    operation(Operation::UpdateControlGroup, {part(group)});
}

} // namespace qel::PersonalityHost
