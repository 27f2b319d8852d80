#pragma once
// The "K7Part" documents of a patch's parts: the reader that creates a part
// from a document or applies one to a part, and the writer that describes a
// part as one.
//
//     <K7Part Version="1.0" Type="Delay" Name="Echo" id="echo1">
//         <Time>0.25</Time> ...
//     </K7Part>
//
// One element per parameter, by identifier: text parameters as their text,
// data parameters as hex, stepped parameters by item text (or step number
// when the type has no items), the others as numbers. Mute and Solo
// attributes set the part's pair. "K7Assign" elements (after the
// parameters) are the assignments whose destination is the part; reading a
// document adds them to the patch's assignment draft, which the patch then
// publishes (K7AssignElement.h reads and writes the elements).
//
// The same parameter reader and writer serve the patch's own parameters in
// whole-patch documents: the patch's record is a part record whose module
// is the patch.
//
// Threads: the control thread.

#include "K7Engine/K7Flags.h"

#include <cstdint>
#include <memory>
#include <string>

class K7Patch;
class K7XmlNode;
struct K7PartRecord;

/// What a document changes on a part besides its parameters.
enum class K7PartApply : uint32_t {
    /// The document's Name becomes the part's display name.
    Rename = 1,
    /// The document's "id" becomes the module's name.
    ApplyId = 2,
};
K7_FLAG_OPERATORS(K7PartApply)
using K7PartApplyFlags = K7Flags<K7PartApply>;

/// Whether the assignments a part's document carries replace the patch's
/// assignments of that part.
enum class K7PartAssignments { Keep, Replace };

/// Which parameters a written document lists: those that differ from their
/// default or are modulated (text and data parameters when they hold
/// something), or every one.
enum class K7SavedValues { Changed, All };

class K7PartDocuments
{
public:
    /// What applying a document to an existing part covers: defaults first,
    /// then the document (whole state), or only the document's parameter
    /// elements (and the id when asked).
    enum class Scope { WholeState, ParametersOnly };

    /// Nesting deeper than this is refused when reading documents.
    static constexpr int MaxNesting = 64;

    /// Parts belong to `patch`: it is their modules' parent, takes their
    /// parameter values (K7Patch::setPartParameter) and gives them its
    /// patch state.
    explicit K7PartDocuments(K7Patch& patch);

    /// The root of a "K7Part" document; null for anything else.
    static std::unique_ptr<K7XmlNode> parse(const char* xml, int length);

    /// A new part from a parsed document: the module by its Type, its values,
    /// the document applied as a whole state with `apply` (its assignments
    /// go into the patch's draft as `assignments` says), the module prepared
    /// and given the patch state. Null when the type creates nothing.
    K7PartRecord* createPart(const K7XmlNode& root, K7PartApplyFlags apply, K7PartAssignments assignments);
    /// Parses and applies a document to a part of the same type (as a whole
    /// state, its assignments go into the patch's draft beside the ones
    /// there); false, with nothing changed, for a text that is not a "K7Part"
    /// document or names another type.
    bool applyText(K7PartRecord& record, const char* xml, int length, Scope scope, K7PartApplyFlags apply);

    /// The part as a document, kept until the next call; `length` (may be
    /// null) takes its size.
    const char* write(const K7PartRecord& record, K7SavedValues values, int* length);
    /// Adds the record's parameters and then its assignments to `element`.
    void describe(const K7PartRecord& record, K7XmlNode& element, K7SavedValues values) const;
    /// Applies one parameter element to the record: found by identifier,
    /// searching from the index after `lastIndex` (which it updates); false
    /// for an unknown identifier or a value the module refuses.
    bool readParameter(K7PartRecord& record, const K7XmlNode& element, int& lastIndex);

    /// Replaces the part's display name with a copy (null clears it).
    static void setName(K7PartRecord& record, const char* name);

private:
    void apply(K7PartRecord& record, const K7XmlNode& root, Scope scope, K7PartApplyFlags apply,
               K7PartAssignments assignments);
    /// The values array for the module's automatable parameters (read from
    /// the module) and the mute/solo pair (from the record's flags).
    static void fillValues(K7PartRecord& record);

    K7Patch& m_patch;
    std::string m_written;
};
