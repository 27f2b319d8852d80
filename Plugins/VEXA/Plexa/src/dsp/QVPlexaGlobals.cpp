// What setting a global parameter does: the engine's derived state, the
// knobs and their destinations, the two patch LFOs, the controller models,
// the content a global needs, prepared on the main thread, and the phrases
// that set globals when they are selected.
#include "QVPlexa.h"

#include "PlexaLog.h"
#include "PlexaValues.h"
#include "QVPlexaContent.h"
#include "QVPlexaElement.h"

#include "qelBase/ByteOrder.h"
#include "qelBase/Clamp.h"

#include <QByteArray>

#include <algorithm>
#include <cmath>
#include <cstring>

using plexa::scaled;

namespace {

// The element parameter each knob destination moves (-1: none).
constexpr int kDestinationParameter[PlexaDestinationCount] = {
    QVPlexaElement::Wave,          QVPlexaElement::LfoRate,        QVPlexaElement::Cutoff,
    QVPlexaElement::Resonance,     QVPlexaElement::FilterEnvelope, QVPlexaElement::FilterAttack,
    QVPlexaElement::FilterDecay,   QVPlexaElement::Attack,         QVPlexaElement::Decay,
    QVPlexaElement::Release,       QVPlexaElement::StartPoint,     QVPlexaElement::GlideTime,
    -1,                            QVPlexaElement::Sustain,        QVPlexaElement::FilterSustain,
};
// The Sample kind keeps its wave in a kind parameter of its own.
constexpr int kSampleWaveParameter = 22;

// The controller map's key of element `element`'s (1-based) parameter.
constexpr int16_t elementKey(int element, int parameter)
{
    return int16_t(element * 256 + parameter);
}

// The largest tuning table a content entry may hold.
constexpr int kMaxTuningEntries = 1024;

// A phrase block: its flags byte (bit 0 knob values, bit 1 arpeggiator
// settings and steps), the six knob values, the floats of globals 17..33,
// the 80 step values and the int32 that says it carries events for the
// arpeggiator.
constexpr int kPhraseFlags = 40;
constexpr uint8_t kPhraseKnobsFlag = 1;
constexpr uint8_t kPhraseSettingsFlag = 2;
constexpr int kPhraseKnobs = 44;
constexpr int kPhraseSettings = 92;
constexpr int kPhraseSteps = 172;
constexpr int kPhraseEvents = 500;
constexpr int kStepValues = PlexaGlobal::LastStep - PlexaGlobal::FirstStep + 1;
// The arpeggiator globals a phrase sets: not "on" and hold (17, 18), the
// step length (23), nor the phrase bank and number (26, 27).
constexpr int kPhraseGlobals[] = {19, 20, 21, 22, 24, 25, 28, 29, 30, 31, 32, 33};

} // namespace

/// A tuning table read on the main thread, exchanged with table A or B.
struct QVPlexa::TuningSwap : PlexaHandover::Swap
{
    int table = 0;
    std::unique_ptr<const float[]> entries;
    int size = 0;

    void apply(QVPlexa& engine) override
    {
        std::swap(engine.m_tuning[table], entries);
        std::swap(engine.m_tuningSize[table], size);
        // A table from the content takes table A back from the scale.
        if (table == 0)
            engine.m_scaleIsTableA = false;
    }
};

/// What selecting a phrase changes on the audio thread, all in one block:
/// the globals whose raw values the main thread stored before publishing
/// are derived, and the arpeggiator takes the block's events or lets go of
/// the ones it plays.
struct QVPlexa::PhraseSwap : PlexaHandover::Swap
{
    enum class Events { Keep, Take, Drop };

    bool knobs = false;
    bool settings = false;
    bool steps = false;
    Events events = Events::Keep;
    /// Take: shares the slot's data, so it lives until the swap is back on
    /// the main thread, whatever happens to the slot meanwhile.
    QByteArray block;

    void apply(QVPlexa& engine) override
    {
        if (knobs)
            for (const PlexaKnob& knob : kPlexaKnobs)
                engine.applyGlobal(knob.value);
        if (settings)
            for (int index : kPhraseGlobals)
                engine.applyGlobal(index);
        if (steps)
            for (int index = PlexaGlobal::FirstStep; index <= PlexaGlobal::LastStep; ++index)
                engine.applyGlobal(index);
        // The arpeggiator copies the events.
        if (events == Events::Take)
            engine.m_arpeggiator.setPhrase(reinterpret_cast<const uint8_t*>(block.constData()), int(block.size()));
        else if (events == Events::Drop)
            engine.m_arpeggiator.setPhrase(nullptr, 0);
    }
};

