// Every registered MIDI module type keeps the parameter table it kept, and
// sends, bit for bit and to the frame, what it sent, when
// golden/midi-renders.txt was written: its keys held (and its rows set) as
// the contract suite plays it, a tempo change, the transport started and
// stopped, at the defaults and with every automatable parameter turned a
// third of the way to a value of its own. What reaches the nested part
// (each event's frame, call and bytes, each piece of audio it is run for)
// and what the module tells its instance are hashed. A change meant to
// move nothing is proven by the file; one meant to move something writes
// it afresh (see TestSupport/GoldenRenders.h).
//
// A second file, golden/midi-host-renders.txt, keeps how each type follows
// the host's transport with its keys held: a start, a jump ahead and one
// back, a tempo change and a stop.
#include "MidiFacts.h"
#include "MidiTestRig.h"

#include "K7Midi/K7MidiModules.h"

#include "K7Engine/ParameterDescriptor.h"
#include "K7Engine/qelPluginInterfaces.h"
#include "K7Engine/qvParameterType.h"

#include "K7Base/k7Random.h"

#include "K7EngineTest/TurnedParameters.h"
#include "TestSupport/GoldenRenders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace midigoldentest {

using miditest::Captured;
using miditest::MidiRig;
using varnel::test::GoldenRenders;
using varnel::test::RenderHash;

enum class Setting { Defaults, Turned };

/// What reached the nested part (events and audio pieces) and what the
/// module told its instance.
uint64_t hashOf(MidiRig& rig)
{
    RenderHash hash;
    for (const Captured& c : rig.capture().events()) {
        hash.addValue(c.frame);
        hash.addValue(c.call);
        hash.add(c.bytes, c.bytes[0] == 0x60 ? 52 : 32);
    }
    for (const miditest::Piece& p : rig.capture().pieces()) {
        hash.addValue(p.call);
        hash.addValue(p.offset);
        hash.addValue(p.frames);
    }
    for (const miditest::RecordingInstance::Message& message : rig.instance().messages) {
        hash.addValue(message.code);
        hash.addValue(message.length);
        hash.add(message.data, std::min<std::size_t>(std::size_t(std::max(message.length, 0)), sizeof message.data));
    }
    return hash.value();
}

/// The type's rows set, its before-messages sent and its keys pressed, as
/// the contract suite plays it.
void holdKeys(MidiRig& rig, const miditest::MidiFacts& facts, const char* type)
{
    for (const miditest::DataRowFacts& row : facts.rows)
        EXPECT_TRUE(rig.module().setData(row.id, row.valid.data(), int(row.valid.size()))) << type << " row " << row.id;
    for (const std::array<uint8_t, 3>& message : facts.before)
        rig.midi(message[0], message[1], message[2]);
    for (int key : facts.keys)
        rig.noteOn(key);
}

uint64_t render(const char* type, Setting setting)
{
    constexpr int block = 256;
    const miditest::MidiFacts& facts = miditest::midiFacts(type);
    // The thread's generator as a fresh thread has it: oscillator phases
    // and random steps draw from it.
    k7SeedRandom(1);
    MidiRig rig(type);
    qvDSP& m = rig.module();
    if (setting == Setting::Turned)
        k7test::turnParameters(m);
    holdKeys(rig, facts, type);
    // At most 1.5 s: enough for a pattern's first bars at 120 BPM.
    const int play = std::min(facts.playFrames, 66150);
    rig.run(play / 2, block);
    rig.info().setTempo(132.0);
    rig.patch().streamInfoChanged(0x20, 0.0);
    rig.run(play - play / 2, block);
    // The host's transport starts (the rig's stands still) and stops.
    rig.info().setPlaying(true);
    rig.patch().streamInfoChanged(2, 0.0);
    rig.run(22050, block);
    rig.info().setPlaying(false);
    rig.patch().streamInfoChanged(2, 0.0);
    rig.run(11025, block);
    for (int key : facts.keys)
        rig.noteOff(key);
    rig.run(11025, block);
    return hashOf(rig);
}

