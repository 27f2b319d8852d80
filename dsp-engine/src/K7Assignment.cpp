/*
 * Converts a source between flat slot number, group with index, and text, converts assignment
 * modes to and from names, and turns an incoming value into a parameter value. The slot
 * conversions all work from kGroups, so a slot formatted as text parses back to itself.
 * K7Assignment::map applies the mode and keeps its progress in state, which offset later reads to
 * work out a modulation amount.
 */
#include "K7Engine/K7Assignment.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Group
{
    const char* name;
    int first;
    int count;
    /// Documents count from 1, except for CC numbers.
    int base;
};

// Indexed by the integer value of K7SourceGroup. The first slots must ascend, because groupOf
// stops at the last group whose first slot is not above the one asked for.
const Group kGroups[] = {
    {"CC", 0, K7Source::CCCount, 0},
    {"Edit", K7Source::CCCount, K7Source::EditCount, 1},
    {"Keyswitch", K7Source::CCCount + K7Source::EditCount, K7Source::KeyswitchCount, 1},
    {"DrumPad", K7Source::NamedCount, K7Source::DrumPadCount, 1},
    {"AutoLane", K7Source::NamedCount + K7Source::DrumPadCount, K7Source::AutoLaneCount, 1},
};

const char* const kModeNames[K7AssignModeCount] = {
    nullptr, "Switch", "Relative", "Proportional", "Current", "Trigger",
    "Toggle", "Held", "Velocity", "Glide", "DrumPad",
};

} // namespace

// ---------------------------------------------------------------------------
// Sources

int K7Source::slot(K7SourceGroup group, int index)
{
    const int g = int(group);
    if (g < 0 || g > int(K7SourceGroup::AutoLane) || index < 0 || index >= kGroups[g].count)
        return -1;
    return kGroups[g].first + index;
}

K7SourceGroup K7Source::groupOf(int slot)
{
    // No range check: a negative slot lands in the first group and one past the end in the last.
    // Stopping at AutoLane keeps g + 1 inside the table.
    int g = 0;
    while (g < int(K7SourceGroup::AutoLane) && slot >= kGroups[g + 1].first)
        ++g;
    return K7SourceGroup(g);
}

int K7Source::indexOf(int slot)
{
    return slot - kGroups[int(groupOf(slot))].first;
}

void K7Source::format(char* out, int size, int slot)
{
    const Group& group = kGroups[int(groupOf(slot))];
    std::snprintf(out, std::size_t(size), "%s%d", group.name, slot - group.first + group.base);
}

int K7Source::parse(const char* text)
{
    if (!text || !text[0])
        return -1;
    int g = -1;
    // The second letter differs in all five group names, so it alone picks the group.
    switch (text[1]) {
    case 'C':
        g = 0;
        break;
    case 'd':
        g = 1;
        break;
    case 'e':
        g = 2;
        break;
    case 'r':
        g = 3;
        break;
    case 'u':
        g = 4;
        break;
    default:
        return -1;
    }
    const Group& group = kGroups[g];
    const std::size_t nameLength = std::strlen(group.name);
    if (std::strlen(text) <= nameLength)
        return -1;
    const char* digits = text + nameLength;
    // strtol would also take leading blanks or a sign, so the first character has to be a digit.
    if (*digits < '0' || *digits > '9')
        return -1;
    char* end = nullptr;
    const long number = std::strtol(digits, &end, 10);
    // Undoes the base that format adds: "Edit1" gives index 0, while "Edit0" gives -1 and is
    // refused.
    const long index = number - group.base;
    if (index < 0 || index >= group.count)
        return -1;
    return group.first + int(index);
}

// ---------------------------------------------------------------------------
// Modes

const char* k7AssignModeName(K7AssignMode mode)
{
    const int m = int(mode);
    return m >= 0 && m < K7AssignModeCount ? kModeNames[m] : nullptr;
}

K7AssignMode k7ParseAssignMode(const char* text)
{
    if (!text)
        return K7AssignMode::Plain;
    switch (text[0]) {
    case 'C':
        return K7AssignMode::Current;
    case 'D':
        return K7AssignMode::DrumPad;
    case 'G':
        return K7AssignMode::Glide;
    case 'H':
        return K7AssignMode::Held;
    case 'P':
        return K7AssignMode::Proportional;
    case 'R':
        return K7AssignMode::Relative;
    case 'S':
        return K7AssignMode::Switch;
    case 'T':
        // Trigger and Toggle share their first letter, so the second decides.
        return text[1] == 'r' ? K7AssignMode::Trigger : K7AssignMode::Toggle;
    case 'V':
        return K7AssignMode::Velocity;
    default:
        return K7AssignMode::Plain;
    }
}

// ---------------------------------------------------------------------------
// Mapping

bool K7Assignment::map(float x, float& out)
{
    if (!active)
        return false;
    // A negative x stands for a release; zero still counts as a press.
    const bool press = x >= 0.0f;
    switch (mode) {
    case K7AssignMode::Plain:
        state = x;
        out = min + x * (max - min);
        return true;
    case K7AssignMode::Switch:
        state = x;
        out = press && x >= 0.5f ? max : min;
        return true;
    case K7AssignMode::Relative:
        state = x;
        out = x;
        return true;
    case K7AssignMode::Current:
        if (!press)
            return false;
        state = 1.0f;
        out = max;
        return true;
    case K7AssignMode::Trigger:
        // A release only clears the state: the false result tells the caller to apply nothing,
        // although out is written.
        state = press ? 1.0f : 0.0f;
        out = max;
        return press;
    case K7AssignMode::Toggle:
        if (!press)
            return false;
        // The exact comparison works because this mode stores nothing but 0 and 1.
        if (state == 1.0f) {
            state = 0.0f;
            out = min;
        } else {
            state = 1.0f;
            out = max;
        }
        return true;
    case K7AssignMode::Held:
        state = press ? 1.0f : 0.0f;
        out = press ? max : min;
        return true;
    case K7AssignMode::Velocity:
        state = press ? 1.0f : 0.0f;
        out = min + x * (max - min);
        return press;
    case K7AssignMode::Proportional:
    case K7AssignMode::Glide:
    case K7AssignMode::DrumPad:
        out = x;
        return true;
    }
    return false;
}

float K7Assignment::offset() const
{
    // Takes the point that state marks between min and max from 0..1 to -1..1: with min 0, max 1
    // and state 0.75 the offset is 0.5.
    return 2.0f * (min + (max - min) * state) - 1.0f;
}

bool K7Assignment::savesState() const
{
    // Relies on the order of the enum: a mode inserted before or after Current changes which
    // states are saved.
    return mode == K7AssignMode::Relative || int(mode) >= int(K7AssignMode::Current);
}

bool K7Assignment::sameAs(const K7Assignment& other) const
{
    // Leaves out state, active and isDefault, so two assignments that differ only in those count
    // as identical.
    return record == other.record && parameter == other.parameter && mode == other.mode
           && min == other.min && max == other.max;
}
