// The main window's menu bar and its window-wide shortcuts. Every entry is
// made through the shortcut controller, which enables it only while the
// current shortcut group is one of its groups (every entry is also in the
// default group). Each action's object name is its untranslated text.

#include "gui/VEXAGUI.h"

#include "controller/ShortcutController.h"

#include "SessionFileManager/SessionFileManager.h"
#include "Session/SessionController.h"
#include "Undo/UndoManager.h"

#include "StateMap/StateMap.h"

#include <QAction>
#include <QActionGroup>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>

namespace {

using SC = ShortcutController;

/// Names the action after its untranslated text (tests and tools find it).
QAction* named(QAction* action, const char* text)
{
    // The name stays the same in every language, so menuAction() can find an entry whatever its
    // visible text has become.
    action->setObjectName(QString::fromLatin1(text));
    return action;
}

/// Where the File menu's session entries work besides the default group:
/// over the home page too, where a returning user looks for them.
SC::GroupSet sessionEntryGroups()
{
    return {SC::SharingGroup, SC::AboutGroup, SC::HomeDialogGroup};
}

} // namespace

// Takes an action that already exists, so text, shortcut and object name are the caller's to set.
// It shares the group set of File > Open, so a change to sessionEntryGroups() reaches both.
void VEXAGUI::addSessionEntry(QAction* action)
{
    m_shortcuts->addMenuAction(action, sessionEntryGroups(), false);
}

