#pragma once
// The session controller's questions for the program's tests: every text
// shown is kept; no file is opened; a file to save into is `saveAnswer`
// (none unless the test names one), so an unsaved session is never saved.

#include "Session/SessionDialogs.h"

#include <QStringList>

#include <functional>

namespace apptest {

class SessionTexts : public SessionDialogs
{
public:
    QString openFileName(const QString&, const QString&) override { return QString(); }
    QString saveFileName(const QString&, const QString&, const QString&, bool*) override { return saveAnswer; }
    Answer warning(const QString&, const QString& text, const QString&, const QString&, const QString&) override
    {
        shown << text;
        return SecondButton;
    }
    void message(const QString&, const QString& text) override
    {
        shown << text;
        if (whileShown)
            whileShown();
    }
    void activateMainWindow() override {}

    QStringList shown;
    QString saveAnswer;
    /// Runs while a message shows: what the user can see then.
    std::function<void()> whileShown;
};

} // namespace apptest
