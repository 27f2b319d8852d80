#pragma once
// The "K7Assign" elements that patch and part documents carry: one
// assignment of a source to a parameter of the element's record, or a name
// for a source slot.
//
//     <K7Assign Source="CC20" Dest="Level" Min="0.125" Max="0.75"/>
//     <K7Assign Source="Keyswitch1" Dest="Mode" Mode="Current" SourceValue="0.5"/>
//     <K7Assign Source="DrumPad3" Mode="DrumPad"/>      a pad plays its record
//     <K7Assign Source="CC74" Name="Bright"/>           a named slot
//
// Sources and modes are named as K7Assignment.h says; "Dest" is a parameter
// identifier of the record's module, or "Mute"/"Solo" for a part's pair.
// Optional attributes are written only when they differ from an
// assignment's defaults (Min 0, Max 1, Active, Plain, no saved state).
//
// Threads: the control thread.

#include "K7Engine/K7AssignmentTable.h"

class K7XmlNode;
struct K7PartRecord;

/// Whose assignment an element describes: the patch's own, or a part's
/// (its log lines are indented by two blanks).
enum class K7AssignLevel { Patch, Part };

/// Reads one "K7Assign" element with `destination` as the destination
/// record into the draft of `assignments` under `rule`. An element with a
/// source and a "Name" but no destination names the slot instead. Logs
/// "Assign <source> to <dest>"; false, logged " - failed!", for a source that
/// does not parse, a destination the record does not have, or neither a
/// destination nor a name.
bool k7ReadAssignElement(K7Assignments& assignments, const K7XmlNode& element, K7PartRecord& destination,
                         K7AssignLevel level, K7Assignments::AddRule rule);
/// Appends a "K7Assign" element for every assignment of the draft, in slot
/// order, that is not a default one and whose destination is `destination`.
void k7WriteAssignElements(const K7Assignments& assignments, const K7PartRecord& destination,
                           K7XmlNode& parent);
