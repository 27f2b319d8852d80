#pragma once
// REX loops: a sliced Sample decoded through the outside REX library
// (platform/rex/RexLibrary.h), and the process-wide load of that library.
//
// The library is loaded on the first REX file and stays loaded until
// k7UnloadRexLibrary (the REX player's destruction, program exit). Without
// an installed library every REX file gives "REX DLL not found. Please
// re-install". Control thread only.

#include "K7Samples/Sample.h"

#include <cstddef>
#include <cstdint>

/// The library's answers and the engine's refusals. Ok is success; a loop
/// without slices is reported as NoSlices.
enum class K7RexCode : int32_t {
    Ok = 1,
    DllOutOfMemory = 100,
    DllCorrupt = 101,
    DllTooOld = 102,
    DllNotFound = 103,
    DllTooNew = 104,
    OutOfMemory = 105,
    FileCorrupt = 106,
    FileTooNew = 107,
    BarsBeatsUndefined = 108,
    OsNotSupported = 109,
    NoSlices = -1,
};

/// The text for a code: "REX DLL not found. Please re-install", ..., or
/// "REX DLL used incorrectly (error N)" for codes without a text of their own.
void k7RexErrorText(int code, char* text, std::size_t size);

/// Loads the library for this process, or adds a reference to the load.
/// Answers 1, or why the library cannot be used: 100 out of memory, 101
/// damaged (it does not load, its version cannot be read, a function is
/// missing, "Open" refuses), 102 too old (a version below 1.0.1001), 103 not
/// found, 104 too new (version 2 or later).
int k7LoadRexLibrary();
/// Drops a reference; the last one calls "Close" and unloads the library.
void k7ReleaseRexLibrary();
/// Drops the load SampleREX keeps, when it holds one ("Unloaded REX dll").
void k7UnloadRexLibrary();

class SampleREX : public Sample
{
public:
    /// Decodes the loop file's bytes (allocated with new[]; freed here). With
    /// renderWhole the slices lie back to back; otherwise each slice starts at
    /// its beat position, cut at the next slice and faded out over its last
    /// 0.7 ms. On failure the sample has no data and errorText says why.
    SampleREX(const char* path, char* bytes, int32_t size, bool renderWhole);

    /// Empty when the loop decoded.
    char errorText[64] = {};

    /// Slices a loop may have: far beyond any loop, small enough that a
    /// corrupt count costs nothing.
    static constexpr int kMaxSlices = 1 << 16;
    /// Seconds of fade at the end of a placed slice.
    static constexpr double kFadeSeconds = 0.0007;
};
