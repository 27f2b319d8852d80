#pragma once
// The questions start-up asks before any window of the program exists.

#include <QString>

/// Modal questions of start-up. A box on a screen nobody sees ("offscreen",
/// "minimal") would wait forever, so there the text is only logged; it is
/// logged everywhere.
namespace StartupDialogs {
void critical(const QString& title, const QString& text);
}
