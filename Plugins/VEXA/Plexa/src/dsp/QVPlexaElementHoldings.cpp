// What an element holds (its effect, its content entries), arranged on the
// main thread and handed to the audio thread as swaps.
#include "QVPlexaElement.h"

#include "PlexaFX.h"
#include "PlexaGlobalState.h"
#include "PlexaHandover.h"
#include "PlexaValues.h"
#include "QVPlexa.h"
#include "QVPlexaContent.h"

#include <algorithm>
#include <utility>

using plexa::scaled;

namespace {

using ContentKind = QVPlexaContent::Kind;

// A content code as the unload queue takes it: type in bits 24..31, the
// alternate flag in 16..23, bank in 8..15, entry in 0..7; 0 for none (a bank
// or entry of 128 selects nothing).
uint32_t packContentCode(ContentKind kind, int bank, int entry, bool alternate)
{
    if (bank < 0 || bank >= 128 || entry < 0 || entry >= 128)
        return 0;
    return uint32_t(kind) << 24 | (alternate ? 1u : 0u) << 16 | uint32_t(bank) << 8 | uint32_t(entry);
}

ContentKind kindOf(uint32_t code)
{
    return ContentKind(code >> 24);
}
int bankOf(uint32_t code)
{
    return int((code >> 8) & 0xFF);
}
int entryOf(uint32_t code)
{
    return int(code & 0xFF);
}
bool alternateOf(uint32_t code)
{
    return ((code >> 16) & 0xFF) != 0;
}

} // namespace

/// The content an element now holds, exchanged with what the audio side
/// read before.
struct QVPlexaElement::ContentSwap : PlexaHandover::Swap
{
    QVPlexaElement* element = nullptr;
    ContentBinding binding;

    void apply(QVPlexa&) override
    {
        std::swap(element->m_binding, binding);
        // What the note test found belongs to the old data.
        element->m_data = nullptr;
        element->m_zone = -1;
        element->markStructureChanged();
    }
};

/// A new effect (or none) for an Effect element. The one it replaces goes to
/// the content's dispose queue when the swap comes back.
struct QVPlexaElement::EffectSwap : PlexaHandover::Swap
{
    QVPlexaElement* element = nullptr;
    QVPlexaContent* content = nullptr;
    std::unique_ptr<FX> effect;
    int code = NoEffect;
    /// The rate the effect was built for.
    float rate = 0.0f;

    ~EffectSwap() override
    {
        if (effect)
            content->queueDispose(std::move(effect));
    }

    void apply(QVPlexa& engine) override
    {
        std::swap(element->m_effect, effect);
        std::swap(element->m_effectCode, code);
        FX* installed = element->m_effect.get();
        if (!installed)
            return;
        const float* context = element->m_context;
        installed->setTempo(context[PlexaContext::Tempo], context[PlexaContext::BeatsPerSample]);
        // It was built from the raw values: the knob routes' share, which
        // only this thread knows, joins them now.
        for (int i = 0; i < FX::ParameterCount; ++i) {
            if (element->m_knobRouting[FirstEffectParameter + i])
                element->applyParameter(FirstEffectParameter + i);
        }
        // A format change came between the build and now: the main thread
        // builds it again for the new rate (sizing buffers here would
        // allocate on the audio thread).
        if (rate != element->m_sampleRate)
            engine.handover().requestPrepare(element->m_slot + 1, EffectRateChanged);
    }
};

QVPlexaElement::~QVPlexaElement()
{
    // No audio runs any more, so no voice plays what the element holds.
    for (uint32_t code : {m_held.sampleCode, m_held.secondCode}) {
        if (code)
            m_content->release(kindOf(code), bankOf(code), entryOf(code), alternateOf(code));
    }
}

void QVPlexaElement::setName(const char* text)
{
    plexa::copyText(text, m_name, sizeof m_name);
}

bool QVPlexaElement::selectsHoldings(int index)
{
    switch (index) {
    case ElementType:
    case EcoMode:
    case SampleRole:
    case KindBank:
    case KindData:
    case AnalogWavetable:
    case SampleContentKind:
        return true;
    default:
        return false;
    }
}

int QVPlexaElement::sampleEntry(int role, int wave, int sampleSet)
{
    if (role <= 0 || role >= 9)
        return wave;
    // The sample set: quality (ECO, MID, XXL) and a mode (model 1 with
    // sustain mode 0..2, or model 2 with 0..2). Each quality keeps four
    // candidate entries.
    static constexpr int kCandidates[3][4] = {{8, 10, 12, 14}, {7, 9, 11, 13}, {0, 1, 2, 3}};
    const int quality = std::min(std::max(sampleSet / 6, 0), 2);
    const int mode = sampleSet % 6;
    const int* w = kCandidates[quality];
    constexpr int none = 128;
    switch (role) {
    case 1:
        return mode < 3 ? w[0] : none;
    case 2:
        return mode == 1 ? w[2] : none;
    case 3:
        return mode < 3 ? wave : none;
    case 4:
        return mode == 2 ? w[2] : none;
    case 5:
        return mode >= 3 ? w[1] : none;
    case 6:
        return mode == 4 ? w[3] : none;
    case 7:
        return mode >= 3 ? wave : none;
    default:
        return mode == 5 ? w[3] : none;
    }
}

bool QVPlexaElement::mainEco() const
{
    const int override = scaled(m_engine->getParameter(0, PlexaGlobal::EcoOverride), 2.9f);
    return override == 0 || (override != 2 && raw(EcoMode) <= 0.5f);
}

