#pragma once
// The desktop's settings panels, opened by name from screen content.
//
// A name is outside input, so only the names of a fixed table are opened,
// each mapped to a program and an argument list of our own (started
// detached, never through a shell). "" and "Control Panel" open the
// settings window itself, "Sound" its sound panel, and so on. Anything else
// is logged and not opened; so is a table entry whose program is not
// installed.
//
// The launcher that starts programs can be replaced: tests select a fake
// that records what would have run. Called on the GUI thread.

#include <QString>
#include <QStringList>

namespace platform {

/// A program and its arguments.
struct AppletCommand
{
    QString program;
    QStringList arguments;
};

enum class AppletResult {
    Launched,
    NotAllowed,   ///< the name is not in the table
    NotInstalled, ///< the table's program is not on this machine
    Failed,       ///< the program could not be started
};

class AppletLauncher
{
public:
    virtual ~AppletLauncher();
    /// Whether `program` can be run here.
    virtual bool isInstalled(const QString& program) const = 0;
    /// Starts `command` detached; false when it could not be started.
    virtual bool startDetached(const AppletCommand& command) = 0;
};

/// The command the table maps `appletName` to; false when it has none.
/// Names are compared exactly.
bool appletCommand(const QString& appletName, AppletCommand* command);

/// Opens the panel `appletName` through the selected launcher.
AppletResult launchSystemApplet(const QString& appletName);

/// The launcher selected with setAppletLauncher, else the desktop one
/// (PATH look-up, QProcess::startDetached).
AppletLauncher& appletLauncher();
/// Selects `launcher` (not owned); null goes back to the desktop one.
void setAppletLauncher(AppletLauncher* launcher);

} // namespace platform
