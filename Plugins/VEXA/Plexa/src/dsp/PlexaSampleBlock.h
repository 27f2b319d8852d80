#pragma once
// The layouts of a Sample element's content: the sample block a user-sample
// record holds and the 64-byte zone record of a zone table. All numbers are
// little-endian and read by the functions here, never by casting a struct
// onto the bytes.
//
// Sample block: a 16-byte header (first word, two header words, channel
// count 1 or 2, format, the two initial decoder shifts), then by format:
// - 16-bit PCM (2) and float (4): word 1 the frame count, word 2 the source
//   rate in Hz; the interleaved samples at 16 (at 0 when the first word is
//   not 0, an older layout);
// - looped 16-bit (5): a 64-byte loop header at 16 (loop end in frames, loop
//   fraction in 1/65536 of a sample, loop mode, start position in
//   elements), the samples after it;
// - adaptive delta (any other format): word 1 the frame count, word 2 the
//   source rate; the restart table (64 entries per channel, the decoder's
//   shift in the top byte and its value + 2^21 in the low 24 bits, in units
//   of 2^-21), then one code byte per channel per frame. The first word
//   holds four idle codes (0x40: no change) that an ended one-shot reads.
//
// Any thread; nothing allocates.

#include "QVPlexaContent.h"

#include <cstdint>

namespace plexa {

enum class SampleFormat : int { Pcm16 = 2, Float = 4, Looped = 5, Adpcm = 0 };

constexpr int SampleHeaderBytes = 16;
constexpr int LoopHeaderBytes = 64;
constexpr int RestartEntries = 64;
/// The adaptive-delta code that changes nothing.
constexpr uint8_t IdleCode = 0x40;
/// The adaptive-delta decoder's largest shift.
constexpr int MaxShift = 15;

/// A sample block's header, checked against the block's size.
struct SampleInfo
{
    SampleFormat format = SampleFormat::Pcm16;
    int channels = 1;
    int32_t frames = 0;
    int32_t rate = 0;
    /// Byte offset of the first sample or code.
    int32_t dataOffset = 0;
    int initialShift[2] = {0, 0};
    // Looped 16-bit only.
    int32_t loopEnd = 0;
    uint16_t loopFraction = 0;
    uint16_t loopMode = 0;
    int32_t startPosition = 0;
};

/// Reads the header of the sample block `data`: false when the block is too
/// short for what its header says (frames × channels × bytes past the end,
/// a loop or start outside the samples), has no frames, no rate or a
/// channel count other than 1 and 2.
bool readSampleInfo(const QVPlexaData& data, SampleInfo& info);

/// Fields of a zone record by byte offset.
namespace zone {
constexpr int Ranges = 0;         // velocity low 0..7, key low 8..15, velocity high 16..23, key high 24..31
constexpr int Flags = 4;          // root key 0..6, 0x200 drum centre, 0x400 internal controller 130
constexpr int UserSample = 8;
constexpr int FrameLimit = 12;
constexpr int LoopLength = 16;    // frames; 0 one-shot
constexpr int FineTune = 20;      // float semitones
constexpr int LoopPitchStep = 24; // float semitones per wrap
constexpr int PanOffset = 28;     // float
constexpr int LevelFactor = 32;   // float
constexpr int VelocityToLevel = 36;
constexpr int CutoffOffset = 40;  // float, 0.1 an octave
constexpr int LoopMode = 44;      // signed byte
constexpr int FixedPitch = 45;    // byte
constexpr int Tag = 48;           // four characters; "ulov" marks a searched (unsorted) table
constexpr uint32_t DrumFlag = 0x200;
constexpr uint32_t ControllerFlag = 0x400;
} // namespace zone

/// One adaptive-delta code: the step to the next sample it stands for,
/// (code - 64) × 2^(shift - 21), or (code - 192) × 2^(shift - 21) after a
/// code of 0x80 or more raised the shift; codes 0x20..0x5F then lower a
/// positive shift. The shift never leaves 0..MaxShift, so no run of codes
/// drives the step past the float's range.
float decodeAdpcm(uint8_t code, int32_t& shift);

/// Whether the zone record at `record` carries the tag "ulov".
bool hasLoopTag(const uint8_t* record);

} // namespace plexa
