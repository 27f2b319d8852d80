#pragma once
// Two small relays of the arranger's requests.
//
// TextRelay copies a text state into another one whenever it changes,
// before the write returns: "EditClipProxy" into "EditClip", and an audio
// clip's "SourceIDProxy" into its "SourceID". Whoever writes the proxy
// (the recorder, the audio import, a deletion moving the edit clip on)
// can rely on the target having acted when its write returns.
//
// SceneRequestRelay answers the arranger scene's two requests "create a
// clip and edit it" until the scene model itself does: a switch-on of
// "CreateClipAndSetAsEditClip" ("CreateAudioClipAndSetAsEditClip") opens
// one undo step "Create Clip" ("Import Audio") and, inside it, switches the
// arranger's own "...Internal" trigger on, whose handler makes the clip and
// selects it; then the public trigger is switched off for the next request.
//
// GUI thread (the state map's owner).

#include "StateMap/Property.h"
#include "qelBase/Refcounted.h"

#include <QString>

class UndoManager;

class TextRelay : public Property::Observer
{
public:
    /// Neither is null. The target takes the source's current text only at
    /// the source's next change.
    TextRelay(Property* source, Property* target);
    ~TextRelay() override;
    TextRelay(const TextRelay&) = delete;
    TextRelay& operator=(const TextRelay&) = delete;

    void stateChanged(Property* property) override;

private:
    qel::refptr<Property> m_source;
    qel::refptr<Property> m_target;
};

class SceneRequestRelay : public Property::Observer
{
public:
    /// `arrangerPath` is the arranger node's path ("/Client/Arranger");
    /// `undoManager` may be null.
    SceneRequestRelay(StateMap* map, const std::string& arrangerPath, UndoManager* undoManager);
    ~SceneRequestRelay() override;
    SceneRequestRelay(const SceneRequestRelay&) = delete;
    SceneRequestRelay& operator=(const SceneRequestRelay&) = delete;

    void stateChanged(Property* property) override;

private:
    struct Request {
        qel::refptr<Property> trigger;
        qel::refptr<Property> internal;
        QString title;
    };
    Request m_requests[2];
    UndoManager* const m_undoManager;
};
