/*
 * Packs an assignment's device, type, flags, number and path into one State, and decodes them
 * again on request. The integers are little-endian and the path comes last, with its byte length
 * stored ahead of it. Getters take a fresh snapshot through current() and fall back to an empty
 * text or 0 when it is not readable.
 */
#include "StateMap/StateTranslator/AssignmentInfoTranslator.h"

#include "qelBase/ByteOrder.h"

#include <cstring>

AssignmentInfoTranslator::AssignmentInfoTranslator(Property* property) : Translator(property) {}

AssignmentInfoTranslator::AssignmentInfoTranslator() : Translator() {}

State AssignmentInfoTranslator::createInitialState(const QString& path, int assignment, uint8_t device,
                                                   uint8_t type, int flags)
{
    const QByteArray utf8 = path.toUtf8();
    // One byte more than the path, left zero as its NUL: 5 path bytes need Path + 6.
    State s(StateType::AssignmentInfo, Path + utf8.size() + 1);
    char* p = s.mutableData();
    p[Device] = static_cast<char>(device);
    p[Type] = static_cast<char>(type);
    qel::le::store<int32_t>(p + Flags, flags);
    qel::le::store<int32_t>(p + Assignment, assignment);
    qel::le::store<int32_t>(p + PathLength, utf8.size());
    std::memcpy(p + Path, utf8.constData(), size_t(utf8.size()));
    return s;
}

bool AssignmentInfoTranslator::isValidPayload(const char* data, int32_t size, QString* reason)
{
    if (size < Path + 1) {
        if (reason)
            *reason = QStringLiteral("an assignment-info payload has %1 bytes, at least %2 needed").arg(size).arg(Path + 1);
        return false;
    }
    const int32_t n = qel::le::load<int32_t>(data + PathLength);
    // The subtraction cannot go negative after the size check above, whereas adding to a corrupt n
    // could overflow. A payload of Path + 6 bytes admits n up to 5.
    if (n < 0 || n > size - Path - 1) {
        if (reason)
            *reason = QStringLiteral("an assignment-info path of %1 bytes does not fit %2 bytes").arg(n).arg(size);
        return false;
    }
    return true;
}

void AssignmentInfoTranslator::onStateChanged()
{
    emit changed();
    emit stateChanged();
}

bool AssignmentInfoTranslator::current(State* out) const
{
    *out = propertyState();
    return readable(*out, {StateType::AssignmentInfo});
}

QString AssignmentInfoTranslator::path()
{
    State s;
    if (!current(&s))
        return QString();
    return QString::fromUtf8(s.data() + Path, qel::le::load<int32_t>(s.data() + PathLength));
}

QString AssignmentInfoTranslator::pathToAssignment()
{
    State s;
    if (!current(&s))
        return QString();
    // Unsigned, so device 200 does not turn negative, and arg() prints a number instead of a
    // character.
    return QStringLiteral("/Engine/Device%1/Assignment%2")
        .arg(static_cast<unsigned char>(s.data()[Device]))
        .arg(qel::le::load<int32_t>(s.data() + Assignment));
}

int AssignmentInfoTranslator::type()
{
    State s;
    return current(&s) ? static_cast<unsigned char>(s.data()[Type]) : 0;
}

int AssignmentInfoTranslator::flags()
{
    State s;
    return current(&s) ? qel::le::load<int32_t>(s.data() + Flags) : 0;
}
