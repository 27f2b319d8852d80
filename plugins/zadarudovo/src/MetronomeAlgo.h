#pragma once
// The metronome's click: while the transport runs, a short decaying square
// wave on every beat of the current signature, louder and higher on the
// first beat of each bar.
//
// The grid counts eighth notes (half quarter-note beats) from the bar
// origin: a signature n/d has trunc(8/d) eighths per beat and
// trunc(8 n / d) per bar, so 4/4 clicks every quarter with an accent every
// four, 6/8 every eighth with an accent every six, 2/2 every half note.
// Signatures the grid cannot count (a denominator above 8 or none, a bar
// shorter than an eighth) give no clicks.
//
// A segment of a block renders its own part of the grid: its first frame
// lies `offset` frames after the block start that the stream information
// describes. A click starts on the first frame at or after its eighth-note
// boundary, whatever the block size or where the block is split; at most
// one boundary is handled per segment. A new click replaces a sounding one.
// A click sounds on across blocks until it has decayed to 0.0001; a stopped
// transport (or "On" off) silences it at once, and the next start goes on
// from what was left.
//
// Threads: built on the GUI thread, then used by the audio thread alone.

#include "EffectAlgo.h"

#include "K7Dsp/DecayingSquare.h"

class MetronomeAlgo : public EffectAlgo
{
public:
    explicit MetronomeAlgo(qvStreamInfo* info);
    ~MetronomeAlgo() override;

    /// The rate's values (decay, click periods) for the new stream, from the
    /// settings last given; the click is silenced. False, changing nothing,
    /// for an unusable stream.
    bool prepare(qvStreamInfo* info) override;

    // Settings, normalised 0..1 as the states hold them.
    void setOn(bool on);
    /// Click gain level^2.
    void setLevel(float level);
    /// Time constant e^(4.5 decay - 7) s: 0.9 ms at 0, 8.7 ms at 0.5, 82 ms at 1.
    void setDecay(float decay);
    /// The normal click sounds at 220 Hz whatever the value.
    void setPitch(float pitch);
    /// The accent sounds 4^accentPitch times higher than the normal click.
    void setAccentPitch(float accentPitch);
    /// Accents at (1 + 0.7 accent) of the level, other clicks at (1 - 0.7 accent).
    void setAccent(float accent);

    /// One segment: adds the click to out[0][0..frames) and out[1][0..frames).
    /// Bit 1 of `flags` (output silent) is cleared when a sample was written
    /// and set when none was.
    void process(float* const* out, int frames, unsigned& flags, int offset);

    /// The click's current (signed) amplitude.
    float amplitude() const { return m_click.amplitude; }
    /// Whether the last segment saw the transport running with the click on.
    bool playing() const { return m_playing; }

private:
    void updateRateValues();
    /// Frames from the segment's first frame to the next beat's onset, or -1
    /// when none falls in the segment; sets `accent` for a bar start.
    int nextOnset(int frames, int offset, bool& accent) const;
    /// Renders `frames` samples of the running click from out[..][from];
    /// false when it is silent and nothing was written.
    bool render(float* const* out, int from, int frames);

    // Settings.
    bool m_on = false;
    float m_levelSetting = 0.5f;
    float m_decaySetting = 0.5f;
    float m_accentPitchSetting = 0.5f;
    // Derived.
    bool m_playing = false;
    float m_level = 0.0f;
    float m_decay = 0.0f;
    float m_normalHalfPeriod = 1.0f;
    float m_accentAmount = 0.0f;
    float m_accentHalfPeriod = 1.0f;
    // The running click.
    DecayingSquare m_click;
};
