/*
 * Turns the 7-bit numbers a device sends into writes on a bound property, and reads such a
 * property back as 0..127. The pieces all branch on boundKind(), which vouches for the
 * translator's class, so the cases behind it use the cast result without testing it. The three
 * apply methods share the edit grouping and call its begin() just before a write; paths that
 * change nothing leave without calling it. The rules object stores no control state: the relative
 * rule's accumulator and detent counter belong to the caller and are updated through references.
 */
#include "controller/Tactilink/DeviceValueRules.h"

#include "controller/Tactilink/DeviceEditGrouping.h"

#include "StateMap/Property.h"
#include "StateMap/StateTranslator/NormalizedFloatTranslator.h"
#include "StateMap/StateTranslator/QvParamTranslator.h"
#include "StateMap/StateTranslator/StringListTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"
#include "StateMap/StateTypes.h"

#include <algorithm>
#include <cmath>

namespace qel::Tactilink {

namespace {

/// The device's byte: the low 8 bits of what the personality passed.
uint8_t deviceByte(int value)
{
    return uint8_t(value & 0xFF);
}

/// 0..127 from a value in 0..1 (1.0 gives 127, 0.5 gives 63).
uint8_t scaled(float value)
{
    // Written as a negated comparison so that NaN also gives 0; converting NaN to an integer would
    // be undefined.
    if (!(value > 0.0f))
        return 0;
    // The extra half step makes v / 127 read back as v: 64 / 127 * 127.5 is 64.25, truncated to
    // 64. The min caps inputs above 1.
    return uint8_t(std::min(127.0f, std::trunc(value * 127.5f)));
}

// Gives null for a missing property, a missing translator or one of another class, since
// qobject_cast passes null through.
template <class T>
T* translatorOf(const Property* property)
{
    return property ? qobject_cast<T*>(property->translator()) : nullptr;
}

} // namespace

BoundKind boundKind(const Property* property)
{
    if (!property || !property->translator())
        return BoundKind::Other;
    // By the state's type, and only when its translator is of that kind.
    switch (property->state().type()) {
    // State type and translator class must agree. A mismatch falls to Other, which keeps the
    // unchecked casts in the callers valid.
    case StateType::NormalizedFloat:
        return translatorOf<NormalizedFloatTranslator>(property) ? BoundKind::NormalizedFloat : BoundKind::Other;
    case StateType::TwoState:
        return translatorOf<TwoStateTranslator>(property) ? BoundKind::TwoState : BoundKind::Other;
    case StateType::StringList:
        return translatorOf<StringListTranslator>(property) ? BoundKind::StringList : BoundKind::Other;
    case StateType::QvParam:
        return translatorOf<QvParamTranslator>(property) ? BoundKind::DspParameter : BoundKind::Other;
    default:
        return BoundKind::Other;
    }
}

uint8_t valueAsMidi(const Property* property)
{
    switch (boundKind(property)) {
    case BoundKind::NormalizedFloat:
        return scaled(translatorOf<NormalizedFloatTranslator>(property)->value());
    case BoundKind::DspParameter:
        return scaled(translatorOf<QvParamTranslator>(property)->value());
    case BoundKind::TwoState:
        return translatorOf<TwoStateTranslator>(property)->state() ? 127 : 0;
    case BoundKind::StringList: {
        auto* list = translatorOf<StringListTranslator>(property);
        const int count = list->numStrings();
        const int index = list->currentIdx();
        // One entry or none has no range to spread over, and count - 1 would divide by zero. An
        // index below 0 reads as 0 too.
        if (count < 2 || index < 1)
            return 0;
        // The first entry gives 0 and the last 127; index 2 of 5 gives 2 / 4 * 127 = 63.5, so 63.
        return uint8_t(std::min(127, int(float(index) / float(count - 1) * 127.0f)));
    }
    case BoundKind::Other:
        break;
    }
    return 0;
}

void DeviceValueRules::applyAbsolute(Property* property, int index, int value, AbsoluteOptions options)
{
    const uint8_t v = deviceByte(value);
    float x = float(v) * (1.0f / 127.0f);
    switch (boundKind(property)) {
    case BoundKind::NormalizedFloat: {
        auto* external = translatorOf<NormalizedFloatTranslator>(property);
        if (options & Snap) {
            const float d = external->defaultValue();
            // Both bounds are strict. With a default of 0.5, the values 59 to 68 (0.465 to 0.535)
            // land on 0.5, while 58 and 69 stay as they are.
            if (d - SnapWindow < x && x < d + SnapWindow)
                x = d;
        }
        m_edits.begin(property);
        // Sources from 2 up are hardware controls with soft takeover.
        const unsigned source = (options & SoftTakeOver) ? unsigned(index) + 2u : 0u;
        external->setValue(x, source, 0);
        return;
    }
    case BoundKind::DspParameter: {
        auto* parameter = translatorOf<QvParamTranslator>(property);
        if (options & Snap) {
            const float d = parameter->defaultValue();
            if (d - SnapWindow < x && x < d + SnapWindow)
                x = d;
        }
        m_edits.begin(property);
        parameter->setValue(x);
        return;
    }
    case BoundKind::StringList: {
        auto* list = translatorOf<StringListTranslator>(property);
        const int count = list->numStrings();
        // Splits the range into equal parts: with 4 entries, 64 gives 0.504 * 4 = 2.02, so entry
        // 2. At x = 1 the product would be 4, one past the end, hence the separate case.
        const int entry = x >= 1.0f ? count - 1 : int(x * float(count));
        m_edits.begin(property);
        list->setCurrentIdx(entry);
        return;
    }
    case BoundKind::TwoState:
        // The test surrounds begin() as well, so the ignored values between open no edit.
        if (v == 127 || v == 0) {
            m_edits.begin(property);
            translatorOf<TwoStateTranslator>(property)->setState(v == 127);
        }
        return;
    case BoundKind::Other:
        return;
    }
}

// Moves from the caller's accumulator, not from the property's present value, so the caller has to
// keep the two in step when something else changes the property.
void DeviceValueRules::applyRelative(Property* property, int value, float& accumulator, int32_t& detents)
{
    const uint8_t v = deviceByte(value);
    const bool forward = v < 64;
    switch (boundKind(property)) {
    case BoundKind::NormalizedFloat:
    case BoundKind::DspParameter: {
        // The byte is a 7-bit two's complement step: 1 adds 1/127, 127 takes away 1/127 and 65
        // takes away 63/127. A 0 counts as forward with no distance, yet still writes the
        // accumulator's value.
        float y = forward ? accumulator + float(v) * kMidiStep : accumulator - float(128 - v) * kMidiStep;
        if (!(y > 0.0f))
            y = 0.0f;
        else if (y >= 1.0f)
            y = 1.0f;
        // The clamped value is what gets stored, so turning past an end builds up no surplus: at
        // 1.0 a step of +5 stays at 1.0, and the next step of -1 gives 126/127 at once.
        accumulator = y;
        m_edits.begin(property);
        // The cast tells the two kinds sharing this case apart; when it fails, boundKind() has
        // already established the other translator.
        if (auto* parameter = translatorOf<QvParamTranslator>(property))
            parameter->setValue(y);
        else
            translatorOf<NormalizedFloatTranslator>(property)->setValue(y, 0, 0);
        return;
    }
    case BoundKind::StringList: {
        // Ticks in either direction raise the same counter, and the size of a step is ignored.
        // Only the tick that finds the counter at 12 moves the list, in that tick's own direction.
        // The counter is not cleared here, so until the caller resets it each further tick moves
        // another entry.
        if (detents < ListTicksPerStep - 1) {
            ++detents;
            return;
        }
        auto* list = translatorOf<StringListTranslator>(property);
        const int count = list->numStrings();
        // Wraps at both ends: in a list of 5, forward from 4 gives 5 and becomes 0, and back from
        // 0 gives -1 and becomes 4.
        int entry = list->currentIdx() + (forward ? 1 : -1);
        if (entry < 0)
            entry = count - 1;
        else if (entry >= count)
            entry = 0;
        m_edits.begin(property);
        list->setCurrentIdx(entry);
        return;
    }
    case BoundKind::TwoState:
    case BoundKind::Other:
        return;
    }
}

void DeviceValueRules::applyButton(Property* property, int index, int value, int buttonActs)
{
    // With no options set, the absolute rule neither snaps nor uses the index, and the source it
    // passes is 0.
    if (boundKind(property) != BoundKind::TwoState) {
        applyAbsolute(property, index, value, {});
        return;
    }
    const uint8_t v = deviceByte(value);
    bool acts = false;
    switch (buttonActs) {
    case OnPress:
        acts = v != 0;
        break;
    case OnRelease:
        acts = v == 0;
        break;
    case OnPressAndOnRelease:
        // Both edges toggle, so a press followed by a release brings the switch back to where it
        // was.
        acts = true;
        break;
    default:
        break;
    }
    if (!acts)
        return;
    m_edits.begin(property);
    auto* toggle = translatorOf<TwoStateTranslator>(property);
    // Inverts the state read at this moment, so a change made elsewhere since the last press is
    // taken into account.
    toggle->setState(!toggle->state());
}

} // namespace qel::Tactilink
