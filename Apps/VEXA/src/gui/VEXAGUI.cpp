/*
 * Runs the application's main window, which is both a widget and a node of the state tree: it
 * makes or looks up the states the interface works with, hosts the QML scene and keeps the menu
 * entries in step with those states. The bound states sit in one array indexed by Handle, and an
 * observed change travels from stateChanged through handleOf to react. Slots often go the other
 * way, writing a state and leaving the menu to follow. The constructor's order counts: states,
 * then menus, then the objects the scene names, then the scene itself. The destructor takes scenes
 * down before the objects they show.
 */
#include "gui/VEXAGUI.h"

#include "gui/Components/DropZone.h"
#include "gui/BrowserController.h"
#include "gui/KeyboardControllerSwitch.h"
#include "gui/MainWindowRootContext.h"
#include "gui/MainWindowRules.h"
#include "gui/QelDeclarativeDialog.h"
#include "gui/PipeDebugWindow.h"
#include "gui/QelWebView.h"
#include "gui/VEXADeclarativeView.h"

#include "controller/MIDIKeyboardController.h"
#include "controller/ShortcutController.h"

#include "Arranger/SongArrangerController.h"
#include "Effects/EffectsController.h"
#include "Requests/InstrumentManager.h"
#include "Session/SessionController.h"
#include "Session/SessionDialogs.h"
#include "SessionFileManager/SessionFileManager.h"
#include "Support/PropertyValues.h"
#include "Undo/UndoManager.h"

#include "StateMap/MeteredIdleStateMap.h"
#include "StateMap/StateMap.h"
#include "StateMap/StateTranslator/IntegerTranslator.h"
#include "StateMap/StateTranslator/StringListTranslator.h"
#include "StateMap/StateTranslator/StringTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"
#include "qelAutoUpdate/qelAutoUpdater.h"
#include "qelHost/qelHost.h"
#include "gui/Components/PianoRoll/PianoRollMidiSender.h"
#include "qelVfs/qelVfs.h"
#include "qelVfs/qelVfsDeclarativeNetworkAccessManagerFactory.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFileInfo>
#include <QMenu>
#include <QMenuBar>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlError>
#include <QQuickWindow>
#include <QResizeEvent>
#include <QScreen>
#include <QListWidget>
#include <QtDebug>

#include <climits>
#include <memory>

namespace {

/// The maker's support page.
const char* const kSupportPage = "https://www.qelsoundlabs.example/support";
/// The guides of the Help menu, pages of the skin's "Help" folder.
const char* const kBasicsPage = "Tutorial.html";
const char* const kUserGuidePage = "UserGuide.html";

/// Undo follows these states; their changes become the user's undo steps,
/// named in the Edit menu and the undo button's tip where a name is given.
/// Picking a clip is one too, but leaves the session as it was saved.
const struct
{
    const char* path;
    UndoManager::Change change;
    // Only marked for translation in the table; createStates translates it when it registers the
    // path. Left null, the path is registered with an empty name.
    const char* stepName = nullptr;
} kUndoablePaths[] = {
    {"/Host/TestProperty", UndoManager::Change::Edit},
    {"/Client/Conductor/Tempo", UndoManager::Change::Edit, QT_TRANSLATE_NOOP("VEXAGUI", "Change Tempo")},
    {"/Client/Arranger/EditClipProxy", UndoManager::Change::Selection},
    {"/Client/Arranger/SelectedClip", UndoManager::Change::Selection},
    {"/Client/Conductor/Signature", UndoManager::Change::Edit, QT_TRANSLATE_NOOP("VEXAGUI", "Change Time Signature")},
};

// A name that EditClip and SelectedClip can hold without meaning a clip of the user's. As
// SelectedClip it disables duplicating, just as an empty name does; as EditClip it leaves
// QuantLength and DeleteCCData unbound.
const char* const kPreviewClip = "Preview";

// Clip "Bass" with state "Quantize" gives "/Client/Arranger/Clips/Bass/Quantize". An empty clip
// name is not refused: the path then has a double slash, as in "Clips//IsTrimming", and
// editClipChanged does ask for that one.
QString clipStatePath(const QString& clip, const char* state)
{
    // The two-argument arg() fills both markers in one pass, so a clip name that itself contains
    // "%2" stays as it is. Two chained calls would replace it.
    return QStringLiteral("/Client/Arranger/Clips/%1/%2").arg(clip, QLatin1String(state));
}

// Takes the starting value and the default apart: AutomaticGapsClosing, made with (true, false),
// starts on although its default is off.
State twoState(bool on, bool defaultOn, const char* off, const char* onLabel)
{
    return TwoStateTranslator::createInitialState(on, defaultOn, off, onLabel);
}

} // namespace

