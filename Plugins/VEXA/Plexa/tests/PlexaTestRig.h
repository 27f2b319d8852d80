#pragma once
// An engine prepared for rendering, with its own content (the stand-in, or
// one the test gives) and output buffers, and a voice source the tests start
// on element slots: it adds a constant into the mix and records the frame
// counts it rendered.

#include "QVPlexa.h"
#include "QVPlexaContent.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace plexatest {

/// Renders `level` on both channels; remembers the length of each call.
struct ConstantSource
{
    static constexpr int MaxCalls = 64;
    float level = 1.0f;
    int calls[MaxCalls] = {};
    int callCount = 0;

    static void render(QVPlexaVoice&, float* mix, int frames, void* context)
    {
        auto* self = static_cast<ConstantSource*>(context);
        if (self->callCount < MaxCalls)
            self->calls[self->callCount++] = frames;
        for (int i = 0; i < 2 * frames; ++i)
            mix[i] += self->level;
    }

    std::vector<int> callList() const { return std::vector<int>(calls, calls + callCount); }
};

struct EngineRig
{
    explicit EngineRig(int maxBlock = 1024, float rate = 44100.0f, int frames = 4096)
        : EngineRig(std::make_unique<QVPlexaContent>(), maxBlock, rate, frames)
    {
    }
    explicit EngineRig(std::unique_ptr<QVPlexaContent> ownContent, int maxBlock = 1024, float rate = 44100.0f,
                       int frames = 4096)
        : contentOwner(std::move(ownContent)),
          content(*contentOwner),
          engine(new QVPlexa(&content, 1)),
          left(size_t(frames), 0.0f),
          right(size_t(frames), 0.0f)
    {
        content.prepareBuffers(maxBlock);
        prepared = engine->setSampleRate(rate, maxBlock);
    }

    /// Renders `frames` frames into left/right from index 0.
    void render(int frames, double position = 0.0, int offset = 0)
    {
        float* out[2] = {left.data(), right.data()};
        engine->render(out, frames, position, offset);
    }

    /// Applies what the main thread posted, as a block start does.
    void drain() { render(0); }

    /// Starts the constant source on `slot`.
    QVPlexaVoice* startSource(ConstantSource& source, int slot = 0, int note = 60, uint32_t code = 0)
    {
        QVPlexaVoice* voice = engine->activateVoice(slot, note, code);
        if (voice) {
            voice->render = &ConstantSource::render;
            voice->renderContext = &source;
        }
        return voice;
    }

    void fill(float value)
    {
        std::fill(left.begin(), left.end(), value);
        std::fill(right.begin(), right.end(), value);
    }

    std::unique_ptr<QVPlexaContent> contentOwner;
    QVPlexaContent& content;
    std::unique_ptr<QVPlexa> engine;
    std::vector<float> left;
    std::vector<float> right;
    bool prepared = false;
};

/// A prepared engine and a constant source for each test.
class EngineTest : public ::testing::Test
{
protected:
    EngineRig rig;
    ConstantSource source;
    QVPlexa& engine() { return *rig.engine; }
};

/// The gains the engine aims at for its current pan, level and volume
/// globals: the pan law with its 0.83 centre lift, 8 × level² × volume².
inline void expectedGains(const QVPlexa& engine, float outputGain, float (&gains)[2])
{
    const float p = engine.getParameter(0, PlexaGlobal::Pan);
    const float l = engine.getParameter(0, PlexaGlobal::Level);
    const float v = engine.getParameter(0, PlexaGlobal::Volume);
    const float volume = 8.0f * l * l * v * v * outputGain;
    const float centre = 0.83f * (p - p * p);
    gains[0] = ((1.0f - p) + centre) * volume;
    gains[1] = (p + centre) * volume;
}

} // namespace plexatest
