// DSP clips: note records become events at exact frames through the
// instrument's event sequencer; audio clips: the file's frames in place,
// resampling, fades and the short spans.

#include "ClipTestRig.h"

#include "AudioPlayback/StretchableAudioSource.h"
#include "AudioPlayback/SessionAudioFiles.h"
#include "dsp/DSPAudioEventProcessor.h"
#include "dsp/VEXAAudioClip.h"
#include "dsp/VEXADSPClip.h"

#include "TestSupport/TempDir.h"
#include "TestSupport/WorkerFailures.h"
#include "qelFileFormats/wavFileReader.h"
#include "qelUtils/qelMidiMessage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace musicclipcases {

using cliptest::ClipRig;
using cliptest::kBlock;
using cliptest::rampSample;
using playbacktest::RecordingDSP;

ClipEvent note(double start, double end, uint8_t number, uint8_t velocity = 100)
{
    ClipEvent r{};
    r.kind = ClipEvent::Note;
    r.time = start;
    r.endTime = end;
    r.note = number;
    r.velocity = velocity;
    return r;
}

ClipEvent controlChange(double time, uint8_t controller, uint8_t value)
{
    return ClipEvent::makeControlChange(time, controller, value);
}

/// The controller's write: the whole content at once.
void writeNotes(VEXADSPClip& clip, const std::vector<ClipEvent>& records)
{
    DoubleBuffer<ClipEvent>::WriteGuard write(*clip.getEventBuffer());
    write.half() = records;
}

/// A DSP clip playing into a RecordingDSP; each block renders the given
/// clip range, then the instrument's processor renders the block.
struct DSPClipRig : ClipRig
{
    DSPClipRig()
    {
        processor = new DSPAudioEventProcessor(dsp.get(), conductor.get());
        clip->setProcessorNow(processor.get());
        clip->setLength(4.0);
        clip->setLoopedLength(4.0);
    }
    void render(double from, double to)
    {
        block(kBlock, [&](int frames) {
            clip->renderRange(from, to, 0.0);
            float out[2][kBlock];
            float* outputs[2] = {out[0], out[1]};
            unsigned flags = 0;
            processor->process(0, nullptr, 2, outputs, frames, &flags, 0);
        });
    }
    /// "<status>:<data1>:<data2>@<frame in block>" per message, from block
    /// `blockIndex` (0 = the first rendered).
    std::string messages()
    {
        std::ostringstream out;
        for (const auto& e : dsp->midiEntries()) {
            out << (out.tellp() > 0 ? " " : "") << int(e.status) << ":" << int(e.data1) << ":" << int(e.data2) << "@"
                << e.atFrame;
        }
        dsp->entries.clear();
        return out.str();
    }

    qel::refptr<RecordingDSP> dsp{new RecordingDSP(conductor.get())};
    qel::refptr<DSPAudioEventProcessor> processor;
    qel::refptr<VEXADSPClip> clip{new VEXADSPClip(conductor.get())};
};

TEST(DSPClip, NotesAtTheContentLoopEnd)
{
    DSPClipRig rig;
    writeNotes(*rig.clip, {note(0.0, 0.5, 62), note(3.5, 4.0, 60), note(3.75, 6.0, 64)});
    rig.render(3.5, 3.625); // frames 0..2047 of the recording
    EXPECT_EQ(rig.messages(), "144:60:100@0");
    rig.render(3.75, 3.875); // 2048..
    EXPECT_EQ(rig.messages(), "144:64:100@2048");
    // Local beats 3.9375 to 4.0625 in the block from frame 4096: the off of
    // 60 one sample before beat 4; at beat 4 (1024 frames in) the held 64
    // ends; the resets at frame 0; then 62 from the wrapped part.
    rig.render(3.9375, 4.0625);
    EXPECT_EQ(rig.messages(),
              "176:64:0@4096 224:0:64@4096 176:1:0@4096 128:60:0@5119 128:64:0@5120 144:62:100@5120");
    EXPECT_EQ(rig.clip->heldNotes().count, 1);
}

TEST(DSPClip, StartBeatMovesNotesButNotChangesAndNotesPastTheLengthNeverPlay)
{
    DSPClipRig rig;
    rig.clip->setStartBeat(1.0);
    writeNotes(*rig.clip, {note(1.0, 1.0625, 60), controlChange(1.0, 7, 99), note(5.0, 5.5, 61)});
    rig.render(0.0, 0.125);
    EXPECT_EQ(rig.messages(), "144:60:100@0 128:60:0@1023") << "on and off in one render, in frame order";
    rig.render(1.0, 1.125);
    EXPECT_EQ(rig.messages(), "176:7:99@2048");
    rig.render(3.875, 4.0);
    EXPECT_EQ(rig.messages(), "176:64:0@4096 224:0:64@4096 176:1:0@4096")
        << "a note at 4 beats after the start lies past the length";
}