VEXAGUI::VEXAGUI(StateNode* clientNode, StateMap* map, const MainWindowServices& services, QWidget* parent)
    : QMainWindow(parent), StateNode(clientNode, "GUI", map, true), m_services(services), m_vfs(services.vfs),
      m_arranger(services.arrangerController), m_instrumentManager(services.instrumentManager),
      m_effectsController(services.effectsController), m_sessionFileManager(services.sessionFileManager),
      m_clientNode(clientNode)
{
    m_scriptRoot = new ScriptRoot(map, this, this);
    // The parent of the states that addScriptedState makes. It exists before createStates, which
    // looks up SoundComponent on a path below it.
    m_scripted = std::make_unique<StateNode>(this, "Scripted", map, true);
    m_scriptRoot->setUndoManager(m_services.undoManager);
    m_shortcuts = new ShortcutController(this, QStringLiteral("ShortcutController"), map);
    // The window is the program's own for the whole run: a session written
    // without it (or by a program without a window) leaves it in place.
    setFixed(true);
    m_scripted->setFixed(true);
    m_shortcuts->setFixed(true);
    // Before the states: the window binds two of the check's.
    ensureUpdater();
    createStates();

    buildMenus();
    // Binding a state can report its value at once, and during createStates there were no menu
    // entries yet to take it. This replays those values now that buildMenus has run.
    syncEntries();
    setMinimumSize(1024, 600);
    // The first size takes three quarters of the screen's free area, at
    // least 1024x800, and fits that area (a 1024x640 laptop's too: the home
    // page's buttons would lie below its edge), never below the minimum.
    QSize first(1024, 800);
    if (const QScreen* shown = screen()) {
        const QSize room = shown->availableGeometry().size();
        // A free area of 1920x1080 gives three quarters as 1440x810, which is larger than 1024x800
        // and fits. With 1280x720 the three quarters are 960x540, expandedTo returns 1024x800 and
        // boundedTo cuts that to 1024x720.
        first = first.expandedTo(room * 3 / 4).boundedTo(room);
    }
    resize(first.expandedTo(minimumSize()));
    centre();
    QPalette black = palette();
    // loadUI takes this colour as the clear colour of the scene, so it has to be set before the
    // first load.
    black.setColor(QPalette::Window, Qt::black);
    setPalette(black);
    keepDesktopColoursInMenuBar();
    // A QML engine does not own its network access manager factory, so the window keeps it, and it
    // must outlive every view whose engine was given it.
    m_networkAccessManagerFactory = std::make_unique<qelVfsDeclarativeNetworkAccessManagerFactory>(m_vfs.get());
    m_scriptRoot->setNetworkAccessManagerFactory(m_networkAccessManagerFactory.get());
    // A file the user dropped on a drop zone is one the user picked: it may
    // be imported.
    if (SessionFileManager* files = m_sessionFileManager.get())
        QmlDropZone::setDroppedFileObserver([files](const QString& path) { files->permitImport(path); });
    m_keyboardControllerName = map->getProperty("/Client/KeyboardControllerName");
    // Made before loadUI, which publishes its controller to the scene. The name itself is observed
    // only after loadUI, so its first report finds a view and can hand that view's root context to
    // switchTo.
    m_keyboardSwitch =
        std::make_unique<KeyboardControllerSwitch>(m_services.keyboardControllers, m_keyboardControllerName.get());
    qelDeviceCallback* midiInput = m_services.host;
    m_guiMidiSender = std::make_unique<PianoRollMidiSender>(midiInput, true);
    m_pianoRollMidiSender = std::make_unique<PianoRollMidiSender>(midiInput, false);
    m_browser = new BrowserController(this, QStringLiteral("Browser"), map, m_vfs.get(),
                                      QStringLiteral("vfs:/Instrument/Patches/"));
    m_fxBrowser = new BrowserController(this, QStringLiteral("FxBrowser"), map, m_vfs.get(),
                                        QStringLiteral("vfs:/Effects/Patches/"));
    m_browser->setFixed(true);
    m_fxBrowser->setFixed(true);
    // Whatever the scene reaches by name has to exist by now: loadUI copies plain pointers, and a
    // browser or MIDI sender made later would be null in the scene.
    loadUI();

    if (SessionController* session = m_services.sessionController) {
        connect(session, &SessionController::sessionFileNameChanged, this, &VEXAGUI::onSessionFileNameChanged);
        connect(session, &SessionController::sessionBecameClean, this, &VEXAGUI::onSessionBecameClean);
        connect(this, &VEXAGUI::isAboutToClose, session, &SessionController::onAppIsAboutToClose);
        // A close that first stopped an import.
        connect(session, &SessionController::closeWanted, this, [this] { close(); });
    }

    // An observer added to a property that holds a value hears it at once.
    m_keyboardControllerName->addObserver(this);
    // If the list already holds a value, observing it queues the first filling of the recent files
    // menu.
    bind(RecentSessions, "/Client/Session/RecentSessions", true);

    addWindowShortcuts();
    // Installed on the application, so eventFilter sees the tool-tip events of other widgets too,
    // not just those sent to the window.
    qApp->installEventFilter(this);

    // Only a metered map has a meter to show. With a plain StateMap the cast gives null and no
    // debug window is made.
    if (auto* metered = dynamic_cast<MeteredIdleStateMap*>(map)) {
        m_pipeWindow = std::make_unique<PipeDebugWindow>(metered->meter(), nullptr, map);
        m_pipeWindow->show();
    }
}

// Deletes by hand what the window holds, because the clean-up of child objects by QObject would
// run only after the members of this class are gone. First it cuts the ways back into the window
// (event filter, drop observer, keyboard name), then come the scenes, then what they show, and
// near the end the handles.
VEXAGUI::~VEXAGUI()
{
    qApp->removeEventFilter(this);
    // The installed function holds a bare pointer to the session file manager, so an empty one
    // replaces it before that reference is let go.
    QmlDropZone::setDroppedFileObserver({});
    m_pipeWindow.reset();
    m_keyboardControllerName->removeObserver(this);
    m_scripted.reset();
    // Views a new load replaced may still wait for the event loop; every
    // scene goes before the objects it shows.
    for (VEXADeclarativeView* view : findChildren<VEXADeclarativeView*>(QString(), Qt::FindDirectChildrenOnly))
        delete view;
    // The current view is the central widget and so a direct child; the loop above has already
    // deleted it.
    m_view = nullptr;
    delete m_scriptRoot;
    m_scriptRoot = nullptr;
    m_networkAccessManagerFactory.reset();
    // This list was made without a parent, so nothing else would delete it.
    delete m_undoView;
    m_undoView = nullptr;
    // The controller goes before this node, which is its parent.
    m_shortcuts = nullptr;
    m_keyboardSwitch.reset();
    m_keyboardControllerName = nullptr;
    m_sessionFileManager = nullptr;
    m_effectsController = nullptr;
    m_instrumentManager = nullptr;
    m_vfs = nullptr;
    // Takes the window off each property while this object can still be called. Merely dropping
    // the references would leave it registered as an observer.
    for (int i = HandleCount - 1; i >= 0; --i)
        unbind(Handle(i));
    // Goes after the unbinding, since two of the handles refer to the update check's states.
    delete m_updater;
    m_updater = nullptr;
    m_arranger = nullptr;
}

