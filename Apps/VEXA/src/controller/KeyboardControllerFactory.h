#pragma once
// What the client asks for a keyboard controller whenever the host reports
// an identified MIDI device. The base makes the plain controller, which
// republishes the device's notes; the personality-aware factory
// (Tactilink/TactilinkFactory.h) overrides it, and makes its controllers
// in the background (requestController): a personality is checked and
// made in a process of its own, which the GUI thread does not wait for.
//
// GUI thread. Shared through qel::refptr: the client holds the factory it
// was given.

#include "qelBase/Refcounted.h"

#include <QString>

#include <functional>
#include <memory>

class MIDIKeyboardController;
class StateMap;
class qelIdentifiedDevice;
namespace qel {
class INode;
}

class KeyboardControllerFactory : public virtual qel::refcounted
{
public:
    ~KeyboardControllerFactory() override;

    /// A new controller node `name` under `parent` for `device`, or null
    /// for none; the caller takes the reference. The base makes a plain
    /// MIDIKeyboardController and ignores the device.
    virtual qel::refptr<MIDIKeyboardController> createController(qel::INode* parent, const QString& name,
                                                                  StateMap* map, qelIdentifiedDevice* device);

    /// Gets what requestController made: the controller, or null for none.
    using Made = std::function<void(qel::refptr<MIDIKeyboardController>)>;
    /// Asks for the controller createController would make; `made` gets it
    /// once, as long as the caller holds the returned request (letting it go
    /// cancels the request). The base makes it at once, hands it to `made`
    /// before it returns, and returns no request; a factory that makes its
    /// controllers in the background calls `made` later, from the event
    /// loop, never inside this call, and may call it again while the caller
    /// still holds the request, with the controller the device should have
    /// instead (or null for none): one chosen once more is known of it.
    virtual std::shared_ptr<void> requestController(qel::INode* parent, const QString& name, StateMap* map,
                                                    qelIdentifiedDevice* device, Made made);
};
