/*
 * Makes a plain keyboard controller on the spot, added to its parent node, and answers a request
 * for one through the same path before the call returns.
 */
#include "controller/KeyboardControllerFactory.h"

#include "controller/MIDIKeyboardController.h"

KeyboardControllerFactory::~KeyboardControllerFactory() = default;

qel::refptr<MIDIKeyboardController> KeyboardControllerFactory::createController(qel::INode* parent,
                                                                                const QString& name, StateMap* map,
                                                                                qelIdentifiedDevice*)
{
    return qel::refptr<MIDIKeyboardController>(new MIDIKeyboardController(parent, name, map, true));
}

std::shared_ptr<void> KeyboardControllerFactory::requestController(qel::INode* parent, const QString& name,
                                                                   StateMap* map, qelIdentifiedDevice* device,
                                                                   Made made)
{
    // The virtual call means a subclass that overrides only createController has its controller
    // handed over here too, a null one included.
    made(createController(parent, name, map, device));
    return nullptr;
}
