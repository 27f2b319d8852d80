/*
 * Manages reference-counted byte blocks in which a Header sits directly before the bytes m_bytes
 * points to. releaseTo() gives up one reference and, if it was the last, queues the block in a
 * DeferredFrees, whose freeAll() destroys it later.
 */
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

void SharedBytes::releaseTo(DeferredFrees& frees) noexcept
{
    // Emptied first, so this handle cannot release the same reference twice.
    char* bytes = std::exchange(m_bytes, nullptr);
    if (!bytes)
        return;
    Header* header = reinterpret_cast<Header*>(bytes) - 1;
    // acq_rel as in the destructor: the owner thread that frees the block
    // sees every write made through the other copies.
    if (header->count.fetch_sub(1, std::memory_order_acq_rel) == 1)
        frees.m_blocks.push(header);
}

void SharedBytes::DeferredFrees::freeAll() noexcept
{
    Header* header = m_blocks.takeAll();
    while (header) {
        // The link lies inside the block, so it is read before destroy() frees it.
        Header* next = header->nextToFree;
        destroy(header);
        header = next;
    }
}
