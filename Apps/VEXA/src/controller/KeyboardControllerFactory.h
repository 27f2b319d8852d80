#pragma once
// What the client asks for a keyboard controller whenever the host reports
// an identified MIDI device. The base makes the plain controller, which
// republishes the device's notes; the personality-aware factory
// (Tactilink/TactilinkFactory.h) overrides it.
//
// GUI thread. Shared through qel::refptr: the client holds the factory it
// was given.

#include "qelBase/Refcounted.h"

#include <QString>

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
};
