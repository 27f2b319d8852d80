#pragma once
// "Sampler": the synth base playing a sample map. Each note picks the zone
// of the loaded map for its key and velocity and plays the zone's sample
// (linear interpolation, its loop when it has one, to its end when not)
// through a four-pole ladder filter per channel. The voice's pitch follows
// the synth at every control tick: octave, semitones, fine tune, bend,
// glide and pitch modulation move the playback step as they move an
// oscillator. The zone's gain scales the note.
//
// The map arrives as a path (data row 195, "Content") on the control thread
// and is loaded through the patch's content manager; maps it replaces stay
// alive until no voice plays from them (SampleMapSlot).
//
// Threads: as the synth base; setData and getData of the map's path on the
// control thread.

#include "common/LadderFilter.h"
#include "common/SampleMapSlot.h"
#include "common/SampleReader.h"
#include "synths/DetuneSynth.h"

struct SamplerVoice : DetuneVoice
{
    /// The map the voice plays from.
    const K7ContentItem* map = nullptr;
    SampleReader reader;
    LadderFilter filters[2];
    /// The playback step per unit of the voice's pitch: the step is this
    /// times the pitch a control tick gives.
    float stepPerPitch = 0.0f;
    float lastLeft = 0.0f;
    float lastRight = 0.0f;
};

class Sampler : public DetuneSynth
{
public:
    /// The data row of the map's path.
    static constexpr int ContentRow = LastRow;
    /// Zones quieter than this (-60 dB) play nothing.
    static constexpr float QuietestZone = 0.001f;

    Sampler(qel::INode* parent, qvStreamInfo* streamInfo);
    ~Sampler() override;

    /// ContentRow: a path. False for no text or a map that does not load
    /// (the map that plays stays); true when it loaded or is the one that
    /// plays. Other ids as the synth base.
    bool setData(int id, const void* data, int length) override;
    /// ContentRow: the path of the map that plays, with its terminator;
    /// null without one.
    const void* getData(int id, int& length) override;

    /// The last path that did not load (control thread); empty when none.
    const std::string& pendingContent() const { return m_maps.pendingPath(); }

protected:
    /// Lets go of the oldest replaced map once no voice plays from it, then
    /// renders as the synth base.
    bool render(const Block& block) override;
    void startNote(const uint8_t* event, bool glide) override;
    void afterControlTick(K7SynthVoice& voice) override;
    bool renderVoice(K7SynthVoice& voice, float* left, float* right, int frames) override;

private:
    SampleMapSlot m_maps;
};
