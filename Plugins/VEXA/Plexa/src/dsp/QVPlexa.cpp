/*
 * Builds the engine, carries parameter changes and content releases between the main and the audio
 * thread, and renders voices and effects into stereo pairs. A change from the main thread is
 * stored raw, prepared, posted, and taken in when render drains the hand-over; applyParameter acts
 * on the audio thread at once and asks the main thread back for content. render cuts a block at
 * the prepared size and at arpeggiator events, and renderVoices mixes the voice list in element
 * order, running each effect slot on the way. Nothing sounds until setSampleRate has accepted a
 * rate and block size.
 */
#include "QVPlexa.h"

#include "PlexaLog.h"
#include "PlexaPausePoints.h"
#include "PlexaValues.h"
#include "QVPlexaContent.h"
#include "QVPlexaElement.h"

#include "qelBase/Clamp.h"

#include <QByteArray>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// The raw values the engine starts with; all other globals start at 0.
constexpr plexa::InitialRange kGlobalDefaults[] = {
    {1, 1, 0.5f},     {3, 3, 0.4f},     {14, 15, 0.5f},   {23, 23, 0.8f},   {24, 24, 0.5f},   {28, 28, 0.5f},
    {29, 29, 0.415f}, {30, 30, 1.0f},   {50, 50, 1.0f},   {53, 53, 1.0f},   {55, 58, 0.5f},   {59, 59, 0.7071f},
    {60, 60, 0.5f},   {61, 61, 0.05f},  {70, 70, 0.18f},  {73, 74, 0.15f},  {77, 77, 1.0f},   {78, 78, 0.5f},
    {81, 81, 1.0f},   {82, 83, 0.5f},   {85, 85, 0.16f},  {87, 87, 0.67f},  {89, 89, 0.28f},  {91, 91, 1.0f},
    {103, 103, 0.5f}, {105, 105, 0.5f}, {107, 107, 0.5f}, {109, 109, 0.5f}, {126, 135, 0.5f}, {148, 148, 0.5f},
    {151, 151, 1.0f}, {153, 154, 0.5f}, {172, 251, 0.5f},
};

// Below this the mix is silence; 1e-8 keeps denormal numbers out of what
// the effects and filters compute from it.
constexpr float kDenormalGuard = 1e-8f;

FX* createEffect(int code)
{
    return createFX(code);
}

} // namespace

// Before C++17, a static constexpr array indexed at run time needs this definition to link.
constexpr int QVPlexa::PatchTextSizes[4];

QVPlexa::QVPlexa(QVPlexaContent* content, int outputPairs, QVPlexa*)
    : m_content(content), m_outputPairs(std::max(outputPairs, 1)), m_effectFactory(&createEffect)
{
    // The ranges below cover only some indexes, and before C++20 a default-constructed atomic has
    // no defined value, so all of them are zeroed first.
    for (auto& value : m_raw)
        value.store(0.0f, std::memory_order_relaxed);
    // The content gets a pointer to a member of this engine, which the destructor has to take
    // back.
    m_content->setRenderClock(&m_renderClock);
    plexa::storeInitialRanges(kGlobalDefaults,
                              [this](int i, float value) { m_raw[i].store(value, std::memory_order_relaxed); });
    std::fill_n(m_controllerMap, ControllerCount, int16_t(-1));
    loadControllerModel(0);
    m_globals.controllerModel = 0;
    m_context[PlexaContext::MonoPitch] = -10.0f;
    m_context[PlexaContext::Expression] = 1.0f;
    m_context[PlexaContext::TempoRatio] = 1.0f;
    m_context[PlexaContext::Tempo] = float(m_tempo);
    m_context[PlexaContext::BeatsPerSample] = float(m_beatsPerSample);

    for (auto& code : m_voiceCodes)
        code.store(0, std::memory_order_relaxed);
    clearVoices();
    // Two channel pointers per pair, allocated once so that render can shift them for every piece
    // without allocating on the audio thread.
    m_pieceOutputs.reset(new float*[size_t(2 * m_outputPairs)]);

    for (int slot = 0; slot < ElementSlotCount; ++slot)
        m_elements[slot].reset(new QVPlexaElement(m_content, this, m_context, m_outputPairs, slot));

    // Without a patch: one audible Analog element at a moderate level. No
    // audio runs yet, so both threads' parts are done here.
    m_raw[PlexaGlobal::Volume].store(0.7071f, std::memory_order_relaxed);
    QVPlexaElement& first = *m_elements[0];
    first.setParameter(QVPlexaElement::Mute, 0.0f);
    first.storeRaw(QVPlexaElement::ElementType, 0.35f);
    first.prepareParameter(QVPlexaElement::ElementType);
    // Takes in whatever the preparation has published before the type is applied.
    m_handover.drain(*this);
    first.applyParameter(QVPlexaElement::ElementType);
    m_elementCount = 1;
    applyGlobal(PlexaGlobal::FineTune);
}

