/*
 * Plays a replaceable source through a streaming buffer, keeping the two together as a pair.
 * setSource changes the control thread's pair, registers a new buffer with the owner's streaming
 * thread and publishes a copy. read and playbackLength first adopt the latest published copy and
 * work from that alone. length, streamedSource and buffer answer from the control thread's pair,
 * so they can be ahead of what is being heard.
 */
#include "AudioPlayback/StretchableAudioSource.h"

#include "AudioPlayback/AudioStreamingBuffer.h"
#include "AudioPlayback/SessionAudioFiles.h"

#include <algorithm>

StretchableAudioSource::StretchableAudioSource(qelAudioFormatReader* reader, SessionAudioFiles* owner)
    : CAudioSource(reader), m_owner(owner)
{
    // An empty pair goes out first, so that read plays silence when there is no reader and
    // setSource is not called here.
    publishCopy(m_published, m_streamed);
    if (reader) {
        m_fileSource = new CAudioSource(reader);
        setSource(m_fileSource.get());
    }
}

StretchableAudioSource::~StretchableAudioSource()
{
    if (m_streamed.buffer)
        if (const qel::refptr<SessionAudioFiles> owner = m_owner.lock())
            owner->streamingThread()->unregisterBuffer(m_streamed.buffer.get());
    m_published.clear();
}

void StretchableAudioSource::setFileSource(CAudioSource* source)
{
    m_fileSource = source;
}

void StretchableAudioSource::setSource(CAudioSource* source)
{
    if (source == m_streamed.source.get())
        return;
    m_streamed.source = source;
    const qel::refptr<SessionAudioFiles> owner = m_owner.lock();
    AudioStreamingBuffer::StreamingThread* thread = owner ? owner->streamingThread() : nullptr;
    if (source) {
        if (thread) {
            // The old buffer leaves the streaming thread before its replacement is made; the audio
            // thread may still hold it through the pair it adopted.
            if (m_streamed.buffer)
                thread->unregisterBuffer(m_streamed.buffer.get());
            qel::refptr<AudioStreamingBuffer> buffer(new AudioStreamingBuffer(source, thread));
            // Length and start position are set before registerBuffer hands the buffer over.
            buffer->setLength(source->length());
            buffer->startAt(0);
            m_streamed.buffer = buffer;
            thread->registerBuffer(buffer.get());
        }
    } else if (m_streamed.buffer) {
        if (thread)
            thread->unregisterBuffer(m_streamed.buffer.get());
        m_streamed.buffer = nullptr;
    }
    publishCopy(m_published, m_streamed);
}

CAudioSource* StretchableAudioSource::streamedSource() const
{
    return m_streamed.source.get();
}

AudioStreamingBuffer* StretchableAudioSource::buffer() const
{
    return m_streamed.buffer.get();
}

int StretchableAudioSource::length()
{
    return m_streamed.source ? m_streamed.source->length() : 0;
}

const StretchableAudioSource::Streamed* StretchableAudioSource::adoptStreamed()
{
    m_published.adopt([](const Streamed&) {});
    return m_published.audioList();
}

int StretchableAudioSource::playbackLength()
{
    const Streamed* streamed = adoptStreamed();
    return streamed && streamed->source ? streamed->source->length() : 0;
}

int StretchableAudioSource::read(int pos, int count, float* left, float* right)
{
    if (count <= 0)
        return 0;
    const Streamed* streamed = adoptStreamed();
    // With pos -100, count 256 and a long enough source, lead is 100: 100 zeros are written, the
    // buffer is read from frame 0 into left + 100, and 156 is returned.
    const int lead = pos < 0 ? -pos : 0;
    const int len = streamed && streamed->source ? streamed->source->length() : 0;
    if (!streamed || !streamed->source || !streamed->buffer || pos >= len || lead > count) {
        std::fill(left, left + count, 0.0f);
        std::fill(right, right + count, 0.0f);
        return count;
    }
    std::fill(left, left + lead, 0.0f);
    std::fill(right, right + lead, 0.0f);
    const int start = std::max(pos, 0);
    const int frames = std::min(count - lead, len - start);
    float* channels[2] = {left + lead, right + lead};
    m_pause.pass(PausePoint::ReadingThroughBuffer);
    streamed->buffer->read(channels, start, frames);
    return count - lead;
}
