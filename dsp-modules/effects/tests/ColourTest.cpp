// The colouring effects: drive curves, filter responses measured with
// rendered sines, the anti-aliased decimator against the plain one, the
// rhythmic gain effects against the song grid, and the parametric EQs'
// cross-fades and response curve.
#include "EffectSignals.h"

#include "K7DspTest/SineMeter.h"
#include "K7Engine/K7Patch.h"
#include "K7Engine/ParameterDescriptor.h"
#include "K7Engine/qvParameterType.h"
#include "colour/AmpSimulator.h"
#include "colour/Decimator.h"
#include "colour/Distortion.h"
#include "colour/EqSection.h"
#include "colour/ParametricEQ.h"
#include "colour/Pumper.h"
#include "colour/TranceGate.h"
#include "colour/TubeDrive.h"
#include "colour/VintageFilter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace colourtest {

using effecttest::EffectRig;
using effecttest::sineBoth;
using effecttest::Stereo;
using k7dsptest::decibels;
using k7dsptest::sineAmplitude;

// The normalised value whose text reads `text` (a value in display units).
void setByText(qvDSP& m, int index, const char* text)
{
    const ParameterDescriptor* d = m.getParameterDescriptor(index);
    // A failed ASSERT leaves this helper only: the calling test goes on with the parameter
    // unchanged.
    ASSERT_NE(d, nullptr);
    // The type comes from this instance's descriptor at the moment of the call, so a range or name
    // list that the module has swapped since is the one that parses the text.
    m.setParameter(index, d->type->parse(text, 0.0f));
}

// The gain in dB at `hz`, from the settled second half of a rendered sine.
double gainDb(EffectRig& rig, double hz, double amplitude = 0.25, int frames = 32768)
{
    const float rate = rig.info().sampleRate();
    Stereo s = sineBoth(frames, hz / rate, amplitude);
    rig.render(s, 512);
    // The first half is left out of the measurement so that filter transients and parameter glides
    // do not count: of the default 32768 frames, the last 16384 are measured.
    const int settle = frames / 2;
    // Dividing by the input amplitude makes 0 dB mean unity gain: 0.25 in and 0.5 out reads about
    // +6 dB.
    return decibels(sineAmplitude(s.left.data() + settle, frames - settle, hz / rate) / amplitude);
}

// -- Drive curves ----------------------------------------------------------

TEST(TubeDrive, SoftClipCurveAsATableOfLevels)
{
    struct Row
    {
        float in;
        float out;
    };
    // The expected curve is x + (0.002914 x^2 - 0.1025) x^3, an odd function, written out with the
    // powers as numbers: for 0.5 the 0.25 is the square and the 0.125 the cube. At 2 it gives
    // about 1.2732 with a slope near zero, so limiting the input there joins the flat part without
    // a corner; 7 and -7 must give plus and minus that value.
    const Row rows[] = {
        {0.0f, 0.0f},
        {0.5f, 0.5f + (0.002914f * 0.25f - 0.1025f) * 0.125f},
        {1.0f, 1.0f + 0.002914f - 0.1025f},
        {2.0f, 2.0f + (0.002914f * 4.0f - 0.1025f) * 8.0f},
        {7.0f, 2.0f + (0.002914f * 4.0f - 0.1025f) * 8.0f}, // limited to 2 first
        {-7.0f, -(2.0f + (0.002914f * 4.0f - 0.1025f) * 8.0f)},
        {-0.22f, TubeDrive::RestLevel}, // a silent input's stage output
    };
    for (const Row& r : rows)
        EXPECT_NEAR(TubeDrive::saturate(r.in), r.out, 2e-6f) << r.in;
}

TEST(Distortion, GainsAndHighCutFollowTheirWorkedValues)
{
    EffectRig rig("Distortion");
    auto& d = dynamic_cast<Distortion&>(rig.module());
    d.setParameter(Distortion::Headroom, 1.0f); // 0 dB FS
    d.setParameter(Distortion::Drive, 0.0f);
    d.setParameter(Distortion::Output, 0.6f);
    EXPECT_NEAR(d.preGainTarget(), 1.0f, 1e-6f);
    // The output gain follows the square of the parameter with a small floor: 0.6 gives 2 x 0.36 +
    // 0.00001 = 0.72001, and the floor keeps the target above zero at 0.
    EXPECT_NEAR(d.postGainTarget(), 2.0f * 0.36f + 0.00001f, 1e-6f);
    d.setParameter(Distortion::HighCut, 1.0f);
    EXPECT_FLOAT_EQ(d.highCutTarget(), 1.5f);
    d.setParameter(Distortion::HighCut, 0.75f);
    // Below the top, the target is the shaped ratio of cut-off to sample rate: 0.75 lies at 1000 x
    // 20^0.75, about 9457 Hz, which is 0.197 of 48 kHz. The full setting is checked separately
    // above, against the fixed value 1.5.
    const float plain = k7ShapeParameter(1000.0f * std::pow(20.0f, 0.75f) / 48000.0f);
    EXPECT_NEAR(d.highCutTarget(), plain, 1e-5f);
}

// Input level against output level of a 200 Hz sine: linear while the
// shaped signal stays under the clip threshold, then held near it.
TEST(Distortion, OutputLevelRisesLinearlyThenSaturates)
{
    const double inputs[] = {0.001, 0.004, 0.016, 0.064, 0.25, 1.0};
    std::vector<double> outputs;
    for (double a : inputs) {
        EffectRig rig("Distortion");
        // gainDb gives a ratio in dB, so it is turned back into a linear gain and multiplied by
        // the input amplitude to get the output level. Each level has its own rig, so no filter or
        // ramp state carries over from the level before.
        outputs.push_back(std::pow(10.0, gainDb(rig, 200.0, a) / 20.0) * a);
    }
    // Quiet levels: four times the input gives four times the output.
    EXPECT_NEAR(outputs[1] / outputs[0], 4.0, 0.2);
    EXPECT_NEAR(outputs[2] / outputs[1], 4.0, 0.2);
    // Loud levels: the clip holds the output, so a thousand times the
    // input gives far less than a thousand times the output.
    for (std::size_t i = 1; i < outputs.size(); ++i)
        EXPECT_GE(outputs[i], outputs[i - 1] * 0.99) << inputs[i];
    EXPECT_LT(outputs[5] / outputs[0], 100.0);
    // The last step is four times the input, 0.25 to 1.0, and may raise the output by less than
    // half.
    EXPECT_LT(outputs[5] / outputs[4], 1.5);
}

