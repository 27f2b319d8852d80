#pragma once
// The program's one top-level window. It is also the state node "GUI" under
// the client ("/Client/GUI"), listed there so that its kept states travel
// with sessions, with the child "Scripted" for the states the QML content
// makes and the child "ShortcutController".
//
// It owns the service object ScriptRoot ("VEXA" to QML), the QML view that
// shows the content's main scene (loadUI), the menu bar with its keyboard
// shortcuts (every entry made through the shortcut controller, so that the
// current shortcut group enables it), the Open Recent list, the title that
// follows the session, and the switch of the active keyboard controller.
//
// States of its node (observed: this window reacts; kept: saved with a
// session and restored from it):
//   ViewSpace (integer, 1, observed), PianoRollToolMode (integer, 1,
//   observed, kept), CurrentFocusArea (string, observed, kept),
//   ShowModalApplicationOverlay, ShowHomeDialog (observed),
//   ShowSoundCloudLoginDialog, ShowAboutDialog (two-states "No"/"Yes",
//   off), OnscreenKeyboardOctave (integer -2..3, 0), ViewMode ("Default",
//   "SongArranger", "PianoRoll"), TopAreaMaskEnabled ("No"/"Yes"), FromGUI
//   (off), AutomaticGapsClosing (on), AutomaticDrumPadMapping (on) (all three
//   "Off"/"On", observed, kept), SensetiveMouseOperation ("Off"/"On").
// ViewSpace selects the main screen: 0 Choose, 1 Shape, 2 Play, 3 Edit,
// 4 Share.
//
// Undo: the window registers the conductor's tempo and signature, the
// arranger's edit-clip request and selected clip, and "/Host/TestProperty"
// with the undo manager.
//
// With a metered state map (a run started with "-m") the window also opens
// the pipe debug window, a window of its own that lives as long as it.
//
// Modal questions go through the dialogs the application hands over
// (SessionDialogs), so tests answer them. Parts of the window that the
// program does not have yet stay null; their root-context names are null
// and their slots do nothing.
//
// The update check (the node "/Client/AutoUpdate") is the window's: made
// with it, its QObject child, driven by the Help menu's two update entries
// and by the quiet check the application asks for at the end of its start.
// A check the user asks for shows the home page, which says what it found.
//
// The Help menu's guides are pages of the skin ("Help/"), shown in a help
// window of their own; About shows the program's version.
//
// The patch browsers are its child nodes "Browser" (instrument patches) and
// "FxBrowser" (effect patches); their models are the scene's "browserModel"
// and "fxBrowserModel". Pop-ups: openDialogAtItem and openSimpleDialog
// float a QelDeclarativeDialog over the view, openComboBoxMenu a
// QelDeclarativeComboBoxMenu, during which only Wildcard shortcuts work.
//
// GUI thread only: slots, observer callbacks and timers.

#include "StateMap/StateNode.h"
#include "gui/ScriptRoot.h"

#include <QMainWindow>
#include <QString>
#include <QUrl>

#include <array>
#include <map>
#include <memory>

class BrowserController;
class EffectsController;
class InstrumentManager;
class KeyboardControllerSwitch;
class MIDIKeyboardController;
class PianoRollMidiSender;
class PipeDebugWindow;
class QAction;
class QCloseEvent;
class QMenu;
class QQuickItem;
class QResizeEvent;
class QListWidget;
class SessionController;
class SessionDialogs;
class SessionFileManager;
class ShortcutController;
class SongArrangerController;
class UndoManager;
class VEXADeclarativeView;
class WritableLocations;
class qelHost;
class qelVfs;
class qelAutoUpdater;
class qelVfsDeclarativeNetworkAccessManagerFactory;

/// What the main window works with. Every member may be null: what needs a
/// missing one is skipped.
struct MainWindowServices
{
    qelHost* host = nullptr;
    qelVfs* vfs = nullptr;
    UndoManager* undoManager = nullptr;
    SongArrangerController* arrangerController = nullptr;
    /// The client's keyboard controllers (not owned; outlives the window).
    const std::map<QString, qel::refptr<MIDIKeyboardController>>* keyboardControllers = nullptr;
    SessionController* sessionController = nullptr;
    InstrumentManager* instrumentManager = nullptr;
    EffectsController* effectsController = nullptr;
    SessionFileManager* sessionFileManager = nullptr;
    /// The modal questions (not owned; outlive the window).
    SessionDialogs* dialogs = nullptr;
    /// Where the content's save dialogs approve files (not owned).
    WritableLocations* writableLocations = nullptr;
};

