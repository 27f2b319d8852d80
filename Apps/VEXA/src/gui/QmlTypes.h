#pragma once
// The QML types of the user interface: everything the content instantiates
// or receives, in the modules "VEXA", "VarnelControl", "Effects" and
// "QelEffects", all at version 1.0. The content meets the program only
// through these and the root-context names of the main view.
//
// One table (QmlTypes.cpp) lists the registrations in their fixed order; a
// class that joins the user interface adds its row at its place there.
// Uncreatable types refuse instantiation with kUncreatableReason.
//
// Once per process, on the GUI thread, before any QML engine exists: the
// first step of the application's start.

namespace qmltypes {

/// What QML reports when a scene instantiates an uncreatable type.
constexpr const char* kUncreatableReason = "Error qmltouch qmlRegisterUncreatableType";

/// One registration of the table.
struct Row
{
    /// Module URI; null for a type known to the engine without a name.
    const char* uri;
    /// The QML element name, or a description for a row that registers a
    /// group of names at once.
    const char* name;
    void (*registerRow)(const char* uri, const char* name);
};

/// The table, in registration order.
const Row* rows(int* count);

} // namespace qmltypes

/// Registers every row of the table in order. Safe to call more than once
/// (a test process does): later calls do nothing.
void registerQmlTypes();