TEST(Distortion, MixAtZeroPassesTheInputExactly)
{
    EffectRig rig("Distortion");
    rig.module().setParameter(Distortion::Mix, 0.0f);
    // The comparison below is exact from the first sample, so the mix has to be at zero before
    // rendering starts; setting the stream info prepares the module again with the new value.
    rig.module().setStreamInfo(&rig.info());
    // render writes its output over the signal it is given, so the untouched input is kept in a
    // copy of its own.
    const Stereo input = effecttest::noise(4096, 0.8f, 5);
    Stereo s = input;
    rig.render(s, 256);
    EXPECT_EQ(s.left, input.left);
    EXPECT_EQ(s.right, input.right);
}

// -- AmpSimulator ------------------------------------------------------------

TEST(AmpSimulator, EachCabinetLoadsItsRow)
{
    EffectRig rig("AmpSimulator");
    qvDSP& m = rig.module();
    const ParameterDescriptor* cab = m.getParameterDescriptor(AmpSimulator::CabModel);
    // Each pass has to select a model other than the current one, because choosing the same model
    // again keeps the values as they are and would load nothing.
    for (int model = AmpSimulator::CabinetCount - 1; model >= 0; --model) {
        // Models count from 0 but the type's steps count from stepOffset, so the offset is added
        // before the step becomes a normalised value.
        m.setParameter(AmpSimulator::CabModel, cab->type->fromStep(cab->type->stepOffset() + model));
        const float* row = AmpSimulator::cabinet(model);
        // A cabinet row maps onto consecutive parameters starting at LowF, so the order of the
        // enum and the order of the values in a row must stay the same.
        for (int i = 0; i < AmpSimulator::CabinetValues; ++i)
            EXPECT_FLOAT_EQ(m.getParameter(AmpSimulator::LowF + i), row[i]) << model << " " << i;
    }
    // A fresh amplifier plays its default cabinet's values.
    EffectRig fresh("AmpSimulator");
    for (int i = 0; i < AmpSimulator::CabinetValues; ++i)
        EXPECT_FLOAT_EQ(fresh.module().getParameter(AmpSimulator::LowF + i), AmpSimulator::cabinet(1)[i]);
}

TEST(AmpSimulator, EditedCabinetValuesSurvivePrepareAndTheSameModel)
{
    EffectRig rig("AmpSimulator");
    qvDSP& m = rig.module();
    const ParameterDescriptor* cab = m.getParameterDescriptor(AmpSimulator::CabModel);
    const float fourByTwelve = cab->type->fromStep(cab->type->stepOffset() + 7);
    // As a patch applies its values: the model, then the edited cabinet.
    m.setParameter(AmpSimulator::CabModel, fourByTwelve);
    // These two edits must come after the model: a change of model loads its whole row and would
    // overwrite them.
    m.setParameter(AmpSimulator::MidG, 0.9f);
    m.setParameter(AmpSimulator::Comb1, 0.2f);
    m.setStreamInfo(&rig.info()); // prepare re-applies every value
    EXPECT_FLOAT_EQ(m.getParameter(AmpSimulator::MidG), 0.9f);
    EXPECT_FLOAT_EQ(m.getParameter(AmpSimulator::Comb1), 0.2f);
    // The model is already selected, so this must not load the row again; otherwise a patch or
    // host that repeats the value would wipe the user's edits.
    m.setParameter(AmpSimulator::CabModel, fourByTwelve);
    EXPECT_FLOAT_EQ(m.getParameter(AmpSimulator::MidG), 0.9f);
    // Another model does load its row.
    m.setParameter(AmpSimulator::CabModel, cab->type->fromStep(cab->type->stepOffset() + 2));
    const float* row = AmpSimulator::cabinet(2);
    EXPECT_FLOAT_EQ(m.getParameter(AmpSimulator::MidG), row[AmpSimulator::MidG - AmpSimulator::LowF]);
}

TEST(AmpSimulator, CombDelaysNeverFallBelowOneSample)
{
    EffectRig rig("AmpSimulator");
    auto& amp = dynamic_cast<AmpSimulator&>(rig.module());
    // With Comb1 at its top both delays shrink to the floor of one sample. At 0 the first is 480
    // samples, and the second, with Comb2 at 0.5, is half of that.
    amp.setParameter(AmpSimulator::Comb1, 1.0f);
    EXPECT_EQ(amp.combDelay(0), 1);
    EXPECT_EQ(amp.combDelay(1), 1);
    amp.setParameter(AmpSimulator::Comb1, 0.0f);
    amp.setParameter(AmpSimulator::Comb2, 0.5f);
    EXPECT_EQ(amp.combDelay(0), 480); // 0.01 s at 48 kHz
    EXPECT_EQ(amp.combDelay(1), 240);
    // This code is a command without data: a null pointer and length 0 are accepted, and the
    // feedback gain must be exactly zero afterwards.
    EXPECT_TRUE(amp.setData(int(qvFourCC("K7zz")), nullptr, 0));
    EXPECT_EQ(amp.feedbackGain(), 0.0f);
}

