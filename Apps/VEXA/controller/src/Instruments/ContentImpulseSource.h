#pragma once
// The impulse source of the convolution rotary effect, over a content
// manager of its own that reads the content file system: a relative content
// path such as "tonewheels/leslie760.wav" names
// "vfs:/tonewheels/leslie760.wav"; absolute and "vfs:" names are read as
// they are. A loaded file stays shared, so every module plays one copy.
//
// The Instruments node installs one process-wide when it is built and
// removes it before it goes. A module gives its content back to the source
// that handed it out, so every handle holds a reference on the source: one
// that is no longer installed lives on until its last module has gone.
//
// Control thread (the thread of module construction and destruction, the
// GUI thread), like the content manager.

#include "modulation/RotaryImpulses.h"
#include "qelBase/Refcounted.h"

#include <memory>

class content;

class ContentImpulseSource : public K7ImpulseSource, public qel::refcounted
{
public:
    ContentImpulseSource();
    ~ContentImpulseSource() override;

    /// The first zone's sample of the content at `path` (a sample, or a map
    /// played at key 60, velocity 64), described in `set`.
    void* acquire(const char* path, K7ImpulseSet& set) override;
    void release(void* handle) override;
    using qel::refcounted::release;

    /// Makes this the process-wide source; remembers the one it replaced.
    void install();
    /// Puts the replaced source back, if this one is still installed.
    void uninstall();

    /// Items the content manager holds shared (tests).
    int sharedItemCount() const;

private:
    std::unique_ptr<content> m_content;
    K7ImpulseSource* m_replaced = nullptr;
    bool m_installed = false;
};
