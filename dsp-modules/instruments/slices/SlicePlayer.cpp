/*
 * Plays one slice of a loaded sample per note. The control thread turns content, slice text and
 * edits into new slice tables, which install publishes for the audio thread; audition and preview
 * orders travel through atomics that render collects near the start of a block. noteOn chooses the
 * slice, setUpVoice copies what the voice needs from its record, and renderVoice combines
 * controlTick's gains and filter settings with the frames from readVoice until the sound has died
 * away. A change counter tells sounding voices to take over edited parameters.
 */
#include "slices/SlicePlayer.h"

#include "slices/SamplePlayerSupport.h"
#include "slices/SampleVoiceLoop.h"

#include "common/K7EnvelopeTime.h"
#include "common/K7InstrumentPausePoint.h"
#include "common/K7NoteRead.h"

#include "K7Engine/EngineParameterTypes.h"
#include "K7Engine/K7Patch.h"
#include "K7Samples/BeatAnalysis.h"
#include "K7Samples/Sample.h"
#include "K7Samples/WaveformOverview.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace {

// Beyond display, the types whose toStep applyParameter calls decide the playable steps: changing
// the range of Pitch, Bend Range, Polyphony or Filter Mode changes how the player behaves.
const qvParameterTypeInt kSlicePitch(-24, 24, "semi", nullptr);
const qvParameterTypeFloat kSliceFine(-100.0f, 100.0f, "cent", "%+.0f");
const qvParameterTypeInt kSliceBendRange(0, 12, "semi", nullptr);
const qvParameterTypeBiSquared kSlicePitchEnv(60.0f, "semi", "%+.2f");
const qvParameterTypeInt kSlicePolyphony(1, 16, "voices", nullptr);
const qvParameterTypeFloat kSliceLength(67.0f, 133.0f, "%", "%.0f");
const qvParameterTypeString kSliceFilterMode("LP|BP|HP|EQ");
const qvParameterTypeExp kSliceCutoff(20.0f, 40000.0f, "Hz", "%.0f");
const qvParameterTypeSquared kSliceStageTime(0.0f, 500.0f, "ms", "%.1f");
const qvParameterTypeString kSliceSnap("Off|4|8|16|32");
const qvParameterTypeFloat kSliceTempo(0.0f, 1000.0f, "bpm", "%.2f");

constexpr uint32_t kSliceText = ParameterDescriptor::Text;

const ParameterDescriptor kSliceRows[] = {
    {SlicePlayer::Pitch, "Pitch", 0, 0.5f, "Pitch", &kSlicePitch, nullptr, 0},
    {SlicePlayer::Fine, "Fine", 0, 0.5f, "Fine Tune", &kSliceFine, nullptr, 0},
    {SlicePlayer::BendRange, "BendRange", 0, 1.0f, "Pitch Bend Range", &kSliceBendRange, nullptr, 0},
    {SlicePlayer::PitchEnvDepth, "PitchEnvDepth", 0, 0.5f, "Pitch Env Depth", &kSlicePitchEnv, nullptr, 0},
    {SlicePlayer::Polyphony, "Polyphony", 0, 0.5f, "Polyphony", &kSlicePolyphony, nullptr, 0},
    {SlicePlayer::Start, "Start", 0, 0.0f, "Start", &k7types::percent, nullptr, 0},
    {SlicePlayer::Extension, "Extension", 0, 1.0f, "Length", &kSliceLength, nullptr, 0},
    {SlicePlayer::FiltOn, "FiltOn", 0, 1.0f, "Filter", &k7types::onOff, nullptr, 0},
    {SlicePlayer::FiltMode, "FiltMode", 0, 0.0f, "Filter Mode", &kSliceFilterMode, nullptr, 2},
    {SlicePlayer::Cutoff, "Cutoff", 0, 1.0f, "Cutoff", &kSliceCutoff, nullptr, 0},
    {SlicePlayer::Reso, "Reso", 0, 0.2f, "Reso", &k7types::percent, nullptr, 0},
    {SlicePlayer::FiltAttack, "FiltAttack", 0, 0.0f, "Filter Attack", &kSliceStageTime, nullptr, 0},
    {SlicePlayer::FiltHold, "FiltHold", 0, 0.0f, "Filter Hold", &kSliceStageTime, nullptr, 0},
    {SlicePlayer::FiltDecay, "FiltDecay", 0, 0.25f, "Filter Decay", &k7types::envelopeTime30, nullptr, 0},
    {SlicePlayer::FiltSustain, "FiltSustain", 0, 0.0f, "Filter Sustain", &k7types::percent, nullptr, 0},
    {SlicePlayer::FiltRelease, "FiltRelease", 0, 0.25f, "Filter Release", &k7types::envelopeTime30, nullptr, 0},
    {SlicePlayer::FiltEnvDepth, "FiltEnvDepth", 0, 0.5f, "Filter Env Depth", &k7types::bipolarPercent, nullptr, 0},
    {SlicePlayer::FiltEnvVel, "FiltEnvVel", 0, 0.0f, "Filter Env Vel Sens", &k7types::percent, nullptr, 0},
    {SlicePlayer::Attack, "Attack", 0, 0.03f, "Attack", &kSliceStageTime, nullptr, 0},
    {SlicePlayer::Hold, "Hold", 0, 0.1f, "Hold", &kSliceStageTime, nullptr, 0},
    {SlicePlayer::Decay, "Decay", 0, 1.0f, "Decay", &k7types::envelopeTime30, nullptr, 0},
    {SlicePlayer::Sustain, "Sustain", 0, 0.0f, "Sustain", &k7types::percent, nullptr, 0},
    {SlicePlayer::Release, "Release", 0, 0.2f, "Release", &k7types::envelopeTime30, nullptr, 0},
    {SlicePlayer::Level, "Level", 0, 0.5f, "Level", &k7types::level12dB, nullptr, 0},
    {SlicePlayer::VelSens, "VelSens", 0, 0.5f, "Vel Sens", &k7types::percent, nullptr, 0},
    {SlicePlayer::Low, "Low", 0, 1.0f, "Low", &k7types::onOff, nullptr, 0},
    {SlicePlayer::Mid, "Mid", 0, 1.0f, "Mid", &k7types::onOff, nullptr, 0},
    {SlicePlayer::High, "High", 0, 1.0f, "High", &k7types::onOff, nullptr, 0},
    {SlicePlayer::Snap, "Snap", 0, 0.0f, "Snap", &kSliceSnap, nullptr, 0},
    {SlicePlayer::ContentInfo, "ContentInfo", kSliceText, 0.0f, nullptr, nullptr, nullptr, 0},
    {SlicePlayer::Content, "Content", kSliceText, 0.0f, nullptr, nullptr, nullptr, 0},
    {SlicePlayer::SliceInfo, "SliceInfo", kSliceText, 0.0f, nullptr, nullptr, nullptr, 0},
    {SlicePlayer::OriginalTempo, "OriginalTempo", 0, 0.12f, "Original Tempo", &kSliceTempo, nullptr, 3},
    {SlicePlayer::PreviewInSync, "PreviewInSync", 0, 1.0f, "Preview Sync", &k7types::onOff, nullptr, 0},
    {SlicePlayer::PreviewLooped, "PreviewLooped", 0, 1.0f, "Preview Looped", &k7types::onOff, nullptr, 0},
    {SlicePlayer::UseRootNote, "UseRootNote", 0, 0.0f, "Use Root Note", &k7types::onOff, nullptr, 0},
};
static_assert(sizeof(kSliceRows) / sizeof(kSliceRows[0]) == SlicePlayer::ParameterCount, "one row per parameter");