// -- Main thread: phrases --------------------------------------------------------------------

const QByteArray* QVPlexa::phrase(int index) const
{
    return index >= 0 && index < PhraseSlotCount && !m_phrases[index].isEmpty() ? &m_phrases[index] : nullptr;
}

void QVPlexa::storePhrase(int index, QByteArray block)
{
    if (index < 0 || index >= PhraseSlotCount || block.isEmpty())
        return;
    if (index == m_arpeggiatorPhrase)
        dropArpeggiatorPhrase();
    m_phrases[index] = std::move(block);
    m_highestPhrase = std::max(m_highestPhrase, index);
}

void QVPlexa::releasePhrase(int index)
{
    // The audio thread never reads a slot (what it takes travels in a
    // swap), so the block is freed here at once.
    if (index < 0 || index >= PhraseSlotCount - 1)
        return;
    if (index == m_arpeggiatorPhrase)
        dropArpeggiatorPhrase();
    m_phrases[index] = QByteArray();
    while (m_highestPhrase > 1 && m_phrases[m_highestPhrase].isEmpty())
        --m_highestPhrase;
}

void QVPlexa::dropArpeggiatorPhrase()
{
    m_arpeggiatorPhrase = -1;
    auto swap = std::make_unique<PhraseSwap>();
    swap->events = PhraseSwap::Events::Drop;
    m_handover.publish(std::move(swap));
}

void QVPlexa::selectPhrase(int index)
{
    if (index < 0 || index >= PhraseSlotCount || m_phrases[index].isEmpty())
        return;
    m_currentPhrase = index;
    const QByteArray& block = m_phrases[index];
    const auto* bytes = reinterpret_cast<const uint8_t*>(block.constData());
    const int size = int(block.size());
    // The first part the block is too short for is named in the warning;
    // the parts it holds are applied.
    const char* missing = nullptr;
    auto holds = [&](int end, const char* part) {
        if (end <= size)
            return true;
        if (!missing)
            missing = part;
        return false;
    };
    auto storeGlobal = [&](int global, int offset) {
        m_raw[global].store(qel::clamp01(qel::le::load<float>(bytes + offset)), std::memory_order_relaxed);
    };

    auto swap = std::make_unique<PhraseSwap>();
    const uint8_t flags = holds(kPhraseFlags + 1, "flags") ? bytes[kPhraseFlags] : 0;
    if ((flags & kPhraseKnobsFlag) && holds(kPhraseKnobs + 4 * 6, "knob values")) {
        for (int k = 0; k < 6; ++k)
            storeGlobal(kPlexaKnobs[k].value, kPhraseKnobs + 4 * k);
        swap->knobs = true;
    }
    if (flags & kPhraseSettingsFlag) {
        if (holds(kPhraseSettings + 4 * (PlexaGlobal::ArpLast - PlexaGlobal::ArpFirst + 1), "arpeggiator settings")) {
            for (int global : kPhraseGlobals)
                storeGlobal(global, kPhraseSettings + 4 * (global - PlexaGlobal::ArpFirst));
            swap->settings = true;
        }
        if (holds(kPhraseSteps + 4 * kStepValues, "step values")) {
            for (int i = 0; i < kStepValues; ++i)
                storeGlobal(PlexaGlobal::FirstStep + i, kPhraseSteps + 4 * i);
            swap->steps = true;
        }
    }
    if (holds(kPhraseEvents + 4, "event count") && qel::le::load<int32_t>(bytes + kPhraseEvents) != 0) {
        if (QVPlexaArpeggiator::holdsPhrase(bytes, size)) {
            swap->events = PhraseSwap::Events::Take;
            swap->block = block;
            m_arpeggiatorPhrase = index;
        } else if (!missing) {
            missing = "event list";
        }
    }
    if (missing)
        plexaLog("Warning - phrase %d of %d bytes is too short for its %s", index, size, missing);
    m_handover.publish(std::move(swap));
}

// -- Main thread: what a global needs from the content ----------------------------------------