// A note shorter than a sample, of no length, or ending before it starts
// still ends, where it starts and after it, as the MIDI file ends it a
// tick on; what sounds nothing in the MIDI file is not sent either: a
// note of velocity 0 (a note-off for any other note of its pitch) and
// controller 123 (the end of every note the instrument holds).
TEST(DSPClip, ANoteShorterThanASampleEndsWhereItStartsAndWhatTheMidiFileLeavesOutIsNotSent)
{
    DSPClipRig rig;
    // 16384 frames a beat: a 32nd of a beat is 512 frames.
    writeNotes(*rig.clip, {note(0.0, 0.0, 60), note(0.03125, 0.03125 + 1e-9, 62), note(0.0625, 0.03125, 64),
                           note(0.09375, 0.5, 65, 0), controlChange(0.09375, 123, 0), note(0.09375, 0.5, 67)});
    rig.render(0.0, 0.125);
    EXPECT_EQ(rig.messages(),
              "144:60:100@0 128:60:0@0 144:62:100@512 128:62:0@512 144:64:100@1024 128:64:0@1024 144:67:100@1536");
    EXPECT_EQ(rig.clip->heldNotes().count, 1) << "only the note that sounds on";
}

TEST(DSPClip, LiveMidiAndStopSoundingReachTheInstrumentOnTheAudioThread)
{
    DSPClipRig rig;
    std::thread midiInput([&] {
        const qelMidiMessage on = qelMidiMessage::noteOn(0, 67, 90);
        rig.clip->addMidiMessages(0, 1, &on);
    });
    midiInput.join();
    rig.render(10.0, 10.125);
    EXPECT_EQ(rig.messages(), "144:67:90@0");
    EXPECT_TRUE(rig.clip->heldNotes().isHeld(67));
    rig.clip->stopSounding(); // GUI thread: carried to the next block
    rig.render(10.0, 10.125);
    EXPECT_EQ(rig.messages(), "128:67:0@2048 176:64:0@2048 224:0:64@2048 176:1:0@2048");
}

TEST(DSPClip, TheControllerRewritesTheNotesWhileTheAudioThreadRenders)
{
    DSPClipRig rig;
    std::atomic<bool> done{false};
    std::thread gui([&] {
        for (int i = 0; i < 300 && !done.load(); ++i)
            writeNotes(*rig.clip, std::vector<ClipEvent>(size_t(1 + i % 7), note(0.0, 0.5, uint8_t(i % 100))));
    });
    for (int i = 0; i < 300; ++i)
        rig.render(0.0, 0.125);
    done.store(true);
    gui.join();
    rig.dsp->entries.clear();
}

// -- Audio clips ----------------------------------------------------------------

qel::refptr<qelAudioFormatReader> openWav(const QString& path)
{
    return qel::refptr<qelAudioFormatReader>(new wavFileReader(std::filesystem::path(path.toStdString())));
}

/// An audio clip over a ramp file of `frames` frames at `fileRate`, in an
/// engine at `engineRate`, playing beats 0..8 of the file, prepared, its
/// source's first chunks loaded.
struct AudioClipRig : playbacktest::ConductorRig
{
    AudioClipRig(int engineRate, int fileRate, int frames) : ConductorRig(engineRate)
    {
        block(kBlock);
        const QString path = cliptest::writeFloatWav(dir, "clip.wav", 2, fileRate, frames, rampSample);
        source = new StretchableAudioSource(openWav(path).get(), manager.get());
        EXPECT_TRUE(cliptest::waitUntilStreamed(*source));
        processor = new DSPAudioEventProcessor(sink.get(), conductor.get());
        clip->setProcessorNow(processor.get());
        clip->setLength(8.0);
        clip->setLoopedLength(8.0);
        clip->setMute(false);
        clip->setPlayStartBeat(0.0);
        clip->setPlayEndBeat(8.0);
        clip->setAudioSource(source.get());
        block(kBlock, [&](int) { clip->prepare(conductor->getStreamInfo()); });
    }
    /// Renders clip beats [from, to) in one block.
    void render(double from, double to)
    {
        block(kBlock, [&](int) { clip->renderRange(from, to, 0.0); });
    }
    /// render, once the streaming thread has loaded what the range reads: a
    /// first render there misses (silence) and asks for it.
    void renderLoaded(double from, double to)
    {
        render(from, to);
        ASSERT_TRUE(cliptest::waitUntilStreamingIdle(*source, *manager));
        render(from, to);
    }
    float out(int channel, int frame) const { return clip->output(channel)[frame]; }

    varnel::test::TempDir dir;
    qel::refptr<SessionAudioFiles> manager{new SessionAudioFiles};
    qel::refptr<StretchableAudioSource> source;
    qel::refptr<cliptest::AudioSinkDSP> sink{new cliptest::AudioSinkDSP};
    qel::refptr<DSPAudioEventProcessor> processor;
    qel::refptr<VEXAAudioClip> clip{new VEXAAudioClip(conductor.get())};
};

