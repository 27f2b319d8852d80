#pragma once
// "MidiTransformer": maps one kind of value (note pitch, note velocity,
// pitch bend, aftertouch or a controller) through a four-point curve with
// a random offset and smoothing, and either rewrites the event, turns it
// into an event of another kind, or uses it to replace or offset the
// values of another kind of event.
//
// Threads: MIDI and blocks on the audio thread; the control thread reads
// the last values and a description of the last event (getData 14, 15)
// through atomics.

#include "K7Midi/K7MidiPart.h"

#include "K7Base/k7Random.h"

#include <atomic>
#include <cstdint>

class MidiTransformer : public K7MidiPart
{
public:
    enum Parameter { Input, Random, Smooth, Convert, Output, X0, Y0, X1, Y1, X2, Y2, X3, Y3, ParameterCount };
    enum class ConvertMode { Off, On, Replace, Offset };
    /// Event codes of the Input and Output lists; controllers are their
    /// controller numbers.
    enum Code { NotePitch = 200, NoteVelocity = 201, PitchBendCode = 202, AftertouchCode = 203 };
    /// getData: the last input and output values (two floats).
    static constexpr int ValuesData = 14;
    /// getData: a text describing the last event.
    static constexpr int LastEventData = 15;

    MidiTransformer(qel::INode* parent, qvStreamInfo* info);
    ~MidiTransformer() override;

    const void* getData(int id, int& length) override;

    void seedRandom(uint32_t seed) { m_random.setSeed(seed); }
    // Audio thread (tests).
    float currentValue() const { return m_current; }
    float targetValue() const { return m_target; }

protected:
    void render(const K7MidiBlock& block) override;
    bool handleMidi(const uint8_t* event) override;
    void applyParameter(int index, float value) override;

private:
    static bool isNoteCode(int code) { return code == NotePitch || code == NoteVelocity; }
    /// The curve's value at v, or false outside X0..X3.
    bool curve(float v, float& y) const;
    void rewrite(const uint8_t* event, int code, float ownValue);
    void make(int code, float c);
    void publishEvent(uint8_t status, int data1, int data2);

    int m_input = NoteVelocity;
    int m_output = 1;
    ConvertMode m_convert = ConvertMode::Off;
    bool m_smoothing = false;
    float m_randomAmount = 0.0f;
    /// Per sample, while smoothing.
    double m_step = 1.0;
    float m_target = 0.0f;
    float m_current = 0.0f;
    float m_x[4] = {0.0f, 0.3f, 0.7f, 1.0f};
    float m_y[4] = {0.0f, 0.3f, 0.7f, 1.0f};
    // The last pitch event's values.
    float m_bend = 0.5f;
    float m_pitchValue = 0.0f;
    uint8_t m_rangeUp = 2;
    uint8_t m_rangeDown = 2;
    K7Rand15 m_random;

    // Shown to the control thread.
    std::atomic<float> m_lastInput{0.0f};
    std::atomic<float> m_lastOutput{0.0f};
    std::atomic<float> m_shownBend{0.5f};
    /// Status (bits 0..7), data 2 (8..15), data 1 (32..63, signed).
    std::atomic<uint64_t> m_lastEvent{0};
    float m_valuesAnswer[2] = {};
    char m_textAnswer[64] = {};
};
