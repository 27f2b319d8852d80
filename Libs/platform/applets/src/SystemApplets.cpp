/*
 * Turns a panel name into a fixed command line and starts it. launchSystemApplet looks the name up
 * with appletCommand, asks the current launcher whether the program exists, and only then has it
 * started; a step that fails logs a warning and ends with its own result. The launcher comes from
 * one atomic pointer shared by the whole process, and while that is null a desktop launcher made
 * on first use answers.
 */
#include "platform/applets/SystemApplets.h"

#include <QProcess>
#include <QStandardPaths>
#include <QtDebug>

#include <atomic>

namespace platform {

namespace {

/// The desktop's settings program and its panel names.
const char* const kSettingsProgram = "gnome-control-center";

struct Entry
{
    const char* name;
    /// The settings panel; null opens the settings window itself.
    const char* panel;
};

const Entry kTable[] = {
    {"", nullptr},
    {"Control Panel", nullptr},
    {"Sound", "sound"},
    {"Mouse", "mouse"},
    {"Keyboard", "keyboard"},
    {"Display", "display"},
    {"DateTime", "datetime"},
    {"Network", "network"},
};

class DesktopAppletLauncher : public AppletLauncher
{
public:
    bool isInstalled(const QString& program) const override
    {
        return !QStandardPaths::findExecutable(program).isEmpty();
    }
    bool startDetached(const AppletCommand& command) override
    {
        return QProcess::startDetached(command.program, command.arguments);
    }
};

// Borrowed: a selected launcher must stay alive until another one, or null, is stored here.
std::atomic<AppletLauncher*> g_selected{nullptr};

} // namespace

AppletLauncher::~AppletLauncher() = default;

bool appletCommand(const QString& appletName, AppletCommand* command)
{
    for (const Entry& entry : kTable) {
        if (appletName != QLatin1String(entry.name))
            continue;
        command->program = QString::fromLatin1(kSettingsProgram);
        // "Mouse" gives the single argument "mouse"; a null panel gives an empty list, so the
        // program starts with no arguments at all.
        command->arguments = entry.panel ? QStringList{QString::fromLatin1(entry.panel)} : QStringList();
        return true;
    }
    return false;
}

AppletResult launchSystemApplet(const QString& appletName)
{
    AppletCommand command;
    if (!appletCommand(appletName, &command)) {
        qWarning().noquote() << "System applet not available:" << appletName;
        return AppletResult::NotAllowed;
    }
    AppletLauncher& launcher = appletLauncher();
    if (!launcher.isInstalled(command.program)) {
        qWarning().noquote() << "System applet" << appletName << "needs" << command.program
                             << "which is not installed";
        return AppletResult::NotInstalled;
    }
    if (!launcher.startDetached(command)) {
        qWarning().noquote() << "System applet" << appletName << "could not be started";
        return AppletResult::Failed;
    }
    return AppletResult::Launched;
}

AppletLauncher& appletLauncher()
{
    // The acquire pairs with the release in setAppletLauncher, so a thread that sees the pointer
    // also sees the launcher behind it fully built.
    if (AppletLauncher* selected = g_selected.load(std::memory_order_acquire))
        return *selected;
    static DesktopAppletLauncher desktop;
    return desktop;
}

void setAppletLauncher(AppletLauncher* launcher)
{
    g_selected.store(launcher, std::memory_order_release);
}

} // namespace platform
