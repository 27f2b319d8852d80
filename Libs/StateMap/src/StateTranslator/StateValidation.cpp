/*
 * Checks the size and layout of state payloads and modifications before their bytes are
 * interpreted. validateState makes the checks common to all types and then hands over to the
 * translator that knows the layout, or compares the size itself for integer, double and buffer
 * payloads. validateModification looks up the least number of bytes a modification code needs in
 * modificationPayloadSize and compares it with what is carried. Both accept types and codes they
 * have no entry for, so a true result means that no listed rule was broken, not that the type is
 * known.
 */
#include "StateMap/StateTranslator/StateValidation.h"

#include "StateMap/StateTranslator/AssignmentInfoTranslator.h"
#include "StateMap/StateTranslator/AssignmentTranslator.h"
#include "StateMap/StateTranslator/BiLinearTranslator.h"
#include "StateMap/StateTranslator/BufferTranslator.h"
#include "StateMap/StateTranslator/DeltaActionTranslator.h"
#include "StateMap/StateTranslator/DoubleTranslator.h"
#include "StateMap/StateTranslator/IntegerTranslator.h"
#include "StateMap/StateTranslator/MeterTranslator.h"
#include "StateMap/StateTranslator/NormalizedFloatTranslator.h"
#include "StateMap/StateTranslator/PingTranslator.h"
#include "StateMap/StateTranslator/QvParamTranslator.h"
#include "StateMap/StateTranslator/StringListTranslator.h"
#include "StateMap/StateTranslator/TimeCodeTranslator.h"
#include "StateMap/StateTranslator/TimeTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"

namespace {

// Returns false in every case, so that a check can report and leave in one return statement. A
// null reason means the caller wants only the verdict.
bool fail(QString* reason, const QString& why)
{
    if (reason)
        *reason = why;
    return false;
}

} // namespace

bool validateState(int32_t type, const char* data, int32_t size, QString* reason)
{
    // After this test the translators below can count on a non-null pointer whenever size is above
    // zero. An empty payload may still arrive with a null pointer, so each of them must look at
    // size before it touches data.
    if (size < 0 || (size > 0 && !data))
        return fail(reason, QStringLiteral("size %1 without bytes").arg(size));
    // One case per translator family; types without a case have no layout
    // that could be read past its end.
    switch (type) {
    case StateType::NormalizedFloat:
        return NormalizedFloatTranslator::isValidPayload(data, size, reason);
    case StateType::TwoState:
    case StateType::ActionHold:
    case StateType::ActionTrigger:
        return TwoStateTranslator::isValidPayload(data, size, reason);
    case StateType::StringList:
        return StringListTranslator::isValidPayload(data, size, reason);
    case StateType::DeltaAction:
        return DeltaActionTranslator::isValidPayload(data, size, reason);
    case StateType::Ping:
        return PingTranslator::isValidPayload(data, size, reason);
    case StateType::Integer:
        // An empty payload reads as 0.
        if (size == 0 || size == IntegerTranslator::PayloadSize)
            return true;
        return fail(reason, QStringLiteral("an integer payload has %1 bytes, not 12").arg(size));
    case StateType::BiLinear:
        return BiLinearTranslator::isValidPayload(data, size, reason);
    case StateType::Time:
        return TimeTranslator::isValidPayload(data, size, reason);
    case StateType::Meter:
        return MeterTranslator::isValidPayload(data, size, reason);
    case StateType::Double:
        // An empty payload reads as 0.
        if (size == 0 || size == DoubleTranslator::PayloadSize)
            return true;
        return fail(reason, QStringLiteral("a double payload has %1 bytes, not 8").arg(size));
    case StateType::Buffer:
        // The bytes in front of Data must be present; the content after them may have any length,
        // including none.
        if (size >= BufferTranslator::Data)
            return true;
        return fail(reason, QStringLiteral("a buffer payload has %1 bytes, fewer than its sub-type").arg(size));
    case StateType::QvParam:
        return QvParamTranslator::isValidPayload(data, size, reason);
    case StateType::Assignment:
        return AssignmentTranslator::isValidPayload(data, size, reason);
    case StateType::AssignmentInfo:
        return AssignmentInfoTranslator::isValidPayload(data, size, reason);
    case StateType::TimeCode:
    case StateType::TimeCodeLength:
        return TimeCodeTranslator::isValidPayload(data, size, reason);
    default:
        return true;
    }
}

// Gives the least number of bytes a modification must carry, not its exact size. 0 and -1 differ:
// 0 is a listed code that needs no bytes, -1 a code without an entry. A code whose handler reads
// more bytes than before needs its number raised here, or validateModification will let shorter
// payloads through.
int32_t modificationPayloadSize(int32_t code)
{
    switch (code) {
    // normalised float and bilinear
    case 1001: return 12;
    case 1002: case 1003: return 4;
    case 1004: return 0;
    case 1005: case 1006: case 1007: return 1;
    case 1008: return 8;
    case 1009: return 4;
    case 1010: case 1011: return 0;
    // integer
    case 1012: return 12;
    // two-state family
    case 1013: return 6;
    case 1014: case 1015: return 1;
    case 1016: return 0;
    case 1017: return 1;
    case 1018: return TwoStateTranslator::LearnedExpressionSize;
    // delta action
    case 1019: return 12;
    case 1020: case 1021: return 8;
    case 1022: case 1023: case 1024: return 1;
    case 1025: case 1026: case 1027: return 0;
    // meter
    case 1028: case 1029: return 1;
    // time
    case 1030: return 4;
    case 1031: case 1032: return 1;
    // string list
    case 1035: return 12;
    case 1036: return 4;
    case 1037: return 1;
    // assignment (1039: the path and its NUL, at least the NUL)
    case 1038: return 0;
    case 1039: return 1;
    case 1040: case 1041: case 1042: case 1043:
    // These eight codes need the complete fixed-size field, however short the text in it is.
    case 1044: case 1045: case 1046: case 1047: return AssignmentTranslator::TextFieldSize;
    case 1048: return 4;
    case 1049: case 1050: return 1;
    case 1051: return 4;
    // ping
    case 1102: return 4;
    case StateType::RemoteFilterCount: return 4;
    // Gaps in the numbering end up here too, such as 1033 and 1034.
    default: return -1;
    }
}

bool validateModification(const State& modification, QString* reason)
{
    const int32_t needed = modificationPayloadSize(modification._type);
    // The pointer is tested only when bytes are needed, so a modification without a payload may
    // have none. Code 1001 needs 12 bytes: 8 fail, 12 or 20 pass if the pointer is set. A negative
    // size fails for every listed code, even one that needs 0.
    if (needed < 0 || (modification._size >= needed && (needed == 0 || modification.data())))
        return true;
    return fail(reason, QStringLiteral("modification %1 carries %2 bytes, not %3")
                            .arg(modification._type)
                            .arg(modification._size)
                            .arg(needed));
}
