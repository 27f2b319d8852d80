/*
 * Arranges device channel buffers in the engine's fixed slot order for layouts of 1 to 8 channels.
 * setLayout picks the table row and setChannelBuffers supplies the buffers; channelPointers
 * combines the two.
 */
#include "K7Engine/K7Surround.h"

#include <algorithm>

namespace {

// Negative, so it fails the i >= 0 test in channelPointers and the slot gets the spare buffer.
constexpr int kSpare = -2;

struct LayoutRow
{
    int count;
    int index[K7Surround::MaxChannels];
};

// Device channel feeding each engine slot, per layout of 1..8 channels.
constexpr LayoutRow kLayouts[K7Surround::MaxChannels + 1] = {
    {0, {}},
    {1, {0}},
    {2, {0, 1}},
    {5, {0, 2, kSpare, kSpare, 1}},
    {4, {0, 1, 2, 3}},
    {5, {0, 2, 3, 4, 1}},
    {6, {0, 2, 3, 4, 1, 5}},
    {8, {0, 4, 5, 6, 2, kSpare, 1, 3}},
    {8, {0, 4, 5, 6, 2, 7, 1, 3}},
};

} // namespace

K7Surround::K7Surround() = default;

K7Surround::~K7Surround() = default;

void K7Surround::setLayout(int channels)
{
    m_layout = std::clamp(channels, 1, int(MaxChannels));
}

void K7Surround::setChannelBuffers(float** buffers, int count, float* spare)
{
    m_buffers = buffers;
    m_bufferCount = buffers ? std::max(0, count) : 0;
    m_spare = spare;
}

float** K7Surround::channelPointers(int& count)
{
    const LayoutRow& row = kLayouts[m_layout];
    for (int slot = 0; slot < row.count; ++slot) {
        const int i = row.index[slot];
        // Three channels fill slots 0, 1 and 4 from buffers 0, 2 and 1; slots 2 and 3 get the
        // spare, and count becomes 5.
        float* buffer = i >= 0 && i < m_bufferCount ? m_buffers[i] : nullptr;
        m_pointers[slot] = buffer ? buffer : m_spare;
    }
    for (int slot = row.count; slot < MaxChannels; ++slot)
        m_pointers[slot] = m_spare;
    count = row.count;
    return m_pointers;
}
