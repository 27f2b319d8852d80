#pragma once
// A small relay of the arranger's requests.
//
// TextRelay copies a text state into another one whenever it changes,
// before the write returns: "EditClipProxy" into "EditClip", and an audio
// clip's "SourceIDProxy" into its "SourceID". Whoever writes the proxy
// (the recorder, the audio import, a deletion moving the edit clip on)
// can rely on the target having acted when its write returns.
//
// GUI thread (the state map's owner).

#include "StateMap/Property.h"
#include "qelBase/Refcounted.h"

#include <QString>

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
