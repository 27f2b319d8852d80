#pragma once
// The DSP of the test plug-ins. Its states let the program see it from
// outside: "Maker" names the creator that made it, "Gain" (which it observes)
// is the constant it renders, "Rendered" counts the frames rendered so far
// (published at idle, since process runs on the audio thread) and "Content"
// holds the last content location. prepare hands the stream information to an
// engine module, which accepts only the engine's own stream information.

#include "vexaDSPAPI/vexaDSP.h"

#include "K7Engine/qelPluginInterfaces.h"
#include "K7Engine/qvDSP.h"

#include "StateMap/StateTranslator/DoubleTranslator.h"
#include "StateMap/StateTranslator/IntegerTranslator.h"
#include "StateMap/StateTranslator/StringTranslator.h"

#include <atomic>
#include <climits>

class TestDSP : public vexaDSP
{
public:
    TestDSP(qel::INode* parent, const QString& name, StateMap* map, const QString& typeName, qvStreamInfo* info,
            const char* maker)
        : vexaDSP(parent, name, map, typeName, info), m_module(nullptr, nullptr)
    {
        m_maker = addState("Maker", StringTranslator::createInitialState(maker, false), 0);
        m_gain = addState("Gain", DoubleTranslator::createInitialState(1.0), Observe | Listed);
        m_rendered = addState("Rendered", IntegerTranslator::createInitialState(0, 0, INT_MAX), 0);
        m_content = addState("Content", StringTranslator::createInitialState(std::string(), false), 0);
        notifyStates(false);
    }

    void stateChanged(Property* property) override
    {
        if (property != m_gain.get())
            return;
        if (auto* gain = qobject_cast<DoubleTranslator*>(property->translator()))
            m_gainValue.store(float(gain->value()), std::memory_order_relaxed);
    }

    void idle() override
    {
        if (auto* rendered = qobject_cast<IntegerTranslator*>(m_rendered->translator()))
            rendered->setValue(m_frames.load(std::memory_order_relaxed));
    }

    bool prepare(qvStreamInfo* info) override
    {
        return m_module.setStreamInfo(info) && info && m_module.streamInfo() == info;
    }

    void streamInfoChanged(int, double) override {}

    void process(int, float**, int nOut, float** out, int frames, unsigned* flags, int) override
    {
        const float gain = m_gainValue.load(std::memory_order_relaxed);
        for (int c = 0; c < nOut; ++c) {
            for (int i = 0; i < frames; ++i)
                out[c][i] = gain;
        }
        if (flags)
            *flags &= ~unsigned(qelPlugin::OutputSilent | qelPlugin::ClearOutputs);
        m_frames.fetch_add(frames, std::memory_order_relaxed);
    }

    bool midi(const unsigned char*) override { return true; }

    void setContent(const QString& location) override
    {
        if (auto* content = qobject_cast<StringTranslator*>(m_content->translator()))
            content->setString(location);
    }

private:
    qvDSP m_module;
    qel::refptr<Property> m_maker;
    qel::refptr<Property> m_gain;
    qel::refptr<Property> m_rendered;
    qel::refptr<Property> m_content;
    std::atomic<float> m_gainValue{1.0f};
    std::atomic<int> m_frames{0};
};