// At the lowest drive the power stage is not limited and the compensation
// lifts it 256 times: a loud input, with the top boost up and the last
// cabinet, must not fold the stage's curve back into a runaway (it reached
// +44 dBFS). A loud input still plays louder than a quiet one.
TEST(AmpSimulator, AtTheLowestDriveALoudInputStaysWithinTheStagesPeak)
{
    // Returns the highest absolute sample of either channel. Every call builds a new amplifier, so
    // the quiet run cannot pick up state left by the loud one.
    auto peakOut = [](float amplitude) {
        EffectRig rig("AmpSimulator");
        qvDSP& m = rig.module();
        m.setParameter(AmpSimulator::Drive, 0.005f);
        m.setParameter(AmpSimulator::TopBoost, 1.0f);
        m.setParameter(AmpSimulator::CabModel, 1.0f);
        m.setStreamInfo(&rig.info());
        Stereo s = effecttest::noise(9600, amplitude, 3);
        rig.render(s, 256);
        float peak = 0.0f;
        for (std::size_t i = 0; i < s.left.size(); ++i)
            peak = std::max({peak, std::fabs(s.left[i]), std::fabs(s.right[i])});
        return peak;
    };
    const float loud = peakOut(4.0f);
    // 16 is about +24 dBFS for an input of amplitude 4, about +12 dBFS: room for the boosted
    // stage's normal peaks, yet far below the runaway of +44 dBFS, which is a factor of about 158.
    EXPECT_LT(loud, 16.0f) << "the power stage ran away";
    const float quiet = peakOut(0.001f);
    EXPECT_GT(quiet, 0.0f);
    // The loud input is 4000 times the quiet one. Asking for more than 100 times the peak allows
    // strong compression but catches an output that no longer follows the input.
    EXPECT_GT(loud, 100.0f * quiet) << "a loud input still plays louder";
}

// -- Filters -----------------------------------------------------------------

// LP24 at 1 kHz: flat an octave and more below, 24 dB per octave above,
// and with high resonance a peak near the cut-off.
TEST(VintageFilter, LowPassCutOffAndResonancePeakMeasuredWithSines)
{
    // Builds a new filter for each measurement, so every sine meets a filter without memory of the
    // one before. The second preparation comes last, once all three values are set.
    auto make = [](float resonance) {
        auto rig = std::make_unique<EffectRig>("VintageFilter");
        qvDSP& m = rig->module();
        setByText(m, VintageFilter::Cutoff, "1000");
        m.setParameter(VintageFilter::Resonance, resonance);
        m.setParameter(VintageFilter::Fat, 0.0f);
        m.setStreamInfo(&rig->info());
        return rig;
    };
    auto plain = make(0.0f);
    EXPECT_NEAR(gainDb(*plain, 150.0), 0.0, 2.5);
    auto stop = make(0.0f);
    const double at4k = gainDb(*stop, 4000.0);
    auto at8kRig = make(0.0f);
    const double at8k = gainDb(*at8kRig, 8000.0);
    EXPECT_LT(at4k, -20.0);
    // 4 kHz and 8 kHz are one octave apart and both well above the cut-off, so the difference of
    // their gains is the slope itself, whatever the pass-band gain is.
    EXPECT_NEAR(at4k - at8k, 24.0, 4.0) << "four poles: 24 dB per octave";

    double best = -100.0;
    double bestHz = 0.0;
    // The factor is the eighth root of two, so sixteen steps cover the two octaves from 500 to
    // 2000 Hz, and a peak lies at most a sixteenth of an octave from a measured point.
    for (double hz = 500.0; hz <= 2000.0; hz *= 1.0905) { // eighth octaves
        auto r = make(0.85f);
        const double g = gainDb(*r, hz, 0.05);
        if (g > best) {
            best = g;
            bestHz = hz;
        }
    }
    EXPECT_GT(best, 6.0) << "a resonance peak";
    // The peak need not sit on the nominal cut-off: anything from about 667 to 1500 Hz passes.
    EXPECT_GT(bestHz, 1000.0 / 1.5);
    EXPECT_LT(bestHz, 1000.0 * 1.5);
}

TEST(VintageFilter, ModeChangeMorphsThroughTheModesBetween)
{
    EffectRig rig("VintageFilter");
    auto& f = dynamic_cast<VintageFilter&>(rig.module());
    f.setParameter(VintageFilter::Mode, 1.0f); // LP24 to HP
    // Read after the parameter was set but before any block, so the first entry also shows that
    // the mode does not jump at once: the sequence must begin with LP24.
    std::vector<int> seen = {f.currentMode()};
    Stereo s = sineBoth(256, 440.0 / 48000.0f, 0.2);
    for (int b = 0; b < 200; ++b) {
        Stereo block = s;
        // process overwrites the block, so each pass works on a new copy of the same 256 samples.
        // 200 of them are 51200 samples, a little over a second at 48 kHz.
        rig.process(block, 0, 256, 0);
        // The mode is sampled once per block, so a mode entered and left within one block would be
        // missing from the list; each one has to last across a block boundary.
        if (f.currentMode() != seen.back())
            seen.push_back(f.currentMode());
    }
    EXPECT_EQ(seen, (std::vector<int>{VintageFilter::LP24, VintageFilter::LP18, VintageFilter::LP12,
                                      VintageFilter::BP, VintageFilter::HP}));
    EXPECT_EQ(f.morphPosition(), 0.0f);
}

// -- Lo-fi -------------------------------------------------------------------

// A 12 kHz sine held at 8.5 kHz folds to 3.5 kHz (12 - 8.5), held at
// 7 kHz to 2 kHz (14 - 12); the hold instants, a fractional number of
// samples apart, also spread the fold over the whole band when they fall
// on whole samples. The anti-aliased mode filters the input to the hold
// rate first and places each step at its exact instant as a band-limited
// step: measured against each mode's own gain at 1 kHz, the fold and the
// spread noise are far weaker.
double decimatorLevel(bool antiAlias, double holdRate, double inputHz, double measureHz)
{
    // Feeds a sine at inputHz and returns the level found at measureHz relative to the input's
    // amplitude. With equal frequencies that is the gain; with different ones it is how much
    // energy has moved to the other frequency.
    EffectRig rig("Decimator");
    qvDSP& m = rig.module();
    char text[32];
    std::snprintf(text, sizeof text, "%.0f", holdRate);
    setByText(m, Decimator::SampleRate, text);
    m.setParameter(Decimator::AntiAlias, antiAlias ? 1.0f : 0.0f);
    m.setStreamInfo(&rig.info());
    const int frames = 32768;
    Stereo s = sineBoth(frames, inputHz / 48000.0f, 0.5);
    rig.render(s, 512);
    return decibels(sineAmplitude(s.left.data() + frames / 2, frames / 2, measureHz / 48000.0) / 0.5);
}

