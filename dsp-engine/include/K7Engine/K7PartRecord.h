#pragma once
// A patch's record of one part: its module, where it came from, its fade and
// its parameter values. The module registry creates the module and fills the
// fields that follow from the type; the patch does the rest.

#include "K7Engine/K7Flags.h"
#include "K7Engine/K7ModuleCategory.h"
#include "K7Engine/K7Relaxed.h"
#include "K7Engine/ParameterDescriptor.h"

#include <atomic>
#include <cstdint>

class qvDSP;

/// One parameter of a part: its base value. The patch's Relative
/// assignments add their offsets to it (the modulator lists live in the
/// patch's assignment table, K7AssignmentTable.h).
struct K7PartValue
{
    /// Written by parameter changes from any thread (relaxed atomic).
    K7Relaxed<float> base{0.0f};
};

/// What the audio thread held back from a bypassed part's module, to be
/// delivered when the part comes back.
enum class K7PartMissed : uint32_t {
    /// The module's prepare with the patch's stream (the patch was prepared).
    Prepare = 1,
    /// Its entry in a list the audio thread took ('K7pc').
    Entry = 2,
    /// The patch state changed ('K7ps').
    PatchState = 4,
    /// Stream changes (streamInfoChanged), gathered.
    StreamChange = 8,
    /// The pitch state.
    PitchState = 16,
};
K7_FLAG_OPERATORS(K7PartMissed)

struct K7PartRecord
{
    /// Who may call the module:
    /// - Active, Fading, Pending: the audio thread (process, MIDI, data
    ///   messages); only the audio thread moves a part out of these states.
    /// - Bypassed: the audio thread faded the part out and calls nothing on
    ///   it any more; idle may claim it (compare-exchange to Resetting).
    /// - Resetting: idle runs the module's reset on the control thread.
    /// - Reset: the reset is over; the audio thread brings the module up to
    ///   date at its next block (what it missed while bypassed) and makes
    ///   the part Pending.
    enum FadeState : int32_t {
        Active = 0,
        Fading = 1,
        Bypassed = 2,
        Pending = 3,
        Resetting = 4,
        Reset = 5,
    };

    /// The parameter codes of the part's 'mute' and 'solo' pair (the last
    /// two values).
    static constexpr uint32_t MuteCode = qvFourCC("mute");
    static constexpr uint32_t SoloCode = qvFourCC("solo");

    /// Bypassed, being reset or not yet back: the audio thread calls
    /// nothing on the module (no audio, no MIDI, no data messages).
    bool isBypassed() const
    {
        const int32_t s = fadeState.load(std::memory_order_acquire);
        return s == Bypassed || s == Resetting || s == Reset;
    }
    /// Audio thread: notes what the module missed.
    void miss(K7PartMissed what) { missed = missed | what; }

    K7PartRecord() = default;
    /// Releases the module (IDSPInterface release), then frees the name and
    /// the values.
    ~K7PartRecord();
    K7PartRecord(const K7PartRecord&) = delete;
    K7PartRecord& operator=(const K7PartRecord&) = delete;

    /// Null until the registry created it.
    qvDSP* module = nullptr;
    /// The registry's type name (static text, not owned).
    const char* typeName = nullptr;
    /// Display name (owned, new[]).
    char* name = nullptr;
    /// The audio thread moves it; idle takes a Bypassed part through Resetting
    /// to Reset. Release/acquire: the audio thread that sees Reset also sees
    /// everything the reset wrote.
    std::atomic<int32_t> fadeState{Pending};
    /// What the module missed while bypassed (audio thread only), with the
    /// stream changes gathered: their flags, and the value to pass on (the
    /// sum of the position jumps when there was one, else the last value).
    K7Flags<K7PartMissed> missed;
    int32_t missedStreamFlags = 0;
    double missedStreamValue = 0.0;
    /// Share of the dry signal in the part's output, 0..1.
    float fadeGain = 0.0f;
    /// count + 2 values (owned, new[]): the module's automatable parameters,
    /// then 'mute' and 'solo'.
    K7PartValue* values = nullptr;
    int32_t count = 0;
    /// The registry category of the type; None until a module was created.
    K7ModuleCategory kind = K7ModuleCategory::None;
    /// Set by parameter changes from any thread, read on the audio thread.
    K7Relaxed<bool> mute{false};
    K7Relaxed<bool> solo{false};
    /// k7ReceivesMidi(kind).
    bool receivesMidi = false;
    /// k7IsMidiSource(kind).
    bool midiSource = false;
};
