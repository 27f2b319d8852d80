#pragma once
// "SlicePlayer": plays a drum loop or phrase cut into slices. Loading a
// sample analyses its onsets and tempo and cuts it there (SliceTable); slice
// n plays on note 48 + n through the loop reader, a state-variable filter
// with a soft limit and two envelopes. Length below 100 % fades a slice out
// early, above it turns the slice into a reversed tail; Start begins a slice
// further in. Choking notes cut earlier choking notes once those have
// sounded 30 ms. A preview plays the slices one after another at the
// original or the song tempo, looped or once.
//
// The slice table reaches the audio thread through K7ListHandover: the
// table and its count are one immutable block, freed only once the audio
// thread has provably moved past it. The sample comes through a
// SampleMapSlot: a replaced or deleted sample waits on the release list
// until no voice plays it.
//
// Threads: setData, getData and setParameter on the control thread;
// receiveMidi, process and prepare on the audio thread.

#include "common/EnvelopeGenerator.h"
#include "common/K7VoicedInstrument.h"
#include "common/SampleLoopReader.h"
#include "common/SampleMapSlot.h"
#include "common/SampleVoiceFilter.h"
#include "slices/SampleVoiceShaping.h"
#include "slices/SliceTable.h"

#include "K7Engine/K7ListHandover.h"
#include "K7Engine/K7Relaxed.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

class Sample;
class SlicePlayer;

struct SliceVoice : SampleVoice
{
    /// Frames until a choking voice may be choked; below 0 once it may.
    int32_t chokeCountdown = 0;
    /// Frames before the voice sounds (a reversed slice that ends on a beat).
    int32_t delay = 0;
    int32_t overlap = 0;
    /// Frames of the reversed tail still to come; 0 none.
    int32_t tailLength = 0;
    float baseRate = 1.0f;
    float rate = 1.0f;
    float resonanceBoost = 0.0f;
    float sliceLevel = 1.0f;
    float voiceLevel = 1.0f;
    float pan = 0.5f;
    float gainLeft = 0.0f;
    float gainRight = 0.0f;
    float stepLeft = 0.0f;
    float stepRight = 0.0f;
    /// DC trackers after the filter.
    float dc[2] = {};

    float firstLevel() const override { return gainLeft; }
    float secondLevel() const override { return gainRight; }
};

class SlicePlayer : public K7VoicedInstrument
{
public:
    enum Parameter {
        Pitch = 0, Fine, BendRange, PitchEnvDepth, Polyphony, Start, Extension, FiltOn, FiltMode, Cutoff, Reso,
        FiltAttack, FiltHold, FiltDecay, FiltSustain, FiltRelease, FiltEnvDepth, FiltEnvVel,
        Attack, Hold, Decay, Sustain, Release, Level, VelSens, Low, Mid, High, Snap,
        ContentInfo, Content, SliceInfo, OriginalTempo, PreviewInSync, PreviewLooped, UseRootNote,
        ParameterCount
    };
    static constexpr int AutomatableCount = ContentInfo;

    /// Data ids beyond the text rows.
    enum DataId {
        LoopLength = 37, Audition = 38, PreviewCommand = 39, Overview = 40, MidiFileTo127 = 41, MidiFileAll = 42,
        ApplyTempo = 43, View = 44, Split = 45, RecomputeTail = 47, Merge = 48, SetSlice = 49, Reset = 50,
        Reload = 51, Crop = 52
    };
    static constexpr int FirstKey = 48;
    static constexpr int ReverseKey = 47;
    static constexpr int PreviewKey = 46;
    /// The note the preview's own voices play on.
    static constexpr int PreviewVoiceKey = 255;
    static constexpr int ActivityCells = 14;

    /// The slice view block the user interface reads (data id 44, 'slvw').
    struct SliceView
    {
        const SliceRecord* slices = nullptr;
        int32_t count = 0;
        int32_t lastTriggered = -1;
        int32_t reserved = -1;
        double viewStart = 0.0;
        double viewLength = 1.0;
        int32_t overviewPoints = 0;
        int32_t overviewMode = 0;
        int32_t version = 0;
        int32_t reservedWords[3] = {};
        double firstStart = 0.0;
        double lastEnd = 1.0;
    };

