/*
 * Runs one patch without a real audio device: the constructor wires stream manager, buffers and
 * patch together, and each block goes through beginBlock, the patch and endBlock, in that order.
 * The left device channel is then copied out for tests to compare. The raw pointer arrays refer to
 * the vectors' storage, so those vectors must not be resized after construction.
 */
#include "K7EngineTest/K7PatchRig.h"

#include <cmath>

namespace k7test {

PatchRig::PatchRig(float rate, int block, K7VoiceManager* voices) : block(block)
{
    registerTestParts();
    info.setSampleRate(rate);
    info.setBlockSize(block);
    streams.prepare(block, 2, 0);
    for (int c = 0; c < 2; ++c) {
        device[c].assign(std::size_t(block), 0.0f);
        devicePointers[c] = device[c].data();
    }
    for (int c = 0; c < 8; ++c) {
        work[c].assign(std::size_t(block), 0.0f);
        workPointers[c] = work[c].data();
    }
    patch = std::make_unique<K7Patch>(nullptr, &info, nullptr, voices, &streams);
    // Exactly unity: 8 x (0.5 x sqrt(1/2))^2 (the default level 0.7072 is
    // 0.03 % above it).
    patch->setParameter(K7PatchParameter::Level, std::sqrt(0.5f));
    patch->prepare(&info);
}

bool PatchRig::add(const char* type, int position, const char* name)
{
    const std::string doc = partDocument(type, name);
    return patch->insertPart(position < 0 ? patch->partCount() : position, doc.c_str(), int(doc.size()),
                             K7PartAssignments::Keep);
}

// The work and device buffers hold `block` samples each, so frames must not exceed that; a
// negative count means a full block.
void PatchRig::process(int frames)
{
    if (frames < 0)
        frames = block;
    streams.beginBlock(devicePointers, frames, 0);
    unsigned flags = 0;
    patch->process(workPointers, workPointers, frames, &flags, 0);
    streams.endBlock(frames, 0);
}

std::vector<float> PatchRig::render(int frames)
{
    if (frames < 0)
        frames = block;
    process(frames);
    return std::vector<float>(device[0].begin(), device[0].begin() + frames);
}

std::vector<float> PatchRig::renderBlocks(int blocks)
{
    std::vector<float> out;
    for (int b = 0; b < blocks; ++b) {
        const std::vector<float> one = render();
        out.insert(out.end(), one.begin(), one.end());
    }
    return out;
}

float PatchRig::settle()
{
    // Renders nine blocks in all: eight are discarded and the last sample of the ninth is
    // returned. At 256 frames that is sample 2304.
    renderBlocks(8);
    return render().back();
}

bool PatchRig::midi(uint8_t status, uint8_t d1, uint8_t d2)
{
    const uint8_t message[3] = {status, d1, d2};
    return patch->receiveMidi(message);
}

void PatchRig::setNote(int index, int note)
{
    // Maps notes 0..127 onto the parameter's 0..1 range, so note 60 becomes about 0.472.
    patch->setParameter(index, float(note) / 127.0f);
}

} // namespace k7test
