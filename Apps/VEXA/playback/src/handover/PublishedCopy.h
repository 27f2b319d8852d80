#pragma once
// The hand-over of the lists the audio thread walks in the mixer (a mixer's
// channel lists, a channel's routes and slot row): the GUI thread edits its
// own list and publishes a complete copy of it; the audio thread adopts the
// newest copy at the start of a pass and walks it; a copy is freed on the
// GUI thread once the audio thread has adopted a later one. This is the
// engine's one list hand-over, K7ListHandover (its header holds the protocol
// and the memory orders); these lists hold their elements by counted
// reference, so an element removed from the GUI thread's list lives until
// the last copy that holds it is freed, and nothing is retired separately.
//
// A publish never waits for the audio thread, and the audio thread never
// waits, allocates or frees.

#include "K7Engine/K7ListHandover.h"

#include <memory>

/// Nothing is retired apart from the lists themselves.
struct PublishedCopyNothingRetired
{
};

template <class List>
using PublishedCopy = K7ListHandover<List, PublishedCopyNothingRetired>;

/// GUI thread: publishes a copy of `list`.
template <class List>
void publishCopy(PublishedCopy<List>& published, const List& list)
{
    published.publish(std::make_unique<List>(list));
}

/// Audio thread: one reader pass. Adopts the newest copy, if there is one
/// and no outer pass over this list runs (calling onAdopt(copy) first), then
/// calls visit(element) for each element of the adopted copy, in order.
template <class List, class OnAdopt, class Visit>
void walkPublished(PublishedCopy<List>& published, OnAdopt&& onAdopt, Visit&& visit)
{
    published.adopt(onAdopt);
    typename PublishedCopy<List>::Walk walk(published);
    if (const List* list = walk.list())
        for (const auto& element : *list)
            visit(element);
}

template <class List, class Visit>
void walkPublished(PublishedCopy<List>& published, Visit&& visit)
{
    walkPublished(published, [](const List&) {}, visit);
}
