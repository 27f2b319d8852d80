/*
 * Plays one sample with its speed and its pitch set apart, by laying grains along a playback time,
 * or by plain resampling in the Varispeed mode. The control thread turns parameters and content
 * into member values and publishes the region; the audio thread adopts that region in receiveMidi
 * and render. A note passes from startNote to startVoice, and each block then runs renderVoice,
 * which reads through readVoice and lets placeGrain choose the next grain when the reader stops
 * short. The counter m_changes tells sounding voices that values they copied have moved.
 */
#include "slices/Stretcher.h"

#include "slices/SamplePlayerSupport.h"
#include "slices/SampleVoiceLoop.h"

#include "common/K7EnvelopeTime.h"
#include "common/K7NoteRead.h"

#include "K7Engine/EngineParameterTypes.h"
#include "K7Engine/K7Patch.h"
#include "K7Samples/BeatAnalysis.h"
#include "K7Samples/PitchAnalysis.h"
#include "K7Samples/Sample.h"
#include "K7Samples/WaveformOverview.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace {

const qvParameterTypeInt kStretchPitch(-24, 24, "semi", nullptr);
const qvParameterTypeFloat kStretchFine(-100.0f, 100.0f, "cent", "%+.0f");
const qvParameterTypeInt kStretchBendRange(0, 12, "semi", nullptr);
const qvParameterTypeInt kStretchPolyphony(1, 16, "voices", nullptr);
// The step of this list is stored in m_mode and cast to StretchVoice::Mode in startVoice, so the
// names must keep the order of that enum.
const qvParameterTypeString kStretchMode("Polyphonic|Monophonic|Vocoder|Cyclic|Varispeed");
const qvParameterTypeFloat kStretchSpeed(0.0f, 200.0f, "%", "%.1f");
const qvParameterTypeSquared kStretchWindow(1.0f, 97.0f, "ms", "%.2f");
const qvParameterTypeFloat kStretchFormant(-12.0f, 12.0f, nullptr, "%+.2f");
const qvParameterTypeString kStretchFilterMode("LP|BP|HP|EQ");
const qvParameterTypeExp kStretchCutoff(20.0f, 40000.0f, "Hz", "%.0f");
const qvParameterTypeSquared kStretchStageTime(0.0f, 500.0f, "ms", "%.1f");
// startVoice tests steps 11 and 12, the last two names, by number; the steps before them set how
// strongly the key moves the pan.
const qvParameterTypeString kStretchKeyPan("0|1|2|3|4|5|6|7|8|9|10|Alt|Rnd");
const qvParameterTypeString kStretchLoopMode("One-Shot|Looped");
// Steps 1 and 2 also set the grain size, through the parent, in applyParameter.
const qvParameterTypeString kStretchUserMode("Solo/Vocals|Mix/Chords|Drum/Perc|Vocodize|Lo-Fi|Sampler");
// The range makes the parameter bpm / 1000: the default of 0.12 is 120 bpm, and loadContent
// divides by the same 1000.
const qvParameterTypeFloat kStretchTempo(0.0f, 1000.0f, "bpm", "%.2f");

constexpr uint32_t kStretchText = ParameterDescriptor::Text;

const ParameterDescriptor kStretchRows[] = {
    {Stretcher::Pitch, "Pitch", 0, 0.5f, "Pitch", &kStretchPitch, nullptr, 0},
    {Stretcher::Fine, "Fine", 0, 0.5f, "Fine", &kStretchFine, nullptr, 0},
    {Stretcher::BendRange, "BendRange", 0, 1.0f, "Pitch Bend Range", &kStretchBendRange, nullptr, 0},
    {Stretcher::Polyphony, "Polyphony", 0, 0.0f, "Polyphony", &kStretchPolyphony, nullptr, 0},
    {Stretcher::Mode, "Mode", 0, 0.0f, "Mode", &kStretchMode, nullptr, 0},
    {Stretcher::TempoSync, "TempoSync", 0, 1.0f, "Tempo Sync", &k7types::onOff, nullptr, 0},
    {Stretcher::SelfSync, "SelfSync", 0, 0.0f, "Self Sync", &k7types::onOff, nullptr, 0},
    {Stretcher::GrooveDepth, "GrooveDepth", 0, 1.0f, "Groove Depth", &k7types::percent, nullptr, 0},
    {Stretcher::Speed, "Speed", 0, 0.5f, "Speed", &kStretchSpeed, nullptr, 0},
    {Stretcher::Window, "Window", 0, 0.67f, "Grain Size", &kStretchWindow, nullptr, 0},
    {Stretcher::Transients, "Transients", 0, 0.75f, "Keep Transients", &k7types::percent, nullptr, 0},
    {Stretcher::Random, "Random", 0, 0.0f, "Random", &k7types::percent, nullptr, 0},
    {Stretcher::Formant, "Formant", 0, 0.5f, "Formant", &kStretchFormant, nullptr, 0},
    {Stretcher::KeyFormant, "KeyFormant", 0, 1.0f, "Formant Keyscale", &k7types::bipolarPercent, nullptr, 0},
    {Stretcher::Start, "Start", 0, 0.0f, "Start", &k7types::percent, nullptr, 0},
    {Stretcher::FiltOn, "FiltOn", 0, 1.0f, "Filter", &k7types::onOff, nullptr, 0},
    {Stretcher::FiltMode, "FiltMode", 0, 0.0f, "Filter Mode", &kStretchFilterMode, nullptr, 2},
    {Stretcher::Cutoff, "Cutoff", 0, 1.0f, "Cutoff", &kStretchCutoff, nullptr, 0},
    {Stretcher::Reso, "Reso", 0, 0.1f, "Resonance", &k7types::percent, nullptr, 0},
    {Stretcher::FiltAttack, "FiltAttack", 0, 0.0f, "Filter Attack", &k7types::envelopeTime, nullptr, 0},
    {Stretcher::FiltHold, "FiltHold", 0, 0.0f, "Filter Hold", &kStretchStageTime, nullptr, 0},
    {Stretcher::FiltDecay, "FiltDecay", 0, 0.5f, "Filter Decay", &k7types::envelopeTime30, nullptr, 0},
    {Stretcher::FiltSustain, "FiltSustain", 0, 0.0f, "Filter Sustain", &k7types::percent, nullptr, 0},
    {Stretcher::FiltRelease, "FiltRelease", 0, 0.5f, "Filter Release", &k7types::envelopeTime30, nullptr, 0},
    {Stretcher::FiltEnvDepth, "FiltEnvDepth", 0, 0.5f, "Filter Env Depth", &k7types::bipolarPercent, nullptr, 0},
    {Stretcher::FiltEnvVel, "FiltEnvVel", 0, 0.0f, "Filter Env Vel Sens", &k7types::percent, nullptr, 0},
    {Stretcher::FiltKey, "FiltKey", 0, 1.0f, "Filter Keytrack", &k7types::percent, nullptr, 0},
    {Stretcher::Attack, "Attack", 0, 0.0f, "Attack", &k7types::envelopeTime, nullptr, 0},
    {Stretcher::Hold, "Hold", 0, 0.0f, "Hold", &kStretchStageTime, nullptr, 0},
    {Stretcher::Decay, "Decay", 0, 0.5f, "Decay", &k7types::envelopeTime30, nullptr, 0},
    {Stretcher::Sustain, "Sustain", 0, 1.0f, "Sustain", &k7types::percent, nullptr, 0},
    {Stretcher::Release, "Release", 0, 0.1f, "Release", &k7types::envelopeTime30, nullptr, 0},
    {Stretcher::Level, "Level", 0, 0.5f, "Level", &k7types::level12dB, nullptr, 0},
    {Stretcher::VelSens, "VelSens", 0, 0.5f, "Vel Sens", &k7types::percent, nullptr, 0},
    {Stretcher::KeyPan, "KeyPan", 0, 0.0f, "Key Pan", &kStretchKeyPan, nullptr, 0},
    {Stretcher::Test, "Test", 0, 0.0f, "Test", &k7types::percent, nullptr, 0},
    {Stretcher::ContentInfo, "ContentInfo", kStretchText, 0.0f, nullptr, nullptr, nullptr, 0},
    {Stretcher::Content, "Content", kStretchText, 0.0f, nullptr, nullptr, nullptr, 0},
    {Stretcher::ViewData, "ViewData", kStretchText, 0.0f, nullptr, nullptr, nullptr, 0},
    {Stretcher::LevelCurve, "LevelCurve", kStretchText, 0.0f, nullptr, nullptr, nullptr, 0},
    {Stretcher::PanCurve, "PanCurve", kStretchText, 0.0f, nullptr, nullptr, nullptr, 0},
    {Stretcher::LoopMode, "LoopMode", 0, 0.0f, "Play Mode", &kStretchLoopMode, nullptr, 0},
    {Stretcher::UserMode, "UserMode", 0, 0.2f, "Mode", &kStretchUserMode, nullptr, 3},
    {Stretcher::Tempo, "Tempo", 0, 0.12f, "Tempo", &kStretchTempo, nullptr, 3},
};
// Compares the number of rows; their order is not checked, so a new row has to be put in its place
// by hand.
static_assert(sizeof(kStretchRows) / sizeof(kStretchRows[0]) == Stretcher::ParameterCount, "one row per parameter");

