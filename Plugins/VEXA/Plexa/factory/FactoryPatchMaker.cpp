#include "FactoryPatchMaker.h"

#include "PlexaGlobalState.h"
#include "PlexaPatch.h"
#include "PlexaValues.h"
#include "QVPlexa.h"
#include "QVPlexaContent.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace plexafactory {

namespace {

using E = QVPlexaElement;

/// Steps over 0..1 the text search walks: finer than any list's entries.
constexpr int kSearchSteps = 2048;

/// The normalised value whose display text is `shown`: the middle of the
/// run of values showing it. A text no value shows is a mistake in the
/// library, not a sound: it stops the generator.
float valueShowing(const QVPlexa& engine, int group, int index, const char* shown)
{
    int first = -1;
    int last = -1;
    char text[plexa::TextSize];
    for (int k = 0; k <= kSearchSteps; ++k) {
        engine.getParameterText(group, index, text, sizeof text, float(k) / kSearchSteps);
        // Texts may carry padding blanks.
        const char* t = text;
        while (*t == ' ')
            ++t;
        const bool match = std::strcmp(t, shown) == 0;
        if (match && first < 0)
            first = k;
        if (match)
            last = k;
        if (!match && first >= 0)
            break;
    }
    if (first < 0) {
        char middle[plexa::TextSize];
        engine.getParameterText(group, index, middle, sizeof middle, 0.5f);
        char message[200];
        std::snprintf(message, sizeof message, "no value of parameter %d.%d shows \"%s\" (it shows \"%s\" at 0.5)",
                      group, index, shown, middle);
        throw std::invalid_argument(message);
    }
    return 0.5f * float(first + last) / kSearchSteps;
}

/// The inverse of the engine's time curve (4x² seconds up to 1 s, 32x⁵
/// above).
float timeValue(float s)
{
    return s <= 1.0f ? std::sqrt(s / 4.0f) : std::pow(s / 32.0f, 0.2f);
}

} // namespace

ElementMaker& ElementMaker::value(int index, float x)
{
    m_engine->setParameter(m_group, index, x);
    // The audio side applies it (some values set others there).
    float* none[2] = {nullptr, nullptr};
    m_engine->render(none, 0, 0.0, 0);
    m_engine->idle();
    return *this;
}

ElementMaker& ElementMaker::text(int index, const char* shown)
{
    return value(index, valueShowing(*m_engine, m_group, index, shown));
}

ElementMaker& ElementMaker::seconds(int index, float s)
{
    return value(index, timeValue(s));
}

ElementMaker& ElementMaker::level(float dB)
{
    // Output Level: a gain of 2x².
    return value(E::OutputLevel, std::sqrt(0.5f * std::pow(10.0f, dB / 20.0f)));
}

ElementMaker& ElementMaker::envelope(float attack, float decay, float sustain, float release)
{
    seconds(E::Attack, attack);
    seconds(E::Decay, decay);
    value(E::Sustain, sustain);
    return seconds(E::Release, release);
}

ElementMaker& ElementMaker::filter(const char* type, float octaves, float resonance, bool tracking)
{
    text(E::FilterType, type);
    // Key tracking +100 % or 0 %; the cutoff moves an octave a tenth and,
    // tracking fully, sits near the note's fundamental at about 0.27
    // (measured on a saw through "Low 12" and "Low 24").
    value(element::CutoffKeytrack, tracking ? 0.5f : 0.25f);
    value(E::Cutoff, std::clamp((octaves + 2.7f) / 10.0f, 0.0f, 1.0f));
    return value(E::Resonance, resonance);
}

ElementMaker& ElementMaker::filterEnvelope(float depth, float attack, float decay, float sustain, float release)
{
    bipolar(E::FilterEnvelope, depth);
    seconds(E::FilterAttack, attack);
    seconds(E::FilterDecay, decay);
    value(E::FilterSustain, sustain);
    return seconds(E::FilterRelease, release);
}