TEST(Decimator, AntiAliasedModeAliasesLessThanThePlainMode)
{
    struct Row
    {
        double holdRate;
        double folded;
    };
    for (const Row& r : {Row{8500.0, 3500.0}, Row{7000.0, 2000.0}}) {
        // Index 0 is the plain mode and index 1 the anti-aliased one.
        double fold[2], spread[2];
        for (int aa = 0; aa < 2; ++aa) {
            // The mode's own gain at 1 kHz is subtracted from both readings, so a mode that is
            // merely quieter overall does not pass as one that aliases less.
            const double passband = decimatorLevel(aa != 0, r.holdRate, 1000.0, 1000.0);
            fold[aa] = decimatorLevel(aa != 0, r.holdRate, 12000.0, r.folded) - passband;
            // 500 Hz is neither the input nor its fold in either row, so what is found there comes
            // from the spread of the fold and not from the fold itself.
            spread[aa] = decimatorLevel(aa != 0, r.holdRate, 12000.0, 500.0) - passband;
        }
        EXPECT_GT(fold[0], -12.0) << r.holdRate << ": the plain hold folds strongly";
        EXPECT_LT(fold[1], fold[0] - 10.0) << r.holdRate;
        EXPECT_LT(spread[1], spread[0] - 10.0) << r.holdRate;
    }
}

TEST(Decimator, LowestBitDepthQuantisesInQuarters)
{
    EffectRig rig("Decimator");
    auto& d = dynamic_cast<Decimator&>(rig.module());
    d.setParameter(Decimator::BitDepth, 0.0f);
    rig.module().setStreamInfo(&rig.info());
    // A step of 0.25 divides the range from -1 to 1 into eight intervals.
    EXPECT_FLOAT_EQ(d.quantiserStep(), 0.25f);
}

// -- Rhythmic gain -----------------------------------------------------------

// The samples at which the gain starts to fall: the triggers.
std::vector<int> pumperTriggers(float shiftMs)
{
    EffectRig rig("Pumper", 44100.0f, 512);
    rig.info().setTempo(120.0);
    qvDSP& m = rig.module();
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", double(shiftMs));
    setByText(m, Pumper::Shift, text);
    m.setStreamInfo(&rig.info());
    // Two seconds and 2000 samples, 90200 in all, so the grid points at 22050, 44100, 66150 and
    // 88200 lie inside the render with room after the last for its fall to show.
    const int frames = 44100 * 2 + 2000;
    Stereo s(frames);
    // With a constant input of 1 the output is the gain curve itself, so a drop between two
    // samples is a drop in gain.
    std::fill(s.left.begin(), s.left.end(), 1.0f);
    std::fill(s.right.begin(), s.right.end(), 1.0f);
    rig.render(s, 512);
    std::vector<int> triggers;
    for (int i = 1; i < frames; ++i) {
        // A fall counts from 0.005 per sample on, and only if the last trigger is more than 1000
        // samples back. A fall lasting several samples is thus recorded once, while real triggers,
        // 22050 samples apart, are all kept.
        if (s.left[std::size_t(i)] < s.left[std::size_t(i - 1)] - 0.005f
            && (triggers.empty() || i - triggers.back() > 1000))
            triggers.push_back(i - 1); // the fall starts after the trigger sample
    }
    return triggers;
}

TEST(Pumper, TriggersOnTheGridOfItsSpeedLaterByItsOffset)
{
    // Speed "1/4" (the default) at 120 BPM and 44.1 kHz: every 22050 samples.
    const std::vector<int> plain = pumperTriggers(0.0f);
    ASSERT_GE(plain.size(), 4u);
    // The entry at index 0 is not compared, but it still counts, so entry k belongs to grid point
    // k: 44100 for k = 2.
    for (std::size_t k = 1; k < plain.size(); ++k)
        EXPECT_EQ(plain[k], int(k) * 22050) << k;
    // +10 ms: every grid trigger 441 samples later.
    const std::vector<int> shifted = pumperTriggers(10.0f);
    ASSERT_GE(shifted.size(), 4u);
    // 10 ms at 44.1 kHz are 441 samples. The shifted first trigger lies well inside the render, so
    // here the comparison starts at index 0.
    for (std::size_t k = 0; k < shifted.size(); ++k)
        EXPECT_EQ(shifted[k], int(k) * 22050 + 441) << k;
}

TEST(Pumper, ManualTriggerWithoutAutoTriggersOnce)
{
    EffectRig rig("Pumper", 44100.0f, 512);
    qvDSP& m = rig.module();
    m.setParameter(Pumper::AutoOn, 0.0f);
    m.setParameter(Pumper::Depth, 1.0f);
    m.setStreamInfo(&rig.info());
    Stereo s(8192);
    std::fill(s.left.begin(), s.left.end(), 1.0f);
    rig.render(s, 512);
    EXPECT_FLOAT_EQ(s.left.back(), 1.0f) << "no trigger without auto or a press";
    // Set between two renders without another preparation: the press has to work on a running
    // module.
    m.setParameter(Pumper::Trigger, 1.0f);
    Stereo t(8192);
    std::fill(t.left.begin(), t.left.end(), 1.0f);
    rig.render(t, 512);
    // The gain may recover before the render ends, so the lowest sample is checked and not the
    // last one; 0.02 is about -34 dB.
    EXPECT_LT(*std::min_element(t.left.begin(), t.left.end()), 0.02f) << "depth 1 silences";
}