// ln 2 / 12, so exp(n * this) is the frequency ratio of n semitones: 12 gives 2.
constexpr float kStretchSemitone = 0.057762265f;
// The natural logarithm of 40000 / 20, the two ends of kStretchCutoff, so cutoff offsets can be
// added as logarithms.
constexpr float kStretchCutoffRange = 7.6009f;
// Frames between two control ticks, kept as a float for the gain ramp and the tick rate.
constexpr float kStretchTick = float(sampleplayer::TickFrames);
// Middle C in Hz: the vocoder's grain rate at the root key.
constexpr float kStretchVocoderHz = 261.62558f;
// The shortest loop the reader is given.
constexpr int kStretchShortestLoop = 44;
// Fade progress per source frame when resampling moves to another place.
constexpr float kStretchMoveFade = 1.0f / 256.0f;



// A frame at or beyond `end` brought back by whole loops; as it is without
// a loop.
double stretchWrapBack(double frame, double end, int loop)
{
    if (loop <= 0 || frame < end)
        return frame;
    // With end 1000 and loop 300, frame 1650 goes back three loops to 750, and frame 1000 itself
    // goes back one to 700. The result lies below end.
    return frame - double(loop) * (std::floor((frame - end) / loop) + 1.0);
}

double stretchClamp01(double x)
{
    // The finite test comes first because clamp would let a value that is not a number through.
    return std::isfinite(x) ? std::clamp(x, 0.0, 1.0) : 0.0;
}

// The period in frames at a frame of the sample; 3 without an analysis.
float stretchPeriodAt(const PitchAnalysis* pitch, double frame)
{
    const float p = pitch ? pitch->pitchAt(frame) : 0.0f;
    // A missing analysis, a value that is not finite and a period under 2 frames all give 64.
    // Callers divide by the result and step loops by it, so it must not be zero.
    return std::isfinite(p) && p >= 2.0f ? p : 64.0f;
}

} // namespace

Stretcher::Stretcher(qel::INode* parent, qvStreamInfo* streamInfo)
    : K7VoicedInstrument(parent, streamInfo), m_sample(SampleMapSlot::managerOf(parent))
{
    static_assert(K7VoiceManager::voiceSizeAtLeast(sizeof(StretchVoice)), "a stretch voice fits a pool record");
    // The rows must be in place and the shaping must know its tick rate before the parameters are
    // applied. The region is published last so that startNote has one to read; without a region it
    // starts nothing.
    initParameters(kStretchRows, AutomatableCount, ParameterCount);
    m_shaping.setUp(sampleRate() / kStretchTick);
    applyParameters(ParameterCount);
    m_shaping.settle();
    publishRegion();
}

Stretcher::~Stretcher()
{
    // Voices point into the sample and the curves, so they go before those members are destroyed.
    retireVoices();
}

// ---------------------------------------------------------------------------
// Parameters (control thread)

float Stretcher::pitchSum() const
{
    // In semitones. The bend is scaled by its range, so a bend of 0.5 with range 12 adds 6, while
    // the extra bend is added as it is.
    return m_bend * m_bendRange + m_pitch + m_extraBend;
}

void Stretcher::recomputeSpeed()
{
    // The ratio is sample time passed per unit of output time. Synced, a song at 90 bpm plays a
    // 120 bpm loop at 0.75; otherwise it is twice the Speed parameter, so the default of 0.5 gives
    // 1.
    const double songTempo = streamInfo() ? streamInfo()->getTempo() : 120.0;
    const double ratio = m_tempoSync ? (songTempo > 0.0 ? songTempo : 120.0) / double(float(m_originalTempo))
                                     : 2.0 * double(getParameter(Speed));
    // Catches the division by a zero original tempo, which would otherwise send the playback time
    // to infinity.
    m_speedRatio = std::isfinite(ratio) ? ratio : 1.0;
}

void Stretcher::applyParameter(int index, float x)
{
    switch (index) {
    case Pitch:
    case Fine:
        // Either parameter may have moved, so both are read afresh instead of using x. Fine at
        // 0.75 adds half a semitone.
        m_pitch = float(kStretchPitch.toStep(getParameter(Pitch))) + 2.0f * getParameter(Fine) - 1.0f;
        break;
    case BendRange: m_bendRange = float(kStretchBendRange.toStep(x)); break;
    case Mode:
        // A sounding voice keeps the mode it was started with; the new one counts from the next
        // startVoice.
        m_mode = kStretchMode.toStep(x);
        [[fallthrough]];
    case Polyphony:
        // One voice, eight when resampling: the parameter's own value is not used.
        break;
    case TempoSync:
        m_tempoSync = x >= 0.5f;
        recomputeSpeed();
        break;
    case Speed: recomputeSpeed(); break;
    case SelfSync: m_selfSync = x >= 0.5f; break;
    // Held as grains per frame: 20 ms at 48000 Hz is 960 frames, so 1 / 960. The floor of one
    // frame prevents a division by zero.
    case Window: m_grainRate = 1.0f / std::max(kStretchWindow.toValue(x) * 0.001f * sampleRate(), 1.0f); break;
    // Ranges over 0 to 0.1; placeGrain multiplies by 10 again to get the share back.
    case Transients: m_keepTransients = 0.1f * x; break;
    // Half of ln 2 at full depth, so placeGrain varies the grain rate by a factor between about
    // 0.71 and 1.41.
    case Random: m_randomDepth = 0.3465736f * x * x; break;
    // A logarithm of the ratio, running from one octave down to one octave up.
    case Formant: m_formant = (2.0f * x - 1.0f) * 0.6931472f; break;
    // Logarithm per semitone: at full setting the formants follow the key completely, at 0.5 they
    // stay where they are.
    case KeyFormant: m_formantKeyscale = (2.0f * x - 1.0f) * kStretchSemitone; break;
    case Start: m_start = x; break;
    case FiltOn: m_shaping.filterOn = x >= 0.5f; break;
    case FiltMode:
    case Reso:
        // The call takes the pair, so both parameters are read whichever of them moved.
        m_shaping.setModeAndResonance(kStretchFilterMode.toStep(getParameter(FiltMode)), getParameter(Reso));
        break;
    case Cutoff: m_shaping.setCutoff(x, sampleRate()); break;
    case FiltEnvDepth: m_shaping.setEnvelopeDepth(x); break;
    case FiltKey: m_keytrack = kStretchSemitone * x; break;
    case FiltAttack: m_shaping.filterParams.setParameter(EnvelopeParams::AttackTime, x); break;
    case FiltHold: m_shaping.filterParams.setParameter(EnvelopeParams::HoldTime, 0.35356f * x); break;
    case FiltDecay: m_shaping.filterParams.setParameter(EnvelopeParams::DecayTime, x); break;
    case FiltSustain: m_shaping.filterParams.setParameter(EnvelopeParams::SustainLevel, x); break;
    case FiltRelease: m_shaping.filterParams.setParameter(EnvelopeParams::ReleaseTime, x); break;
    case FiltEnvVel: m_shaping.filterParams.setParameter(EnvelopeParams::VelocitySensitivity, x); break;
    case Attack:
        m_shaping.ampParams.setParameter(EnvelopeParams::AttackTime, x);
        m_shaping.ampParams.setParameter(EnvelopeParams::AttackCurve, 0.2f * x + 0.4f);
        break;
    case Hold: m_shaping.ampParams.setParameter(EnvelopeParams::HoldTime, 0.35356f * x); break;
    case Decay: m_shaping.ampParams.setParameter(EnvelopeParams::DecayTime, x); break;
    case Sustain: m_shaping.ampParams.setParameter(EnvelopeParams::SustainLevel, x); break;
    case Release: m_shaping.ampParams.setParameter(EnvelopeParams::ReleaseTime, x); break;
    case VelSens: m_shaping.ampParams.setParameter(EnvelopeParams::VelocitySensitivity, x); break;
    // Square law: the default of 0.5 gives 1 and full gives 4, which is 12 dB.
    case Level: m_level = 4.0f * x * x; break;
    case KeyPan: m_keyPanMode = kStretchKeyPan.toStep(x); break;
    case LoopMode: m_loopMode = kStretchLoopMode.toStep(x); break;
    case UserMode:
        // A change of mode, not the mode applied again at start or prepare,
        // asks the parent for its grain size.
        if (qvDSP_Parent* parent = dspParent(); parent && kStretchUserMode.toStep(x) != m_userMode) {
            const int mode = kStretchUserMode.toStep(x);
            m_userMode = mode;
            if (mode == 1)
                parent->childParameterChanged(this, Window, 0.78f);
            else if (mode == 2)
                parent->childParameterChanged(this, Window, 0.33f);
        }
        break;
    case Tempo:
        // A value this close to zero is ignored, since the original tempo is a divisor in
        // recomputeSpeed.
        if (x > 0.001f) {
            m_originalTempo = 1000.0f * x;
            if (const Sample* s = sampleplayer::sampleOf(m_sample)) {
                // Beats per second times seconds: 120 bpm with 88200 frames at 44100 Hz gives 4
                // beats, and 16 in m_lengthQuarters.
                m_lengthBeats = m_originalTempo / 60.0f * float(s->frames) / s->sampleRate;
                m_lengthQuarters = 4.0f * m_lengthBeats;
            }
            ++m_view.version;
            recomputeSpeed();
        }
        break;
    default: break;
    }
    // Comes after the values are stored. The release pairs with the acquire in startVoice, so a
    // voice that sees the new count also sees the values behind it.
    m_changes.fetch_add(1, std::memory_order_release);
}

