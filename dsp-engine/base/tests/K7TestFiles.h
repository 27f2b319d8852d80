#pragma once
// K7File doubles for the writer tests.

#include "K7Base/K7File.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace k7test {

/// A file in memory. With a byte budget it behaves like a disk that fills up:
/// a write past the budget stores only what still fits and answers false.
class MemoryFile : public K7File
{
public:
    explicit MemoryFile(int64_t budget = -1) : m_budget(budget) {}

    int64_t length() const override { return 0; }
    int64_t position() const override { return m_position; }
    bool seek(int64_t offset) override
    {
        if (offset < 0 || offset > int64_t(bytes.size()))
            return false;
        m_position = offset;
        return true;
    }
    int read(void*, int) override { return 0; }
    bool write(const void* data, int length) override
    {
        int64_t n = length;
        if (m_budget >= 0)
            n = std::min<int64_t>(n, std::max<int64_t>(0, m_budget - m_position));
        if (int64_t(bytes.size()) < m_position + n)
            bytes.resize(size_t(m_position + n));
        std::memcpy(bytes.data() + m_position, data, size_t(n));
        m_position += n;
        return n == length;
    }

    uint32_t u32(size_t at) const
    {
        return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16
            | uint32_t(bytes[at + 3]) << 24;
    }
    uint16_t u16(size_t at) const { return uint16_t(bytes[at] | bytes[at + 1] << 8); }
    std::string text(size_t at, size_t n) const { return std::string(bytes.begin() + at, bytes.begin() + at + n); }

    std::vector<uint8_t> bytes;

private:
    int64_t m_position = 0;
    int64_t m_budget;
};

/// Counts positions without keeping bytes, for sizes near the 4 GiB limit.
class NullFile : public K7File
{
public:
    int64_t length() const override { return 0; }
    int64_t position() const override { return m_position; }
    bool seek(int64_t offset) override
    {
        m_position = offset;
        return offset >= 0;
    }
    int read(void*, int) override { return 0; }
    bool write(const void* data, int length) override
    {
        // Header fields and patches are small; keep those by offset.
        if (length <= 8) {
            auto* p = static_cast<const uint8_t*>(data);
            small[m_position] = std::vector<uint8_t>(p, p + length);
        }
        m_position += length;
        end = std::max(end, m_position);
        return true;
    }
    uint32_t u32(int64_t at) const
    {
        for (const auto& [offset, b] : small) {
            if (offset <= at && at + 4 <= offset + int64_t(b.size())) {
                const size_t i = size_t(at - offset);
                return uint32_t(b[i]) | uint32_t(b[i + 1]) << 8 | uint32_t(b[i + 2]) << 16
                    | uint32_t(b[i + 3]) << 24;
            }
        }
        return 0;
    }
    /// Moves on as if n bytes had been written by somebody else.
    void skip(int64_t n) { m_position += n; end = std::max(end, m_position); }

    int64_t end = 0;
    std::map<int64_t, std::vector<uint8_t>> small;

private:
    int64_t m_position = 0;
};

} // namespace k7test
