#pragma once
// The optional parts of a personality, each declared at most once inside its
// Keyboard (NoteMap any number of times inside a NoteSubstitution):
// - Transport: the controller numbers of the device's transport buttons;
// - Navigation: those of its cursor and focus buttons, with a pressed flag
//   per button so that a held button is pressed once and released once;
// - NoteSubstitution: rules (NoteMap) that rewrite the notes of one input
//   port, for pads whose notes should reach other drums;
// - Display: what the device's display shows (the view in focus, the
//   current instrument's name), kept up to date by the controller;
// - TempoSync: whether and at which tempo MIDI clock goes to an output port.
//
// Like the controls, they hold configuration and carry events; the scripted
// controller looks them up among the Keyboard's descendants, consults them
// for incoming messages and writes their read-only properties (through the
// setters marked as the controller's). Controller numbers compare by their
// low 8 bits.
//
// GUI thread; the controller reads the numbers and emits the button signals
// on the MIDI input thread.

#include "controller/Tactilink/ChildObjectList.h"
#include "controller/Tactilink/Notify.h"

#include <QObject>
#include <QString>
#include <QVariantList>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>

namespace qel::Tactilink::Scripted {

/// The index of the first of `numbers` whose low 8 bits are those of `cc`;
/// -1 for none. Also what the MIDI dispatch runs over its copies.
template <size_t N>
int firstIndexOfNumber(const std::array<int, N>& numbers, int cc)
{
    for (size_t i = 0; i < N; ++i)
        if (uint8_t(numbers[i]) == uint8_t(cc))
            return int(i);
    return -1;
}

class Transport : public QObject
{
    Q_OBJECT
    // Writing stores the number only: the notify signals are never emitted.
    Q_PROPERTY(int record READ record WRITE setRecord NOTIFY recordChanged)
    Q_PROPERTY(int play READ play WRITE setPlay NOTIFY playChanged)
    Q_PROPERTY(int stop READ stop WRITE setStop NOTIFY stopChanged)
    Q_PROPERTY(int ffwd READ ffwd WRITE setFfwd NOTIFY ffwdChanged)
    Q_PROPERTY(int rewind READ rewind WRITE setRewind NOTIFY rewindChanged)
    Q_PROPERTY(int loop READ loop WRITE setLoop NOTIFY loopChanged)
public:
    enum TransportButton { Record = 0, Play = 1, Stop = 2, Ffwd = 3, Rewind = 4, Loop = 5 };
    Q_ENUM(TransportButton)

    explicit Transport(QObject* parent = nullptr);
    ~Transport() override;

    int record() const { return m_numbers[Record]; }
    void setRecord(int cc) { setNumber(Record, cc); }
    int play() const { return m_numbers[Play]; }
    void setPlay(int cc) { setNumber(Play, cc); }
    int stop() const { return m_numbers[Stop]; }
    void setStop(int cc) { setNumber(Stop, cc); }
    int ffwd() const { return m_numbers[Ffwd]; }
    void setFfwd(int cc) { setNumber(Ffwd, cc); }
    int rewind() const { return m_numbers[Rewind]; }
    void setRewind(int cc) { setNumber(Rewind, cc); }
    int loop() const { return m_numbers[Loop]; }
    void setLoop(int cc) { setNumber(Loop, cc); }

    using Numbers = std::array<int, 6>;
    /// The six numbers in enum order.
    const Numbers& numbers() const { return m_numbers; }

    /// Whether `cc` is one of the six buttons.
    bool containsCC(int cc) const { return firstIndexOfNumber(m_numbers, cc) >= 0; }
    /// The first button (in enum order) on `cc`; ask containsCC first.
    TransportButton buttonForCC(int cc) const;

