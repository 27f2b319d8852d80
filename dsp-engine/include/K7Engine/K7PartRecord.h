#pragma once
// A patch's record of one part: its module, where it came from, its fade and
// its parameter values. The module registry creates the module and fills the
// fields that follow from the type; the patch does the rest.

#include "K7Engine/K7ModuleCategory.h"
#include "K7Engine/K7Relaxed.h"

#include <atomic>
#include <cstdint>

class qvDSP;
/// An element of a parameter's modulator list (the patch's modulation).
struct K7ModulatorLink;

/// One parameter of a part: the base value and the modulators added to it.
struct K7PartValue
{
    /// Written by parameter changes from any thread (relaxed atomic).
    K7Relaxed<float> base{0.0f};
    K7ModulatorLink* modulators = nullptr;
};

struct K7PartRecord
{
    /// Resetting: idle is running the module's reset on the control thread;
    /// the audio thread treats it like Bypassed and calls nothing on the module.
    enum FadeState : int32_t { Active = 0, Fading = 1, Bypassed = 2, Pending = 3, Resetting = 4 };

    /// Bypassed or being reset: the module gets no audio and no MIDI.
    bool isBypassed() const
    {
        const int32_t s = fadeState.load(std::memory_order_acquire);
        return s == Bypassed || s == Resetting;
    }

    K7PartRecord() = default;
    /// Releases the module (IDSPInterface release), then frees the name and
    /// the values. Modulator lists are the patch's to empty before.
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
    /// back to Pending. Release/acquire: the audio thread that sees Pending
    /// also sees everything the reset wrote.
    std::atomic<int32_t> fadeState{Pending};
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
