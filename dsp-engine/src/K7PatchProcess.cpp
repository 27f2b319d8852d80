// Block processing of a patch: the walk over the top-level parts, part
// fades, the aux-effect buses, the output stage and the meters, and the
// control work handed to the start of a block. Audio thread.

#include "K7Engine/K7Patch.h"
#include "K7Engine/K7VoiceUser.h"

#include "K7Engine/K7ModMatrix.h"
#include "K7Engine/K7StreamManager.h"

#include "K7Base/k7Mix.h"

#include <algorithm>
#include <cmath>
#include <cstring>

using qelPlugin::ClearOutputs;
using qelPlugin::InputSilent;
using qelPlugin::OutputSilent;

namespace {

constexpr unsigned kSurroundBits = 0xF00000u;

// Surround bits for a bus of n channels (1 to 8).
unsigned layoutBitsFor(int channels)
{
    if (channels >= 7)
        return 0xF00000u;
    if (channels == 6)
        return 0x700000u;
    if (channels == 5)
        return 0x300000u;
    if (channels >= 3)
        return 0x100000u;
    return 0u;
}

// Channels a flags word says the working buffers carry; 0 when silent.
int outputChannels(unsigned flags)
{
    if (flags & OutputSilent)
        return 0;
    return qelPlugin::channelsOfLayout(flags);
}

void clearChannels(float** buffers, int channels, int offset, int frames)
{
    for (int c = 0; c < channels; ++c) {
        if (buffers[c])
            std::memset(buffers[c] + offset, 0, sizeof(float) * std::size_t(frames));
    }
}

} // namespace

void K7Patch::process(float** in, float**, int frames, unsigned*, int offset)
{
    adoptPending();
    if (m_dirty.exchange(false, std::memory_order_acq_rel))
        runPendingControlWork();
    // An aux-effect patch works on a bus of the stream manager instead.
    if (frames <= 0 || (!in && m_auxStep == 0))
        return;
    // Fades keep a dry copy in the stream manager's scratch buffers, which
    // hold one prepared block: longer calls are split into such blocks.
    const int chunk = m_streamManager && m_streamManager->maxBlock() > 0 ? m_streamManager->maxBlock()
                                                                         : frames;
    for (int done = 0; done < frames; done += chunk)
        processBlock(in, std::min(chunk, frames - done), offset + done);
}

void K7Patch::processBlock(float** buffers, int frames, int offset)
{
    unsigned flags = InputSilent | OutputSilent | ClearOutputs;
    const int aux = m_auxStep;
    m_bypassBlock = m_bypassEffects || (m_silenced && aux != 0);

    float** work = buffers;
    if (aux != 0) {
        work = auxBuffers(aux, frames, offset, flags);
        if (!work)
            return;
    } else if (m_streamInfo) {
        const double beats = m_streamInfo->getPosition() - m_streamInfo->getBarOrigin();
        for (ModulatorParams& lfo : m_lfo)
            lfo.advance(frames, beats);
    }

    m_state.partOutputUsed = 0;
    m_soloFound = false;
    {
        K7PartHandover::Walk walk(m_parts);
        if (const K7PartList* list = walk.list()) {
            list->forEachTopLevel([&](const K7PartEntry& entry) {
                processPart(work, frames, &flags, offset, &entry);
            });
        }
    }
    m_soloActive.store(m_soloFound, std::memory_order_relaxed);

    const int n = outputChannels(flags);
    m_sendAndOutput.process(work, frames, offset, n, nullptr);
    m_meters.update(work, frames, offset, n);
    clearChannels(work, std::max(n, qelPlugin::channelsOfLayout(flags)), offset, frames);
}