// ln 2 / 12: semitones to a natural-log pitch.
constexpr float kSliceSemitone = 0.057762265f;
// Natural-log range of the cutoff, 20 Hz to 40 kHz (ln 2000).
constexpr float kSliceCutoffRange = 7.6009f;
constexpr float kSliceTick = float(sampleplayer::TickFrames);
// How long a one-shot voice is spared by later one-shot notes, 1440 frames at 48 kHz, so slices
// struck together sound together.
constexpr float kSliceChokeSeconds = 0.03f;
constexpr float kSliceDenormalGuard = 1e-8f;
// Half a millisecond: half the cross-fade of a slice turning into its tail.
constexpr float kSliceHalfOverlapSeconds = 0.0005f;

// Copies by bytes because the message need not be aligned for T. Longer data is accepted; on
// failure the output keeps its value. T has to be trivially copyable.
template <class T>
bool sliceReadValue(const void* data, int length, T& out)
{
    if (!data || length < int(sizeof(T)))
        return false;
    std::memcpy(&out, data, sizeof(T));
    return true;
}


// The root key folded into 52 ... 67.

} // namespace

SlicePlayer::SlicePlayer(qel::INode* parent, qvStreamInfo* streamInfo)
    : K7VoicedInstrument(parent, streamInfo), m_sample(SampleMapSlot::managerOf(parent))
{
    static_assert(K7VoiceManager::voiceSizeAtLeast(sizeof(SliceVoice)), "a slice voice fits a pool record");
    initParameters(kSliceRows, AutomatableCount, ParameterCount);
    m_shaping.setUp(sampleRate() / kSliceTick);
    applyParameters(ParameterCount);
    m_shaping.settle();
    for (auto& cell : m_activity)
        cell.store(0, std::memory_order_relaxed);
}

SlicePlayer::~SlicePlayer()
{
    // Voices go first, while the members they use still exist; a base destructor would run only
    // after m_sample and the tables are destroyed.
    retireVoices();
}

// ---------------------------------------------------------------------------
// Parameters (control thread)

void SlicePlayer::applyParameter(int index, float x)
{
    switch (index) {
    // Either row rebuilds the sum from both stored values. Fine spans one semitone each way: 0.75
    // adds 0.5 semitone, shown as +50 cents.
    case Pitch:
    case Fine:
        m_pitch = float(kSlicePitch.toStep(getParameter(Pitch))) + 2.0f * getParameter(Fine) - 1.0f;
        break;
    case BendRange: m_bendRange = float(kSliceBendRange.toStep(x)); break;
    // Squared with its sign kept, as a natural-log pitch: 1.0 gives 3.466, which is 60 semitones,
    // and 0.75 gives a quarter of that, 15.
    case PitchEnvDepth: m_pitchEnvDepth = (x - 0.5f) * std::fabs(x - 0.5f) * 13.8629f; break;
    // Just stored; noteOn and render pass it to setPolyphony on the audio thread.
    case Polyphony: m_polyphony = kSlicePolyphony.toStep(x); break;
    case Start: m_start = x; break;
    case FiltOn: m_shaping.filterOn = x > 0.5f; break;
    case FiltMode:
    case Reso:
        m_shaping.setModeAndResonance(kSliceFilterMode.toStep(getParameter(FiltMode)), getParameter(Reso));
        break;
    case Cutoff: m_shaping.setCutoff(x, sampleRate()); break;
    case FiltEnvDepth: m_shaping.setEnvelopeDepth(x); break;
    case Level: m_level = 2.0f * x * x; break;
    // Low, Mid and High are consecutive and fill m_tagOn 0, 1 and 2, the tag noteOn looks up.
    case Low:
    case Mid:
    case High: m_tagOn[index - Low] = x >= 0.5f; break;
    case PreviewInSync: m_previewInSync = x >= 0.5f; break;
    case PreviewLooped: m_previewLooped = x >= 0.5f; break;
    case UseRootNote: m_useRootNote = x >= 0.5f; break;
    default: break;
    }
    // The envelopes: stage times (the first two on the squared millisecond
    // rows), sustain and velocity depth.
    static const int kEnvelopeIndex[] = {EnvelopeParams::AttackTime, EnvelopeParams::HoldTime,
                                         EnvelopeParams::DecayTime, EnvelopeParams::SustainLevel,
                                         EnvelopeParams::ReleaseTime, EnvelopeParams::VelocitySensitivity};
    // Depends on the enum's order: attack, hold, decay, sustain and release give k 0 to 4. The
    // depth row lies between release and velocity, so velocity's distance would be 6 and is set to
    // 5 by hand.
    if (index >= FiltAttack && index <= FiltEnvVel && index != FiltEnvDepth) {
        const int k = index == FiltEnvVel ? 5 : index - FiltAttack;
        m_shaping.filterParams.setParameter(kEnvelopeIndex[k], k < 2 ? 0.35356f * x : x);
    } else if (index >= Attack && index <= VelSens && index != Level) {
        const int k = index == VelSens ? 5 : index - Attack;
        m_shaping.ampParams.setParameter(kEnvelopeIndex[k], k < 2 ? 0.35356f * x : x);
    }
    // Raised after the values are written: a voice that loads the new count with acquire, as
    // setUpVoice does, also sees them. renderVoice compares its count and recomputes the voice's
    // level.
    m_changes.fetch_add(1, std::memory_order_release);
}

