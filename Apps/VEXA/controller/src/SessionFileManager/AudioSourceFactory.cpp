/*
 * Turns changes of a child list into calls on the session file manager. The manager is held
 * weakly, so once it is gone neither direction does anything. Creation returns an empty State on
 * every path, since the manager puts the node in place itself.
 */
#include "SessionFileManager/AudioSourceFactory.h"

#include "AudioSources/AudioSourceController.h"
#include "SessionFileManager/SessionFileManager.h"

AudioSourceFactory::AudioSourceFactory(StateNode* audioNode, Property* childList, SessionFileManager* manager)
    : ChildFactory(childList), m_audioNode(audioNode), m_manager(manager)
{
}

AudioSourceFactory::~AudioSourceFactory() = default;

State AudioSourceFactory::createChild(const char* name, const char*)
{
    // A source made by the manager lists itself and comes back here with
    // its node in place.
    if (m_audioNode->hasChild(name))
        return State();
    if (SessionFileManager* manager = m_manager.get())
        manager->createNamedAudioSource(QString::fromUtf8(name));
    return State();
}

bool AudioSourceFactory::destroyChild(const char* name)
{
    // A child that is not an audio source is left alone, and the result is still true.
    auto* source = dynamic_cast<AudioSourceController*>(m_audioNode->child(name));
    SessionFileManager* manager = m_manager.get();
    if (source && manager)
        manager->removeAudioSource(source, true);
    return true;
}
