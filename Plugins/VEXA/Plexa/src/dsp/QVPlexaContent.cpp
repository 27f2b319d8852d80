#include "QVPlexaContent.h"

#include "PlexaFX.h"
#include "PlexaValues.h"

#include <algorithm>

QVPlexaContent::QVPlexaContent() = default;

QVPlexaContent::~QVPlexaContent() = default;

namespace {

// A disposed effect survives four service calls and is freed by the fifth.
constexpr int kDisposeDelay = 4;

} // namespace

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

const QVPlexaDataSlot* QVPlexaContent::element(Kind, int, int, bool)
{
    return nullptr;
}

void QVPlexaContent::release(Kind, int, int, bool) {}

int QVPlexaContent::findZone(const QVPlexaData&, int, int, int) const
{
    return -1;
}

const QVPlexaData* QVPlexaContent::userSample(Kind, int, int) const
{
    return nullptr;
}

void QVPlexaContent::queueDispose(std::unique_ptr<FX> effect)
{
    if (effect)
        m_disposeQueue.push_back({kDisposeDelay, std::move(effect)});
}

int QVPlexaContent::service()
{
    if (!m_disposeQueue.empty()) {
        Disposal& head = m_disposeQueue.front();
        if (head.delay == 0)
            m_disposeQueue.pop_front();
        else
            --head.delay;
    }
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
