/*
 * Guards the calls the stereo DSPs share: prepare settles whether the DSP can run, and process
 * uses that result to send a segment to render or to renderUnprepared. Both run on the audio
 * thread, so m_prepared is a plain bool.
 */
#include "ZadarudovoDSP.h"

#include "EffectAlgo.h"

#include "K7Engine/qvStreamInfo.h"
#include "StateMap/StateTranslator/ExternalControllerTranslator.h"
#include "StateMap/Translator.h"

#include <algorithm>

ZadarudovoDSP::ZadarudovoDSP(qel::INode* parent, const QString& name, StateMap* map, const QString& typeName,
                             qvStreamInfo* info, Input input)
    : vexaDSP(parent, name, map, typeName, info), m_input(input)
{
}

ZadarudovoDSP::~ZadarudovoDSP() = default;

bool ZadarudovoDSP::prepare(qvStreamInfo* info)
{
    // The checks stop at the first failure, so prepareStream gets neither a null info nor an
    // unusable rate; a failed call also revokes an earlier success.
    m_prepared = info && usableSampleRate(info->getSampleRate()) && prepareStream(info);
    return m_prepared;
}

void ZadarudovoDSP::process(int, float** in, int, float** out, int frames, unsigned* flags, int offset)
{
    if (frames <= 0 || !out || !out[0] || !out[1])
        return;
    unsigned none = 0;
    unsigned& f = flags ? *flags : none;
    float* outputs[2] = {out[0], out[1]};
    float* inputs[2] = {nullptr, nullptr};
    if (m_input == Input::Read) {
        if (in && in[0]) {
            inputs[0] = in[0];
            inputs[1] = in[1] ? in[1] : in[0];
        } else if (m_prepared) {
            // Cleared only once prepared: an unprepared DSP without input must leave the outputs
            // untouched, and its fallback gets a null source.
            for (float* side : outputs)
                std::fill(side, side + frames, 0.0f);
            inputs[0] = outputs[0];
            inputs[1] = outputs[1];
        }
    }
    float** source = inputs[0] ? inputs : nullptr;
    if (m_prepared)
        render(source, outputs, frames, f, offset);
    else
        renderUnprepared(source, outputs, frames);
}

void ZadarudovoDSP::renderUnprepared(float**, float**, int) {}

float ZadarudovoDSP::controllerValue(Property* state, float fallback)
{
    auto* controller = state ? qobject_cast<ExternalControllerTranslator*>(state->translator()) : nullptr;
    const float value = controller ? controller->value() : fallback;
    // A NaN is unequal to itself and takes the fallback, which is returned without a clamp.
    return value == value ? std::clamp(value, 0.0f, 1.0f) : fallback;
}

void ZadarudovoDSP::streamInfoChanged(int, double) {}

bool ZadarudovoDSP::midi(const unsigned char*)
{
    return true;
}

void ZadarudovoDSP::setPatch(const QString&) {}
