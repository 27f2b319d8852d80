#pragma once
// The names the main scene sees in its root context: the contract between
// the program and its QML content, set here and nowhere else, in this
// order: "QelView" and "GUI" (the view's constructor sets them), then the
// objects below. A name whose object the program does not have yet is set
// to null, so the content reads null rather than meeting an unknown name.
//
// GUI thread only.

#include <QStringList>

class QObject;
class QQmlContext;

struct MainWindowRootObjects
{
    QObject* vexa = nullptr;
    QObject* guiMidiSender = nullptr;
    QObject* pianoRollMidiSender = nullptr;
    QObject* browserModel = nullptr;
    QObject* fxBrowserModel = nullptr;
    QObject* sessionController = nullptr;
    QObject* instrumentManager = nullptr;
    QObject* effectsController = nullptr;
    QObject* shortcutController = nullptr;
    QObject* selectAllAction = nullptr;
    QObject* tripletAction = nullptr;
    QObject* showMixerChannelsAction = nullptr;
    QObject* keyboardController = nullptr;
};

namespace mainwindow {

/// The keyboard controller's name; the window replaces the object when the
/// user picks another controller.
constexpr const char* kKeyboardControllerContextName = "keyboardController";

/// Every root-context name of the main scene, in order.
const QStringList& rootContextNames();

/// Sets the names after "QelView" and "GUI" on `context`, in order.
void publishRootContext(QQmlContext* context, const MainWindowRootObjects& objects);

} // namespace mainwindow