    /// Told of every number written (the notify signals stay silent).
    DispatchWatch dispatchWatch;

signals:
    void recordChanged();
    void playChanged();
    void stopChanged();
    void ffwdChanged();
    void rewindChanged();
    void loopChanged();
    void buttonPressed(TransportButton button);
    void buttonReleased(TransportButton button);

private:
    void setNumber(TransportButton button, int cc);

    Numbers m_numbers{};
};

class Navigation : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int left READ left WRITE setLeft NOTIFY leftChanged)
    Q_PROPERTY(int right READ right WRITE setRight NOTIFY rightChanged)
    Q_PROPERTY(int up READ up WRITE setUp NOTIFY upChanged)
    Q_PROPERTY(int down READ down WRITE setDown NOTIFY downChanged)
    Q_PROPERTY(int enter READ enter WRITE setEnter NOTIFY enterChanged)
    Q_PROPERTY(int focusNext READ focusNext WRITE setFocusNext NOTIFY focusNextChanged)
    Q_PROPERTY(int focusPrev READ focusPrev WRITE setFocusPrev NOTIFY focusPrevChanged)
public:
    enum NavigationButton { Left = 0, Right = 1, Up = 2, Down = 3, Enter = 4, FocusNext = 5, FocusPrev = 6, Unknown = 7 };
    Q_ENUM(NavigationButton)

    explicit Navigation(QObject* parent = nullptr);
    ~Navigation() override;

    int left() const { return m_numbers[Left]; }
    void setLeft(int cc) { setNumber(Left, cc); }
    int right() const { return m_numbers[Right]; }
    void setRight(int cc) { setNumber(Right, cc); }
    int up() const { return m_numbers[Up]; }
    void setUp(int cc) { setNumber(Up, cc); }
    int down() const { return m_numbers[Down]; }
    void setDown(int cc) { setNumber(Down, cc); }
    int enter() const { return m_numbers[Enter]; }
    void setEnter(int cc) { setNumber(Enter, cc); }
    int focusNext() const { return m_numbers[FocusNext]; }
    void setFocusNext(int cc) { setNumber(FocusNext, cc); }
    int focusPrev() const { return m_numbers[FocusPrev]; }
    void setFocusPrev(int cc) { setNumber(FocusPrev, cc); }

    using Numbers = std::array<int, 7>;
    /// The seven numbers in enum order.
    const Numbers& numbers() const { return m_numbers; }

    bool containsCC(int cc) const { return buttonForCC(cc) != Unknown; }
    /// The first button (in enum order) on `cc`; Unknown for none.
    NavigationButton buttonForCC(int cc) const;
    /// The first button (in enum order) among `numbers` on `cc`; Unknown
    /// for none.
    static NavigationButton buttonForCC(const Numbers& numbers, int cc);
    /// Emits buttonPressed unless the button is held already. Any thread:
    /// the MIDI dispatch presses and releases while the GUI thread may
    /// release a button whose number it reassigns; each press is answered
    /// by one release whoever gets there first (the flag is exchanged).
    void press(NavigationButton button);
    /// Emits buttonReleased if the button is held. Any thread (see press).
    void release(NavigationButton button);
    bool isPressed(NavigationButton button) const;

signals:
    void leftChanged();
    void rightChanged();
    void upChanged();
    void downChanged();
    void enterChanged();
    void focusNextChanged();
    void focusPrevChanged();
    void buttonPressed(NavigationButton button);
    void buttonReleased(NavigationButton button);

public slots:
    void onLeftChanged() { onButtonCCChanged(Left); }
    void onRightChanged() { onButtonCCChanged(Right); }
    void onUpChanged() { onButtonCCChanged(Up); }
    void onDownChanged() { onButtonCCChanged(Down); }
    void onEnterChanged() { onButtonCCChanged(Enter); }
    void onFocusNextChanged() { onButtonCCChanged(FocusNext); }
    void onFocusPrevChanged() { onButtonCCChanged(FocusPrev); }
    /// A button held while it gets another controller number is released.
    void onButtonCCChanged(NavigationButton button) { release(button); }

