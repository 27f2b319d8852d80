#include "QVPlexaContent.h"

#include "PlexaValues.h"

#include <algorithm>

QVPlexaContent::QVPlexaContent() = default;

QVPlexaContent::~QVPlexaContent() = default;

bool QVPlexaContent::setLocation(const std::string& path)
{
    if (path.empty())
        return false;
    m_location = path;
    // No bank kind can be read yet, so no location yields a bank.
    return false;
}

void QVPlexaContent::entryName(Kind, int, int, char* out, size_t size) const
{
    plexa::copyText("", out, size);
}

QByteArray QVPlexaContent::readElement(Kind, int, int) const
{
    return QByteArray();
}

void QVPlexaContent::release(Kind, int, int, bool) {}

int QVPlexaContent::service()
{
    return 0;
}

void QVPlexaContent::prepareBuffers(int frames)
{
    if (frames <= 0) {
        m_buffers.reset();
        m_bufferFrames = 0;
    } else if (frames != m_bufferFrames) {
        m_buffers.reset(new float[size_t(BufferCount) * 2 * size_t(frames)]);
        m_bufferFrames = frames;
    }
    if (m_buffers)
        std::fill_n(m_buffers.get(), size_t(BufferCount) * 2 * size_t(m_bufferFrames), 0.0f);
    std::fill_n(m_bufferUsed, BufferCount, 0);
}

float* QVPlexaContent::buffer(int index) const
{
    if (!m_buffers || index < 0 || index >= BufferCount)
        return nullptr;
    return m_buffers.get() + size_t(index) * 2 * size_t(m_bufferFrames);
}