void QVPlexa::prepareGlobal(int index)
{
    switch (index) {
    case PlexaGlobal::EcoOverride:
        // Which data (full or reduced) the Sample elements hold.
        for (auto& element : m_elements)
            element->prepareHoldings();
        break;
    case PlexaGlobal::DrawbarModel:
    case PlexaGlobal::SustainMode:
    case PlexaGlobal::Quality:
        // The sample set the first eight elements' roles choose from.
        for (int slot = 0; slot < 8; ++slot)
            m_elements[slot]->prepareHoldings();
        break;
    case PlexaGlobal::PhraseNumber:
        preparePhrase();
        break;
    case PlexaGlobal::TuningBankA:
    case PlexaGlobal::TuningNumberA:
        prepareTuning(0);
        break;
    case PlexaGlobal::TuningBankB:
    case PlexaGlobal::TuningNumberB:
        prepareTuning(1);
        break;
    default:
        break;
    }
}

void QVPlexa::prepareTuning(int table)
{
    const int first = table == 0 ? PlexaGlobal::TuningBankA : PlexaGlobal::TuningBankB;
    const int bank = scaled(rawGlobal(first), 128.9f);
    const int number = scaled(rawGlobal(first + 1), 128.9f);
    auto swap = std::make_unique<TuningSwap>();
    swap->table = table;
    // A table is an int32 count and that many float cents, little-endian.
    // One the content does not have, or that does not hold what its count
    // says, leaves the table empty.
    const QByteArray data = m_content->readElement(QVPlexaContent::Kind::Tunings, bank, number);
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.constData());
    if (data.size() >= 4) {
        const int32_t count = qel::le::load<int32_t>(bytes);
        if (count > 0 && count <= kMaxTuningEntries && data.size() >= 4 + 4 * count) {
            auto entries = std::make_unique<float[]>(size_t(count));
            for (int i = 0; i < count; ++i)
                entries[size_t(i)] = qel::le::load<float>(bytes + 4 + 4 * i);
            swap->entries = std::move(entries);
            swap->size = count;
        }
    }
    m_handover.publish(std::move(swap));
}

void QVPlexa::preparePhrase()
{
    const int bank = scaled(rawGlobal(PlexaGlobal::PhraseBank), 128.9f);
    const int number = scaled(rawGlobal(PlexaGlobal::PhraseNumber), 128.9f);
    if (bank + number == 0)
        return;
    // One the content does not have leaves the phrase that plays.
    QByteArray data = m_content->readElement(QVPlexaContent::Kind::Phrases, bank, number);
    if (data.isEmpty())
        return;
    storePhrase(0, std::move(data));
    selectPhrase(0);
}

// -- Audio thread: what a global derives ----------------------------------------------------