bool Stretcher::prepare(qvStreamInfo* info)
{
    releaseAll();
    m_monoNotes.clear();
    m_playPosition.store(-1.0, std::memory_order_relaxed);
    m_pedal = false;
    K7Instrument::prepare(info);
    if (streamInfo())
        m_groove.setLength(streamInfo()->getBeatsPerBar());
    // The scratch buffers hold at least one tick even when the stream reports no block size.
    const int block = std::max(streamInfo() ? streamInfo()->getBlockSize() : 0, sampleplayer::TickFrames);
    for (auto& s : m_scratch)
        s.assign(std::size_t(block), 0.0f);
    m_shaping.setTickRate(sampleRate() / kStretchTick);
    // The sign is flipped before use, so the first alternating note after this gets -0.5 and sits
    // on the left.
    m_alternatePan = 0.5f;
    // The grain rate and the cutoff depend on the sample rate, so the stored parameters are
    // applied again here.
    applyParameters(ParameterCount);
    m_shaping.settle();
    return true;
}

void Stretcher::streamInfoChanged(int flags, double value)
{
    if (flags & 0x20) {
        recomputeSpeed();
        // renderVoice copies the speed into a voice when this count has moved; without the step,
        // sounding notes would stay at the old tempo.
        m_changes.fetch_add(1, std::memory_order_release);
    }
    if ((flags & 0x40) && streamInfo())
        m_groove.setLength(streamInfo()->getBeatsPerBar());
    K7VoicedInstrument::streamInfoChanged(flags, value);
}

void Stretcher::idle()
{
    K7VoicedInstrument::idle();
    // Asks for the groove on one idle call in ten. The answer must hold at least the number of
    // floats tested for, because setPattern is given no length.
    if (++m_idleCount % 10 == 0) {
        if (qvDSP_Parent* parent = dspParent()) {
            int length = 0;
            const void* groove = parent->getData(int(qvFourCC("grve")), length);
            if (groove && length >= int(sizeof(float) * GrooveOffset::Steps))
                m_groove.setPattern(static_cast<const float*>(groove));
        }
    }
}

// ---------------------------------------------------------------------------
// Content and data (control thread)


void Stretcher::publishRegion()
{
    auto region = std::make_unique<Region>();
    // Outside data never makes a voice read outside the sample: fractions
    // within 0 ... 1, the region's start before its end.
    double start = stretchClamp01(m_view.regionStart);
    double end = stretchClamp01(m_view.regionEnd);
    // An empty or reversed region becomes the whole sample: start 0.7 with end 0.3 plays 0 to 1.
    if (end <= start) {
        start = 0.0;
        end = 1.0;
    }
    // The corrected values are written back to the view as well, so getData reports what the
    // voices play.
    m_view.regionStart = region->start = start;
    m_view.regionEnd = region->end = end;
    m_view.loopLength = region->loopLength = stretchClamp01(m_view.loopLength);
    m_view.loopEnd = region->loopEnd = stretchClamp01(m_view.loopEnd);
    // Ownership passes to m_regions here, and the pointer must not be used afterwards.
    m_regions.publish(std::move(region));
    ++m_view.version;
}

bool Stretcher::loadContent(const char* path)
{
    if (K7Patch* patch = k7PatchOf(this)) {
        if (content* manager = patch->contentManager())
            manager->setRenderRexWhole(false);
    }
    const bool quiet = m_sample.loadMode() == K7LoadMode::Quiet;
    const auto accept = [&](SampleMap& map) {
        if (!sampleplayer::playable(map))
            return false;
        Sample& sample = static_cast<Sample&>(map);
        // The overview (id 47) too: nothing is added to the sample's
        // metadata once it plays.
        WaveformOverview::of(sample);
        // A quiet load in Varispeed skips both analyses, as resampling needs neither. If the mode
        // is changed later, startVoice falls back to Cyclic for want of them.
        if (!(m_mode == StretchVoice::Varispeed && quiet)) {
            std::unique_ptr<float[]> mix;
            const float* mono = sampleplayer::monoOf(sample, mix);
            sampleplayer::analyse(sample);
            // Both analyses now, before the audio thread can see the sample:
            // its metadata list is not changed once it plays.
            if (mono && !sample.metadata(PitchAnalysis::kId))
                sample.metadataList = new PitchAnalysis(mono, sample.frames, sample.sampleRate, sample.metadataList);
        }
        // A sample that names no root key is taken to be at middle C, key 60.
        m_rootKey = sample.rootKey > 0 ? sampleplayer::foldRootKey(sample.rootKey) : 60;
        return true;
    };
    // On failure the description, the tempo and the view below keep their former values.
    if (m_sample.load(path, false, accept) == SampleMapSlot::Load::Failed)
        return false;
    const Sample& s = *sampleplayer::sampleOf(m_sample);
    char* text = nullptr;
    s.describe(&text);
    m_description = text ? text : "";
    // describe hands over an array that the caller has to delete.
    delete[] text;
    const auto* analysis = static_cast<const BeatAnalysis*>(s.metadata(BeatAnalysis::kId));
    // The analysed tempo comes first, then the one stored with the sample, then 120.
    float tempo = analysis && analysis->tempo() > 0.0f ? analysis->tempo() : (s.tempo > 0.0f ? s.tempo : 120.0f);
    // Set once the slot holds the new sample, because applying Tempo works out the length in beats
    // from that sample's frames.
    setParameter(Tempo, tempo / 1000.0f);
    qvDSP_Parent* parent = dspParent();
    if (s.loopLength < 1) {
        m_view.loopLength = m_view.loopEnd = 1.0;
        if (parent && kStretchLoopMode.toStep(getParameter(LoopMode)) != 0)
            parent->childParameterChanged(this, LoopMode, 0.0f);
    } else {
        // Kept as fractions of the sample: a loop of 22050 in 88200 frames is 0.25. A sample with
        // a loop length but no loop end loops up to its last frame.
        m_view.loopLength = double(s.loopLength) / s.frames;
        m_view.loopEnd = s.loopEnd > 0 ? double(s.loopEnd) / s.frames : 1.0;
        if (parent && kStretchLoopMode.toStep(getParameter(LoopMode)) != 1)
            parent->childParameterChanged(this, LoopMode, 1.0f);
    }
    // The old fractions belonged to the former sample, so the new one starts with its full range.
    // setData puts them back when it is told of a changed path.
    m_view.regionStart = m_view.viewStart = 0.0;
    m_view.regionEnd = m_view.viewEnd = 1.0;
    m_view.frames = s.frames;
    m_levelCurve.setConstant(0.5f);
    m_panCurve.setConstant(0.5f);
    publishRegion();
    return true;
}

