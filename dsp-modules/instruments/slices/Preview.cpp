/*
 * Turns play requests into notes for one of two embedded players. setParameter, setData and
 * receiveMidi only leave a wish in m_request; render compares it with m_playing and is the one
 * place that sends the children their notes. setData picks the child by the path's ending, and
 * m_rex carries that choice to render and getData. Each block settles the notes first, then ducks
 * what the main output already holds, and runs both children last, so the preview's own sound is
 * not ducked.
 */
#include "slices/Preview.h"

#include "common/K7DataText.h"
#include "slices/SlicePlayer.h"
#include "slices/Stretcher.h"

#include "K7Engine/EngineParameterTypes.h"
#include "K7Engine/K7Patch.h"
#include "K7Engine/K7StreamManager.h"
#include "K7Midi/K7MidiEvents.h"

#include <cmath>
#include <cstring>

namespace {

const qvParameterTypeString kPreviewPlay("Stop|Play");
const qvParameterTypeInt kPreviewPitch(-12, 12, "Semi", nullptr);
const qvParameterTypeInt kPreviewOut(1, 32, nullptr, nullptr);

const ParameterDescriptor kPreviewRows[] = {
    {Preview::Play, "Play", 0, 0.0f, "Play", &kPreviewPlay, nullptr, 0},
    {Preview::Pitch, "Pitch", 0, 0.5f, "Pitch", &kPreviewPitch, nullptr, 0},
    {Preview::Level, "Level", 0, 0.5f, "Level", &k7types::level12dB, nullptr, 0},
    {Preview::Sync, "Sync", 0, 1.0f, "Sync", &k7types::onOff, nullptr, 0},
    {Preview::Duck, "Duck", 0, 0.0f, "Duck", &k7types::onOff, nullptr, 0},
    {Preview::Out, "Out", 0, 0.0f, "Output", &kPreviewOut, nullptr, 0},
    {Preview::Content, "Content", ParameterDescriptor::Text, 0.0f, nullptr, nullptr, nullptr, 0},
};
static_assert(sizeof(kPreviewRows) / sizeof(kPreviewRows[0]) == Preview::ParameterCount, "one row per parameter");

// The notes the children play: a REX loop's preview key, an audio file's
// root.
constexpr int kPreviewRexKey = SlicePlayer::PreviewKey;
constexpr int kPreviewAudioKey = 60;
// The duck moves 32 times a second's share of the way per sample.
constexpr float kPreviewDuckRate = 32.0f;

void previewNote(qvDSP& child, int kind, int key, int velocity)
{
    K7NoteHead note;
    note.kind = uint8_t(kind);
    note.key = uint8_t(key);
    note.velocity = uint8_t(velocity);
    note.gain = 1.0f;
    uint8_t bytes[32];
    // The copy reads 32 bytes whatever the record's size, so K7NoteHead must be at least that
    // long.
    std::memcpy(bytes, &note, sizeof bytes);
    child.receiveMidi(bytes);
}

} // namespace

Preview::Preview(qel::INode* parent, qvStreamInfo* streamInfo) : K7Instrument(parent, streamInfo)
{
    initParameters(kPreviewRows, AutomatableCount, ParameterCount);
    // The children find the patch (content, voices) through this module.
    m_stretcher = std::make_unique<Stretcher>(this, streamInfo);
    m_slicer = std::make_unique<SlicePlayer>(this, streamInfo);
    m_stretcher->setQuietLoading(true);
    m_slicer->setQuietLoading(true);
    for (int i = 0; i < AutomatableCount; ++i)
        apply(i, getParameter(i));
}

Preview::~Preview() = default;

bool Preview::isRexPath(const std::string& path)
{
    // Without this check, size() - 4 would wrap round for a shorter path and substr would throw.
    if (path.size() < 4)
        return false;
    const std::string end = path.substr(path.size() - 4);
    return end == ".rx2" || end == ".rex" || end == ".REX" || end == ".RX2";
}