// The outermost scope turns the clock odd and its end turns it even again: 6 becomes 7 on entry
// and 8 on exit. The depth count keeps a scope nested in another from making the clock even while
// the outer one still reads content.
QVPlexa::ClockScope::ClockScope(QVPlexa& engine) : m_engine(engine)
{
    if (m_engine.m_clockDepth++ == 0) {
        m_engine.m_renderClock.fetch_add(1, std::memory_order_seq_cst);
        // No slot or bank is read before the clock shows this scope.
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
}

// The release order keeps the content reads made inside the scope ahead of the even value that
// another thread sees.
QVPlexa::ClockScope::~ClockScope()
{
    if (--m_engine.m_clockDepth == 0)
        m_engine.m_renderClock.fetch_add(1, std::memory_order_release);
}

QVPlexa::~QVPlexa()
{
    // The clock dies with the engine, so the content must drop its pointer first.
    m_content->setRenderClock(nullptr);
    // No audio runs any more, so no voice plays what is queued.
    for (const UnloadEntry& entry : m_unloadQueue) {
        // The code unpacks by bytes: 0x02010305 is kind 2 with the ECO flag set, bank 3, program
        // 5.
        const uint32_t code = entry.code;
        m_content->release(QVPlexaContent::Kind(code >> 24), int((code >> 8) & 0xFF), int(code & 0xFF),
                           ((code >> 16) & 0xFF) != 0);
    }
}

// -- Parameters -----------------------------------------------------------------------

bool QVPlexa::validGroupIndex(int group, int index)
{
    if (group == 0)
        return index >= 0 && index < GlobalCount;
    // Groups 1 to 68 pass, which keeps the callers' group - 1 within the 68 element slots.
    return group > 0 && group < GroupCount && index >= 0 && index < ElementParameterCount;
}

// Reads the raw store and not the derived state, so a value set on the main thread reads back
// before the audio thread has applied it.
float QVPlexa::getParameter(int group, int index) const
{
    if (!validGroupIndex(group, index))
        return 0.0f;
    if (group == 0)
        return m_raw[index].load(std::memory_order_relaxed);
    return m_elements[group - 1]->raw(index);
}

void QVPlexa::setParameter(int group, int index, float value)
{
    if (!validGroupIndex(group, index))
        return;
    const float x = qel::clamp01(value);
    if (group == 0) {
        m_raw[index].store(x, std::memory_order_relaxed);
        prepareGlobal(index);
    } else {
        m_elements[group - 1]->storeRaw(index, x);
        m_elements[group - 1]->prepareParameter(index);
    }
    // Posted last, so the value is stored and its preparation has run before the audio thread is
    // told to apply it.
    m_handover.postParameter(group, index);
}

void QVPlexa::applyParameter(int group, int index, float value)
{
    if (!validGroupIndex(group, index))
        return;
    const float x = qel::clamp01(value);
    if (group == 0) {
        m_raw[index].store(x, std::memory_order_relaxed);
        switch (index) {
        case PlexaGlobal::EcoOverride:
        case PlexaGlobal::PhraseNumber:
        case PlexaGlobal::DrawbarModel:
        case PlexaGlobal::SustainMode:
        case PlexaGlobal::TuningBankA:
        case PlexaGlobal::TuningNumberA:
        case PlexaGlobal::TuningBankB:
        case PlexaGlobal::TuningNumberB:
        case PlexaGlobal::Quality:
            // What these need from the content is read on the main thread.
            m_handover.requestPrepare(group, index);
            break;
        default:
            break;
        }
    } else {
        m_elements[group - 1]->storeRaw(index, x);
        // An effect or content entry the value selects is the main
        // thread's to acquire.
        if (QVPlexaElement::selectsHoldings(index))
            m_handover.requestPrepare(group, index);
    }
    // The value takes effect at once; a requested preparation follows when the main thread next
    // runs idle.
    applyStoredParameter(group, index);
}

// Takes no value, because a posted change names only its group and index. After two quick changes
// to one parameter, what counts is the value stored last.
void QVPlexa::applyStoredParameter(int group, int index)
{
    if (!validGroupIndex(group, index))
        return;
    if (group == 0)
        applyGlobal(index);
    else
        m_elements[group - 1]->applyParameter(index);
}

void QVPlexa::reapplyGroup(int group)
{
    if (group == 0) {
        for (int i = 0; i < GlobalCount; ++i)
            applyGlobal(i);
    } else if (group > 0 && group < GroupCount) {
        for (int i = 0; i < ElementParameterCount; ++i)
            m_elements[group - 1]->applyParameter(i);
    }
}

// -- Names --------------------------------------------------------------------------------

void QVPlexa::getName(int index, char* out, size_t size) const
{
    // Negative indexes are shifted into their tables: -10 reaches patch text 0 and -7 text 3, -6
    // reaches knob name 0 and -1 knob name 5.
    if (index == 0)
        plexa::copyText(m_patchName, out, size);
    else if (index >= -10 && index <= -7)
        plexa::copyText(m_patchTexts[index + 10], out, size);
    else if (index >= -6 && index <= -1)
        plexa::copyText(m_knobNames[index + 6], out, size);
    else if (index >= 1 && index <= ElementSlotCount)
        plexa::copyText(m_elements[index - 1]->name(), out, size);
    else
        plexa::copyText("", out, size);
}

void QVPlexa::setName(int index, const char* text)
{
    // Every patch text row has 128 bytes, yet texts 0 and 3 are cut at 64, so the limit comes from
    // PatchTextSizes and not from the row's size.
    if (index == 0)
        plexa::copyText(text, m_patchName, sizeof m_patchName);
    else if (index >= -10 && index <= -7)
        plexa::copyText(text, m_patchTexts[index + 10], size_t(PatchTextSizes[index + 10]));
    else if (index >= -6 && index <= -1)
        plexa::copyText(text, m_knobNames[index + 6], sizeof m_knobNames[0]);
    else if (index >= 1 && index <= ElementSlotCount)
        m_elements[index - 1]->setName(text);
}

// -- Main-thread hand-over --------------------------------------------------------------

void QVPlexa::postMidi(const uint8_t message[3])
{
    m_handover.postMidi(message);
}

void QVPlexa::postScaleTuning(int pitchClass, float cents)
{
    m_handover.postScaleTuning(pitchClass, cents);
}

void QVPlexa::publish(std::unique_ptr<PlexaHandover::Swap> swap)
{
    m_handover.publish(std::move(swap));
}

void QVPlexa::idle()
{
    // Answers the requests applyParameter made. It only prepares, since the audio thread has
    // already stored and applied the value.
    m_handover.idle([this](int group, int index) {
        if (group == 0)
            prepareGlobal(index);
        else if (group > 0 && group < GroupCount)
            m_elements[group - 1]->prepareParameter(index);
    });
}

bool QVPlexa::isSettled() const
{
    return !m_handover.backlogged() && !(m_content && m_content->hasPendingRequests());
}

void QVPlexa::queueForUnload(uint32_t code)
{
    // Records how many changes were posted so far. With 12 posted, the code stays queued until the
    // audio thread has applied at least 12.
    m_unloadQueue.push_back({code, m_handover.postedCount()});
}

void QVPlexa::contentChanged()
{
    for (auto& element : m_elements)
        element->prepareHoldings(false, true);
    prepareTuning(0);
    prepareTuning(1);
    preparePhrase();
}

void QVPlexa::processUnloadQueue()
{
    if (m_unloadQueue.empty())
        return;
    // Only the front is examined, so a code that still plays holds back the ones behind it. The
    // entry is copied because pop_front destroys the original before the release uses it.
    const UnloadEntry entry = m_unloadQueue.front();
    // Until the audio thread has applied what was posted before the code was
    // queued, an element may still start voices on it.
    if (m_handover.appliedCount() < entry.postedBefore)
        return;
    // A single voice still publishing the code keeps it queued for a later call.
    for (const auto& code : m_voiceCodes) {
        if (code.load(std::memory_order_acquire) == entry.code)
            return;
    }
    qel::PauseHook<PlexaPausePoint>::pass(PlexaPausePoint::UnloadChecked, this);
    m_unloadQueue.pop_front();
    m_content->release(QVPlexaContent::Kind(entry.code >> 24), int((entry.code >> 8) & 0xFF),
                       int(entry.code & 0xFF), ((entry.code >> 16) & 0xFF) != 0);
}

// -- Rate and transport ---------------------------------------------------------------------

bool QVPlexa::setSampleRate(float rate, int maxBlockSize)
{
    const int bufferFrames = m_content ? m_content->bufferFrames() : 0;
    // Written as !(rate > 0) so that NaN is refused too. Clearing m_prepared makes render write
    // silence until a later call succeeds.
    if (!(rate > 0.0f) || !std::isfinite(rate) || maxBlockSize <= 0 || bufferFrames <= 0) {
        m_prepared = false;
        return false;
    }
    m_sampleRate = rate;
    m_publishedRate.store(rate, std::memory_order_relaxed);
    m_invRate = 1.0f / rate;
    m_tickPeriod = 32.0f / rate;
    // Multiplied by a piece's frames, this is the share of the gap a smoothed controller closes:
    // 441 frames at 44100 Hz close a tenth.
    m_smoothingRate = 10.0f / rate;
    // The mix lives in the content's buffers, so a piece may not be longer than they are; render
    // splits longer blocks.
    m_maxBlock = std::min(maxBlockSize, bufferFrames);

    // Derived values may depend on the rate, so all globals are applied again once the new rate
    // fields are set.
    for (int i = 0; i < GlobalCount; ++i)
        applyGlobal(i);
    for (auto& element : m_elements)
        element->setSampleRate(rate);
    // The knob globals run again here, after the elements have taken the new rate.
    for (const PlexaKnob& knob : kPlexaKnobs)
        applyGlobal(knob.value);

    // Two LFO values per 32-frame tick make frames / 16, plus room for two more ticks: 512 frames
    // give 36 floats, or 18 pairs.
    m_controlBufferSize = m_maxBlock / 16 + 4;
    m_controlBuffer.reset(new float[size_t(m_controlBufferSize)]());
    m_mix = m_content->buffer(0);
    for (int bus = 0; bus < 8; ++bus)
        m_buses[bus] = m_content->buffer(bus + 1);
    // Sounding voices and held keys are dropped, not carried over to the new rate; the mono pitch
    // is then worked out from an empty key list.
    clearVoices();
    m_heldCount = 0;
    std::fill_n(m_keyCents, 128, int16_t(0));
    updateMonoPitch();
    m_arpeggiator.setSampleRate(rate, m_maxBlock);
    m_prepared = true;
    return true;
}

void QVPlexa::setTransport(double tempo, double beatsPerSample, double beatsPerBar, double position,
                           double barStart, uint32_t flags)
{
    (void)beatsPerBar;
    // Refusing zero, negative and non-finite tempos keeps the division by m_tempo below valid.
    if (tempo > 0.0 && std::isfinite(tempo))
        m_tempo = tempo;
    if (beatsPerSample > 0.0 && std::isfinite(beatsPerSample))
        m_beatsPerSample = beatsPerSample;
    // Relative to 120 beats per minute: a tempo of 60 gives 2, a tempo of 240 gives 0.5.
    m_context[PlexaContext::TempoRatio] = float(120.0 / m_tempo);
    m_context[PlexaContext::Tempo] = float(m_tempo);
    m_context[PlexaContext::BeatsPerSample] = float(m_beatsPerSample);
    m_publishedTempo.store(float(m_tempo), std::memory_order_relaxed);
    m_publishedBeatsPerSample.store(float(m_beatsPerSample), std::memory_order_relaxed);

    for (auto& element : m_elements) {
        if (element->kind() == QVPlexaElement::Kind::Effect)
            element->setTempo(m_tempo, m_beatsPerSample);
    }
    m_arpeggiator.setTransport(flags, m_tempo, position);
    for (PlexaGlobalLfo& lfo : m_globals.lfo) {
        // Sync modes 3 and 4 take their rate from the tempo; only mode 4 also restarts, and only
        // when flag 0x40 is set.
        if (lfo.sync != 3 && lfo.sync != 4)
            continue;
        lfo.rate = float(m_tempo) * lfo.tempoFactor;
        if (lfo.sync == 4 && (flags & 0x40)) {
            // The LFO starts again where the bar's position puts it.
            const double cycles = (position - barStart) * lfo.beatValue + lfo.startPhase * 1.1111;
            // Keeps the fraction of a cycle, and floor brings a negative count into range as well.
            // With beatValue 1 and startPhase 0.225, 1.5 beats into the bar is 1.5 + 0.25 = 1.75
            // cycles, so the phase is about 0.75.
            lfo.restartPhase = float(cycles - std::floor(cycles));
            lfo.restart = true;
        }
    }
    // Voices whose LFO 3 follows the tempo.
    for (int i = 0; i < m_activeCount; ++i) {
        // Each voice holds its own copy of the rate, so a tempo change has to be written into
        // those already sounding.
        QVPlexaVoice& voice = m_voices[m_active[i].voice];
        if (voice.element && voice.element->values().lfoSync > 2)
            voice.lfo3Rate = float(m_tempo) * voice.element->values().lfoTempoFactor;
    }
}

// -- Voices ---------------------------------------------------------------------------------

void QVPlexa::clearVoices()
{
    for (int i = 0; i < VoiceCount; ++i) {
        m_active[i] = PlexaActiveVoice{};
        m_active[i].voice = uint8_t(i);
        publishVoiceCode(i, 0);
    }
    m_activeCount = 0;
}

// The release store pairs with the acquire load in processUnloadQueue: once that sees the code
// gone, what the audio thread did before is visible too.
void QVPlexa::publishVoiceCode(int voice, uint32_t code)
{
    m_voiceCodes[voice].store(code, std::memory_order_release);
}

QVPlexaVoice* QVPlexa::activateVoice(int elementSlot, int note, uint32_t contentCode)
{
    // The full check has to come before insertFree, which takes a free voice and would find none
    // with all 64 playing.
    if (m_activeCount >= VoiceCount || elementSlot < 0 || elementSlot >= ElementSlotCount)
        return nullptr;
    PlexaActiveVoice& entry = m_active[insertFree(elementSlot, 0)];
    entry.key = uint8_t(note & 0x7F);
    entry.startNote = entry.key;
    entry.state = PlexaActiveVoice::Held;

    QVPlexaVoice& voice = m_voices[entry.voice];
    voice.clear();
    // Set after clear, which resets the record.
    voice.contentCode = contentCode;
    // Published before the caller gets the voice, so the main thread can see the code in use
    // before the voice renders from it.
    publishVoiceCode(entry.voice, contentCode);
    // While m_idle is set, renderVoices returns early and the new voice would stay silent.
    m_idle = false;
    return &voice;
}

// Shifts the later entries down instead of moving the last one into the gap, because renderVoices
// relies on element order. The freed voice becomes the first free entry: removing the first of
// voices 5, 9, 2 leaves 9, 2 and then 5 as free.
void QVPlexa::removeActive(int entry)
{
    const uint8_t index = m_active[entry].voice;
    for (int i = entry + 1; i < m_activeCount; ++i)
        m_active[i - 1] = m_active[i];
    --m_activeCount;
    m_active[m_activeCount] = PlexaActiveVoice{};
    m_active[m_activeCount].voice = index;
    publishVoiceCode(index, 0);
}

// -- Render -------------------------------------------------------------------------------------

bool QVPlexa::render(float** outputs, int frames, double position, int offset)
{
    // Opened before the drain, so that content read while changes are applied also falls under the
    // odd clock.
    const ClockScope reading(*this);
    // Drained ahead of the early returns, so changes are taken even without frames or before a
    // valid rate; queued unloads wait for the applied count to advance.
    m_handover.drain(*this);
    if (frames <= 0 || !outputs)
        return false;
    // The engine owns its output pairs: it writes them whole, so an idle or
    // silent block leaves silence, never what the buffers held before.
    for (int c = 0; c < 2 * m_outputPairs; ++c) {
        if (outputs[c])
            std::fill_n(outputs[c], frames, 0.0f);
    }
    if (!m_prepared)
        return false;
    bool rendered = false;
    // A block longer than prepared renders in pieces of the prepared size.
    for (int done = 0; done < frames;) {
        // With 512 prepared, a block of 1000 frames runs as 512 and 488. m_maxBlock is at least 1
        // once prepared, so the loop always advances.
        const int n = std::min(frames - done, m_maxBlock);
        for (int c = 0; c < 2 * m_outputPairs; ++c)
            m_pieceOutputs[size_t(c)] = outputs[c] ? outputs[c] + done : nullptr;
        float** out = m_pieceOutputs.get();
        // The arpeggiator cuts the piece at its events: each is applied
        // between the frames before it and the frames after it.
        int at = 0;
        double now = position + double(done) * m_beatsPerSample;
        // Room for the arpeggiator's pitch offset after the message.
        uint8_t event[4] = {};
        for (;;) {
            const int remaining = n - at;
            // The answer is the number of frames until the next event, and one at or past the
            // remaining length means none is left in this piece. 0 is an event due now, applied
            // without rendering: two events at frame 100 of 512 give 100 frames, both messages,
            // then 412 frames.
            const int c = m_arpeggiator.nextEvent(remaining, event);
            if (c >= remaining)
                break;
            if (c > 0) {
                rendered |= renderVoices(out, at, c, now, offset + done + at);
                at += c;
                now += double(c) * m_beatsPerSample;
            }
            midi(event, true);
        }
        if (n > at)
            rendered |= renderVoices(out, at, n - at, now, offset + done + at);
        done += n;
    }
    return rendered;
}

bool QVPlexa::renderVoices(float** outputs, int at, int frames, double position, int offset)
{
    (void)offset;
    if (m_idle) {
        // After silence the next piece starts directly at its target gains; a ramp from the old
        // ones would fade the new sound.
        m_snap = true;
        return false;
    }
    float* mix = m_mix;
    std::fill_n(mix, 2 * frames, 0.0f);
    mix[0] = mix[1] = kDenormalGuard;
    // Tracked in a flag because the guard samples keep the buffer itself from being all zero.
    m_mixEmpty = true;

    // Capped at 1, as a piece longer than a tenth of a second would otherwise carry the aftertouch
    // past its target.
    const float f = std::min(float(frames) * m_smoothingRate, 1.0f);
    m_blockModWheel = m_modWheel;
    m_smoothedAftertouch += (m_aftertouch - m_smoothedAftertouch) * f;

    const float p = m_globals.pan;
    const float level = m_content->outputGain() * m_globals.volume;
    // Lifts the middle so that panning keeps its loudness: at p = 0.5 each side gets 0.5 + 0.2075
    // = 0.7075, about -3 dB, while p = 0 gives 1 and 0.
    const float centre = 0.83f * (p - p * p);
    const float target[2] = {((1.0f - p) + centre) * level, (p + centre) * level};
    if (m_snap) {
        m_snap = false;
        m_currentGain[0] = target[0];
        m_currentGain[1] = target[1];
    }
    qel::PauseHook<PlexaPausePoint>::pass(PlexaPausePoint::RenderMixing, this);
    // Has to run before the voices, which read this piece's LFO values from the control buffer.
    advanceGlobalLfos(frames);

    // Voices in element order; an element's slot closes once every voice
    // before the next element has rendered. Slot 0 never closes.
    int nextToClose = 1;
    // Taken before finished voices are removed, so the piece in which the last voice ends still
    // counts as sounding and the engine goes idle one piece later at the earliest.
    const int rendered = m_activeCount;
    bool tail = false;
    for (int i = 0; i < m_activeCount; ++i) {
        const PlexaActiveVoice& entry = m_active[i];
        // With voices on slots 0, 2, 2 and 5, slot 1 closes before the second voice and slots 2, 3
        // and 4 before the last.
        while (nextToClose < entry.elementSlot)
            tail |= closeSlot(nextToClose++, outputs, at, frames, position);
        QVPlexaVoice& voice = m_voices[entry.voice];
        if (voice.render)
            voice.render(voice, mix, frames, voice.renderContext);
        m_mixEmpty = false;
    }
    // Slots from the last voice's element on close here, so effects placed there still get the mix
    // and can ring out when no voice plays.
    while (nextToClose < m_elementCount)
        tail |= closeSlot(nextToClose++, outputs, at, frames, position);

    // The send buses are not mixed: no stage of the plug-in processes them,
    // so what went there would never be heard.
    const int pair = m_globals.mainOutput;
    // Pairs count from 1: pair 1 is channels 0 and 1, pair 3 is channels 4 and 5. With an empty
    // mix the ramp does not run and the current gains stay put.
    if (!m_mixEmpty && pair >= 1 && pair <= m_outputPairs && outputs[2 * pair - 2] && outputs[2 * pair - 1])
        mixStereoRamp(mix, frames, outputs[2 * pair - 2] + at, outputs[2 * pair - 1] + at, target);

    // The index moves on only when the entry stays, since removeActive shifts the next one into
    // its place.
    for (int i = 0; i < m_activeCount;) {
        QVPlexaVoice& voice = m_voices[m_active[i].voice];
        // Routes changed during playback are bound after mixing, so they are heard from the next
        // piece on.
        if (voice.element && voice.routingSeen != voice.element->routingChanges())
            rebindChangedRoutes(voice, *voice.element);
        if (voice.finished())
            removeActive(i);
        else
            ++i;
    }
    // An effect still ringing (a reverb, an echo) keeps the engine awake
    // until its tail is over, as the effect reports.
    m_idle = rendered == 0 && !tail && !m_arpeggiator.running();
    return true;
}

// Runs an effect element over everything mixed so far, then sends the result where its aux setting
// says. Elements of another kind leave the mix alone and report no tail.
bool QVPlexa::closeSlot(int slot, float** outputs, int at, int frames, double position)
{
    QVPlexaElement& element = *m_elements[slot];
    if (element.kind() != QVPlexaElement::Kind::Effect)
        return false;
    m_mix[0] += kDenormalGuard;
    m_mix[1] += kDenormalGuard;
    bool tail = false;
    // A muted effect passes the mix through unprocessed, but the aux routing below still applies.
    if (!element.muted()) {
        // Goes in as the state of the mix and is read back afterwards, so an effect's tail can
        // turn an empty mix into one that counts as sound.
        uint8_t silent = m_mixEmpty ? 1 : 0;
        // An effect's tail is sound even when nothing played into it, and
        // an echo on its way through a quiet stretch is tail too: the engine
        // stays awake until the effect's tail is over.
        tail = element.processEffect(m_mix, frames, position, silent);
        m_mixEmpty = silent != 0;
    }
    const int aux = element.auxOut();
    if (aux == 0)
        return tail;
    const int main = m_globals.mainOutput;
    // Values 1 and 2 use the main pair and higher ones count on from it, up to the last pair: with
    // main pair 1, aux 3 goes to pair 2 and aux 5 to pair 4 if there is one.
    const int pair = aux <= 2 ? main : std::min(main + aux - 2, m_outputPairs);
    // Added at unity gain: pan and volume act only on the mix left at the end of renderVoices.
    if (pair >= 1 && pair <= m_outputPairs && outputs[2 * pair - 2] && outputs[2 * pair - 1])
        mixStereo(m_mix, frames, outputs[2 * pair - 2] + at, outputs[2 * pair - 1] + at, true, 1.0f, 1.0f);
    // With aux 1 the output is a copy and the mix also goes on to later slots. Above 1 the mix has
    // left this path, so later stages start from silence.
    if (aux > 1) {
        std::fill_n(m_mix, 2 * frames, 0.0f);
        m_mix[0] = m_mix[1] = kDenormalGuard;
        m_mixEmpty = true;
    }
    return tail;
}

void QVPlexa::mixStereo(const float* source, int frames, float* left, float* right, bool add, float gainLeft,
                        float gainRight)
{
    if (right) {
        for (int i = 0; i < frames; ++i) {
            const float l = source[2 * i] * gainLeft;
            const float r = source[2 * i + 1] * gainRight;
            left[i] = add ? left[i] + l : l;
            right[i] = add ? right[i] + r : r;
        }
        return;
    }
    // Without a right channel, left is itself interleaved and must hold 2 * frames values.
    for (int i = 0; i < 2 * frames; i += 2) {
        const float l = source[i] * gainLeft;
        const float r = source[i + 1] * gainRight;
        left[i] = add ? left[i] + l : l;
        left[i + 1] = add ? left[i + 1] + r : r;
    }
}

void QVPlexa::mixStereoRamp(const float* source, int frames, float* left, float* right, const float* target)
{
    // A long block reaches the new gains by its end; shorter ones move a
    // thousandth of the gap per frame, so a change settles over about 1000
    // frames whatever the block size.
    float gain[2];
    float step[2];
    for (int c = 0; c < 2; ++c) {
        gain[c] = m_currentGain[c];
        const float gap = target[c] - gain[c];
        // The gap is measured anew on each call: from 0 towards 0.5, 256 frames step by 0.0005 and
        // reach 0.128, and the next call starts from the remaining 0.372.
        step[c] = frames >= 1000 ? gap / float(frames) : gap * 0.001f;
    }
    for (int i = 0; i < frames; ++i) {
        gain[0] += step[0];
        gain[1] += step[1];
        left[i] += source[2 * i] * gain[0];
        right[i] += source[2 * i + 1] * gain[1];
    }
    // Steps taken from a shrinking gap would only creep towards the target, so within 0.003 the
    // gain is set to it exactly.
    for (int c = 0; c < 2; ++c)
        m_currentGain[c] = std::fabs(gain[c] - target[c]) < 0.003f ? target[c] : gain[c];
}
