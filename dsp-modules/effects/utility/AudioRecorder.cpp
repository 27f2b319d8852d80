/*
 * Records stereo input into a ring while passing it through, then loops or exports the newest
 * bars. setParameter, on the control thread, leaves the wanted mode in relaxed values; renderBlock
 * picks them up, splits the block at the bar line where a freeze takes hold, records the part
 * before it and plays or passes the rest. Recorded frames also feed a pyramid of minimum/maximum
 * points, where two points of one level make one of the next. Ring positions count floats, two per
 * frame, so they stay even. A change of width or tempo needs applyTiming to renew the point rate.
 */
#include "utility/AudioRecorder.h"

#include "K7Base/K7WavWriter.h"
#include "common/EffectContract.h"
#include "utility/UtilityParameterTypes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int kRecorderFlags = ParameterDescriptor::RoutingFlags;
constexpr ParameterDescriptor kAudioRecorderParameters[] = {
    {0, "Bars", 0, 0.5f, "Bars", &utilBarsType, nullptr, kRecorderFlags},
    {1, "Mode", 0, 0.0f, "Mode", &utilRecorderModeType, nullptr, kRecorderFlags},
    {2, "CompensateVolume", 0, 0.5f, "internal use only!", &utilBoostLevelType, nullptr, kRecorderFlags},
    {3, "OverviewScrollMode", 0, 0.0f, "Scroll Mode", &utilScrollType, nullptr, kRecorderFlags},
};
static_assert(sizeof(kAudioRecorderParameters) / sizeof(kAudioRecorderParameters[0])
                  == AudioRecorder::ParameterCount,
              "one row per parameter");

// 16 s of interleaved stereo.
constexpr int kRecorderSecondsTimesTwo = 32;
// Under this CompensateVolume the recording is not scaled up by more than 100.
constexpr float kRecorderQuietVolume = 0.05f;
// Equals 1 / (4 * 0.05 * 0.05), the inverse gain at the threshold, so the scale does not jump
// there; it also avoids a division by zero at volume 0.
constexpr float kRecorderMaxInverse = 100.0f;
constexpr float kPointScale = 32767.0f;
constexpr int kExportBits = 24;

// Overview points: the extremes bent towards full scale (x(2 - x) three
// times), so quiet passages still show.
float bendMaximum(float x)
{
    // With three passes 0.1 becomes 0.19, 0.344 and then 0.57, while 0 and 1 stay where they are.
    x = std::max(-1.0f, std::min(1.0f, x));
    for (int i = 0; i < 3; ++i)
        x = x * (2.0f - x);
    return x;
}
float bendMinimum(float x)
{
    x = std::max(-1.0f, std::min(1.0f, x));
    for (int i = 0; i < 3; ++i)
        x = x * (2.0f + x);
    return x;
}
uint32_t packPoint(int16_t minimum, int16_t maximum)
{
    // The step through uint16_t keeps a negative minimum from spreading its sign bits into the
    // upper half: (-1, 1) packs to 0x0001FFFF.
    return uint32_t(uint16_t(minimum)) | (uint32_t(uint16_t(maximum)) << 16);
}

int16_t pointMinimum(uint32_t p) { return int16_t(uint16_t(p & 0xffffu)); }
int16_t pointMaximum(uint32_t p) { return int16_t(uint16_t(p >> 16)); }

double barPositionOf(const qvStreamInfo& info, int frame)
{
    // The result is in beats within the bar. fmod keeps the sign of its dividend, so a position
    // before the origin is lifted by a bar: -1 in a bar of 4 becomes 3.
    const double bar = info.getBeatsPerBar() > 0.0 ? info.getBeatsPerBar() : 4.0;
    double p = std::fmod(info.position() - info.beatOrigin() + double(frame) * info.beatsPerSample(), bar);
    return p < 0.0 ? p + bar : p;
}

} // namespace

