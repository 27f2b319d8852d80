#pragma once
// A list the audio thread walks that mostly grows at its end (a group clip's
// children while a session opens): each addition costs O(1) (amortised),
// where publishing a whole copy per addition (PublishedCopy.h) costs O(n),
// so that n additions one by one cost O(n^2).
//
// The elements lie in a run of slots that the published lists share: a
// published list is the first `count` slots of a run. A slot below the count
// of any published list never changes, so an addition writes the next free
// slot and publishes a longer list over the same run; a full run is copied
// once into one twice its size; a removal copies the remaining elements into
// a new run. It is the engine's one list hand-over, K7ListHandover, over
// these views: a view is published, adopted, walked and freed as any list
// is, and a run is held (shared_ptr) by the views over it and by the control
// side, so it goes on the control thread with the last of them. The audio
// thread never touches a run's count of holders: it reads slots only.
//
// Memory order: an addition writes its slot before the publish, whose
// acq_rel exchange pairs with the audio thread's acquire adoption
// (K7ListHandover): every slot of an adopted view is visible to the audio
// thread. The control thread writes only slots at or above the count of
// every view over that run, which the audio thread never reads.
//
// Threads: append, remove, elements and the destructor on the control (GUI)
// thread; walkPublished (PublishedCopy.h) over published() on the audio
// thread. Nothing on the audio thread allocates, frees, locks or waits.

#include "handover/PublishedCopy.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

template <class T>
class GrowingPublishedList
{
    struct Run
    {
        explicit Run(size_t size) : items(new T[size]), capacity(size) {}
        std::unique_ptr<T[]> items;
        size_t capacity;
        size_t used = 0;
    };

public:
    /// The first `count` slots of a run, as the audio thread walks them.
    class View
    {
    public:
        View() = default;
        View(std::shared_ptr<const Run> run, size_t count) : m_run(std::move(run)), m_count(count) {}
        const T* begin() const { return m_run ? m_run->items.get() : nullptr; }
        const T* end() const { return begin() + m_count; }
        size_t size() const { return m_count; }

    private:
        std::shared_ptr<const Run> m_run;
        size_t m_count = 0;
    };

    /// The smallest run.
    static constexpr size_t kFirstCapacity = 16;

    /// Control thread. Publishes the empty list.
    GrowingPublishedList() { m_published.publish(std::make_unique<View>()); }
    /// No audio may run.
    ~GrowingPublishedList() { m_published.clear(); }
    GrowingPublishedList(const GrowingPublishedList&) = delete;
    GrowingPublishedList& operator=(const GrowingPublishedList&) = delete;

    // -- Control thread -----------------------------------------------------------

    /// Appends `element` and publishes the longer list.
    void append(const T& element)
    {
        if (!m_run || m_run->used == m_run->capacity)
            regrow(m_elements, std::max(kFirstCapacity, 2 * m_elements.size()));
        m_run->items[m_run->used++] = element;
        m_elements.push_back(element);
        publish();
    }

    /// Removes the first element equal to `element` and publishes the list
    /// without it; false when there is none.
    bool remove(const T& element)
    {
        const auto found = std::find(m_elements.begin(), m_elements.end(), element);
        if (found == m_elements.end())
            return false;
        m_elements.erase(found);
        regrow(m_elements, std::max(kFirstCapacity, 2 * m_elements.size()));
        publish();
        return true;
    }

    /// The elements in order, as the next adoption gives them.
    const std::vector<T>& elements() const { return m_elements; }

    /// The hand-over the audio thread walks (walkPublished).
    PublishedCopy<View>& published() { return m_published; }

private:
    /// A new run of `capacity` slots holding `elements`.
    void regrow(const std::vector<T>& elements, size_t capacity)
    {
        auto run = std::make_shared<Run>(capacity);
        std::copy(elements.begin(), elements.end(), run->items.get());
        run->used = elements.size();
        m_run = std::move(run);
    }

    void publish() { m_published.publish(std::make_unique<View>(m_run, m_run ? m_run->used : 0)); }

    /// The list itself, for lookups and removals.
    std::vector<T> m_elements;
    /// The run additions write into.
    std::shared_ptr<Run> m_run;
    PublishedCopy<View> m_published;
};
