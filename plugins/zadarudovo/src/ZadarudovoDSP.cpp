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
    m_prepared = info && usableSampleRate(info->getSampleRate()) && prepareStream(info);
    return m_prepared;
}

void ZadarudovoDSP::process(int, float** in, int, float** out, int frames, unsigned* flags, int offset)
{
    if (!m_prepared || frames <= 0 || !out || !out[0] || !out[1])
        return;
    unsigned none = 0;
    unsigned& f = flags ? *flags : none;
    float* outputs[2] = {out[0], out[1]};
    if (m_input == Input::Ignored) {
        render(nullptr, outputs, frames, f, offset);
        return;
    }
    float* inputs[2];
    if (in && in[0]) {
        inputs[0] = in[0];
        inputs[1] = in[1] ? in[1] : in[0];
    } else {
        for (float* side : outputs)
            std::fill(side, side + frames, 0.0f);
        inputs[0] = outputs[0];
        inputs[1] = outputs[1];
    }
    render(inputs, outputs, frames, f, offset);
}

float ZadarudovoDSP::controllerValue(Property* state, float fallback)
{
    auto* controller = state ? qobject_cast<ExternalControllerTranslator*>(state->translator()) : nullptr;
    const float value = controller ? controller->value() : fallback;
    return value == value ? std::clamp(value, 0.0f, 1.0f) : fallback;
}

void ZadarudovoDSP::streamInfoChanged(int, double) {}

bool ZadarudovoDSP::midi(const unsigned char*)
{
    return true;
}

void ZadarudovoDSP::setPatch(const QString&) {}
