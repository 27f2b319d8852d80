#include "StateMap/Property.h"

#include "StateMap/StateMap.h"
#include "StateMap/Translator.h"
#include "StateMap/TranslatorFactory.h"

#include "qelBase/ByteOrder.h"

#include <QtGlobal>
#include <algorithm>

// ---------------------------------------------------------------- Observer

Property::Observer::~Observer()
{
    // First to last, each property's reference dropped right after it lets
    // go of this observer, as removeObserver would; the list is taken whole
    // first, so that one observer of millions of properties (the undo
    // history of a wide session) does not shift the rest of its list down
    // at every step.
    while (!m_properties.empty()) {
        std::vector<qel::refptr<Property>> taken;
        taken.swap(m_properties);
        for (qel::refptr<Property>& property : taken) {
            property->removeObserver(this); // finds nothing left to drop here
            property.reset();               // may destroy the property
        }
    }
}

void Property::Observer::translatorChanged(Property*, Translator*) {}
void Property::Observer::stateChanged(Property*) {}

void Property::Observer::addProperty(Property* property)
{
    m_properties.emplace_back(property);
}

void Property::Observer::removeProperty(Property* property)
{
    auto it = std::find_if(m_properties.begin(), m_properties.end(),
                           [property](const qel::refptr<Property>& p) { return p.get() == property; });
    if (it != m_properties.end()) {
        // Erase before the reference drops: the property may die right here.
        qel::refptr<Property> keep = std::move(*it);
        m_properties.erase(it);
    }
}

// ------------------------------------------------------------------ Filter

bool Property::Filter::detach()
{
    if (!m_property)
        return false;
    Property* property = m_property;
    property->removeFilter(this);
    m_property = nullptr;
    return true;
}

void Property::Filter::attach(Property* property)
{
    m_property = property;
}

// ---------------------------------------------------------------- Property

Property::Property(const char* path, TranslatorFactory* factory, StateMap* map)
    : m_map(map), m_factory(factory), m_path(path ? path : "")
{
}

Property::~Property()
{
    // Weak pointers must see this property dead before the registry is asked
    // to forget it, so a removal never mistakes it for a newer live entry.
    expireWeakReferences();
    // A counted reference: a property that dies off the owner thread (under a
    // map that does not take it) must not meet the map half destroyed.
    if (qel::refptr<StateMap> map = m_map.lock())
        map->releaseEntry(m_path);
}

void Property::release()
{
    if (qel::refcounted::decRefNoDelete() != 1)
        return;
    // The last reference. The map's reference keeps it whole while it takes
    // the property; if that reference ends up the map's last, the map dies
    // here and destroys the property with it, so nothing below touches this.
    if (qel::refptr<StateMap> map = m_map.lock()) {
        if (map->takeDeadProperty(this))
            return;
    }
    delete this;
}

StateMap* Property::map() const
{
    return m_map.get();
}

qel::refptr<StateMap> Property::lockMap() const
{
    return m_map.lock();
}

const State& Property::state() const
{
    m_stateLock.waitUntilFree();
    return m_state;
}

State Property::copyState() const
{
    qel::SpinLockGuard guard(m_stateLock);
    return m_state;
}

void Property::storeState(const State& state)
{
    State old;
    {
        qel::SpinLockGuard guard(m_stateLock);
        old = std::move(m_state); // the old buffer is freed outside the lock
        m_state = state;
    }
}

void Property::publish(const State& state)
{
    if (StateMap* map = m_map.get())
        map->publishPropertyState(this, state);
}

bool Property::runFilters(int kind, const State& state)
{
    if (!m_translator)
        return true;
    // Walked by index: a filter added during the walk is asked too.
    for (size_t i = 0; i < m_filters.size(); ++i) {
        qel::refptr<Filter> filter = m_filters[i].lock();
        if (filter && !filter->filter(kind, state))
            return false;
    }
    return true;
}

bool Property::setState(const State& state, bool notify)
{
    const int oldType = m_state._type;
    if (!runFilters(Filter::Store, state)) {
        publish(copyState());
        return false;
    }
    storeState(state);
    if (notify)
        publish(copyState());
    stateAssigned(oldType);
    return true;
}

bool Property::modifyState(const State& delta, bool notify)
{
    if (delta._type == StateType::RemoteFilterCount) {
        if (delta._size >= 4)
            m_remoteFilters += qel::le::load<int32_t>(delta.data());
        return true;
    }
    if (!m_translator) {
        qWarning("Property::modifyState: %s has no translator; modification %d refused",
                 m_path.c_str(), delta._type);
        return false;
    }
    if (!runFilters(Filter::Modify, delta)) {
        publish(copyState());
        return false;
    }
    return setState(m_translator->modifyState(copyState(), delta), notify);
}

void Property::assignState(const State& state, bool notify)
{
    const int oldType = m_state._type;
    storeState(state);
    if (notify) {
        stateAssigned(oldType);
        return;
    }
    if (m_state._type != oldType) {
        replaceTranslator();
        notifyTranslatorChanged();
    }
}

void Property::replaceTranslator()
{
    qel::refptr<Translator> fresh(m_factory ? m_factory->createTranslator(this) : nullptr);
    m_translator.swap(fresh); // the old one is released as `fresh` goes
}

void Property::stateAssigned(int oldType)
{
    if (m_state._type != oldType) {
        replaceTranslator();
        notifyTranslatorChanged();
    }
    notifyObservers();
}

void Property::notifyObservers()
{
    StateMap* map = m_map.get();
    if (map && map->hasDeserializer())
        return; // observers hear loaded values from refreshAll
    // By index: an observer added during the walk is called in the same walk.
    for (size_t i = 0; i < m_observers.size(); ++i)
        m_observers[i]->stateChanged(this);
    if (m_translator) {
        qel::refptr<Translator> translator = m_translator;
        translator->onStateChanged();
    }
}

void Property::notifyTranslatorChanged()
{
    for (size_t i = 0; i < m_observers.size(); ++i)
        m_observers[i]->translatorChanged(this, m_translator.get());
}

void Property::addObserver(Observer* observer, bool tellCurrent)
{
    if (!observer || std::find(m_observers.begin(), m_observers.end(), observer) != m_observers.end())
        return;
    m_observers.push_back(observer);
    observer->addProperty(this);
    if (!tellCurrent || m_state._type == StateType::Empty || !m_translator)
        return;
    observer->translatorChanged(this, m_translator.get());
    observer->stateChanged(this);
}

void Property::removeObserver(Observer* observer)
{
    const auto before = m_observers.size();
    m_observers.erase(std::remove(m_observers.begin(), m_observers.end(), observer), m_observers.end());
    if (m_observers.size() != before)
        observer->removeProperty(this); // may drop the last reference to this
}

void Property::addFilter(Filter* filter)
{
    if (!filter)
        return;
    m_filters.emplace_back(filter);
    filter->attach(this);
    ++m_localFilters;
    postFilterCountChange(+1);
}

void Property::removeFilter(Filter* filter)
{
    m_filters.erase(std::remove_if(m_filters.begin(), m_filters.end(),
                                   [filter](const qel::weakptr<Filter>& w) {
                                       Filter* f = w.get();
                                       return !f || f == filter;
                                   }),
                    m_filters.end());
    --m_localFilters;
    postFilterCountChange(-1);
}

void Property::postFilterCountChange(int32_t delta)
{
    State change(StateType::RemoteFilterCount, 4);
    qel::le::store<int32_t>(change.mutableData(), delta);
    if (StateMap* map = m_map.get())
        map->modifyPropertyState(this, change);
}
