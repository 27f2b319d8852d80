/*
 * Checks the stream description that carries sample rate, tempo, position and channel counts.
 * Sample rate and tempo feed two derived values, beats per sample and samples per beat, and the
 * position moves by the first of them. The tests go from the defaults through changes of rate and
 * tempo to the zero cases, each on a fresh object, so no state passes between them.
 */
#include "K7Engine/qvStreamInfo.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(StreamInfo, StartsAt44100HzAnd120Bpm)
{
    qvStreamInfo info;
    EXPECT_EQ(info.getSampleRate(), 44100.0f);
    EXPECT_EQ(info.getBlockSize(), 1024);
    EXPECT_EQ(info.getInputChannels(), 2);
    EXPECT_EQ(info.getOutputChannels(), 2);
    EXPECT_EQ(info.getPosition(), 0.0);
    EXPECT_EQ(info.getBarOrigin(), 0.0);
    EXPECT_EQ(info.getBeatsPerBar(), 4.0);
    EXPECT_EQ(info.getTempo(), 120.0);
    // Tempo / (rate * 60) is beats per sample; its inverse is 44100 * 60 / 120 = 22050 samples per
    // beat.
    EXPECT_DOUBLE_EQ(info.getBeatsPerSample(), 120.0 / (44100.0 * 60.0));
    EXPECT_DOUBLE_EQ(info.getSamplesPerBeat(), 22050.0);
    EXPECT_FALSE(info.isPlaying());
    EXPECT_FALSE(info.getAuxiliaryFlag());
    EXPECT_EQ(info.getAuxiliaryBuffer1(), nullptr);
    EXPECT_EQ(info.getAuxiliaryBuffer2(), nullptr);
    EXPECT_EQ(info.signatureNumerator(), 0.0);
    EXPECT_EQ(info.signatureDenominator(), 0.0);
}

TEST(StreamInfo, IsComponentOne)
{
    qvStreamInfo info;
    EXPECT_EQ(info.identifier(), 1u);
    EXPECT_EQ(info.queryInterface(1u), &info);
    EXPECT_EQ(info.queryInterface(2u), nullptr);
    EXPECT_TRUE(info.isOutermost());
    qel::CInterfaceComponent outer(7);
    info.setOuter(&outer);
    EXPECT_FALSE(info.isOutermost());
    // An object that is its own outer counts as outermost again.
    info.setOuter(&info);
    EXPECT_TRUE(info.isOutermost());
}

TEST(StreamInfo, RateAndTempoDriveTheDerivedValues)
{
    qvStreamInfo info;
    info.setSampleRate(48000.0f);
    EXPECT_NEAR(info.getBeatsPerSample(), 120.0 / 2880000.0, 1e-12 * 120.0 / 2880000.0);
    EXPECT_NEAR(info.getSamplesPerBeat(), 24000.0, 24000.0 * 1e-12);
    // The result tells whether the tempo changed, and 120 is already set. At 90 a beat lasts 48000
    // * 60 / 90 = 32000 samples.
    EXPECT_FALSE(info.setTempo(120.0));
    EXPECT_TRUE(info.setTempo(90.0));
    EXPECT_NEAR(info.getSamplesPerBeat(), 32000.0, 32000.0 * 1e-12);

    // The raw setters leave the derived values alone.
    info.setTempoValue(60.0);
    EXPECT_EQ(info.getTempo(), 60.0);
    EXPECT_NEAR(info.getSamplesPerBeat(), 32000.0, 32000.0 * 1e-12);
    // Two values that are not inverses of each other show that each is stored as given.
    info.setSamplesPerBeat(1.0);
    info.setBeatsPerSample(2.0);
    EXPECT_EQ(info.samplesPerBeat(), 1.0);
    EXPECT_EQ(info.beatsPerSample(), 2.0);
}

TEST(StreamInfo, AdvanceMovesByFramesTimesBeatsPerSample)
{
    qvStreamInfo info;
    info.advance(1024);
    EXPECT_NEAR(info.getPosition(), 1024.0 * 120.0 / 2646000.0, 1e-15);
    info.setPosition(8.0);
    // 22050 frames are exactly one beat at the defaults, so 8 becomes 9.
    info.advance(22050);
    EXPECT_NEAR(info.position(), 9.0, 1e-12);
}

TEST(StreamInfo, ZeroRateOrTempoKeepsDerivedValuesFinite)
{
    qvStreamInfo info;
    info.setSampleRate(0.0f);
    EXPECT_TRUE(std::isfinite(info.getSamplesPerBeat()));
    // A zero rate would divide by zero, so the last usable value stays.
    EXPECT_DOUBLE_EQ(info.getSamplesPerBeat(), 22050.0);
    info.setSampleRate(44100.0f);
    EXPECT_TRUE(info.setTempo(0.0));
    EXPECT_TRUE(std::isfinite(info.getSamplesPerBeat()));
    EXPECT_TRUE(std::isfinite(info.getBeatsPerSample()));
}

TEST(StreamInfo, OtherNamesReachTheSameFields)
{
    // Values are set under one name and read under both. Inputs and outputs differ, as do bar
    // length and origin, so swapped fields would show.
    qvStreamInfo info;
    info.setNumInputs(4);
    info.setNumOutputs(6);
    info.setBarLength(3.0);
    info.setBeatOrigin(12.0);
    info.setSignatureNumerator(6.0);
    info.setSignatureDenominator(8.0);
    EXPECT_EQ(info.getInputChannels(), 4);
    EXPECT_EQ(info.getOutputChannels(), 6);
    EXPECT_EQ(info.numInputs(), 4);
    EXPECT_EQ(info.numOutputs(), 6);
    EXPECT_EQ(info.getBeatsPerBar(), 3.0);
    EXPECT_EQ(info.getBarOrigin(), 12.0);
    EXPECT_EQ(info.barLength(), 3.0);
    EXPECT_EQ(info.beatOrigin(), 12.0);
    EXPECT_EQ(info.signatureNumerator(), 6.0);
    EXPECT_EQ(info.signatureDenominator(), 8.0);
    info.setBlockSize(256);
    EXPECT_EQ(info.blockSize(), 256);
    EXPECT_EQ(info.sampleRate(), 44100.0f);
    EXPECT_EQ(info.tempo(), 120.0);
}

} // namespace
