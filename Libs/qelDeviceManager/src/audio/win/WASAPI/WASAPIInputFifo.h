#pragma once
// Input frames between the capture packets and the output's blocks. A
// capture endpoint delivers packets of its own size (in shared mode rarely
// the output's free room), so the audio thread queues every packet here and
// takes out exactly the frames of each output block once they are there.
// Handing the callback only packets of the block's size would drop nearly
// all input in shared mode.
//
// Audio thread only. The ring grows (to four times the largest packet or
// block seen) and never shrinks; when the output stalls, the oldest frames
// are dropped so the input stays current.

#include <algorithm>
#include <vector>

class WASAPIInputFifo
{
public:
    /// Empties the queue and adopts a channel count.
    void reset(int channels)
    {
        m_channels = channels;
        m_read = m_size = 0;
        m_ring.assign(size_t(channels), std::vector<float>(size_t(m_capacity), 0.0f));
    }
    int channels() const { return m_channels; }
    int size() const { return m_size; }

    /// Appends `frames` frames of each channel.
    void push(float* const* channels, int frames)
    {
        reserveFor(frames);
        const int overflow = m_size + frames - m_capacity;
        if (overflow > 0) {
            m_read = (m_read + overflow) % m_capacity;
            m_size -= overflow;
        }
        int write = (m_read + m_size) % m_capacity;
        for (int i = 0; i < frames; ++i, write = write + 1 == m_capacity ? 0 : write + 1)
            for (int ch = 0; ch < m_channels; ++ch)
                m_ring[size_t(ch)][size_t(write)] = channels[ch][i];
        m_size += frames;
    }
    /// Takes the oldest `frames` frames; false (nothing taken) when fewer wait.
    bool pop(float* const* channels, int frames)
    {
        if (frames > m_size)
            return false;
        for (int i = 0; i < frames; ++i) {
            const int at = (m_read + i) % m_capacity;
            for (int ch = 0; ch < m_channels; ++ch)
                channels[ch][i] = m_ring[size_t(ch)][size_t(at)];
        }
        m_read = (m_read + frames) % m_capacity;
        m_size -= frames;
        return true;
    }
    /// Makes room for blocks of `frames`; a growth keeps the queued frames.
    void reserveFor(int frames)
    {
        if (frames * 4 <= m_capacity)
            return;
        const int capacity = frames * 4;
        std::vector<std::vector<float>> ring(size_t(m_channels), std::vector<float>(size_t(capacity), 0.0f));
        for (int i = 0; i < m_size; ++i)
            for (int ch = 0; ch < m_channels; ++ch)
                ring[size_t(ch)][size_t(i)] = m_ring[size_t(ch)][size_t((m_read + i) % m_capacity)];
        m_ring.swap(ring);
        m_capacity = capacity;
        m_read = 0;
    }

private:
    int m_channels = 0;
    int m_capacity = 8192;
    int m_read = 0;
    int m_size = 0;
    std::vector<std::vector<float>> m_ring;
};
