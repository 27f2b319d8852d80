/*
 * Keeps all channels in one zero-filled allocation that grows but never shrinks, with a table of
 * pointers to each channel's start.
 */
#include "dsp/Buffer.h"

#include <algorithm>

Buffer::Buffer(int numChannels, int frames)
    : m_numChannels(std::max(numChannels, 1)), m_channels(new float*[size_t(m_numChannels)])
{
    allocate(std::max(frames, 0));
}

Buffer::~Buffer() = default;

void Buffer::setSize(int frames)
{
    // A smaller size keeps the storage, so pointers from channels() stay valid.
    if (frames > m_capacityFrames)
        allocate(frames);
    else
        clear();
}

void Buffer::clear()
{
    std::fill_n(m_storage.get(), size_t(m_numChannels) * size_t(m_capacityFrames), 0.0f);
}

void Buffer::clear(int frames)
{
    const auto n = size_t(std::clamp(frames, 0, m_capacityFrames));
    for (int c = 0; c < m_numChannels; ++c)
        std::fill_n(m_channels[c], n, 0.0f);
}

void Buffer::allocate(int frames)
{
    // Value-initialised: zero-filled.
    m_storage.reset(new float[size_t(m_numChannels) * size_t(frames)]());
    m_capacityFrames = frames;
    // With 2 channels of 1024 frames, channel 1 starts at float 1024.
    for (int c = 0; c < m_numChannels; ++c)
        m_channels[c] = m_storage.get() + size_t(c) * size_t(frames);
}