bool SlicePlayer::prepare(qvStreamInfo* info)
{
    // Sounding voices were set up for the old rate and buffers, so they go before either changes.
    releaseAll();
    K7Instrument::prepare(info);
    const int block = std::max(streamInfo() ? streamInfo()->getBlockSize() : 0, sampleplayer::TickFrames);
    for (auto& s : m_scratch)
        s.assign(std::size_t(block), 0.0f);
    m_shaping.setTickRate(sampleRate() / kSliceTick);
    m_bend = 0.0f;
    m_extraBend = 0.0f;
    m_reverse = false;
    m_previewOn.store(false, std::memory_order_relaxed);
    m_auditionRequest.store(-1, std::memory_order_relaxed);
    // kNoRequest differs from -1 because -1 is itself an order, to stop the preview.
    m_previewRequest.store(kNoRequest, std::memory_order_relaxed);
    applyParameters(ParameterCount);
    m_shaping.settle();
    return true;
}

// ---------------------------------------------------------------------------
// Content and tables (control thread)


void SlicePlayer::install(std::unique_ptr<SliceTable> table)
{
    const SliceTable* t = m_tables.publish(std::move(table));
    // The view points straight into the records, so it is refreshed with every table; the version
    // lets a reader notice that the old pointer has expired.
    m_view.slices = t->records.empty() ? nullptr : t->records.data();
    m_view.count = t->count();
    ++m_view.version;
    // Shares of the sample's length: a first slice at frame 4410 of 88200 gives 0.05. Without
    // slices the range is the whole sample.
    if (t->count() > 0 && t->frames > 0) {
        m_view.firstStart = double(t->records.front().start) / t->frames;
        m_view.lastEnd = double(t->records[std::size_t(t->count()) - 1].end) / t->frames;
    } else {
        m_view.firstStart = 0.0;
        m_view.lastEnd = 1.0;
    }
}

bool SlicePlayer::loadContent(const char* path, bool again)
{
    setParameter(UseRootNote, 0.0f);
    if (K7Patch* patch = k7PatchOf(this)) {
        if (content* manager = patch->contentManager())
            manager->setRenderRexWhole(false);
    }
    // The new table goes out before the sample it replaces is let go (see
    // SampleMapSlot): once the audio thread sees the old sample on the
    // release list it plays only the new table.
    const auto accept = [this](SampleMap& map) {
        // Refusing here comes before the cast and before the table is touched, so the old slices
        // stay.
        if (!sampleplayer::playable(map))
            return false;
        Sample& sample = static_cast<Sample&>(map);
        // At 44.1 kHz half a millisecond is 22 frames, so the overlap is 44. readVoice divides by
        // overlap - 1, hence the lower bound of 2.
        m_overlap = std::max(2, 2 * int(sample.sampleRate * kSliceHalfOverlapSeconds));
        // Declared out here because the mono pointer may lead into it; it must outlive
        // slicesFromAnalysis.
        std::unique_ptr<float[]> mix;
        const float* mono = sampleplayer::monoOf(sample, mix);
        sampleplayer::analyse(sample);
        const BeatAnalysis* analysis = BeatAnalysis::of(sample);
        std::unique_ptr<SliceTable> table = slicesFromAnalysis(*analysis, sample, mono, m_overlap);
        m_originalTempo = table->tempo;
        // The row covers 0 to 1000 bpm, so 120 bpm is stored as 0.12.
        setParameter(OriginalTempo, table->tempo / 1000.0f);
        // Counted in quarters of a beat: 8 beats give 32, the value an unloaded player reports.
        m_loopLength = table->totalBeats() * 4.0f;
        char* text = nullptr;
        sample.describe(&text);
        m_description = text ? text : "";
        delete[] text;
        install(std::move(table));
        return true;
    };
    const SampleMapSlot::Load result = m_sample.load(path, again, accept);
    if (result == SampleMapSlot::Load::Failed)
        return false;
    if (!m_pendingText.empty()) {
        // Moved out before reading, since readText stores the text again if the content is still
        // pending. The added 1 counts the closing zero.
        const std::string text = std::move(m_pendingText);
        m_pendingText.clear();
        readText(text.c_str(), int(text.size()) + 1);
    }
    return true;
}

void SlicePlayer::unloadContent()
{
    // The audio thread must be able to switch to an empty table before the sample goes; reversed,
    // it could start a slice whose sample is being released.
    install(std::make_unique<SliceTable>());
    m_sample.unload();
    m_description.clear();
    m_loopLength = 32.0f;
}

bool SlicePlayer::readText(const void* data, int length)
{
    const Sample* sample = sampleplayer::sampleOf(m_sample);
    if (!sample) {
        // Text that arrives before its content waits for it.
        if (m_sample.pendingPath().empty() || !data || length <= 7)
            return false;
        // Text of 7 bytes or fewer isn't kept; stored text is read by loadContent once the content
        // is there, and getData answers it until then.
        m_pendingText = k7DataText(data, length);
        return true;
    }
    std::unique_ptr<SliceTable> table = readSliceText(static_cast<const char*>(data), length, *sample, m_originalTempo);
    if (!table)
        return false;
    m_loopLength = table->totalBeats() * 4.0f;
    install(std::move(table));
    return true;
}

bool SlicePlayer::edit(std::unique_ptr<SliceTable> table)
{
    // Null from an edit function means no new table: the published one stays and the answer is
    // false.
    if (!table)
        return false;
    m_loopLength = table->totalBeats() * 4.0f;
    install(std::move(table));
    return true;
}

void SlicePlayer::tellPatch(uint32_t name, const void* data, int length)
{
    if (qvDSP_Parent* parent = dspParent())
        parent->setData(int(name), data, length);
}

