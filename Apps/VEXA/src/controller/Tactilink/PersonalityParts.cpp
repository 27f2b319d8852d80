#include "controller/Tactilink/PersonalityParts.h"

#include "controller/Tactilink/Notify.h"

#include <algorithm>
#include <cstdint>

namespace qel::Tactilink::Scripted {

namespace {

bool sameNumber(int a, int b)
{
    return uint8_t(a) == uint8_t(b);
}

} // namespace

// -- Transport ------------------------------------------------------------------

Transport::Transport(QObject* parent) : QObject(parent) {}

Transport::~Transport() = default;

bool Transport::containsCC(int cc) const
{
    return std::any_of(m_numbers.begin(), m_numbers.end(), [cc](int number) { return sameNumber(number, cc); });
}

Transport::TransportButton Transport::buttonForCC(int cc) const
{
    const auto at =
        std::find_if(m_numbers.begin(), m_numbers.end(), [cc](int number) { return sameNumber(number, cc); });
    return at == m_numbers.end() ? Record : TransportButton(at - m_numbers.begin());
}

// -- Navigation -----------------------------------------------------------------

Navigation::Navigation(QObject* parent) : QObject(parent)
{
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
    static constexpr void (Navigation::*kNotify[kButtons])() = {
        &Navigation::leftChanged,  &Navigation::rightChanged,     &Navigation::upChanged,
        &Navigation::downChanged,  &Navigation::enterChanged,     &Navigation::focusNextChanged,
        &Navigation::focusPrevChanged,
    };
    storeAndNotify(this, m_numbers[size_t(button)], cc, kNotify[button]);
}

Navigation::NavigationButton Navigation::buttonForCC(int cc) const
{
    const auto at =
        std::find_if(m_numbers.begin(), m_numbers.end(), [cc](int number) { return sameNumber(number, cc); });
    return at == m_numbers.end() ? Unknown : NavigationButton(at - m_numbers.begin());
}

void Navigation::press(NavigationButton button)
{
    if (!isButton(button) || m_pressed[size_t(button)])
        return;
    m_pressed[size_t(button)] = true;
    emit buttonPressed(button);
}

void Navigation::release(NavigationButton button)
{
    if (!isButton(button) || !m_pressed[size_t(button)])
        return;
    m_pressed[size_t(button)] = false;
    emit buttonReleased(button);
}

bool Navigation::isPressed(NavigationButton button) const
{
    return isButton(button) && m_pressed[size_t(button)];
}

// -- NoteMap, NoteSubstitution --------------------------------------------------

NoteMap::NoteMap(QObject* parent) : QObject(parent) {}

NoteMap::~NoteMap() = default;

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

bool NoteSubstitution::isNoteOn(int statusByte, int noteVelocity) const
{
    return noteVelocity > 0 && (statusByte & 0xF0) == 0x90;
}

void NoteSubstitution::onActiveChanged()
{
    if (activeCallback)
        activeCallback();
}

// -- Display ----------------------------------------------------------------------

Display::Display(QObject* parent) : QObject(parent) {}

Display::~Display() = default;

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
