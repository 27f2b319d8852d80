/*
 * One ordered table pairs context names with the struct members that supply their objects. The
 * name list and the publishing loop both read it, so they cannot drift apart.
 */
#include "gui/MainWindowRootContext.h"

#include <QQmlContext>

namespace mainwindow {
namespace {

struct Entry
{
    // Kept as a plain pointer, so it must point to text that outlives the table, such as a
    // literal.
    const char* name;
    /// Null for the names the view sets itself.
    QObject* MainWindowRootObjects::*object;
};

// A new object needs a field in MainWindowRootObjects and a row here; row order is publishing
// order.
const Entry kEntries[] = {
    {"QelView", nullptr},
    {"GUI", nullptr},
    {"VEXA", &MainWindowRootObjects::vexa},
    {"guiMidiSender", &MainWindowRootObjects::guiMidiSender},
    {"pianoRollMidiSender", &MainWindowRootObjects::pianoRollMidiSender},
    {"browserModel", &MainWindowRootObjects::browserModel},
    {"fxBrowserModel", &MainWindowRootObjects::fxBrowserModel},
    {"sessionController", &MainWindowRootObjects::sessionController},
    {"instrumentManager", &MainWindowRootObjects::instrumentManager},
    {"effectsController", &MainWindowRootObjects::effectsController},
    {"shortcutController", &MainWindowRootObjects::shortcutController},
    {"selectAllAction", &MainWindowRootObjects::selectAllAction},
    {"tripletAction", &MainWindowRootObjects::tripletAction},
    {"showMixerChannelsAction", &MainWindowRootObjects::showMixerChannelsAction},
    {kKeyboardControllerContextName, &MainWindowRootObjects::keyboardController},
};

} // namespace

const QStringList& rootContextNames()
{
    // Built on the first call; later calls return the same list.
    static const QStringList names = [] {
        QStringList list;
        for (const Entry& entry : kEntries)
            list << QString::fromLatin1(entry.name);
        return list;
    }();
    return names;
}

void publishRootContext(QQmlContext* context, const MainWindowRootObjects& objects)
{
    // A null member pointer skips the row, while a null object is still published as null.
    for (const Entry& entry : kEntries)
        if (entry.object)
            context->setContextProperty(QString::fromLatin1(entry.name), objects.*entry.object);
}

} // namespace mainwindow