bool SlicePlayer::setData(int id, const void* data, int length)
{
    const SliceTable* t = m_tables.latest();
    const Sample* sample = sampleplayer::sampleOf(m_sample);
    switch (id) {
    case ContentInfo:
        m_description = k7DataText(data, length);
        return true;
    case Content:
        // No content to let go: the description stays (a saved part
        // without content lists it before its empty content row).
        return sampleplayer::takeContentPath(
            data, length, [this](const char* path) { return loadContent(path, false); },
            [this] {
                if (m_sample.current())
                    unloadContent();
            });
    case SliceInfo:
        return readText(data, length);
    case Audition: {
        int32_t n = 0;
        if (!sliceReadValue(data, length, n) || n < 0)
            return false;
        // Just an order is left here, since voices belong to the audio thread; a second order
        // before the next block overwrites the first.
        m_auditionRequest.store(n, std::memory_order_release);
        return true;
    }
    case PreviewCommand: {
        int32_t n = 0;
        if (!sliceReadValue(data, length, n))
            return false;
        // Folding negatives into -1 makes them a stop order and keeps a message from matching
        // kNoRequest by accident.
        m_previewRequest.store(n < 0 ? -1 : n, std::memory_order_release);
        return true;
    }
    case Overview: {
        // The data is an output buffer despite its const type: the caller supplies writable room
        // and gets back no more pairs than fit.
        const int points = std::min(m_view.overviewPoints, length / int(sizeof(WaveformOverview::Pair)));
        if (!data || points <= 0)
            return false;
        auto* out = static_cast<WaveformOverview::Pair*>(const_cast<void*>(data));
        std::memset(out, 0, std::size_t(points) * sizeof *out);
        if (!t || !sample || t->count() == 0 || t->totalBeats() <= 0.0f)
            return true;
        const WaveformOverview* overview = WaveformOverview::of(const_cast<Sample&>(*sample));
        const double total = t->totalBeats();
        // The window in beats. With 8 beats, viewStart 0.25 and viewLength 0.5 it runs from 2 to
        // 6, and 400 points get 0.01 beat each.
        const double from = m_view.viewStart * total;
        const double to = (m_view.viewStart + m_view.viewLength) * total;
        const double perPoint = (to - from) / points;
        for (int i = 0; i < t->count() && perPoint > 0.0; ++i) {
            const SliceRecord& r = t->records[std::size_t(i)];
            const double a = std::max<double>(r.uBeat, from);
            // A slice ends where the next record begins; the last one reads the closing record
            // behind it, so records holds one more than count.
            const double b = std::min<double>(t->records[std::size_t(i) + 1].uBeat, to);
            if (b <= a)
                continue;
            // Continuing the example, a slice from beat 3 to 4 fills points 100 to 199; p1 is
            // exclusive.
            const int p0 = std::clamp(int((a - from) / perPoint), 0, points);
            const int p1 = std::clamp(int((b - from) / perPoint), p0, points);
            if (p1 <= p0)
                continue;
            const double beats = t->beatLength(i);
            const double frames = r.end - r.start;
            const double f0 = r.start + (beats > 0.0 ? (a - r.uBeat) / beats * frames : 0.0);
            const double f1 = r.start + (beats > 0.0 ? (b - r.uBeat) / beats * frames : frames);
            overview->render(f0 / sample->frames, (f1 - f0) / sample->frames, 1.0f,
                             m_view.overviewMode > 0 ? m_view.overviewMode : 65536, p1 - p0, out + p0);
        }
        return true;
    }
    case ApplyTempo: {
        const float o = getParameter(OriginalTempo) * 1000.0f;
        // A tempo of 1 bpm or less, or one within 0.001 of the table's, is no retiming and leaves
        // everything as it was.
        if (!t || t->count() == 0 || !sample || o <= 1.0f || std::fabs(o - t->tempo) <= 0.001f)
            return false;
        m_originalTempo = o;
        return edit(retimeSlices(*t, o));
    }
    case Split: {
        double fraction = 0.0;
        int first = -1;
        if (!t || !sample || !sliceReadValue(data, length, fraction))
            return false;
        std::unique_ptr<SliceTable> next = splitSlices(*t, fraction, &first);
        if (!next)
            return false;
        SliceRecord& r = next->records[std::size_t(first)];
        // The end of this slice has moved, so its old turning point is void. The search starts
        // from the new end and may move rev; the clamp keeps it within the slice for setUpVoice.
        r.rev = r.end;
        r.tail = findTailTurn(nullptr, sample, sample->sampleRate, r.start, &r.rev, m_overlap);
        r.rev = std::clamp(r.rev, r.start, r.end);
        return edit(std::move(next));
    }
    case RecomputeTail: {
        int32_t n = 0;
        if (!t || !sample || !sliceReadValue(data, length, n) || n < 0 || n >= t->count())
            return false;
        auto next = std::make_unique<SliceTable>(*t);
        SliceRecord& r = next->records[std::size_t(n)];
        r.rev = r.end;
        r.tail = findTailTurn(nullptr, sample, sample->sampleRate, r.start, &r.rev, m_overlap);
        r.rev = std::clamp(r.rev, r.start, r.end);
        return edit(std::move(next));
    }
    case Merge: {
        double fraction = 0.0;
        int removed = -1;
        if (!t || !sliceReadValue(data, length, fraction))
            return false;
        std::unique_ptr<SliceTable> next = mergeSlices(*t, fraction, &removed);
        if (!next)
            return false;
        // The sequencer drops the removed slice's step before the table
        // changes.
        const int32_t index = removed;
        tellPatch(qvFourCC("dels"), &index, int(sizeof index));
        return edit(std::move(next));
    }
    case SetSlice: {
        // Settings apply to the slice that was triggered last. A later edit may have shortened the
        // table, hence the test against count.
        const int last = m_lastTriggered.load(std::memory_order_relaxed);
        SliceRecord given;
        if (!t || !data || length < kSliceRecordSettingsBytes || last < 0 || last >= t->count())
            return false;
        // Only the settings are taken: frames and the sample stay the
        // table's own, whatever the message holds.
        std::memcpy(static_cast<void*>(&given), data, std::size_t(kSliceRecordSettingsBytes));
        return edit(setSliceSettings(*t, t->records[std::size_t(last)].uBeat, given));
    }
    case Reset:
        tellPatch(qvFourCC("ress"), nullptr, 0);
        return true;
    case Reload:
        return !m_sample.path().empty() && loadContent(m_sample.path().c_str(), true);
    case Crop: {
        double range[2] = {};
        if (!t || !sample || !data || length < int(sizeof range))
            return false;
        std::memcpy(range, data, sizeof range);
        return edit(cropSlices(*t, range[0], range[1], sample->sampleRate));
    }
    default: break;
    }
    if (const auto change = sampleplayer::contentChange(id, data, length)) {
        if (!change->valid)
            return false;
        // Content that has yet to arrive is matched first: an empty new path forgets it with its
        // waiting text, another path is tried at once.
        if (change->oldPath == m_sample.pendingPath()) {
            if (change->newPath.empty()) {
                m_sample.clearPending();
                m_pendingText.clear();
                return true;
            }
            return loadContent(change->newPath.c_str(), false);
        }
        if (change->oldPath == m_sample.path()) {
            if (change->newPath.empty()) {
                unloadContent();
                return true;
            }
            // The table survives a rename: the sample is the same.
            std::string text = sliceText(*t);
            // Loading analyses the sample again and replaces the table, so the slices were written
            // out as text beforehand and are read back afterwards.
            const bool loaded = loadContent(change->newPath.c_str(), false);
            if (loaded && t)
                readText(text.c_str(), int(text.size()) + 1);
            return loaded;
        }
        return false;
    }
    return K7VoicedInstrument::setData(id, data, length);
}