/// The type played as the contract suite plays it while the host's transport
/// starts (0.37 beat away from where the type counts the song), jumps 3.25
/// beats ahead, then 1.5 back, changes its tempo and stops.
uint64_t hostMoves(const char* type)
{
    constexpr int block = 256;
    const miditest::MidiFacts& facts = miditest::midiFacts(type);
    k7SeedRandom(1);
    MidiRig rig(type);
    holdKeys(rig, facts, type);
    rig.run(11025, block);
    // The host was located off the beat while its transport stood.
    rig.info().setPosition(rig.info().getPosition() + 0.37);
    rig.info().setPlaying(true);
    rig.patch().streamInfoChanged(qelPlugin::TransportStarted, 0.0);
    rig.run(11025, block);
    for (double jump : {3.25, -1.5}) {
        rig.info().setPosition(rig.info().getPosition() + jump);
        rig.patch().streamInfoChanged(qelPlugin::PositionJumped, jump);
        rig.run(11025, block);
    }
    rig.info().setTempo(96.0);
    rig.patch().streamInfoChanged(qelPlugin::TempoChanged, 0.0);
    rig.run(11025, block);
    rig.info().setPlaying(false);
    rig.patch().streamInfoChanged(qelPlugin::TransportStopped, 0.0);
    rig.run(11025, block);
    for (int key : facts.keys)
        rig.noteOff(key);
    rig.run(5512, block);
    return hashOf(rig);
}


void addText(RenderHash& hash, const char* text)
{
    // A null text hashes apart from an empty one.
    hash.addValue(text != nullptr);
    if (text)
        hash.add(text, std::strlen(text) + 1);
}

/// Every row of the type's parameter table: its texts, kind, default,
/// flags, and what its type shows at 0, 1/3 and 1.
uint64_t table(const char* type)
{
    MidiRig rig(type);
    qvDSP& m = rig.module();
    RenderHash hash;
    hash.addValue(m.getParameterCount(false));
    hash.addValue(m.getParameterCount(true));
    for (int i = 0; i < m.getParameterCount(true); ++i) {
        const ParameterDescriptor* d = m.getParameterDescriptor(i);
        hash.addValue(d != nullptr);
        if (!d)
            continue;
        hash.addValue(d->index);
        addText(hash, d->identifier);
        hash.addValue(d->kind);
        hash.addValue(d->defaultValue);
        addText(hash, d->label);
        addText(hash, d->tooltip);
        hash.addValue(d->flags);
        hash.addValue(d->type != nullptr);
        if (!d->type)
            continue;
        for (float x : {0.0f, 1.0f / 3.0f, 1.0f}) {
            char text[256] = {};
            d->type->formatWithUnit(text, x);
            addText(hash, text);
            hash.addValue(d->type->toStep(x));
        }
    }
    return hash.value();
}

TEST(MidiGolden, EveryTypeSendsAsItsReference)
{
    GoldenRenders golden(MIDI_GOLDEN_RENDERS);
    int count = 0;
    const K7MidiModuleType* types = k7MidiModuleTypes(count);
    for (int i = 0; i < count; ++i) {
        const std::string type = types[i].name;
        golden.check(type + "/Table", [&] { return table(type.c_str()); });
        golden.check(type + "/Defaults", [&] { return render(type.c_str(), Setting::Defaults); });
        golden.check(type + "/Turned", [&] { return render(type.c_str(), Setting::Turned); });
    }
    golden.finish("Hashes of what every MIDI module type sends, at two settings.");
}

TEST(MidiGolden, EveryTypeFollowsTheHostAsItsReference)
{
    GoldenRenders golden(MIDI_HOST_GOLDEN_RENDERS);
    int count = 0;
    const K7MidiModuleType* types = k7MidiModuleTypes(count);
    for (int i = 0; i < count; ++i) {
        const std::string type = types[i].name;
        golden.check(type + "/HostMoves", [&] { return hostMoves(type.c_str()); });
    }
    golden.finish("Hashes of what every MIDI module type sends while the host starts, jumps, changes tempo, stops.");
}

} // namespace midigoldentest
