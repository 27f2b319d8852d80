#pragma once
// The one object through which the QML screens reach the program: "VEXA" in
// the main view's root context, and the property of type ScriptRoot that the
// waveform builder and the scene models take.
//
// What it offers:
// - handles (QObjProperty) on state paths, cached by the path string: one
//   handle per string for the whole life of the object, so bindings made at
//   different times share it. Two spellings of one path (a trailing "/")
//   are two strings and get two handles. The cache's own parent object owns
//   every handle and the QML engine never does: the engine could otherwise
//   collect a handle the cache still hands out;
// - the content's own states under "/Client/GUI/Scripted/", made through
//   the main window's "Scripted" node;
// - copies of one handle's value onto another (setPropertyFromProxy), with
//   valueWillChange for every copy that changes a value and one
//   updateFinished when the outermost copy from a proxy ends, however
//   deeply the observers of the target copy again from the same proxy;
// - the undo stack, the skin folder, the three-button warning (through the
//   window's dialogs, so tests answer it), the version and a few questions
//   about devices and clips, which it forwards to the window;
// - the desktop's services (ScriptRootServices.cpp): mouse cursors by name,
//   file dialogs whose answer lands in a state, files and folders (local
//   and "vfs:"), export names, the session's audio sources, links, settings
//   panels, mail, the tutorial window, cookies, removing items and text
//   drags ("Varnel/text").
//
// Everything here is reachable from screen content, so what the content
// names is checked: links open only for http, https and mailto; settings
// panels only from an allow-list; export names stay one file name inside
// the export folder; a file name reaches the writable locations only as the
// answer of a dialog the user saw, never as text the content wrote; mail
// attaches only files of the session's folders.
//
// GUI thread only (the state map's owner thread): the nesting records of
// setPropertyFromProxy are not locked.

#include "qelBase/Refcounted.h"

#include <QColor>
#include <QCursor>
#include <QMap>
#include <QObject>
#include <QString>
#include <QUrl>

#include <memory>
#include <string>

class QObjProperty;
class QQuickItem;
class QQuickWidget;
class UndoManager;
class WritableLocations;
namespace qel {
class INode;
}
class SessionDialogs;
class SongArrangerController;
class State;
class StateMap;
class qelVfsDeclarativeNetworkAccessManagerFactory;

class ScriptRoot : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QObject* undoManager READ undoManagerObject NOTIFY undoManagerChanged)
    Q_PROPERTY(QUrl skinRoot READ skinRoot NOTIFY skinRootChanged)
    Q_PROPERTY(bool mp3Enabled READ mp3Enabled CONSTANT)

public:
    /// Where the scripted states live; a name may add deeper levels.
    static constexpr const char* kScriptedPrefix = "/Client/GUI/Scripted/";

    /// What the service object asks of the main window. The three queries
    /// are the window's slots of the same names.
    class Window
    {
    public:
        virtual ~Window() = default;
        /// Adds `name` below the "Scripted" node, not observed; `overwrite`
        /// makes the initial value win, `persistent` lists it for sessions.
        virtual void addScriptedState(const std::string& name, const State& initial, bool overwrite,
                                      bool persistent) = 0;
        virtual QString getIdentifiedDeviceProperty(QString deviceName, QString classPropertyName,
                                                    bool checkForAudioDevice) = 0;
        virtual QString getScriptedDeviceProperty(QString deviceName, QString classPropertyName) = 0;
        virtual QString personalitiesPath() = 0;
        /// Null while there is none.
        virtual SongArrangerController* songArrangerController() const = 0;
        /// The modal questions; null answers every question as cancelled.
        virtual SessionDialogs* dialogs() const = 0;
        /// The view of the main scene; null without one.
        virtual QQuickWidget* quickView() const { return nullptr; }
        /// The window's own state node; its parent is the client node.
        virtual qel::INode* windowNode() { return nullptr; }
        /// Where controllers may write; a save dialog's answer is approved
        /// there. Null: nothing is approved.
        virtual WritableLocations* writableLocations() const { return nullptr; }
    };

    /// The image files of the named cursors, below the content's skin.
    struct CustomCursor
    {
        const char* name;
        const char* image;
        int hotX;
        int hotY;
    };
    static const CustomCursor kCustomCursors[];
    static const int kCustomCursorCount;
    /// The drag format of the program's own drags.
    static constexpr const char* kDragMimeType = "Varnel/text";

    /// Holds a reference on `map`. `window` (not owned) may be null: the
    /// questions then answer empty and nothing is created.
    ScriptRoot(StateMap* map, Window* window, QObject* parent);
    ~ScriptRoot() override;

    /// Emits undoManagerChanged when `manager` differs from the stored one.
    void setUndoManager(UndoManager* manager);
    UndoManager* undoManager() const { return m_undoManager; }
    /// Stores the URL and emits skinRootChanged every time.
    void setSkinRoot(const QUrl& url);
    QUrl skinRoot() const { return m_skinRoot; }
    /// The factory the pop-up dialogs' engines share (not owned); null until
    /// the main window sets it.
    void setNetworkAccessManagerFactory(qelVfsDeclarativeNetworkAccessManagerFactory* factory)
    {
        m_networkAccessManagerFactory = factory;
    }
    qelVfsDeclarativeNetworkAccessManagerFactory* networkAccessManagerFactory() const
    {
        return m_networkAccessManagerFactory;
    }
    /// The run's map, with a reference for the caller.
    qel::refptr<StateMap> stateMap() const;
    bool mp3Enabled() const { return false; }

    /// The copy behind setPropertyFromProxy; usable without a service object.
    static void copyFromProxy(QObjProperty* propProxy, QObjProperty* prop);