float** K7Patch::auxBuffers(int aux, int frames, int offset, unsigned& flags)
{
    // Aux step 1 renders the master bus, steps 2..5 the send buses 1..4.
    float** work = nullptr;
    int channels = 0;
    if (m_streamManager) {
        if (aux == 1) {
            channels = m_streamManager->masterChannels();
            work = m_streamManager->outputBuffers(0, channels);
        } else {
            const int send = aux - 2;
            channels = m_streamManager->busChannels(send);
            work = m_streamManager->bus(send, channels);
        }
    }
    if (!work)
        return nullptr;
    if (aux >= 2) {
        // The master send level ramps over the fade time; within 0.001 of
        // its target (-60 dB of difference) it jumps there.
        const float target = m_auxTarget;
        if (std::fabs(target - m_auxGain) < 0.001f) {
            m_auxGain = target;
            if (m_auxGain != 1.0f) {
                for (int c = 0; c < channels; ++c) {
                    if (work[c])
                        applyGainRamp(work[c] + offset, work[c] + offset, frames, m_auxGain, 0.0f);
                }
            }
        } else {
            const float step = (target - m_auxGain) * m_fadeStep;
            for (int c = 0; c < channels; ++c) {
                if (work[c])
                    applyGainRamp(work[c] + offset, work[c] + offset, frames, m_auxGain, step);
            }
            m_auxGain += float(frames) * step;
        }
    }
    if (channels >= 1 && channels <= 8) {
        // The bus holds the signal to process: nothing is left to clear.
        flags |= layoutBitsFor(channels);
        flags &= ~unsigned(InputSilent | ClearOutputs);
    }
    return work;
}

bool K7Patch::partIsOff(K7PartRecord* record)
{
    bool off = false;
    if (record->kind == K7ModuleCategory::Instrument) {
        if (record->solo) {
            // Later instruments of this very block are excluded already.
            m_soloActive.store(true, std::memory_order_relaxed);
            m_soloFound = true;
        } else if (m_soloActive.load(std::memory_order_relaxed)) {
            off = true;
        }
    }
    if (record->kind == K7ModuleCategory::Effect && m_bypassBlock)
        off = true;
    if (record->mute)
        off = true;
    return off;
}

void K7Patch::processPart(float** buffers, int frames, unsigned* flags, int offset,
                          const K7PartEntry* entry)
{
    if (!entry || !buffers || !flags)
        return;
    K7PartRecord* record = entry->record;
    if (!record || !record->module)
        return;
    qvDSP* module = record->module;
    const bool off = partIsOff(record);
    const int state = record->fadeState.load(std::memory_order_acquire);
    bool runModule = false;
    if (!off) {
        switch (state) {
        case K7PartRecord::Active:
            module->process(buffers, buffers, frames, flags, offset);
            break;
        case K7PartRecord::Pending:
            record->fadeGain = record->kind == K7ModuleCategory::MidiProcessor ? 0.0f : 1.0f;
            record->fadeState = K7PartRecord::Fading;
            fadePart(record, buffers, frames, flags, offset, true);
            break;
        case K7PartRecord::Fading:
            fadePart(record, buffers, frames, flags, offset, true);
            break;
        default: // Bypassed (or being reset) until idle has reset it
            runModule = true;
            break;
        }
    } else {
        switch (state) {
        case K7PartRecord::Active:
            record->fadeState = K7PartRecord::Fading;
            record->fadeGain = 0.0f;
            fadePart(record, buffers, frames, flags, offset, false);
            break;
        case K7PartRecord::Fading:
            fadePart(record, buffers, frames, flags, offset, false);
            break;
        default:
            runModule = true;
            break;
        }
    }
    if (runModule) {
        // The module does not run: its dry input passes.
        if (!(*flags & InputSilent))
            *flags &= ~unsigned(OutputSilent);
        if (record->kind == K7ModuleCategory::MidiProcessor) {
            runNestedParts(buffers, frames, flags, offset, entry);
        } else if (record->kind == K7ModuleCategory::Group) {
            const K7PartEntry* end = entry + 1 + std::max(0, entry->children);
            for (const K7PartEntry* e = entry + 1; e < end && e->record; ++e) {
                if (e->record->solo)
                    m_soloFound = true;
            }
        }
    }
    if (!(*flags & OutputSilent)) {
        *flags &= ~unsigned(InputSilent);
        ++m_processCounter;
    }
}

void K7Patch::runNestedParts(float** buffers, int frames, unsigned* flags, int offset,
                             const K7PartEntry* entry)
{
    const K7PartEntry* child = entry + 1;
    const K7PartEntry* end = child + std::max(0, entry->children);
    while (child < end && child->record) {
        processPart(buffers, frames, flags, offset, child);
        child += std::max(0, child->children) + 1;
    }
}