void QVPlexa::applyGlobal(int index)
{
    if (index < 0 || index >= GlobalCount)
        return;
    const float x = rawGlobal(index);
    PlexaGlobalState& g = m_globals;
    namespace G = PlexaGlobal;

    if (index >= G::FirstStep) {
        // 16 arpeggiator steps of 5 fields each.
        const int step = (index - G::FirstStep) / 5;
        const int field = (index - G::FirstStep) % 5;
        const float value = field == 1 ? 2.0f * x : field >= 3 ? float(scaled(x, 126.9f)) : x;
        m_arpeggiator.setStep(step, field, value);
        return;
    }
    if (index >= G::ArpFirst && index <= G::ArpLast) {
        m_arpeggiator.setParameter(index - G::ArpFirst, x);
        return;
    }
    for (int k = 0; k < 6; ++k) {
        const PlexaKnob& knob = kPlexaKnobs[k];
        if (index == knob.value) {
            applyKnob(k);
            return;
        }
        if (index == knob.destination || index == knob.offset || index == knob.scale) {
            recomputeKnobs();
            return;
        }
    }
    if (index >= G::FirstPatchOffset && index <= G::LastPatchOffset) {
        m_context[PlexaContext::PatchOffsets + index - G::FirstPatchOffset] = 2.0f * x - 1.0f;
        applyDestination(index - G::FirstPatchOffset);
        return;
    }
    if (index >= G::FirstSend && index <= G::LastSend) {
        g.sendLevel[index - G::FirstSend] = x * x;
        return;
    }

    switch (index) {
    case G::PatchMute:
        g.patchMute = x > 0.5f;
        break;
    case G::EcoOverride:
        m_context[PlexaContext::EcoOverride] = x;
        g.ecoOverride = scaled(x, 2.9f);
        reapplyOnElements(QVPlexaElement::EcoMode, 0, m_elementCount);
        break;
    case G::GlideOverride:
        g.glideOverride = scaled(x, 3.9f);
        break;
    case G::KeyLow:
    case G::KeyHigh:
    case G::KeyFade:
        plexa::keyRangeTable(rawGlobal(G::KeyLow), rawGlobal(G::KeyHigh), rawGlobal(G::KeyFade), g.keyGate);
        break;
    case G::VelocityLow:
    case G::VelocityHigh:
    case G::VelocityFade:
        plexa::keyRangeTable(rawGlobal(G::VelocityLow), rawGlobal(G::VelocityHigh), rawGlobal(G::VelocityFade),
                             g.velocityCurve);
        break;
    case G::Transpose:
        g.transpose = int(72.0f * x + 0.5f) - 36;
        break;
    case G::FineTune:
    case G::SecondFineTune:
        g.fineTune = (rawGlobal(G::FineTune) + rawGlobal(G::SecondFineTune)) * 2.0f - 2.0f + m_content->tune();
        updateBendAndTune();
        break;
    case G::PolyMonoOverride:
        m_context[PlexaContext::PolyMonoOverride] = x;
        g.polyMonoOverride = scaled(x, 2.9f);
        reapplyOnElements(QVPlexaElement::MonoMode, 0, m_elementCount);
        break;
    case G::Polyphony:
        g.polyphony = 1 + scaled(x, 63.9f);
        break;
    case G::Level:
    case G::Volume: {
        const float level = rawGlobal(G::Level);
        const float volume = rawGlobal(G::Volume);
        g.volume = 8.0f * level * level * volume * volume;
        break;
    }
    case G::Pan:
        g.pan = x;
        break;
    case G::MainOutput:
        g.mainOutput = std::min(scaled(x, 32.9f), m_outputPairs);
        break;
    case G::EffectMode:
        g.patchEffects = x > 0.5f;
        break;
    case G::ControllerModel: {
        const int model = scaled(x, 15.9f);
        if (model != g.controllerModel) {
            g.controllerModel = model;
            loadControllerModel(model);
        }
        break;
    }
    case G::SustainDamping:
        g.sustainDamping = scaled(x, 127.9f);
        break;
    case G::LfoRouting:
        g.lfoRouting = scaled(x, 7.9f);
        m_context[PlexaContext::Lfo3FollowsRate] = (g.lfoRouting & 4) ? 1.0f : 0.0f;
        applyLfoRate(0);
        applyLfoRate(1);
        reapplyOnElements(QVPlexaElement::LfoRate, 0, m_elementCount);
        break;
    case G::Model2Source:
        m_context[PlexaContext::Model2Source] = x - 0.375f;
        break;
    case G::DrawbarModel:
    case G::SustainMode:
    case G::Quality:
        // Which set of samples the elements play: quality, sustain mode and
        // drawbar model combined.
        m_context[PlexaContext::SampleSet] =
            float(plexa::sampleSet(rawGlobal(G::DrawbarModel), rawGlobal(G::SustainMode), rawGlobal(G::Quality)));
        reapplyOnElements(QVPlexaElement::KindData, 0, 8);
        break;
    case G::BendUp:
    case G::BendDown:
        g.bendRange[index - G::BendUp] = scaled(x, 15.9f);
        break;
    case G::TuningRootA:
    case G::TuningRootB:
        g.tuningRoot[index == G::TuningRootA ? 0 : 1] = int(24.0f * x + 0.5f) - 12;
        break;
    case G::TuningAmountB:
        g.tuningAmountB = (x - 0.5f) * std::fabs(x - 0.5f) * 16.0f;
        break;
    case G::Lfo1Wave:
    case G::Lfo2Wave: {
        const int lfo = index == G::Lfo1Wave ? 0 : 1;
        g.lfo[lfo].wave = scaled(x, 15.9f);
        restartGlobalLfo(lfo);
        break;
    }
    case G::Lfo1Sync:
    case G::Lfo2Sync:
        g.lfo[index == G::Lfo1Sync ? 0 : 1].sync = scaled(x, 4.9f);
        applyLfoRate(index == G::Lfo1Sync ? 0 : 1);
        break;
    case G::Lfo1Rate:
    case G::Lfo2Rate:
        applyLfoRate(index == G::Lfo1Rate ? 0 : 1);
        break;
    case G::Lfo1Phase:
    case G::Lfo2Phase:
        g.lfo[index == G::Lfo1Phase ? 0 : 1].startPhase = x;
        break;
    case G::Lfo1Depth:
    case G::Lfo2Depth:
        g.lfo[index == G::Lfo1Depth ? 0 : 1].depth = 1.0f - x;
        break;
    case G::Lfo1Delay:
    case G::Lfo2Delay:
        g.lfo[index == G::Lfo1Delay ? 0 : 1].delaySeconds = plexa::timeCurve(x);
        break;
    case G::GlideOffset:
        m_context[PlexaContext::PatchOffsets + int(PlexaDestination::Glide)] = 2.0f * x - 1.0f;
        applyDestination(int(PlexaDestination::Glide));
        break;
    case G::MonoModeOverride: {
        g.monoModeOverride = scaled(x, 4.9f);
        for (int slot = 0; slot < m_elementCount; ++slot)
            m_elements[slot]->setMonoOverride(g.monoModeOverride);
        break;
    }
    default:
        // Stored only; the patch may carry it.
        break;
    }
}