void Stretcher::unloadContent()
{
    m_sample.unload();
    m_description.clear();
    m_view.frames = 0;
    ++m_view.version;
}

bool Stretcher::setData(int id, const void* data, int length)
{
    switch (id) {
    case ContentInfo:
        m_description = k7DataText(data, length);
        return true;
    case Content:
        // No content to let go: the description stays (a saved part
        // without content lists it before its empty content row).
        return sampleplayer::takeContentPath(
            data, length, [this](const char* path) { return loadContent(path); },
            [this] {
                if (m_sample.current())
                    unloadContent();
            });
    case ViewData: {
        if (!data || length < ViewDataMinimum)
            return false;
        // The first of the five doubles is 1.0 and shows the byte order; region start, region end,
        // loop length and loop end follow. They are copied out because the data need not be
        // aligned for doubles.
        double v[5];
        std::memcpy(v, data, sizeof v);
        if (v[0] != 1.0) {
            // The other byte order: every value reversed.
            for (double& d : v) {
                auto* b = reinterpret_cast<unsigned char*>(&d);
                std::reverse(b, b + sizeof d);
            }
            if (v[0] != 1.0)
                return false;
        }
        m_view.regionStart = v[1];
        m_view.regionEnd = v[2];
        m_view.loopLength = v[3];
        m_view.loopEnd = v[4];
        // The values are taken as they come; publishRegion brings them into range.
        publishRegion();
        return true;
    }
    case LevelCurve: return m_levelCurve.setData(data, length);
    case PanCurve: return m_panCurve.setData(data, length);
    case ResetView:
        // Resets what is shown and not what is played, so no region is published.
        m_view.viewStart = 0.0;
        m_view.viewEnd = 1.0;
        ++m_view.version;
        return true;
    default: break;
    }
    if (const auto change = sampleplayer::contentChange(id, data, length)) {
        if (!change->valid)
            return false;
        // The change is refused unless its old path names the sample loaded here or the one still
        // waiting to load.
        if (change->oldPath != m_sample.path() && change->oldPath != m_sample.pendingPath())
            return false;
        // loadContent resets region and loop, so they are saved first and published again once the
        // sample has been found under its new path.
        const ViewBlock saved = m_view;
        if (change->newPath.empty())
            unloadContent();
        else if (!loadContent(change->newPath.c_str()))
            return false;
        m_view.regionStart = saved.regionStart;
        m_view.regionEnd = saved.regionEnd;
        m_view.loopLength = saved.loopLength;
        m_view.loopEnd = saved.loopEnd;
        publishRegion();
        return true;
    }
    return K7VoicedInstrument::setData(id, data, length);
}

const void* Stretcher::getData(int id, int& length)
{
    length = 0;
    switch (id) {
    case ContentInfo: return k7TextAnswer(m_description, length);
    case Content: return k7TextAnswer(m_sample.shownPath(), length);
    case ViewData:
        // A separate copy is answered, so the play position and the cleared words leave m_view
        // untouched. The pointer refers to a member that the next ViewData call overwrites.
        m_viewAnswer = m_view;
        m_viewAnswer.playPosition = m_playPosition.load(std::memory_order_relaxed);
        // The curve references mean nothing outside this process.
        m_viewAnswer.curveWords[0] = m_viewAnswer.curveWords[1] = 0;
        length = int(sizeof m_viewAnswer);
        return &m_viewAnswer;
    case LevelCurve: return m_levelCurve.data(&length);
    case PanCurve: return m_panCurve.data(&length);
    case LengthBeats:
        length = int(sizeof m_lengthBeats);
        return &m_lengthBeats;
    case LengthQuarters:
        length = int(sizeof m_lengthQuarters);
        return &m_lengthQuarters;
    case Overview:
        if (const Sample* s = sampleplayer::sampleOf(m_sample)) {
            length = int(sizeof(WaveformOverview*));
            return WaveformOverview::of(const_cast<Sample&>(*s));
        }
        return nullptr;
    default: break;
    }
    if (isDataCode(id, "CADi")) {
        static const int32_t kDisplay[5] = {3, 2, 1, 1, 0};
        length = int(sizeof kDisplay);
        return kDisplay;
    }
    if (isDataCode(id, "CADs")) {
        const double p = m_playPosition.load(std::memory_order_relaxed);
        // 0 means that nothing plays; otherwise the position maps to 1 to 32: 0 gives 1, 0.5 gives
        // 16 and 1 gives 32.
        m_displayAnswer = p < 0.0 ? 0 : 1 + int(31.9 * p);
        length = int(sizeof m_displayAnswer);
        return &m_displayAnswer;
    }
    if (isDataCode(id, "K7ls") || isDataCode(id, "K7ms"))
        return sampleplayer::contentListAnswer(isDataCode(id, "K7ls"), m_sample, m_description, m_textAnswer, length);
    return K7VoicedInstrument::getData(id, length);
}

// ---------------------------------------------------------------------------
// MIDI (audio thread)

bool Stretcher::receiveMidi(const uint8_t* event)
{
    if (!event)
        return false;
    // Adopted here as well as in render, so a note that arrives before the next block already
    // starts in the newest region.
    m_regions.adopt([](const Region&) {});
    switch (event[0] & 0xF0) {
    case 0x10:
    case 0x60:
        // Both kinds share the note head. 0x60 also carries per-note values, which startNote and
        // startVoice read as a K7ParamNoteEvent.
        startNote(event, (event[0] & 0xF0) == 0x60);
        return true;
    case 0x90:
        // A note-on with velocity 0 is a note-off in MIDI.
        if ((event[2] & 0x7F) > 0) {
            const K7NoteHead note = k7NoteOfMidi(event);
            startNote(reinterpret_cast<const uint8_t*>(&note), false);
            return true;
        }
        noteOff(event[1], false);
        return true;
    case 0x80:
        // 0x80 lies outside the range of a MIDI data byte, so an ordinary release velocity cannot
        // ask for the fast release.
        noteOff(event[1], event[2] == 0x80);
        return true;
    case 0x20:
        pitchOffset(event);
        return true;
    case 0x30:
        sampleplayer::readBend(event, m_bend, m_extraBend);
        return true;
    case 0xB0:
        controller(event[1], event[2]);
        return true;
    default:
        return false;
    }
}


void Stretcher::pitchOffset(const uint8_t* event)
{
    float semitones = 0.0f;
    // Copied bytewise, as the event gives no alignment for a float.
    std::memcpy(&semitones, event + 4, sizeof semitones);
    if (!std::isfinite(semitones))
        return;
    // The flag byte: every voice; the byte after it: every voice of the
    // key's pitch class; neither: the voices of the key.
    const bool every = event[16] != 0;
    const bool pitchClass = event[17] != 0;
    const int key = event[1];
    forEachVoice<StretchVoice>([&](StretchVoice& v) {
        // The remainder is compared with zero alone, so keys below the given one match too: 48
        // against 60 leaves -12 % 12 = 0. Offsets add up, so two events of one semitone raise a
        // voice by two.
        if (every || (pitchClass ? (v.note - key) % 12 == 0 : v.note == key))
            v.notePitch += semitones;
    });
}

void Stretcher::controller(int number, int value)
{
    switch (number) {
    case 64: {
        const bool down = value > 63;
        // Acts when the pedal goes from down to up. State 2 marks the voices whose key was let go
        // while it was down.
        if (m_pedal && !down) {
            forEachVoice<StretchVoice>([&](StretchVoice& v) {
                if (v.state == 2)
                    sampleplayer::releaseVoice(v, false);
            });
        }
        m_pedal = down;
        break;
    }
    case 120:
    case 123:
        // All Notes Off releases notes the pedal holds too, as every
        // instrument of the family does.
        forEachVoice<StretchVoice>([&](StretchVoice& v) { sampleplayer::releaseVoice(v, number == 120); });
        // Without this a later note-off could slide a voice back to a key that no longer counts as
        // held.
        m_monoNotes.clear();
        break;
    case 121:
        // Reset All Controllers: the bend, and the pedal goes up.
        m_bend = 0.0f;
        // Goes through the pedal case above, so notes held by the pedal are released as well.
        controller(64, 0);
        break;
    default:
        break;
    }
}

