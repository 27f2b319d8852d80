#pragma once
// A patch on a stereo device for tests and benchmarks: the stream manager,
// eight working buffers, and a patch at exactly unity level, prepared for
// one block size.

#include "K7EngineTest/K7PatchTestParts.h"

#include "K7Engine/K7StreamManager.h"

#include <memory>
#include <string>
#include <vector>

namespace k7test {

struct PatchRig
{
    /// `voices`: the pool the patch's voiced parts take voices from (none
    /// when null).
    explicit PatchRig(float rate = 44100.0f, int block = 256, K7VoiceManager* voices = nullptr);

    /// Inserts a part of a test type (at the end for -1).
    bool add(const char* type, int position = -1, const char* name = nullptr);
    template <class T = TestPart>
    T* part(int index) const
    {
        return dynamic_cast<T*>(patch->partModule(index));
    }
    /// One block of `frames` (the block size for -1) through the stream
    /// manager into the device. Allocates nothing.
    void process(int frames = -1);
    /// process(), answering the device's left channel.
    std::vector<float> render(int frames = -1);
    /// Blocks rendered back to back.
    std::vector<float> renderBlocks(int blocks);
    /// Enough blocks for every fade to end; answers the last sample.
    float settle();
    /// A three-byte message at the patch's input.
    bool midi(uint8_t status, uint8_t d1, uint8_t d2);
    /// Sets a note-valued patch parameter.
    void setNote(int index, int note);

    const int block;
    qvStreamInfo info;
    K7StreamManager streams;
    std::vector<float> device[2];
    float* devicePointers[2] = {};
    std::vector<float> work[8];
    float* workPointers[8] = {};
    std::unique_ptr<K7Patch> patch;
};

} // namespace k7test