ShortcutController* VEXAGUI::shortcutController() const
{
    return m_shortcuts.get();
}

// -- States ----------------------------------------------------------------------------

void VEXAGUI::createStates()
{
    const int observed = Observe;
    // The states made below with flags 0 have no case in react. One that is to get a reaction
    // needs the Observe flag as well.
    const int kept = Observe | Listed;
    const auto own = [this](Handle which, const char* name, const State& initial, int flags) {
        m_handles[which] = addState(name, initial, flags);
    };
    own(ViewSpace, "ViewSpace", IntegerTranslator::createInitialState(1, INT_MIN, INT_MAX), observed);
    own(PianoRollToolMode, "PianoRollToolMode", IntegerTranslator::createInitialState(1, INT_MIN, INT_MAX), kept);
    own(CurrentFocusArea, "CurrentFocusArea", StringTranslator::createInitialState(std::string(), false), kept);
    own(ShowModalApplicationOverlay, "ShowModalApplicationOverlay", twoState(false, false, "No", "Yes"), 0);
    bind(ShowHomeDialogOnStartUp, "/Host/ShowHomeDialogOnStartUp", false);
    own(ShowHomeDialog, "ShowHomeDialog", twoState(false, false, "No", "Yes"), observed);
    own(ShowSoundCloudLoginDialog, "ShowSoundCloudLoginDialog", twoState(false, false, "No", "Yes"), 0);
    own(ShowAboutDialog, "ShowAboutDialog", twoState(false, false, "No", "Yes"), 0);
    own(OnscreenKeyboardOctave, "OnscreenKeyboardOctave", IntegerTranslator::createInitialState(0, -2, 3), 0);
    // The paths are looked up in the map, so undo can follow states that belong to other nodes.
    // The step names are translated once, here.
    if (UndoManager* undo = m_services.undoManager)
        for (const auto& undoable : kUndoablePaths)
            undo->registerProperty(stateMap()->getProperty(undoable.path).get(), undoable.change,
                                   undoable.stepName ? tr(undoable.stepName) : QString());
    // The order of the entries matters: react goes back to index 0, "Default", on a change of
    // ViewSpace, and changeViewMode works on the indices.
    own(ViewMode, "ViewMode",
        StringListTranslator::createInitialState(0, 0, {QStringLiteral("Default"), QStringLiteral("SongArranger"),
                                                         QStringLiteral("PianoRoll")}),
        0);
    bind(RecordMode, "/Client/MIDIRecorder/RecordMode", false);
    bind(SoundComponent, "/Client/GUI/Scripted/SoundComponent", false);
    own(TopAreaMaskEnabled, "TopAreaMaskEnabled", twoState(false, false, "No", "Yes"), 0);
    // Observing this one can run editClipChanged at once, which binds the per-clip handles while
    // this function is still going on.
    bind(EditClip, "/Client/Arranger/EditClip", true);
    bind(SelectedClip, "/Client/Arranger/SelectedClip", true);
    bind(QuantizeLengths, "/Client/MIDIRecorder/QuantizeLengths", false);
    own(FromGUI, "FromGUI", twoState(false, false, "Off", "On"), kept);
    own(AutomaticGapsClosing, "AutomaticGapsClosing", twoState(true, false, "Off", "On"), kept);
    bind(LockControls, "/Client/TactilinkLockControls", false);
    bind(LockTransport, "/Client/TactilinkLockTransport", false);
    bind(LockNavigation, "/Client/TactilinkLockNavigation", false);
    own(AutomaticDrumPadMapping, "AutomaticDrumPadMapping", twoState(true, false, "Off", "On"), kept);
    // Bound after AutomaticDrumPadMapping was made, because the reaction to this state reads that
    // handle too.
    bind(AutomaticDrumPadMappingSupported, "/Client/TactilinkFactory/AutomaticDrumPadMappingSupported", true);
    own(SensetiveMouseOperation, "SensetiveMouseOperation", twoState(false, false, "Off", "On"), 0);
    bind(UpdateInProgress, "/Client/AutoUpdate/UpdateInProgress", true);
    bind(UpdateAvailable, "/Client/AutoUpdate/UpdateAvailable", true);
}

// Points a handle at the property of a path and lets go of the one it held, so it can be called
// again for the same handle, as editClipChanged does for each new clip. States that are only read
// or written on demand, such as ShowHomeDialogOnStartUp, are bound with observe false.
void VEXAGUI::bind(Handle which, const char* path, bool observe)
{
    unbind(which);
    // Stored before the observer is added: a property with a value reports at once, and handleOf
    // can recognise it only if it is already in the array.
    m_handles[which] = stateMap()->getProperty(path);
    if (observe)
        m_handles[which]->addObserver(this);
}