int QVPlexaElement::mainSampleEntry() const
{
    const int set = plexa::sampleSet(m_engine->getParameter(0, PlexaGlobal::DrawbarModel),
                                     m_engine->getParameter(0, PlexaGlobal::SustainMode),
                                     m_engine->getParameter(0, PlexaGlobal::Quality));
    return sampleEntry(scaled(raw(SampleRole), 15.9f), scaled(raw(KindData), 128.9f), set);
}

void QVPlexaElement::prepareParameter(int index)
{
    if (index == EffectRateChanged) {
        prepareHoldings(true);
        return;
    }
    if (index == ElementType) {
        const int kind = scaled(raw(ElementType), 15.9f);
        if (kind != m_heldKind) {
            // The old kind's selector goes to "none" first, under the old
            // kind, so that what it held is let go.
            if (m_heldKind == int(Kind::Effect) || m_heldKind == int(Kind::Sample)
                || m_heldKind == int(Kind::Wavetable))
                m_engine->setParameter(m_slot + 1, KindData, 1.0f);
            m_heldKind = kind;
        }
    }
    if (selectsHoldings(index))
        prepareHoldings();
}

void QVPlexaElement::prepareHoldings(bool rebuildEffect, bool reacquire)
{
    const int bank = scaled(raw(KindBank), 128.9f);
    const int data = scaled(raw(KindData), 128.9f);
    uint32_t sampleCode = 0;
    uint32_t secondCode = 0;
    int effectCode = NoEffect;
    switch (Kind(scaled(raw(ElementType), 15.9f))) {
    case Kind::Effect:
        effectCode = data;
        break;
    case Kind::Drawbar:
        secondCode = packContentCode(ContentKind::Drawbars, bank, data, false);
        break;
    case Kind::Sample: {
        const auto kind = raw(SampleContentKind) >= 0.5f ? ContentKind::UserSamples : ContentKind::Samples;
        sampleCode = packContentCode(kind, bank, mainSampleEntry(), mainEco());
        break;
    }
    case Kind::Wavetable:
        secondCode = packContentCode(ContentKind::Wavetables, bank, data, false);
        break;
    case Kind::Analog:
        secondCode = packContentCode(ContentKind::Wavetables, 0, scaled(raw(AnalogWavetable), 128.9f), false);
        break;
    default:
        break;
    }

    ContentBinding next = m_held;
    uint32_t released[2] = {0, 0};
    bool changed = false;
    auto rebind = [&](uint32_t code, uint32_t& heldCode, const std::atomic<const QVPlexaData*>*& heldSlot,
                      uint32_t& old) {
        // After a content change the same code names another bank's entry.
        if (code == heldCode && !(reacquire && code != 0))
            return;
        changed = true;
        old = heldCode;
        heldSlot = code ? m_content->element(kindOf(code), bankOf(code), entryOf(code), alternateOf(code)) : nullptr;
        // An entry the content does not have is not held.
        heldCode = heldSlot ? code : 0;
    };
    rebind(sampleCode, next.sampleCode, next.sampleSlot, released[0]);
    const bool secondSplit = secondSplitBank(next.sampleCode);
    changed = changed || secondSplit != next.secondSplit;
    next.secondSplit = secondSplit;
    rebind(secondCode, next.secondCode, next.secondSlot, released[1]);
    if (changed) {
        auto swap = std::make_unique<ContentSwap>();
        swap->element = this;
        swap->binding = next;
        m_engine->publish(std::move(swap));
        m_held = next;
        // Queued after the swap: a code is released only once the audio
        // thread has taken the swap and no voice plays the code.
        for (uint32_t code : released) {
            if (code)
                m_engine->queueForUnload(code);
        }
    }

    if (effectCode != m_heldEffectCode || (rebuildEffect && effectCode != NoEffect)) {
        auto swap = std::make_unique<EffectSwap>();
        swap->element = this;
        swap->content = m_content;
        swap->code = effectCode;
        swap->rate = m_engine->publishedRate();
        swap->effect = buildEffect(effectCode, true);
        m_display = buildEffect(effectCode, false);
        m_heldEffectCode = effectCode;
        m_engine->publish(std::move(swap));
    }
}

bool QVPlexaElement::secondSplitBank(uint32_t code) const
{
    if (!code)
        return false;
    // User-sample banks are numbered by bank and entry together.
    const int bank = kindOf(code) == ContentKind::UserSamples ? bankOf(code) + 128 * entryOf(code) : bankOf(code);
    char name[64] = {};
    m_content->entryName(kindOf(code), bank, -1, name, sizeof name);
    return name[6] == '2';
}

std::unique_ptr<FX> QVPlexaElement::buildEffect(int code, bool forAudio) const
{
    std::unique_ptr<FX> effect(m_engine->effectFactory()(code));
    if (!effect)
        return effect;
    float values[FX::ParameterCount];
    for (int i = 0; i < FX::ParameterCount; ++i)
        values[i] = raw(FirstEffectParameter + i);
    if (forAudio) {
        effect->setTempo(m_engine->publishedTempo(), m_engine->publishedBeatsPerSample());
        if (m_context[PlexaContext::SharedValuesOff] < 0.5f)
            effect->setSharedValues(m_context + PlexaContext::MonoPitch);
        // The rate's preparation derives the element's values, once.
        effect->loadParams(values);
        effect->setSampleRate(m_engine->publishedRate());
        if (effect->isPrepared())
            return effect;
    }
    for (int i = 0; i < FX::ParameterCount; ++i)
        effect->setParam(i, values[i]);
    return effect;
}