void K7Patch::fadePart(K7PartRecord* record, float** buffers, int frames, unsigned* flags, int offset,
                       bool fadingIn)
{
    qvDSP* module = record->module;
    float** dry = m_streamManager ? m_streamManager->scratch(1) : nullptr;
    if (!dry || frames > m_streamManager->maxBlock()) {
        // No room for a dry copy: switch without a fade.
        if (fadingIn) {
            module->process(buffers, buffers, frames, flags, offset);
            record->fadeGain = 0.0f;
            record->fadeState = K7PartRecord::Active;
        } else {
            record->fadeGain = 1.0f;
            bypassPart(record);
            if (!(*flags & InputSilent))
                *flags &= ~unsigned(OutputSilent);
        }
        return;
    }

    const int dryChannels = std::min(qelPlugin::channelsOfLayout(*flags), int(K7Surround::MaxChannels));
    if (*flags & ClearOutputs) {
        // Nothing has written the buffers yet: the dry signal is silence.
        clearChannels(buffers, dryChannels, offset, frames);
        *flags &= ~unsigned(ClearOutputs);
    }
    for (int c = 0; c < dryChannels; ++c) {
        if (buffers[c] && dry[c])
            std::memcpy(dry[c], buffers[c] + offset, sizeof(float) * std::size_t(frames));
    }
    const bool inputSilent = (*flags & InputSilent) != 0;
    module->process(buffers, buffers, frames, flags, offset);
    const int wetChannels = std::min(qelPlugin::channelsOfLayout(*flags), int(K7Surround::MaxChannels));

    const float g = record->fadeGain;
    float step;
    if (fadingIn) {
        step = m_fadeStep;
        if (g - step * float(frames) < 0.0f)
            step = g / float(frames);
        step = -step;
    } else if (record->kind == K7ModuleCategory::MidiProcessor) {
        // A MIDI processor leaves at once.
        step = 0.0f;
        record->fadeGain = 1.0f;
    } else {
        step = m_fadeStep;
        if (g + step * float(frames) > 1.0f)
            step = (1.0f - g) / float(frames);
    }
    const float start = record->fadeGain;
    for (int c = 0; c < std::min(dryChannels, wetChannels); ++c) {
        if (buffers[c] && dry[c])
            crossfadeRamp(buffers[c] + offset, dry[c], frames, start, step);
    }
    // Channels only the module produced fade with the wet share.
    for (int c = dryChannels; c < wetChannels; ++c) {
        if (buffers[c])
            applyGainRamp(buffers[c] + offset, buffers[c] + offset, frames, 1.0f - start, -step);
    }
    const float reached = std::max(0.0f, std::min(1.0f, start + step * float(frames)));
    record->fadeGain = reached;
    if (!inputSilent)
        *flags &= ~unsigned(OutputSilent);
    // Within 0.001 (-60 dB) of its end a fade is over.
    if (fadingIn) {
        if (reached < 0.001f) {
            record->fadeGain = 0.0f;
            record->fadeState = K7PartRecord::Active;
        }
    } else if (reached > 0.999f) {
        record->fadeGain = 1.0f;
        bypassPart(record);
    }
}