// Does nothing for an empty handle, so callers need not know whether it was bound. It removes the
// observer without asking whether bind had added one.
void VEXAGUI::unbind(Handle which)
{
    if (!m_handles[which])
        return;
    m_handles[which]->removeObserver(this);
    m_handles[which] = nullptr;
}

// The states go below the "Scripted" node, so a name chosen by a script cannot clash with one of
// the window's own. Here overwrite becomes the force option and persistent becomes listed.
void VEXAGUI::addScriptedState(const std::string& name, const State& initial, bool overwrite, bool persistent)
{
    StateOptions options;
    options.force = overwrite;
    options.listed = persistent;
    m_scripted->createState(name, initial, options);
}

SongArrangerController* VEXAGUI::songArrangerController() const
{
    return m_arranger.get();
}

// -- Reactions ----------------------------------------------------------------------

VEXAGUI::Handle VEXAGUI::handleOf(const Property* property) const
{
    // Compares by identity. Empty slots hold null and so never match a real property; HandleCount
    // stands for a property that is not in the array.
    for (int i = 0; i < HandleCount; ++i)
        if (m_handles[i].get() == property)
            return Handle(i);
    return HandleCount;
}

// Receives the changes of the observed properties. The keyboard controller's name is kept outside
// the handle array, so it is tested first; without a view the switch is given no root context.
void VEXAGUI::stateChanged(Property* property)
{
    if (property == m_keyboardControllerName.get()) {
        if (m_keyboardSwitch)
            m_keyboardSwitch->switchTo(controllers::text(property), m_view ? m_view->rootContext() : nullptr);
        return;
    }
    const Handle which = handleOf(property);
    if (which != HandleCount)
        react(which, property);
}

// Brings menu entries and dependent states in line with one changed state. syncEntries calls it
// again with unchanged values, so a case on its list must be harmless when it runs twice.
void VEXAGUI::react(Handle which, Property* property)
{
    // An entry can be missing, for instance before the menus are built, so both helpers skip a
    // null action.
    const auto setEnabled = [this](Entry which, bool on) {
        if (QAction* action = entry(which))
            action->setEnabled(on);
    };
    // QAction::setChecked emits toggled but not triggered, so a slot connected to triggered does
    // not run again when a state moves the tick.
    const auto setChecked = [this](Entry which, bool on) {
        if (QAction* action = entry(which))
            action->setChecked(on);
    };
    switch (which) {
    case RecentSessions:
        // Queued, because filling the menu clears it, and the change may arrive while one of its
        // own actions is still being triggered through openRecent. The call goes by name, so the
        // method has to stay a slot or otherwise invokable.
        QMetaObject::invokeMethod(this, "populateRecentFilesMenu", Qt::QueuedConnection);
        return;
    case PianoRollToolMode: {
        // The tools' action data are their modes; other values check none.
        const int mode = controllers::integer(property);
        for (Entry tool : {PointerTool, PencilTool, VelocityTool})
            if (entry(tool) && entry(tool)->data().toInt() == mode)
                setChecked(tool, true);
        return;
    }
    case EditClip:
        editClipChanged();
        return;
    case SelectedClip: {
        const QString clip = controllers::text(property);
        setEnabled(DuplicateClip, !clip.isEmpty() && clip != QLatin1String(kPreviewClip));
        return;
    }
    case QuantLength:
        setChecked(AlignNoteLengths, controllers::isOn(property));
        return;
    case KeyboardControllerNameIsKnown:
        setEnabled(ResetMidiMapping, !controllers::isOn(property));
        return;
    case DeleteCCData:
        setEnabled(DeleteCCDataEntry, controllers::isEditable(property));
        return;
    case UpdateInProgress:
    case UpdateAvailable:
        updateEntriesChanged();
        return;
    case ViewSpace:
        // A new view space starts without the top area mask and in the default view mode, whatever
        // the last one was left in.
        controllers::setOn(handle(TopAreaMaskEnabled), false);
        controllers::setListIndex(handle(ViewMode), 0);
        return;
    case IsTrimming:
        // A property bound by its path can lack a translator. The entry then keeps what the
        // SelectedClip case gave it, instead of being read as "not trimming".
        if (property->translator())
            setEnabled(DuplicateClip, !controllers::isOn(property));
        return;
    case AutomaticDrumPadMapping:
        setChecked(AutoDrumPadMapping, property->translator() && controllers::isOn(property));
        return;
    case AutomaticDrumPadMappingSupported: {
        const bool supported = property->translator() && controllers::isOn(property);
        setEnabled(AutoDrumPadMapping, supported);
        // Without support the entry is greyed and unticked, but the setting keeps its value, so
        // the tick comes back once mapping is supported again.
        setChecked(AutoDrumPadMapping, supported && controllers::isOn(handle(AutomaticDrumPadMapping)));
        return;
    }
    case ShowHomeDialog:
        homeDialogShown();
        return;
    default:
        return;
    }
}

// Replays the states that menu entries depend on. ViewSpace and ShowHomeDialog are not on the
// list, since their cases change other states. UpdateInProgress is enough for the update entries,
// as its case reads UpdateAvailable as well.
void VEXAGUI::syncEntries()
{
    for (Handle which : {PianoRollToolMode, SelectedClip, QuantLength, DeleteCCData, IsTrimming,
                         AutomaticDrumPadMapping, AutomaticDrumPadMappingSupported, UpdateInProgress})
        if (Property* property = handle(which))
            react(which, property);
}

