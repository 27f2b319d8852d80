#pragma once
// "Stretcher": plays one sample at a speed and a pitch of their own. The
// playback time moves at the speed (a percentage, or the song tempo over
// the sample's own); the read heads move at the pitch. Each completed
// cross-fade of the loop reader is a grain boundary where the voice places
// the next grain near the playback time, in one of five ways:
// - Polyphonic: grains snapped to whole periods of the sound, shortened
//   before transients and placed to land on them;
// - Monophonic and Vocoder: pitch-synchronous, one period apart;
// - Cyclic: fixed grains (with an optional random length);
// - Varispeed: no grains, plain resampling (speed and pitch together).
// Each voice then runs the slice player's filter and two envelopes, with
// level and pan curves drawn over the sample.
//
// The view data block (region, loop, view, play position) is kept in the
// patch as 96 bytes; the curve references in it are never written out
// (zeros), and region and loop fractions from outside are clamped so that
// no voice reads outside the sample.
//
// Threads: setData, getData, setParameter and idle on the control thread;
// receiveMidi, process and prepare on the audio thread.

#include "common/BreakpointCurve.h"
#include "common/EnvelopeGenerator.h"
#include "common/K7VoicedInstrument.h"
#include "common/SampleLoopReader.h"
#include "common/SampleMapSlot.h"
#include "common/SampleVoiceFilter.h"
#include "slices/SampleVoiceShaping.h"

#include "K7Base/k7Random.h"
#include "K7Dsp/GrooveOffset.h"
#include "K7Engine/K7ListHandover.h"
#include "K7Engine/K7Relaxed.h"
#include "K7Engine/MonoNoteStack.h"
#include "K7Midi/K7MidiEvents.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

class BeatAnalysis;
class PitchAnalysis;
class Sample;

struct StretchVoice : SampleVoice
{
    enum Mode : int32_t { Polyphonic = 0, Monophonic, Vocoder, Cyclic, Varispeed };

    Mode mode = Polyphonic;
    const Sample* data = nullptr;
    const BeatAnalysis* beats = nullptr;
    const PitchAnalysis* pitch = nullptr;
    int32_t segment = 0;
    int32_t segmentStart = 0;
    /// The grain in progress lands on a transient: the next one goes on
    /// from where it landed.
    bool transientHold = false;
    bool looping = false;
    /// Whether its event had the choke byte; chokeable from its first block.
    bool chokes = false;
    /// Source frames.
    double position = 0.0;
    double grainPosition = 0.0;
    /// Source frames of playback time per output frame.
    double increment = 1.0;
    int32_t endFrame = 0;
    int32_t loopLength = 0;
    /// The region, loop fractions and Play Mode the loop was derived from.
    double regionStart = 0.0;
    double regionEnd = 1.0;
    double loopFraction = 1.0;
    double loopEndFraction = 1.0;
    int32_t loopMode = 0;
    float notePitch = 0.0f;
    float rateRatio = 1.0f;
    float readerRate = 1.0f;
    float startValue = 0.0f;
    float formant = 0.0f;
    float highPass[2][2] = {};
    BreakpointCurveReader levelCurve;
    BreakpointCurveReader panCurve;
    double curvePosition = 0.0;
    float eventGain = 1.0f;
    float modeGain = 1.0f;
    float gain = 0.0f;
    float step = 0.0f;
    float pan = 0.5f;
    float keyPan = 0.0f;

    float firstLevel() const override { return gain * (1.0f - pan); }
    float secondLevel() const override { return gain * pan; }
};

class Stretcher : public K7VoicedInstrument
{
public:
    enum Parameter {
        Pitch = 0, Fine, BendRange, Polyphony, Mode, TempoSync, SelfSync, GrooveDepth, Speed, Window, Transients,
        Random, Formant, KeyFormant, Start, FiltOn, FiltMode, Cutoff, Reso, FiltAttack, FiltHold, FiltDecay,
        FiltSustain, FiltRelease, FiltEnvDepth, FiltEnvVel, FiltKey, Attack, Hold, Decay, Sustain, Release, Level,
        VelSens, KeyPan, Test, ContentInfo, Content, ViewData, LevelCurve, PanCurve, LoopMode, UserMode, Tempo,
        ParameterCount
    };
    static constexpr int AutomatableCount = ContentInfo;
    enum DataId { LengthBeats = 45, LengthQuarters = 46, Overview = 47, ResetView = 48 };

    /// The view data block as the patch keeps it: 96 bytes, little-endian.
    struct ViewBlock
    {
        double marker = 1.0;
        double regionStart = 0.0;
        double regionEnd = 1.0;
        double loopLength = 1.0;
        double loopEnd = 1.0;
        double viewStart = 0.0;
        double viewEnd = 1.0;
        double playPosition = -1.0;
        int32_t frames = 0;
        /// The curve references: meaningful only inside the process, so
        /// always zero in the block handed out.
        int32_t curveWords[2] = {};
        int32_t version = 0;
        int32_t reserved[4] = {};
    };
    static_assert(sizeof(ViewBlock) == 96, "the patch keeps 96 bytes");
    /// The shortest view data taken: the marker and the four region and loop
    /// fractions.
    static constexpr int ViewDataMinimum = 5 * int(sizeof(double));

