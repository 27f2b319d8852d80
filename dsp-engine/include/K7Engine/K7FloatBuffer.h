#pragma once
// An owned float block for audio and delay lines: `size` frames in use and
// `spare` frames after them (room for reading past the end). Sized in
// prepare or setup code, never in process.

#include <cstdint>

struct K7FloatBuffer
{
    /// No block, all fields zero.
    K7FloatBuffer() = default;
    ~K7FloatBuffer();
    K7FloatBuffer(const K7FloatBuffer&) = delete;
    K7FloatBuffer& operator=(const K7FloatBuffer&) = delete;
    K7FloatBuffer(K7FloatBuffer&& other) noexcept;
    K7FloatBuffer& operator=(K7FloatBuffer&& other) noexcept;

    /// A new block of size + spare floats when that total is above 0 and
    /// differs from the current one (the same total keeps the block and
    /// takes the new split); then the whole block is zeroed and the flag
    /// cleared. A total of 0 or less keeps the old block untouched. Throws
    /// std::bad_alloc when memory runs out.
    void resize(int size, int spare);

    float* data = nullptr;
    int32_t size = 0;
    int32_t spare = 0;
    /// Free for the owner; cleared by every resize.
    uint8_t flag = 0;
};
