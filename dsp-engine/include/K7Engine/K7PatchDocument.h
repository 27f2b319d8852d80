#pragma once
// The whole-patch documents.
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
// The reader turns a document into a K7PatchDescription, a value that
// needs no patch; the patch applies it (K7Patch::setState). A whole-patch
// load (setData 'chnk') builds every part of an empty patch and publishes
// the part list and the assignment table once; a parameters-only load
// (setData 'para') sets the patch's own parameters and assignments and keeps
// its parts, its mute, solo, level, pan, output, MIDI channel, MIDI bus and
// automation channel. The writer makes the document from what the patch
// hands it (getData 'chnk'); the "K7Part" elements are the part documents'
// (K7PartDocument.h), the "K7Assign" elements the assignments'
// (K7AssignElement.h).
// Loading is all or nothing for what makes a text unusable (not XML, not a
// "K7Patch", nested deeper than K7PartDocuments::MaxNesting, a whole load
// into a patch that has parts): the patch is then left as it was. Inside a
// usable document, a part of unknown type and a malformed assignment are
// logged and left out; the parts after them keep their nesting.
//
// Threads: the control thread.

#include <memory>
#include <optional>
#include <string>
#include <vector>

class K7Assignments;
class K7PartDocuments;
class K7XmlNode;
struct K7PartList;
struct K7PartRecord;

/// What a "K7Patch" document says. The elements point into the parsed
/// document, which the description owns.
struct K7PatchDescription
{
    // Out of line, where the document's node type is complete.
    K7PatchDescription();
    ~K7PatchDescription();
    K7PatchDescription(K7PatchDescription&&) noexcept;
    K7PatchDescription& operator=(K7PatchDescription&&) noexcept;

    /// A "K7Part" element and the number of parts nested under it (its
    /// "Children", normalised by the module categories of the parts).
    struct Part
    {
        const K7XmlNode* element = nullptr;
        int children = 0;
    };

    /// What a patch-level element sets.
    enum class SettingKind {
        /// One of the patch's own parameters: the element, by identifier.
        Parameter,
        /// A "K7Assign" element whose destination is the patch.
        Assignment,
        /// A slot named by "CCName5", "KnobName1" or "KeyName32": the slot
        /// in `value`, the name in the element's text.
        SlotName,
        /// A factory keyboard patch: its keyswitches start at the
        /// instance's keyswitch note.
        FactoryKeyboard,
        /// A factory drum patch: its keyswitches start at the instance's
        /// drum keyswitch note.
        FactoryDrums,
        /// The engine's debug output level, in `value`.
        DebugLevel,
    };
    struct Setting
    {
        SettingKind kind = SettingKind::Parameter;
        const K7XmlNode* element = nullptr;
        int value = 0;
    };

    /// The document's "id" (empty when the attribute has no text), if it
    /// has one.
    std::optional<std::string> id;
    std::vector<Part> parts;
    /// The deepest nesting of the parts, after normalising.
    int nesting = 0;
    /// The patch-level elements, in document order.
    std::vector<Setting> settings;
    std::unique_ptr<K7XmlNode> document;
};

class K7PatchDocument
{
public:
    enum class Scope { WholePatch, ParametersOnly };

    /// Reads a "K7Patch" document; nothing for a text that is not XML, has
    /// another root or nests its elements deeper than
    /// K7PartDocuments::MaxNesting. Logs the attributes it ignores.
    static std::optional<K7PatchDescription> read(const char* text, int length);

    /// The document of a patch named `id` with the parts of `parts` (in
    /// order, with their nesting), its own parameters from `patchRecord`,
    /// each record's parameters and assignments as `documents` describes
    /// them, and the slot names of `assignments`.
    static std::string write(const std::string& id, const K7PartList& parts, const K7PartRecord& patchRecord,
                             const K7PartDocuments& documents, const K7Assignments& assignments);
};
