#pragma once
// The MIDI recorder as the client builds it, over the arranger rig: an
// instrument "Synth", a DSP clip "take" playing it as the edit clip, and
// the recorder node. block() runs one audio block in the client's order
// (the conductor's queue and block, the clips, the recorder's audio, the
// processors' events, the song arranger, the block's end, the recorder's
// position); the test calls it from the thread that plays the audio
// thread. idle() is the GUI thread's pass: the conductor's idle queue, the
// arranger and the recorder. The arranger answers the recorder's requests
// (a new clip made the edit clip, "EditClipProxy", "SourceIDProxy") and
// switches "Record" with "RecordTrigger".

#include "ArrangerRig.h"

#include "MidiRecorder/MidiRecorder.h"
#include "gui/ScriptRoot.h"
#include "gui/scenes/SongArrangerSceneModel.h"
#include "Clips/AudioClipController.h"
#include "Clips/DSPClipController.h"
#include "SessionFileManager/SessionFileManager.h"
#include "Tasks/TaskManagerController.h"
#include "Clips/MusicClipController.h"
#include "dsp/ClipEvent.h"

#include "StateMap/Property.h"
#include "StateMap/StateTranslator/StringTranslator.h"
#include "TestSupport/TempDir.h"
#include "qelFileFormats/qelFileFormats.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"
#include "qelUtils/qelMidiMessage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace recordertest {

using namespace controllers;

class RecorderRig
{
public:
    static constexpr int kBlock = 480; // 0.02 beat at 120 BPM and 48 kHz
    static constexpr double kSamplesPerBeat = 24000.0;

    /// Which instrument the edit clip plays.
    enum class Take { Midi, Audio };

    explicit RecorderRig(Take take = Take::Midi) : rig(take == Take::Midi)
    {
        if (take == Take::Audio) {
            // Audio takes are written into the session's folder.
            sessionFolder = rig.map->createProperty(
                "/Client/Session/CurrentSessionFolder",
                StringTranslator::createInitialState(dir.filePath("Session").toStdString(), false), true);
            taskManager = new TaskManagerController(&rig.instruments.client, "TaskManager", rig.map);
            rig.sessionFiles = new SessionFileManager(formats.get(), &rig.instruments.client, "SessionFileManager",
                                                      rig.map, taskManager.get(), &rig.undo());
            rig.build();
            inputChannel.assign(4096, 0.5f);
        }
        EXPECT_EQ(instruments().createInstrumentWithId("Synth", "TestSynth"), QStringLiteral("Synth"));
        ClipController& clip = take == Take::Midi
                                   ? rig.addDSPClip()
                                   : *rig.arranger->clipFactory()->createClip(QStringLiteral("AudioClip"));
        takeClip = &clip;
        if (take == Take::Audio) {
            // An instrument of audio files: its node only names its type.
            EXPECT_FALSE(instruments().createInstrumentWithId("Audio", QString()).isEmpty());
            rig.instruments.node("Audio").setDSPType(QStringLiteral("AudioPlayback"));
        }
        dynamic_cast<MusicClipController&>(clip).setInstrument(take == Take::Midi ? QStringLiteral("Synth")
                                                                                  : QStringLiteral("Audio"));
        rig.setNumberOf(clip, "EndBeat", rig.numberOf(clip, "StartBeat") + 8.0);
        setText(state("/Client/Arranger/EditClip"), QString::fromStdString(clip.name()));
        recorder = new MidiRecorder(&rig.undo(), rig.conductor, rig.instruments.instruments.get(),
                                    rig.arranger.get(), rig.sessionFiles.get(), &rig.instruments.client,
                                    "MIDIRecorder", rig.map);
        // The arranger scene's model answers a take's request for a new
        // clip, as it does in the program.
        root = std::make_unique<ScriptRoot>(rig.map, nullptr, nullptr);
        root->setUndoManager(&rig.undo());
        scene = std::make_unique<SongArrangerSceneModel>();
        scene->setVexa(root.get());
    }
    ~RecorderRig()
    {
        scene.reset();
        root.reset();
        rig.conductor->clearQueues();
        recorder = nullptr;
        rig.arranger = nullptr;
        rig.sessionFiles = nullptr;
        taskManager = nullptr;
    }

