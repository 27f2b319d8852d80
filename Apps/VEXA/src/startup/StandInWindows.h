#pragma once
// The splash until its QML scene exists (a plain widget with the operation
// start-up calls), and the questions start-up asks before any window.

#include <QString>
#include <QWidget>

class QLabel;
class QProgressBar;

/// The splash: a text and a progress bar. Deletes itself when closed.
class StandInSplash : public QWidget
{
    Q_OBJECT
public:
    StandInSplash();
    /// Shows `progress` (limited to 0..1) and `message`, logs the message
    /// and lets the screen repaint.
    void setProgress(float progress, const QString& message);

private:
    QLabel* m_message;
    QProgressBar* m_bar;
};

/// Modal questions of start-up. A box on a screen nobody sees ("offscreen",
/// "minimal") would wait forever, so there the text is only logged; it is
/// logged everywhere.
namespace StartupDialogs {
void critical(const QString& title, const QString& text);
}
