#pragma once
// The hardware controls a personality declares: a Control is one knob,
// fader or button on one controller number; a ControlGroup is a row of like
// controls (eight knobs, eight faders) addressed by their index in its cc
// list.
//
// They hold configuration and carry events, with no MIDI logic of their own:
// the scripted controller matches incoming control changes against them and
// emits valueChangedFromDevice; the bindings to the program's states emit the
// ...FromApp signals. Each has two callbacks the controller installs (run
// from the object's own slots when its function or its enabled flag
// changes) and a working store for the controller's value handling (the
// current value as 0..1 and a detent counter; the group one per member),
// which the types never read.
//
// Controller numbers are 8-bit: a Control's cc written 300 reads 44; a
// group's lists keep each entry's low 8 bits (NumberList). A group's cc and
// channels never notify.
//
// GUI thread; the controller reads them and emits the device signals on the
// MIDI input thread (no locks here).

#include "controller/Tactilink/Notify.h"
#include "controller/Tactilink/NumberList.h"

#include <QObject>
#include <QString>
#include <QVariantList>

#include <cstdint>
#include <functional>
#include <vector>

namespace qel::Tactilink::Scripted {

/// What a Control and a ControlGroup share: the switches of value
/// handling, the reassigning flag, the controller's two callbacks. `Self`
/// declares the notify signals and the slots that run the callbacks.
template <class Self>
class ControlSettings
{
public:
    bool isEnabled() const { return m_enabled; }
    void setEnabled(bool on) { storeAndNotify(self(), m_enabled, on, &Self::enabledChanged); }
    bool snap() const { return m_snap; }
    void setSnap(bool on) { storeAndNotify(self(), m_snap, on, &Self::snapChanged); }
    bool softTakeOver() const { return m_softTakeOver; }
    void setSoftTakeOver(bool on) { storeAndNotify(self(), m_softTakeOver, on, &Self::softTakeOverChanged); }
    bool suppress() const { return m_suppress; }
    void setSuppress(bool on) { storeAndNotify(self(), m_suppress, on, &Self::suppressChanged); }
    bool isReassigning() const { return m_reassigning; }
    /// The controller's, around a rebinding.
    void setReassigning(bool on) { storeAndNotify(self(), m_reassigning, on, &Self::reassigningChanged); }

    /// Installed by the controller; run when the function (controlFunction,
    /// groupFunction) or enabled is written.
    std::function<void(Self*)> functionChangedCallback;
    std::function<void(Self*)> enabledChangedCallback;

protected:
    void runFunctionChangedCallback()
    {
        if (functionChangedCallback)
            functionChangedCallback(self());
    }
    void runEnabledChangedCallback()
    {
        if (enabledChangedCallback)
            enabledChangedCallback(self());
    }

private:
    Self* self() { return static_cast<Self*>(this); }

    bool m_enabled = true;
    bool m_snap = false;
    bool m_softTakeOver = true;
    bool m_suppress = false;
    bool m_reassigning = false;
};

class Control : public QObject, public ControlSettings<Control>
{
    Q_OBJECT
    Q_PROPERTY(bool enabled READ isEnabled WRITE setEnabled NOTIFY enabledChanged)
    Q_PROPERTY(int cc READ cc WRITE setCC NOTIFY ccChanged)
    Q_PROPERTY(ControlType type READ type WRITE setType NOTIFY typeChanged)
    Q_PROPERTY(bool snap READ snap WRITE setSnap NOTIFY snapChanged)
    Q_PROPERTY(bool softTakeOver READ softTakeOver WRITE setSoftTakeOver NOTIFY softTakeOverChanged)
    Q_PROPERTY(bool suppress READ suppress WRITE setSuppress NOTIFY suppressChanged)
    Q_PROPERTY(bool reassigning READ isReassigning NOTIFY reassigningChanged)
    Q_PROPERTY(ControlButtonAction buttonActs READ buttonActs WRITE setButtonActs NOTIFY buttonActsChanged)
    Q_PROPERTY(ControlFunction controlFunction READ controlFunction WRITE setControlFunction NOTIFY
                   controlFunctionChanged)
public:
    enum ControlType { Absolute = 0, Relative = 1, Button = 2 };
    Q_ENUM(ControlType)
    enum ControlButtonAction { OnPress = 0, OnRelease = 1, OnPressAndOnRelease = 2 };
    Q_ENUM(ControlButtonAction)
    /// Each value but Custom drives one of the controller's functions.
    enum ControlFunction {
        Custom = 0,
        MasterVolume = 1,
        SelectedMixerChannelVolume = 2,
        SelectedMixerChannelPan = 3,
        SelectedMixerChannelUIOpen = 4,
        SelectedMixerChannelMute = 5,
        SelectedMixerChannelSolo = 6,
        SelectedClipPlayCuedToggle = 7,
        AutomaticNoteMappingToggle = 8,
    };
    Q_ENUM(ControlFunction)

    explicit Control(QObject* parent = nullptr);
    ~Control() override;

    /// 0..255.
    int cc() const { return m_cc; }
    /// Stored modulo 256.
    void setCC(int cc);
    ControlType type() const { return m_type; }
    void setType(ControlType type);
    ControlButtonAction buttonActs() const { return m_buttonActs; }
    void setButtonActs(ControlButtonAction action);
    ControlFunction controlFunction() const { return m_function; }
    void setControlFunction(ControlFunction function);