const void* SlicePlayer::getData(int id, int& length)
{
    length = 0;
    const SliceTable* t = m_tables.latest();
    switch (id) {
    case ContentInfo: return k7TextAnswer(m_description, length);
    case Content: return k7TextAnswer(m_sample.shownPath(), length);
    case SliceInfo:
        // Waiting text is answered as it came; a patch saved before its content loads keeps its
        // slices.
        if (!m_pendingText.empty())
            return k7TextAnswer(m_pendingText, length);
        if (!t || t->count() == 0)
            return nullptr;
        m_textAnswer = sliceText(*t);
        return k7TextAnswer(m_textAnswer, length);
    case LoopLength:
        length = int(sizeof m_loopLength);
        return &m_loopLength;
    case MidiFileTo127:
    case MidiFileAll: {
        if (!t || t->count() == 0)
            return nullptr;
        const Sample* sample = sampleplayer::sampleOf(m_sample);
        const BeatAnalysis* analysis =
            sample ? static_cast<const BeatAnalysis*>(sample->metadata(BeatAnalysis::kId)) : nullptr;
        m_midiFile = sliceMidiFile(*t, analysis, id == MidiFileTo127 ? SliceMidiRange::UpToKey127
                                                                     : SliceMidiRange::AllSlices);
        length = int(m_midiFile.size());
        return m_midiFile.empty() ? nullptr : m_midiFile.data();
    }
    case View:
        m_view.lastTriggered = m_lastTriggered.load(std::memory_order_relaxed);
        length = int(sizeof m_view);
        return &m_view;
    default: break;
    }
    if (isDataCode(id, "dmf2"))
        return getData(MidiFileAll, length);
    if (isDataCode(id, "slvw"))
        return getData(View, length);
    if (isDataCode(id, "CADi")) {
        static const int32_t kDisplay[5] = {3, 3, 1, 14, 2};
        length = int(sizeof kDisplay);
        return kDisplay;
    }
    if (isDataCode(id, "CADs")) {
        // Reading also dims: a lit cell drops by 1 per call down to the floor. Velocity 100 lights
        // 6 + 2 = 8 and reaches 1 after 7 calls; with fewer slices than cells it lights 18 and
        // rests at 10.
        const int floor = t && t->count() < ActivityCells ? 10 : 1;
        for (int i = 0; i < ActivityCells; ++i) {
            m_activityAnswer[i] = t && t->count() > 0 ? m_activity[i].load(std::memory_order_relaxed) : 0;
            int32_t v = m_activityAnswer[i];
            // A failed exchange reloads v, so a note that lights the cell meanwhile isn't
            // overwritten by the older value less 1.
            while (v > floor && !m_activity[i].compare_exchange_weak(v, v - 1, std::memory_order_relaxed)) {
            }
        }
        length = int(sizeof m_activityAnswer);
        return m_activityAnswer;
    }
    if (isDataCode(id, "K7ls") || isDataCode(id, "K7ms"))
        return sampleplayer::contentListAnswer(isDataCode(id, "K7ls"), m_sample, m_description, m_textAnswer, length);
    if (isDataCode(id, "keyr")) {
        m_view.count = t ? t->count() : 0;
        length = int(sizeof m_view.count);
        return &m_view.count;
    }
    return K7VoicedInstrument::getData(id, length);
}

// ---------------------------------------------------------------------------
// MIDI (audio thread)

bool SlicePlayer::receiveMidi(const uint8_t* event)
{
    if (!event)
        return false;
    // Nothing has to follow the new table: setUpVoice copies the record's settings and the sample
    // pointer into the voice.
    m_tables.adopt([](const SliceTable&) {});
    const int kind = event[0] & 0xF0;
    switch (kind) {
    case 0x10:
    case 0x60: {
        const int key = event[1];
        if (key == PreviewKey) {
            // A countdown of 0 makes render start the first slice in its next pass.
            m_previewNext = 0;
            m_previewCountdown = 0;
            m_previewVelocity = event[2] & 0x7F;
            m_previewOn.store(true, std::memory_order_relaxed);
            return true;
        }
        if (key == ReverseKey) {
            m_reverse = true;
            return true;
        }
        if (kind == 0x60) {
            K7ParamNoteEvent values;
            std::memcpy(&values, event, sizeof values);
            // Negative lateness drops the note; positive lateness is the reversed length in beats
            // in setUpVoice.
            if (values.lateness < 0.0f)
                return false;
        }
        noteOn(event, kind == 0x60);
        return true;
    }
    case 0x90:
        // Velocity 0 is a note-off in MIDI. Other notes are rewritten as the engine's own note and
        // sent through the branch above.
        if ((event[2] & 0x7F) > 0) {
            const K7NoteHead note = k7NoteOfMidi(event);
            return receiveMidi(reinterpret_cast<const uint8_t*>(&note));
        }
        noteOff(event[1], false);
        return true;
    case 0x80:
        noteOff(event[1], event[2] == 0x80);
        return true;
    case 0x30:
        sampleplayer::readBend(event, m_bend, m_extraBend);
        return true;
    case 0xB0:
        if (event[1] == 120 || event[1] == 123) {
            m_reverse = false;
            forEachVoice<SliceVoice>([&](SliceVoice& v) { sampleplayer::releaseVoice(v, event[1] == 120); });
        } else if (event[1] == 121) {
            m_bend = 0.0f;
        }
        return true;
    default:
        return false;
    }
}

void SlicePlayer::noteOff(int note, bool fast)
{
    // Preview voices carry PreviewVoiceKey, so releasing the preview key is translated before
    // voices are compared.
    if (note == PreviewKey) {
        m_previewOn.store(false, std::memory_order_relaxed);
        note = PreviewVoiceKey;
    } else if (note == ReverseKey) {
        m_reverse = false;
        return;
    }
    forEachVoice<SliceVoice>([&](SliceVoice& v) {
        if (v.note == note && v.state > 0)
            sampleplayer::releaseVoice(v, fast);
    });
}


K7Voice* SlicePlayer::stealVoice(K7Voice* voice, float* out)
{
    // A stolen voice is cut: it fades over the fast release and stays on
    // the list until it has.
    return stealFading<SliceVoice>(voice, out, [](SliceVoice& v) { sampleplayer::releaseVoice(v, true); });
}

