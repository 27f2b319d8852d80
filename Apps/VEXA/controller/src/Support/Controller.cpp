#include "Support/Controller.h"

#include "Undo/UndoManager.h"

#include "StateMap/StateMap.h"

Controller::Controller(StateMap* map, UndoManager* undoManager) : m_stateMap(map), m_undoManager(undoManager) {}

Controller::Controller(StateMap* map, UndoManager* undoManager, int) : Controller(map, undoManager) {}

// The map reference goes with the members; the observer base then leaves
// every property it still observes, each kept alive by the base itself.
Controller::~Controller() = default;

void Controller::bind(StateMap* map, UndoManager* undoManager)
{
    m_stateMap = map;
    m_undoManager = undoManager;
}

void Controller::translatorChanged(Property*, Translator*) {}

void Controller::stateChanged(Property*) {}

qel::refptr<Property> Controller::watch(const std::string& path)
{
    qel::refptr<Property> property = lookUp(path);
    if (property)
        property->addObserver(this, false);
    return property;
}

qel::refptr<Property> Controller::lookUp(const std::string& path) const
{
    return m_stateMap ? m_stateMap->property(path) : qel::refptr<Property>();
}

void Controller::registerForUndo(Property* property)
{
    if (m_undoManager && property)
        m_undoManager->registerProperty(property);
}