AudioRecorder::AudioRecorder(qel::INode* parent, qvStreamInfo* streamInfo) : K7Effect(parent, streamInfo)
{
    initParameters(kAudioRecorderParameters, ParameterCount, ParameterCount);
    // Sized once for the widest display, so getData can fill it without allocating.
    m_window.resize(MaxWidth);
    AudioRecorder::prepare(streamInfo);
}

AudioRecorder::~AudioRecorder() = default;

bool AudioRecorder::prepare(qvStreamInfo* info)
{
    K7Effect::prepare(info);
    // At 48000 Hz this is 1,536,000 floats, or 768,000 stereo frames.
    m_ring = std::vector<K7Relaxed<float>>(std::size_t(kRecorderSecondsTimesTwo * std::max(1, int(sampleRate))));
    m_write = 0;
    m_published = 0;
    m_lastBar = 0;
    m_read = 0;
    clearOverviews();
    for (int i = 0; i < ParameterCount; ++i)
        apply(i);
    // The ring is clear already.
    m_clearRequest.store(false, std::memory_order_relaxed);
    // Starting in Pause or Play counts as already settled, so nothing is recorded while waiting
    // for a bar line.
    m_settled = m_frozen.get();
    m_playbackStarted = m_playing.get();
    applyTiming();
    return true;
}

void AudioRecorder::clearOverviews()
{
    for (auto& level : m_levels) {
        for (auto& point : level)
            point = 0u;
    }
    for (int l = 0; l < Levels; ++l) {
        m_index[l] = 0;
        m_shownIndex[l] = 0;
        m_written[l] = 0;
        m_count[l] = 0;
    }
    m_phase = 0.0;
    // Inverted extremes, so the first sample within -1..1 replaces both.
    m_runMax = -1.0f;
    m_runMin = 1.0f;
    // The new width changes the frames per point, so callers run applyTiming afterwards.
    m_appliedWidth = m_width.get();
}

void AudioRecorder::applyTiming()
{
    const qvStreamInfo* info = streamInfo();
    // At 24000 samples per beat and 4 beats a bar has 96000 frames; with K = 160 the increment is
    // 1/600, one point every 600 frames. Without stream info both values are 0: no points are
    // written and the loop is empty.
    const double perBar = info ? info->getSamplesPerBeat() * info->getBeatsPerBar() : 0.0;
    m_samplesPerBar = perBar;
    m_increment = perBar > 0.0 ? double(m_appliedWidth.get()) / perBar : 0.0;
}

void AudioRecorder::streamInfoChanged(int, double)
{
    applyTiming();
}

void AudioRecorder::setParameter(int index, float value)
{
    qvDSP::setParameter(index, value);
    apply(index);
}

void AudioRecorder::apply(int index)
{
    const float v = getParameter(index);
    switch (index) {
    case Bars:
        m_bars = 1 << utilBarsType.toStep(v);
        // Moves the OverviewCount answer, so a display redraws for the newly selected level even
        // if no point was added.
        m_generation.increment();
        break;
    case Mode: {
        const int step = utilRecorderModeType.toStep(v);
        // Tested before m_frozen is overwritten, since only a return from Pause or Play asks for a
        // clear. The audio thread does the clearing in renderBlock.
        if (step == Record && m_frozen.get())
            m_clearRequest.store(true, std::memory_order_release);
        m_frozen = step != Record;
        m_playing = step == Play;
        break;
    }
    case CompensateVolume: {
        const float g = 4.0f * v * v;
        m_gain = g;
        m_inverse = v > kRecorderQuietVolume ? 1.0f / g : kRecorderMaxInverse;
        break;
    }
    case OverviewScrollMode: m_scroll = v >= 0.5f; break;
    default: break;
    }
}

int AudioRecorder::wrap(int index) const
{
    const int size = int(m_ring.size());
    // The remainder keeps the sign of the index, hence the correction: with a size of 10, -4
    // becomes 6. The ring must not be empty.
    index %= size;
    return index < 0 ? index + size : index;
}

