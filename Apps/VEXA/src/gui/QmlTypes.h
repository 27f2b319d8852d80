#pragma once
// The QML types of the user interface: everything the content instantiates
// or receives, in the modules "VEXA", "VarnelControl", "Effects" and
// "QelEffects", all at version 1.0 and no other. The content meets the
// program only through these and the root-context names of the main view.
//
// One table (QmlTypes.cpp) lists the registrations in their fixed order, one
// row per type; this is the only place that registers them (a library that
// defines a type does not register it too). After the rows come the five
// enumerations of the controller personalities, as meta-types for queued
// signals, and then the few types the program's own QML files use
// internally, which are not part of what the content may rely on.
// Uncreatable types refuse instantiation with kUncreatableReason.
//
// Once per process, on the GUI thread, before any QML engine exists: the
// first step of the application's start.

namespace qmltypes {

/// What QML reports when a scene instantiates an uncreatable type.
constexpr const char* kUncreatableReason = "Error qmltouch qmlRegisterUncreatableType";

/// How QML may use a row's type.
enum class Kind
{
    /// QML makes instances.
    Creatable,
    /// Known by name (properties, signals, enumerations), never made by QML.
    Uncreatable,
    /// Known to the engine without a name: QML receives such objects only.
    Anonymous,
};

/// One registration of the table.
struct Row
{
    /// Module URI.
    const char* uri;
    /// The QML element name (for an anonymous row, the class's name).
    const char* name;
    Kind kind;
    void (*registerRow)(const char* uri, const char* name);
};

/// The table, in registration order.
const Row* rows(int* count);

} // namespace qmltypes

/// Registers every row of the table in order, then the enumerations. Safe to
/// call more than once (a test process does): later calls do nothing.
void registerQmlTypes();
