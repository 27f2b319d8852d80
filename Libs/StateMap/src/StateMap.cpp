#include "StateMap/StateMap.h"

#include "StateMap/StateDeSerializer.h"
#include "StateMap/Translator.h"
#include "StateMap/TranslatorFactory.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTextStream>
#include <vector>

StateMap::StateMap(TranslatorFactory* factory, StateChannelPeer* peer)
    : StateChannel(peer), m_factory(factory)
{
}

StateMap::~StateMap() = default;

qel::refptr<Property> StateMap::getProperty(const char* path)
{
    const std::string_view key(path);
    // One descent: the place found serves the insertion too.
    auto it = m_registry.lower_bound(key);
    const bool found = it != m_registry.end() && it->first == key;
    if (found) {
        // lock() takes the reference in one step with the check that the
        // property lives, so a last reference dropped elsewhere meanwhile
        // cannot free it under the caller.
        if (qel::refptr<Property> live = it->second.lock())
            return live;
    }
    // New path, or the old property died and its removal is still queued: a
    // fresh property takes the entry (the queued removal then leaves it alone).
    qel::refptr<Property> fresh(new Property(path, m_factory.get(), this));
    if (found)
        it->second = qel::weakptr<Property>(fresh.get());
    else
        m_registry.emplace_hint(it, key, qel::weakptr<Property>(fresh.get()));
    sendRequest(path);
    return fresh;
}

bool StateMap::hasProperty(const char* path) const
{
    return m_registry.count(std::string_view(path)) != 0;
}

qel::refptr<Property> StateMap::createProperty(const std::string& path, const State& initial,
                                               bool overwrite)
{
    qel::refptr<Property> property = getProperty(path.c_str());
    // A loaded value counts only in the type the caller reads: a file of
    // another version may hold another type, which the caller's translator
    // accessors would refuse.
    if (!overwrite && m_deserializer && m_deserializer->restoreProperty(property.get()) &&
        (initial._type == StateType::Empty || property->state()._type == initial._type))
        return property;
    if (overwrite || property->state()._type != initial._type)
        property->setState(initial, true);
    return property;
}

bool StateMap::restoreState(const std::string& path)
{
    return m_deserializer && m_deserializer->deserializeInto(QString::fromStdString(path));
}

bool StateMap::channelSetState(const char* path, const State& state)
{
    qel::refptr<Property> property = getProperty(path);
    return property->setState(state, property->hasLocalFilters());
}

void StateMap::channelModifyState(const char* path, const State& delta)
{
    qel::refptr<Property> property = getProperty(path);
    property->modifyState(delta, property->hasLocalFilters());
}

void StateMap::channelReadState(const char* path, State& out)
{
    qel::refptr<Property> property = getProperty(path);
    property->countPeerRead();
    out = property->copyState();
}

void StateMap::channelAssignState(const char* path, const State& state)
{
    qel::refptr<Property> property = getProperty(path);
    if (property->state()._type == StateType::Empty)
        property->countPeerRead();
    property->assignState(state, true);
}

void StateMap::setPropertyState(Property* property, State state)
{
    qel::refptr<Property> hold(property);
    if (!property->hasFilters()) {
        property->assignState(state, true);
    } else if (property->hasLocalFilters()) {
        if (!property->runFilters(Property::Filter::Store, state))
            return;
        property->assignState(state, true);
    }
    // Otherwise only the peer filters this path: it answers with the result.
    if (property->hasRemoteFilters())
        postSet(property->path().c_str(), state);
    else
        postReport(property->path().c_str(), state);
}

void StateMap::modifyPropertyState(Property* property, State delta)
{
    qel::refptr<Property> hold(property);
    const char* path = property->path().c_str();
    if (delta._type == StateType::RemoteFilterCount) {
        postModify(path, delta);
        return;
    }
    if (property->hasLocalFilters() && !property->runFilters(Property::Filter::Modify, delta))
        return;
    if (property->peerReads() == 0)
        postReport(path, property->copyState());
    const State current = property->copyState();
    postModify(path, delta);
    if (property->hasRemoteFilters())
        return; // the value changes when the peer reports its result
    Translator* translator = property->translator();
    if (!translator) {
        qWarning("StateMap::modifyPropertyState: %s has no translator; modification %d refused",
                 path, delta._type);
        return;
    }
    State next = translator->modifyState(current, delta);
    if (property->hasLocalFilters() && !property->runFilters(Property::Filter::Store, next))
        return;
    property->assignState(next, true);
}

void StateMap::publishPropertyState(Property* property, State state)
{
    postReport(property->path().c_str(), state);
}

void StateMap::removeProperty(const std::string& path)
{
    removePropertyNow(path);
}

bool StateMap::takeDeadProperty(Property*)
{
    return false;
}

void StateMap::removePropertyNow(const std::string& path)
{
    auto it = m_registry.find(path);
    // A newer live property may hold the entry by now (its predecessor died
    // off the owner thread and the removal came late): keep it.
    if (it != m_registry.end() && it->second.expired())
        m_registry.erase(it);
}

void StateMap::postReport(const char* path, const State& state)
{
    sendReport(path, state);
}

void StateMap::postSet(const char* path, const State& state)
{
    sendSet(path, state);
}

void StateMap::postModify(const char* path, const State& delta)
{
    sendModify(path, delta);
}

void StateMap::refreshAll()
{
    // Snapshot first: observers may create or drop properties while told.
    std::vector<qel::refptr<Property>> live;
    live.reserve(m_registry.size());
    for (auto it = m_registry.begin(); it != m_registry.end();) {
        if (qel::refptr<Property> p = it->second.lock()) {
            live.push_back(std::move(p));
            ++it;
        } else {
            it = m_registry.erase(it);
        }
    }
    for (const auto& property : live)
        property->notifyObservers();
}

State StateMap::defaultState(int type) const
{
    return m_factory ? m_factory->initialState(type) : State();
}

void StateMap::setDeserializer(StateDeSerializer* deserializer)
{
    m_deserializer = qel::refptr<StateDeSerializer>(deserializer);
}

void StateMap::writeStatistics()
{
    const QSettings settings("Qel Sound Labs", "Varnel");
    const QString folder = settings.value("ApplicationPath").toString();
    QFile file(QDir(folder).filePath("StateMapStatistics.txt"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        return;
    QTextStream out(&file);
    out.setCodec("UTF-8");
    out << "Properties without a translor:\n\n";
    for (const auto& [path, weak] : m_registry) {
        Property* p = weak.get();
        if (p && !p->translator())
            out << QString("\t%1\n").arg(QString::fromStdString(path));
    }
    out << "Properties without a translor END";
}
