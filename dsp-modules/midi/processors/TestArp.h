#pragma once
// "TestArp": mirrors the keys of the notes passing (key becomes 127 -
// key), note-offs likewise; everything else passes as it came.

#include "K7Midi/K7MidiPart.h"

class TestArp : public K7MidiPart
{
public:
    TestArp(qel::INode* parent, qvStreamInfo* info);
    ~TestArp() override;

protected:
    bool handleMidi(const uint8_t* event) override;
};
