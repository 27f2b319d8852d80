#pragma once
// The mark of a QML engine that runs QML from outside the program's content
// (a controller personality), and the one check the program's own QML types
// make before they reach files, the network or the user's accounts.
//
// Why a mark on the engine and a check in the types: such QML may still
// make any registered type from an inline document (Qt.createQmlObject, a
// Component written in a string): the engine compiles that text without
// asking for an address, so only the object itself can tell where it was
// made. The engine that confines sets the mark once, before it makes
// anything; QML cannot reach the engine object to clear it.
//
// GUI thread (the engine's).

class QObject;
class QQmlEngine;

namespace qel {

/// Marks `engine` as one that runs QML from outside the program's content.
void markConfinedQml(QQmlEngine* engine);

/// Whether `object` was made by QML in a marked engine (false for an
/// object made from C++ or by the program's own QML).
bool madeByConfinedQml(const QObject* object);

/// For a type QML from outside may not use: true when `object` was made
/// there. The first time for an object it is told in a QML warning naming
/// the type, and the object is deleted at the next turn of the event loop;
/// until then the caller does nothing that reaches outside.
bool refuseConfinedQml(QObject* object);

} // namespace qel