K7Voice* Stretcher::stealVoice(K7Voice* voice, float* out)
{
    return stealFading<StretchVoice>(voice, out, [](StretchVoice& v) { sampleplayer::releaseVoice(v, true); });
}

void Stretcher::noteOff(int note, bool fast)
{
    // Takes the note off the held list and gets the event of a note still held, or null when there
    // is none.
    const uint8_t* next = m_monoNotes.release(note);
    forEachVoice<StretchVoice>([&](StretchVoice& v) {
        if (v.note != note || v.state <= 0)
            return;
        if (fast) {
            sampleplayer::releaseVoice(v, true);
        } else if (m_pedal) {
            // The voice sounds on until controller 64 goes up and releases it.
            v.state = 2;
        } else if (next && polyphony() == 1) {
            // Legato back to the note still held.
            const K7NoteHead held = k7ReadNote(next);
            // Moves by the difference of the keys, so offsets added since the start survive:
            // letting go of 64 with 60 still held adds -4. The voice then takes the held key, so
            // that key's own note-off finds it.
            v.notePitch += float(int(held.key) - v.note);
            v.note = held.key;
        } else {
            sampleplayer::releaseVoice(v, false);
        }
    });
}

void Stretcher::startNote(const uint8_t* event, bool values)
{
    const K7NoteHead note = k7ReadNote(event);
    const Sample* s = sampleplayer::sampleOf(m_sample);
    const Region* region = m_regions.audioList();
    if ((note.velocity & 0x7F) == 0 || !s || !region)
        return;
    // Resampling plays up to eight voices. The other modes play one, which is what the legato
    // branches here and in noteOff rely on.
    const int limit = m_mode == StretchVoice::Varispeed ? 8 : 1;
    if (polyphony() != limit)
        setPolyphony(limit);
    const float start = m_start;
    // Start is a fraction of the region: in a region of 0.25 to 0.75, a start of 0.5 lands on the
    // middle of the sample, frame 44100 of 88200.
    double position = (region->start + start * (region->end - region->start)) * s->frames;
    bool midSound = false;
    if (values) {
        K7ParamNoteEvent extra;
        std::memcpy(&extra, event, sizeof extra);
        // A negative lateness, in beats, means the note should already be under way. At 24000
        // frames per beat, -0.5 is 12000 output frames, which speed and sample rate turn into
        // frames of the sample.
        if (extra.lateness < 0.0f) {
            const double perBeat = streamInfo() && streamInfo()->getSamplesPerBeat() > 0.0
                                       ? streamInfo()->getSamplesPerBeat()
                                       : 60.0 / 120.0 * sampleRate();
            double late = -double(extra.lateness) * perBeat * m_speedRatio * s->sampleRate / sampleRate();
            // When resampling, the pitch changes how fast the sample is used up, so the skipped
            // stretch grows or shrinks with it.
            if (m_mode == StretchVoice::Varispeed)
                late *= std::exp((pitchSum() + float(note.key) - float(int(m_rootKey))) * kStretchSemitone);
            // The note would already have run through its region, so no voice is started.
            if (position + late >= region->end * s->frames)
                return;
            position += late;
            midSound = true;
        }
    }
    if (limit == 1 && !note.oneShot) {
        // Held (4) or held by the pedal (2); a released voice fades on.
        const bool sounding = voices() && voices()->state >= 2;
        // Noted before the legato test, so a key that merely retunes the sounding voice can still
        // be returned to by noteOff.
        m_monoNotes.push(event);
        if (sounding) {
            StretchVoice& v = *static_cast<StretchVoice*>(voices());
            // Retunes the voice by the key difference and leaves its envelopes and its place in
            // the sample alone.
            v.notePitch += float(int(note.key) - v.note);
            v.note = note.key;
            return;
        }
    }
    if (note.oneShot) {
        forEachVoice<StretchVoice>([&](StretchVoice& v) {
            // A voice becomes chokeable at the end of its first rendered block, so one-shot notes
            // that start together do not cut each other off.
            if (v.state > 0 && v.chokeable)
                sampleplayer::releaseVoice(v, false);
        });
    }
    // The new voice joins at the place the first voice has reached. A note that starts late keeps
    // the position worked out for it above.
    if (m_selfSync && !midSound) {
        if (voices())
            position = static_cast<StretchVoice*>(voices())->position;
    }
    startVoice(note, event, {values, midSound, start}, position);
}

void Stretcher::setLoop(StretchVoice& v, const Region& region)
{
    const int frames = v.data->frames;
    const double span = region.end - region.start;
    const int loopMode = m_loopMode;
    // Loop fractions count within the region, not the whole sample. The 0.1 makes up for a product
    // that lands just under a whole number, such as 999.99 for 1000.
    int loop = loopMode == 1 ? int(region.loopLength * span * frames + 0.1) : 0;
    int end = int((region.loopEnd * span + region.start) * frames);
    end = std::clamp(end, 1, frames);
    if (loop > 0 && loop < kStretchShortestLoop)
        loop = kStretchShortestLoop;
    // An end this early leaves no room for the shortest loop, so the voice plays without one.
    if (end < kStretchShortestLoop + 1)
        loop = 0;
    // A loop as long as the sound is cut by one frame: end 1000 with loop 1000 gives 999, so a
    // wrapped frame does not fall below zero.
    loop = std::min(loop, end - 1);
    v.endFrame = end;
    v.loopLength = std::max(loop, 0);
    v.looping = v.loopLength > 0;
    // These copies of the region let followEdits tell whether anything has changed since.
    v.regionStart = region.start;
    v.regionEnd = region.end;
    v.loopFraction = region.loopLength;
    v.loopEndFraction = region.loopEnd;
    v.loopMode = loopMode;
}

void Stretcher::followEdits(StretchVoice& v, const Region& region, bool parametersMoved)
{
    if (parametersMoved) {
        const float start = m_start;
        if (start != v.startValue) {
            // Moving Start during a note shifts it by the difference instead of restarting it:
            // from 0.2 to 0.3 in a region of 88200 frames moves it 8820 frames.
            movePlayback(v, (region.end - region.start) * double(start - v.startValue) * v.data->frames);
            v.startValue = start;
        }
    }
    // A voice that began without a loop keeps the end it was started with; region edits reach it
    // with the next note.
    if (!v.looping)
        return;
    // Exact comparison works because the voice holds plain copies of the same values.
    if (region.start == v.regionStart && region.end == v.regionEnd && region.loopLength == v.loopFraction
        && region.loopEnd == v.loopEndFraction && int(m_loopMode) == v.loopMode)
        return;
    setLoop(v, region);
    SampleLoopReader& r = v.reader;
    r.frameCount = v.endFrame;
    r.loopLength = v.loopLength;
    // No head stays at or beyond the new end: the reader stops only on it.
    const int ch = r.channels;
    const double last = double(v.endFrame - 1);
    for (int h = SampleLoopReader::A; h <= SampleLoopReader::D; ++h) {
        // Heads count interleaved values, so they are divided by the channel count to get frames
        // and multiplied again when stored.
        const double frame = stretchWrapBack(double(r.head[h] / ch), last, v.loopLength);
        r.head[h] = int32_t(std::max(frame, 0.0)) * ch;
    }
    r.checkHeads = true;
    const double position = stretchWrapBack(v.position, double(v.endFrame), v.loopLength);
    // The grain moves by the same amount as the position, which keeps the distance between them
    // that placeGrain measures.
    v.grainPosition -= v.position - position;
    v.position = position;
}