void SlicePlayer::noteOn(const uint8_t* event, bool values)
{
    const SliceTable* t = m_tables.audioList();
    qel::PauseHook<K7InstrumentPausePoint>::pass(K7InstrumentPausePoint::SliceTableTaken, this);
    const K7NoteHead note = k7ReadNote(event);
    if (!t || t->count() == 0 || (note.velocity & 0x7F) == 0)
        return;
    // An alternation number names the slice from 1 upwards and overrides the key: 3 plays slice 2.
    // Without it, and with no key offset, FirstKey plays slice 0.
    const int slice = note.alternation != 0 ? note.alternation - 1 : int(note.key) + note.keyOffset - FirstKey;
    if (slice < 0 || slice >= t->count())
        return;
    const SliceRecord& r = t->records[std::size_t(slice)];
    if (r.mute || !r.sample || !m_tagOn[std::clamp(int(r.tag), 0, 2)])
        return;
    if (note.oneShot) {
        forEachVoice<SliceVoice>([&](SliceVoice& v) {
            if (v.state > 0 && v.chokeable)
                sampleplayer::releaseVoice(v, false);
        });
    }
    if (polyphony() != m_polyphony)
        setPolyphony(m_polyphony);
    K7Voice* record = startVoice(0, nullptr);
    if (!record)
        return;
    SliceVoice& v = *K7Voice::emplace<SliceVoice>(record);
    setUpVoice(v, *t, slice, event, values);
    m_lastTriggered.store(slice, std::memory_order_relaxed);
    lightActivity(slice, t->count(), note.velocity & 0x7F);
}

void SlicePlayer::setUpVoice(SliceVoice& v, const SliceTable& table, int slice, const uint8_t* event, bool values)
{
    const SliceRecord& r = table.records[std::size_t(slice)];
    const Sample& s = *r.sample;
    const K7NoteHead note = k7ReadNote(event);
    K7ParamNoteEvent extra;
    if (values)
        std::memcpy(&extra, event, sizeof extra);
    const float rate = sampleRate();
    v.note = note.key;
    v.chokeable = false;
    v.chokeCountdown = note.oneShot ? int(rate * kSliceChokeSeconds) : 0;
    v.sample = &s;
    // Copied, so content loaded later can't change the turn of a sounding voice.
    v.overlap = m_overlap;
    v.delay = 0;

    v.baseRate = s.sampleRate / rate;
    // 5.5451775 is 8 ln 2: a pitch of 1.0 gives 0.25 * 8 = 2 octaves up, 0.75 half an octave.
    if (r.pitch != 0.5f)
        v.baseRate *= std::exp((r.pitch - 0.5f) * std::fabs(r.pitch - 0.5f) * 5.5451775f);
    // Tunes the root to key 60: a folded root of 64 lowers the sample by 4 semitones, a factor of
    // 0.794. A root of 0 counts as unknown.
    if (m_useRootNote && s.rootKey > 0)
        v.baseRate *= std::exp(float(60 - sampleplayer::foldRootKey(s.rootKey)) * kSliceSemitone);

    // Frames to play, and the reversed tail (see the class comment).
    const int frames = s.frames;
    const int start = std::min(r.start, frames - 1);
    int u = std::max(r.end - start, 1);
    const int o = std::max(int(m_overlap), 2);
    // Runs from -1 to 1; the middle plays the slice as it is, above it a reversed tail lengthens
    // the sound, below it a fade shapes the end.
    const float b = 2.0f * getParameter(Extension) - 1.0f;
    int tail = 0;
    float fade = 0.0f;
    if (b > 0.01f) {
        // With b = 1, r.tail = 0.3 and u = 10000 the tail is 3000 frames. Forward play then stops
        // an overlap before the turn, leaving those frames for the cross-fade.
        tail = int(b * r.tail * float(u));
        if (tail >= 1)
            u = r.rev - o - start;
        else
            tail = 0;
    } else if (b < -0.01f) {
        // At b = -1 the fade takes 0.67 of the slice, at b = -0.5 its full length; readVoice ends
        // the reading when the fade completes.
        fade = 1.0f / ((0.66f * b + 1.33f) * float(u));
    }
    // The turn can lie too near the start, or the slice reach past the sample; both corrections
    // keep at least one frame.
    u = std::max(u, 1);
    if (start + u > frames)
        u = std::max(frames - start - tail, 1);
    // The turn reads overlap frames past u: they must lie in the sample.
    if (tail > 0 && start + u + o > frames)
        tail = 0;
    v.tailLength = tail;

    SampleLoopReader& reader = v.reader;
    // The reader gets a pointer to the slice's first frame, so its positions count from the slice,
    // not the sample.
    if (s.bits == 32)
        reader.attachFloat(reinterpret_cast<const float*>(s.data) + std::size_t(start) * s.channels, s.channels, u);
    else
        reader.attachInt16(reinterpret_cast<const int16_t*>(s.data) + std::size_t(start) * s.channels, s.channels,
                           u);
    reader.setFadeShape(0.0f, SampleLoopReader::FadeEdges::Straight);

    const float startValue = m_start;
    for (float& offset : v.ampEnvelope.stageTimeOffset)
        offset = 0.0f;
    for (float& offset : v.filterEnvelope.stageTimeOffset)
        offset = 0.0f;
    // Starting inside the slice could click on a frame far from zero; a slightly longer attack
    // softens that.
    v.ampEnvelope.stageTimeOffset[EnvelopeParams::Attack] = startValue != 0.0f ? 0.025f : 0.0f;

    const float decayValue = getParameter(Decay);
    v.cutoffOffset = 0.0f;
    float decayOffset = 0.0f;
    v.pan = r.pan;
    float gain = note.gain;
    if (values) {
        // Neutral values change nothing: 0.5 for pan, 1 for filter and decay. A decay of 0.5 takes
        // off half the Decay row's value.
        v.pan = std::clamp(r.pan + extra.pan - 0.5f, 0.0f, 1.0f);
        v.cutoffOffset += (extra.filter - 1.0f) * 6.9f;
        decayOffset += (extra.decay - 1.0f) * decayValue;
        v.baseRate *= std::exp(note.pitchOffset * kSliceSemitone);
    }
    if (!std::isfinite(v.baseRate) || v.baseRate <= 0.0f)
        v.baseRate = 1.0f;

    const bool reverse = m_reverse || (values && extra.lateness > 0.0f);
    if (reverse) {
        v.ampEnvelope.stageTimeOffset[EnvelopeParams::Attack] = 0.2f;
        // A reversed slice is timed to end when its time is up; lateness gives that time in beats,
        // otherwise the slice's own length does.
        const double beats = values && extra.lateness > 0.0f ? double(extra.lateness) : double(table.beatLength(slice));
        // Output frames per beat, 24000 at 120 bpm and 48 kHz; the table's tempo stands in when
        // the host gives none.
        const double perBeat = streamInfo() && streamInfo()->getSamplesPerBeat() > 0.0
                                   ? streamInfo()->getSamplesPerBeat()
                                   : 60.0 / double(std::max(table.tempo, 1.0f)) * rate;
        const double speed = double(v.baseRate) * double(m_pitchRatio);
        const int played = int(double(u) / speed);
        const int wanted = int(beats * perBeat);
        // If 18000 frames are played and 24000 wanted, the voice waits 6000. If the slice is too
        // long, just its first part is played backwards, so both cases reach the slice's first
        // frame at about the wanted moment.
        if (played < wanted)
            v.delay = wanted - played;
        else
            u = std::clamp(int(speed * wanted), std::min(8, u), u);
        reader.frameCount = u;
        // The last frame comes first, with a negative step; a tail would turn the sound a second
        // time, so it is dropped.
        v.tailLength = 0;
        reader.start(double(u - 1), double(u - 1), 0.0f, 0.0f);
        reader.stepCurrent = reader.stepNext = -reader.channels;
    } else {
        // Cubed for finer control near the start: 0.5 begins at an eighth of the slice.
        const double position = double(startValue) * startValue * startValue * u;
        reader.start(position, position, 0.0f, fade);
        if (fade > 0.0f) {
            reader.setFadeShape(1.0f, SampleLoopReader::FadeEdges::Straight);
            reader.headGain[SampleLoopReader::C] = 0.0f;
        }
    }

    // A slice level of 0.5 leaves the note's gain as it is. The product is kept without m_level,
    // so renderVoice can apply a moved Level to a sounding voice.
    v.sliceLevel = 4.0f * gain * r.lev * r.lev;
    v.cutoffOffset += (r.cutoff - 1.0f) * 6.9f;
    v.resonanceBoost = r.resonance;
    v.ampEnvelope.stageTimeOffset[EnvelopeParams::Decay] = (r.decay - 1.0f) * decayValue + decayOffset;

    const float velocity = float(note.velocity & 0x7F) / 127.0f;
    v.filterEnvelope.trigger(&m_shaping.filterParams, velocity, 0.0f);
    const float e = v.ampEnvelope.trigger(&m_shaping.ampParams, velocity, 0.0f);
    v.voiceLevel = v.sliceLevel * m_level;
    // From silence: the first control tick ramps the gains to their level
    // (a slice may start on a frame far from zero).
    v.gainLeft = v.gainRight = 0.0f;
    v.stepLeft = v.stepRight = 0.0f;
    // Forces a control tick on the first frame, before which the rate and filter aren't set.
    v.controlCountdown = 0;
    v.changesSeen = m_changes.load(std::memory_order_acquire);
    v.filter.clear();
    v.dc[0] = v.dc[1] = 0.0f;
    v.stealLevel = float(v.state) + v.priority + e * v.voiceLevel;
}

