/*
 * Passes source frames through one to one and pads with silence whatever the source does not
 * deliver. It keeps no playback state, so reads may come in any order and need no prepare.
 */
#include "AudioPlayback/DummyTimeStretcher.h"

#include "AudioPlayback/CAudioSource.h"

#include <QString>
#include <QtGlobal>

#include <algorithm>

DummyTimeStretcher::DummyTimeStretcher(CAudioSource* source) : ITimeStretcher(source) {}

DummyTimeStretcher::~DummyTimeStretcher() = default;

int DummyTimeStretcher::read(int pos, int count, float* left, float* right)
{
    float* out[2] = {left, right};
    return readBlock(out, pos, count);
}

int DummyTimeStretcher::length()
{
    return sourceLength();
}

void DummyTimeStretcher::prepare(qvStreamInfo*) {}

void DummyTimeStretcher::setTempo(double) {}

bool DummyTimeStretcher::createTempFile(qelAudioFormatWriter*, double, const QString& path)
{
    qWarning("A pass-through stretcher renders no file (%s)", qUtf8Printable(path));
    return false;
}

int DummyTimeStretcher::readBlock(float* out[2], int pos, int count)
{
    if (count <= 0)
        return 0;
    // A negative position is not read at all, even if the block reaches past frame 0: the whole
    // block becomes silence and the answer is 0.
    const int r = m_source && pos >= 0 ? std::max(m_source->read(pos, count, out[0], out[1]), 0) : 0;
    std::fill(out[0] + r, out[0] + count, 0.0f);
    std::fill(out[1] + r, out[1] + count, 0.0f);
    return r;
}

int DummyTimeStretcher::sourceLength()
{
    // Without a source the length is still 49152, though reads then deliver only silence.
    return m_source ? m_source->length() : kLengthWithoutSource;
}