// Step starts, read block by block (one-sample blocks) from the step index.
std::vector<int> gateStepStarts(TranceGate& gate, EffectRig& rig, int frames)
{
    std::vector<int> starts;
    // No step has the index -1, so the step playing at sample 0 is recorded as a start too.
    int last = -1;
    Stereo one(1);
    int length = 0;
    for (int i = 0; i < frames; ++i) {
        one.left[0] = one.right[0] = 0.5f;
        rig.process(one, 0, 1, 0);
        // getData hands out a pointer to the module's own value. It is read after each one-sample
        // block, so i is the sample at which the new step became visible, exact to the sample.
        const int step = *static_cast<const int*>(gate.getData(TranceGate::CurrentStep, length));
        if (step != last) {
            starts.push_back(i);
            last = step;
        }
    }
    return starts;
}

TEST(TranceGate, StepsStartOnTheSongGridAndSwingLengthensEvenSteps)
{
    // 120 BPM at 48 kHz, "1/16 note": a step every 6000 samples.
    EffectRig rig("TranceGate", 48000.0f, 512);
    auto& gate = dynamic_cast<TranceGate&>(rig.module());
    setByText(gate, TranceGate::Rate, "1/16 note");
    gate.setStreamInfo(&rig.info());
    const std::vector<int> starts = gateStepStarts(gate, rig, 48000);
    ASSERT_GE(starts.size(), 8u);
    for (std::size_t k = 0; k < starts.size(); ++k)
        EXPECT_NEAR(starts[k], int(k) * 6000, 1) << k;

    EffectRig swung("TranceGate", 48000.0f, 512);
    auto& swingGate = dynamic_cast<TranceGate&>(swung.module());
    setByText(swingGate, TranceGate::Rate, "1/16 note");
    // Full swing makes the step rate of an even step slower by a sixth: 6000 becomes 7200 samples.
    // The second step must then be shorter than 6000, so the third start comes before 13200, well
    // within the 24000 samples rendered.
    swingGate.setParameter(TranceGate::Swing, 1.0f); // 66.7 %: 1/6
    swingGate.setStreamInfo(&swung.info());
    const std::vector<int> s = gateStepStarts(swingGate, swung, 24000);
    ASSERT_GE(s.size(), 3u);
    EXPECT_NEAR(s[1] - s[0], 7200, 1) << "an even step: 6000 / (1 - 1/6)";
    EXPECT_LT(s[2] - s[1], 6000) << "the odd step after it is shorter";
}

// A parent that answers the groove request.
class GrooveParent : public qvDSP_Parent
{
public:
    // Answers only the groove code; any other request gets null and length 0. The pointer is to
    // all sixteen floats whatever the reported length, so a test can vary the size alone.
    const void* getData(int id, int& length) override
    {
        if (uint32_t(id) != qvFourCC("grve")) {
            length = 0;
            return nullptr;
        }
        length = bytes;
        return offsets;
    }
    float offsets[16] = {};
    // Sixteen floats of four bytes: the one size the gate is expected to accept.
    int bytes = 64;
};

TEST(TranceGate, GrooveOfSixteenOffsetsIsTakenAndAShorterOneRefused)
{
    GrooveParent parent;
    for (int i = 0; i < 16; ++i)
        parent.offsets[i] = 0.01f * float(i);
    qvStreamInfo info;
    info.setSampleRate(48000.0f);
    info.setBlockSize(256);
    // Built directly instead of through a rig, because the gate needs this parent to ask.
    TranceGate gate(&parent, &info);
    float* channels[2];
    Stereo s(256);
    channels[0] = s.left.data();
    channels[1] = s.right.data();
    unsigned flags = 0;

    parent.bytes = 63;
    gate.idle(); // the first idle call asks
    // idle asks the parent for the pattern on the control thread and a processed block applies it,
    // so both calls are needed before the offsets can show anything.
    gate.process(channels, channels, 256, &flags, 0);
    // Entry 5 would read 0.05 had the 63 bytes been taken. Entry 0 is 0 in either case and would
    // prove nothing.
    EXPECT_EQ(gate.groove().offsets()[5], 0.0f) << "a short groove is refused";

    parent.bytes = 64;
    // Ten calls are sure to include the next request, wherever the count of ten stands after the
    // first call.
    for (int i = 0; i < 10; ++i)
        gate.idle(); // then every tenth
    gate.process(channels, channels, 256, &flags, 0);
    EXPECT_FLOAT_EQ(gate.groove().offsets()[5], 0.05f);
}

TEST(TranceGate, StepCountsOutsideOneToThirtyTwoAreRefused)
{
    EffectRig rig("TranceGate");
    qvDSP& m = rig.module();
    int length = 0;
    for (uint8_t bad : {uint8_t(0), uint8_t(33), uint8_t(255)}) {
        EXPECT_FALSE(m.setData(TranceGate::StepCountCode, &bad, 1)) << int(bad);
        // The first byte of a pattern row is its step count, so a full-length row with a bad count
        // must be refused just like the single byte.
        uint8_t row[TranceGate::PatternBytes] = {bad};
        EXPECT_FALSE(m.setData(TranceGate::FirstPatternRow, row, sizeof row)) << int(bad);
    }
    // The refused values left the count at its initial 16.
    EXPECT_EQ(*static_cast<const int*>(m.getData(TranceGate::StepCountCode, length)), 16);
    const uint8_t four = 4;
    EXPECT_TRUE(m.setData(TranceGate::StepCountCode, &four, 1));
    EXPECT_EQ(*static_cast<const int*>(m.getData(TranceGate::StepCountCode, length)), 4);
    // The count of 8 is valid here, so only the extra byte can be the reason for the refusal.
    uint8_t tooLong[TranceGate::PatternBytes + 1] = {8};
    EXPECT_FALSE(m.setData(TranceGate::FirstPatternRow + 1, tooLong, sizeof tooLong));
}

