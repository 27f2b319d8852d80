/*
 * Fills each output channel with the same pseudo-random value per frame. prepare seeds the two
 * words, and process advances them frame by frame, so the sequence runs on across blocks.
 */
#include "RectDSP.h"

namespace {

/// 2^-31 exactly (4.65661e-10): the generator's signed word to -1..1. The
/// five-digit decimal would miss the sequence's values in their sixth.
constexpr float kScale = 1.0f / 2147483648.0f;
constexpr uint32_t kSeedX = 0x67452301u;
constexpr uint32_t kSeedY = 0xEFCDAB89u;

} // namespace

RectDSP::RectDSP(qel::INode* parent, const QString& name, StateMap* map, const QString& typeName,
                 qvStreamInfo* info)
    : MockvoiceDSP(parent, name, map, typeName, info, "RectDSP::RectDSP")
{
}

bool RectDSP::prepare(qvStreamInfo*)
{
    m_x = kSeedX;
    m_y = kSeedY;
    m_prepared = true;
    return true;
}

void RectDSP::process(int, float**, int nOut, float** out, int frames, unsigned*, int)
{
    if (!m_prepared || frames <= 0 || !out)
        return;
    const float gain = level() * kScale;
    for (int j = 0; j < frames; ++j) {
        // The word is read before it advances: 0xEFCDAB89 is -271733879 as signed, and times 2^-31
        // gives -0.126536.
        const float v = gain * float(int32_t(m_y));
        m_x ^= m_y;
        // Adds the m_x just updated, wrapping at 32 bits: 0x88888888 + 0xEFCDAB89 leaves
        // 0x78563411, or 0.940131.
        m_y = m_x + m_y;
        for (int i = 0; i < nOut; ++i)
            if (out[i])
                out[i][j] = v;
    }
}
