#include "StateMap/SharedBytes.h"

#include <cstring>
#include <new>

SharedBytes SharedBytes::zeroFilled(int32_t size)
{
    SharedBytes bytes;
    if (size <= 0)
        return bytes;
    void* block = ::operator new(sizeof(Header) + static_cast<size_t>(size));
    Header* header = new (block) Header;
    bytes.m_bytes = reinterpret_cast<char*>(header + 1);
    std::memset(bytes.m_bytes, 0, static_cast<size_t>(size));
    return bytes;
}

void SharedBytes::destroy(Header* header) noexcept
{
    header->~Header();
    ::operator delete(header);
}
