#pragma once
// Places on the device thread where a test can hold it while the GUI thread
// changes what the device thread reads. Passed by the host and by its block
// cutter through the host's slot (qelBase/PausePoint.h).

#include "qelBase/PausePoint.h"

enum class HostPausePoint {
    /// The routing choice was taken for this buffer; the client has not been
    /// called yet.
    RoutingTaken,
    /// One piece of a buffer longer than the maximum block size was
    /// delivered and more follow.
    PieceDelivered,
};
using HostPauseSlot = qel::PauseSlot<HostPausePoint>;