void Stretcher::movePlayback(StretchVoice& v, double frames)
{
    double position = std::max(v.position + frames, 0.0);
    if (v.looping)
        position = std::max(stretchWrapBack(position, double(v.endFrame), v.loopLength), 0.0);
    // Taken after the clamp and the wrap, so the grain and the curve positions move exactly as far
    // as the voice did.
    const double moved = position - v.position;
    v.position = position;
    v.grainPosition += moved;
    v.curvePosition += moved;
    if (v.mode != StretchVoice::Varispeed)
        return;
    // Resampling has no grain boundary to place the move at: the heads
    // fade over to the new place at once.
    SampleLoopReader& r = v.reader;
    const int ch = r.channels;
    double to = double(r.head[SampleLoopReader::A] / ch) + r.frac[SampleLoopReader::A] + moved;
    if (v.looping)
        to = stretchWrapBack(to, double(v.endFrame - 1), v.loopLength);
    to = std::clamp(to, 0.0, std::max(double(v.endFrame) - 2.0, 0.0));
    // C and D hold the place to fade to, as in placeGrain. Both are set to it, and the gains below
    // leave D silent.
    r.head[SampleLoopReader::C] = r.head[SampleLoopReader::D] = int32_t(to) * ch;
    r.frac[SampleLoopReader::C] = r.frac[SampleLoopReader::D] = float(to - std::floor(to));
    r.headGain[SampleLoopReader::C] = 1.0f;
    r.headGain[SampleLoopReader::D] = 0.0f;
    // The fade is put back to its start at -0.5; at 1 / 256 per frame, a full unit takes 256
    // frames of the sample.
    r.fadePhase = -0.5f;
    r.fadeSpeed = kStretchMoveFade;
    r.checkHeads = true;
}

void Stretcher::startVoice(const K7NoteHead& note, const uint8_t* event, const VoiceStart& how, double position)
{
    const bool values = how.values;
    const bool midSound = how.midSound;
    const Sample* s = sampleplayer::sampleOf(m_sample);
    const Region* region = m_regions.audioList();
    K7Voice* record = K7VoicedInstrument::startVoice(0, nullptr);
    // No free record: the note is dropped.
    if (!record)
        return;
    StretchVoice& v = *K7Voice::emplace<StretchVoice>(record);
    const float rate = sampleRate();
    v.note = note.key;
    v.sample = s;
    v.data = s;
    v.beats = static_cast<const BeatAnalysis*>(s->metadata(BeatAnalysis::kId));
    v.pitch = static_cast<const PitchAnalysis*>(s->metadata(PitchAnalysis::kId));
    v.chokes = note.oneShot != 0;
    v.chokeable = false;
    // Semitones from the root key: key 64 on root 60 is 4, plus the offsets of the event and the
    // sample's fine tuning.
    v.notePitch = float(int(note.key) + note.keyOffset) + note.pitchOffset + s->fineTune - float(int(m_rootKey));
    v.rateRatio = s->sampleRate / rate;
    v.startValue = how.start;
    // Sample frames that the playback time moves per output frame. A 44100 Hz sample in a 48000 Hz
    // stream moves 0.91875 at speed 1. Pitch has no part in it.
    v.increment = m_speedRatio * v.rateRatio;
    const int keyPan = m_keyPanMode;
    if (keyPan == 11) {
        m_alternatePan = -m_alternatePan;
        v.keyPan = m_alternatePan;
    } else if (keyPan == 12) {
        v.keyPan = m_random.nextUnipolar() - 0.5f;
    } else {
        // The square makes low settings gentle: an octave above key 60, setting 10 shifts the pan
        // by 1 and setting 5 by 0.25. controlTick limits the sum with the pan curve.
        v.keyPan = float(keyPan * keyPan) * float(int(note.key) - 60) * 0.00083333f;
    }
    for (float& o : v.ampEnvelope.stageTimeOffset)
        o = 0.0f;
    for (float& o : v.filterEnvelope.stageTimeOffset)
        o = 0.0f;
    v.eventGain = note.gain;
    v.cutoffOffset = 0.0f;
    float panOffset = v.keyPan;
    if (values) {
        K7ParamNoteEvent extra;
        std::memcpy(&extra, event, sizeof extra);
        panOffset = extra.pan - 0.5f + v.keyPan;
        // A filter value of 1 changes nothing, and lower values bring the cutoff down on the
        // logarithmic scale.
        v.cutoffOffset = (extra.filter - 1.0f) * kStretchCutoffRange;
        v.ampEnvelope.stageTimeOffset[EnvelopeParams::Decay] = (extra.decay - 1.0f) * getParameter(Decay);
    }
    v.keyPan = panOffset;
    // Has to come before the clamp and the reader below, as both use the end frame it sets.
    setLoop(v, *region);
    position = std::clamp(position, 0.0, double(std::max(v.endFrame - 1, 0)));
    v.position = v.grainPosition = position;

    int mode = m_mode;
    // The modes numbered below Cyclic need the pitch analysis, and Polyphonic needs the beat
    // analysis too. Without them the voice plays in Cyclic, which uses neither to place its
    // grains.
    if ((!v.pitch && mode < StretchVoice::Cyclic) || (!v.beats && mode == StretchVoice::Polyphonic))
        mode = StretchVoice::Cyclic;
    v.mode = StretchVoice::Mode(mode);

    v.reader = SampleLoopReader();
    // 32-bit data is read as float, and other depths as 16-bit integers.
    if (s->bits == 32)
        v.reader.attachFloat(reinterpret_cast<const float*>(s->data), s->channels, v.endFrame);
    else
        v.reader.attachInt16(reinterpret_cast<const int16_t*>(s->data), s->channels, v.endFrame);
    v.reader.loopLength = v.loopLength;
    const float q = std::exp((pitchSum() + v.notePitch) * kStretchSemitone);
    float first = 0.0f;
    // The first grain's rate per frame, by mode: one period, a grain at the vocoder's rate, the
    // set grain size, none for resampling, or a fiftieth of a second for Polyphonic. placeGrain
    // sets the rate for the grains after it.
    switch (v.mode) {
    case StretchVoice::Monophonic: first = q / stretchPeriodAt(v.pitch, position); break;
    case StretchVoice::Vocoder: first = q * kStretchVocoderHz / s->sampleRate; break;
    case StretchVoice::Cyclic: first = q > 1.0f ? m_grainRate * q : float(m_grainRate); break;
    case StretchVoice::Varispeed: first = 0.0f; break;
    default: first = 50.0f / s->sampleRate; break;
    }
    v.reader.start(position, position, 0.0f, first);
    v.reader.setFadeShape(v.mode == StretchVoice::Cyclic ? 1.0f : 0.0f, SampleLoopReader::FadeEdges::Smooth);
    v.segment = 0;
    v.segmentStart = 0;
    v.transientHold = false;
    v.formant = 0.0f;

    v.ampEnvelope.stageTimeOffset[EnvelopeParams::Attack] = midSound ? 0.05f : 0.0f;
    const float velocity = float(note.velocity & 0x7F) / 127.0f;
    v.filterEnvelope.trigger(&m_shaping.filterParams, velocity, 0.0f);
    const float e = v.ampEnvelope.trigger(&m_shaping.ampParams, velocity, 0.0f);
    v.filter.clear();
    std::memset(v.highPass, 0, sizeof v.highPass);
    // Evens out the loudness of the modes by fixed factors.
    v.modeGain = v.mode == StretchVoice::Cyclic ? 0.7f : (v.mode == StretchVoice::Polyphonic ? 0.85f : 1.0f);
    v.levelCurve.attach(m_levelCurve);
    v.panCurve.attach(m_panCurve);
    v.curvePosition = position;
    const float curve = v.levelCurve.valueAt(position);
    // From silence: the first control tick ramps the gain to its level.
    v.gain = 0.0f;
    v.step = 0.0f;
    v.pan = std::clamp(v.panCurve.valueAt(position) + v.keyPan, 0.0f, 1.0f);
    v.controlCountdown = 0;
    // The voice has just taken the current values, so its count starts from now. The acquire pairs
    // with the release in applyParameter.
    v.changesSeen = m_changes.load(std::memory_order_acquire);
    // The gain is still 0 here, so the level is estimated from envelope and curve; otherwise a new
    // voice would look silent to whatever picks one to steal. renderVoice uses the real gain from
    // then on.
    v.stealLevel = float(v.state) + v.priority + e * v.eventGain * m_level * v.modeGain * curve * curve;
}

// ---------------------------------------------------------------------------
// Rendering (audio thread)

