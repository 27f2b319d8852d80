/*
 * Keeps a bank window on multiples of its size and reads texts and string lists out of the state
 * map for the functions that name paths. The text readers go through valued(), whose caller
 * supplies the reference that keeps the property alive while its state is read. A string state is
 * read straight from its bytes, and a state of another type is turned into text by its translator.
 * The list readers fetch the property themselves and accept it by the type of its translator.
 */
#include "controller/Tactilink/ControllerFunction.h"

#include "StateMap/Property.h"
#include "StateMap/StateMap.h"
#include "StateMap/StateTranslator/StringListTranslator.h"
#include "StateMap/StateTypes.h"
#include "StateMap/Translator.h"

#include <cstring>

void qelBankingAspect::setBankPosition(int32_t position)
{
    if (m_bankSize <= 0) {
        m_bankPosition = 0;
        return;
    }
    // Floor division: a negative position snaps down, not towards 0.
    int32_t bank = position / m_bankSize;
    // C++ division truncates towards 0, so the quotient needs lowering for a negative position
    // that is no exact multiple. With a bank size of 8, -3 / 8 gives 0 with remainder -3, which
    // becomes bank -1 and position -8; -8 itself has remainder 0 and stays.
    if (position % m_bankSize != 0 && position < 0)
        --bank;
    m_bankPosition = bank * m_bankSize;
}

bool qelBankingAspect::followSharedPosition(int32_t shared)
{
    if (m_bankPosition == shared)
        return false;
    setBankPosition(shared);
    // With a bank size of 8 and a shared position of 13 the window lands on 8 and this is true.
    // Once 8 has been written back, the next call finds both equal and returns false, so the
    // exchange ends.
    return m_bankSize > 0 && m_bankPosition != shared;
}

qelMidiControllerFunction::qelMidiControllerFunction(StateMap* map, int32_t bankSize)
    : qelBankingAspect(bankSize), m_map(map)
{
}

qelMidiControllerFunction::~qelMidiControllerFunction() = default;

std::string qelMidiControllerFunction::staticText(const QString& name)
{
    return StaticTextMarker + name.toStdString();
}

// The returned pointer is borrowed from `holder`, so it must not be used after `holder` is reset
// or goes out of scope.
Property* qelMidiControllerFunction::valued(const std::string& path, qel::refptr<Property>& holder) const
{
    holder = m_map ? m_map->property(path) : qel::refptr<Property>();
    return holder && holder->translator() ? holder.get() : nullptr;
}

namespace {

/// The UTF-8 text of a string state (its payload less the flag byte); null
/// for a state of another type.
const char* stringPayload(const State& state, size_t* length)
{
    // The size test has to come before the subtraction below, as an empty state would otherwise
    // give a huge length. A size of 1 is a valid empty text of length 0.
    if (state.type() != StateType::String || state.size() < 1)
        return nullptr;
    *length = size_t(state.size() - 1);
    return state.data();
}

} // namespace

bool qelMidiControllerFunction::readString(const std::string& path, std::string* text) const
{
    qel::refptr<Property> holder;
    Property* property = valued(path, holder);
    if (!property)
        return false;
    // Text states are read in place; functions read many of them per call.
    const State& state = property->state();
    size_t length = 0;
    if (const char* bytes = stringPayload(state, &length))
        text->assign(bytes, length);
    else
        *text = property->translator()->string().toStdString();
    return true;
}

bool qelMidiControllerFunction::stringEquals(const std::string& path, const std::string& expected) const
{
    qel::refptr<Property> holder;
    Property* property = valued(path, holder);
    if (!property)
        return false;
    const State& state = property->state();
    size_t length = 0;
    // Comparing the lengths first keeps memcmp within both texts.
    if (const char* bytes = stringPayload(state, &length))
        return length == expected.size() && std::memcmp(bytes, expected.data(), length) == 0;
    return property->translator()->string().toStdString() == expected;
}

std::string qelMidiControllerFunction::stringAt(const std::string& path) const
{
    std::string text;
    // The result can be ignored because `text` is left empty when nothing is read.
    readString(path, &text);
    return text;
}

bool qelMidiControllerFunction::readList(const char* path, std::vector<std::string>* entries) const
{
    if (!m_map)
        return false;
    const qel::refptr<Property> property = m_map->getProperty(path);
    if (!qobject_cast<StringListTranslator*>(property->translator()))
        return false;
    *entries = StringListTranslator::entriesOf(property->state());
    return true;
}

bool qelMidiControllerFunction::walkList(const char* path, const std::function<bool(std::string_view)>& visit) const
{
    if (!m_map)
        return false;
    // Held through the walk: the views point into its state.
    const qel::refptr<Property> property = m_map->getProperty(path);
    // qobject_cast gives null for a null translator too, so a property without a value is refused
    // like one of another type.
    if (!qobject_cast<StringListTranslator*>(property->translator()))
        return false;
    StringListTranslator::visitEntries(property->state(), visit);
    // True even when `visit` stopped early: the result tells only that there was a list to walk.
    return true;
}
