#pragma once
// The plug-in DSP object: what every DSP plug-in creates and the program
// drives. A DSP is a reference-counted StateNode (its states live below the
// node it was created under, normally as the child "DSP" of an instrument's
// node) with eight operations for processing, MIDI, content and patch.
//
// The class is shared by the program and every plug-in through this one
// library, so its layout and the order of its virtual operations are the same
// on both sides. Append new operations after setPatch, never between.
//
// Threads: prepare, streamInfoChanged, process, addAudio and midi run on the
// audio thread; idle, setContent, setPatch, construction and destruction on
// the main thread. The interface takes no lock: a DSP that shares data between
// the two sides hands it over itself (the audio-thread operations read no
// state: values reach them through atomics written by stateChanged). The
// reference count is atomic, so both threads may hold references, and the
// last one may drop on either: off the main thread the object is handed to
// the main thread without locking, allocating or freeing (a lock-free list
// that the main thread's event loop empties each time it wakes), and it is
// destroyed there.

#include "StateMap/Property.h"
#include "StateMap/StateNode.h"

#include "qelBase/Refcounted.h"

#include <QString>

#include <atomic>

class StateMap;
class qvStreamInfo;

class vexaDSP : public virtual qel::refcounted, public StateNode
{
public:
    /// Builds the node `name` under `parent` (not yet listed), then lists it in
    /// the parent's "children" under `typeName` and creates the listed string
    /// state "Patch" (empty, or the value a loaded session holds). A null
    /// parent leaves the node unlisted. `info` is not kept: stream
    /// information arrives through prepare.
    vexaDSP(qel::INode* parent, const QString& name, StateMap* map, const QString& typeName,
            qvStreamInfo* info);
    /// Releases "Patch" and leaves the parent. The library set by setLibrary
    /// is released later, from the event loop (see setLibrary).
    ~vexaDSP() override;

    /// Drops one reference. The last one destroys the object on the main
    /// thread, at once or, off the main thread, when the main thread's event
    /// loop next wakes; then its library is released (see setLibrary).
    void release() override;

    /// Other parts of the program know idle by the name reset, which
    /// StateNode already gives to the tree reset: a DSP's reset does both,
    /// resets its child nodes, then runs idle. DSPs override idle, not this.
    void reset() override;

    /// Main-thread housekeeping, from the mixer's idle pass. The base does
    /// nothing.
    virtual void idle();
    /// Before the first block and after every format change. Every DSP
    /// implements it.
    virtual bool prepare(qvStreamInfo* info) = 0;
    /// Transport and stream changes (qelPlugin::StreamFlags); with
    /// PositionJumped, value is the jump in beats.
    virtual void streamInfoChanged(int flags, double value) = 0;
    /// Renders one segment of a block. The channel pointers already point at
    /// the segment's first frame: render from index 0 of them, never index
    /// by `offset`, which is the segment's first frame within the block and
    /// serves timing only. `flags` is the process flags word
    /// (qelPlugin::ProcessFlags).
    virtual void process(int nIn, float** in, int nOut, float** out, int frames, unsigned* flags,
                         int offset) = 0;
    /// Audio handed over by an audio clip, pointers and offset as in process.
    /// The base does nothing.
    virtual void addAudio(int channels, float** buffers, int frames, int* flags, int offset);
    /// One three-byte MIDI message, delivered before the segment it belongs
    /// to (also while the DSP is disabled); true when consumed.
    virtual bool midi(const unsigned char* message) = 0;
    /// The content folder or container to load sounds from. The base does
    /// nothing.
    virtual void setContent(const QString& location);
    /// Selects a patch of the content. The base only writes the text into
    /// "Patch".
    virtual void setPatch(const QString& patch);
    /// Main thread: whether the DSP would sound as it has been told from the
    /// next block on, with nothing handed to it still waiting for the main
    /// thread (data to load, changes the audio thread cannot take yet). A
    /// render that must not miss a note (a bounce) starts only then. The
    /// base: true.
    virtual bool isReady() const;

    /// The registry name the DSP was created under.
    const QString& typeName() const { return m_typeName; }
    /// While false the host skips process but still delivers MIDI and stream
    /// changes. Read on the audio thread; a DSP may change it from its states.
    bool enabled() const { return m_enabled.load(std::memory_order_relaxed); }
    void setEnabled(bool enabled) { m_enabled.store(enabled, std::memory_order_relaxed); }
    /// The "Patch" state; null when the DSP has no state map.
    Property* patchProperty() const { return m_patch.get(); }

    /// Keeps `library` (the loaded plug-in whose code this object runs) alive
    /// as long as this object. The DSP factory sets it right after creation.
    /// The destructor runs inside that very code, so the library's last
    /// reference is taken out before the object is destroyed and handed to
    /// the application's event loop once the destructor has returned: the
    /// library goes after every frame of the plug-in's code on the stack has
    /// returned. Without an application object the library stays loaded for
    /// the rest of the run.
    void setLibrary(qel::refcounted* library) { m_library = library; }
    qel::refcounted* library() const { return m_library.get(); }

private:
    struct ReleasedOffMainThread;
    /// Destroys this object, then hands its library to the event loop.
    void destroy();

    QString m_typeName;
    std::atomic<bool> m_enabled{true};
    qel::refptr<Property> m_patch;
    qel::refptr<qel::refcounted> m_library;
    /// Link of the list of objects released off the main thread.
    vexaDSP* m_nextReleased = nullptr;
};