int AudioRecorder::loopFrames() const
{
    // At 48000 Hz and 60 BPM, four bars of 4 beats are 768,000 frames, which fill the ring
    // exactly, so the loop is halved to two bars.
    long frames = long(m_samplesPerBar.get() * double(m_bars.get()));
    // A loop of the whole ring would start where it ends: it must be shorter.
    while (frames > 0 && 2 * frames >= long(m_ring.size()))
        frames /= 2;
    return int(frames);
}

void AudioRecorder::writePoint(int level, uint32_t point)
{
    // Each point is stored twice, 2 K apart, so the newest K points can be read as one run. With K
    // = 4 and j = 5, slots 5 and 13 take the point and 9 and 1 are blanked; the next index is 6,
    // and slots 2 to 5 hold the last four points.
    const int k = m_appliedWidth.get();
    const int j = m_index[level];
    m_levels[level][j] = point;
    m_levels[level][j + 2 * k] = point;
    // Ahead of the newest point the display shows blank.
    m_levels[level][(j + k) % (4 * k)] = 0u;
    m_levels[level][(j + 3 * k) % (4 * k)] = 0u;
    m_index[level] = j + 1 < 2 * k ? j + 1 : 0;
    m_shownIndex[level] = m_index[level];
    ++m_written[level];
    m_count[level].increment();
    // Every second point is merged with its predecessor into the next level, so K points span one,
    // two and four bars at levels 0, 1 and 2.
    if (level + 1 < Levels && m_written[level] % 2 == 0) {
        const uint32_t a = m_levels[level][j];
        const uint32_t b = m_levels[level][j > 0 ? j - 1 : 2 * k - 1];
        writePoint(level + 1, packPoint(std::min(pointMinimum(a), pointMinimum(b)),
                                        std::max(pointMaximum(a), pointMaximum(b))));
    }
}

void AudioRecorder::recordFrames(const float* inL, const float* inR, float* outL, float* outR, int frames)
{
    // The running values in locals and the gain read once: the ring's and
    // the members' stores would otherwise make every frame load them again.
    const float inverse = m_inverse.get();
    K7Relaxed<float>* ring = m_ring.data();
    const int size = int(m_ring.size());
    const double increment = m_increment;
    int write = m_write;
    double phase = m_phase;
    float runMax = m_runMax, runMin = m_runMin;
    for (int i = 0; i < frames; ++i) {
        // Both inputs are read before either output is written, so input and output may share
        // buffers.
        const float l = inL[i], r = inR[i];
        // Stored divided by the compensation gain; playback multiplies by m_gain again.
        const float a = l * inverse;
        const float b = r * inverse;
        ring[write] = a;
        ring[write + 1] = b;
        write = write + 2 < size ? write + 2 : 0;
        outL[i] = l;
        outR[i] = r;
        const float m = 0.5f * (a + b);
        runMax = std::max(runMax, m);
        runMin = std::min(runMin, m);
        phase += increment;
        if (phase < 1.0)
            continue;
        // Subtracting 1 instead of resetting carries the fraction over, so points do not drift
        // against the bar when it is not a whole number of frames per point.
        phase -= 1.0;
        writeOverviewPoint(runMin, runMax, i);
        runMax = -1.0f;
        runMin = 1.0f;
    }
    m_write = write;
    m_phase = phase;
    m_runMax = runMax;
    m_runMin = runMin;
}

void AudioRecorder::writeOverviewPoint(float runMin, float runMax, int frame)
{
    const int selected = m_bars.get() >= 4 ? 2 : m_bars.get() - 1;
    // The bar position is refreshed only when the selected level gains a point; with four bars
    // that is every fourth base point. getData then pairs it with that level's newest point.
    const int before = m_count[selected].get();
    writePoint(0, packPoint(int16_t(int(kPointScale * bendMinimum(runMin))),
                            int16_t(int(kPointScale * bendMaximum(runMax)))));
    if (m_count[selected].get() != before && streamInfo())
        m_barPosition = barPositionOf(*streamInfo(), frame);
}

