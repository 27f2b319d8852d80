/*
 * Plays each started note as a voice with a cubic waveform, summed equally into left and right.
 * receiveMidi sorts the events and start fills in a new voice, while releaseNote and stealVoice
 * change only a voice's multiplier and state. The fade itself happens in render, which scales the
 * amplitude on each sample and reports whether the voice is still above the silence threshold.
 */
#include "simple/TestSynth.h"

#include "common/K7NoteRead.h"

#include "K7Engine/EngineParameterTypes.h"

#include <algorithm>
#include <cmath>

namespace {

const ParameterDescriptor kTestSynthRows[] = {
    {TestSynth::Level, "Level", 0, 0.5f, "Level", &k7types::level12dB, nullptr, 0},
};

constexpr uint32_t kTestSynthRendered = qvFourCC("nRen");
constexpr float kTestSynthRelease = 0.99f;
constexpr float kTestSynthSilence = 1e-6f;
// The velocity byte of a note-off that asks for a fast release.
constexpr int kTestSynthFastRelease = 0x80;

} // namespace

TestSynth::TestSynth(qel::INode* parent, qvStreamInfo* streamInfo) : K7VoicedInstrument(parent, streamInfo)
{
    initParameters(kTestSynthRows, ParameterCount, ParameterCount);
    applyParameters(ParameterCount);
}

TestSynth::~TestSynth()
{
    retireVoices();
}

// Half travel gives a gain of 1 (4 * 0.25) and full travel gives 4, about 12 dB.
void TestSynth::applyParameter(int, float x)
{
    // Level, the only parameter.
    m_gain = 4.0f * x * x;
}

bool TestSynth::prepare(qvStreamInfo* info)
{
    K7Instrument::prepare(info);
    // A voice's increment is set once in start from the sample rate of that moment, so a voice
    // kept across a rate change would play at the wrong pitch.
    releaseAll();
    applyParameters(ParameterCount);
    return true;
}

bool TestSynth::receiveMidi(const uint8_t* event)
{
    if (!event)
        return false;
    switch (event[0] & 0xF0) {
    case 0x10:
        start(event);
        return true;
    case 0x90:
        if ((event[2] & 0x7F) == 0) {
            releaseNote(event[1] & 0x7F, false, false);
        } else {
            // A plain note-on starts its note as the engine's note record does.
            const K7NoteHead note = k7NoteOfMidi(event);
            start(reinterpret_cast<const uint8_t*>(&note));
        }
        return true;
    case 0x80:
        // The byte is compared unmasked: 0x80 lies outside the 7-bit velocities, so a note-off
        // with a velocity of 0 to 127 gets the normal release.
        releaseNote(event[1] & 0x7F, false, event[2] == kTestSynthFastRelease);
        return true;
    case 0xB0:
        if (event[1] == 120 || event[1] == 123)
            releaseNote(0, true, true);
        return true;
    case 0x30:
        return true;
    default:
        return false;
    }
}

void TestSynth::start(const uint8_t* event)
{
    const K7NoteHead note = k7ReadNote(event);
    K7Voice* record = startVoice(0, nullptr);
    if (!record)
        return;
    TestSynthVoice& v = *K7Voice::emplace<TestSynthVoice>(record);
    v.note = note.key & 0x7F;
    const float pitch = float(v.note + note.keyOffset) + note.pitchOffset - 69.0f;
    // At most the Nyquist frequency: a cycle is 2.
    v.increment = std::min(std::exp2(pitch / 12.0f) * 880.0f / sampleRate(), 1.0f);
    const float velocity = float(note.velocity & 0x7F);
    // Velocity 100 gives 1.0 before the note's own gain, and 127 gives about 1.61.
    v.amplitude = velocity * velocity * 0.0001f * note.gain;
    v.multiplier = 1.0f;
    v.phase = 0.0f;
}

void TestSynth::releaseNote(int note, bool all, bool fast)
{
    forEachVoice<TestSynthVoice>([&](TestSynthVoice& v) {
        if (all || v.note == note) {
            v.multiplier = kTestSynthRelease;
            v.state = fast ? 0 : 1;
        }
    });
}

K7Voice* TestSynth::stealVoice(K7Voice* voice, float* out)
{
    return stealFading<TestSynthVoice>(voice, out, [](TestSynthVoice& v) {
        v.multiplier = kTestSynthRelease;
        v.state = 0;
    });
}

const void* TestSynth::getData(int id, int& length)
{
    if (uint32_t(id) != kTestSynthRendered)
        return K7VoicedInstrument::getData(id, length);
    m_blocksAnswered = m_blocks.load(std::memory_order_relaxed);
    length = int(sizeof m_blocksAnswered);
    return &m_blocksAnswered;
}

bool TestSynth::render(const Block& block)
{
    const float gain = m_gain;
    const bool sound = renderVoices<TestSynthVoice>([&](TestSynthVoice& v) {
        float p = v.phase;
        float amplitude = v.amplitude;
        for (int i = 0; i < block.frames; ++i) {
            p += v.increment;
            if (p > 1.0f)
                p -= 2.0f;
            amplitude *= v.multiplier;
            // The cubic is 0 at -1, 0 and 1, so the jump from 1 back to -1 makes no step in the
            // wave.
            const float s = (p - p * p * p) * gain * amplitude;
            block.left[i] += s;
            block.right[i] += s;
        }
        v.phase = p;
        v.amplitude = amplitude;
        v.stealLevel = float(v.state) + v.priority + amplitude;
        return amplitude > kTestSynthSilence;
    });
    // Counted before the notice, so a host that asks for the count on hearing it finds this block
    // included.
    m_blocks.fetch_add(1, std::memory_order_relaxed);
    notify(qvObserver::ModuleEvent, int(kTestSynthRendered), 0.0f);
    return sound;
}