class VEXAGUI : public QMainWindow, public StateNode, public ScriptRoot::Window
{
    Q_OBJECT

public:
    /// The skin folder of the content; the main scene is its "Main.qml".
    static constexpr const char* kSkinRoot = "file:///vfs:/UI/AppSkin";

    /// The node "GUI" under `clientNode` on `map`. Builds the states, the
    /// menus and the main scene; does not show the window.
    VEXAGUI(StateNode* clientNode, StateMap* map, const MainWindowServices& services, QWidget* parent = nullptr);
    ~VEXAGUI() override;

    VEXADeclarativeView* view() const { return m_view; }
    ScriptRoot* scriptRoot() const { return m_scriptRoot; }
    ShortcutController* shortcutController() const;
    /// The node of the content's states ("/Client/GUI/Scripted").
    StateNode* scriptedNode() const { return m_scripted.get(); }
    /// The Open Recent submenu.
    QMenu* recentMenu() const { return m_recentMenu; }
    /// A menu entry by its untranslated text ("Duplicate Clip"), or null.
    QAction* menuAction(const QString& text) const;
    /// The update check; made with the window.
    qelAutoUpdater* updater() const { return m_updater; }
    /// The patch browsers ("Browser", "FxBrowser").
    BrowserController* browser() const { return m_browser.get(); }
    BrowserController* fxBrowser() const { return m_fxBrowser.get(); }
    /// The pipe debug window; null unless the state map is metered.
    PipeDebugWindow* pipeDebugWindow() const { return m_pipeWindow.get(); }
    /// The QML's note senders: "guiMidiSender" (through the MIDI
    /// processors) and "pianoRollMidiSender" (past them).
    PianoRollMidiSender* guiMidiSender() const { return m_guiMidiSender.get(); }
    PianoRollMidiSender* pianoRollMidiSender() const { return m_pianoRollMidiSender.get(); }

    // -- ScriptRoot::Window --------------------------------------------------------

    void addScriptedState(const std::string& name, const State& initial, bool overwrite, bool persistent) override;
    SongArrangerController* songArrangerController() const override;
    SessionDialogs* dialogs() const override { return m_services.dialogs; }
    QQuickWidget* quickView() const override;
    qel::INode* windowNode() override { return this; }
    WritableLocations* writableLocations() const override { return m_services.writableLocations; }

    // -- Property::Observer ------------------------------------------------------------

    void stateChanged(Property* property) override;

signals:
    /// First thing of a close; receivers may ignore the event to keep the
    /// window open.
    void isAboutToClose(QCloseEvent* event);
    void guiResized(QResizeEvent* event);

public slots:
    /// Shows and raises the window.
    void show();
    virtual void openComboBoxMenu(QQuickItem* pressedItem);
    virtual void openSimpleDialog(QUrl url, bool isModal);
    virtual void openDialogAtItem(QQuickItem* pressedItem, QUrl url, bool isModal);
    /// (Re)builds the main view from the skin's "Main.qml". Also callable
    /// from the scene itself: the old view goes once the call has returned.
    void loadUI();
    void showGlobalUndoStack(bool show);
    QString getIdentifiedDeviceProperty(QString deviceName, QString classPropertyName,
                                        bool checkForAudioDevice) override;
    QString getScriptedDeviceProperty(QString deviceName, QString classPropertyName) override;
    QString personalitiesPath() override;
    void checkForUpdates(bool bQuiet);
    void checkForUpdates();
    void resetIgnoredUpdates();
    void openBasicsGuide();
    void openUserGuide();
    void openOnlineSupportPage();
    /// The sending action's data is the recent entry's index.
    void openRecent();
    void openHomeDialogOnStartUp();
    void onSessionFileNameChanged(QString fileName);
    void onSessionBecameClean(bool clean);
    void changeViewMode();
    void autoDrumPadMappingToggle();
    void autoDrumPadMappingActionChanged();
    void duplicateClip();
    /// PianoRollToolMode := the sending action's data (1, 2 or 4).
    void pianoRollSelectTool();
    void pianoRollToggleQuantize();
    void pianoRollToggleLengthQuantize();
    void toggleInputLengthQuantize();
    void stopAllNotes();
    void resetMidiMapping();
    void disableMenuBar(bool value);
    void pianoRollDeleteCCData();
    void toggleShowMixerChannels();
    void switchRecordMode();
    void openShapeTab();
    /// Fills Open Recent with the session controller's recent files that
    /// still exist.
    Q_INVOKABLE void populateRecentFilesMenu();

protected:
    /// Swallows every tool tip of the application while View > Tooltips is
    /// unchecked.
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    /// The properties the window holds: its own states and the ones it
    /// binds, in the order they are made.
    enum Handle {
        ViewSpace,
        PianoRollToolMode,
        CurrentFocusArea,
        ShowModalApplicationOverlay,
        ShowHomeDialogOnStartUp,
        ShowHomeDialog,
        ShowSoundCloudLoginDialog,
        ShowAboutDialog,
        OnscreenKeyboardOctave,
        ViewMode,
        RecordMode,
        SoundComponent,
        TopAreaMaskEnabled,
        EditClip,
        SelectedClip,
        QuantizeLengths,
        FromGUI,
        AutomaticGapsClosing,
        LockControls,
        LockTransport,
        LockNavigation,
        AutomaticDrumPadMapping,
        AutomaticDrumPadMappingSupported,
        SensetiveMouseOperation,
        UpdateInProgress,
        UpdateAvailable,
        KeyboardControllerNameIsKnown,
        RecentSessions,
        QuantLength,
        DeleteCCData,
        IsTrimming,
        HandleCount
    };
    /// The menu entries the window changes after building them.
    enum Entry {
        OpenRecentEntry,
        ShowMixerChannels,
        AutoDrumPadMapping,
        SelectAll,
        PointerTool,
        PencilTool,
        VelocityTool,
        TripletGrid,
        AlignNoteLengths,
        DeleteCCDataEntry,
        DuplicateClip,
        ResetMidiMapping,
        Tooltips,
        CheckForUpdates,
        ResetIgnoredUpdates,
        EntryCount
    };