TEST(TranceGate, OnlyEditedPatternsAreStoredAndFactoryPatternsAreNotEdits)
{
    EffectRig rig("TranceGate");
    auto& gate = dynamic_cast<TranceGate&>(rig.module());
    // Starts at -1 so that a call that leaves the length untouched is noticed.
    int length = -1;
    // Two codes reach the same pattern: the FirstPatternRow range answers only for edited
    // patterns, which keeps unedited ones out of a stored patch, while the AnyPattern range always
    // answers.
    EXPECT_EQ(gate.getData(TranceGate::FirstPatternRow + 3, length), nullptr);
    EXPECT_EQ(length, 0);
    EXPECT_NE(gate.getData(TranceGate::AnyPattern + 3, length), nullptr);
    EXPECT_EQ(length, TranceGate::PatternBytes);

    uint8_t row[TranceGate::PatternBytes];
    std::memset(row, TranceGate::Neutral, sizeof row);
    row[0] = 8;
    // After the count in byte 0 each step takes five bytes, with the level as the fourth: 1 + 5 x
    // step + 3, which is byte 4 for the first step.
    row[4] = 0; // step 1's level
    ASSERT_TRUE(gate.setData(TranceGate::FirstPatternRow + 3, row, sizeof row));
    const auto* stored = static_cast<const uint8_t*>(gate.getData(TranceGate::FirstPatternRow + 3, length));
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(std::memcmp(stored, row, sizeof row), 0);
    // A row shorter than 2 bytes restores the fresh pattern.
    ASSERT_TRUE(gate.setData(TranceGate::FirstPatternRow + 3, row, 1));
    EXPECT_EQ(gate.getData(TranceGate::FirstPatternRow + 3, length), nullptr);
    // The restored pattern has its 16 steps back instead of the 8 written above.
    EXPECT_EQ(gate.patternByte(3, 0), 16);

    // Kept only to compare the address later; it is not dereferenced after the factory patterns
    // are loaded.
    const ParameterDescriptor* before = gate.getParameterDescriptor(TranceGate::Pattern);
    // Loads the factory patterns. They replace the pattern names as well, which is why the
    // descriptor obtained afterwards has to be another object.
    ASSERT_TRUE(gate.setData(int(qvFourCC("TRCC")), nullptr, 0));
    for (int k = 0; k < TranceGate::Patterns; ++k)
        EXPECT_FALSE(gate.isModified(k)) << k;
    char text[qvParameterType::TextSize];
    gate.getParameterDescriptor(TranceGate::Pattern)->type->format(text, 1.0f);
    EXPECT_STREQ(text, "Tech 6");
    EXPECT_NE(before, gate.getParameterDescriptor(TranceGate::Pattern));
    // "Offbeats": odd steps silent; "LL/RR Pan": four steps.
    EXPECT_EQ(gate.patternByte(5, 1 + 5 * 1 + 3), 0);
    // Byte 14 is the level of the third step, counted as step 2: an offbeat, so it sounds.
    EXPECT_EQ(gate.patternByte(5, 1 + 5 * 2 + 3), 75);
    EXPECT_EQ(gate.patternByte(8, 0), 4);
    // Byte 15 is the last of the five bytes of the third step.
    EXPECT_EQ(gate.patternByte(8, 1 + 5 * 2 + 4), 150);
}

TEST(TranceGate, FourStepPatternWrapsAfterFourSteps)
{
    EffectRig rig("TranceGate", 48000.0f, 512);
    auto& gate = dynamic_cast<TranceGate&>(rig.module());
    ASSERT_TRUE(gate.setData(int(qvFourCC("TRCC")), nullptr, 0));
    // The name exists only after the factory patterns are loaded, so the order matters: setByText
    // fetches the descriptor anew and parses with the new names.
    setByText(gate, TranceGate::Pattern, "LL/RR Pan");
    setByText(gate, TranceGate::Rate, "1/16 note");
    gate.setStreamInfo(&rig.info());
    std::vector<int> steps;
    Stereo s(6000);
    // Each block of 6000 samples is one step of a sixteenth at 120 BPM and 48 kHz. Nine blocks
    // show two full cycles of four and the start of a third.
    for (int k = 0; k < 9; ++k) {
        rig.process(s, 0, 6000, 0);
        int length = 0;
        steps.push_back(*static_cast<const int*>(gate.getData(TranceGate::CurrentStep, length)));
    }
    EXPECT_EQ(steps, (std::vector<int>{0, 1, 2, 3, 0, 1, 2, 3, 0}));
}

// -- Parametric EQ -----------------------------------------------------------

TEST(ParametricEQ, BellAndLowCutMeasuredWithSines)
{
    EffectRig rig("ParametricEQ");
    qvDSP& m = rig.module();
    setByText(m, ParametricEqCore::LowMidFreq, "1000");
    setByText(m, ParametricEqCore::LowMidGain, "18");
    m.setStreamInfo(&rig.info());
    EXPECT_NEAR(gainDb(rig, 1000.0), 18.0, 0.5);

    EffectRig cut("ParametricEQ");
    qvDSP& c = cut.module();
    setByText(c, ParametricEqCore::LowCutFreq, "1000");
    setByText(c, ParametricEqCore::LowCutType, "24 dB");
    setByText(c, ParametricEqCore::LowCutIn, "In");
    c.setStreamInfo(&cut.info());
    EXPECT_NEAR(gainDb(cut, 1000.0), -3.0, 0.5);
    EffectRig cut2("ParametricEQ");
    setByText(cut2.module(), ParametricEqCore::LowCutFreq, "1000");
    setByText(cut2.module(), ParametricEqCore::LowCutType, "24 dB");
    setByText(cut2.module(), ParametricEqCore::LowCutIn, "In");
    cut2.module().setStreamInfo(&cut2.info());
    // 250 Hz is two octaves below 1 kHz: 2 x 24 = 48 dB. A separate EQ is used so that the earlier
    // sine leaves nothing in the filters.
    EXPECT_NEAR(gainDb(cut2, 250.0), -48.0, 1.5) << "24 dB per octave, two octaves down";
}

