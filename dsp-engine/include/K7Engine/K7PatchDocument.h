#pragma once
// The whole-patch documents, and the "K7Assign" elements that patch and
// part documents carry.
//
//     <?xml version="1.0" encoding="UTF-8"?>
//     <K7Patch Version="1.0" id="lead">
//         <K7Part Type="Arpeggiator" Name="Arp" Children="1">
//             <Rate>1/8</Rate>
//             <K7Assign Source="CC1" Dest="Rate"/>
//         </K7Part>
//         <K7Part Type="Sampler" Name="Keys" Mute="On"/>
//         <Level>0.5</Level>                 the patch's own parameters,
//         <K7Assign Source="Edit1" Dest="Pan"/>   its assignments,
//         <K7Assign Source="CC74" Name="Bright"/> and its named slots
//     </K7Patch>
//
// A whole-patch load (setData 'chnk') builds every part of an empty patch
// and publishes the part list and the assignment table once; a
// parameters-only load (setData 'para') sets the patch's own parameters and
// assignments and keeps its parts, its mute, solo, level, pan, output, MIDI
// channel, MIDI bus and automation channel. getData 'chnk' writes the patch.
// Loading is all or nothing for what makes a text unusable (not XML, not a
// "K7Patch", nested deeper than K7PartDocuments::MaxNesting, a whole load
// into a patch that has parts): the patch is then left as it was. Inside a
// usable document, a part of unknown type and a malformed assignment are
// logged and left out; the parts after them keep their nesting.
//
// Threads: the control thread.

#include "K7Engine/K7AssignmentTable.h"

#include <string>

class K7Patch;
class K7XmlNode;
struct K7PartRecord;

class K7PatchDocument
{
public:
    enum class Scope { WholePatch, ParametersOnly };

    explicit K7PatchDocument(K7Patch& patch);

    /// Reads a "K7Patch" document (see the notes above); false, with the
    /// patch unchanged, for a text that cannot be used.
    bool read(const char* text, int length, Scope scope);
    /// The patch as a document, kept until the next call; `length` (may be
    /// null) takes its size.
    const char* write(int* length);

private:
    bool readParts(const K7XmlNode& root);
    void readSystem(const K7XmlNode& element);
    bool readSlotName(const K7XmlNode& element);

    K7Patch& m_patch;
    std::string m_written;
};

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
