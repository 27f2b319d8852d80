/*
 * Splits a reader's interleaved samples into left and right buffers, counted in frames; without a
 * reader the queries answer 0, so read delivers nothing.
 */
#include "AudioPlayback/StretchSource.h"

#include "qelFileFormats/qelFormatInterfaces.h"

#include <algorithm>

StretchSource::~StretchSource() = default;

ReaderStretchSource::ReaderStretchSource(qelAudioFormatReader* reader) : m_reader(reader) {}

ReaderStretchSource::~ReaderStretchSource() = default;

int ReaderStretchSource::length()
{
    return m_reader ? m_reader->lengthInFrames() : 0;
}

int ReaderStretchSource::sampleRate()
{
    return m_reader ? m_reader->sampleRate() : 0;
}

int ReaderStretchSource::channels()
{
    return m_reader ? m_reader->channels() : 0;
}

int ReaderStretchSource::read(int pos, int count, float* left, float* right)
{
    const int channels = this->channels();
    if (channels < 1 || pos < 0 || count <= 0)
        return 0;
    // At pos 900 of 1000 frames, a count of 256 becomes 100; at or past the end nothing is left.
    count = std::min(count, length() - pos);
    if (count <= 0)
        return 0;
    m_interleaved.resize(size_t(count) * channels);
    // The reader counts samples, not frames: stereo frame 100 starts at sample 200.
    const int samples = m_reader->read(m_interleaved.data(), pos * channels, count * channels);
    // A negative result counts as 0, and an incomplete last frame is dropped.
    const int frames = std::max(samples, 0) / channels;
    const int second = channels > 1 ? 1 : 0;
    for (int i = 0; i < frames; ++i) {
        left[i] = m_interleaved[size_t(i) * channels];
        right[i] = m_interleaved[size_t(i) * channels + second];
    }
    return frames;
}