void Stretcher::placeGrain(StretchVoice& v)
{
    // Sets up the grain that follows the current one. Head A shows where the sound is read now, C
    // and D with their gains are the places to read next, and fadeSpeed is one over the grain's
    // length in sample frames.
    SampleLoopReader& r = v.reader;
    const int ch = r.channels;
    const double end = v.endFrame;
    const double loop = v.loopLength;
    const auto wrap = [&](double p) {
        if (v.looping) {
            while (p >= end)
                p -= loop;
        }
        return std::clamp(p, 0.0, end - 1.0);
    };
    const double headA = double(r.head[SampleLoopReader::A] / ch) + r.frac[SampleLoopReader::A];
    const float q = std::exp((pitchSum() + v.notePitch) * kStretchSemitone);

    if (v.mode == StretchVoice::Varispeed) {
        // Resampling has no grains: a fade speed of 0 lets the heads read on.
        r.fadeSpeed = 0.0f;
        return;
    }
    if (v.mode == StretchVoice::Monophonic || v.mode == StretchVoice::Vocoder) {
        const double c = std::min(v.position, end - 1.0);
        // readVoice may have taken a loop length off the grain position and left it below zero;
        // the period is then looked up at the matching place near the loop's end.
        float period = stretchPeriodAt(v.pitch, v.grainPosition < 0.0 ? v.grainPosition + loop : v.grainPosition);
        // Steps by whole periods until the playback time lies within the current one: from 0 with
        // period 100 and c = 250 it stops at 200. The period is looked up again at each step, as
        // the pitch may drift.
        while (v.grainPosition + period < c) {
            v.grainPosition += period;
            period = stretchPeriodAt(v.pitch, v.grainPosition);
        }
        if (v.looping && v.grainPosition >= end)
            v.grainPosition -= loop;
        const float formantRatio = std::exp(v.formant);
        // The offset within the period is stretched by the formant ratio and divided by the pitch
        // ratio, so the new heads stay in phase with the fade already running.
        const double m =
            wrap(period * (r.fadePhase + 0.5) * formantRatio / q + v.grainPosition);
        // How far the playback time has got through the period. At 250 with the grain at 200 and a
        // period of 100 it is 0.5, so two neighbouring periods sound in equal parts.
        const double mix = std::clamp((v.position - v.grainPosition) / period, 0.0, 1.0);
        const double other = wrap(m + period);
        r.head[SampleLoopReader::C] = int32_t(m) * ch;
        r.frac[SampleLoopReader::C] = float(m - std::floor(m));
        r.head[SampleLoopReader::D] = int32_t(other) * ch;
        r.frac[SampleLoopReader::D] = float(other - std::floor(other));
        r.headGain[SampleLoopReader::D] = float(mix);
        r.headGain[SampleLoopReader::C] = float(1.0 - mix);
        // Monophonic repeats the sample's own period at the wanted pitch. Vocoder starts grains at
        // 261.6 Hz times the pitch ratio whatever the sample's pitch, and the division by the
        // reader's rate turns output frames into sample frames.
        r.fadeSpeed = v.mode == StretchVoice::Monophonic
                          ? q / (period * formantRatio)
                          : q * kStretchVocoderHz / sampleRate() / std::max(v.readerRate, 1e-6f);
        r.checkHeads = true;
        return;
    }

    double point = v.position;
    double grain = 1.0 / std::max(double(float(m_grainRate)), 1e-6);
    if (v.mode == StretchVoice::Cyclic) {
        float rateNow = m_grainRate;
        // Drawn afresh for each grain, so the lengths vary from one to the next.
        if (m_randomDepth > 0.0f)
            rateNow *= std::exp((m_random.nextUnipolar() * 2.0f - 1.0f) * m_randomDepth);
        r.fadeSpeed = rateNow;
        grain = 1.0 / std::max(double(rateNow), 1e-6);
    } else {
        // Polyphonic: transient-aware, snapped to whole periods.
        const double c = std::min(v.position, end - 1.0);
        int count = 0;
        const BeatAnalysis::Slice* slices = v.beats ? v.beats->slices(&count) : nullptr;
        double next = end;
        double segmentStart = 0.0;
        // Runs through entry count as well, the one after the last slice. It ends with the start
        // of the slice that holds c and the start of the next one.
        for (int i = 0; slices && i <= count; ++i) {
            if (slices[i].start > c) {
                next = std::min<double>(slices[i].start, end);
                break;
            }
            segmentStart = slices[i].start;
        }
        const double keep = m_keepTransients;
        const double shortest = 0.001 * v.data->sampleRate;
        // The more transients are kept, the smaller the share of a slice a grain may cover: at the
        // default of 0.75, a slice of 20000 frames allows 5000. One millisecond is the least this
        // limit can ask for.
        grain = std::min(grain, std::max((1.0 - keep * 10.0) * (next - segmentStart), shortest));
        const double period = stretchPeriodAt(v.pitch, c);
        // Rounds the grain to whole periods, one above the floor: a grain of 1000 with period 300
        // has n = 3 and becomes 1200.
        const double n = std::floor(1.0 / (period * (1.0 / grain)));
        grain = (n + 1.0) * period;
        r.fadeSpeed = float(1.0 / grain);
        // The grain that landed on a transient goes on from it; any other
        // keeps near the playback time.
        const bool landed = v.transientHold;
        v.transientHold = false;
        point = headA;
        // Jumps by whole periods so the new grain lines up with the wave now sounding: from 1000
        // towards 1730 with period 200 it moves four periods, to 1800.
        if (!landed && std::fabs(point - c) > period)
            point += std::round((c - point) / period) * period;
        v.segmentStart = int32_t(segmentStart);
        if (keep > 0.0) {
            const double d = next - c;
            const double outputFrames = d / std::max(v.increment, 1e-9);
            // The next transient is less than one and a half grains away. The grain is placed so
            // that the heads reach it together with the playback time: 1000 frames off at
            // increment 0.5 is 2000 output frames, so with reader rate 1 it starts 2000 before the
            // transient.
            if (outputFrames < 1.5 * grain / std::max(double(v.readerRate), 1e-6) && d > 32.0 && next < end) {
                point = next - double(v.readerRate) * outputFrames;
                r.fadeSpeed = float(1.0 / (std::fabs(next - point) + 1.0));
                v.transientHold = true;
            } else {
                // Otherwise steps back by periods while two grains would run over the next
                // transient, but not past the start of this slice.
                while (point + 2.0 * grain > next && point - period >= segmentStart)
                    point -= period;
            }
        }
        point = std::max(point, segmentStart);
        const bool untouched = std::fabs(v.increment / v.rateRatio * v.readerRate / v.rateRatio - 1.0) < 1e-8
                               || std::fabs(float(m_speedRatio) * q - 1.0f) < 1e-8f;
        const float confidence = v.pitch && point < v.data->frames ? v.pitch->confidenceAt(point) : 0.5f;
        // A steady pitch moves the fade shape: confidence 1 gives 0, and 0.75 or less gives 1.
        r.setFadeShape(untouched ? 0.0f : std::clamp(4.0f - 4.0f * std::fabs(confidence), 0.0f, 1.0f),
                       SampleLoopReader::FadeEdges::Smooth);
    }
    if (point < 0.0)
        point = 0.0;
    // A looped voice wraps round to its loop; without a loop it reads on from where head A is.
    if (point >= end)
        point = v.looping ? wrap(point) : headA;
    point = std::clamp(point, 0.0, end - 1.0);
    r.head[SampleLoopReader::C] = r.head[SampleLoopReader::D] = int32_t(point) * ch;
    r.frac[SampleLoopReader::C] = r.frac[SampleLoopReader::D] = float(point - std::floor(point));
    r.headGain[SampleLoopReader::C] = 1.0f;
    r.headGain[SampleLoopReader::D] = 0.0f;
    r.checkHeads = true;
    if (!v.looping) {
        // The grain now sounding reaches the end by itself and the new place would jump back, so
        // the fade is slowed almost to a halt and the old heads carry on.
        if (point < headA && headA + grain >= end)
            r.fadeSpeed = 0.000001f;
        else if (point + grain >= end)
            r.fadeSpeed = float(1.0 / std::max(end - point, 1.0));
    }
}

double Stretcher::framesToEnd(const StretchVoice& v) const
{
    // An infinite distance keeps the closing fade in readVoice from starting.
    if (v.looping)
        return HUGE_VAL;
    if (v.mode == StretchVoice::Varispeed) {
        // The heads read on to the sample's end at the reader's rate.
        const SampleLoopReader& r = v.reader;
        const double head = double(r.head[SampleLoopReader::A] / std::max(r.channels, 1)) + r.frac[SampleLoopReader::A];
        return v.readerRate > 0.0f ? (v.endFrame - head) / double(v.readerRate) : HUGE_VAL;
    }
    // The playback time reaches the end, whatever grain the heads read.
    return v.increment > 0.0 ? (v.endFrame - v.position) / v.increment : HUGE_VAL;
}

