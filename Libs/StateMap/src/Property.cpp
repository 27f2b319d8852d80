#include "StateMap/Property.h"

#include "StateMap/StateMap.h"
#include "StateMap/Translator.h"
#include "StateMap/TranslatorFactory.h"

#include "qelBase/ByteOrder.h"
#include "qelBase/RealTimeThread.h"

#include <QtGlobal>
#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

QEL_PAUSE_HOOK_DEFINE(PropertyPausePoint);

// ---------------------------------------------------------------- Observer

Property::Observer::~Observer()
{
    // First to last, each property's reference dropped right after it lets
    // go of this observer, as removeObserver would; the list is taken whole
    // first, so that one observer of millions of properties (the undo
    // history of a wide session) does not shift the rest of its list down
    // at every step. A property whose last reference this was erases its
    // entry from the map's registry, a slot anywhere in an array of
    // millions: asked for some properties ahead, those misses overlap
    // rather than come one after the other.
    constexpr size_t kAhead = 8;
    while (!m_properties.empty()) {
        std::vector<qel::refptr<Property>> taken;
        taken.swap(m_properties);
        const size_t count = taken.size();
        for (size_t i = 0; i < count; ++i) {
            if (i + 2 * kAhead < count)
                taken[i + 2 * kAhead]->prefetchObject();
            if (i + kAhead < count)
                taken[i + kAhead]->prefetchRegistryEntry();
            qel::refptr<Property>& property = taken[i];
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

qel::refptr<Property> Property::create(std::string_view path, StateMap* map)
{
    if (path.size() > std::numeric_limits<uint32_t>::max() - 1)
        throw std::length_error("Property: path too long");
    // The path's bytes go right after the object and the weak block (every
    // property is weakly referenced by the registry) right before it: one
    // allocation, and the bytes the registry keys on stay where they are
    // while the property lives.
    void* memory = qel::refcounted::allocateWithWeakBlock(sizeof(Property) + path.size() + 1);
    char* bytes = static_cast<char*>(memory) + sizeof(Property);
    if (!path.empty())
        std::memcpy(bytes, path.data(), path.size());
    bytes[path.size()] = '\0';
    Property* property;
    try {
        property = new (memory) Property(path, map);
    } catch (...) {
        qel::refcounted::freeWithWeakBlock(memory);
        throw;
    }
    return qel::refptr<Property>(property);
}

Property::Property(std::string_view path, StateMap* map)
    : qel::refcounted(WeakBlockBefore{this}), m_map(map), m_pathSize(uint32_t(path.size()))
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
        map->releaseEntry(path());
    if (Translator* translator = m_translator.exchange(nullptr, std::memory_order_acq_rel))
        translator->release();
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
    if (!m_extras || !isTyped())
        return true;
    // Walked by index: a filter added during the walk is asked too.
    for (size_t i = 0; i < m_extras->filters.size(); ++i) {
        qel::refptr<Filter> filter = m_extras->filters[i].lock();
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
            extras().remoteFilters += qel::le::load<int32_t>(delta.data());
        return true;
    }
    if (!isTyped()) {
        qWarning("Property::modifyState: %s has no translator; modification %d refused",
                 path().c_str(), delta._type);
        return false;
    }
    if (!runFilters(Filter::Modify, delta)) {
        publish(copyState());
        return false;
    }
    // Held: a filter or observer may change the type (and the translator)
    // before the result is stored.
    qel::refptr<Translator> translator(this->translator());
    if (!translator)
        return false; // the map went while the filters ran
    return setState(translator->modifyState(copyState(), delta), notify);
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

bool Property::isTyped() const
{
    if (madeTranslator())
        return true;
    TranslatorFactory* factory = mapFactory();
    return factory && factory->making(m_state._type) != TranslatorFactory::Making::Never;
}

TranslatorFactory* Property::mapFactory() const
{
    StateMap* map = m_map.get();
    return map ? map->factory() : nullptr;
}

Translator* Property::makeTranslator() const
{
    // A real-time thread submits through a translator made before it was
    // handed the property: making one allocates (and reads the State under
    // its lock). Reported like any blocking call, still done, so that the
    // caller gets the translator it asked for.
    qel::noteBlockingCall("Property::translator (first ask)");
    // Counted: off the owner thread the map may be going meanwhile. A
    // property whose map is gone gets no translator.
    const qel::refptr<StateMap> map = m_map.lock();
    TranslatorFactory* factory = map ? map->factory() : nullptr;
    if (!factory || factory->making(state()._type) == TranslatorFactory::Making::Never)
        return nullptr;
    Translator* fresh = factory->createTranslator(const_cast<Property*>(this));
    if (!fresh)
        return nullptr;
    fresh->addRef();
    qel::PauseHook<PropertyPausePoint>::pass(PropertyPausePoint::TranslatorMadeNotPublished, this);
    // Acq_rel: the winner publishes a whole object; a loser reads the
    // winner's whole object.
    Translator* expected = nullptr;
    if (m_translator.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel, std::memory_order_acquire))
        return fresh;
    fresh->release(); // another thread's came first
    return expected;
}

void Property::replaceTranslator()
{
    // The old one goes after the new one is made, as callers holding the old
    // one expect; types that need theirs at once get it here, the others
    // when first asked.
    Translator* old = m_translator.exchange(nullptr, std::memory_order_acq_rel);
    TranslatorFactory* factory = mapFactory();
    if (factory && factory->making(m_state._type) == TranslatorFactory::Making::AtTypeChange)
        translator();
    if (old)
        old->release();
}

void Property::resetTranslatorTransients()
{
    if (Translator* made = madeTranslator()) {
        made->resetNonValueRelated();
        return;
    }
    TranslatorFactory* factory = mapFactory();
    if (factory && factory->translatorResets(m_state._type)) {
        if (Translator* made = translator())
            made->resetNonValueRelated();
    }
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
    // A translator not made yet has nobody listening to it.
    if (Translator* made = madeTranslator()) {
        qel::refptr<Translator> translator(made);
        translator->onStateChanged();
    }
}

void Property::prefetchRegistryEntry() const
{
    if (StateMap* map = m_map.get())
        map->prefetchEntry(path());
}

void Property::notifyTranslatorChanged()
{
    // Observers are told of the new translator as before, so it is made for
    // them; with nobody to tell it waits for its first ask.
    for (size_t i = 0; i < m_observers.size(); ++i)
        m_observers[i]->translatorChanged(this, translator());
}

void Property::addObserver(Observer* observer, bool tellCurrent)
{
    if (!observer || m_observers.contains(observer))
        return;
    m_observers.push_back(observer);
    observer->addProperty(this);
    if (!tellCurrent || m_state._type == StateType::Empty)
        return;
    Translator* current = translator();
    if (!current)
        return;
    observer->translatorChanged(this, current);
    observer->stateChanged(this);
}

void Property::removeObserver(Observer* observer)
{
    if (m_observers.erase(observer))
        observer->removeProperty(this); // may drop the last reference to this
}

void Property::addFilter(Filter* filter)
{
    if (!filter)
        return;
    Extras& more = extras();
    more.filters.emplace_back(filter);
    filter->attach(this);
    ++more.localFilters;
    postFilterCountChange(+1);
}

void Property::removeFilter(Filter* filter)
{
    Extras& more = extras();
    more.filters.erase(std::remove_if(more.filters.begin(), more.filters.end(),
                                      [filter](const qel::weakptr<Filter>& w) {
                                          Filter* f = w.get();
                                          return !f || f == filter;
                                      }),
                       more.filters.end());
    --more.localFilters;
    postFilterCountChange(-1);
}

void Property::postFilterCountChange(int32_t delta)
{
    State change(StateType::RemoteFilterCount, 4);
    qel::le::store<int32_t>(change.mutableData(), delta);
    if (StateMap* map = m_map.get())
        map->modifyPropertyState(this, change);
}

Property::Extras& Property::extras()
{
    if (!m_extras)
        m_extras = std::make_unique<Extras>();
    return *m_extras;
}

// ----------------------------------------------------- Property::ObserverList

Property::ObserverList::~ObserverList()
{
    if (m_capacity > 1)
        delete[] (m_many - gap() - 1);
}

bool Property::ObserverList::contains(const Observer* observer) const
{
    for (size_t i = 0; i < m_size; ++i)
        if ((*this)[i] == observer)
            return true;
    return false;
}

void Property::ObserverList::reallocate(uint32_t capacity)
{
    // One slot more than the observers take: the front's count.
    Observer** block = new Observer*[size_t(capacity) + 1];
    for (uint32_t i = 0; i < m_size; ++i)
        block[i + 1] = (*this)[i];
    if (m_capacity > 1)
        delete[] (m_many - gap() - 1);
    m_many = block + 1;
    setGap(0);
    m_capacity = capacity;
}

void Property::ObserverList::push_back(Observer* observer)
{
    if (m_size == 0 && m_capacity == 1) {
        m_one = observer;
        m_size = 1;
        return;
    }
    if (m_capacity == 1) {
        // Three pointers and the count fill the smallest block malloc hands
        // out.
        reallocate(3);
    } else if (gap() + m_size == m_capacity) {
        if (m_capacity > std::numeric_limits<uint32_t>::max() / 2)
            throw std::length_error("Property: too many observers");
        const size_t gap = this->gap();
        if (gap >= m_capacity / 2) {
            // Half the array lies empty at its front: the list moves there.
            Observer** front = m_many - gap;
            std::memmove(front, m_many, m_size * sizeof(Observer*));
            m_many = front;
            setGap(0);
        } else {
            reallocate(m_capacity * 2);
        }
    }
    m_many[m_size++] = observer;
}

bool Property::ObserverList::erase(const Observer* observer)
{
    if (m_capacity == 1) {
        if (m_size == 0 || m_one != observer)
            return false;
        m_one = nullptr;
        m_size = 0;
        return true;
    }
    // Looked for from both ends: a list is mostly taken down in the order
    // it was built, or the other way.
    size_t at = m_size;
    for (size_t front = 0, back = m_size; front < back; ++front) {
        if (m_many[front] == observer) {
            at = front;
            break;
        }
        if (m_many[--back] == observer) {
            at = back;
            break;
        }
    }
    if (at == m_size)
        return false;
    if (at < m_size - 1 - at) {
        // Those before it move one slot on, into its place.
        const size_t gap = this->gap();
        std::memmove(m_many + 1, m_many, at * sizeof(Observer*));
        ++m_many;
        setGap(gap + 1);
    } else {
        std::memmove(m_many + at, m_many + at + 1, (m_size - 1 - at) * sizeof(Observer*));
    }
    if (--m_size == 0) {
        m_many -= gap();
        setGap(0);
    }
    return true;
}
