// Applying a patch block: checked whole on the main thread, then applied
// through the ordinary parameter operations; what only the audio thread
// writes (element count, controller map, the mod-wheel target) goes over as
// one swap, queued between the parameter changes in block order. The
// phrases stay on the main thread; the current one is selected as it
// comes.

#include "PlexaLog.h"
#include "PlexaPatch.h"
#include "PlexaValues.h"
#include "QVPlexa.h"

#include <QByteArray>

#include <algorithm>
#include <cmath>

namespace {

/// The knob controller globals and the knob globals the mod wheel drives
/// when the controller's value says "mod wheel".
constexpr int kKnobControllers[6] = {4, 5, 104, 106, 108, 110};
constexpr int kKnobs[6] = {PlexaGlobal::Knob1, PlexaGlobal::Knob2, PlexaGlobal::Knob3,
                           PlexaGlobal::Knob4, PlexaGlobal::Knob5, PlexaGlobal::Knob6};
constexpr int kModWheelController = 2;
constexpr int kVolumeBackCompatVersion = 200050508;
constexpr int kClickFixVersion = 11040105;
constexpr int kAnalogKind = 5;
/// Stored out of range by older patches as a matter of course: skipped
/// without a warning.
constexpr int kQuietGlobal = 24;

} // namespace

struct QVPlexa::PatchSwap : PlexaHandover::Swap
{
    int elementCount = 0;
    bool replaceMap = false;
    int16_t map[ControllerCount];
    /// -1 keeps the target.
    int modWheelTarget = -1;

    void apply(QVPlexa& engine) override
    {
        engine.setElementCount(elementCount);
        if (replaceMap)
            std::copy(std::begin(map), std::end(map), engine.m_controllerMap);
        engine.m_controllerMap[95] = int16_t(PlexaGlobal::Level);
        if (modWheelTarget >= 0)
            engine.m_modWheelTarget = modWheelTarget;
        engine.m_snap = true;
    }
};

bool QVPlexa::loadPatch(const QByteArray& block)
{
    if (block.isNull()) {
        applyPatch(nullptr);
        return true;
    }
    PlexaPatch patch;
    std::string why;
    // Checked whole before anything changes: a refused block leaves the
    // patch as it was.
    if (!plexa::readPatch(block, patch, why)) {
        plexaLog("Warning - patch block of %d bytes refused: %s", int(block.size()), why.c_str());
        return false;
    }
    applyPatch(&patch);
    return true;
}

void QVPlexa::applyPatch(const PlexaPatch* source)
{
    for (int group = 1; group <= ElementCount; ++group)
        setParameter(group, 19, 1.0f);
    m_currentPhrase = 0;
    m_highestPhrase = 0;
    auto swap = std::make_unique<PatchSwap>();
    if (!source) {
        setName(0, "");
        for (int index = -10; index <= -1; ++index)
            setName(index, "");
        // Every phrase goes, and the events the arpeggiator took from one.
        for (QByteArray& phrase : m_phrases)
            phrase = QByteArray();
        dropArpeggiatorPhrase();
        for (int group = 1; group <= ElementCount; ++group)
            setName(group, "");
        publish(std::move(swap));
        return;
    }

    const PlexaPatch& patch = *source;
    setName(0, patch.name);
    for (int t = 0; t < 4; ++t)
        setName(PlexaPatch::TextIndexes[t], patch.texts[t]);
    for (int k = 0; k < 6; ++k)
        setName(k - 6, patch.knobNames[k]);

    for (int i = 0; i < GlobalCount; ++i) {
        float v = patch.globals[i];
        if (!(v >= 0.0f && v <= 1.0f)) {
            if (i != kQuietGlobal)
                plexaLog("Warning - Patch parameter %d = %.4f", i, double(v));
            continue;
        }
        if (i == kQuietGlobal && patch.version < kVolumeBackCompatVersion)
            v = 0.5f;
        if (i == PlexaGlobal::Quality && v > 0.99f)
            v = 0.5f;
        setParameter(0, i, v);
    }

    const int count = int(patch.elements.size());
    swap->elementCount = count;
    if (plexa::scaled(getParameter(0, PlexaGlobal::ControllerModel), 15.9f) == 0)
        setParameter(0, PlexaGlobal::ControllerModel, 0.33333334f);
    const int model = plexa::scaled(getParameter(0, PlexaGlobal::ControllerModel), 15.9f);

    for (int e = 1; e <= count; ++e) {
        PlexaPatchRecord record = patch.elements[size_t(e - 1)];
        setName(e, record.name);
        float* v = record.values;
        if (patch.version < kClickFixVersion)
            v[125] = v[125] > 0.99f ? 0.0f : v[125] * 0.3f;
        if (plexa::scaled(v[1], 15.9f) == kAnalogKind && model != 1 && model < 5) {
            for (int i : {125, 27, 32, 33, 35, 36, 37})
                v[i] = 0.0f;
            v[25] = v[26] = 0.5f;
            v[34] = 0.333f;
        }
        for (int i = 0; i < ElementParameterCount; ++i)
            setParameter(e, i, v[i]);
    }
    for (int e = count + 1; e <= ElementCount; ++e) {
        for (int i : {0, 18, 19})
            setParameter(e, i, 1.0f);
        setName(e, "");
    }
    for (int s = 0; s < EffectSlotCount; ++s) {
        if (!patch.slotPresent[s])
            continue;
        PlexaPatchRecord record = patch.slotRecords[s];
        const int group = ElementCount + 1 + s;
        setName(group, record.name);
        record.values[1] = 0.0f;
        for (int i = 0; i < ElementParameterCount; ++i)
            setParameter(group, i, record.values[i]);
    }

    switch (patch.endMark) {
    case PlexaPatch::Plain: {
        swap->modWheelTarget = 0;
        for (int k = 0; k < 6; ++k)
            if (plexa::scaled(getParameter(0, kKnobControllers[k]), 128.9f) == kModWheelController) {
                swap->modWheelTarget = kKnobs[k];
                break;
            }
        publish(std::move(swap));
        setParameter(0, 149, 0.0f);
        setParameter(0, 150, 0.0f);
        setParameter(0, 151, 1.0f);
        setParameter(0, 30, 1.0f);
        break;
    }
    case PlexaPatch::WithMap:
        swap->replaceMap = true;
        std::copy(std::begin(patch.controllerMap), std::end(patch.controllerMap), swap->map);
        for (int i = 0; i < int(patch.phrases.size()) && i < PhraseSlotCount - 1; ++i) {
            if (patch.phrases[size_t(i)].isEmpty())
                continue;
            storePhrase(i, patch.phrases[size_t(i)]);
            if (i == m_currentPhrase)
                selectPhrase(i);
        }
        publish(std::move(swap));
        setParameter(0, 149, getParameter(0, 149));
        break;
    default:
        plexaLog("Warning - unexpected patch data endmark %d", int(patch.endMark));
        publish(std::move(swap));
        break;
    }

    for (int knob : kKnobs)
        setParameter(0, knob, getParameter(0, knob));
    setParameter(0, PlexaGlobal::MonoModeOverride, 0.0f);
    setParameter(0, PlexaGlobal::SecondFineTune, 0.5f);
    setParameter(0, 154, 0.5f);
}