float QVPlexa::computeKnob(int knob)
{
    const PlexaKnob& k = kPlexaKnobs[knob];
    const float result = (rawGlobal(k.value) - rawGlobal(k.offset)) * rawGlobal(k.scale);
    m_globals.knobResult[knob] = result;
    m_globals.knobDestination[knob] = scaled(rawGlobal(k.destination), 15.9f) - 1;
    return result;
}

void QVPlexa::applyKnob(int knob)
{
    const float value = rawGlobal(kPlexaKnobs[knob].value);
    const float result = computeKnob(knob);
    m_knobValue[knob] = value;

    // The elements (and the last two effect slots) that take this knob as
    // one of their two knob inputs.
    auto feed = [&](int slot) {
        QVPlexaElement& element = *m_elements[slot];
        if (element.knobSource(1) == knob + 1)
            element.setParameter(QVPlexaElement::KnobInput1, value);
        if (element.knobSource(2) == knob + 1)
            element.setParameter(QVPlexaElement::KnobInput2, value);
    };
    for (int slot = 0; slot < m_elementCount; ++slot)
        feed(slot);
    feed(ElementCount + 2);
    feed(ElementCount + 3);

    const int destination = m_globals.knobDestination[knob];
    if (destination < 0)
        return;
    if (destination == int(PlexaDestination::RotarySpeakers)) {
        // Knob 1 has no rotary position. Knob 2 on a single-element patch
        // sets that element's two rotor speeds; otherwise the rotary
        // effects take the knob as their speed.
        if (knob == 1 && m_elementCount == 1) {
            m_elements[0]->setParameter(QVPlexaElement::RotaryFast, qel::clamp01(0.5f + result));
            m_elements[0]->setParameter(QVPlexaElement::RotarySlow, qel::clamp01(0.5f - result));
        } else if (knob != 0) {
            setRotarySpeed(result);
        }
        return;
    }
    m_context[PlexaContext::KnobContributions + destination] = result;
    applyDestination(destination);
}

void QVPlexa::recomputeKnobs()
{
    std::fill_n(m_context + PlexaContext::KnobContributions, PlexaDestinationCount, 0.0f);
    for (int k = 0; k < 6; ++k) {
        const float result = computeKnob(k);
        const int destination = m_globals.knobDestination[k];
        if (destination >= 0 && destination != int(PlexaDestination::RotarySpeakers))
            m_context[PlexaContext::KnobContributions + destination] = result;
    }
    for (int i = PlexaGlobal::FirstPatchOffset; i <= PlexaGlobal::LastPatchOffset; ++i)
        applyGlobal(i);
    // "Start" has no patch offset of its own.
    m_context[PlexaContext::PatchOffsets + int(PlexaDestination::Start)] = 0.0f;
    applyDestination(int(PlexaDestination::Start));
    applyGlobal(PlexaGlobal::GlideOffset);
    applyDestination(int(PlexaDestination::Sustain));
    applyDestination(int(PlexaDestination::FilterSustain));
}

