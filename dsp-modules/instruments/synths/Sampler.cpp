#include "synths/Sampler.h"

#include "common/K7InstrumentPausePoint.h"
#include "common/K7NoteRead.h"

#include "K7Samples/Sample.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

const ParameterDescriptor kSamplerContentRow = {
    Sampler::ContentRow, "Content", ParameterDescriptor::Text, 0.0f, nullptr, nullptr, nullptr, 0};

// Keeps the filters out of denormal numbers.
constexpr float kSamplerDenormalGuard = 1e-8f;
// A voice whose sample has ended is over once its filters are this quiet.
constexpr float kSamplerSilence = 1e-6f;

} // namespace

Sampler::Sampler(qel::INode* parent, qvStreamInfo* streamInfo)
    : DetuneSynth(parent, streamInfo, kSamplerContentRow), m_maps(SampleMapSlot::managerOf(parent))
{
}

Sampler::~Sampler()
{
    // No voice may outlive the maps they read.
    retireVoices();
}

bool Sampler::setData(int id, const void* data, int length)
{
    if (id != ContentRow)
        return DetuneSynth::setData(id, data, length);
    return m_maps.loadData(data, length);
}

const void* Sampler::getData(int id, int& length)
{
    if (id != ContentRow)
        return DetuneSynth::getData(id, length);
    return m_maps.pathData(length);
}

bool Sampler::render(const Block& block)
{
    // At most one map a block goes.
    m_maps.dropUnplayed([this](const K7ContentItem* map) {
        for (K7Voice* v = voices(); v; v = v->nextOfUser) {
            if (static_cast<SamplerVoice*>(v)->map == map)
                return true;
        }
        return false;
    });
    return DetuneSynth::render(block);
}

void Sampler::startNote(const uint8_t* event, bool glide)
{
    SampleMap* map = m_maps.current();
    if (!map)
        return;
    qel::PauseHook<K7InstrumentPausePoint>::pass(K7InstrumentPausePoint::MapTaken, this);
    K7NoteHead note = k7ReadNote(event);
    const int key = int(note.key & 0x7F) + note.keyOffset;
    const SampleZone* zone = map->zoneFor(std::clamp(key, 0, 127), note.velocity & 0x7F);
    if (!zone || !zone->sample || !zone->sample->isSample || !(zone->gain >= QuietestZone))
        return;
    // The zone's gain joins the note's own.
    note.gain *= zone->gain;
    uint8_t start[sizeof note];
    std::memcpy(start, &note, sizeof note);
    SamplerVoice* voice = startSynthVoice<SamplerVoice>(start, glide);
    if (!voice)
        return;
    voice->map = map;
    startDetune(*voice);
    const int root = zone->rootKey > 0 ? zone->rootKey : 60;
    const float semitones = zone->tune + note.pitchOffset + float(key - root);
    voice->reader.start(static_cast<const Sample*>(zone->sample), semitones, 1.0f / sampleRate());
    // The step the note plays at when the synth adds nothing: the pitch a
    // tick gives for the note itself.
    const float step = std::exp2(semitones / 12.0f) * static_cast<const Sample*>(zone->sample)->sampleRate
                       / sampleRate();
    voice->stepPerPitch = step / std::exp(voice->targetPitch + pitchLogBase());
    voice->filters[0].clear();
    voice->filters[1].clear();
    voice->lastLeft = voice->lastRight = 0.0f;
}

void Sampler::afterControlTick(K7SynthVoice& v)
{
    SamplerVoice& voice = static_cast<SamplerVoice&>(v);
    voice.reader.setStep(voice.stepPerPitch * voice.pitch);
    voice.filters[0].setCoefficients(voice.cutoff, voice.resonance);
    voice.filters[1].setCoefficients(voice.cutoff, voice.resonance);
    resetDetune(voice);
}

bool Sampler::renderVoice(K7SynthVoice& v, float* left, float* right, int frames)
{
    SamplerVoice& voice = static_cast<SamplerVoice&>(v);
    if (!voice.map)
        return false;
    float l = voice.lastLeft;
    float r = voice.lastRight;
    for (int i = 0; i < frames; ++i) {
        voice.reader.read(l, r);
        l = voice.filters[0].process(l + kSamplerDenormalGuard);
        r = voice.filters[1].process(r + kSamplerDenormalGuard);
        left[i] += l * voice.leftGain;
        right[i] += r * voice.rightGain;
        voice.leftGain += voice.leftStep;
        voice.rightGain += voice.rightStep;
    }
    voice.lastLeft = l;
    voice.lastRight = r;
    // A sample that has played out ends the voice once its filters ring no
    // more, even while the key is held.
    return !(voice.reader.stopped() && std::fabs(l) + std::fabs(r) < kSamplerSilence);
}