    Stretcher(qel::INode* parent, qvStreamInfo* streamInfo);
    ~Stretcher() override;

    bool prepare(qvStreamInfo* info) override;
    void streamInfoChanged(int flags, double value) override;
    bool receiveMidi(const uint8_t* event) override;
    void idle() override;
    bool setData(int id, const void* data, int length) override;
    const void* getData(int id, int& length) override;
    K7Voice* stealVoice(K7Voice* voice, float* out) override;

    void setQuietLoading(bool quiet) { m_sample.setLoadMode(quiet ? K7LoadMode::Quiet : K7LoadMode::Normal); }
    void setKeepLoaded(bool keep) { m_sample.setSharing(keep ? K7Sharing::Shared : K7Sharing::Private); }
    const std::string& pendingContent() const { return m_sample.pendingPath(); }
    /// Control thread: the view block as kept.
    const ViewBlock& view() const { return m_view; }
    /// Any thread: the first voice's position as a fraction; -1 when silent.
    double playPosition() const { return m_playPosition.load(std::memory_order_relaxed); }

protected:
    bool render(const Block& block) override;
    void applyParameter(int index, float x) override;

private:
    struct Region
    {
        double start;
        double end;
        double loopLength;
        double loopEnd;
    };

    bool loadContent(const char* path);
    void unloadContent();
    void publishRegion();
    void recomputeSpeed();
    float pitchSum() const;
    void startNote(const uint8_t* event, bool values);
    /// How a note starts its voice.
    struct VoiceStart
    {
        /// The event carries the values of a 0x60 note.
        bool values;
        /// It starts inside the sound (a short attack).
        bool midSound;
        /// The Start value the position was taken from.
        float start;
    };
    void startVoice(const K7NoteHead& note, const uint8_t* event, const VoiceStart& how, double position);
    void noteOff(int note, bool fast);
    bool renderVoice(StretchVoice& v, float* left, float* right, int frames);
    int readVoice(StretchVoice& v, float* first, float* second, int frames);
    /// Output frames until a voice without a loop reaches the sample's end
    /// (infinite for a loop).
    double framesToEnd(const StretchVoice& v) const;
    void placeGrain(StretchVoice& v);
    void controlTick(StretchVoice& v);
    void setLoop(StretchVoice& v, const Region& region);
    /// Start or the loop changed while the voice sounds.
    void followEdits(StretchVoice& v, const Region& region, bool parametersMoved);
    /// Moves the playback time by `frames` source frames (not below 0,
    /// wrapped into the loop); the grains follow.
    void movePlayback(StretchVoice& v, double frames);
    void pitchOffset(const uint8_t* event);
    void controller(int number, int value);

    SampleMapSlot m_sample;
    SampleVoiceShaping m_shaping;
    BreakpointCurve m_levelCurve;
    BreakpointCurve m_panCurve;
    GrooveOffset m_groove;
    MonoNoteStack m_monoNotes;
    K7Rand15 m_random;

    // Control thread.
    ViewBlock m_view;
    ViewBlock m_viewAnswer;
    std::string m_description;
    std::string m_textAnswer;
    float m_lengthBeats = 4.0f;
    float m_lengthQuarters = 16.0f;
    int m_idleCount = 0;
    /// The UserMode step last acted on: the default's.
    int m_userMode = 1;
    int32_t m_displayAnswer = 0;

    // Published by the control thread, read by the audio thread.
    K7ListHandover<Region, Region> m_regions;
    K7Relaxed<int> m_rootKey{60};
    K7Relaxed<float> m_pitch{0.0f};
    K7Relaxed<float> m_bendRange{1.0f};
    K7Relaxed<int> m_mode{0};
    K7Relaxed<bool> m_tempoSync{true};
    K7Relaxed<bool> m_selfSync{false};
    K7Relaxed<double> m_speedRatio{1.0};
    K7Relaxed<float> m_originalTempo{120.0f};
    K7Relaxed<float> m_grainRate{0.001f};
    K7Relaxed<float> m_keepTransients{0.075f};
    K7Relaxed<float> m_randomDepth{0.0f};
    K7Relaxed<float> m_formant{0.0f};
    K7Relaxed<float> m_formantKeyscale{0.0f};
    K7Relaxed<float> m_start{0.0f};
    K7Relaxed<float> m_keytrack{0.0f};
    K7Relaxed<float> m_level{1.0f};
    K7Relaxed<int> m_keyPanMode{0};
    K7Relaxed<int> m_loopMode{0};
    std::atomic<uint32_t> m_changes{0};
    std::atomic<double> m_playPosition{-1.0};

    // Audio thread.
    float m_bend = 0.0f;
    float m_extraBend = 0.0f;
    float m_alternatePan = 0.5f;
    bool m_pedal = false;
    std::vector<float> m_scratch[2];
};
