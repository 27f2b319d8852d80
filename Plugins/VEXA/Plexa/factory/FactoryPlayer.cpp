/*
 * Renders a stored patch block offline, through engines that all share one content object, and
 * returns audio, a level, or per-velocity measurements. setPatch() keeps the block and clears the
 * turned knobs; engine() then builds a loaded engine from both, and play(), levelDb() and sweep()
 * each start by calling it. Notes go in as raw MIDI messages and the output comes back in blocks
 * of at most 256 frames through a DC blocker. A patch has to be set first, and turnKnob() has to
 * follow setPatch(), which forgets earlier turns.
 */
#include "FactoryPlayer.h"

#include "PlexaBank.h"
#include "PlexaDcBlocker.h"
#include "PlexaGlobalState.h"
#include "PlexaValues.h"
#include "QVPlexa.h"
#include "QVPlexaContent.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace plexafactory {

PatchPlayer::PatchPlayer(const std::string& folder, float rate)
    : m_rate(rate), m_content(std::make_unique<QVPlexaContent>())
{
    m_opened = m_content->setLocation(folder);
    m_content->setOutputGain(0.5f);
    // Every take starts a new engine: what one loaded stays for the next.
    m_content->setKeepLoaded(true);
}

// Defined here, where QVPlexaContent is a complete type; the header only forward-declares it, and
// the unique_ptr needs the full type to delete it.
PatchPlayer::~PatchPlayer() = default;

// Tries the block by building a complete engine and dropping it. A refused block stays set, so
// later takes come back empty until another one replaces it.
bool PatchPlayer::setPatch(const QByteArray& block)
{
    m_patch = block;
    std::fill(std::begin(m_knobs), std::end(m_knobs), -1.0f);
    return engine() != nullptr;
}

// Numbers outside 1..6 are ignored. The clamp also keeps a turned knob from going negative, which
// would read as left alone.
void PatchPlayer::turnKnob(int knob, float value)
{
    if (knob >= 1 && knob <= 6)
        m_knobs[knob - 1] = std::clamp(value, 0.0f, 1.0f);
}

// An empty block read from the bank gives false, since engine() makes nothing of it.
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
    // Runs at least five passes, then stops at the first whose service() result is not 1. The
    // limit of 400 ends the wait even if loading never settles, and the engine is returned all the
    // same.
    for (int pass = 0; pass < 400; ++pass) {
        engine->render(none, 0, 0.0, 0);
        engine->idle();
        const int loaded = m_content->service();
        engine->render(none, 0, 0.0, 0);
        if (pass >= 4 && loaded != 1)
            break;
    }
    // Knobs go in after the patch is loaded, so that the patch's own values do not replace them;
    // the empty render that follows comes before any note.
    for (int k = 0; k < 6; ++k) {
        if (m_knobs[k] >= 0.0f)
            engine->setParameter(0, kPlexaKnobs[k].value, m_knobs[k]);
    }
    engine->render(none, 0, 0.0, 0);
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
    // Capped at the take's length, so a hold longer than the take never splits a block.
    const int release = std::min(frames, int(hold * m_rate));
    take.left.assign(size_t(frames), 0.0f);
    take.right.assign(size_t(frames), 0.0f);
    const auto send = [&](uint8_t status, uint8_t velocityByte) {
        for (int note : notes) {
            const uint8_t message[3] = {status, uint8_t(note), velocityByte};
            e->midi(message, false);
        }
    };
    PlexaDcBlocker blocker;
    blocker.prepare(m_rate);
    send(0x90, uint8_t(velocity));
    for (int done = 0; done < frames;) {
        // The note-off falls on a block's start.
        int n = std::min(kBlock, frames - done);
        // Shortens the block that would run past the release. At 48 kHz a hold of 0.01 s is frame
        // 480: blocks of 256 and 224 frames, then the note-off, then 256 again.
        if (done < release)
            n = std::min(n, release - done);
        if (done == release)
            send(0x80, 0);
        float* out[2] = {take.left.data() + done, take.right.data() + done};
        e->render(out, n, 0.0, 0);
        blocker.process(out[0], out[1], n);
        done += n;
    }
    // The loop ends before it can meet a release at the take's very end, so the note-off goes out
    // here and leaves no trace in the audio.
    if (release >= frames)
        send(0x80, 0);
    return take;
}