TEST(ParametricEQ, AllGainsAtZeroPassTheInputBitForBit)
{
    EffectRig rig("ParametricEQ");
    const Stereo input = effecttest::noise(4096, 0.9f, 8);
    Stereo s = input;
    rig.render(s, 256);
    // Compared for exact equality, so a band that is flat in theory but rounds its samples would
    // fail.
    EXPECT_EQ(s.left, input.left);
    EXPECT_EQ(s.right, input.right);
}

// A +18 dB jump of a bell under a 1 kHz sine glides over its cross-fade:
// the output's second difference never exceeds the boosted sine's own.
TEST(ParametricEQ, BandChangesCrossFadeWithoutAClick)
{
    EffectRig rig("ParametricEQ");
    qvDSP& m = rig.module();
    setByText(m, ParametricEqCore::LowMidFreq, "1000");
    m.setStreamInfo(&rig.info());
    const int frames = 48000;
    const double amplitude = 0.1;
    Stereo s = sineBoth(frames, 1000.0 / 48000.0f, amplitude);
    // Plays a full second at zero gain, so the change meets a running, settled filter. 48000
    // samples hold exactly 1000 periods, so the second sine continues in phase and adds no jump of
    // its own.
    rig.render(s, 4800);
    Stereo t = sineBoth(frames, 1000.0 / 48000.0f, amplitude);
    // There is no preparation after this change, because the glide of a running EQ is what is
    // being measured.
    setByText(m, ParametricEqCore::LowMidGain, "18");
    rig.render(t, 256);
    float worst = 0.0f;
    for (int i = 2; i < frames; ++i) {
        const float d2 = t.left[std::size_t(i)] - 2.0f * t.left[std::size_t(i - 1)] + t.left[std::size_t(i - 2)];
        worst = std::max(worst, std::fabs(d2));
    }
    const double w = k7dsptest::kTwoPi * 1000.0 / 48000.0;
    // The second difference of a sine peaks at about amplitude x w^2. Here w is 0.1309 and the
    // boosted amplitude 0.794, which gives about 0.0136; a click would stand well above it.
    const double boostedSecondDifference = amplitude * std::pow(10.0, 18.0 / 20.0) * w * w;
    EXPECT_LT(worst, 1.1 * boostedSecondDifference);
    EXPECT_NEAR(decibels(sineAmplitude(t.left.data() + frames / 2, frames / 2, 1000.0 / 48000.0) / amplitude),
                18.0, 0.5);
}

TEST(ParametricEQ, ResponseCurveIsComputedOnCopiesAndLeavesTheAudioAlone)
{
    auto setup = [](qvDSP& m) {
        setByText(m, ParametricEqCore::LowMidFreq, "1000");
        setByText(m, ParametricEqCore::LowMidGain, "12");
        setByText(m, ParametricEqCore::HighCutIn, "In");
    };
    EffectRig a("ParametricEQ");
    EffectRig b("ParametricEQ");
    setup(a.module());
    setup(b.module());
    a.module().setStreamInfo(&a.info());
    b.module().setStreamInfo(&b.info());
    Stereo sa = effecttest::noise(8192, 0.5f, 2);
    Stereo sb = sa;
    // Both EQs get the same samples and the same change, but only the second is asked for curves,
    // before each of the 32 blocks. If drawing touched filter state or a running fade, the outputs
    // would differ.
    for (int block = 0; block < 32; ++block) {
        if (block == 4) { // a change, then curves asked for during its fade
            setByText(a.module(), ParametricEqCore::LowMidGain, "-6");
            setByText(b.module(), ParametricEqCore::LowMidGain, "-6");
        }
        int length = 0;
        const auto* curve = static_cast<const float*>(b.module().getData(ParametricEqCore::ResponseCurve, length));
        ASSERT_NE(curve, nullptr);
        a.process(sa, block * 256, 256, 0);
        b.process(sb, block * 256, 256, 0);
    }
    EXPECT_EQ(sa.left, sb.left);

    int length = 0;
    const auto* curve = static_cast<const float*>(b.module().getData(ParametricEqCore::ResponseCurve, length));
    // The curve holds one value fewer than the number of points: 511 floats for 512.
    ASSERT_EQ(length, 511 * int(sizeof(float)));
    // Point i of 512 lies at 20 Hz x (20000 / 20)^(i / 511): 1 kHz near i = 289.
    const int at1k = int(std::lround(511.0 * std::log(1000.0 / 20.0) / std::log(1000.0)));
    // The value is the later setting of -6 dB, not the first one of 12, so the curve follows the
    // change.
    EXPECT_NEAR(curve[at1k], -6.0, 0.3);
    EXPECT_NEAR(curve[0], 0.0, 0.1);
}

TEST(ParametricEQ, ResponsePointsOutsideOneToFiveHundredTwelveAreRefused)
{
    EffectRig rig("ParametricEQ");
    qvDSP& m = rig.module();
    // 0 and 513 are the nearest values outside the range on either side; -1 covers a negative
    // count.
    for (int bad : {0, -1, 513}) {
        EXPECT_FALSE(m.setData(ParametricEqCore::ResponsePoints, &bad, int(sizeof bad))) << bad;
    }
    const int points = 100;
    EXPECT_TRUE(m.setData(ParametricEqCore::ResponsePoints, &points, int(sizeof points)));
    int length = 0;
    m.getData(ParametricEqCore::ResponseCurve, length);
    // 100 points give 99 floats, 396 bytes.
    EXPECT_EQ(length, 99 * int(sizeof(float)));
    EXPECT_EQ(m.getData(ParametricEqCore::TwinCurve, length), nullptr) << "no patch, no twin";
}

