/*
 * Drives the MIDI processor control block by block for tests, with scripted modules that can stand
 * in for the real ones. Tests write requests into one shared script; the scripted module takes
 * them in its next render and counts what reaches it. The rig's constructor puts that script back
 * to its defaults and registers the real modules, so scripted bindings have to be made after it. A
 * control must exist before blocks are run or messages are played.
 */
#include "ProcessorRig.h"

#include "K7Engine/K7Flags.h"
#include "StateMap/StateTranslator/StringListTranslator.h"
#include "StateMap/StateTranslator/StringTranslator.h"

#include <QFileInfo>

#include <cstring>

namespace processortest {

namespace {

// Enough rows of one plain type for every parameter number the processors
// use; row 4 is a switch (the chord processor's scale correction).
std::vector<ParameterDescriptor> scriptedTable()
{
    std::vector<ParameterDescriptor> rows;
    for (int i = 0; i < ScriptedPart::Parameters; ++i)
        rows.push_back({i, nullptr, ParameterDescriptor::Ordinary, 0.25f, "P",
                        i == 4 ? static_cast<const qvParameterType*>(&k7types::onOff) : &k7types::percent, nullptr, 0});
    return rows;
}

const std::vector<ParameterDescriptor>& table()
{
    // Built once and kept, so the pointer each part hands to initParameters stays valid.
    static const std::vector<ParameterDescriptor> rows = scriptedTable();
    return rows;
}

constexpr const char* kModuleNames[] = {"Arpeggiator", "ChordProcessor", "PolyPhraseSeq"};

} // namespace

Script& script()
{
    // The registry creates the parts, so tests reach them through this one shared instance.
    static Script s;
    return s;
}

ScriptedPart::ScriptedPart(qel::INode* parent, qvStreamInfo* info) : K7MidiPart(parent, info)
{
    initParameters(table().data(), Parameters, Parameters);
}

void ScriptedPart::render(const K7MidiBlock& block)
{
    Script& s = script();
    s.blocks.fetch_add(1);
    // exchange takes the request and resets it in one step, so a wish is sent in one block only.
    const float wish = s.wishBeats.exchange(-1.0f);
    if (wish >= 0.0f)
        tellInstance(qvFourCC("wish"), &wish, int(sizeof wish));
    if (s.sendPlay.exchange(false)) {
        const uint8_t play = 1;
        tellInstance(qvFourCC("play"), &play, 1);
    }
    const int at = s.allNotesOffAt.exchange(-1);
    // A frame outside the block is dropped, not postponed: the exchange has already reset it.
    if (at >= 0 && at < block.frames) {
        // Splitting the render puts the event at its frame: with 100 in a block of 512, frames 0
        // to 99 come first and the other 412 after the send.
        renderNested(block, 0, at);
        const uint8_t allOff[3] = {0xB0, 123, 0};
        send(allOff);
        renderNested(block, at, block.frames - at);
        return;
    }
    renderNested(block, 0, block.frames);
}

bool ScriptedPart::handleMidi(const uint8_t* event)
{
    uint8_t echo[32] = {};
    std::memcpy(echo, event, 3);
    if (event[0] == 0x10 || event[0] == 0x80) {
        script().notesIn.fetch_add(1);
        echo[1] = uint8_t(event[1] + 24);
        // A 0x10 event must be 32 bytes long, as its remainder is copied unchanged; others are
        // read as three bytes and the rest of the echo stays zero.
        if (event[0] == 0x10)
            std::memcpy(echo + 3, event + 3, sizeof echo - 3);
    }
    return send(echo);
}

bool ScriptedPart::handleData(int id, const void*, int)
{
    if (uint32_t(id) == qvFourCC("stop")) {
        script().stops.fetch_add(1);
        return true;
    }
    return false;
}

ScriptedModules::ScriptedModules()
{
    for (const char* name : kModuleNames)
        bindModuleCreator(name, &k7CreateModule<ScriptedPart>);
}

ScriptedModules::~ScriptedModules()
{
    k7RegisterMidiModules();
}

ProcessorRig::ProcessorRig()
    : map(new StateMap(translators.get())), client(nullptr, "Client", map.get(), false),
      conductor(new VEXAConductor(&client, "Conductor", map.get(), true))
{
    k7RegisterMidiModules();
    Script& s = script();
    s.allNotesOffAt = -1;
    s.wishBeats = -1.0f;
    s.sendPlay = false;
    s.stops = 0;
    s.notesIn = 0;
    s.blocks = 0;
    vfsAccess = std::make_unique<qelVfsFileEngineHandler>(vfs.get());
    // 8192 frames per channel is the longest block a test may ask for.
    for (auto& c : channel)
        c.assign(8192, 0.0f);
    outputs[0] = channel[0].data();
    outputs[1] = channel[1].data();
}

ProcessorRig::~ProcessorRig()
{
    // Null when a test made no control.
    if (control)
        control->audioStopped();
    control = nullptr;
    held.clear();
}

MidiProcessorControl& ProcessorRig::makeControl()
{
    control = new MidiProcessorControl(conductor.get(), &undo, &client, "MIDIProcessor", map.get());
    return *control;
}

void ProcessorRig::startProcessor(const QString& name, AudioEventProcessor* output)
{
    makeControl();
    selectProcessor(name);
    setOn(true);
    control->setOutput(output);
}

bool ProcessorRig::block(int frames, ClientRecorderRole* recorder)
{
    VEXAConductor& c = *conductor;
    c.runAudioQueue();
    c.beginBlock(device.get(), 0, 2, unsigned(frames));
    const bool changedBefore = c.hasTransportChanged();
    const bool ran = control->processAudio(device.get(), 0, nullptr, 2, outputs, frames);
    // A module can start the transport inside processAudio; beginning the block again lets the
    // later steps see it.
    if (!changedBefore && c.hasTransportChanged())
        c.beginBlock(device.get(), 0, 2, unsigned(frames));
    control->processEvents(recorder);
    if (mixer)
        mixer(frames);
    c.endBlock(frames);
    // The collected events must last through processEvents and the mixer, so they are cleared at
    // the end.
    if (ran)
        control->clearActiveCollectedEvents();
    return ran;
}

std::vector<qelMidiMessage> ProcessorRig::play(std::vector<qelMidiMessage> messages)
{
    // The messages that pass on end up at the front, and the returned count cuts off the rest.
    const int32_t kept = control->processMidiInput(nullptr, int32_t(messages.size()), messages.data());
    messages.resize(std::size_t(kept));
    return messages;
}

void ProcessorRig::mountContent()
{
    const QString container = dir.filePath(QString("content%1.vfsb").arg(++m_containers));
    ASSERT_TRUE(m_content.write(container));
    ASSERT_TRUE(vfs->addContainer(container));
    // A fresh builder keeps these files out of the next container.
    m_content = vfstest::ContainerBuilder();
}

void ProcessorRig::editInstrument(const QString& instrument, const QStringList& attributes)
{
    auto text = [&](const QString& path, const QString& value) {
        controllers::setText(make(path.toStdString(), StringTranslator::createInitialState("", false)), value);
    };
    text(QString("/Client/Arranger/Clips/clip1/InstrumentId"), instrument);
    make(QString("/Client/Instruments/%1/Attributes").arg(instrument).toStdString(),
         StringListTranslator::createInitialState(0, 0, attributes));
    // Set last, so the clip and the attributes it leads to already exist.
    text("/Client/Arranger/EditClip", "clip1");
}

std::vector<SequencerEvent> ofStatus(const std::vector<SequencerEvent>& events, MidiStatus status)
{
    std::vector<SequencerEvent> out;
    for (const SequencerEvent& e : events)
        if (e.status == uint8_t(status))
            out.push_back(e);
    return out;
}

} // namespace processortest