void Preview::setParameter(int index, float value)
{
    qvDSP::setParameter(index, value);
    if (index >= 0 && index < AutomatableCount)
        apply(index, getParameter(index));
}

void Preview::apply(int index, float x)
{
    switch (index) {
    case Play: m_request = x >= 0.5f; break;
    case Pitch:
        // The pitch uses the middle half of each child's normalised range: 0, 0.5 and 1 become
        // 0.25, 0.5 and 0.75.
        m_stretcher->setParameter(Stretcher::Pitch, 0.5f * x + 0.25f);
        m_slicer->setParameter(SlicePlayer::Pitch, 0.5f * x + 0.25f);
        break;
    case Level:
        m_stretcher->setParameter(Stretcher::Level, x);
        m_slicer->setParameter(SlicePlayer::Level, x);
        break;
    case Sync:
        m_sync = x >= 0.5f;
        m_stretcher->setParameter(Stretcher::TempoSync, m_sync ? 1.0f : 0.0f);
        m_stretcher->setParameter(Stretcher::Mode, m_sync ? 0.0f : 1.0f);
        m_slicer->setParameter(SlicePlayer::PreviewInSync, m_sync ? 1.0f : 0.0f);
        break;
    case Duck: m_duck = x >= 0.5f; break;
    // The row counts outputs from 1 but m_output counts from 0, and render takes 0 as the main
    // output.
    case Out: m_output = kPreviewOut.toStep(x) - 1; break;
    default: break;
    }
}

bool Preview::prepare(qvStreamInfo* info)
{
    K7Instrument::prepare(info);
    m_stretcher->prepare(info);
    m_slicer->prepare(info);
    // Play goes back to 0 so that the loop below clears m_request and no audition starts by
    // itself. m_playing stays as it was: if it is true, the next render sees the difference and
    // sends the releases.
    storeValue(Play, 0.0f);
    m_duckGain.store(1.0f, std::memory_order_relaxed);
    for (int i = 0; i < AutomatableCount; ++i)
        apply(i, getParameter(i));
    return true;
}

void Preview::streamInfoChanged(int flags, double value)
{
    m_stretcher->streamInfoChanged(flags, value);
    m_slicer->streamInfoChanged(flags, value);
    K7Instrument::streamInfoChanged(flags, value);
}

bool Preview::setData(int id, const void* data, int length)
{
    if (id == KeepNothing) {
        m_stretcher->setKeepLoaded(false);
        return true;
    }
    if (id != Content)
        return false;
    const std::string path = k7DataText(data, length);
    if (path.empty())
        return false;
    setParameter(Play, 0.0f);
    const bool rex = isRexPath(path);
    m_rex = rex;
    if (path == m_path) {
        setParameter(Play, 1.0f);
        return true;
    }
    const int n = int(path.size()) + 1;
    const bool loaded = rex ? m_slicer->setData(SlicePlayer::Content, path.c_str(), n)
                            : m_stretcher->setData(Stretcher::Content, path.c_str(), n);
    if (!loaded) {
        // Not remembered as the current path: sending it again loads again.
        m_path.clear();
        return false;
    }
    if (rex)
        m_slicer->setParameter(SlicePlayer::UseRootNote, 1.0f);
    m_path = path;
    setParameter(Play, 1.0f);
    return true;
}

const void* Preview::getData(int id, int& length)
{
    length = 0;
    if (id == Information)
        return m_rex ? m_slicer->getData(SlicePlayer::ContentInfo, length)
                     : m_stretcher->getData(Stretcher::ContentInfo, length);
    if (id == Playing) {
        // The answer comes from the chosen child's own state, not from m_playing, which stays true
        // until a stop is asked for, even if the child has gone quiet.
        m_playingAnswer = m_rex ? (m_slicer->lastTriggered() != -1 && m_slicer->previewing())
                                : m_stretcher->playPosition() >= 0.0;
        length = 1;
        return &m_playingAnswer;
    }
    if (uint32_t(id) == qvFourCC("K7pp")) {
        // The children ask for their patch through this module.
        if (qvDSP_Parent* parent = dspParent())
            return parent->getData(id, length);
    }
    return nullptr;
}