private:
    static constexpr int kButtons = 7;
    static bool isButton(NavigationButton button) { return button >= Left && button <= FocusPrev; }
    void setNumber(NavigationButton button, int cc);

    Numbers m_numbers{};
    std::array<std::atomic<bool>, kButtons> m_pressed{};
};

/// One substitution rule. An input value of -1 matches anything; an output
/// value outside its range (channel 0..15, note and velocity 0..127) leaves
/// that part of the message as it is.
class NoteMap : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int channelIn READ channelIn WRITE setChannelIn)
    Q_PROPERTY(int noteIn READ noteIn WRITE setNoteIn)
    Q_PROPERTY(int velocityIn READ velocityIn WRITE setVelocityIn)
    Q_PROPERTY(int channelOut READ channelOut WRITE setChannelOut)
    Q_PROPERTY(int noteOut READ noteOut WRITE setNoteOut)
    Q_PROPERTY(int velocityOut READ velocityOut WRITE setVelocityOut)
public:
    /// The six numbers as the dispatch copies them.
    struct Rule
    {
        int channelIn = -1;
        int noteIn = -1;
        int velocityIn = -1;
        int channelOut = -1;
        int noteOut = -1;
        int velocityOut = -1;

        /// Whether the rule takes a note of this channel, number and
        /// velocity.
        bool matches(int channel, int note, int velocity) const;
        /// Rewrites the three bytes of a note message in place.
        void apply(uint8_t& status, uint8_t& note, uint8_t& velocity) const;
    };

    explicit NoteMap(QObject* parent = nullptr);
    ~NoteMap() override;

    const Rule& rule() const { return m_rule; }
    int channelIn() const { return m_rule.channelIn; }
    void setChannelIn(int value) { set(m_rule.channelIn, value); }
    int noteIn() const { return m_rule.noteIn; }
    void setNoteIn(int value) { set(m_rule.noteIn, value); }
    int velocityIn() const { return m_rule.velocityIn; }
    void setVelocityIn(int value) { set(m_rule.velocityIn, value); }
    int channelOut() const { return m_rule.channelOut; }
    void setChannelOut(int value) { set(m_rule.channelOut, value); }
    int noteOut() const { return m_rule.noteOut; }
    void setNoteOut(int value) { set(m_rule.noteOut, value); }
    int velocityOut() const { return m_rule.velocityOut; }
    void setVelocityOut(int value) { set(m_rule.velocityOut, value); }

    /// Told of every write.
    DispatchWatch dispatchWatch;

private:
    void set(int& field, int value)
    {
        field = value;
        dispatchWatch.notify();
    }

    Rule m_rule;
};

class NoteSubstitution : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("DefaultProperty", "childrenObjects")
    Q_PROPERTY(bool active READ isActive WRITE setActive NOTIFY activeChanged)
    Q_PROPERTY(QString portNameRegExp READ portNameRegExp WRITE setPortNameRegExp NOTIFY portNameRegExpChanged)
    Q_PROPERTY(QVariantList noteMap READ noteMap WRITE setNoteMap)
    Q_PROPERTY(QQmlListProperty<QObject> childrenObjects READ childrenObjects)
public:
    explicit NoteSubstitution(QObject* parent = nullptr);
    ~NoteSubstitution() override;

    bool isActive() const { return m_active; }
    /// Written by the personality and by the controller.
    void setActive(bool on);
    QString portNameRegExp() const { return m_portNameRegExp; }
    void setPortNameRegExp(const QString& pattern);
    /// The rules in order; entries that are no NoteMap never match.
    const QVariantList& noteMap() const { return m_noteMap; }
    /// Replaces the rules; the same list (shared data) again changes
    /// nothing.
    void setNoteMap(const QVariantList& rules);
    /// The NoteMap entries of noteMap, in order (the others never match).
    QList<NoteMap*> noteMapRules() const;

    /// Told when noteMap is replaced.
    DispatchWatch dispatchWatch;
    QQmlListProperty<QObject> childrenObjects() { return m_childrenObjects.property(this); }

    /// Installed by the controller; run by onActiveChanged.
    std::function<void()> activeCallback;

    // Pure helpers for the personality's script.
    /// A note-on with a velocity above 0.
    Q_INVOKABLE bool isNoteOn(int statusByte, int noteVelocity) const;
    Q_INVOKABLE bool isNoteOff(int statusByte, int noteVelocity) const { return !isNoteOn(statusByte, noteVelocity); }
    Q_INVOKABLE int channel(int statusByte) const { return statusByte & 15; }
    Q_INVOKABLE int status(int statusByte) const { return statusByte & 240; }