// Moves the per-clip handles to the clip now being edited. The old bindings go first, so a late
// change in the previous clip no longer reaches the menu. IsTrimming is bound for any name, the
// other two only for a clip of the user's.
void VEXAGUI::editClipChanged()
{
    unbind(QuantLength);
    unbind(DeleteCCData);
    const QString clip = controllers::text(handle(EditClip));
    if (!clip.isEmpty() && clip != QLatin1String(kPreviewClip)) {
        // The byte array from toUtf8 lives until the end of the statement, which covers the call.
        // A pointer kept from it in a variable would dangle.
        bind(QuantLength, clipStatePath(clip, "QuantLength").toUtf8().constData(), true);
        bind(DeleteCCData, clipStatePath(clip, "DeleteCCData").toUtf8().constData(), true);
    } else if (QAction* action = entry(DeleteCCDataEntry)) {
        // With DeleteCCData unbound no report can come to disable the entry, so it is done
        // directly.
        action->setEnabled(false);
    }
    bind(IsTrimming, clipStatePath(clip, "IsTrimming").toUtf8().constData(), true);
}

// Acts only when the value really differs from the last one seen. A repeated report would step the
// lock counters twice and they would no longer return to where they began.
void VEXAGUI::homeDialogShown()
{
    const bool shown = controllers::isOn(handle(ShowHomeDialog));
    if (shown == m_lastShowHomeDialog)
        return;
    m_lastShowHomeDialog = shown;
    // Closed, it is no longer the update check's page.
    if (!shown)
        if (auto* translator = qobject_cast<TwoStateTranslator*>(handle(ShowHomeDialog)->translator()))
            translator->setFlashing(false);
    // The controller's hardware stays locked while the home dialog shows.
    const int step = shown ? 1 : -1;
    // These are counters, not switches: if something else already holds LockControls at 1, opening
    // the page makes it 2 and closing brings it back to 1, so the other lock survives.
    for (Handle counter : {LockControls, LockTransport, LockNavigation})
        if (Property* property = handle(counter))
            controllers::setInteger(property, controllers::integer(property) + step);
}

// A new check can be asked for only while none is running and no found update is waiting. The
// reset entry depends on whether there are ignored updates; the signal connected in ensureUpdater
// sets it too.
void VEXAGUI::updateEntriesChanged()
{
    const bool busy = controllers::isOn(handle(UpdateInProgress)) || controllers::isOn(handle(UpdateAvailable));
    if (QAction* check = entry(CheckForUpdates))
        check->setEnabled(!busy);
    if (QAction* reset = entry(ResetIgnoredUpdates))
        reset->setEnabled(haveIgnoredUpdates());
}

// Starts an action that is modelled as a state by switching that state on. Nothing here switches
// it off again.
void VEXAGUI::trigger(const QString& path)
{
    controllers::setOn(stateMap()->getProperty(path.toUtf8().constData()).get(), true);
}

// -- The main view ----------------------------------------------------------------

void VEXAGUI::loadUI()
{
    if (m_view) {
        // The scene may be the caller: its view goes once the call returned.
        VEXADeclarativeView* old = m_view;
        m_view = nullptr;
        takeCentralWidget();
        old->hide();
        // While it waits for deletion, the old scene can no longer close the window through the
        // engine's quit signal.
        disconnect(old->engine(), nullptr, this, nullptr);
        old->deleteLater();
    }
    auto* view = new VEXADeclarativeView(this);
    // What the scene leaves uncovered shows the window's own background.
    view->setClearColor(palette().color(QPalette::Window));
    // Qt.quit() in the scene closes the window through closeEvent, so the session hears of it
    // before anything ends.
    connect(view->engine(), &QQmlEngine::quit, this, &QWidget::close);

    MainWindowRootObjects objects;
    objects.vexa = m_scriptRoot;
    objects.browserModel = m_browser ? m_browser->model() : nullptr;
    objects.fxBrowserModel = m_fxBrowser ? m_fxBrowser->model() : nullptr;
    objects.sessionController = m_services.sessionController;
    objects.instrumentManager = m_instrumentManager.get();
    objects.effectsController = m_effectsController.get();
    objects.shortcutController = m_shortcuts.get();
    objects.guiMidiSender = m_guiMidiSender.get();
    objects.pianoRollMidiSender = m_pianoRollMidiSender.get();
    objects.selectAllAction = entry(SelectAll);
    objects.tripletAction = entry(TripletGrid);
    objects.showMixerChannelsAction = entry(ShowMixerChannels);
    // On a reload the controller in use has to be handed on here, because stateChanged calls the
    // switch only when the name is reported.
    MIDIKeyboardController* keyboard = m_keyboardSwitch ? m_keyboardSwitch->published() : nullptr;
    objects.keyboardController = keyboard;
    mainwindow::publishRootContext(view->rootContext(), objects);
    // Null again should the controller go.
    if (m_keyboardSwitch)
        m_keyboardSwitch->publish(view->rootContext(), keyboard);
    // QQmlEngine wants its factory in place before it starts to load, so this comes ahead of
    // setSource.
    view->engine()->setNetworkAccessManagerFactory(m_networkAccessManagerFactory.get());

    const QUrl skinRoot(QString::fromLatin1(kSkinRoot));
    QUrl source = skinRoot;
    source.setPath(source.path() + QStringLiteral("/Main.qml"));
    m_scriptRoot->setSkinRoot(skinRoot);
    // Set before the source: start-up code of the scene may already call openSimpleDialog or
    // openComboBoxMenu, which do nothing while there is no view.
    m_view = view;
    // Connected before setSource, which can finish with a local file before it returns; its error
    // status would otherwise pass unheard.
    connect(view, &QQuickWidget::statusChanged, this, [view](QQuickWidget::Status status) {
        if (status != QQuickWidget::Error)
            return;
        // The window stays, showing whatever the engine could build. Some
        // errors (an uncreatable type made) come without their document:
        // they are the loaded scene's.
        for (QQmlError error : view->errors()) {
            if (!error.url().isValid())
                error.setUrl(view->source());
            qWarning().noquote() << "The user interface failed to load:" << error.toString();
        }
    });
    view->setSource(source);
    qDebug().noquote() << "The GUI source is:" << source.toString();
    setCentralWidget(view);
    // Start-up timing (the start-up benchmark reads it): once per scene.
    auto once = std::make_shared<QMetaObject::Connection>();
    *once = connect(view->quickWindow(), &QQuickWindow::afterRendering, this, [once] {
        // The signal comes with every frame. The handler needs its own connection to end it, and
        // connect returns that only after the lambda is made, hence the shared pointer.
        QObject::disconnect(*once);
        qInfo("Main scene: first frame");
    });
}

