#include "K7Instrument.h"

#include <cmath>
#include <cstring>

namespace {

bool usableRate(const qvStreamInfo* info)
{
    if (!info)
        return false;
    const float rate = info->getSampleRate();
    return rate > 0.0f && std::isfinite(rate);
}

} // namespace

K7Instrument::K7Instrument(qel::INode* parent, qvStreamInfo* streamInfo) : qvDSP(parent, streamInfo)
{
    if (usableRate(streamInfo))
        m_sampleRate = streamInfo->getSampleRate();
}

K7Instrument::~K7Instrument() = default;

bool K7Instrument::prepare(qvStreamInfo* info)
{
    if (usableRate(info))
        m_sampleRate = info->getSampleRate();
    return qvDSP::prepare(info);
}

void K7Instrument::process(float** in, float** out, int frames, unsigned* flags, int offset)
{
    if (!out || !out[0] || !out[1] || frames <= 0)
        return;
    unsigned none = 0;
    unsigned& f = flags ? *flags : none;
    if (offset < 0)
        offset = 0;
    if (f & qelPlugin::ClearOutputs) {
        // Nothing has written the outputs yet: where the input is silent
        // they hold nothing worth keeping.
        f &= ~unsigned(qelPlugin::ClearOutputs);
        if (f & qelPlugin::InputSilent) {
            const int channels = qelPlugin::channelsOfLayout(f);
            for (int c = 0; c < channels; ++c) {
                if (out[c])
                    std::memset(out[c] + offset, 0, sizeof(float) * std::size_t(frames));
            }
        }
    }
    const Block block{out[0] + offset, out[1] + offset, frames, in, offset};
    if (render(block))
        f &= ~unsigned(qelPlugin::OutputSilent);
}