// Builds the menu bar from left to right and keeps in m_entries the actions the window changes
// later. It must run after m_shortcuts is made and after the states used here are in m_handles:
// handle() hands over the pointer of that moment, so a property bound later would not reach its
// entry. KeyboardControllerNameIsKnown is the exception, bound further down.
void VEXAGUI::buildMenus()
{
    ShortcutController* sc = m_shortcuts.get();
    QObject* session = m_services.sessionController;
    const SC::GroupSet sessionGroups = sessionEntryGroups();
    // The three helpers share one pattern and differ in what the entry acts on: here a slot of a
    // receiver. The context is the disambiguation string of tr(), part of the key under which a
    // translation is found, so rewording it loses the translation. An empty key string gives an
    // empty QKeySequence, that is, an entry without a shortcut.
    const auto slotEntry = [sc](const char* context, const char* text, const char* keys, QWidget* menu,
                                QObject* receiver, const char* slot, SC::GroupSet groups) {
        return named(sc->addTriggerAction(tr(text, context), QKeySequence(QString::fromLatin1(keys)), menu, receiver,
                                          slot, std::move(groups), false),
                     text);
    };
    // Ties the entry to a property instead of a slot, so the window needs no slot of its own for
    // it.
    const auto stateEntry = [sc](const char* context, const char* text, const char* keys, QWidget* menu,
                                 Property* target, SC::GroupSet groups) {
        return named(sc->addAction(tr(text, context), QKeySequence(QString::fromLatin1(keys)), menu, target,
                                   std::move(groups), false),
                     text);
    };
    // Carries a value along with the property, so several entries can share one property, as the
    // ViewSpace entries of the View menu do with 0, 2, 3 and 4.
    const auto setIntEntry = [sc](const char* context, const char* text, const char* keys, QWidget* menu,
                                  Property* target, int value, SC::GroupSet groups) {
        return named(sc->addSetIntAction(tr(text, context), QKeySequence(QString::fromLatin1(keys)), menu, target,
                                         value, std::move(groups), false),
                     text);
    };

    // File
    QMenu* file = menuBar()->addMenu(tr("File", "Menu"));
    const char* fileItem = "File menu item";
    slotEntry(fileItem, "New...", "Ctrl+N", file, session, SLOT(onNewSession()), sessionGroups);
    slotEntry(fileItem, "Open...", "Ctrl+O", file, session, SLOT(onOpenSession()), sessionGroups);
    m_recentMenu = file->addMenu(tr("Open Recent", fileItem));
    // The submenu is still empty at this point, so it cannot be opened yet.
    m_recentMenu->setEnabled(false);
    // A submenu appears in its parent through its own action. Naming and storing that action lets
    // menuAction() and entry() reach Open Recent like a plain entry.
    m_entries[OpenRecentEntry] = named(m_recentMenu->menuAction(), "Open Recent");
    file->addSeparator();
    slotEntry(fileItem, "Save", "Ctrl+S", file, session, SLOT(onSaveSession()), sessionGroups);
    slotEntry(fileItem, "Save As...", "Ctrl+Shift+S", file, session, SLOT(onSaveSessionAs()), sessionGroups);
    file->addSeparator();
    // The receiver is the session file manager here, not the session controller as for the entries
    // above, though the groups are the same.
    slotEntry(fileItem, "Import Audio...", "Ctrl+Shift+O", file, m_sessionFileManager.get(),
              SLOT(onImportAudioFile()), sessionGroups);
    file->addSeparator();
    // The whole song whatever is selected: mixed, one file per instrument,
    // or its notes. Each asks for its file or folder; the skin shows the
    // progress.
    const struct
    {
        const char* text;
        const char* path;
    } exportEntries[] = {
        {"Export Song...", "/Client/BounceController/StartBouncingSong"},
        {"Export Stems...", "/Client/BounceController/StartExportSongByInstrument"},
        {"Export MIDI...", "/Client/MidiExportController/StartMidiExportSong"},
    };
    // The reference returned by getProperty() is a temporary that lasts until the end of the
    // statement, so the raw pointer holds for the whole call.
    for (const auto& entry : exportEntries)
        stateEntry(fileItem, entry.text, "", file, stateMap()->getProperty(entry.path).get(), sessionGroups);
    file->addSeparator();
    // Also while a session operation runs: a quit during an open or an
    // import stops it (the session controller refuses one during a save).
    slotEntry("File/Application menu item", "Quit Qel Sound Labs Varnel", "Ctrl+Q", file, this, SLOT(close()),
              {SC::SharingGroup, SC::HomeDialogGroup, SC::ModalOverlayGroup, SC::SessionHandlingGroup,
               SC::SessionFileManagerGroup});

    // Shortcuts of the window itself, without a menu entry.
    m_entries[ShowMixerChannels] =
        slotEntry("Shortcut's name to show/hide all mixer channels - shouldn't be displayed anywhere, "
                  "exists just in case",
                  "Show Mixer Channels On/Off", "Ctrl+Shift+M", this, this, SLOT(toggleShowMixerChannels()),
                  {SC::AllowedOnClipDragging});
    // Differs only by Shift from the plain R that addWindowShortcuts() gives to Record, so
    // changing either key means checking the other.
    slotEntry("Shortcut's name to switch between record modes - shouldn't be displayed anywhere, exists just in case",
              "Switch Record Mode", "Shift+R", this, this, SLOT(switchRecordMode()), {SC::AllowedOnClipDragging});

    // Edit
    QMenu* edit = menuBar()->addMenu(tr("Edit", "Menu"));
    // Without an undo manager both entries are left out. The separator that follows then comes
    // first in the menu, where QMenu hides it by default.
    if (UndoManager* undo = m_services.undoManager) {
        const struct
        {
            QAction* action;
            const char* name;
            const char* keys;
        } steps[] = {
            {undo->createUndoAction(edit, tr("Undo", "Undo menu action")), "Undo", "Ctrl+Z"},
            {undo->createRedoAction(edit, tr("Redo", "Redo menu action")), "Redo", "Ctrl+Y"},
        };
        // The undo manager creates these actions itself, so the naming, the shortcut and the
        // adding to the menu that the helpers cover elsewhere are done by hand.
        for (const auto& step : steps) {
            named(step.action, step.name);
            step.action->setShortcut(QKeySequence(QString::fromLatin1(step.keys)));
            // Undo and redo also answer while another window of the application is active; the
            // default context would tie them to the window that holds them.
            step.action->setShortcutContext(Qt::ApplicationShortcut);
            // Holding the keys down makes one step, not a run of them.
            step.action->setAutoRepeat(false);
            edit->addAction(step.action);
            // The empty set adds no group to the default one, so unlike the File entries these are
            // not enabled over the home page.
            sc->addMenuAction(step.action, {}, false);
        }
    }
    edit->addSeparator();
    QAction* drumPads = slotEntry("Edit menu item", "Automatic Drum Pad Mapping", "", edit, this,
                                  SLOT(autoDrumPadMappingToggle()), {});
    drumPads->setCheckable(true);
    drumPads->setChecked(false);
    drumPads->setEnabled(false);
    // QAction::changed fires for any change of the action, not just its check mark. Connected
    // earlier, setCheckable() and setEnabled() above would already call the slot, before the entry
    // is in m_entries.
    connect(drumPads, &QAction::changed, this, &VEXAGUI::autoDrumPadMappingActionChanged);
    m_entries[AutoDrumPadMapping] = drumPads;

    edit->addSeparator();
    const char* pianoRollItem = "Edit/Piano Roll sub-menu item";
    QMenu* pianoRoll = edit->addMenu(tr("Piano Roll", "Edit menu item"));
    named(pianoRoll->menuAction(), "Piano Roll");
    m_entries[SelectAll] = slotEntry(pianoRollItem, "Select All", "", pianoRoll, nullptr, nullptr, {});
    pianoRoll->addSeparator();
    auto* tools = new QActionGroup(pianoRoll);
    // Checking one tool unchecks the others, and clicking the checked one again leaves it checked.
    // No tool is checked here; the mark has to come from the PianoRollToolMode state.
    tools->setExclusive(true);
    const struct
    {
        Entry entry;
        const char* text;
        int mode;
    } toolEntries[] = {
        {PointerTool, "Pointer Tool", 1},
        {PencilTool, "Pencil Tool", 2},
        {VelocityTool, "Velocity Tool", 4},
    };
    for (const auto& tool : toolEntries) {
        QAction* action = slotEntry(pianoRollItem, tool.text, "", pianoRoll, this, SLOT(pianoRollSelectTool()), {});
        action->setCheckable(true);
        // The three entries share one slot, which tells them apart by this number: Velocity Tool
        // carries 4, so choosing it makes PianoRollToolMode 4.
        action->setData(tool.mode);
        tools->addAction(action);
        m_entries[tool.entry] = action;
    }
    pianoRoll->addSeparator();
    m_entries[TripletGrid] = slotEntry(pianoRollItem, "Triplet Grid", "", pianoRoll, nullptr, nullptr, {});
    pianoRoll->addSeparator();
    slotEntry(pianoRollItem, "Align Selection to Grid", "", pianoRoll, this, SLOT(pianoRollToggleQuantize()), {});
    QAction* lengths =
        slotEntry(pianoRollItem, "Align Note Lengths", "", pianoRoll, this, SLOT(pianoRollToggleLengthQuantize()), {});
    lengths->setCheckable(true);
    lengths->setChecked(false);
    // A second slot besides the one given above, so one click runs both. It hangs on triggered and
    // not on toggled, because setChecked() from code emits only the latter and so does not run it.
    connect(lengths, &QAction::triggered, this, &VEXAGUI::toggleInputLengthQuantize);
    m_entries[AlignNoteLengths] = lengths;
    pianoRoll->addSeparator();
    // The suffix keeps this name apart from the DeleteCCData handle: both enums are unscoped and
    // share the scope of the class.
    m_entries[DeleteCCDataEntry] =
        slotEntry(pianoRollItem, "Delete CC Data", "", pianoRoll, this, SLOT(pianoRollDeleteCCData()), {});

    const char* editItem = "Edit menu item";
    QMenu* arranger = edit->addMenu(tr("Arranger", editItem));
    named(arranger->menuAction(), "Arranger");
    m_entries[DuplicateClip] =
        slotEntry(editItem, "Duplicate Clip", "Ctrl+D", arranger, this, SLOT(duplicateClip()), {});
    QAction* gaps = stateEntry(editItem, "Arranger Gap Closing", "Shift+G", arranger, handle(AutomaticGapsClosing),
                               {SC::AllowedOnClipDragging, SC::SensetiveMouseOperation});
    gaps->setCheckable(true);
    // Starts checked to agree with the initial value of the state, which is on.
    gaps->setChecked(true);
    edit->addSeparator();
    slotEntry(editItem, "Stop All Notes", "", edit, this, SLOT(stopAllNotes()), {});
    edit->addSeparator();
    m_entries[ResetMidiMapping] =
        slotEntry(editItem, "Reset MIDI mapping", "", edit, this, SLOT(resetMidiMapping()), {});
    // Bound only now, with the Reset MIDI mapping entry already stored, so that a change reported
    // from here on finds it in m_entries.
    bind(KeyboardControllerNameIsKnown, "/Client/KeyboardControllerNameIsKnown", true);
    edit->addSeparator();
    // Drives the same property as View > Home below, so both lead to the home page.
    // HomeDialogGroup keeps the two enabled while that page is showing.
    QAction* preferences = stateEntry("Edit/Application menu item", "Preferences...", "Ctrl+,", edit,
                                      handle(ShowHomeDialog), {SC::HomeDialogGroup});
    // On macOS Qt moves the entry to the application menu by this role, without having to guess it
    // from the translated text.
    preferences->setMenuRole(QAction::PreferencesRole);

    // View
    QMenu* view = menuBar()->addMenu(tr("View", "Menu"));
    const char* viewItem = "View menu item";
    stateEntry(viewItem, "Home", "H", view, handle(ShowHomeDialog), {SC::HomeDialogGroup});
    view->addSeparator();
    // The number keys run one ahead of the value written: 1 sets ViewSpace to 0, 3 sets it to 2
    // and 4 sets it to 3. Key 2 is different, as it goes through SoundComponent below.
    setIntEntry(viewItem, "Choose", "1", view, handle(ViewSpace), 0, {SC::AllowedOnClipDragging});
    QMenu* shape = view->addMenu(tr("Shape", viewItem));
    const char* soundsItem = "View/Sounds Tab sub-menu item";
    QAction* sound = setIntEntry(soundsItem, "Instrument Sound", "2", shape, handle(SoundComponent), 0,
                                 {SC::AllowedOnClipDragging});
    QAction* effects = setIntEntry(soundsItem, "Effects", "", shape, handle(SoundComponent), 1, {});
    // SoundComponent only says which part of the Shape screen is meant, so triggering either entry
    // also calls openShapeTab(). Effects, for example, sets the component to 1 and asks for the
    // tab.
    for (QAction* action : {sound, effects})
        connect(action, &QAction::triggered, this, &VEXAGUI::openShapeTab);
    setIntEntry(viewItem, "Play", "3", view, handle(ViewSpace), 2, {SC::AllowedOnClipDragging});
    setIntEntry(viewItem, "Edit", "4", view, handle(ViewSpace), 3, {SC::AllowedOnClipDragging});
    view->addSeparator();
    setIntEntry(viewItem, "Share", "", view, handle(ViewSpace), 4, {});
    view->addSeparator();
    slotEntry(viewItem, "Switch View Modes", "Ctrl+F", view, this, SLOT(changeViewMode()),
              {SC::SensetiveMouseOperation});
    view->addSeparator();
    // Needs no slot, as the check mark itself is the setting that the event filter goes by.
    QAction* tooltips = slotEntry(viewItem, "Tooltips", "", view, nullptr, nullptr, {SC::Wildcard});
    tooltips->setCheckable(true);
    tooltips->setChecked(true);
    m_entries[Tooltips] = tooltips;

    // Help
    QMenu* help = menuBar()->addMenu(tr("&Help", "Menu Item"));
    const char* helpItem = "Help Menu Item";
    // The guides ship with the skin. No support page is published, so no
    // entry leads to one (the slot stays for the content).
    slotEntry(helpItem, "Varnel Basics", "", help, this, SLOT(openBasicsGuide()), {SC::Wildcard});
    slotEntry(helpItem, "Varnel User Guide", "", help, this, SLOT(openUserGuide()), {SC::Wildcard});
    help->addSeparator();
    // SLOT() picks the overload without an argument, so the check mark value a QAction sends
    // cannot be taken for bQuiet. The entry also works over the home page, where the result is
    // shown.
    m_entries[CheckForUpdates] =
        slotEntry(helpItem, "Check for Updates...", "", help, this, SLOT(checkForUpdates()), {SC::HomeDialogGroup});
    QAction* ignored = slotEntry(helpItem, "Reset Ignored Updates...", "", help, this, SLOT(resetIgnoredUpdates()),
                                 {SC::RecordingGroup, SC::BouncingGroup, SC::SessionHandlingGroup, SC::SharingGroup,
                                  SC::HomeDialogGroup});
    // There is something to reset only if updates were ignored. The entry is stored because that
    // can change while the program runs.
    ignored->setEnabled(haveIgnoredUpdates());
    m_entries[ResetIgnoredUpdates] = ignored;
    help->addSeparator();
    stateEntry(helpItem, "About...", "", help, handle(ShowAboutDialog),
               {SC::SharingGroup, SC::AboutGroup, SC::HomeDialogGroup});
}

