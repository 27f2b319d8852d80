#pragma once
// The demo sessions the program ships ("DemoSongs/<name>/<name>.vns" in
// the content): built by the program's own client through its nodes and
// requests, as a user would build it, and saved through the session node.
// Writing them again after the code has grown gives files the program of
// that day reads; a test compares the committed files with fresh ones.
//
// Each song: keys (the default grand piano, or another keys patch put in
// its place), a bass, a drum kit and a pad from the factory library, each on
// its own mixer channel with a MIDI clip one song long; the four clips on
// rows of their own in one group inside one song clip; an echo inserted
// after the keys; keys and pad sending to the first auxiliary reverb; the
// faders set so that every instrument is clearly heard. Its own tempo and
// signature; every instrument plays in every bar, and the keys' first note
// sounds alone for a beat.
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

/// A song's instruments, in the order of `Song::parts`, of their clips'
/// rows and of their mixer channels.
enum class Role { Keys, Bass, Drums, Pad };
constexpr int kRoles = 4;

/// One instrument of a song: the channel's instrument (a library path;
/// null for the program's default piano) and its part.
struct Part
{
    /// The patch name (its instrument file's base name).
    const char* name;
    const char* instrument;
    /// Its channel's fader, in dB: the song's mix.
    float volume;
    /// Sends to the first auxiliary reverb, 0..1.
    float reverbSend;
    /// An echo inserted after the instrument.
    bool echo;
};

/// What a demo plays, for the checks of its sound.
struct Song
{
    /// Its folder below "DemoSongs" and its file's base name.
    const char* name;
    double tempo;
    /// The signature as the conductor lists it, and its beats per bar.
    const char* signature;
    int beatsPerBar;
    int bars;
    /// The keys' first note, alone for its first beat.
    int firstNote;
    /// Keys, bass, drums, pad (Role).
    Part parts[kRoles];

    /// The song's length in beats (one loop of the song clip).
    double beats() const { return double(beatsPerBar * bars); }
    const Part& part(Role role) const { return parts[int(role)]; }
};

/// The notes `role` plays in `song`, in song beats: what its clip holds.
std::vector<ClipEvent> notes(const Song& song, Role role);

/// Both demos.
const std::vector<Song>& songs();

/// Whether startClient opens the host's devices.
enum class HostDevices {
    Open,
    /// As on a machine without a sound card: no device ever runs a block.
    LeftClosed,
};

/// The client built in the program's start-up order, without windows:
/// plug-ins, content, control layer, the host's devices (when there is a
/// host and `devices` says so), the start-up state, the default instrument,
/// a clean undo stack. `host`, `dialogs` and `presenter` may be null; the
/// others must outlive the client.
std::unique_ptr<VEXAClient> startClient(qelHost* host, qelVfs* vfs, StateMap* map, UndoManager* undo,
                                        SessionDialogs* dialogs, BouncePresenter* presenter,
                                        HostDevices devices = HostDevices::Open);

/// "DemoSongs/<name>/<name>.vns", below a content folder.
QString relativePath(const Song& song);

/// Builds `song` into `client`, set up as the program sets it up (plug-ins,
/// content, control layer, start-up state, default instrument) with a new
/// session. False, with a warning, when a part cannot be made.
bool build(VEXAClient& client, const Song& song);

/// Builds `song` and saves it through the client's session node into a
/// temporary package, then copies the session file to `file` (its folder
/// made). False when a step fails.
bool write(VEXAClient& client, const Song& song, const QString& file);

/// write() with a client of its own, made as the program makes it without a
/// host: its own state tree, content file system and undo stack.
bool writeWithNewClient(const Song& song, const QString& file);

/// A session file's text with every braced identifier replaced by its
/// order of first appearance ("{#1}", "{#2}", ...): identifiers are new on
/// every build, the rest of the file is not.
QByteArray withNumberedIdentifiers(const QByteArray& session);

} // namespace demosession
