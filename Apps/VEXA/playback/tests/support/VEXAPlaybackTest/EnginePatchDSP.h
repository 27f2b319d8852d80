#pragma once
// A DSP for tests only: an engine instance behind the plug-in DSP
// interface, with one patch whose only part is a "Sampler" playing a map.
// The program itself has no DSP type that hosts an engine patch; the bounce
// tests and, later, the controller tests use this one to play the engine's
// instruments through the mixer and the arranger.
//
// Threads as any DSP's: prepare, process, streamInfoChanged and midi on the
// audio thread; construction, idle and destruction on the main thread.

#include "vexaDSPAPI/vexaDSP.h"

#include "K7Engine/K7Patch.h"
#include "K7Engine/qvStreamInfo.h"
#include "K7Engine/K7VoiceManager.h"
#include "K7Instance/K7Instance.h"
#include "K7Instruments/K7InstrumentModules.h"

#include "K7Engine/qelPluginInterfaces.h"

#include <cstring>
#include <memory>
#include <string>

namespace playbacktest {

class EnginePatchDSP : public vexaDSP
{
public:
    /// The Sampler's data row of its map's path.
    static constexpr int SamplerContentRow = 195;

    /// An instance with a patch of one "Sampler" that loads `mapPath`.
    explicit EnginePatchDSP(const std::string& mapPath)
        : vexaDSP(nullptr, "DSP", nullptr, "EnginePatch", nullptr)
    {
        k7RegisterInstrumentModules();
        m_info.setOutputChannels(2);
        m_info.setInputChannels(0);
        m_instance = std::make_unique<K7Instance>(nullptr, &m_info);
        const std::string doc = "<K7Patch Version=\"1.0\"><K7Part Type=\"Sampler\" Name=\"Sampler\"></K7Part></K7Patch>";
        K7Patch* patch = m_instance->createPatch(doc.c_str(), int(doc.size()));
        if (patch) {
            m_instance->setPatchAt(0, patch, K7SlotMixer::Fresh, K7Removal::Now);
            if (qvDSP* sampler = patch->partModule(0))
                m_loaded = sampler->setData(SamplerContentRow, mapPath.c_str(), int(mapPath.size()) + 1);
        }
    }

    /// On the main thread once no block runs any more: the voice pool is
    /// told so, and the patch's voices go at once.
    ~EnginePatchDSP() override
    {
        m_instance->voiceManager().setAudioRunning(false);
    }

    /// Whether the patch was made and the map loaded.
    bool ready() const { return m_loaded; }
    K7Instance& instance() { return *m_instance; }

    void idle() override { m_instance->idle(); }
    bool prepare(qvStreamInfo* info) override
    {
        m_info.setSampleRate(info->sampleRate());
        m_info.setBlockSize(info->blockSize());
        m_info.setTempo(info->tempo());
        return m_instance->prepare(&m_info);
    }
    void streamInfoChanged(int flags, double value) override { m_instance->streamInfoChanged(flags, value); }
    void process(int, float**, int numOutputs, float** outputs, int frames, unsigned* flags, int) override
    {
        if (numOutputs < 2 || frames <= 0)
            return;
        float* pair[2] = {outputs[0], outputs[1]};
        unsigned patchFlags = 0;
        m_instance->process(pair, pair, frames, &patchFlags, 0);
        bool sound = false;
        for (int c = 0; c < 2 && !sound; ++c) {
            for (int i = 0; i < frames && !sound; ++i)
                sound = outputs[c][i] != 0.0f;
        }
        for (int c = 2; c < numOutputs; ++c)
            std::memset(outputs[c], 0, sizeof(float) * std::size_t(frames));
        if (sound)
            *flags &= ~unsigned(qelPlugin::OutputSilent);
        else
            *flags |= qelPlugin::OutputSilent;
    }
    bool midi(const unsigned char* message) override { return m_instance->receiveMidi(message); }

private:
    qvStreamInfo m_info;
    std::unique_ptr<K7Instance> m_instance;
    bool m_loaded = false;
};

} // namespace playbacktest
