#pragma once
// Pause points inside the MIDI devices' hand-overs between threads, where a
// test can hold a thread so that a rare interleaving happens on every run.
// The program installs no hook: a point then costs one load and a branch.
// A test installs the hook before it starts the threads that pass the
// points and removes it after they are gone; the hook runs on the thread
// that passes the point.

enum class MidiPausePoint : int {
    /// The send thread has found the next message and is about to copy it;
    /// the consumed part of the queue ends just before it. Object: the
    /// device.
    MessageFound,
};

using MidiPauseHook = void (*)(MidiPausePoint point, const void* object);

/// Installs the hook every point calls; null removes it. Tests only.
void midiSetPauseHook(MidiPauseHook hook);
