#pragma once
// One row of a module type's static parameter table, shared by all instances
// of the type. Rows live only in memory (patch files store identifiers), so
// the record has the natural layout of the platform: on a 64-bit build the
// four pointers make it 56 bytes instead of the eight 32-bit fields of a
// 32-bit build. Code that walks or checks a table uses sizeof.

#include <cstdint>

class qvParameterType;

/// The 32-bit code of four characters, first character most significant:
/// qvFourCC("text") == 0x74657874.
constexpr uint32_t qvFourCC(const char (&code)[5])
{
    return (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16)
           | (uint32_t(uint8_t(code[2])) << 8) | uint32_t(uint8_t(code[3]));
}

/// Whether a data id (setData/getData) is the code of `code`.
constexpr bool isDataCode(int id, const char (&code)[5])
{
    return uint32_t(id) == qvFourCC(code);
}

struct ParameterDescriptor
{
    /// Kinds of row.
    enum : uint32_t {
        Ordinary = 0,
        /// A text value exchanged through setData/getData with the row index as
        /// the identifier; its entry in the value array stays 0.
        Text = qvFourCC("text"),
        /// A momentary trigger button with an on/off type.
        Button = qvFourCC("butn"),
    };

    /// Host hints; the engine itself never reads them.
    enum : int32_t {
        /// Changes the module's processing structure (effect type, filter mode...).
        StructureFlags = 2,
        /// Changes the patch's routing or note assignment (bus, key range...).
        RoutingFlags = 3,
    };

    int32_t index;                 // equals the row's position in its table
    const char* identifier;        // persistent key; null for a row without one
    uint32_t kind;                 // Ordinary, Text or Button
    float defaultValue;            // normalised 0..1
    const char* label;             // display name; null on Text rows
    const qvParameterType* type;   // formatting and parsing; null on Text rows
    const char* tooltip;           // help text or null
    int32_t flags;                 // 0, StructureFlags or RoutingFlags
};
