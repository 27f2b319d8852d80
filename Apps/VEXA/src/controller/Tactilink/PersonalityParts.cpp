/*
 * Implements how the parts store their settings, find a button by controller number and rewrite
 * notes. A setter stores its value and then reports it, through a notify signal or through
 * dispatchWatch. Navigation, NoteSubstitution and TempoSync also connect their own signals to
 * their own slots on construction, so a changed number releases a held button and a changed switch
 * runs activeCallback. The pressed flags are atomic because press and release may race on two
 * threads; the other fields are plain.
 */
#include "controller/Tactilink/PersonalityParts.h"

#include "controller/Tactilink/Notify.h"

#include <algorithm>
#include <cstdint>

namespace qel::Tactilink::Scripted {

// -- Transport ------------------------------------------------------------------

Transport::Transport(QObject* parent) : QObject(parent) {}

Transport::~Transport() = default;

// Notifies on every write, even when the number stays the same.
void Transport::setNumber(TransportButton button, int cc)
{
    m_numbers[size_t(button)] = cc;
    dispatchWatch.notify();
}

Transport::TransportButton Transport::buttonForCC(int cc) const
{
    // Only the low byte counts: with Play on 46, both 46 and 302 (256 + 46) give index 1, Play.
    // Record also stands for no match, so the result alone cannot tell the two apart.
    const int index = firstIndexOfNumber(m_numbers, cc);
    return index < 0 ? Record : TransportButton(index);
}

// -- Navigation -----------------------------------------------------------------

Navigation::Navigation(QObject* parent) : QObject(parent)
{
    // These links release a button whose number changes while it is held. Without them its flag
    // could stay set, since a later message with the old number would no longer find the button.
    connect(this, &Navigation::leftChanged, this, &Navigation::onLeftChanged);
    connect(this, &Navigation::rightChanged, this, &Navigation::onRightChanged);
    connect(this, &Navigation::upChanged, this, &Navigation::onUpChanged);
    connect(this, &Navigation::downChanged, this, &Navigation::onDownChanged);
    connect(this, &Navigation::enterChanged, this, &Navigation::onEnterChanged);
    connect(this, &Navigation::focusNextChanged, this, &Navigation::onFocusNextChanged);
    connect(this, &Navigation::focusPrevChanged, this, &Navigation::onFocusPrevChanged);
}

Navigation::~Navigation()
{
    // The connections go with the object; the slots must not run while it
    // is being torn down.
    disconnect(this, nullptr, this, nullptr);
}

void Navigation::setNumber(NavigationButton button, int cc)
{
    // The order must follow NavigationButton, because `button` indexes both this table and
    // m_numbers. Unknown (7) lies one past the end of both and must not be passed.
    static constexpr void (Navigation::*kNotify[kButtons])() = {
        &Navigation::leftChanged,  &Navigation::rightChanged,     &Navigation::upChanged,
        &Navigation::downChanged,  &Navigation::enterChanged,     &Navigation::focusNextChanged,
        &Navigation::focusPrevChanged,
    };
    storeAndNotify(this, m_numbers[size_t(button)], cc, kNotify[button]);
}

Navigation::NavigationButton Navigation::buttonForCC(int cc) const
{
    return buttonForCC(m_numbers, cc);
}

Navigation::NavigationButton Navigation::buttonForCC(const Numbers& numbers, int cc)
{
    const int index = firstIndexOfNumber(numbers, cc);
    return index < 0 ? Unknown : NavigationButton(index);
}

// The flags carry nothing else, so relaxed exchanges do: the exchange alone
// decides which of two racing calls emits.
void Navigation::press(NavigationButton button)
{
    // isButton has to come first, as it keeps Unknown from indexing past the seven flags. exchange
    // returns the old state: the first press gets false and emits, a repeat gets true and stops.
    if (!isButton(button) || m_pressed[size_t(button)].exchange(true, std::memory_order_relaxed))
        return;
    emit buttonPressed(button);
}

void Navigation::release(NavigationButton button)
{
    // If a number change has already released the button, the device's own release finds false
    // here and emits nothing.
    if (!isButton(button) || !m_pressed[size_t(button)].exchange(false, std::memory_order_relaxed))
        return;
    emit buttonReleased(button);
}

bool Navigation::isPressed(NavigationButton button) const
{
    // A snapshot: another thread may change the flag before the caller uses the answer.
    return isButton(button) && m_pressed[size_t(button)].load(std::memory_order_relaxed);
}

// -- NoteMap, NoteSubstitution --------------------------------------------------

NoteMap::NoteMap(QObject* parent) : QObject(parent) {}

NoteMap::~NoteMap() = default;

// All three inputs must agree: a rule with channel 9, note 36 and velocity -1 takes note 36 on
// channel 9 at any velocity, but not on channel 8.
bool NoteMap::Rule::matches(int channel, int note, int velocity) const
{
    return (channelIn == -1 || channelIn == channel) && (noteIn == -1 || noteIn == note) &&
           (velocityIn == -1 || velocityIn == velocity);
}

void NoteMap::Rule::apply(uint8_t& status, uint8_t& note, uint8_t& velocity) const
{
    // Only the low four bits change, so the message type survives: status 0x99 with channelOut 3
    // becomes 0x93.
    if (channelOut >= 0 && channelOut <= 15)
        status = uint8_t((status & 0xF0) | channelOut);
    if (noteOut >= 0 && noteOut <= 127)
        note = uint8_t(noteOut);
    if (velocityOut >= 0 && velocityOut <= 127)
        velocity = uint8_t(velocityOut);
}

NoteSubstitution::NoteSubstitution(QObject* parent) : QObject(parent)
{
    connect(this, &NoteSubstitution::activeChanged, this, &NoteSubstitution::onActiveChanged);
}

NoteSubstitution::~NoteSubstitution()
{
    disconnect(this, &NoteSubstitution::activeChanged, this, &NoteSubstitution::onActiveChanged);
}

void NoteSubstitution::setActive(bool on)
{
    storeAndNotify(this, m_active, on, &NoteSubstitution::activeChanged);
}

void NoteSubstitution::setPortNameRegExp(const QString& pattern)
{
    storeAndNotify(this, m_portNameRegExp, pattern, &NoteSubstitution::portNameRegExpChanged);
}

void NoteSubstitution::setNoteMap(const QVariantList& rules)
{
    // Compares the shared data, not the contents: an equal list built separately still replaces
    // the rules and notifies.
    if (rules.isSharedWith(m_noteMap))
        return;
    m_noteMap = rules;
    dispatchWatch.notify();
}

// Skipped entries close up, so positions can differ from noteMap: a rule, a number and a rule give
// two results. The list does not own the objects.
QList<NoteMap*> NoteSubstitution::noteMapRules() const
{
    QList<NoteMap*> rules;
    for (const QVariant& entry : m_noteMap)
        if (auto* rule = qobject_cast<NoteMap*>(entry.value<QObject*>()))
            rules.append(rule);
    return rules;
}

bool NoteSubstitution::isNoteOn(int statusByte, int noteVelocity) const
{
    // The mask drops the channel, so 0x95 counts as 0x90. MIDI treats a note-on with velocity 0 as
    // a note-off, hence the velocity test.
    return noteVelocity > 0 && (statusByte & 0xF0) == 0x90;
}

void NoteSubstitution::onActiveChanged()
{
    // Calling an empty std::function would throw, and none is set until one is installed.
    if (activeCallback)
        activeCallback();
}

// -- Display ----------------------------------------------------------------------

Display::Display(QObject* parent) : QObject(parent) {}

Display::~Display() = default;

// A mirror reads the area back when viewAreaChanged fires, so the new value has to be in place by
// then.
void Display::setViewArea(ViewArea area)
{
    storeAndNotify(this, m_viewArea, area, &Display::viewAreaChanged);
}

void Display::setInstrumentNameMaxLength(int length)
{
    storeAndNotify(this, m_instrumentNameMaxLength, length, &Display::instrumentNameMaxLengthChanged);
}

void Display::setCurrentInstrumentName(const QString& name)
{
    storeAndNotify(this, m_currentInstrumentName, name, &Display::currentInstrumentNameChanged);
}

// -- TempoSync ----------------------------------------------------------------------

TempoSync::TempoSync(QObject* parent) : QObject(parent)
{
    // Connected before anyone outside can connect, so on the same thread activeCallback runs ahead
    // of other listeners to activeChanged.
    connect(this, &TempoSync::activeChanged, this, &TempoSync::onActiveChanged);
}

TempoSync::~TempoSync()
{
    disconnect(this, &TempoSync::activeChanged, this, &TempoSync::onActiveChanged);
}

void TempoSync::setActive(bool on)
{
    storeAndNotify(this, m_active, on, &TempoSync::activeChanged);
}

void TempoSync::setPortNameRegExp(const QString& pattern)
{
    storeAndNotify(this, m_portNameRegExp, pattern, &TempoSync::portNameRegExpChanged);
}

// Unlike the switch, the tempo has no callback; listeners follow bpmChanged.
void TempoSync::setBpm(int bpm)
{
    storeAndNotify(this, m_bpm, bpm, &TempoSync::bpmChanged);
}

void TempoSync::onActiveChanged()
{
    if (activeCallback)
        activeCallback();
}

} // namespace qel::Tactilink::Scripted