void AudioRecorder::renderBlock(float** in, float** out, int frames, unsigned& f, int offset)
{
    if (m_ring.empty())
        return;
    if (!(f & qelPlugin::InputSilent))
        f &= ~unsigned(qelPlugin::OutputSilent);
    // m_write keeps its place: the cleared ring simply goes on filling from there.
    if (m_clearRequest.exchange(false, std::memory_order_acquire)) {
        for (auto& s : m_ring)
            s = 0.0f;
        clearOverviews();
        applyTiming();
    }
    // A new display width discards the overviews but leaves the recorded audio alone.
    if (m_appliedWidth != m_width.get()) {
        clearOverviews();
        applyTiming();
    }
    const qvStreamInfo* info = streamInfo();
    const double samplesPerBeat = info ? info->getSamplesPerBeat() : 0.0;
    const double bar = info && info->getBeatsPerBar() > 0.0 ? info->getBeatsPerBar() : 4.0;
    const double inBar = info ? barPositionOf(*info, 0) : 0.0;

    // How many frames of this block are still recorded.
    int recorded = frames;
    if (!m_frozen.get()) {
        // Recording re-arms both flags: the next freeze waits for a bar line again, and playback
        // begins at the loop's start.
        m_settled = false;
        m_playbackStarted = false;
        // Frames since the bar line, rounded: the song position is a sum of
        // per-block steps and may sit a hair before a whole frame.
        m_lastBar = wrap(m_write - 2 * int(std::lround(inBar * samplesPerBeat)));
    } else if (m_settled.get()) {
        recorded = 0;
    } else {
        // Frames left to the next bar line. With 24000 samples per beat and 3.99 of 4 beats gone,
        // a = 240: a block of 512 records 240 frames and settles, while a block of 128 is recorded
        // whole and the wait goes on.
        const int a = int(std::lround((bar - inBar) * samplesPerBeat));
        if (a < 1) {
            recorded = 0;
            m_settled = true;
        } else if (a <= frames) {
            recorded = a;
            m_settled = true;
        }
    }

    const float* inL = in[0] + offset;
    const float* inR = in[1] + offset;
    float* outL = out[0] + offset;
    float* outR = out[1] + offset;
    recordFrames(inL, inR, outL, outR, recorded);
    // From here an export can see the new end; exportTo uses it once the recorder is frozen and
    // settled.
    m_published = m_write;
    if (recorded < frames) {
        m_runMax = -1.0f;
        m_runMin = 1.0f;
    }
    const bool playing = m_playing.get() && m_settled.get();
    const int loop = 2 * loopFrames();
    if (!playing || loop <= 0) {
        for (int i = recorded; i < frames; ++i) {
            outL[i] = inL[i];
            outR[i] = inR[i];
        }
        m_playPosition = -1.0f;
        return;
    }
    const float g = m_gain.get();
    // m_write stands still once settled, so the loop's start stays fixed from block to block.
    const int start = wrap(m_write - loop);
    // Going from Play to Pause and back does not reset this flag, so playback resumes at the old
    // read position.
    if (!m_playbackStarted) {
        m_read = start;
        m_playbackStarted = true;
    }
    for (int i = recorded; i < frames; ++i) {
        // Reaching the write position means the loop has ended. This test relies on loopFrames
        // keeping the loop shorter than the ring; otherwise start and end would coincide.
        if (m_read == m_write)
            m_read = start;
        outL[i] = m_ring[std::size_t(m_read)].get() * g;
        outR[i] = m_ring[std::size_t(m_read + 1)].get() * g;
        m_read = m_read + 2 < int(m_ring.size()) ? m_read + 2 : 0;
    }
    m_playPosition = float(wrap(m_read - start)) / float(loop);
}