// Adds the shortcuts that act directly on a property. The window takes the place of the menu, and
// the texts skip tr() because no menu displays them.
void VEXAGUI::addWindowShortcuts()
{
    ShortcutController* sc = m_shortcuts.get();
    StateMap* map = stateMap();
    const struct
    {
        const char* text;
        const char* keys;
        const char* path;
        // Added to the default group, so each row lists only where else its key works. Record is
        // the one row without AllowedOnClipDragging.
        SC::GroupSet groups;
    } shortcuts[] = {
        {"Create Instrument", "N", "/Client/Instruments/CreateInstrument", {SC::AllowedOnClipDragging}},
        {"Enable Quantize", "Shift+Q", "/Client/MIDIRecorder/Quantize", {SC::AllowedOnClipDragging}},
        {"Enable Metronome", "Shift+M", "/Client/Arranger/Metronome", {SC::RecordingGroup, SC::AllowedOnClipDragging}},
        {"PlayStop", "Space", "/Client/Arranger/PlayStop", {SC::RecordingGroup, SC::AllowedOnClipDragging}},
        {"Record", "R", "/Client/Arranger/RecordTrigger", {SC::RecordingGroup}},
    };
    for (const auto& shortcut : shortcuts)
        named(sc->addAction(QString::fromLatin1(shortcut.text), QKeySequence(QString::fromLatin1(shortcut.keys)), this,
                            map->getProperty(shortcut.path).get(), shortcut.groups, false),
              shortcut.text);
}

// Searches breadth first: submenu actions join the end of the list, so of two equal names the one
// nearer the menu bar wins. Only named actions can be found. The top-level menus have no name, so
// "Edit" returns View > Edit and not the Edit menu.
QAction* VEXAGUI::menuAction(const QString& text) const
{
    // The window's own actions are included because the shortcuts without a menu entry are not
    // reachable from the menu bar.
    QList<QAction*> pending = menuBar()->actions() + actions();
    while (!pending.isEmpty()) {
        QAction* action = pending.takeFirst();
        if (action->objectName() == text)
            return action;
        if (QMenu* menu = action->menu())
            pending += menu->actions();
    }
    return nullptr;
}
