#pragma once
// "varnel" in a personality's host: the 26 operations a personality calls,
// in the order and with the signatures personalities have always found
// (script-visible methods 0 to 25 of this class; it declares no other
// invokable, signal or slot). Each is handed to the program: those that
// answer nothing as an Operation, the getters as a Request whose answer
// the script waits for. A control or group that is none of the parts the
// program knows (made later, or null) goes as -1, which the program
// answers with nothing, empty or false.
//
// Two stay here: midiOutByRegExp makes a sender on the output port whose
// whole name matches (the ports' names came with the device), and wait
// sleeps the host, at most kLongestWait (a longer wait is cut short, with a
// warning).
//
// GUI thread of the host.

#include "controller/Tactilink/LinkParts.h"

#include <QObject>
#include <QString>

#include <vector>

namespace qel::Tactilink::Scripted {
class Control;
class ControlGroup;
class MIDISender;
} // namespace qel::Tactilink::Scripted

namespace qel::PersonalityHost {

class HostSession;

class HostOperations : public QObject
{
    Q_OBJECT
public:
    static constexpr int kLongestWait = 250;

    explicit HostOperations(HostSession& session);

    Q_INVOKABLE qel::Tactilink::Scripted::MIDISender* midiOutByRegExp(const QString& pattern);
    Q_INVOKABLE void controlGroupValueChanged(qel::Tactilink::Scripted::ControlGroup* group, int index, int value);
    Q_INVOKABLE void controlValueChanged(qel::Tactilink::Scripted::Control* control, int value);
    Q_INVOKABLE void navigationButtonPressed(int button);
    Q_INVOKABLE void navigationButtonReleased(int button);
    Q_INVOKABLE void transportButtonPressed(int button);
    Q_INVOKABLE void transportButtonReleased(int button);
    Q_INVOKABLE void bankPrev();
    Q_INVOKABLE void bankNext();
    Q_INVOKABLE QString getCurrentInstrumentName(int desiredLength);
    Q_INVOKABLE QString getCurrentInstrumentName();
    Q_INVOKABLE QString getControlParameterName(qel::Tactilink::Scripted::Control* control, int desiredLength);
    Q_INVOKABLE QString getControlParameterName(qel::Tactilink::Scripted::Control* control);
    Q_INVOKABLE QString getControlParameterTextualRepresentation(qel::Tactilink::Scripted::Control* control,
                                                                 int desiredLength);
    Q_INVOKABLE QString getControlParameterTextualRepresentation(qel::Tactilink::Scripted::Control* control);
    Q_INVOKABLE QString getControlGroupParameterName(qel::Tactilink::Scripted::ControlGroup* group, int index,
                                                     int desiredLength);
    Q_INVOKABLE QString getControlGroupParameterName(qel::Tactilink::Scripted::ControlGroup* group, int index);
    Q_INVOKABLE QString getControlGroupParameterTextualRepresentation(qel::Tactilink::Scripted::ControlGroup* group,
                                                                      int index, int desiredLength);
    Q_INVOKABLE QString getControlGroupParameterTextualRepresentation(qel::Tactilink::Scripted::ControlGroup* group,
                                                                      int index);
    Q_INVOKABLE bool isControlAssigned(qel::Tactilink::Scripted::ControlGroup* group, int index);
    Q_INVOKABLE bool isControlAssigned(qel::Tactilink::Scripted::Control* control);
    Q_INVOKABLE bool isSessionReady();
    Q_INVOKABLE void wait(int ms);
    Q_INVOKABLE void setTimeOut(int sec);
    Q_INVOKABLE bool timeOutExpired();
    Q_INVOKABLE void updateContorlGroup(qel::Tactilink::Scripted::ControlGroup* group);

private:
    void operation(Tactilink::Link::Operation operation, const std::vector<int32_t>& numbers);
    QString text(Tactilink::Link::Query query, const std::vector<int32_t>& numbers);
    bool yes(Tactilink::Link::Query query, const std::vector<int32_t>& numbers);
    int32_t part(const QObject* object) const;

    HostSession& m_session;
};

} // namespace qel::PersonalityHost