signals:
    void undoManagerChanged();
    void skinRootChanged();

public slots:
    /// The cached handle on `path`; never null.
    QObjProperty* getProperty(QString path);
    void setPropertyFromProxy(QObjProperty* propProxy, QObjProperty* prop);
    /// Creates kScriptedPrefix + `propertyName` with the map's initial state
    /// of `type` (4, 7 or 9). False, with a warning, when the path already
    /// holds a state or the type has no initial state.
    bool createProperty(QString propertyName, bool forceReplace, bool persistent, int type);
    bool isMacOS() { return false; }
    bool isDebug() { return false; }
    QString getVersionString();
    QString getIdentifiedDeviceProperty(QString deviceName, QString classPropertyName, bool checkForAudioDevice);
    QString getScriptedDeviceProperty(QString deviceName, QString classPropertyName);
    QString getCurrentDeviceQmlPath(QString deviceName);
    /// 1 for the first button, 0 for the second, -1 for the third (also
    /// Escape and a closed box).
    int raiseMessageBox3(QString title, QString question, QString btn1, QString btn2, QString btn3);
    int numberOfClipsWithInstrumentId(QString instrumentId);
    /// The command line holds "-showDevTab" exactly.
    bool forceShowDevTab();
    QColor setAlpha(QColor color, float alpha);
    QString personalitiesPath();

    // -- Desktop services (ScriptRootServices.cpp) --------------------------------

    /// A standard cursor name (a key of Qt::CursorShape, case-sensitive)
    /// pushes an override cursor, "" pops one; other names do nothing.
    void overrideCursor(QString shape);
    /// "" the arrow, a standard name that shape, else the named custom
    /// cursor (an unknown name is added as the arrow).
    void setItemCursor(QQuickItem* object, QString shape);
    /// Opens a settings panel of the allow-list; other names are logged.
    void launchSystemApplet(QString appletName);
    /// Opens http, https and mailto links with the desktop's handler;
    /// other schemes are logged and not opened.
    void openURL(QString link);
    void openUrlInDefaultBrowser(QUrl url);
    /// Asks for a file name to save to; the answer is approved for writing
    /// and written into the string state `propertyPath`.
    void openSaveFileDialog(QString propertyPath, QString filter, QString folder);
    /// Asks for a file to open; the answer is written into `propertyPath`.
    void setOpenFileName(QString propertyPath, QString filter, QString folder);
    /// Writes `result` into the state the last dialog named and forgets the
    /// path. Not approved for writing: only a dialog's answer is.
    void setFileName(QString result);
    QUrl getPlaceHolder();
    void clearCookies();
    /// Takes the item out of the scene and deletes it later.
    void removeItem(QQuickItem* object);
    /// A move drag of `data` as "Varnel/text" with the item's image.
    void startDrag(QQuickItem* display, QString data);
    QString getTextFromFile(QUrl fileUrl);
    /// A window of its own that deletes itself when closed.
    void showTutorialWindow(QUrl url);
    /// The first "<export folder>/<clipName>_<n>.<fileExt>" that names
    /// nothing, not even a link; the clip name is reduced to one file-name
    /// component. The export folder is the session's "Exported Clips"; a
    /// demo's is "Exported Clips" in the user's songs folder (~/Music/Varnel),
    /// which outlives the demo's copy.
    QString generateExportedClipName(QString clipName, QString fileExt);
    QStringList getQStringListFromFolder(QUrl url);
    bool sendEmail(QString mailtoRequest);
    /// The node "/Client/SessionFileManager/Audio/<sourceId>", or null.
    void* getAudioSource(QString sourceId);

public:
    /// The pending state path of the file dialogs; empty when none.
    QString pendingFileProperty() const { return m_pendingFileProperty; }
    /// The named custom cursor (the arrow when unknown), loaded on first use.
    QCursor customCursor(const QString& name);

private:
    QObject* undoManagerObject() const;
    void loadCustomCursors();
    /// setFileName's write, after `result` was approved or not.
    void writeFileName(const QString& result);
    /// Where Export clip offers its file (see generateExportedClipName);
    /// empty when there is none.
    QString clipExportFolder() const;

    qel::refptr<StateMap> m_map;
    Window* const m_window;
    /// Parent of every cached handle; destroying it deletes them all.
    std::unique_ptr<QObject> m_handleOwner;
    QMap<QString, QObjProperty*> m_handles;
    QUrl m_skinRoot;
    UndoManager* m_undoManager = nullptr;
    qelVfsDeclarativeNetworkAccessManagerFactory* m_networkAccessManagerFactory = nullptr;
    QMap<QString, QCursor> m_customCursors;
    bool m_customCursorsLoaded = false;
    QString m_pendingFileProperty;
};