int Stretcher::readVoice(StretchVoice& v, float* first, float* second, int frames)
{
    SampleLoopReader& r = v.reader;
    // Measured before reading, because the closing fade counts from the first frame of this call.
    const double toEnd = framesToEnd(v);
    int got = 0;
    // The pass limit ends the loop even if the reader keeps giving no frames.
    for (int pass = 0; got < frames && pass < 64 && !r.finished; ++pass) {
        const int n = r.read(first + got, second ? second + got : nullptr, frames - got, v.readerRate);
        got += n;
        // The playback time moves by the increment while the heads move by readerRate. This is
        // where speed and pitch come apart.
        v.position += double(n) * v.increment;
        if (v.looping) {
            while (v.position >= v.endFrame) {
                v.position -= v.loopLength;
                // Wrapped together with the position so their distance stays the same; the grain
                // may go below zero, which placeGrain allows for.
                v.grainPosition -= v.loopLength;
            }
        }
        // Without a loop the sound ends when the playback time reaches the
        // end, whatever grain the heads are reading.
        if (!v.looping && v.mode != StretchVoice::Varispeed && v.position >= v.endFrame)
            r.finished = true;
        // The reader stopped short because its grain is over, so the next one is placed before
        // reading on.
        if (got < frames && !r.finished)
            placeGrain(v);
    }
    // A sound without a loop fades out as it reaches the sample's end
    // rather than stopping on whatever the heads read there.
    const double fade = std::max(double(sampleplayer::TickFrames), 0.001 * sampleRate());
    if (toEnd < double(got) + fade) {
        for (int i = 0; i < got; ++i) {
            // With a fade of 48 frames and 100 left, the gain is 1 up to frame 52 and reaches 0 at
            // frame 100.
            const float g = float(std::clamp((toEnd - double(i)) / fade, 0.0, 1.0));
            first[i] *= g;
            if (second)
                second[i] *= g;
        }
    }
    std::fill(first + got, first + frames, 0.0f);
    if (second)
        std::fill(second + got, second + frames, 0.0f);
    // Falling short for whatever reason ends the voice's reading; renderVoice then lets the
    // filters ring out.
    if (got < frames)
        r.finished = true;
    return got;
}

void Stretcher::controlTick(StretchVoice& v)
{
    const float e = v.filterEnvelope.tick();
    const float notePitch = pitchSum() + v.notePitch;
    // The cutoff is a sum of logarithms: envelope, per-note offset, parameter and key. At full key
    // tracking an octave doubles it.
    const float levelScale = v.filter.setUp(e * m_shaping.filterEnvelopeDepth + v.cutoffOffset + m_shaping.cutoff
                                                + notePitch * m_keytrack,
                                            m_shaping.damping, SampleVoiceFilter::Mode(int(m_shaping.filterMode)),
                                            m_shaping.filterOn, v.readerRate);
    const float curve = v.levelCurve.valueAt(v.curvePosition);
    v.pan = std::clamp(v.panCurve.valueAt(v.curvePosition) + v.keyPan, 0.0f, 1.0f);
    // The curves follow the playback time and not the heads, so grains that jump about do not
    // disturb level and pan.
    v.curvePosition += kStretchTick * v.increment;
    const float a = v.ampEnvelope.tick();
    const float target = a * m_level * v.eventGain * v.modeGain * curve * curve * levelScale;
    // Spread over one tick, so the gain reaches its target as the next tick sets a new one.
    v.step = (target - v.gain) / kStretchTick;
}

bool Stretcher::renderVoice(StretchVoice& v, float* left, float* right, int frames)
{
    const bool moved = sampleplayer::takeChanges(v, m_changes);
    if (moved)
        v.increment = m_speedRatio * v.rateRatio;
    // Looked at in each block, since a region can be edited without a parameter moving.
    if (const Region* region = m_regions.audioList())
        followEdits(v, *region, moved);
    // Covers a tenth of the remaining way per block, which keeps formant changes from jumping. The
    // line below stops the value from lingering close to zero.
    v.formant += (m_formant - v.formant) * 0.1f;
    if (std::fabs(v.formant) < 1e-8f)
        v.formant = 0.0f;
    const float q = std::exp((pitchSum() + v.notePitch) * kStretchSemitone);
    switch (v.mode) {
    case StretchVoice::Monophonic:
    case StretchVoice::Vocoder:
        // In these two modes the grain rate makes the pitch, so the reading rate carries the
        // formants alone: their offset and the share that follows the key.
        v.readerRate = std::exp((pitchSum() + v.notePitch) * m_formantKeyscale + v.formant) * v.rateRatio;
        break;
    // Resampling ties the two together: speed and pitch both go into the reading rate. The default
    // case leaves speed out, because there the placing of the grains provides it.
    case StretchVoice::Varispeed: v.readerRate = q * float(m_speedRatio) * v.rateRatio; break;
    default: v.readerRate = q * v.rateRatio; break;
    }
    // The rate is divided by elsewhere, so a value that is zero or not finite falls back to the
    // sample's natural rate.
    if (!std::isfinite(v.readerRate) || v.readerRate <= 0.0f)
        v.readerRate = v.rateRatio;

    const bool stereo = v.reader.channels == 2;
    // 250 radians per second, which puts the high-pass at about 40 Hz.
    const float k = 250.0f / sampleRate();
    sampleplayer::renderVoiceFrames(
        v, m_scratch, 0, frames, [&] { controlTick(v); },
        [&](float* first, float* second, int n) { readVoice(v, first, second, n); },
        [&](int c, float x) {
            // Past the bypassed filter a mono sample is doubled once more;
            // after the filter, a two-pole high-pass.
            const float y = v.filter.process(c, x) * (stereo || v.filter.filterOn ? 1.0f : 2.0f);
            float* s = v.highPass[c];
            // The input less the two filter states is what passes; the tiny guard value keeps the
            // states from sinking into denormal numbers.
            const float h = y + SampleVoiceFilter::DenormalGuard - s[0] - s[1];
            s[0] += h * k;
            s[1] += s[0] * k;
            return h;
        },
        [&](int i, const float* out) {
            // One gain ramp, split by the pan.
            left[i] += out[0] * v.gain * (1.0f - v.pan);
            right[i] += out[1] * v.gain * v.pan;
            v.gain += v.step;
        });
    // Set after the first block, not at the start, so one-shot notes of the same moment spare each
    // other in startNote.
    v.chokeable = v.chokes;
    v.stealLevel = float(v.state) + v.priority + v.gain;
    if (v.ampEnvelope.isFinished())
        return false;
    if (v.reader.finished) {
        // The sample is used up, but the voice stays until both filters have decayed below 1e-6;
        // stopping earlier would cut their tail.
        float sum = v.filter.ringing();
        for (int c = 0; c < 2; ++c)
            sum += std::fabs(v.highPass[c][0]) + std::fabs(v.highPass[c][1]);
        return sum > 1e-6f;
    }
    return true;
}

bool Stretcher::render(const Block& block)
{
    sampleplayer::dropUnplayed(m_sample, *this);
    m_regions.adopt([](const Region&) {});
    // Moved on once per block and before the voices, so they all share the same filter values.
    m_shaping.glide(block.frames, sampleRate());
    const bool any = renderVoices<StretchVoice>([&](StretchVoice& v) {
        return renderVoice(v, block.left, block.right, block.frames);
    });
    double position = -1.0;
    if (const K7Voice* first = voices()) {
        const auto& v = *static_cast<const StretchVoice*>(first);
        // When resampling, the place is read from head A; in the other modes the heads jump with
        // the grains, so the playback time is shown instead.
        const double at = v.mode == StretchVoice::Varispeed
                              ? double(v.reader.head[SampleLoopReader::A] / std::max(v.reader.channels, 1))
                              : v.position;
        position = v.data && v.data->frames > 0 ? at / v.data->frames : -1.0;
    }
    // -1 stands for no voice. The value is for display, so it needs no ordering with other data.
    m_playPosition.store(position, std::memory_order_relaxed);
    return any;
}
