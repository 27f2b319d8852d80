#pragma once
// The session controller's questions for the program's tests: every text
// shown is kept; no file is asked for; an unsaved session is never saved.

#include "Session/SessionDialogs.h"

#include <QStringList>

namespace apptest {

class SessionTexts : public SessionDialogs
{
public:
    QString openFileName(const QString&, const QString&) override { return QString(); }
    QString saveFileName(const QString&, const QString&, const QString&, bool*) override { return QString(); }
    Answer warning(const QString&, const QString& text, const QString&, const QString&, const QString&) override
    {
        shown << text;
        return SecondButton;
    }
    void message(const QString&, const QString& text) override { shown << text; }
    void activateMainWindow() override {}

    QStringList shown;
};

} // namespace apptest
