/*
 * Translates names entering or leaving the mixer's child list into addNamedChannel and
 * removeChannel calls; the mixer itself does the building and wiring.
 */
#include "Mixer/MixerChannelFactory.h"

#include "Mixer/MixerController.h"

#include "StateMap/StateMap.h"

#include <QString>

namespace {

/// The answer for a name that makes no channel (read by nobody).
constexpr int32_t kNoChannel = 10000000;

} // namespace

MixerChannelFactory::MixerChannelFactory(MixerController* mixer, Property* childList, StateMap* map)
    : ChildFactory(childList), m_mixer(mixer), m_map(map)
{
}

MixerChannelFactory::~MixerChannelFactory() = default;

bool MixerChannelFactory::filter(int kind, const State& state)
{
    // Lives until the base has handled the whole change; its destructor then publishes the held
    // wiring, unless an outer batch is still open.
    MixerController::WiringBatch batch(m_mixer.get());
    return ChildFactory::filter(kind, state);
}

State MixerChannelFactory::createChild(const char* name, const char* /*type*/)
{
    MixerController* mixer = m_mixer.get();
    if (!mixer || !name)
        return State(kNoChannel, 0);
    const std::string path = mixer->path() + "/" + name;
    if (mixer->hasChild(name) || (m_map && m_map->hasProperty(path.c_str())))
        return State(kNoChannel, 0);
    mixer->addNamedChannel(QString::fromUtf8(name));
    return State();
}

bool MixerChannelFactory::destroyChild(const char* name)
{
    if (MixerController* mixer = m_mixer.get())
        mixer->removeChannel(QString::fromUtf8(name));
    // True even for an unknown name, which removeChannel passes over without effect.
    return true;
}
