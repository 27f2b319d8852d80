#pragma once
// A set of options of a scoped enum whose values are single bits: the
// replacement for runs of bool parameters.
//
//     enum class K7PartApply : uint32_t { Rename = 1, ApplyId = 2 };
//     K7_FLAG_OPERATORS(K7PartApply)
//     void setPartState(..., K7Flags<K7PartApply> apply);
//     setPartState(..., K7PartApply::Rename | K7PartApply::ApplyId);

#include <type_traits>

template <class Enum>
class K7Flags
{
public:
    using Bits = std::underlying_type_t<Enum>;

    constexpr K7Flags() = default;
    constexpr K7Flags(Enum flag) : m_bits(Bits(flag)) {}

    constexpr bool has(Enum flag) const { return (m_bits & Bits(flag)) == Bits(flag); }
    constexpr K7Flags without(Enum flag) const { return fromBits(Bits(m_bits & ~Bits(flag))); }
    constexpr K7Flags operator|(K7Flags other) const { return fromBits(Bits(m_bits | other.m_bits)); }
    constexpr bool operator==(K7Flags other) const { return m_bits == other.m_bits; }
    constexpr bool operator!=(K7Flags other) const { return m_bits != other.m_bits; }
    constexpr Bits bits() const { return m_bits; }

private:
    static constexpr K7Flags fromBits(Bits bits)
    {
        K7Flags flags;
        flags.m_bits = bits;
        return flags;
    }

    Bits m_bits = 0;
};

/// a | b of two options of Enum gives their K7Flags.
#define K7_FLAG_OPERATORS(Enum)                                                      \
    constexpr K7Flags<Enum> operator|(Enum a, Enum b) { return K7Flags<Enum>(a) | b; }