// -- Window events -------------------------------------------------------------------

bool VEXAGUI::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::ToolTip) {
        const QAction* tooltips = entry(Tooltips);
        if (tooltips && !tooltips->isChecked())
            return true;
    }
    return QMainWindow::eventFilter(watched, event);
}

void VEXAGUI::resizeEvent(QResizeEvent* event)
{
    // Open dialogs and combo box menus reposition themselves on this signal. The event lives only
    // as long as this call, so a receiver must not keep the pointer.
    emit guiResized(event);
}

void VEXAGUI::closeEvent(QCloseEvent* event)
{
    event->accept();
    // The event is already accepted, and a receiver may call ignore() to keep the window open. The
    // test that follows sees this only if the receiver runs inside the emit, so such connections
    // must not be queued.
    emit isAboutToClose(event);
    // The tutorial windows go with the main window.
    if (event->isAccepted())
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (qobject_cast<QelWebView*>(widget))
                widget->close();
}

QQuickWidget* VEXAGUI::quickView() const
{
    return m_view;
}

// Works from the window's present size, so it has to follow resize. Without a screen the window
// stays where it is.
void VEXAGUI::centre()
{
    const QScreen* screen = this->screen();
    if (!screen)
        return;
    const QRect available = screen->availableGeometry();
    const int x = (available.width() - width()) / 2;
    // Keeps a tall window from sliding under a bar at the top of the screen. With a free area that
    // starts at 25 and is 1055 high, a window of 1041 gives (1055 - 1041) / 2 = 7, and qMax moves
    // it down to 25.
    const int y = qMax(available.top(), (available.height() - height()) / 2);
    move(x, y);
}

void VEXAGUI::keepDesktopColoursInMenuBar()
{
    // A desktop's own menu bar never takes the window's palette; this one is
    // drawn by the style from it, and the black window would leave its
    // texts black on black.
    const QPalette desktop = QApplication::palette(menuBar());
    // Starts from the bar's own palette and replaces only the six roles listed, in all three
    // colour groups, so a disabled or inactive bar stays readable too.
    QPalette colours = menuBar()->palette();
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        for (const QPalette::ColorRole role : {QPalette::Window, QPalette::WindowText, QPalette::Button,
                                               QPalette::ButtonText, QPalette::Highlight, QPalette::HighlightedText})
            colours.setBrush(group, role, desktop.brush(group, role));
    menuBar()->setPalette(colours);
}

// -- Slots --------------------------------------------------------------------------

void VEXAGUI::show()
{
    QMainWindow::show();
    raise();
}

void VEXAGUI::openComboBoxMenu(QQuickItem* pressedItem)
{
    if (!m_view)
        return;
    auto* menu = new QelDeclarativeComboBoxMenu(m_view, m_scriptRoot, pressedItem);
    // While the menu is open only Wildcard shortcuts act; they come back as
    // they were when it goes.
    m_shortcuts->resetShortcutGroups(false);
    connect(menu, &QelDeclarativeComboBoxMenu::closed, m_shortcuts.get(), &ShortcutController::enableAllShortCuts);
    // Qt ends this connection when the menu is destroyed, so the window need not keep track of
    // open menus.
    connect(this, &VEXAGUI::guiResized, menu, &QelDeclarativeDialog::reposition);
}

void VEXAGUI::openSimpleDialog(QUrl url, bool isModal)
{
    openDialogAtItem(nullptr, url, isModal);
}

// A null pressedItem is allowed and is what openSimpleDialog passes. Without a view there is
// nothing to show the dialog over, and the call is ignored.
void VEXAGUI::openDialogAtItem(QQuickItem* pressedItem, QUrl url, bool isModal)
{
    if (!m_view)
        return;
    auto* dialog = new QelDeclarativeDialog(m_view, m_scriptRoot, pressedItem, url, isModal);
    connect(this, &VEXAGUI::guiResized, dialog, &QelDeclarativeDialog::reposition);
}

// Makes the list on the first call, even one that asks to hide it, and afterwards only shows or
// hides it. Without an undo manager nothing is made.
void VEXAGUI::showGlobalUndoStack(bool show)
{
    if (!m_undoView) {
        UndoManager* undo = m_services.undoManager;
        if (!undo)
            return;
        // The steps as the stack's own view lists them ("<empty>" first, the
        // current one marked); read-only, so it moves nothing past the
        // manager.
        m_undoView = new QListWidget;
        m_undoView->setWindowTitle(QStringLiteral("DO NOT USE THE LISTVIEW, LEADS TO UNDEFINED BEHAVIOR !!!"));
        m_undoView->setEnabled(false);
        QListWidget* view = m_undoView;
        const auto fill = [view, undo] {
            view->clear();
            view->addItem(QStringLiteral("<empty>"));
            for (int i = 0; i < undo->count(); ++i)
                view->addItem(undo->text(i));
            // The "<empty>" row shifts the steps by one, so a row number equals the undo index:
            // with three steps and index 2, row 2 is the second step, and index 0 marks "<empty>".
            view->setCurrentRow(undo->index());
        };
        // The list is the context object of both connections, so they end when it is deleted and
        // the lambda's bare pointer to it is not used afterwards.
        connect(undo, &UndoManager::indexChanged, view, fill);
        connect(undo, &UndoManager::cleanChanged, view, fill);
        fill();
    }
    m_undoView->setVisible(show);
}