    void createStates();
    void buildMenus();
    void addWindowShortcuts();
    /// Enables `action` where File > Open is enabled (also over the home
    /// page).
    void addSessionEntry(QAction* action);
    void centre();
    /// The menu bar in the desktop's colours while the window is black.
    void keepDesktopColoursInMenuBar();
    /// Binds `path` as `handle`, observed or not.
    void bind(Handle handle, const char* path, bool observe);
    /// Drops `handle`, stopping to observe it.
    void unbind(Handle handle);
    Property* handle(Handle handle) const { return m_handles[handle].get(); }
    /// The handle that `property` is, or HandleCount.
    Handle handleOf(const Property* property) const;
    void react(Handle handle, Property* property);
    /// The menu entries take the states they show, once they exist.
    void syncEntries();
    void editClipChanged();
    void homeDialogShown();
    void updateEntriesChanged();
    /// Sets an action trigger (or two-state) at `path` on.
    void trigger(const QString& path);
    QAction* entry(Entry which) const { return m_entries[which]; }
    bool haveIgnoredUpdates() const;
    /// The update check, made again should it be missing.
    qelAutoUpdater* ensureUpdater();
    /// Shows the home page, where the update check answers.
    void showHomeForUpdates();
    /// Shows the skin's help page `page` ("Tutorial.html") in a help window.
    void openHelpPage(const char* page);

    const MainWindowServices m_services;
    qel::refptr<qelVfs> m_vfs;
    qel::refptr<SongArrangerController> m_arranger;
    qel::refptr<InstrumentManager> m_instrumentManager;
    qel::refptr<EffectsController> m_effectsController;
    qel::refptr<SessionFileManager> m_sessionFileManager;
    ScriptRoot* m_scriptRoot = nullptr;
    std::unique_ptr<StateNode> m_scripted;
    qel::refptr<ShortcutController> m_shortcuts;
    std::unique_ptr<qelVfsDeclarativeNetworkAccessManagerFactory> m_networkAccessManagerFactory;
    VEXADeclarativeView* m_view = nullptr;
    QListWidget* m_undoView = nullptr;
    QMenu* m_recentMenu = nullptr;
    std::array<QAction*, EntryCount> m_entries{};
    std::array<qel::refptr<Property>, HandleCount> m_handles;
    qel::refptr<Property> m_keyboardControllerName;
    std::unique_ptr<KeyboardControllerSwitch> m_keyboardSwitch;
    std::unique_ptr<PipeDebugWindow> m_pipeWindow;
    std::unique_ptr<PianoRollMidiSender> m_guiMidiSender;
    std::unique_ptr<PianoRollMidiSender> m_pianoRollMidiSender;
    /// A QObject child of the window; its node is a child of the client's.
    qelAutoUpdater* m_updater = nullptr;
    StateNode* m_clientNode = nullptr;
    qel::refptr<BrowserController> m_browser;
    qel::refptr<BrowserController> m_fxBrowser;
    bool m_lastShowHomeDialog = false;
};
