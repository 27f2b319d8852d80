#include "Arranger/ArrangerRelays.h"

#include "Support/PropertyValues.h"
#include "Support/UndoMacroScope.h"

#include "StateMap/StateMap.h"

#include <QCoreApplication>

using namespace controllers;

TextRelay::TextRelay(Property* source, Property* target) : m_source(source), m_target(target)
{
    m_source->addObserver(this, false);
}

TextRelay::~TextRelay()
{
    m_source->removeObserver(this);
}

void TextRelay::stateChanged(Property* property)
{
    // A change of the proxy's presentation is no request.
    if (property != m_source.get() || isPresentationChange(property))
        return;
    const QString value = text(property);
    if (text(m_target.get()) != value)
        setText(m_target.get(), value);
}

SceneRequestRelay::SceneRequestRelay(StateMap* map, const std::string& arrangerPath, UndoManager* undoManager)
    : m_undoManager(undoManager)
{
    const struct {
        const char* trigger;
        const char* title;
    } requests[] = {
        {"CreateClipAndSetAsEditClip", QT_TRANSLATE_NOOP("SongArranger", "Create Clip")},
        {"CreateAudioClipAndSetAsEditClip", QT_TRANSLATE_NOOP("SongArranger", "Import Audio")},
    };
    for (int i = 0; i < 2; ++i) {
        Request& request = m_requests[i];
        request.trigger = map->property(arrangerPath + "/" + requests[i].trigger);
        request.internal = map->property(arrangerPath + "/" + requests[i].trigger + "Internal");
        request.title = QCoreApplication::translate("SongArranger", requests[i].title);
        request.trigger->addObserver(this, false);
    }
}

SceneRequestRelay::~SceneRequestRelay()
{
    for (Request& request : m_requests)
        request.trigger->removeObserver(this);
}

void SceneRequestRelay::stateChanged(Property* property)
{
    if (!property || isPresentationChange(property) || !isOn(property))
        return;
    for (Request& request : m_requests) {
        if (property != request.trigger.get())
            continue;
        {
            const UndoMacroScope step(m_undoManager, request.title);
            setOn(request.internal.get(), true);
        }
        setOn(property, false);
        return;
    }
}