void QVPlexa::applyDestination(int destination)
{
    if (destination < 0 || destination >= PlexaDestinationCount)
        return;
    if (destination == int(PlexaDestination::LfoRate)) {
        applyLfoRate(0);
        applyLfoRate(1);
        if (m_context[PlexaContext::Lfo3FollowsRate] < 1.0f)
            return;
    }
    const int parameter = kDestinationParameter[destination];
    if (parameter < 0)
        return;
    for (int slot = 0; slot < m_elementCount; ++slot) {
        QVPlexaElement& element = *m_elements[slot];
        if (!element.receivesControllers())
            continue;
        if (destination == int(PlexaDestination::Wave) && element.kind() == QVPlexaElement::Kind::Sample)
            element.applyParameter(kSampleWaveParameter);
        else
            element.applyParameter(parameter);
        if (destination == int(PlexaDestination::FilterDecay))
            element.applyParameter(QVPlexaElement::FilterRelease);
    }
}

void QVPlexa::reapplyOnElements(int parameter, int firstSlot, int endSlot)
{
    for (int slot = firstSlot; slot < endSlot && slot < ElementSlotCount; ++slot)
        m_elements[slot]->applyParameter(parameter);
}

void QVPlexa::applyLfoRate(int lfo)
{
    PlexaGlobalLfo& state = m_globals.lfo[lfo];
    float x = rawGlobal(lfo == 0 ? PlexaGlobal::Lfo1Rate : PlexaGlobal::Lfo2Rate);
    if (m_globals.lfoRouting & (lfo == 0 ? 1 : 2)) {
        // The "LFO Rate" knob destination moves this LFO too.
        const int d = int(PlexaDestination::LfoRate);
        x = qel::clamp01(x + m_context[PlexaContext::KnobContributions + d]);
        const float m = m_context[PlexaContext::PatchOffsets + d];
        if (m > 0.0f)
            x = x * (1.0f - m * m) + m * m;
    }
    state.beatValue = plexa::beatLength(x);
    state.tempoFactor = state.beatValue * m_tickPeriod / 30.0f;
    // Per control tick; the phase runs 0..2 per cycle, so e^-2.70805 = 1/15
    // makes x = 0.5 one cycle per second.
    state.rate = state.sync < 3 ? m_tickPeriod * std::exp(6.8024f * x - 2.70805f)
                                : state.tempoFactor * float(m_tempo);
}

void QVPlexa::loadControllerModel(int model)
{
    int16_t* map = m_controllerMap;
    std::fill_n(map, ControllerCount, int16_t(-1));
    // Every model.
    map[5] = 148;
    map[7] = 67;
    map[9] = 0;
    map[10] = 60;
    map[16] = 14;
    map[17] = 15;
    map[18] = 103;
    map[19] = 105;
    map[65] = 3;
    map[69] = 17;
    map[70] = 126;
    map[71] = 129;
    map[72] = 135;
    map[73] = 133;
    map[74] = 128;
    map[75] = 134;
    map[76] = 127;
    map[77] = 131;
    map[78] = 132;
    map[79] = 130;
    map[80] = 107;
    map[81] = 109;
    for (int cc = 91; cc <= 94; ++cc)
        map[cc] = int16_t(63 + cc - 91);
    map[95] = 59;

    switch (model) {
    case 1: {
        const int16_t parameters[] = {21, 98, 33, 102, 29, 30, 31, 106, 104, 35, 139};
        for (int i = 0; i < 11; ++i)
            map[20 + i] = elementKey(1, parameters[i]);
        break;
    }
    case 2:
        map[70] = 71;
        break;
    case 3:
        // Drawbar organ: nine drawbars on CC 12..20.
        for (int cc = 12; cc <= 20; ++cc)
            map[cc] = elementKey(1, 25 + cc - 12);
        map[31] = elementKey(2, 25);
        map[66] = elementKey(1, 21);
        map[70] = elementKey(1, 22);
        map[71] = elementKey(1, 23);
        map[72] = elementKey(1, 24);
        break;
    case 4:
        map[77] = elementKey(1, 176);
        map[78] = elementKey(1, 174);
        break;
    default:
        break;
    }
}
