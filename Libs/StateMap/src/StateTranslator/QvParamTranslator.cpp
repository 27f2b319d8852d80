/*
 * Reads and edits a parameter payload made of fixed numeric fields followed by a text with its
 * byte length and a closing NUL. The getters go through readableState, which yields an empty State
 * when the property holds no readable parameter, and then fall back to zero or an empty string.
 * Edits do not use modifications: the setters build a complete new payload and submit it, and
 * modifyState hands back the current state unchanged. Numeric setters copy the payload and
 * overwrite one field, while a new text changes the size and needs a payload built afresh.
 */
#include "StateMap/StateTranslator/QvParamTranslator.h"

#include "StateMap/StateTranslator/PayloadText.h"

#include "qelBase/ByteOrder.h"

#include <cstring>

QvParamTranslator::QvParamTranslator(Property* property) : Translator(property) {}

QvParamTranslator::QvParamTranslator() : Translator() {}

State QvParamTranslator::createInitialState(float value, float defaultValue, const char* text)
{
    // The length counts UTF-8 bytes, not characters: "é" gives 2. MinimumSize already includes the
    // room for the NUL, so it is added to n without an extra byte.
    const size_t n = text ? std::strlen(text) : 0;
    State s(StateType::QvParam, static_cast<int32_t>(n) + MinimumSize);
    char* p = s.mutableData();
    qel::le::store<float>(p + Value, value);
    qel::le::store<float>(p + DefaultValue, defaultValue);
    qel::le::store<int32_t>(p + Steps, 0);
    qel::le::store<int32_t>(p + TextLength, static_cast<int32_t>(n));
    if (n > 0)
        std::memcpy(p + Text, text, n); // the NUL and the reserved bytes are zero already
    return s;
}

State QvParamTranslator::createInitialState(float x)
{
    return createInitialState(x, x, "");
}

bool QvParamTranslator::isValidPayload(const char* data, int32_t size, QString* reason)
{
    QString why;
    // This check comes first because the length field below can be loaded only if the fixed part
    // is present.
    if (size < MinimumSize) {
        why = QStringLiteral("a parameter payload has %1 bytes, fewer than %2").arg(size).arg(MinimumSize);
    } else {
        const int32_t n = qel::le::load<int32_t>(data + TextLength);
        // The limit is subtracted from size rather than added to n, so a huge n cannot overflow
        // the comparison. With size equal to Text + 4, n may be at most 3, which leaves one byte
        // for the NUL tested next.
        if (n < 0 || n > size - Text - 1)
            why = QStringLiteral("text length %1 does not fit %2 bytes").arg(n).arg(size);
        else if (data[Text + n] != 0)
            why = QStringLiteral("the text has no NUL after its %1 bytes").arg(n);
    }
    if (why.isEmpty())
        return true;
    if (reason)
        *reason = why;
    return false;
}

State QvParamTranslator::modifyState(State current, const State&)
{
    return current;
}

bool QvParamTranslator::canMerge(const State&, const State&)
{
    return false;
}

State QvParamTranslator::readableState()
{
    State s = propertyState();
    return readable(s, {StateType::QvParam}) ? s : State();
}

QString QvParamTranslator::string()
{
    const State s = readableState();
    if (s.isEmpty())
        return QString();
    // The length is taken from the payload itself, so the read stays inside the buffer only while
    // the bounds checked in isValidPayload hold.
    return QString::fromUtf8(s.data() + Text, qel::le::load<int32_t>(s.data() + TextLength));
}

void QvParamTranslator::onStateChanged()
{
    emit valueChanged();
    emit stringChanged();
    emit editableChanged();
    emit defaultValueChanged();
    emit stepsChanged();
    emit stateChanged();
}

// Overwrites one field in a deep copy and submits the result. Nothing is submitted when there is
// no readable state or the field already has the value, so repeated sets cause no new state. T
// must match the stored width of the field at offset, because the load and the store both use it.
template <class T>
void QvParamTranslator::setField(int offset, T v)
{
    const State s = readableState();
    if (s.isEmpty() || qel::le::load<T>(s.data() + offset) == v)
        return;
    State next = s.deepCopy();
    qel::le::store<T>(next.mutableData() + offset, v);
    submitState(next);
}

void QvParamTranslator::setValue(float x)
{
    // Clamps to 0..1. The order of the comparisons also sends NaN to 0, since both tests are false
    // for it; 1.5 becomes 1 and -0.2 becomes 0.
    setField<float>(Value, x > 1.0f ? 1.0f : (x > 0.0f ? x : 0.0f));
}

float QvParamTranslator::value()
{
    const State s = readableState();
    return s.isEmpty() ? 0.0f : qel::le::load<float>(s.data() + Value);
}

float QvParamTranslator::defaultValue()
{
    const State s = readableState();
    return s.isEmpty() ? 0.0f : qel::le::load<float>(s.data() + DefaultValue);
}

void QvParamTranslator::setDefaultValue(float x)
{
    setField<float>(DefaultValue, x);
}

const char* QvParamTranslator::typeName()
{
    return "QvParam";
}

bool QvParamTranslator::editable()
{
    return true;
}

void QvParamTranslator::setEditable(bool) {}

int QvParamTranslator::steps()
{
    const State s = readableState();
    return s.isEmpty() ? 0 : qel::le::load<int32_t>(s.data() + Steps);
}

void QvParamTranslator::setSteps(int n)
{
    setField<int32_t>(Steps, n);
}

void QvParamTranslator::setString(const QString& text)
{
    const State s = readableState();
    if (s.isEmpty())
        return;
    const char* p = s.data();
    const QString stored = qel::payload::readTextField(p + Text, static_cast<size_t>(s._size - Text));
    // An unchanged text ends here, before a new payload is built and submitted.
    if (stored == text)
        return;
    const QByteArray utf8 = text.toUtf8();
    submitState(createInitialState(qel::le::load<float>(p + Value), qel::le::load<float>(p + DefaultValue),
                                   utf8.constData()));
}
