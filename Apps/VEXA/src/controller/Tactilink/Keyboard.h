#pragma once
// The root of a controller personality: the QML document a device's
// scripted controller runs declares one Keyboard and, inside it, the
// device's controls (Control, ControlGroup) and its optional transport,
// navigation, note substitution, display and tempo sync objects, in
// declaration order in childrenObjects.
//
// The personality sets bankSize and deviceNameRegExp (the factory picks the
// personality for a device whose whole name the expression matches). The
// controller sets midiOut to a sender on the device's first output, writes
// active and emits the lifecycle and input signals; the personality's script
// reacts to them.
//
// Setters store and notify on every write, equal values included. The
// Keyboard keeps alive the MIDISender it holds: a sender without a parent
// becomes its child while held; when replaced, one the program made is
// deleted and one QML handed over is let go to its garbage collector.
//
// GUI thread, but for the input signals (noteReceived, sysExReceived),
// which the controller emits on the MIDI input thread (on its copy of the
// personality: they reach the personality's host queued).

#include "controller/Tactilink/ChildObjectList.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

namespace qel::Tactilink::Scripted {

class MIDISender;

class Keyboard : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("DefaultProperty", "childrenObjects")
    Q_PROPERTY(int bankSize READ bankSize WRITE setBankSize NOTIFY bankSizeChanged)
    Q_PROPERTY(QString deviceNameRegExp READ deviceNameRegExp WRITE setDeviceNameRegExp NOTIFY deviceNameRegExpChanged)
    Q_PROPERTY(qel::Tactilink::Scripted::MIDISender* midiOut READ midiOut WRITE setMidiOut NOTIFY midiOutChanged)
    Q_PROPERTY(bool active READ isActive NOTIFY activeChanged)
    Q_PROPERTY(QQmlListProperty<QObject> childrenObjects READ childrenObjects)
public:
    explicit Keyboard(QObject* parent = nullptr);
    ~Keyboard() override;

    int bankSize() const { return m_bankSize; }
    void setBankSize(int size);
    QString deviceNameRegExp() const { return m_deviceNameRegExp; }
    void setDeviceNameRegExp(const QString& pattern);
    MIDISender* midiOut() const { return m_midiOut.data(); }
    void setMidiOut(MIDISender* sender);
    bool isActive() const { return m_active; }
    /// The controller's: stores, then emits activeChanged.
    void setActive(bool active);

    QQmlListProperty<QObject> childrenObjects() { return m_childrenObjects.property(this); }
    const QList<QObject*>& childObjects() const { return m_childrenObjects.objects(); }

    /// Run by onBankSizeChanged; installed by the controller.
    std::function<void()> bankSizeCallback;

signals:
    void deviceNameRegExpChanged();
    void bankSizeChanged();
    void midiOutChanged();
    void activeChanged();
    /// The controller has wired the personality.
    void initialized();
    /// The controller is going.
    void finalized();
    void activated();
    void deactivated();
    /// Every idle tick of the program (40 ms).
    void idle();
    void mixerChannelReorder();
    /// Every byte of a received system-exclusive message.
    void sysExReceived(QList<int> message);
    void noteReceived(int status, int note, int velocity);

public slots:
    void onBankSizeChanged();

private:
    int m_bankSize = 0;
    QString m_deviceNameRegExp;
    QPointer<MIDISender> m_midiOut;
    bool m_active = false;
    ChildObjectList m_childrenObjects;
};

} // namespace qel::Tactilink::Scripted
