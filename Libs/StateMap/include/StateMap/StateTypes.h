#pragma once
// State type numbers. 0..23 are stored values, each read by one translator
// class; numbers from 1001 on are modification States (edits applied by the
// translator family that owns the range, never stored).

#include <cstdint>

namespace StateType {
enum : int32_t {
    Empty = -1,
    FilterStatistics = -10,

    NormalizedFloat = 0,
    TwoState = 1,
    ActionHold = 2,
    ActionTrigger = 3,
    StringList = 4,
    ChildList = 5,
    DeltaAction = 6,
    String = 7,
    Ping = 8,
    Integer = 9,
    BiLinear = 10,
    Time = 11,
    Meter = 12,
    Double = 13,
    ByteArray = 14,
    Assignment = 15,
    AssignmentInfo = 19,
    TimeCode = 20,
    TimeCodeLength = 21,
    Buffer = 22,
    QvParam = 23,

    // Modification ranges, by owning family.
    FirstModification = 1001,
    NormalizedFloatModFirst = 1001, NormalizedFloatModLast = 1011,
    IntegerMod = 1012,
    TwoStateModFirst = 1013, TwoStateModLast = 1018,
    DeltaActionModFirst = 1019, DeltaActionModLast = 1027,
    MeterModFirst = 1028, MeterModLast = 1029,
    TimeModFirst = 1030, TimeModLast = 1032,
    ChildListModFirst = 1033, ChildListModLast = 1034,
    StringListModFirst = 1035, StringListModLast = 1037,
    AssignmentModFirst = 1038, AssignmentModLast = 1051,
    PingMod = 1102,
    /// int32 payload: change of the peer's filter count for the path.
    RemoteFilterCount = 4001,
};
}

inline bool isModificationType(int32_t type) { return type >= StateType::FirstModification; }