void SlicePlayer::lightActivity(int slice, int count, int velocity)
{
    const int value = velocity / 16;
    if (count >= ActivityCells) {
        m_activity[slice * ActivityCells / count].store(value + 2, std::memory_order_relaxed);
    } else {
        // A slice gets a pair of cells: the last of 4 slices gives k = 5 and lights cells 10 and
        // 11.
        const int k = slice * 7 / count;
        m_activity[2 * k].store(value + 12, std::memory_order_relaxed);
        m_activity[2 * k + 1].store(value + 12, std::memory_order_relaxed);
    }
}

// ---------------------------------------------------------------------------
// Rendering (audio thread)

void SlicePlayer::controlTick(SliceVoice& v)
{
    const float e = v.filterEnvelope.tick();
    v.rate = std::exp(e * m_pitchEnvDepth) * m_pitchRatio * v.baseRate;
    const float damping = m_shaping.damping;
    // resonanceBoost moves the damping towards 0.003, reaching it at 1; the value returned is
    // multiplied into the level below.
    const float levelScale =
        v.filter.setUp(m_shaping.cutoff + v.cutoffOffset + e * m_shaping.filterEnvelopeDepth,
                       damping + (0.003f - damping) * v.resonanceBoost,
                       SampleVoiceFilter::Mode(int(m_shaping.filterMode)), m_shaping.filterOn, v.rate);
    const float a = v.ampEnvelope.tick();
    const float level = v.voiceLevel * a * levelScale;
    // Gains are ramped linearly over the tick to avoid steps. Pan 0 sends the sound left, 1 right,
    // 0.5 half to both sides.
    v.stepLeft = (level * (1.0f - v.pan) - v.gainLeft) / kSliceTick;
    v.stepRight = (level * v.pan - v.gainRight) / kSliceTick;
}

int SlicePlayer::readVoice(SliceVoice& v, float* first, float* second, int frames)
{
    SampleLoopReader& r = v.reader;
    int got = 0;
    // Each pass either writes frames or moves the reader on a stage; four
    // stages at most (forward, turn, reversed tail, its fade).
    for (int pass = 0; got < frames && pass < 8; ++pass) {
        if (r.finished)
            break;
        got += r.read(first + got, second + got, frames - got, v.rate);
        if (got >= frames || r.finished) {
            if (r.finished && v.tailLength > 0 && r.stepNext > 0) {
                // Forward play met the turn: cross-fade into backward play
                // from it over the overlap.
                r.frameCount += v.overlap;
                // The heads are put inside the extended range, one frame short of its last,
                // counted in interleaved values.
                r.head[SampleLoopReader::C] = r.head[SampleLoopReader::D] = (r.frameCount - 2) * r.channels;
                r.stepNext = -r.channels;
                r.finished = false;
                r.checkHeads = true;
                r.fadeSpeed = 1.0f / float(v.overlap - 1);
            }
            continue;
        }
        // A fade completed.
        if (v.tailLength > 0 && r.stepNext < 0 && r.headGain[SampleLoopReader::C] == 1.0f) {
            // Backward now: the reversed tail fades out over its length.
            r.headGain[SampleLoopReader::C] = 0.0f;
            r.fadeSpeed = 1.0f / float(v.tailLength);
            // Cleared, so the next completed fade takes the other branch and ends the reading.
            v.tailLength = 0;
        } else {
            r.finished = true;
        }
    }
    // Also covers a loop that ran out of passes, which then ends rather than repeating without
    // progress.
    if (got < frames)
        r.finished = true;
    // The filter still runs over these frames, so they have to hold silence and not samples left
    // from an earlier use of the buffer.
    std::fill(first + got, first + frames, 0.0f);
    if (second)
        std::fill(second + got, second + frames, 0.0f);
    return got;
}

