/*
 * Turns a host's process call into one render call on the segment's own part of the outputs, and
 * keeps a sample rate and a parameter table for each instance. A stream's rate is taken over only
 * after a check, so an unusable one leaves the last good rate standing. Rows move in through
 * setInstanceRows and are brought up to date whenever one is asked for.
 */
#include "K7Instrument.h"

#include "K7InstrumentPausePoint.h"

#include <cmath>
#include <cstring>

QEL_PAUSE_HOOK_DEFINE(K7InstrumentPausePoint);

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

void K7Instrument::setInstanceRows(std::vector<ParameterDescriptor> rows, int automatable)
{
    m_rows = std::move(rows);
    // Rows may be copied from tables where they stood at another place, so each index is rewritten
    // before the base sees the table.
    for (std::size_t i = 0; i < m_rows.size(); ++i)
        m_rows[i].index = int32_t(i);
    initParameters(m_rows.data(), automatable, int(m_rows.size()));
}

const qvParameterType* K7Instrument::currentType(int) const
{
    return nullptr;
}

void K7Instrument::currentRow(int, ParameterDescriptor&) const {}

const ParameterDescriptor* K7Instrument::getParameterDescriptor(int index) const
{
    if (m_rows.empty() || !isValidIndex(index) || std::size_t(index) >= m_rows.size())
        return qvDSP::getParameterDescriptor(index);
    // The row is changed in place, so a pointer handed out earlier shows the new type too.
    ParameterDescriptor& row = m_rows[std::size_t(index)];
    if (const qvParameterType* type = currentType(index))
        row.type = type;
    currentRow(index, row);
    return &row;
}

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
    // The input pointers go in without the offset, unlike the outputs; render gets the offset
    // beside them.
    const Block block{out[0] + offset, out[1] + offset, frames, in, offset};
    if (render(block))
        f &= ~unsigned(qelPlugin::OutputSilent);
}
