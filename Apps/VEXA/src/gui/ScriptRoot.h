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
//   about devices and clips, which it forwards to the window.
//
// GUI thread only (the state map's owner thread): the nesting records of
// setPropertyFromProxy are not locked.

#include "qelBase/Refcounted.h"

#include <QColor>
#include <QMap>
#include <QObject>
#include <QString>
#include <QUrl>

#include <memory>
#include <string>

class QObjProperty;
class QUndoStack;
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
    };

    /// Holds a reference on `map`. `window` (not owned) may be null: the
    /// questions then answer empty and nothing is created.
    ScriptRoot(StateMap* map, Window* window, QObject* parent);
    ~ScriptRoot() override;

    /// Emits undoManagerChanged when `stack` differs from the stored one.
    void setUndoManager(QUndoStack* stack);
    QUndoStack* undoManager() const { return m_undoManager; }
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

private:
    QObject* undoManagerObject() const;

    qel::refptr<StateMap> m_map;
    Window* const m_window;
    /// Parent of every cached handle; destroying it deletes them all.
    std::unique_ptr<QObject> m_handleOwner;
    QMap<QString, QObjProperty*> m_handles;
    QUrl m_skinRoot;
    QUndoStack* m_undoManager = nullptr;
    qelVfsDeclarativeNetworkAccessManagerFactory* m_networkAccessManagerFactory = nullptr;
};
