#pragma once
// What the MIDI processor tests build on:
// - ScriptedPart: a MIDI module the tests bind under the processors' module
//   names when they need control of what the module does. It echoes notes
//   two octaves up (as the real modules emit them), passes controllers on,
//   counts "stop", and, when the script says so, emits an all-notes-off at
//   a chosen frame or sends "wish" and "play" to its instance;
// - RecordingOutput: an output that keeps every event handed to it;
// - ProcessorRig: a state map under a "Client" node with a conductor, an
//   undo manager, content containers mounted at "vfs:/" and, on request,
//   the processor control, driven block by block as the client's audio
//   callback drives it.

#include "MidiProcessor/InstrumentStateMapper.h"
#include "MidiProcessor/MIDIProcessor.h"
#include "MidiProcessor/MidiProcessorControl.h"
#include "MidiProcessor/MidiProcessors.h"
#include "Support/PropertyValues.h"
#include "Undo/UndoManager.h"
#include "client/ClientBlockParticipants.h"
#include "dsp/AudioEventProcessor.h"
#include "dsp/SequencerEvent.h"
#include "dsp/VEXAConductor.h"

#include "K7Engine/EngineParameterTypes.h"
#include "K7Engine/K7ModuleRegistry.h"
#include "K7Midi/K7MidiModules.h"
#include "K7Midi/K7MidiPart.h"
#include "StateMap/StateMap.h"
#include "StateMap/StateNode.h"
#include "StateMap/TranslatorFactory.h"
#include "ContainerBuilder.h"
#include "TestSupport/TempDir.h"
#include "qelDeviceManagerTestSupport/TestDevices.h"
#include "qelUtils/qelMidiMessage.h"
#include "qelVfs/qelVfs.h"
#include "qelVfs/qelVfsFileEngineHandler.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace processortest {

/// What every ScriptedPart does; tests set it while no block runs.
struct Script
{
    /// Frame of the all-notes-off the module emits in its next block (-1:
    /// none).
    std::atomic<int> allNotesOffAt{-1};
    /// "wish" (when not negative) and then "play" 1 in the next block.
    std::atomic<float> wishBeats{-1.0f};
    std::atomic<bool> sendPlay{false};
    std::atomic<int> stops{0};
    std::atomic<int> notesIn{0};
    std::atomic<int> blocks{0};
};
Script& script();

class ScriptedPart : public K7MidiPart
{
public:
    static constexpr int Parameters = 80;
    ScriptedPart(qel::INode* parent, qvStreamInfo* info);

protected:
    void render(const K7MidiBlock& block) override;
    bool handleMidi(const uint8_t* event) override;
    bool handleData(int id, const void* data, int length) override;
};

/// Binds ScriptedPart to the three module names (the real modules again
/// when it goes). Made after the rig, which binds the real ones.
class ScriptedModules
{
public:
    ScriptedModules();
    ~ScriptedModules();
};

class RecordingOutput : public virtual qel::refcounted, public AudioEventProcessor
{
public:
    void idle() override {}
    void transportChanged(int, double) override {}
    bool prepare(qvStreamInfo*) override { return true; }
    void addEvents(int count, const SequencerEvent* events) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        received.insert(received.end(), events, events + count);
    }
    void addMidiMessages(int, int, const qelMidiMessage*) override {}
    void process(int, float**, int, float**, int, unsigned*, int) override {}
    vexaDSP* getDSP() override { return nullptr; }

    std::vector<SequencerEvent> taken()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<SequencerEvent> out;
        out.swap(received);
        return out;
    }

private:
    std::mutex m_mutex;
    std::vector<SequencerEvent> received;
};

/// A recorder that records.
class RecordingRecorder : public ClientRecorderRole
{
public:
    void processAudioInput(qelAudioDevice*, int32_t, float**, int32_t, float**, int32_t) override {}
    void updatePosition(int32_t) override {}
    bool isRecording() const override { return recording; }
    void receiveMidiInput(qelMidiInDevice*, int32_t, const qelMidiMessage*) override {}
    bool takeStopRequest() override { return std::exchange(stopRequest, false); }
    void receiveProcessedEvents(int32_t count, const SequencerEvent* events) override
    {
        recorded.insert(recorded.end(), events, events + count);
    }
    bool recording = false;
    bool stopRequest = false;
    std::vector<SequencerEvent> recorded;
};

class ProcessorRig
{
public:
    static constexpr int Frames = 512;

    ProcessorRig();
    ~ProcessorRig();

    /// The processor control under the client node.
    MidiProcessorControl& makeControl();
    /// The control with the processor `name` switched on and playing into
    /// `output`.
    void startProcessor(const QString& name, AudioEventProcessor* output);
    /// One block as the client's callback runs it (`mixer`, when set, where
    /// the mixer renders); answers whether a processor ran.
    bool block(int frames = Frames, ClientRecorderRole* recorder = nullptr);
    /// Live input through the control; answers what passed on.
    std::vector<qelMidiMessage> play(std::vector<qelMidiMessage> messages);

    /// The state at `path`, kept alive by the rig (a state nobody holds
    /// leaves the map).
    Property* state(const std::string& path)
    {
        held.push_back(map->property(path));
        return held.back().get();
    }
    /// A state made with `initial` unless it exists, kept alive by the rig.
    Property* make(const std::string& path, const State& initial)
    {
        held.push_back(map->createProperty(path, initial, false));
        return held.back().get();
    }
    void setOn(bool on) { controllers::setOn(state("/Client/MIDIProcessor/On"), on); }
    void selectProcessor(const QString& name)
    {
        controllers::setListIndex(state("/Client/MIDIProcessor/Processor"),
                                  int(MidiProcessorControl::ProcessorNames.indexOf(name)));
    }
    /// A file for the next content container (path from the content root).
    void writeContent(const QString& relativePath, const QByteArray& bytes) { m_content.add(relativePath, bytes); }
    /// Mounts what writeContent collected as one container.
    void mountContent();
    /// Makes "/Client/Arranger/EditClip" name a clip of `instrument` whose
    /// attributes are `attributes`.
    void editInstrument(const QString& instrument, const QStringList& attributes);

    varnel::test::TempDir dir;
    qel::refptr<TranslatorFactory> translators{new TranslatorFactory};
    qel::refptr<StateMap> map;
    StateNode client;
    qel::refptr<VEXAConductor> conductor;
    UndoManager undo;
    qel::refptr<qelVfs> vfs{new qelVfs};
    std::unique_ptr<qelVfsFileEngineHandler> vfsAccess;
    qel::refptr<deviceTestSupport::TestAudioDevice> device{new deviceTestSupport::TestAudioDevice("rig")};
    qel::refptr<MidiProcessorControl> control;
    std::vector<qel::refptr<Property>> held;
    std::function<void(int frames)> mixer;
    std::vector<float> channel[2];
    float* outputs[2] = {};

private:
    vfstest::ContainerBuilder m_content;
    int m_containers = 0;
};

/// The events of one kind.
std::vector<SequencerEvent> ofStatus(const std::vector<SequencerEvent>& events, MidiStatus status);

} // namespace processortest
