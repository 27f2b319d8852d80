#pragma once
// The dialogs of bouncing and export, as questions the bounce controller
// asks, and the failures it tells. The program answers them with Qt's modal
// dialogs (no parent window); tests answer them directly. Each answer is
// empty when the user cancels. GUI thread.

#include <QString>

class BouncePresenter
{
public:
    virtual ~BouncePresenter();

    /// The save-file dialog: the file to bounce into, starting at
    /// `startPath`, offering the files of `filter` ("*.wav").
    virtual QString askOutputFile(const QString& caption, const QString& startPath, const QString& filter) = 0;
    /// The existing-directory dialog (folders only), starting at `startDir`.
    virtual QString askOutputDirectory(const QString& caption, const QString& startDir) = 0;
    /// A failure the user must hear of (the export that did not happen and
    /// why). The base only logs it.
    virtual void tell(const QString& message);
};
