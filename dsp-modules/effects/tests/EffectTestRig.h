#pragma once
// Driving one effect module in tests: created by type name through the
// module registry (as a patch creates it), prepared for a rate and a
// largest block, and fed stereo buffers in place as the patch does.

#include "K7Effects/K7EffectModules.h"

#include "K7Engine/K7Effect.h"
#include "K7Engine/K7PartRecord.h"
#include "K7Engine/qvParameterType.h"
#include "K7Engine/qvStreamInfo.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace effecttest {

/// Two channels of equal length.
struct Stereo
{
    explicit Stereo(int frames = 0) : left(std::size_t(frames)), right(std::size_t(frames)) {}
    int frames() const { return int(left.size()); }
    std::vector<float> left;
    std::vector<float> right;
};

/// Seeded white noise, uniform in -amplitude ... amplitude, independent per
/// channel.
inline Stereo noise(int frames, float amplitude, uint32_t seed = 1)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-amplitude, amplitude);
    Stereo s(frames);
    for (int i = 0; i < frames; ++i) {
        s.left[std::size_t(i)] = d(rng);
        s.right[std::size_t(i)] = d(rng);
    }
    return s;
}

class EffectRig
{
public:
    EffectRig(const char* type, float rate = 48000.0f, int maxBlock = 1024)
    {
        k7RegisterEffectModules();
        m_info.setSampleRate(rate);
        m_info.setBlockSize(maxBlock);
        m_created = createModule(&m_record, type, nullptr, &m_info);
        if (m_created)
            m_record.module->setStreamInfo(&m_info);
        for (std::vector<float>& extra : m_extra)
            extra.resize(std::size_t(maxBlock));
    }

    bool created() const { return m_created && m_record.module; }
    qvDSP& module() { return *m_record.module; }
    K7Effect* effect() { return dynamic_cast<K7Effect*>(m_record.module); }
    K7ModuleCategory category() const { return m_record.kind; }
    qvStreamInfo& info() { return m_info; }

    /// One call in place on frames [offset, offset + frames) of s; answers
    /// the flags the module leaves. The module gets the engine's eight channels, as a patch's working
    /// buffers hold them: s's pair, then six silent channels of the rig.
    /// The pointers start at the segment (offset 0 for the module), so the
    /// rig's channels need only hold one call.
    unsigned process(Stereo& s, int offset, int frames, unsigned flags)
    {
        float* channels[K7Surround::MaxChannels] = {s.left.data() + offset, s.right.data() + offset};
        for (int c = 2; c < K7Surround::MaxChannels; ++c) {
            std::vector<float>& extra = m_extra[c - 2];
            if (int(extra.size()) < frames)
                extra.resize(std::size_t(frames));
            std::fill(extra.begin(), extra.begin() + frames, 0.0f);
            channels[c] = extra.data();
        }
        m_record.module->process(channels, channels, frames, &flags, 0);
        return flags;
    }

    /// The whole of s in place, in blocks of `block` frames, with the given
    /// flags for every block.
    void render(Stereo& s, int block, unsigned flags = 0)
    {
        for (int done = 0; done < s.frames(); done += block) {
            const int n = std::min(block, s.frames() - done);
            process(s, done, n, flags);
        }
    }

private:
    qvStreamInfo m_info;
    K7PartRecord m_record;
    bool m_created = false;
    std::vector<float> m_extra[K7Surround::MaxChannels - 2];
};

/// The rig's module as its own class, for what only that class shows.
template <class T>
T& moduleOf(EffectRig& rig)
{
    return dynamic_cast<T&>(rig.module());
}

/// The normalised value of an exponential parameter showing `value`.
inline float expValue(const qvParameterTypeExp& type, float value)
{
    return std::log(value / type.minimum()) / std::log(type.maximum() / type.minimum());
}

/// The normalised value of a stepped parameter at its `step`-th choice.
inline float stepValue(const qvParameterType& type, int step)
{
    return type.fromStep(step + type.stepOffset());
}

} // namespace effecttest
