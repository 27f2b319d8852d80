#pragma once
// What the MIDI processors' tests share: the block sizes every table runs
// at, the notes and messages a capture received, and a patch whose module
// has several parts nested under it.

#include "MidiTestRig.h"
#include "PauseGate.h"

#include "K7Midi/K7MidiEvents.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace proctest {

using miditest::Captured;
using miditest::MidiCapture;
using miditest::MidiRig;

/// The smallest and the largest block the engine runs.
inline std::vector<int> blockSizes()
{
    return {64, 1024};
}

inline K7NoteHead noteOf(const Captured& c)
{
    K7NoteHead n;
    std::memcpy(&n, c.bytes, sizeof n);
    return n;
}

/// The engine notes (kind 0x10) a capture received, in order.
inline std::vector<K7NoteHead> notesOf(const MidiCapture& capture)
{
    std::vector<K7NoteHead> notes;
    for (const Captured& c : capture.events()) {
        if (c.kind() == uint8_t(K7MidiKind::Note))
            notes.push_back(noteOf(c));
    }
    return notes;
}

/// The three-byte messages with this status a capture received.
inline std::vector<Captured> messagesOf(const MidiCapture& capture, uint8_t status)
{
    std::vector<Captured> out;
    for (const Captured& c : capture.events()) {
        if (c.kind() == status)
            out.push_back(c);
    }
    return out;
}

/// Sets a parameter by its type's step (a list entry, an integer, a note).
inline void setStep(qvDSP& module, int index, int step)
{
    module.setParameter(index, module.getParameterDescriptor(index)->type->fromStep(step));
}

/// The module under test with `parts` captures (or other parts) nested
/// under it, part i + 1 of the patch being nested part i.
inline void nestMore(MidiRig& rig, const std::vector<const char*>& extraTypes)
{
    for (const char* type : extraTypes) {
        const std::string doc = miditest::partDocument(type);
        rig.patch().insertPart(rig.patch().partCount(), doc.c_str(), int(doc.size()), K7PartAssignments::Keep);
    }
    rig.patch().setPartChildren(0, rig.patch().partCount() - 1);
    // The new list reaches the audio side with the next block.
    rig.process(1);
    for (int i = 1; i < rig.patch().partCount(); ++i) {
        if (auto* c = dynamic_cast<MidiCapture*>(rig.patch().partModule(i)))
            c->clear();
    }
}

/// Nested part i's capture.
inline MidiCapture& nestedCapture(MidiRig& rig, int i)
{
    return *dynamic_cast<MidiCapture*>(rig.patch().partModule(i + 1));
}

/// A note event record as a patch delivers it (32 bytes).
inline K7EngineEvent engineNote(int key, int velocity, int keyOffset = 0)
{
    K7NoteHead n;
    n.key = uint8_t(key);
    n.velocity = uint8_t(velocity);
    n.keyOffset = keyOffset;
    K7EngineEvent e;
    std::memcpy(e.bytes, &n, sizeof n);
    return e;
}

/// Runs one block of the rig on an audio thread of its own, holds that
/// thread inside the module's process (the block has taken its requests
/// and is about to render) while `control` runs on this thread, then lets
/// it go on.
inline void whileABlockIsHeld(MidiRig& rig, int frames, const std::function<void()>& control)
{
    miditest::HeldBlock held(&rig.module());
    std::thread audio([&] { rig.process(frames); });
    EXPECT_TRUE(held.waitUntilHeld());
    control();
    held.release();
    audio.join();
}

} // namespace proctest
