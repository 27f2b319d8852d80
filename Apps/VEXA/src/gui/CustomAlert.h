#pragma once
// The program's one three-button warning box: the session's "save changes?"
// question and the content's raiseMessageBox3 both end here.
//
// The box sits over the first top-level main window (none: no parent). The
// first button is the default, the third the escape button; an empty text
// gives no button. The informative text is not shown. A text taller than
// the screen shows its first paragraph, the whole under the box's details.
//
// GUI thread only; warning() blocks in the box's own event loop.

#include <QString>

class CustomAlert
{
public:
    /// Answers, by button.
    enum Answer : int {
        FirstButton = 1,
        SecondButton = 0,
        /// Also Escape and the window's close button.
        ThirdButton = -1,
    };

    static int warning(const QString& title, const QString& text, const QString& informativeText,
                       const QString& button0, const QString& button1, const QString& button2);
};