// Like the next two methods, answers with an empty string when there is no host.
QString VEXAGUI::getIdentifiedDeviceProperty(QString deviceName, QString classPropertyName, bool checkForAudioDevice)
{
    if (!m_services.host)
        return QString();
    return QString::fromStdString(m_services.host->identifiedDeviceProperty(
        deviceName.toStdString(), classPropertyName.toStdString(), checkForAudioDevice));
}

QString VEXAGUI::getScriptedDeviceProperty(QString deviceName, QString classPropertyName)
{
    if (!m_services.host)
        return QString();
    return QString::fromStdString(
        m_services.host->scriptedDeviceProperty(deviceName.toStdString(), classPropertyName.toStdString()));
}

QString VEXAGUI::personalitiesPath()
{
    return m_services.host ? QString::fromStdString(m_services.host->setting("KeyboardPersonalitiesPath"))
                           : QString();
}

// Makes the update checker on the first call, which comes from the constructor; later calls return
// the same one.
qelAutoUpdater* VEXAGUI::ensureUpdater()
{
    if (m_updater)
        return m_updater;
    m_updater = new qelAutoUpdater(m_clientNode, stateMap(), this);
    // The name stands for both a getter and a signal with a bool, and qOverload<bool> picks the
    // signal. The entry is looked up on each signal, since the menus do not exist yet when this is
    // connected.
    connect(m_updater, qOverload<bool>(&qelAutoUpdater::haveIgnoredUpdates), this, [this](bool have) {
        if (QAction* reset = entry(ResetIgnoredUpdates))
            reset->setEnabled(have);
    });
    return m_updater;
}

bool VEXAGUI::haveIgnoredUpdates() const
{
    return m_updater && m_updater->haveIgnoredUpdates();
}

void VEXAGUI::checkForUpdates(bool bQuiet)
{
    qelAutoUpdater* updater = ensureUpdater();
    // The user asked: the home page shows what the check finds.
    if (!bQuiet)
        showHomeForUpdates();
    qDebug().noquote() << "Auto-Update: Sending request by"
                       << (bQuiet ? "autocheck at start..." : "user request...");
    updater->checkForUpdates(bQuiet);
}

// The form without an argument counts as the user's own request, so it opens the home page.
void VEXAGUI::checkForUpdates()
{
    checkForUpdates(false);
}

void VEXAGUI::resetIgnoredUpdates()
{
    qelAutoUpdater* updater = ensureUpdater();
    showHomeForUpdates();
    updater->resetIgnoredUpdates();
}

void VEXAGUI::showHomeForUpdates()
{
    // Flashing while it shows: the home page was opened for the update
    // check, not by the user's own request for it. A change is applied
    // after the call, so the mark stays until the page closes.
    Property* home = handle(ShowHomeDialog);
    auto* translator = home ? qobject_cast<TwoStateTranslator*>(home->translator()) : nullptr;
    // Without a translator there is nothing to carry the mark, and the page is not opened either.
    if (!translator)
        return;
    // Marked before the state is switched on, so whoever reacts to the page opening finds the mark
    // already there. homeDialogShown clears it on closing.
    translator->setFlashing(true);
    controllers::setOn(home, true);
}

void VEXAGUI::openHelpPage(const char* page)
{
    // The guides are pages of the skin, shown in the help window.
    QUrl url(QString::fromLatin1(kSkinRoot));
    // Extends only the path of the skin's address: "UserGuide.html" becomes the skin root followed
    // by "/Help/UserGuide.html".
    url.setPath(url.path() + QStringLiteral("/Help/") + QLatin1String(page));
    m_scriptRoot->showTutorialWindow(url);
}

void VEXAGUI::openBasicsGuide()
{
    openHelpPage(kBasicsPage);
}

void VEXAGUI::openUserGuide()
{
    openHelpPage(kUserGuidePage);
}

void VEXAGUI::openOnlineSupportPage()
{
    QDesktopServices::openUrl(QUrl(QString::fromLatin1(kSupportPage)));
}

void VEXAGUI::openRecent()
{
    const auto* action = qobject_cast<const QAction*>(sender());
    // The action's data is the index in the session controller's list, not the number shown in the
    // menu. Called directly rather than by a signal, sender() is null and nothing happens.
    if (action && m_services.sessionController)
        m_services.sessionController->onRecentSessionPressed(action->data().toInt());
}

void VEXAGUI::openHomeDialogOnStartUp()
{
    if (controllers::isOn(handle(ShowHomeDialogOnStartUp)))
        controllers::setOn(handle(ShowHomeDialog), true);
}

void VEXAGUI::onSessionFileNameChanged(QString fileName)
{
    const bool modified = m_services.sessionController && m_services.sessionController->isModified();
    setWindowTitle(mainwindow::windowTitle(fileName, modified));
}

void VEXAGUI::onSessionBecameClean(bool)
{
    // The flag is not needed: the title is built anew from the file name and from what isModified
    // says now.
    if (m_services.sessionController)
        onSessionFileNameChanged(m_services.sessionController->sessionFileName());
}