bool Preview::render(const Block& block)
{
    const qvStreamInfo* info = streamInfo();
    // Without a running transport or a usable bar length, the number differs from the last one on
    // each block, so a synced start goes ahead at once.
    long long bar = m_lastBar + 1;
    if (info && info->isPlaying() && info->getBeatsPerBar() > 0.0)
        bar = (long long)std::trunc((info->getPosition() - info->getBarOrigin()) / info->getBeatsPerBar());
    const bool request = m_request;
    const bool playing = m_playing.load(std::memory_order_relaxed);
    // With Sync on and four beats to a bar counted from 0, positions 9.5 and 11.9 both lie in bar
    // 2, so a start waits; the first block at 12.0 or later gives bar 3 and lets it go.
    if (request != playing && (!m_sync || !request || bar != m_lastBar)) {
        m_playing.store(request, std::memory_order_relaxed);
        // Both children get the release because m_rex may have changed since the note began, and
        // the earlier child would otherwise keep its note.
        previewNote(*m_slicer, 0x80, kPreviewRexKey, 64);
        previewNote(*m_stretcher, 0x80, kPreviewAudioKey, 64);
        if (request) {
            if (m_rex)
                previewNote(*m_slicer, 0x10, kPreviewRexKey, 100);
            else
                previewNote(*m_stretcher, 0x10, kPreviewAudioKey, 100);
        }
    }
    // Updated on each block, not only at a start, so that a request made in mid-bar is compared
    // with the current bar and waits.
    m_lastBar = bar;

    if (m_duck) {
        float g = m_duckGain.load(std::memory_order_relaxed);
        const bool now = m_playing.load(std::memory_order_relaxed);
        if (now || g < 1.0f) {
            const float target = now ? DuckFloor : 1.0f;
            // At 48 kHz k is 1/1500, so the gain covers about 63 % of the way in 1500 samples, or
            // 31 ms.
            const float k = kPreviewDuckRate / sampleRate();
            for (int i = 0; i < block.frames; ++i) {
                g += (target - g) * k;
                block.left[i] *= g;
                block.right[i] *= g;
            }
            // The approach slows down as it nears 1; the snap ends it and lets later blocks skip
            // the multiplying.
            if (!now && g > 0.99f)
                g = 1.0f;
            m_duckGain.store(g, std::memory_order_relaxed);
        }
    }

    float* outs[2] = {block.left, block.right};
    float** target = outs;
    if (m_output > 0) {
        K7Patch* patch = k7PatchOf(this);
        K7StreamManager* streams = patch ? patch->streamManager() : nullptr;
        // Without a patch, a stream manager or both buffers, outs keeps pointing at the main
        // output and the preview plays there.
        float** pair = streams ? streams->outputBuffers(m_output, 2) : nullptr;
        if (pair && pair[0] && pair[1]) {
            outs[0] = pair[0] + block.offset;
            outs[1] = pair[1] + block.offset;
        }
        target = outs;
    }
    unsigned flags = qelPlugin::OutputSilent;
    m_stretcher->process(nullptr, target, block.frames, &flags, 0);
    m_slicer->process(nullptr, target, block.frames, &flags, 0);
    return (flags & qelPlugin::OutputSilent) == 0;
}

// Only m_request changes here, so a start waits for the bar as with Play, while the Play row keeps
// its value. The key number is not looked at: releasing any key stops the audition, whichever key
// started it.
bool Preview::receiveMidi(const uint8_t* event)
{
    if (!event)
        return false;
    // Keys start and stop the audition as "Play" does; All Sound Off and All
    // Notes Off stop it.
    switch (event[0] & 0xF0) {
    case 0x10:
    case 0x90:
        if ((event[2] & 0x7F) == 0)
            m_request = false;
        else
            m_request = true;
        return true;
    case 0x80:
        m_request = false;
        return true;
    case 0xB0:
        if (event[1] == 120 || event[1] == 123)
            m_request = false;
        return true;
    default:
        return false;
    }
}