bool SlicePlayer::renderVoice(SliceVoice& v, float* left, float* right, int frames)
{
    int at = 0;
    if (k7voice::waitsOut(v.delay, frames, at))
        return true;
    if (sampleplayer::takeChanges(v, m_changes))
        v.voiceLevel = m_level * v.sliceLevel;
    // A corner near 30 Hz, as 190 / (2 pi); the state follows the offset and is subtracted.
    const float dcCoefficient = 190.0f / sampleRate();
    sampleplayer::renderVoiceFrames(
        v, m_scratch, at, frames, [&] { controlTick(v); },
        [&](float* first, float* second, int n) { readVoice(v, first, second, n); },
        [&](int c, float x) {
            // After the filter, a one-pole DC tracker taken off each channel.
            const float d = v.filter.process(c, x) + kSliceDenormalGuard - v.dc[c];
            v.dc[c] += d * dcCoefficient;
            return d;
        },
        [&](int i, const float* out) {
            // Each side ramps on its own step.
            left[i] += out[0] * v.gainLeft;
            right[i] += out[1] * v.gainRight;
            v.gainLeft += v.stepLeft;
            v.gainRight += v.stepRight;
        });
    if (!v.chokeable) {
        // A voice still waiting returned above, so the choke time counts from its first sound.
        v.chokeCountdown -= frames;
        v.chokeable = v.chokeCountdown < 0;
    }
    v.stealLevel = float(v.state) + v.priority + v.gainLeft + v.gainRight;
    // The source has ended, yet the filter and the DC tracker may ring on; stopping before their
    // energy is small would click.
    if (v.reader.finished) {
        float energy = v.filter.ringing();
        for (int c = 0; c < 2; ++c)
            energy += v.dc[c] * v.dc[c];
        if (energy < 1e-8f)
            return false;
    }
    return !v.ampEnvelope.isFinished();
}

void SlicePlayer::runPreview(int frames, int& untilNext)
{
    (void)frames;
    const SliceTable* t = m_tables.audioList();
    if (!t || t->count() == 0) {
        m_previewOn.store(false, std::memory_order_relaxed);
        return;
    }
    int s = m_previewNext;
    if (s >= t->count()) {
        if (!m_previewLooped) {
            m_previewOn.store(false, std::memory_order_relaxed);
            return;
        }
        s = 0;
    }
    const double perBeat = m_previewInSync && streamInfo() && streamInfo()->getSamplesPerBeat() > 0.0
                               ? streamInfo()->getSamplesPerBeat()
                               : 60.0 / double(std::max(float(m_originalTempo), 1.0f)) * sampleRate();
    // A slice of half a beat at 24000 frames per beat lasts 12000. At least 1, so the preview
    // can't start slices without time passing.
    untilNext = std::max(int(perBeat * t->beatLength(s) + 0.5), 1);
    m_previewNext = s + 1;
    K7NoteHead note;
    note.key = uint8_t(PreviewVoiceKey);
    note.velocity = uint8_t(std::max(m_previewVelocity, 1));
    note.gain = 1.0f;
    // One-shot, so a slice chokes the one before it; the slice goes in the alternation number,
    // counted from 1, as the key is the same for the whole preview.
    note.oneShot = 1;
    note.alternation = s + 1;
    uint8_t bytes[32];
    std::memcpy(bytes, &note, sizeof note);
    noteOn(bytes, false);
}

bool SlicePlayer::render(const Block& block)
{
    // The release list first: a sample found there was replaced after its
    // successor's table was published, which the adoption below then takes
    // before any voice starts.
    sampleplayer::dropUnplayed(m_sample, *this);
    m_tables.adopt([](const SliceTable&) {});
    if (polyphony() != m_polyphony)
        setPolyphony(m_polyphony);

    m_shaping.glide(block.frames, sampleRate());
    // Summed in semitones: half a bend with a range of 12 and Pitch at +2 gives 8, a ratio of
    // 1.587. Set before the notes below, because setUpVoice times reversed slices with it.
    m_pitchRatio = std::exp((m_bend * m_bendRange + m_pitch + m_extraBend) * kSliceSemitone);
    if (!std::isfinite(m_pitchRatio))
        m_pitchRatio = 1.0f;

    // Exchanging takes an order exactly once. Both are emptied first, so an audition wins over a
    // preview order of the same block, which is dropped.
    const int audition = m_auditionRequest.exchange(-1, std::memory_order_acquire);
    const int command = m_previewRequest.exchange(kNoRequest, std::memory_order_acquire);
    if (audition >= 0) {
        K7NoteHead note;
        note.key = uint8_t(FirstKey);
        note.velocity = 100;
        note.gain = 1.0f;
        note.oneShot = 1;
        note.alternation = audition + 1;
        uint8_t bytes[32];
        std::memcpy(bytes, &note, sizeof note);
        noteOn(bytes, false);
    } else if (command == -1) {
        m_previewOn.store(false, std::memory_order_relaxed);
    } else if (command >= 0) {
        const SliceTable* t = m_tables.audioList();
        if (t && command < t->count()) {
            m_previewNext = command;
            m_previewCountdown = 0;
            m_previewVelocity = 100;
            m_previewOn.store(true, std::memory_order_relaxed);
        }
    }

    bool any = false;
    int done = 0;
    // The block is cut where the preview's next slice begins: with 200 frames to go in a block of
    // 512 it renders 200, starts the slice, then renders on from there.
    while (done < block.frames) {
        if (m_previewOn.load(std::memory_order_relaxed) && m_previewCountdown <= 0)
            runPreview(block.frames - done, m_previewCountdown);
        int run = block.frames - done;
        if (m_previewOn.load(std::memory_order_relaxed))
            run = std::min(run, std::max(m_previewCountdown, 1));
        float* left = block.left + done;
        float* right = block.right + done;
        // renderVoices stands left of the or, so it runs for the later parts too; the other way
        // round, a sounding first part would skip them.
        any = renderVoices<SliceVoice>([&](SliceVoice& v) { return renderVoice(v, left, right, run); }) || any;
        done += run;
        if (m_previewOn.load(std::memory_order_relaxed))
            m_previewCountdown -= run;
    }
    return any;
}
