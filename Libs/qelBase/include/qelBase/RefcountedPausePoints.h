#pragma once
// Where the counting of qel::refcounted (Refcounted.h) lets a test hold a
// thread: its two hand-overs between threads, the first weak reference
// installing the weak block and lock() taking a reference through it.

#include "qelBase/PausePoint.h"

enum class RefcountedPausePoint : int {
    /// The first weak reference: the block is built and holds the count it
    /// read; not yet installed. The object passes.
    WeakBlockBuilt,
    /// weakptr::lock(): the strong count read was above 0; the increment not
    /// yet tried. The block passes.
    StrongCountRead,
};
QEL_PAUSE_HOOK_DECLARE(RefcountedPausePoint);
