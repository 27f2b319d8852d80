#pragma once
// The demo session the program ships ("DemoSongs/<name>/<name>.vns" in the
// content): built by the program's own client through its nodes and
// requests, as a user would build it, and saved through the session node.
// Writing it again after the code has grown gives a file the program of
// that day reads; a test compares the committed file with a fresh one.
//
// The song: a piano (the default instrument) with an echo insert, a bass
// and a drum, each on its own mixer channel with a MIDI clip; the three
// clips in one group inside one song clip; piano and bass send to the
// first auxiliary reverb. Its own tempo and signature.
//
// GUI thread.

#include "dsp/ClipEvent.h"

#include <QString>

#include <memory>
#include <vector>

class BouncePresenter;
class SessionDialogs;
class StateMap;
class UndoManager;
class VEXAClient;
class qelHost;
class qelVfs;

namespace demosession {

/// The demo's name: its folder below "DemoSongs" and its file's base name.
inline constexpr const char* kName = "Lantern";

/// What the demo plays, for the checks of its sound.
struct Song
{
    double tempo;
    /// The signature as the conductor lists it, and its beats per bar.
    const char* signature;
    int beatsPerBar;
    int bars;
    /// The first note, played by the piano alone for its first beat.
    int firstNote;
};
const Song& song();
/// The song's length in beats (one loop of the song clip).
double songBeats();

/// The song's instruments, in the order of their mixer channels.
enum class Part { Piano, Bass, Drum };
/// The notes a part plays, in song beats.
std::vector<ClipEvent> notes(Part part);

/// The client built in the program's start-up order, without windows:
/// plug-ins, content, control layer, the host's devices (when there is a
/// host), the start-up state, the default instrument, a clean undo stack.
/// `host`, `dialogs` and `presenter` may be null; the others must outlive
/// the client.
std::unique_ptr<VEXAClient> startClient(qelHost* host, qelVfs* vfs, StateMap* map, UndoManager* undo,
                                        SessionDialogs* dialogs, BouncePresenter* presenter);

/// "DemoSongs/<name>/<name>.vns", below a content folder.
QString relativePath();

/// Builds the demo into `client`, set up as the program sets it up (plug-ins,
/// content, control layer, start-up state, default instrument) with a new
/// session. False, with a warning, when a part cannot be made.
bool build(VEXAClient& client);

/// Builds the demo and saves it through the client's session node into a
/// temporary package, then copies the session file to `file` (its folder
/// made). False when a step fails.
bool write(VEXAClient& client, const QString& file);

/// A session file's text with every braced identifier replaced by its
/// order of first appearance ("{#1}", "{#2}", ...): identifiers are new on
/// every build, the rest of the file is not.
QByteArray withNumberedIdentifiers(const QByteArray& session);

} // namespace demosession