    InstrumentControllerManager& instruments() { return *rig.instruments.instruments; }
    Property* state(const std::string& path) { return rig.state(path); }
    Property* own(const char* name) { return state(std::string("/Client/MIDIRecorder/") + name); }
    bool on(const std::string& path) { return isOn(state(path)); }

    /// One audio block; `processed` are the MIDI processors' events of it.
    void block(int frames = kBlock, const std::vector<SequencerEvent>& processed = {})
    {
        VEXAConductor& conductor = *rig.conductor;
        conductor.runAudioQueue();
        conductor.beginBlock(rig.device.get(), 0, 2, unsigned(frames));
        if (conductor.hasFormatChanged())
            rig.arranger->processEngineClips(conductor.getStreamInfo());
        if (conductor.hasTransportChanged())
            rig.arranger->transportChanged(int(conductor.getTransportFlags()), conductor.getRelocationDelta());
        if (conductor.hasFormatChanged())
            rig.mixerRig.mixer->prepare(conductor.getStreamInfo());
        float* input[1] = {inputChannel.data()};
        const int32_t inputs = inputChannel.empty() ? 0 : 1;
        recorder->processAudioInput(rig.device.get(), inputs, inputs ? input : nullptr, 2, nullptr, frames);
        if (recorder->isRecording() && !processed.empty())
            recorder->receiveProcessedEvents(int32_t(processed.size()), processed.data());
        float* outputs[2] = {rig.mixerRig.deviceOut[0].data(), rig.mixerRig.deviceOut[1].data()};
        rig.engine->process(rig.device.get(), 0, nullptr, 2, outputs, frames);
        conductor.endBlock(frames);
        recorder->updatePosition(frames);
    }
    /// Audio running: a few blocks with the GUI's pass after each.
    void startAudio()
    {
        for (int i = 0; i < 3; ++i) {
            block();
            idle();
        }
    }
    /// Blocks until the song reaches `beat`.
    void playTo(double beat)
    {
        while (position() < beat)
            block();
    }
    double position() { return rig.conductor->getStreamInfo()->position(); }

    /// The GUI thread's pass.
    void idle()
    {
        rig.conductor->runIdleQueue();
        rig.arranger->idle();
        recorder->idle();
    }

    void record(bool on) { setOn(state("/Client/Arranger/Record"), on); }
    void setRecordMode(int index) { setListIndex(own("RecordMode"), index); }

    /// Live MIDI as the MIDI input thread hands it.
    void play(const qelMidiMessage& message) { recorder->receiveMidiInput(nullptr, 1, &message); }

    /// A processor's event at `frame` of the block.
    static SequencerEvent processorNote(int32_t frame, int note, int velocity)
    {
        SequencerEvent e{};
        e.frame = frame;
        e.status = uint8_t(MidiStatus::NoteOn);
        e.data1 = uint8_t(note);
        e.data2 = uint8_t(velocity);
        return e;
    }

    /// The notes of the clip `id` (the edit clip by default).
    std::vector<ClipEvent> notesOf(const QString& id = QString())
    {
        const QString clipId = id.isEmpty() ? text(state("/Client/Arranger/EditClip")) : id;
        auto* clip = dynamic_cast<DSPClipController*>(rig.arranger->findClip(clipId));
        std::vector<ClipEvent> notes;
        if (!clip)
            return notes;
        for (const ClipEvent& e : clip->events())
            if (e.kind == ClipEvent::Note)
                notes.push_back(e);
        return notes;
    }
    QString editClip() { return text(state("/Client/Arranger/EditClip")); }

    varnel::test::TempDir dir;
    qel::refptr<qelFileFormats> formats{new qelFileFormats};
    qel::refptr<Property> sessionFolder;
    qel::refptr<TaskManagerController> taskManager;
    arrangertest::ArrangerRig rig;
    /// The device's one input channel in audio takes (a constant 0.5).
    std::vector<float> inputChannel;
    ClipController* takeClip = nullptr;
    qel::refptr<MidiRecorder> recorder;
    std::unique_ptr<ScriptRoot> root;
    std::unique_ptr<SongArrangerSceneModel> scene;
};

} // namespace recordertest
