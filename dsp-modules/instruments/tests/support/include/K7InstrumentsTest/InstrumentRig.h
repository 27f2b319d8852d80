#pragma once
// Driving one instrument module in tests and benchmarks: created by type
// name through the module registry inside a real patch (its voice pool, its
// LFOs and its settings record, its content manager and its stream manager,
// as a patch creates its parts), prepared for a rate and a largest block,
// played with MIDI and rendered into stereo buffers. The test thread stands
// in for the audio thread.
//
// Instruments that need a sound to play are given the standard one unless
// the test asks for none: the Sampler a looping sine map (the drum module
// the same sine on the first layer of every pad), the physical model a
// pluck excitation, the organ a tonewheel content of sines, the scratcher
// the looping sine; the live input (what the audio input synth
// plays) is a stereo sine of 440 Hz at half scale, or what a test sets.
//
// A type that sings through the modules nested under it (the vocal synth)
// is made as the first part of the patch with a TestSynth nested under it;
// module() is then that part's module.

#include "K7ContentManager/ContentManager.h"
#include "K7Instruments/K7InstrumentModules.h"
#include "K7Engine/K7ModuleCategory.h"
#include "K7Engine/K7Patch.h"
#include "K7Engine/K7PartRecord.h"
#include "K7Engine/K7StreamManager.h"
#include "K7Engine/K7VoiceManager.h"
#include "K7Engine/qvStreamInfo.h"

#include <memory>
#include <string>
#include <vector>

namespace k7instrumenttest {

/// Two channels of equal length.
struct Stereo
{
    explicit Stereo(int frames = 0) : left(std::size_t(frames)), right(std::size_t(frames)) {}
    int frames() const { return int(left.size()); }
    std::vector<float> left;
    std::vector<float> right;
};

/// Whether the rig gives an instrument its standard sound.
enum class RigContent { Standard, None };

class InstrumentRig
{
public:
    /// The live input's tone.
    static constexpr double InputHz = 440.0;
    static constexpr float InputAmplitude = 0.5f;

    /// Registers the instrument family and the test instruments, then
    /// creates `type` in a patch with its own voice pool, content manager and
    /// stream manager (two inputs), and gives it its standard sound.
    explicit InstrumentRig(const char* type, float rate = 48000.0f, int maxBlock = 512,
                           RigContent content = RigContent::Standard);
    ~InstrumentRig();

    bool created() const { return m_group || (m_record && m_record->module); }
    qvDSP& module() { return m_group ? *m_group : *m_record->module; }
    K7ModuleCategory category() const;
    /// Whether the type was made with a part nested under it.
    bool playsNestedParts() const { return m_group != nullptr; }
    K7VoiceManager& voicePool() { return m_pool; }
    K7Patch& patch() { return *m_patch; }
    qvStreamInfo& info() { return m_info; }
    float rate() const { return m_info.getSampleRate(); }

    // MIDI, as the patch hands it to its parts: 32-byte records.
    bool noteOn(int note, int velocity = 100);
    bool noteOff(int note, int velocity = 64);
    bool controller(int number, int value);
    /// A pitch event: bend -1 ... 1 over the ranges up and down (semitones).
    bool pitchBend(float bend, int up = 2, int down = 2);
    bool event(const uint8_t (&bytes)[32]);

    /// Renders `frames` frames in calls of at most `block`, answering them;
    /// the flags each call starts with are InputSilent | OutputSilent |
    /// ClearOutputs, as a patch's first part gets them. lastFlags() tells
    /// what the last call left.
    Stereo render(int frames, int block = 256);
    unsigned lastFlags() const { return m_lastFlags; }

    /// Voices of the pool in use, and those of them with a positive state
    /// (sounding, not fading after a steal).
    int voicesInUse() const { return m_pool.activeCount(); }
    int soundingVoices() const;

    /// Destroys the module (as a patch does with a part it removed).
    void releaseModule();

    /// A data text (a path) for row `id`, as the control thread sends it.
    bool setText(int id, const std::string& text);
    /// The sample file `path` on the rows where the type takes its standard
    /// sound; false for a type that plays no sample file.
    bool setSound(const std::string& path);
    /// What the live input plays from now on, from its first frame (each
    /// channel; a shorter signal is followed by silence); empty restores
    /// the tone.
    void setLiveInput(Stereo input);
    /// No input channels at all (a device without inputs).
    void removeInputs();
    content& contentManager() { return m_content; }
    K7StreamManager& streams() { return m_streams; }

private:
    void fillInput(int frames);

    qvStreamInfo m_info;
    content m_content;
    K7StreamManager m_streams;
    std::vector<float> m_inputBlock[2];
    float* m_inputPointers[2] = {};
    Stereo m_liveInput;
    long m_inputPosition = 0;
    K7VoiceManager m_pool;
    std::unique_ptr<K7Patch> m_patch;
    std::unique_ptr<K7PartRecord> m_record;
    /// The patch's first part, for a type made with a nested part.
    qvDSP* m_group = nullptr;
    std::string m_type;
    unsigned m_lastFlags = 0;
};

/// One part of `type` in a patch of its own, as a patch document brings it:
/// for what a saved part holds and what loading it gives back.
class PartPatch
{
public:
    explicit PartPatch(const char* type, float rate = 44100.0f, int maxBlock = 512)
    {
        k7RegisterInstrumentModules();
        m_info.setSampleRate(rate);
        m_info.setBlockSize(maxBlock);
        m_streams.prepare(maxBlock, 2, 2);
        m_patch = std::make_unique<K7Patch>(nullptr, &m_info, &m_content, &m_pool, &m_streams);
        m_patch->prepare(&m_info);
        const std::string doc = std::string("<K7Part Type=\"") + type + "\" Name=\"" + type + "\"/>";
        m_patch->insertPart(0, doc.c_str(), int(doc.size()), K7PartAssignments::Keep);
        m_patch->prepare(&m_info);
    }
    K7Patch& patch() { return *m_patch; }
    /// Null when the part could not be made.
    qvDSP* module() { return m_patch->partCount() > 0 ? m_patch->partModule(0) : nullptr; }
    /// The part as saved: the values that differ from the defaults, and every
    /// data row.
    std::string saved()
    {
        int length = 0;
        const char* text = m_patch->getPartState(0, &length, K7SavedValues::Changed);
        return text ? std::string(text, std::size_t(length)) : std::string();
    }
    bool load(const std::string& doc) { return m_patch->setPartState(0, doc.c_str(), int(doc.size()), {}); }

private:
    qvStreamInfo m_info;
    content m_content;
    K7StreamManager m_streams;
    K7VoiceManager m_pool;
    std::unique_ptr<K7Patch> m_patch;
};

} // namespace k7instrumenttest
