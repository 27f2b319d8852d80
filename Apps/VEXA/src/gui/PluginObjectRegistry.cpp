/*
 * Maps class ids to factories that build widgets. Entries must be added before create asks for
 * them; an unknown id gives a warning and null.
 */
#include "gui/PluginObjectRegistry.h"

#include <QHash>
#include <QtDebug>

namespace PluginObjectRegistry {

namespace {
QHash<QString, Factory>& factories()
{
    // Built on first use, so even a static initialiser elsewhere can add to it.
    static QHash<QString, Factory> table;
    return table;
}
} // namespace

void add(const QString& classId, Factory factory)
{
    // A second add under the same id replaces the first.
    factories().insert(classId, std::move(factory));
}

bool contains(const QString& classId)
{
    return factories().contains(classId);
}

QWidget* create(const QString& classId, QWidget* parent, const QStringList& names, const QStringList& values)
{
    const auto found = factories().constFind(classId);
    if (found == factories().constEnd()) {
        qWarning().noquote() << "Web page: no plug-in object of class" << classId;
        return nullptr;
    }
    return found.value()(parent, names, values);
}

} // namespace PluginObjectRegistry
