#pragma once
// What the step editors hand their views to draw: a list of blits from the
// sprite sheet, laid out as the editors' callers read it.

#include <cstdint>

namespace step {

/// One display-list entry: a blit of the sprite sheet's source rectangle to
/// a point of the grid. A list ends with an entry whose first value is -1.
struct DisplayEntry
{
    int32_t sourceLeft = -1;
    int32_t sourceTop = 0;
    int32_t sourceRight = 0;
    int32_t sourceBottom = 0;
    int32_t destX = 0;
    int32_t destY = 0;
};
static_assert(sizeof(DisplayEntry) == 24, "six int32");

} // namespace step
