#pragma once
// One sounding note of one element, and the engine's list of active voices.
//
// The engine owns 64 voice records for its whole life; a voice is started on
// an element slot (QVPlexa::activateVoice), renders into the engine's mix
// through its render routine while it is in the active list, and leaves the
// list once its release has faded or its sample data has ended.
//
// Audio thread only.

#include <cstdint>

class QVPlexa;

class QVPlexaVoice
{
public:
    /// Adds `frames` interleaved stereo frames of this voice into `mix`.
    using Render = void (*)(QVPlexaVoice& voice, float* mix, int frames, void* context);

    /// The routine the voice renders with and its context; a voice without
    /// one renders nothing.
    Render render = nullptr;
    void* renderContext = nullptr;
    /// Render codes 2 and 16 and above play sample data.
    int renderCode = 0;
    /// The content data the voice plays (type, ECO flag, bank, program as in
    /// QVH::queueForUnload); 0 for none.
    uint32_t contentCode = 0;
    /// Set once the voice is released; with the amplitude below 0.0001 the
    /// release has finished.
    bool releasing = false;
    float amplitude = 0.0f;
    /// The voice's current left and right output levels.
    float outputLevel[2] = {0.0f, 0.0f};
    /// False once a sample voice has played its last frame.
    bool hasSampleData = false;

    /// Whether the render code is one that plays sample data.
    bool playsSample() const { return renderCode == 2 || renderCode >= 16; }
};

/// An entry of the active voice list: which voice, on which element slot, for
/// which note. The list is sorted by element slot; the entries past the
/// active count hold the free voice indexes.
struct PlexaActiveVoice
{
    uint8_t voice = 0;
    uint8_t elementSlot = 0;
    uint8_t note = 0;
    /// 0 released; otherwise the key is still held or sustained.
    uint8_t keyDown = 0;
    int32_t muteGroup = 0;
    int32_t retrigger = 0;
};
static_assert(sizeof(PlexaActiveVoice) == 12, "the active list is a packed array of small records");
