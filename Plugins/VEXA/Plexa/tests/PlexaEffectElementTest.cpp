// Effect elements with the synth's own effects: an element set to an effect
// code gets the effect built on the main thread (prepared at the engine's
// rate and tempo with the element's values), shows its title and texts,
// runs it on the mix, follows the engine's tempo and rate, and hands a
// replaced effect to the content's dispose queue.
#include "PlexaEffectRig.h"
#include "PlexaTestRig.h"

#include "QVPlexaElement.h"
#include "effects/FXDelays.h"
#include "effects/FXNetworkReverbs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plexaeffectelementtest {

using plexatest::EngineRig;
using Element = QVPlexaElement;

/// Element slot 1 (group 2) as an Effect element of the engine's own
/// effects.
class EffectElement
{
public:
    EffectElement() { set(Element::ElementType, 0.5f / 15.9f); }

    void set(int index, float value)
    {
        rig.engine->setParameter(2, index, value);
        rig.drain();
    }
    void selectEffect(int code) { set(Element::KindData, (float(code) + 0.5f) / 128.9f); }
    Element& element() { return rig.engine->element(1); }
    std::string text(int index)
    {
        char out[64];
        rig.engine->getParameterText(2, index, out, sizeof out);
        return out;
    }
    std::string name(int index)
    {
        char out[64];
        element().parameterName(index, out, sizeof out);
        return out;
    }

    EngineRig rig;
};

TEST(PlexaEffectElementTest, AnEffectElementPlaysAnEchoAndTradesItForAReverb)
{
    EffectElement e;
    // All wet, Delay 0.5, Feedback 0.5, Balance in the middle, no damping.
    const float values[6] = {1.0f, 0.0f, 0.5f, 0.5f, 0.5f, 1.0f};
    for (int i = 0; i < 6; ++i)
        e.set(Element::FirstEffectParameter + i, values[i]);
    e.selectEffect(10);
    auto* delay = dynamic_cast<FX_Delay*>(e.element().effect());
    ASSERT_NE(delay, nullptr);
    EXPECT_TRUE(delay->isPrepared());
    EXPECT_EQ(delay->sampleRate(), 44100.0f);
    EXPECT_EQ(delay->getParam(0), 1.0f) << "built with the element's values";
    EXPECT_EQ(e.text(Element::KindData), "Delay");
    EXPECT_EQ(e.name(Element::FirstEffectParameter + 2), "Delay");
    EXPECT_EQ(e.text(Element::FirstEffectParameter + 2), "0.379 s");

    // The element runs it on the mix in place, as the engine closes its
    // slot: a click comes back 16697 frames later.
    plexafxtest::Frames mix = plexafxtest::click(17000);
    for (int done = 0; done < 17000; done += 1000) {
        uint8_t silent = 0;
        e.element().processEffect(mix.data() + 2 * done, std::min(1000, 17000 - done), 0.0, silent);
    }
    EXPECT_EQ(plexafxtest::firstAbove(plexafxtest::channel(mix, 0), 1e-3f, 1), 16697);

    // Synced, it follows the engine's tempo: a beat at 120 BPM, then at 60.
    e.set(Element::FirstEffectParameter + 1, 1.0f);
    EXPECT_EQ(delay->leftTap(), 22050);
    e.rig.engine->setTransport(60.0, 1.0 / 44100.0, 4.0, 0.0, 0.0, 0);
    EXPECT_EQ(delay->leftTap(), 44100);

    // Another code: a reverb in its place; the delay lives on in the
    // content's dispose queue until its turn comes.
    e.selectEffect(0);
    auto* reverb = dynamic_cast<FX_Reverb*>(e.element().effect());
    ASSERT_NE(reverb, nullptr);
    EXPECT_EQ(e.text(Element::KindData), "Reverb");
    EXPECT_EQ(e.text(Element::FirstEffectParameter + 4), "50 %") << "High EQ from the element's value";
    e.rig.engine->idle();
    EXPECT_EQ(e.rig.content.pendingDisposals(), 1);
    for (int i = 0; i < 5; ++i)
        e.rig.content.service();
    EXPECT_EQ(e.rig.content.pendingDisposals(), 0);

    // A new rate prepares it again in place.
    e.rig.engine->setSampleRate(48000.0f, 1024);
    EXPECT_EQ(e.element().effect(), reverb);
    EXPECT_EQ(reverb->sampleRate(), 48000.0f);
    EXPECT_EQ(reverb->lineLength(0), int(0.15331 * 48000.0));
}

TEST(PlexaEffectElementTest, TextsAreWorkedOutAtTheEnginesRate)
{
    // The Shelf EQ's treble text is its gain at 10 kHz, which depends on
    // the rate: the element shows it at the engine's.
    EffectElement e;
    e.rig.engine->setSampleRate(48000.0f, 1024);
    e.set(Element::FirstEffectParameter + 3, 1.0f);
    e.selectEffect(80);
    plexafxtest::EffectRig at48(80, 48000.0f, {{3, 1.0f}});
    plexafxtest::EffectRig at44(80, 44100.0f, {{3, 1.0f}});
    ASSERT_NE(at48.text(3), at44.text(3));
    EXPECT_EQ(e.text(Element::FirstEffectParameter + 3), at48.text(3));
}

TEST(PlexaEffectElementTest, AKnobRoutedToAnEffectParameterHoldsWhenTheEffectArrives)
{
    // Knob input 1 at 0.75 drives the mix (its own value 0) with depth +1,
    // set before the element has an effect: as a session's knob value
    // reaches the engine before the patch's effects are built. The effect,
    // when it comes, runs at the routed mix, and follows the knob after.
    EffectElement e;
    e.set(Element::FirstEffectParameter, 0.0f);
    e.set(Element::KnobMode1, 0.0f);
    e.set(Element::KnobInput1, 0.75f);
    e.set(Element::KnobDepth1, 1.0f);
    e.set(Element::KnobDest1, (float(Element::FirstEffectParameter - Element::NoTarget) + 0.5f) / 235.9f);
    e.selectEffect(10);
    ASSERT_NE(e.element().effect(), nullptr);
    EXPECT_FLOAT_EQ(e.element().effect()->getParam(0), 0.75f);
    e.set(Element::KnobInput1, 0.25f);
    EXPECT_FLOAT_EQ(e.element().effect()->getParam(0), 0.25f);
}

} // namespace plexaeffectelementtest