ElementMaker& ElementMaker::keys(int low, int high)
{
    value(E::KeyLow, (float(low) + 0.5f) / 127.9f);
    return value(E::KeyHigh, (float(high) + 0.5f) / 127.9f);
}

ElementMaker& ElementMaker::velocities(int low, int high)
{
    value(E::VelocityLow, (float(low) + 0.5f) / 127.9f);
    return value(E::VelocityHigh, (float(high) + 0.5f) / 127.9f);
}

ElementMaker& ElementMaker::tune(int octaves, int semitones, float cents)
{
    char shown[16];
    std::snprintf(shown, sizeof shown, "%+d", octaves);
    text(E::Octave, shown);
    std::snprintf(shown, sizeof shown, "%+d", semitones);
    text(E::Semitones, shown);
    // Cents: ±50 on a centred-square curve.
    const float d = std::sqrt(std::fabs(cents) / 200.0f);
    return value(E::Cents, 0.5f + (cents < 0.0f ? -d : d));
}

ElementMaker& ElementMaker::lfo(const char* wave, float rate, float delay)
{
    text(element::LfoWave, wave);
    value(E::LfoRate, rate);
    return seconds(element::LfoDelay, delay);
}

ElementMaker& ElementMaker::route(int row, const char* source, const char* destination, float depth)
{
    const int first = E::FirstRouteParameter + 5 * row;
    text(first + E::RouteSource, source);
    text(first + E::RouteDest, destination);
    // Depth: 4 (x - 0.5)|x - 0.5| of the full range.
    const float d = std::sqrt(std::fabs(depth) / 400.0f);
    return value(first + E::RouteDepth, 0.5f + (depth < 0.0f ? -d : d));
}

ElementMaker& ElementMaker::knobMoves(int input, int knob, int index, float range)
{
    const int first = input == 1 ? 0 : 2;
    value(input == 1 ? E::KnobSource1 : E::KnobSource2, (float(knob) + 0.5f) / 7.9f);
    text(E::KnobMode1 + input - 1, "Bipolar");
    // The free route of the input's two; its depth 2d - 1 of the input,
    // which runs -0.5..+0.5.
    int route = first;
    if (m_engine->element(m_group - 1).knobTarget(route) != E::NoTarget)
        ++route;
    value(E::KnobDest1 + 2 * route, (float(index - E::NoTarget) + 0.5f) / 235.9f);
    return value(E::KnobDepth1 + 2 * route, 0.5f + 0.5f * std::clamp(range, -1.0f, 1.0f));
}

ElementMaker& ElementMaker::knobScales(int input, int knob, int index)
{
    // Moved either way by as much as it is: nothing at the bottom.
    return knobMoves(input, knob, index, 2.0f * m_engine->getParameter(m_group, index));
}

ElementMaker& ElementMaker::name(const char* text)
{
    m_engine->setName(m_group, text);
    return *this;
}

PatchMaker::PatchMaker(const char* name) : m_name(name), m_content(std::make_unique<QVPlexaContent>())
{
    m_content->prepareBuffers(256);
    m_engine = std::make_unique<QVPlexa>(m_content.get(), 1);
    m_engine->setSampleRate(48000.0f, 256);
    m_engine->setElementCount(0);
}

PatchMaker::~PatchMaker() = default;

ElementMaker PatchMaker::add(QVPlexaElement::Kind kind, const char* name)
{
    if (m_count >= QVPlexa::ElementCount)
        throw std::length_error("a patch holds 64 elements");
    ++m_count;
    m_engine->setElementCount(m_count);
    ElementMaker e(*m_engine, m_count);
    e.name(name);
    e.value(E::Mute, 0.0f);
    e.value(E::ElementType, (float(int(kind)) + 0.5f) / 15.9f);
    e.text(E::FilterType, "Off");
    e.value(E::OutputLevel, 0.5f);
    e.keys(0, 127).velocities(0, 127);
    return e;
}