    /// The controller's working pair (its value handling): the current
    /// value as 0..1 and a detent counter.
    float accumulator = 0.0f;
    int32_t detents = 0;

signals:
    void enabledChanged();
    void ccChanged();
    void typeChanged();
    void snapChanged();
    void softTakeOverChanged();
    void suppressChanged();
    void reassigningChanged();
    void buttonActsChanged();
    void controlFunctionChanged();
    /// The device moved the control.
    void valueChangedFromDevice(int value);
    /// The bound state's value (0..127), name or value text changed.
    void valueChangedFromApp(int value);
    void valueNameChangedFromApp(QString name);
    void valueTextualRepresentationChangedFromApp(QString text);

public slots:
    void onControlFunctionChanged() { runFunctionChangedCallback(); }
    void onEnabledChanged() { runEnabledChangedCallback(); }

private:
    uint8_t m_cc = 0;
    ControlType m_type = Absolute;
    ControlButtonAction m_buttonActs = OnPress;
    ControlFunction m_function = Custom;
};

class ControlGroup : public QObject, public ControlSettings<ControlGroup>
{
    Q_OBJECT
    Q_PROPERTY(bool enabled READ isEnabled WRITE setEnabled NOTIFY enabledChanged)
    Q_PROPERTY(QVariantList cc READ cc WRITE setCC NOTIFY ccChanged)
    Q_PROPERTY(QVariantList channels READ channels WRITE setChannels NOTIFY channelsChanged)
    Q_PROPERTY(GroupType type READ type WRITE setType NOTIFY typeChanged)
    Q_PROPERTY(GroupButtonAction buttonActs READ buttonActs WRITE setButtonActs NOTIFY buttonActsChanged)
    Q_PROPERTY(GroupFunction groupFunction READ groupFunction WRITE setGroupFunction NOTIFY groupFunctionChanged)
    Q_PROPERTY(bool snap READ snap WRITE setSnap NOTIFY snapChanged)
    Q_PROPERTY(bool softTakeOver READ softTakeOver WRITE setSoftTakeOver NOTIFY softTakeOverChanged)
    Q_PROPERTY(bool suppress READ suppress WRITE setSuppress NOTIFY suppressChanged)
    Q_PROPERTY(bool reassigning READ isReassigning NOTIFY reassigningChanged)
public:
    enum GroupType { Absolute = 0, Relative = 1, Buttons = 2 };
    Q_ENUM(GroupType)
    enum GroupButtonAction { OnPress = 0, OnRelease = 1, OnPressAndOnRelease = 2 };
    Q_ENUM(GroupButtonAction)
    /// Each value drives one of the controller's functions; SmartKnobs one
    /// that follows the display's view area.
    enum GroupFunction {
        InstrumentParameters = 0,
        FX = 1,
        Reverb = 2,
        FXAndReverb = 3,
        MixerChannelUIOpen = 4,
        MixerChannelVolume = 5,
        MixerChannelPan = 6,
        MixerChannelMute = 7,
        MixerChannelSolo = 8,
        Arpeggiator = 9,
        ChordPlayer = 10,
        PhrasePlayer = 11,
        SmartKnobs = 12,
    };
    Q_ENUM(GroupFunction)

    explicit ControlGroup(QObject* parent = nullptr);
    ~ControlGroup() override;

    QVariantList cc() const { return m_cc.toVariantList(); }
    /// Also sizes the members' working store anew when the member count
    /// changes. Emits nothing.
    void setCC(const QVariantList& list);
    QVariantList channels() const { return m_channels.toVariantList(); }
    /// Emits nothing.
    void setChannels(const QVariantList& list);
    GroupType type() const { return m_type; }
    void setType(GroupType type);
    GroupButtonAction buttonActs() const { return m_buttonActs; }
    void setButtonActs(GroupButtonAction action);
    GroupFunction groupFunction() const { return m_function; }
    void setGroupFunction(GroupFunction function);

    /// The member count (entries of cc).
    int size() const { return m_cc.count(); }
    bool containsCC(int cc) const { return m_cc.contains(cc); }
    /// The member index of `cc`; size() when it is none.
    int indexOfCC(int cc) const { return m_cc.indexOf(cc); }
    bool containsChannel(int channel) const { return m_channels.contains(channel); }
    int indexOfChannel(int channel) const { return m_channels.indexOf(channel); }
    /// The cc list as the MIDI dispatch copies it.
    const NumberList& ccList() const { return m_cc; }

    /// Told when the cc list is written (ccChanged stays silent).
    DispatchWatch dispatchWatch;

    /// The controller's working store, one entry per member (see Control).
    std::vector<float> accumulators;
    std::vector<int32_t> detents;

signals:
    void enabledChanged();
    /// Declared for QML; never emitted.
    void ccChanged();
    /// Declared for QML; never emitted.
    void channelsChanged();
    void typeChanged();
    void buttonActsChanged();
    void groupFunctionChanged();
    void snapChanged();
    void softTakeOverChanged();
    void suppressChanged();
    void reassigningChanged();
    void valueChangedFromDevice(int index, int value);
    void valueChangedFromApp(int index, int value);
    void valueNameChangedFromApp(int index, QString name);
    void valueTextualRepresentationChangedFromApp(int index, QString text);

public slots:
    void onGroupFunctionChanged() { runFunctionChangedCallback(); }
    void onEnabledChanged() { runEnabledChangedCallback(); }

private:
    NumberList m_cc;
    NumberList m_channels;
    GroupType m_type = Absolute;
    GroupButtonAction m_buttonActs = OnPress;
    GroupFunction m_function = InstrumentParameters;
};

} // namespace qel::Tactilink::Scripted
