#pragma once
// The questions the session controller asks the user, behind one seam: the
// program answers them with modal widgets, tests with scripted answers (and
// no nested event loop).
//
// GUI thread only.

#include <QString>
#include <QStringList>

class SessionDialogs
{
public:
    /// Answers of the three-button warning, by button.
    enum Answer : int {
        FirstButton = 1,  ///< the default button ("Save")
        SecondButton = 0, ///< "Don't Save"
        ThirdButton = -1, ///< the escape button ("Cancel"), also a closed box
    };

    virtual ~SessionDialogs() = default;
    /// A file to open below `folder`; empty when cancelled.
    virtual QString openFileName(const QString& folder, const QString& filter) = 0;
    /// A file name to save to; empty when cancelled. `includeAudioFiles`
    /// keeps its value unless the dialog offers that choice; null (a file
    /// that is no session) offers none.
    virtual QString saveFileName(const QString& title, const QString& folder, const QString& filter,
                                 bool* includeAudioFiles) = 0;
    /// A warning box with up to three buttons (an empty text gives none).
    virtual Answer warning(const QString& title, const QString& text, const QString& first,
                           const QString& second, const QString& third) = 0;
    /// A warning with an OK button only.
    virtual void message(const QString& title, const QString& text) = 0;
    /// Brings the main window to the front.
    virtual void activateMainWindow() = 0;
};

/// What the session controller asks of the application client, its parent.
class ClientSessionRole
{
public:
    virtual ~ClientSessionRole() = default;
    /// The instrument a new (or unreadable) session starts with.
    virtual void createDefaultInstrument() = 0;
    /// The DSP types instruments name that no plug-in made (a restored
    /// session cannot play without them).
    virtual QStringList dspTypesWithoutPlugin() const { return {}; }
    /// The session's audio files that could not be opened.
    virtual QStringList missingAudioFiles() const { return {}; }
};