double PatchPlayer::levelDb(int note, int velocity, double seconds)
{
    constexpr int kBlock = 256;
    std::unique_ptr<QVPlexa> e = engine(kBlock);
    // The same -240 dB floor that pure silence measures, so a caller cannot tell a missing engine
    // from a silent patch by the level.
    if (!e)
        return 10.0 * std::log10(1e-24);
    const int frames = int(seconds * m_rate);
    for (std::vector<float>& side : m_block)
        side.resize(size_t(kBlock));
    PlexaDcBlocker blocker;
    blocker.prepare(m_rate);
    const uint8_t on[3] = {0x90, uint8_t(note), uint8_t(velocity)};
    e->midi(on, false);
    double sum = 0.0;
    for (int done = 0; done < frames; done += kBlock) {
        const int n = std::min(kBlock, frames - done);
        float* out[2] = {m_block[0].data(), m_block[1].data()};
        e->render(out, n, 0.0, 0);
        blocker.process(out[0], out[1], n);
        // The sides are averaged before squaring, so opposite phases cancel. Both sides at a
        // steady 0.5 would add 0.25 a frame, about -6 dB.
        for (int i = 0; i < n; ++i)
            sum += std::pow(0.5 * (double(out[0][i]) + out[1][i]), 2.0);
    }
    return 10.0 * std::log10(sum / double(std::max(frames, 1)) + 1e-24);
}

namespace {

/// The number (in its bank) of the user sample the engine's first sounding
/// sample voice plays; 0 for none.
int samplePlayed(QVPlexa& engine, const QVPlexaContent& content)
{
    // Recognises the sample by address: the voice's block pointer is compared with the bytes of
    // each user sample in the element's bank. A voice without a match passes the search on to the
    // next one.
    for (int i = 0; i < engine.activeVoiceCount(); ++i) {
        const PlexaActiveVoice& active = engine.activeVoice(i);
        QVPlexaElement& element = engine.element(active.elementSlot);
        const uint8_t* block = engine.voice(active.voice).sample.block;
        if (element.kind() != QVPlexaElement::Kind::Sample || !block)
            continue;
        const int bank = plexa::scaled(element.raw(QVPlexaElement::KindBank), 128.9f);
        const PlexaBank* file = content.bank(QVPlexaContent::Kind::Samples, bank);
        // Numbers start at 1, as in the records zoneTable() writes, which leaves 0 free for none.
        for (int n = 1; file && n < file->userSampleCount(); ++n) {
            const QVPlexaData* data = content.userSample(QVPlexaContent::Kind::Samples, bank, n);
            if (data && data->bytes == block)
                return n;
        }
    }
    return 0;
}

} // namespace

// Without an engine both vectors still hold 128 entries, all zero.
PatchPlayer::Sweep PatchPlayer::sweep(int note, double seconds)
{
    constexpr int kBlock = 256;
    Sweep result;
    result.levelDb.assign(128, 0.0);
    result.sample.assign(128, 0);
    std::unique_ptr<QVPlexa> e = engine(kBlock);
    if (!e)
        return result;
    // At least one block long, because the silencing render below writes a full block into these
    // same buffers.
    const int frames = std::max(kBlock, int(seconds * m_rate));
    std::vector<float> left(static_cast<size_t>(frames)), right(static_cast<size_t>(frames));
    PlexaDcBlocker blocker;
    for (int velocity = 1; velocity <= 127; ++velocity) {
        const uint8_t on[3] = {0x90, uint8_t(note), uint8_t(velocity)};
        e->midi(on, false);
        blocker.prepare(m_rate);
        double sum = 0.0;
        for (int done = 0; done < frames; done += kBlock) {
            const int n = std::min(kBlock, frames - done);
            float* out[2] = {left.data() + done, right.data() + done};
            e->render(out, n, 0.0, 0);
            // Read after the first block only: the voice has started by then, and a short sample
            // has had little time to end.
            blocker.process(out[0], out[1], n);
            if (done == 0)
                result.sample[size_t(velocity)] = samplePlayed(*e, *m_content);
        }
        for (int i = 0; i < frames; ++i)
            sum += std::pow(0.5 * (double(left[size_t(i)]) + right[size_t(i)]), 2.0);
        result.levelDb[size_t(velocity)] = 10.0 * std::log10(sum / frames + 1e-24);
        // Note-off alone would leave the release sounding, so controller 120 (All Sound Off)
        // follows. The block rendered next lets both take effect before the next strike; its
        // output is discarded, the level having been summed already.
        const uint8_t off[3] = {0x80, uint8_t(note), 0};
        const uint8_t allSoundOff[3] = {0xB0, 120, 0};
        e->midi(off, false);
        e->midi(allSoundOff, false);
        float* out[2] = {left.data(), right.data()};
        e->render(out, kBlock, 0.0, 0);
    }
    return result;
}

} // namespace plexafactory
