#pragma once
// Small part modules for patch tests and benchmarks, registered under their
// own type names:
// - "TestMidi" (MIDI processor): passes every event to the parts nested
//   under it and runs their audio itself;
// - "TestGroup" (group): runs the parts nested under it and feeds them MIDI;
// - "TestTone" (instrument): adds its Level parameter as a constant to the
//   left and right channels;
// - "TestGain" (effect): multiplies the channels by 2 x Gain (Gain 0.25 by
//   default, so x0.5);
// - "TestFilter" (effect): a one-pole low-pass per channel;
// - "TestPanel" (instrument): one parameter of each kind documents carry:
//   Level (percent), Mode (the list "Low|Normal|High"), Octave (-4..4, no
//   item texts), Label (a text row) and Blob (a data row); it plays like
//   TestTone;
// - "TestWide" (effect): 78 percent parameters "P0".."P77", a pass-through
//   (patch documents as large as the engine's largest modules);
// - "TestVoices" (instrument): plays like TestTone and takes a voice from
//   the patch's pool for every note it starts; its prepare gives every voice
//   back, as voiced effects do.
// Each module logs the MIDI events it receives and counts its blocks; none
// allocates after construction (TestPanel's text and data rows allocate on
// the control thread that sets them).

#include "K7Engine/K7Patch.h"
#include "K7Engine/K7VoiceUser.h"

#include <atomic>
#include <string>

namespace k7test {

constexpr int kLogSize = 256;

/// Parts that exist now (construction minus destruction).
std::atomic<int>& liveParts();

class TestPart : public qvDSP
{
public:
    TestPart(qel::INode* parent, qvStreamInfo* info, const ParameterDescriptor* table, int count);
    ~TestPart() override;

    /// Takes 'K7pc' (its entry), 'K7ps' (the patch state) and 'K7zz'.
    bool setData(int id, const void* data, int length) override;
    bool receiveMidi(const uint8_t* event) override;
    bool prepare(qvStreamInfo* info) override;

    // What the tests read (after the audio side stopped, or on one thread).
    int eventCount() const { return m_logCount; }
    const uint8_t* event(int i) const { return m_log[i]; }
    void clearLog() { m_logCount = 0; }
    int blocks() const { return m_blocks.load(std::memory_order_relaxed); }
    const K7PartEntry* entry() const { return m_entry.load(std::memory_order_relaxed); }
    K7PatchState* patchState() const { return m_state; }
    int entryMessages() const { return m_entryMessages; }
    int stateMessages() const { return m_stateMessages; }
    int resets() const { return m_resets; }
    int prepares() const { return m_prepares; }
    /// Events of a kind (first byte) in the log.
    int count(uint8_t kind) const;
    /// The last event of a kind, or null.
    const uint8_t* last(uint8_t kind) const;

protected:
    void log(const uint8_t* event);
    void countBlock() { m_blocks.fetch_add(1, std::memory_order_relaxed); }
    /// Runs the parts nested under this part, through the patch.
    void runChildren(float** buffers, int frames, unsigned* flags, int offset);

private:
    std::atomic<const K7PartEntry*> m_entry{nullptr};
    K7PatchState* m_state = nullptr;
    int m_entryMessages = 0;
    int m_stateMessages = 0;
    int m_resets = 0;
    int m_prepares = 0;
    int m_preparesSeenByMidi = 0;
    uint8_t m_log[kLogSize][32] = {};
    int m_logCount = 0;
    std::atomic<int> m_blocks{0};
};

class TestMidi : public TestPart
{
public:
    TestMidi(qel::INode* parent, qvStreamInfo* info);
    bool receiveMidi(const uint8_t* event) override;
    void process(float** buffers, float**, int frames, unsigned* flags, int offset) override;
};

class TestGroup : public TestMidi
{
public:
    using TestMidi::TestMidi;
};

class TestTone : public TestPart
{
public:
    TestTone(qel::INode* parent, qvStreamInfo* info);
    void process(float** buffers, float**, int frames, unsigned* flags, int offset) override;
};

class TestGain : public TestPart
{
public:
    TestGain(qel::INode* parent, qvStreamInfo* info);
    void process(float** buffers, float**, int frames, unsigned* flags, int offset) override;
};

class TestFilter : public TestPart
{
public:
    TestFilter(qel::INode* parent, qvStreamInfo* info);
    void process(float** buffers, float**, int frames, unsigned* flags, int offset) override;

private:
    float m_z[2] = {};
};

class TestPanel : public TestTone
{
public:
    enum Row { Level, Mode, Octave, Label, Blob, RowCount };
    TestPanel(qel::INode* parent, qvStreamInfo* info);
    /// The Label and Blob rows, besides TestPart's messages.
    bool setData(int id, const void* data, int length) override;
    const void* getData(int id, int& length) override;

private:
    std::string m_rows[RowCount];
};

class TestWide : public TestPart
{
public:
    static constexpr int Rows = 78;
    TestWide(qel::INode* parent, qvStreamInfo* info);
    void process(float** buffers, float**, int frames, unsigned* flags, int offset) override;
};

class TestVoices : public TestTone, public K7VoiceUser
{
public:
    TestVoices(qel::INode* parent, qvStreamInfo* info);
    ~TestVoices() override;
    /// A note start takes a voice.
    bool receiveMidi(const uint8_t* event) override;
    /// Gives every voice back first.
    bool prepare(qvStreamInfo* info) override;
};

/// Registers the test types once.
void registerTestParts();

/// A one-line "K7Part" document.
std::string partDocument(const char* type, const char* name = nullptr, const char* body = "");

} // namespace k7test
