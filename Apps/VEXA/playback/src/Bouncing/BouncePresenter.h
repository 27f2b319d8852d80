#pragma once
// The dialogs of bouncing and export, as questions the bounce controller
// asks. The program answers them with Qt's modal file dialogs (no parent
// window); tests answer them directly. Each answer is empty when the user
// cancels. GUI thread.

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
};
