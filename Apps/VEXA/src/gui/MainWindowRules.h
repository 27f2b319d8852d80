#pragma once
// The main window's small decisions, apart from the window so that tests
// can run them as tables: the title, the entries of Open Recent, and the
// view-mode cycle. Pure functions; any thread.

#include <QString>

namespace mainwindow {

/// The program's name, the title of a window without a named session.
constexpr const char* kApplicationTitle = "Qel Sound Labs Varnel";
/// A recent session's file name longer than this is shortened.
constexpr int kMaxRecentNameLength = 40;
/// How many characters of a shortened name's end stay (the extension and
/// the last words).
constexpr int kRecentNameTail = 18;

/// "Qel Sound Labs Varnel", then " - " and the text after the last "/" of
/// `sessionFileName` when there is one, then the translated " - Edited"
/// when the session has unsaved changes.
QString windowTitle(const QString& sessionFileName, bool modified);

/// `fileName` unchanged up to kMaxRecentNameLength characters; a longer
/// one keeps its start and its last kRecentNameTail characters around the
/// translated three dots, kMaxRecentNameLength characters in all.
QString elidedRecentName(const QString& fileName);

/// "<number> <name>" with the name elided.
QString recentEntryText(int number, const QString& fileName);

/// The view mode after `current` of `count` modes: all of them cycle in the
/// edit view space, only the first two elsewhere.
int nextViewMode(int current, int count, int viewSpace);

/// The view space (ViewSpace) whose view modes include the piano roll.
constexpr int kEditViewSpace = 3;

} // namespace mainwindow