TEST(ParametricEQ, ShelfToBellSwapsTheGainAndQRangesOfThisInstance)
{
    EffectRig rig("ParametricEQ");
    EffectRig other("ParametricEQ");
    qvDSP& m = rig.module();
    char text[qvParameterType::TextSize];
    // Formats the normalised value 1, so the text shows the upper end of the parameter's current
    // range.
    auto shown = [&](qvDSP& module, int index) {
        module.getParameterDescriptor(index)->type->formatWithUnit(text, 1.0f);
        return std::string(text);
    };
    EXPECT_EQ(shown(m, ParametricEqCore::LowGain), "+12.0 dB");
    setByText(m, ParametricEqCore::LowType, "Bell");
    const float stored = m.getParameter(ParametricEqCore::LowGain);
    EXPECT_EQ(shown(m, ParametricEqCore::LowGain), "+18.0 dB");
    EXPECT_EQ(shown(m, ParametricEqCore::LowQ), "10.00 ");
    EXPECT_EQ(m.getParameter(ParametricEqCore::LowGain), stored);
    // Fails if the swap were made in a descriptor table shared by all instances.
    EXPECT_EQ(shown(other.module(), ParametricEqCore::LowGain), "+12.0 dB") << "the other instance keeps its own";
}

// In a patch the drawn curve is the patch's own setting of a band, while
// the audio follows the value modulation gives the module.
TEST(ParametricEQ, TwinCurveShowsThePatchSettingsNotTheModulatedOnes)
{
    // The patch creates its part from the type name in the document, so the effect modules have to
    // be registered first.
    k7RegisterEffectModules();
    qvStreamInfo info;
    info.setSampleRate(48000.0f);
    info.setBlockSize(512);
    K7Patch patch(nullptr, &info, nullptr, nullptr, nullptr);
    const std::string doc = "<K7Part Type=\"ParametricEQ\"/>";
    ASSERT_TRUE(patch.insertPart(0, doc.c_str(), int(doc.size()), K7PartAssignments::Keep));
    qvDSP* eq = patch.partModule(0);
    ASSERT_NE(eq, nullptr);
    const qvParameterType* freq = eq->getParameterDescriptor(ParametricEqCore::LowMidFreq)->type;
    const qvParameterType* gain = eq->getParameterDescriptor(ParametricEqCore::LowMidGain)->type;
    // Set through the patch, so these are the patch's own settings; the later call on the module
    // itself bypasses the patch, as modulation does.
    patch.setPartParameterAt(0, ParametricEqCore::LowMidFreq, freq->parse("1000", 0.0f));
    patch.setPartParameterAt(0, ParametricEqCore::LowMidGain, gain->parse("6", 0.0f));
    int length = 0;
    ASSERT_NE(eq->getData(ParametricEqCore::TwinCurve, length), nullptr);
    // Modulation moves the module's own gain to +18 dB.
    eq->setParameter(ParametricEqCore::LowMidGain, gain->parse("18", 0.0f));
    const int at1k = int(std::lround(511.0 * std::log(1000.0 / 20.0) / std::log(1000.0)));
    const auto* own = static_cast<const float*>(eq->getData(ParametricEqCore::ResponseCurve, length));
    ASSERT_EQ(length, 511 * int(sizeof(float)));
    // Checked before the other curve is requested, so the result does not depend on the two curves
    // having separate storage.
    EXPECT_NEAR(own[at1k], 18.0, 0.3);
    const auto* shown = static_cast<const float*>(eq->getData(ParametricEqCore::TwinCurve, length));
    ASSERT_EQ(length, 511 * int(sizeof(float)));
    EXPECT_NEAR(shown[at1k], 6.0, 0.3);
}

// A design that lands while the audio thread takes the previous one (after
// it saw the count, before it copied the target) is not lost: its own count
// starts another fade, which ends on it exactly.
std::atomic<int> eqPauseStage{0};

// Runs on the audio thread from inside process. Stage 1 reports that the thread has arrived, and
// it then waits there until the test sets stage 2.
void eqHoldUntilTheNextDesignLanded(const EqSection*)
{
    eqPauseStage.store(1, std::memory_order_release);
    while (eqPauseStage.load(std::memory_order_acquire) != 2)
        std::this_thread::yield();
}

TEST(EqSection, ADesignLandingWhileTheAudioThreadTakesTheLastIsNotLost)
{
    EqSection section;
    section.reset(48000.0f);
    std::vector<float> left(256, 0.25f), right(256, 0.25f);
    float* buffers[2] = {left.data(), right.data()};
    section.design(0.05f, 1.0f, 6.0f, EqSectionType::Bell, true); // A
    // The stage is cleared before the hook is installed, or a leftover value could let the test go
    // on too early.
    eqPauseStage.store(0);
    EqSection::targetPause.store(&eqHoldUntilTheNextDesignLanded);
    std::thread audio([&] { section.process<2>(buffers, 0, 256); });
    while (eqPauseStage.load(std::memory_order_acquire) != 1)
        std::this_thread::yield();
    // The audio thread is held inside the hook here, so this design lands in exactly the gap
    // between seeing the count and copying the target.
    section.design(0.2f, 0.5f, -9.0f, EqSectionType::Bell, true); // B, in between
    // The hook is shared by all sections, so it is removed before the audio thread is released. A
    // later process call would otherwise set stage 1 again and wait for a 2 that nobody sends.
    EqSection::targetPause.store(nullptr);
    eqPauseStage.store(2, std::memory_order_release);
    // After the join this thread is the only user of the section and may call process itself.
    audio.join();

    // Limited to 64 blocks, 16384 samples, so a fade that never ends fails the test instead of
    // hanging it.
    for (int block = 0; block < 64 && section.isBusy(); ++block)
        section.process<2>(buffers, 0, 256);
    EXPECT_FALSE(section.isBusy());
    const EqCoefficients b = EqSection::coefficients(0.2f, 0.5f, -9.0f, EqSectionType::Bell, true);
    const EqCoefficients now = section.currentCoefficients();
    // Exact equality with freshly computed coefficients: the fade must end on the target itself
    // and not merely come close to it.
    EXPECT_EQ(now.b0, b.b0);
    EXPECT_EQ(now.b1, b.b1);
    EXPECT_EQ(now.b2, b.b2);
    EXPECT_EQ(now.a1, b.a1);
    EXPECT_EQ(now.a2, b.a2);
    EXPECT_TRUE(section.currentEnabled());
}

} // namespace colourtest