const void* AudioRecorder::getData(int id, int& length)
{
    const int selected = m_bars.get() >= 4 ? 2 : m_bars.get() - 1;
    switch (id) {
    case OverviewCount:
        m_countAnswer = m_count[selected].get() + m_generation.get();
        length = int(sizeof(m_countAnswer));
        return &m_countAnswer;
    case OverviewPoints: {
        const int k = m_width.get();
        // Until the audio thread has adopted a new width, the points are still laid out for the
        // old one, so the request goes to the base class.
        if (k != m_appliedWidth)
            break;
        const int j = m_shownIndex[selected].get();
        // j is the next slot to write, so the window ends just before it, in the first copy or
        // running into the second.
        int start = j < k ? j + k : j - k;
        // Without scrolling, the window moves ahead by the rest of the bar and shows blank points
        // there. With K = 160, one bar and beat 1 of 4, the shift is 120: 40 recorded points, then
        // 120 blanks.
        if (!m_scroll.get() && !m_frozen.get()) {
            const double bar = streamInfo() && streamInfo()->getBeatsPerBar() > 0.0
                                   ? streamInfo()->getBeatsPerBar() : 4.0;
            start += int((bar - m_barPosition.get()) / bar * double(k) / double(m_bars.get()));
        }
        for (int p = 0; p < k; ++p)
            m_window[std::size_t(p)] = m_levels[selected][(start + p) % (4 * k)].get();
        length = k * int(sizeof(uint32_t));
        return m_window.data();
    }
    case PlayPosition:
        m_positionAnswer = m_playPosition.get();
        length = int(sizeof(m_positionAnswer));
        return &m_positionAnswer;
    default: break;
    }
    return K7Effect::getData(id, length);
}

bool AudioRecorder::setData(int id, const void* data, int length)
{
    if (id == OverviewWidth) {
        int32_t k = 0;
        if (!data || length != int(sizeof(k)))
            return false;
        std::memcpy(&k, data, sizeof(k));
        if (k < 1 || k > MaxWidth)
            return false;
        // Only noted here; renderBlock rebuilds the overviews for it at its next block.
        m_width = k;
        return true;
    }
    if (id == Export) {
        if (!data || length <= 0)
            return false;
        const char* text = static_cast<const char*>(data);
        // strnlen stops at a terminator or at the given length, so the path needs no closing zero.
        const std::string path(text, strnlen(text, std::size_t(length)));
        return !path.empty() && exportTo(path.c_str());
    }
    return K7Effect::setData(id, data, length);
}

QEL_PAUSE_HOOK_DEFINE(AudioRecorder::PausePoint);

bool AudioRecorder::exportTo(const char* path)
{
    const int frames = loopFrames();
    if (frames <= 0)
        return false;
    // While recording, or still waiting for the bar line, the export ends at the last bar line
    // seen during recording, so it does not stop in mid-bar.
    const int end = m_frozen.get() && m_settled.get() ? m_published.get() : m_lastBar.get();
    std::vector<float> samples(std::size_t(2 * frames));
    ExportPause::pass(PausePoint::ExportEndChosen, this);
    const int start = wrap(end - 2 * frames);
    // The whole loop is copied before the file is opened, so slow file writing gives the recorder
    // no time to overwrite it. Samples go out as stored, without m_gain.
    for (int i = 0; i < 2 * frames; ++i)
        samples[std::size_t(i)] = m_ring[std::size_t(wrap(start + i))].get();
    // The writer's file takes the name only once complete, so a failed
    // export leaves neither a partial file nor a damaged old one.
    K7WavWriter writer;
    const qvStreamInfo* info = streamInfo();
    if (!writer.open(path, int(sampleRate), kExportBits, 2))
        return false;
    // The count is in single samples, two per frame. The tempo chunk is skipped if the audio
    // fails, and either failure abandons the file.
    if (!writer.writeInt24(samples.data(), 2 * frames)
        || !writer.writeAcidChunk(info ? float(info->getTempo()) : 120.0f)) {
        writer.abandon();
        return false;
    }
    return writer.finish();
}
