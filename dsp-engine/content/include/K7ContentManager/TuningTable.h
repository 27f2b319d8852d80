#pragma once
// Tuning tables from ".scl" (Scala scale) and ".tun" (tuning table) files:
// the 648-byte table the tuning modules read from a content item's data.

#include <cstdint>

/// The table's layout (host byte order).
struct K7TuningTable
{
    /// ".tun": the highest note number defined (127 when all are);
    /// ".scl": the number of scale degrees, 1..kMaxDegrees.
    int32_t count;
    int32_t reserved;
    /// ".tun": entry n = deviation of MIDI note n from equal temperament in
    /// semitones, plus the base-frequency offset. ".scl": entry i (1..count)
    /// = semitones of degree i minus i; entry 0 is 0.
    float entries[128];
    /// Zero-terminated, at most 127 characters.
    char name[128];

    /// A scale has at most as many degrees as the table has entries after 0.
    static constexpr int kMaxDegrees = 127;
};
static_assert(sizeof(K7TuningTable) == 648, "the tuning table is 648 bytes");

/// Reads a Scala scale: "!" comment lines, the description, the degree count
/// and one pitch per degree, cents when the value has a decimal point and a
/// ratio ("3/2", or "2" for 2/1) otherwise; text after a value is ignored,
/// and so are lines that hold no pitch. A line whose number cannot be read
/// exactly (an exponent such as "1e999", more than 18 digits) is refused
/// with a warning, as a line without a pitch. Frees bytes (new[]); answers a new[]
/// table with *size 648, or null with *size 0 when the file has no degree
/// count or one outside 1..kMaxDegrees.
char* k7ReadScala(char* bytes, int* size);

/// Reads a tuning-table text: ";" comment lines (the first names the table),
/// "basefreq=" with the frequency of MIDI note 0 and "note N=" with note N's
/// pitch in cents above 8.1758 Hz. Notes outside 0..127 or more than 100
/// semitones from their equal-tempered pitch are ignored; when the highest
/// note defined is below 127 the table repeats with that period. Frees bytes
/// (new[]); answers a new[] table with *size 648, or null with *size 0 when
/// no note is defined or note 0 alone (a table of period 0).
char* k7ReadTun(char* bytes, int* size);
