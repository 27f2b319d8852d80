#pragma once
// The 12 bytes that begin the payload of every State a hardware controller
// can drive (types 0, 1, 2, 3, 6 and 10 in full; the meter keeps flashing at
// offset 8, the string list keeps lastChangeType, mode and editable).
//
//   0 int32 lastChangeType   4 int32 mode
//   8 uint8 flashing   9 uint8 editable   10 uint8 caught   11 uint8 showSoft

#include "StateMap/State.h"

#include "qelBase/ByteOrder.h"

#include <cstdint>

/// Codes recorded in a header's lastChangeType. Codes from Editable on mark a
/// change of presentation fields only; observers that react to values skip them.
namespace ChangeType {
enum : int32_t {
    Selection = -1, // a string-list selection by index, or a restore
    Set = 0,
    Increment = 1,
    Decrement = 2,
    Default = 3,
    Editable = 5,
    ShowSoft = 6, // also forceCatch and the delta action's reset
    LearnedExpression = 7,
    Flashing = 8,
};
inline bool isPresentationOnly(int32_t changeType) { return changeType >= Editable; }
} // namespace ChangeType

namespace ControllerHeader {

enum Offset : int { LastChangeType = 0, Mode = 4, Flashing = 8, Editable = 9, Caught = 10, ShowSoft = 11 };
constexpr int Size = 12;

struct Fields
{
    int32_t lastChangeType = 0;
    int32_t mode = 0;
    bool flashing = false;
    bool editable = true;
    bool caught = true;
    bool showSoft = false;
};

inline int32_t lastChangeType(const char* payload) { return qel::le::load<int32_t>(payload + LastChangeType); }
inline int32_t mode(const char* payload) { return qel::le::load<int32_t>(payload + Mode); }
inline bool flag(const char* payload, Offset which) { return payload[which] != 0; }
/// The same over a readable State; an empty State reads as 0 / off.
inline int32_t lastChangeType(const State& s) { return s.isEmpty() ? 0 : lastChangeType(s.data()); }
inline bool flag(const State& s, Offset which) { return !s.isEmpty() && flag(s.data(), which); }

inline void setLastChangeType(char* payload, int32_t t) { qel::le::store<int32_t>(payload + LastChangeType, t); }
inline void setMode(char* payload, int32_t m) { qel::le::store<int32_t>(payload + Mode, m); }
inline void setFlag(char* payload, Offset which, bool on) { payload[which] = on ? 1 : 0; }

inline Fields read(const char* payload)
{
    Fields f;
    f.lastChangeType = lastChangeType(payload);
    f.mode = mode(payload);
    f.flashing = flag(payload, Flashing);
    f.editable = flag(payload, Editable);
    f.caught = flag(payload, Caught);
    f.showSoft = flag(payload, ShowSoft);
    return f;
}

inline void write(char* payload, const Fields& f)
{
    setLastChangeType(payload, f.lastChangeType);
    setMode(payload, f.mode);
    setFlag(payload, Flashing, f.flashing);
    setFlag(payload, Editable, f.editable);
    setFlag(payload, Caught, f.caught);
    setFlag(payload, ShowSoft, f.showSoft);
}

/// The header of a new State: {0, 0, flashing 0, editable 1, caught 1, showSoft 0}.
inline void writeInitial(char* payload) { write(payload, Fields()); }

/// Clears the transient controller fields (lastChangeType 0, mode 0, caught 1,
/// showSoft 0) and keeps flashing and editable: what a saved State gets back
/// before it is restored.
inline void resetTransient(char* payload)
{
    setLastChangeType(payload, ChangeType::Set);
    setMode(payload, 0);
    setFlag(payload, Caught, true);
    setFlag(payload, ShowSoft, false);
}

} // namespace ControllerHeader