void K7Patch::bypassPart(K7PartRecord* record)
{
    // Idle resets a bypassed part on the control thread (its prepare, which
    // may release voices), beside blocks that keep taking voices from the
    // pool. So the part gives its voices back here, on the audio thread,
    // before idle may claim it: the pool and the patch then hold none of
    // them, and the reset finds nothing of the pool to touch. The part is
    // faded out, so nothing of them is heard.
    if (auto* voices = dynamic_cast<K7VoiceUser*>(record->module))
        voices->releaseAll();
    record->fadeState.store(K7PartRecord::Bypassed, std::memory_order_release);
    m_partBypassed.store(true, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// Control work at the start of a block

void K7Patch::runPendingControlWork()
{
    // Acquire: pairs with idle's release, so the reset parts' Reset shows.
    if (m_rejoin.exchange(false, std::memory_order_acquire))
        rejoinResetParts();
    const uint32_t pitch = m_pitchCounter.load(std::memory_order_relaxed);
    if (pitch != m_pitchSeen) {
        m_pitchSeen = pitch;
        m_midi.sendPitchState();
    }
    const uint32_t state = m_stateCounter.load(std::memory_order_relaxed);
    if (state != m_stateSeen) {
        m_stateSeen = state;
        updateModulationState();
        sendPatchStateToParts();
    }
    if (m_releaseHeldNotes.exchange(false, std::memory_order_acq_rel))
        m_midi.releaseHeldNotes();
    m_midi.drainQueue();
}

void K7Patch::sendPatchStateToParts()
{
    const K7PartList* list = m_parts.audioList();
    if (!list)
        return;
    const int code = int(qvFourCC("K7ps"));
    list->forEachTopLevel([&](const K7PartEntry& entry) {
        if (entry.record->isBypassed())
            entry.record->miss(K7PartMissed::PatchState);
        else
            entry.record->module->setData(code, &m_state, int(sizeof(K7PatchState)));
    });
}

void K7Patch::rejoinResetParts()
{
    const K7PartList* list = m_parts.audioList();
    if (!list)
        return;
    int nextTopLevel = 0;
    for (int i = 0; i < list->count; ++i) {
        const K7PartEntry& entry = list->entries[i];
        const bool topLevel = i == nextTopLevel;
        if (topLevel)
            nextTopLevel = i + std::max(0, entry.children) + 1;
        K7PartRecord* record = entry.record;
        if (!record || !record->module
            || record->fadeState.load(std::memory_order_acquire) != K7PartRecord::Reset)
            continue;
        // The reset forgot the bend: top-level parts hear the pitch state,
        // as they hear every change of it.
        if (topLevel)
            record->miss(K7PartMissed::PitchState);
        catchUp(record, entry);
        record->fadeState.store(K7PartRecord::Pending, std::memory_order_release);
    }
}

void K7Patch::catchUp(K7PartRecord* record, const K7PartEntry& entry)
{
    const K7Flags<K7PartMissed> missed = record->missed;
    if (missed == K7Flags<K7PartMissed>())
        return;
    record->missed = K7Flags<K7PartMissed>();
    qvDSP* module = record->module;
    if (missed.has(K7PartMissed::Prepare))
        module->prepare(m_streamInfo);
    if (missed.has(K7PartMissed::Entry))
        module->setData(int(qvFourCC("K7pc")), &entry, int(sizeof(K7PartEntry)));
    if (missed.has(K7PartMissed::PatchState))
        module->setData(int(qvFourCC("K7ps")), &m_state, int(sizeof(K7PatchState)));
    if (missed.has(K7PartMissed::StreamChange)) {
        module->streamInfoChanged(record->missedStreamFlags, record->missedStreamValue);
        record->missedStreamFlags = 0;
        record->missedStreamValue = 0.0;
    }
    if (missed.has(K7PartMissed::PitchState)) {
        const K7EngineEvent event = m_midi.pitchState();
        module->receiveMidi(event.bytes);
    }
}

void K7Patch::missStreamChange(K7PartRecord& record, int flags, double value)
{
    // Only a position jump carries a value (the jump in beats): jumps add up.
    const int jumped = qelPlugin::PositionJumped;
    const bool jumpedBefore = (record.missedStreamFlags & jumped) != 0;
    if (flags & jumped)
        record.missedStreamValue = (jumpedBefore ? record.missedStreamValue : 0.0) + value;
    else if (!jumpedBefore)
        record.missedStreamValue = value;
    record.missedStreamFlags |= flags;
    record.miss(K7PartMissed::StreamChange);
}

void K7Patch::updateModulationState()
{
    using namespace K7PatchParameter;
    float panOffset = 0.0f;
    for (int k = 0; k < 2; ++k) {
        K7PatchLfoRoute& route = k == 0 ? m_state.lfo1 : m_state.lfo2;
        const int destination = route.destination;
        const int firstSource = route.source;
        // Amplitude takes code 4 when the wheel (LFO 1) or aftertouch
        // (LFO 2) comes first, else 3.
        const int ampSource = k == 0 ? K7ModMatrix::ModWheel : K7ModMatrix::Aftertouch;
        route.kind = destination == K7ModMatrix::AmpDestination ? (firstSource == ampSource ? 4 : 3) : 0;
        const float mix = qvDSP::getParameter(k == 0 ? Mod1Source : Mod2Source);
        const float depth = qvDSP::getParameter(k == 0 ? Mod1Depth : Mod2Depth);
        if (destination == K7ModMatrix::PanDestination && mix > 0.5f)
            panOffset += (0.5f - depth) * 2.0f * (mix - 0.5f);
    }
    m_state.panOffset = panOffset;
}
