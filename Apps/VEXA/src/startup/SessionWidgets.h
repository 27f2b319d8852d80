#pragma once
// The session controller's and the bounce controller's questions as modal
// widgets. The session's: file dialogs (the
// non-native save dialog with its "Include Audio Files" check box when
// AUT_VN_NOT_USE_NATIVE_FILEDIALOGS is set), the three-button warning over
// the main window, and an OK box. On a screen nobody sees ("offscreen",
// "minimal") a modal box would wait forever: there the questions are
// logged and answered as cancelled. The bounce's: Qt's save-file and
// folder dialogs without a parent window, cancelled where nobody watches,
// and a warning box for an export that failed. After each, the keys go
// back to the main window.
//
// GUI thread only.

#include "Bouncing/BouncePresenter.h"
#include "Session/SessionDialogs.h"

#include <QPointer>
#include <QWidget>

class SessionWidgets : public SessionDialogs
{
public:
    /// The window the warnings sit over and activateMainWindow raises.
    void setMainWindow(QWidget* window) { m_window = window; }

    QString openFileName(const QString& folder, const QString& filter) override;
    QString saveFileName(const QString& title, const QString& folder, const QString& filter,
                         bool* includeAudioFiles) override;
    Answer warning(const QString& title, const QString& text, const QString& first, const QString& second,
                   const QString& third) override;
    void message(const QString& title, const QString& text) override;
    void activateMainWindow() override;

private:
    QPointer<QWidget> m_window;
};

class BounceWidgets : public BouncePresenter
{
public:
    /// The window the keys go back to once a dialog or a box closes: the
    /// dialogs have no parent window, and without a window manager nothing
    /// else gives the keys back.
    void setMainWindow(QWidget* window) { m_window = window; }

    QString askOutputFile(const QString& caption, const QString& startPath, const QString& filter) override;
    QString askOutputDirectory(const QString& caption, const QString& startDir) override;
    /// A warning box, logged as well.
    void tell(const QString& message) override;

private:
    QPointer<QWidget> m_window;
};