ElementMaker PatchMaker::addSamples(int bank, int entry, const char* name)
{
    ElementMaker e = add(QVPlexaElement::Kind::Sample, name);
    e.value(E::SampleContentKind, 0.0f).value(E::SampleRole, 0.0f);
    e.value(E::KindBank, (float(bank) + 0.5f) / 128.9f).value(E::KindData, (float(entry) + 0.5f) / 128.9f);
    // The zone is the note's own: no formant shift, no spread; the zone's
    // velocity is the note's.
    // (By value: a drum bank shows drum names in the shift's place.)
    e.kindValue(slot::DrumSelect, 0.5f).kindValue(slot::VelocitySpread, 0.5f).kindValue(slot::RandomSpread, 0.0f);
    e.kindText(slot::VelocityOffset, "+0").kindText(slot::VelocityScale, "+100 %");
    return e;
}

ElementMaker PatchMaker::addAnalog(const char* wave, const char* name)
{
    ElementMaker e = add(QVPlexaElement::Kind::Analog, name);
    // The master oscillator alone: both slaves silent.
    e.kindText(slot::SlaveMode, "Saw Pitch").kindValue(slot::Osc1Mix, 0.0f).kindValue(slot::Osc2Mix, 0.0f);
    e.kindText(slot::MasterWave, wave).kindValue(slot::MasterMix, 1.0f);
    e.kindValue(slot::Sub, 0.0f).kindValue(slot::Noise, 0.0f);
    e.tune(0);
    return e;
}

ElementMaker PatchMaker::addEffect(const char* effect, const char* name)
{
    ElementMaker e = add(QVPlexaElement::Kind::Effect, name);
    e.kindText(slot::EffectCode, effect);
    return e;
}

void PatchMaker::global(int index, float x)
{
    m_engine->setParameter(0, index, x);
    float* none[2] = {nullptr, nullptr};
    m_engine->render(none, 0, 0.0, 0);
}

void PatchMaker::knobName(int knob, const char* text)
{
    plexa::setPatchText(m_knobs[knob], sizeof m_knobs[knob], text);
}

void PatchMaker::knob(int knob, const char* name, PlexaDestination destination, float range)
{
    const PlexaKnob& k = kPlexaKnobs[knob - 1];
    this->knob(knob, name);
    // Its result (value - offset) × scale: none at the middle.
    global(k.offset, 0.5f);
    global(k.scale, std::clamp(range, 0.0f, 1.0f));
    global(k.destination, (float(int(destination) + 1) + 0.5f) / 15.9f);
}

void PatchMaker::knob(int knob, const char* name)
{
    knobName(knob - 1, name);
    global(kPlexaKnobs[knob - 1].value, 0.5f);
}

QByteArray PatchMaker::block() const
{
    PlexaPatch patch;
    patch.version = PatchVersion;
    plexa::setPatchText(patch.name, sizeof patch.name, m_name.c_str());
    for (int k = 0; k < 6; ++k)
        std::memcpy(patch.knobNames[k], m_knobs[k], sizeof m_knobs[k]);
    for (int i = 0; i < QVPlexa::GlobalCount; ++i)
        patch.globals[i] = m_engine->getParameter(0, i);
    patch.elements.resize(size_t(m_count));
    for (int e = 0; e < m_count; ++e) {
        char name[PlexaPatchRecord::NameSize] = {};
        m_engine->getName(e + 1, name, sizeof name);
        plexa::setPatchText(patch.elements[size_t(e)].name, PlexaPatchRecord::NameSize, name);
        for (int i = 0; i < QVPlexa::ElementParameterCount; ++i)
            patch.elements[size_t(e)].values[i] = m_engine->getParameter(e + 1, i);
    }
    return plexa::writePatch(patch);
}

} // namespace plexafactory