// Leaves the choice to nextViewMode, which gets the current index, the number of modes and the
// view space.
void VEXAGUI::changeViewMode()
{
    Property* mode = handle(ViewMode);
    const int count = int(controllers::entries(mode).size());
    controllers::setListIndex(mode, mainwindow::nextViewMode(controllers::listIndex(mode), count,
                                                             controllers::integer(handle(ViewSpace))));
}

void VEXAGUI::autoDrumPadMappingToggle()
{
    // Copies the tick into the state, so the action must already carry its new tick when this
    // runs. The two length slots below work the same way.
    if (QAction* action = entry(AutoDrumPadMapping))
        controllers::setOn(handle(AutomaticDrumPadMapping), action->isChecked());
}

// Puts the entry back in line with the support state when something else has enabled or disabled
// it. The change made here leads to a second round at most, which finds no difference.
void VEXAGUI::autoDrumPadMappingActionChanged()
{
    QAction* action = entry(AutoDrumPadMapping);
    if (!action)
        return;
    const bool supported = controllers::isOn(handle(AutomaticDrumPadMappingSupported));
    // Only a difference: setting the same state would announce a change again.
    if (action->isEnabled() != supported)
        action->setEnabled(supported);
}

void VEXAGUI::duplicateClip()
{
    trigger(QStringLiteral("/Client/Arranger/DuplicateClip"));
}

void VEXAGUI::pianoRollSelectTool()
{
    // The tool's mode is the action's data. Writing it to the state lets react tick the matching
    // entry, just as when the mode changes elsewhere.
    if (const auto* action = qobject_cast<const QAction*>(sender()))
        controllers::setInteger(handle(PianoRollToolMode), action->data().toInt());
}

void VEXAGUI::pianoRollToggleQuantize()
{
    const QString clip = controllers::text(handle(EditClip));
    if (!clip.isEmpty())
        trigger(clipStatePath(clip, "Quantize"));
}

void VEXAGUI::pianoRollToggleLengthQuantize()
{
    if (QAction* action = entry(AlignNoteLengths))
        controllers::setOn(handle(QuantLength), action->isChecked());
}

// Reads the same menu entry as pianoRollToggleLengthQuantize but sets the MIDI recorder's state,
// where the other sets that of the clip being edited.
void VEXAGUI::toggleInputLengthQuantize()
{
    if (QAction* action = entry(AlignNoteLengths))
        controllers::setOn(handle(QuantizeLengths), action->isChecked());
}

void VEXAGUI::stopAllNotes()
{
    trigger(QStringLiteral("/Client/Arranger/StopAll"));
}

void VEXAGUI::resetMidiMapping()
{
    if (!m_services.dialogs)
        return;
    const SessionDialogs::Answer answer = m_services.dialogs->warning(
        tr("Reset MIDI mapping", "Message box title"),
        tr("Do you really want to reset MIDI mapping for current MIDI device?", "Message box text"), tr("Yes"),
        tr("No"), QString());
    // Only the first button, "Yes", resets; any other answer leaves the mapping alone. Without a
    // dialog service the question cannot be put, and nothing is reset.
    if (answer == SessionDialogs::FirstButton)
        trigger(QStringLiteral("/Client/MidiLearn/ResetMidiLearnMapping"));
}

void VEXAGUI::disableMenuBar(bool value)
{
    menuBar()->setEnabled(!value);
    if (m_recentMenu)
        m_recentMenu->setEnabled(!value);
    qDebug() << "disable Menu" << !value;
}

void VEXAGUI::pianoRollDeleteCCData()
{
    controllers::setOn(handle(DeleteCCData), true);
}

void VEXAGUI::toggleShowMixerChannels()
{
    qWarning("toggleShowMixerChannels()");
}

void VEXAGUI::switchRecordMode()
{
    Property* mode = handle(RecordMode);
    const int count = int(controllers::entries(mode).size());
    // Wraps round at the end: with three entries, 0, 1, 2 is followed by 0. The test for an empty
    // list also keeps the remainder from dividing by zero.
    if (count > 0)
        controllers::setListIndex(mode, (controllers::listIndex(mode) + 1) % count);
}

void VEXAGUI::openShapeTab()
{
    // This is also the value ViewSpace starts with in createStates.
    controllers::setInteger(handle(ViewSpace), 1);
}

void VEXAGUI::populateRecentFilesMenu()
{
    if (!m_recentMenu)
        return;
    // QMenu deletes the actions it owns when it is cleared. The entries made below have the menu
    // as parent, so a refill does not pile them up.
    m_recentMenu->clear();
    SessionController* session = m_services.sessionController;
    const QStringList recent = session ? session->recentSessions() : QStringList();
    const int count = session ? qMin(session->maxRecentSessions(), int(recent.size())) : 0;
    int made = 0;
    for (int j = 0; j < count; ++j) {
        const QFileInfo file(recent.at(j));
        if (!file.exists())
            continue;
        auto* action = new QAction(mainwindow::recentEntryText(++made, file.fileName()), m_recentMenu);
        // Keeps the position in the full list, since files that no longer exist are skipped: of
        // three sessions with the second one gone, the menu numbers the others 1 and 2 while their
        // data is 0 and 2.
        action->setData(j);
        m_recentMenu->addAction(action);
        addSessionEntry(action);
        connect(action, &QAction::triggered, this, &VEXAGUI::openRecent);
    }
    // The test of made must stay first: it is above zero only when there is a session, so the
    // pointer is not used without one. While a session loads or closes, no other can be picked.
    m_recentMenu->setEnabled(made > 0 && !session->isLoadingSession() && !session->isClosingSession());
}