signals:
    void activeChanged();
    void portNameRegExpChanged();

public slots:
    void onActiveChanged();

private:
    bool m_active = false;
    QString m_portNameRegExp;
    QVariantList m_noteMap;
    ChildObjectList m_childrenObjects;
};

class Display : public QObject
{
    Q_OBJECT
    Q_PROPERTY(ViewArea viewArea READ viewArea NOTIFY viewAreaChanged)
    Q_PROPERTY(int instrumentNameMaxLength READ instrumentNameMaxLength WRITE setInstrumentNameMaxLength NOTIFY
                   instrumentNameMaxLengthChanged)
    Q_PROPERTY(QString currentInstrumentName READ currentInstrumentName NOTIFY currentInstrumentNameChanged)
public:
    enum ViewArea {
        DefaultArea = 0,
        OnScreenKeyboardArea = 1,
        EffectsArea = 2,
        ChordPlayerArea = 3,
        ArpeggiatorArea = 4,
        PhrasePlayerArea = 5,
    };
    Q_ENUM(ViewArea)

    /// The name length a personality gets unless it says otherwise: what a
    /// two-line character display of 16 columns shows on one line.
    static constexpr int kDefaultInstrumentNameMaxLength = 16;

    explicit Display(QObject* parent = nullptr);
    ~Display() override;

    ViewArea viewArea() const { return m_viewArea; }
    /// The controller's.
    void setViewArea(ViewArea area);
    int instrumentNameMaxLength() const { return m_instrumentNameMaxLength; }
    void setInstrumentNameMaxLength(int length);
    QString currentInstrumentName() const { return m_currentInstrumentName; }
    /// The controller's.
    void setCurrentInstrumentName(const QString& name);

signals:
    void viewAreaChanged();
    void instrumentNameMaxLengthChanged();
    void currentInstrumentNameChanged();

private:
    ViewArea m_viewArea = DefaultArea;
    int m_instrumentNameMaxLength = kDefaultInstrumentNameMaxLength;
    QString m_currentInstrumentName;
};

class TempoSync : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool active READ isActive NOTIFY activeChanged)
    Q_PROPERTY(QString portNameRegExp READ portNameRegExp WRITE setPortNameRegExp NOTIFY portNameRegExpChanged)
    Q_PROPERTY(int bpm READ bpm NOTIFY bpmChanged)
public:
    explicit TempoSync(QObject* parent = nullptr);
    ~TempoSync() override;

    bool isActive() const { return m_active; }
    /// The controller's.
    void setActive(bool on);
    QString portNameRegExp() const { return m_portNameRegExp; }
    void setPortNameRegExp(const QString& pattern);
    /// Whole beats per minute.
    int bpm() const { return m_bpm; }
    /// The controller's.
    void setBpm(int bpm);

    /// Installed by the controller; run by onActiveChanged.
    std::function<void()> activeCallback;

signals:
    void activeChanged();
    void portNameRegExpChanged();
    void bpmChanged();

public slots:
    void onActiveChanged();

private:
    bool m_active = false;
    QString m_portNameRegExp;
    int m_bpm = 120;
};

} // namespace qel::Tactilink::Scripted
