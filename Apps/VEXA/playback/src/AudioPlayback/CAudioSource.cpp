/*
 * Delivers frames from an audio-file reader as separate left and right arrays, whatever the file's
 * layout: mono is copied to both sides, stereo is split from interleaved steps. read holds the
 * mutex while it calls channels and readRaw, so an override of either must not lock it again.
 */
#include "AudioPlayback/CAudioSource.h"

#include "qelFileFormats/qelFormatInterfaces.h"

#include <algorithm>

namespace {

constexpr int SourceDefaultSampleRate = 44100;

} // namespace

CAudioSource::CAudioSource(qelAudioFormatReader* reader) : m_reader(reader) {}

CAudioSource::~CAudioSource() = default;

void CAudioSource::setReader(qelAudioFormatReader* reader)
{
    // Takes no lock, so the reader has to be in place before other threads read.
    m_reader = reader;
}

int CAudioSource::read(int pos, int count, float* left, float* right)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    switch (channels()) {
    case 1: {
        // A negative answer from the reader counts as nothing delivered.
        const int delivered = std::max(readRaw(left, pos, count), 0);
        std::copy(left, left + delivered, right);
        return delivered;
    }
    case 2: {
        float interleaved[RawStep];
        const int wanted = 2 * count;
        int delivered = 0;
        while (delivered < wanted) {
            // 300 frames are 600 samples, read as 512 and then 88. Steps are even, so each one
            // starts on a left sample.
            const int step = std::min(RawStep, wanted - delivered);
            const int got = std::max(readRaw(interleaved, 2 * pos + delivered, step), 0);
            const int firstFrame = delivered / 2;
            // An odd sample at the end of a short read is dropped, since it has no right half.
            for (int i = 0; i + 1 < got; i += 2) {
                left[firstFrame + i / 2] = interleaved[i];
                right[firstFrame + i / 2] = interleaved[i + 1];
            }
            delivered += got;
            if (got < step) {
                const int frames = delivered / 2;
                std::fill(left + frames, left + count, 0.0f);
                std::fill(right + frames, right + count, 0.0f);
                break;
            }
        }
        return delivered / 2;
    }
    default:
        return 0;
    }
}

int CAudioSource::length()
{
    return m_reader ? m_reader->lengthInFrames() : 0;
}

int CAudioSource::channels()
{
    return m_reader ? m_reader->channels() : 0;
}

int CAudioSource::sampleRate()
{
    return m_reader ? m_reader->sampleRate() : SourceDefaultSampleRate;
}

int CAudioSource::readRaw(float* buffer, int first, int count)
{
    if (!m_reader) {
        std::fill(buffer, buffer + std::max(count, 0), 0.0f);
        return 0;
    }
    return m_reader->read(buffer, first, count);
}
