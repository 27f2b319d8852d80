#pragma once
// The idle state map with a pipe meter: the program's map when started with
// "-m". Changes applied on the owner thread are counted per path before they
// are applied; changes recorded by other threads are applied uncounted.
// The pipe debug window finds the meter by casting the map to this class.

#include "StateMap/IdleStateMap.h"
#include "StateMap/PropertyPipeMeter.h"

#include <QStringList>

#include <memory>

class MeteredIdleStateMap : public IdleStateMap
{
public:
    explicit MeteredIdleStateMap(TranslatorFactory* factory, StateChannelPeer* peer = nullptr);
    ~MeteredIdleStateMap() override;

    void setPropertyState(Property* property, State state) override;
    void modifyPropertyState(Property* property, State delta) override;
    void publishPropertyState(Property* property, State state) override;

    PropertyPipeMeter* meter() const { return m_meter.get(); }

private:
    std::unique_ptr<PropertyPipeMeter> m_meter;
};

/// The run's state map, built on the calling (owner) thread: metered when
/// `metered` is set.
qel::refptr<IdleStateMap> createIdleStateMap(TranslatorFactory* factory, bool metered);
/// The same, metered when the command-line arguments hold "-m".
qel::refptr<IdleStateMap> createIdleStateMap(TranslatorFactory* factory,
                                             const QStringList& arguments);