TEST(AudioClip, FadesInWhereTheAudiblePartStartsAndPlaysTheFileInPlace)
{
    AudioClipRig rig(cliptest::kRate, cliptest::kRate, 40000);
    rig.render(0.0, 0.125);
    ASSERT_EQ(rig.sink->lastFrames, kBlock);
    for (int i = 0; i < 5; ++i)
        EXPECT_FLOAT_EQ(rig.out(0, i), rampSample(i, 0) * float(i) / 5.0f) << i;
    for (int i = 5; i < kBlock; ++i)
        ASSERT_EQ(rig.out(0, i), rampSample(i, 0)) << i;
    // Half a block in: the span starts 1024 frames into the block.
    rig.render(1.0 - 0.0625, 1.0625);
    EXPECT_EQ(rig.sink->lastOffset, 0);
    ASSERT_EQ(rig.out(1, 0), rampSample(16384 - 1024, 1));
}

TEST(AudioClip, AFileEndingInsideASpanFadesOutAndThenIsSilent)
{
    AudioClipRig rig(cliptest::kRate, cliptest::kRate, 3000);
    rig.render(0.125, 0.25); // file frames 2048..4095 of 3000
    const int count = 3000 - 2048;
    const float gains[5] = {1.0f, 0.75f, 0.5f, 0.25f, 0.0f};
    for (int j = 0; j < 5; ++j)
        EXPECT_FLOAT_EQ(rig.out(0, count - 5 + j), rampSample(2048 + count - 5 + j, 0) * gains[j]) << j;
    EXPECT_EQ(rig.out(0, count - 6), rampSample(2048 + count - 6, 0));
    for (int i = count; i < kBlock; ++i)
        ASSERT_EQ(rig.out(0, i), 0.0f) << i;
}

TEST(AudioClip, FewerThanFiveFramesOfFileRenderSilenceOfTheWholeSpan)
{
    AudioClipRig rig(cliptest::kRate, cliptest::kRate, 2048 + 3);
    rig.render(0.125, 0.25);
    EXPECT_EQ(rig.sink->lastFrames, kBlock) << "the silent span still goes to the instrument";
    for (int i = 0; i < kBlock; ++i)
        ASSERT_EQ(rig.out(0, i), 0.0f) << i;
}

TEST(AudioClip, AFileAtAnotherRateIsInterpolatedLinearly)
{
    // 44100 Hz into 48000 Hz: ratio 0.91875; beat 1 is frame 24000 of the
    // engine and 22050 of the file.
    AudioClipRig rig(48000, 44100, 44100);
    rig.renderLoaded(1.0, 1.0 + 1024.0 / 24000.0);
    for (int i = 0; i < 1024; ++i) {
        const double position = 22050.0 + i * 0.91875;
        ASSERT_NEAR(rig.out(0, i), (position + 1.0) / 65536.0, 1e-6) << i;
    }
}

TEST(AudioClip, AFileOfAMuchHigherRateStaysInsideItsBuffers)
{
    AudioClipRig rig(cliptest::kRate, 96000, 96000);
    rig.renderLoaded(0.5, 0.625);
    const double ratio = 96000.0 / cliptest::kRate;
    const double x = 8192 * ratio;
    EXPECT_NEAR(rig.out(0, 100), (std::floor(x) + 1.0 + std::fmod(x, 1.0) + 100 * ratio) / 65536.0, 1e-5);
}

// A song may place a clip's content start 2^18 beats away, which at a slow
// tempo is more frames than a frame count holds: the span is silent.
TEST(AudioClip, AContentStartBeyondAnyFramePlaysSilence)
{
    for (const double start : {262144.0, -262144.0}) {
        SCOPED_TRACE(start);
        AudioClipRig rig(cliptest::kRate, cliptest::kRate, 40000);
        rig.clip->setStartBeat(start);
        rig.clip->setPlayStartBeat(start);
        rig.clip->setPlayEndBeat(start + 8.0);
        rig.render(0.0, 0.125);
        EXPECT_EQ(rig.sink->lastFrames, kBlock) << "the span was rendered";
        for (int i = 0; i < kBlock; ++i)
            ASSERT_EQ(rig.out(0, i), 0.0f) << i;
    }
}

TEST(AudioClip, RendersNothingBeforeItIsPreparedOrWhileMuted)
{
    playbacktest::ConductorRig conductorRig(cliptest::kRate);
    qel::refptr<cliptest::AudioSinkDSP> sink(new cliptest::AudioSinkDSP);
    qel::refptr<DSPAudioEventProcessor> processor(new DSPAudioEventProcessor(sink.get(), conductorRig.conductor.get()));
    qel::refptr<VEXAAudioClip> clip(new VEXAAudioClip(conductorRig.conductor.get()));
    EXPECT_TRUE(clip->mute());
    clip->setProcessorNow(processor.get());
    clip->setProcessorNow(nullptr);
    EXPECT_EQ(clip->processor(), processor.get()) << "a null processor is ignored";
    clip->setLength(8.0);
    clip->setPlayEndBeat(8.0);
    clip->setMute(false);
    conductorRig.block(kBlock, [&](int) { clip->renderRange(0.0, 0.125, 0.0); });
    EXPECT_EQ(sink->addAudioCalls, 0);
}

} // namespace musicclipcases
