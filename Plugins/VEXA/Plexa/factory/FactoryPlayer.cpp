#include "FactoryPlayer.h"

#include "QVPlexa.h"
#include "QVPlexaContent.h"

#include <algorithm>

namespace plexafactory {

PatchPlayer::PatchPlayer(const std::string& folder, float rate)
    : m_rate(rate), m_content(std::make_unique<QVPlexaContent>())
{
    m_opened = m_content->setLocation(folder);
    m_content->setOutputGain(0.5f);
    // Every take starts a new engine: what one loaded stays for the next.
    m_content->setKeepLoaded(true);
}

PatchPlayer::~PatchPlayer() = default;

bool PatchPlayer::setPatch(const QByteArray& block)
{
    m_patch = block;
    return engine() != nullptr;
}

bool PatchPlayer::setProgram(int program)
{
    return setPatch(m_content->readElement(QVPlexaContent::Kind::Patches, 0, program));
}

std::unique_ptr<QVPlexa> PatchPlayer::engine(int block)
{
    if (m_patch.isEmpty())
        return nullptr;
    m_content->prepareBuffers(block);
    auto engine = std::make_unique<QVPlexa>(m_content.get(), 1);
    engine->setSampleRate(m_rate, block);
    if (!engine->loadPatch(m_patch))
        return nullptr;
    // The main thread's passes: the engine prepares what the patch holds,
    // the content loads it; until nothing is pending.
    float* none[2] = {nullptr, nullptr};
    for (int pass = 0; pass < 400; ++pass) {
        engine->render(none, 0, 0.0, 0);
        engine->idle();
        const int loaded = m_content->service();
        engine->render(none, 0, 0.0, 0);
        if (pass >= 4 && loaded != 1)
            break;
    }
    return engine;
}

Take PatchPlayer::play(int note, int velocity, double hold, double seconds)
{
    return play(std::vector<int>{note}, velocity, hold, seconds);
}

Take PatchPlayer::play(const std::vector<int>& notes, int velocity, double hold, double seconds)
{
    Take take;
    constexpr int kBlock = 256;
    std::unique_ptr<QVPlexa> e = engine(kBlock);
    if (!e)
        return take;
    const int frames = int(seconds * m_rate);
    const int release = std::min(frames, int(hold * m_rate));
    take.left.assign(size_t(frames), 0.0f);
    take.right.assign(size_t(frames), 0.0f);
    const auto send = [&](uint8_t status, uint8_t velocityByte) {
        for (int note : notes) {
            const uint8_t message[3] = {status, uint8_t(note), velocityByte};
            e->midi(message, false);
        }
    };
    send(0x90, uint8_t(velocity));
    for (int done = 0; done < frames;) {
        // The note-off falls on a block's start.
        int n = std::min(kBlock, frames - done);
        if (done < release)
            n = std::min(n, release - done);
        if (done == release)
            send(0x80, 0);
        float* out[2] = {take.left.data() + done, take.right.data() + done};
        e->render(out, n, 0.0, 0);
        done += n;
    }
    if (release >= frames)
        send(0x80, 0);
    return take;
}

} // namespace plexafactory
