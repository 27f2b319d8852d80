#pragma once
// The objects web pages may embed as plug-ins, by class id: a name mapped to
// a function that makes the widget. Only the program's own registrations
// are here (the media player), so a page cannot make an arbitrary class.
//
// GUI thread only.

#include <QString>
#include <QStringList>

#include <functional>

class QWidget;

namespace PluginObjectRegistry {

/// Makes the widget with `parent`; `names` and `values` are the page's
/// parameters, index by index.
using Factory = std::function<QWidget*(QWidget* parent, const QStringList& names, const QStringList& values)>;

/// Registers `factory` under `classId`, replacing an earlier one.
void add(const QString& classId, Factory factory);
/// Null, and logged, when nothing is registered under `classId`.
QWidget* create(const QString& classId, QWidget* parent, const QStringList& names, const QStringList& values);
bool contains(const QString& classId);

} // namespace PluginObjectRegistry
