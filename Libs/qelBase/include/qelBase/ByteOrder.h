#pragma once
// Little-endian field access for State payloads and file records. Payloads are
// packed records with no alignment; memcpy keeps every access defined.

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace qel::le {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "payload access assumes a little-endian host");

template <class T>
inline T load(const void* p)
{
    static_assert(std::is_trivially_copyable_v<T>);
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
inline void store(void* p, T v)
{
    static_assert(std::is_trivially_copyable_v<T>);
    std::memcpy(p, &v, sizeof v);
}

} // namespace qel::le