    SlicePlayer(qel::INode* parent, qvStreamInfo* streamInfo);
    ~SlicePlayer() override;

    bool prepare(qvStreamInfo* info) override;
    bool receiveMidi(const uint8_t* event) override;
    bool setData(int id, const void* data, int length) override;
    const void* getData(int id, int& length) override;
    K7Voice* stealVoice(K7Voice* voice, float* out) override;

    /// Loads content quietly (a preview player's child); control thread.
    void setQuietLoading(bool quiet) { m_sample.setLoadMode(quiet ? K7LoadMode::Quiet : K7LoadMode::Normal); }
    /// Control thread: the newest table; null before a sample loaded.
    const SliceTable* table() const { return m_tables.latest(); }
    /// Control thread: the last path that did not load.
    const std::string& pendingContent() const { return m_sample.pendingPath(); }
    /// Whether the preview is stepping through the slices (any thread).
    bool previewing() const { return m_previewOn.load(std::memory_order_relaxed); }
    int lastTriggered() const { return m_lastTriggered.load(std::memory_order_relaxed); }

protected:
    bool render(const Block& block) override;
    void applyParameter(int index, float x) override;

private:
    bool loadContent(const char* path, bool force);
    void unloadContent();
    void install(std::unique_ptr<SliceTable> table);
    bool readText(const void* data, int length);
    bool edit(std::unique_ptr<SliceTable> table);
    void tellPatch(uint32_t code, const void* data, int length);

    void noteOn(const uint8_t* event, bool values);
    void noteOff(int note, bool fast);
    void setUpVoice(SliceVoice& v, const SliceTable& table, int slice, const uint8_t* event, bool values);
    bool renderVoice(SliceVoice& v, float* left, float* right, int frames);
    void controlTick(SliceVoice& v);
    int readVoice(SliceVoice& v, float* first, float* second, int frames);
    void lightActivity(int slice, int count, int velocity);
    void runPreview(int frames, int& untilNext);

    SampleMapSlot m_sample;
    K7ListHandover<SliceTable, SliceTable> m_tables;
    SampleVoiceShaping m_shaping;

    // Control thread.
    std::string m_description;
    std::string m_pendingText;
    std::string m_textAnswer;
    std::vector<uint8_t> m_midiFile;
    SliceView m_view;
    float m_loopLength = 32.0f;
    int32_t m_activityAnswer[ActivityCells] = {};

    // Derived from parameters on the control thread, read by the audio thread.
    K7Relaxed<float> m_pitch{0.0f};
    K7Relaxed<float> m_bendRange{1.0f};
    K7Relaxed<float> m_pitchEnvDepth{0.0f};
    K7Relaxed<int> m_polyphony{8};
    K7Relaxed<float> m_start{0.0f};
    K7Relaxed<float> m_level{0.5f};
    K7Relaxed<bool> m_tagOn[3] = {K7Relaxed<bool>{true}, K7Relaxed<bool>{true}, K7Relaxed<bool>{true}};
    K7Relaxed<bool> m_previewInSync{true};
    K7Relaxed<bool> m_previewLooped{true};
    K7Relaxed<bool> m_useRootNote{false};
    K7Relaxed<float> m_originalTempo{120.0f};
    /// Frames of the cross-fade into a reversed tail, from the sample's rate.
    K7Relaxed<int> m_overlap{44};
    std::atomic<uint32_t> m_changes{0};

    // Requests from the control thread, taken at the next block.
    std::atomic<int> m_auditionRequest{-1};
    std::atomic<int> m_previewRequest{kNoRequest};
    static constexpr int kNoRequest = -2;

    // Audio thread.
    float m_bend = 0.0f;
    float m_extraBend = 0.0f;
    float m_pitchRatio = 1.0f;
    bool m_reverse = false;
    int m_previewNext = 0;
    int m_previewCountdown = 0;
    int m_previewVelocity = 100;
    std::atomic<bool> m_previewOn{false};
    std::atomic<int> m_lastTriggered{-1};
    std::atomic<int32_t> m_activity[ActivityCells] = {};
    std::vector<float> m_scratch[2];
};
