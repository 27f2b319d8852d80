// The sequencers' position answers ("curp") asked from two threads: the
// patch asks from the audio thread while an editor asks from its own. An
// answer one thread holds must not change under it when the other thread
// asks after the position moved.

#include "MidiFacts.h"
#include "MidiTestRig.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace positionanswertest {

using miditest::MidiRig;

float readFloat(const void* p)
{
    float f = 0.0f;
    std::memcpy(&f, p, sizeof f);
    return f;
}

TEST(PositionAnswers, AnAnswerHeldByOneThreadOutlivesTheOtherThreadsQuestion)
{
    for (const char* type :
         {"PolyStepSequencer", "SimpleDrumSequencer", "PolyPhraseSeq", "ChordProcessor", "SliceSequencer"}) {
        MidiRig rig(type);
        const miditest::MidiFacts& facts = miditest::midiFacts(type);
        for (const miditest::DataRowFacts& row : facts.rows)
            ASSERT_TRUE(rig.module().setData(row.id, row.valid.data(), int(row.valid.size()))) << type;
        for (int key : facts.keys)
            rig.noteOn(key);
        rig.run(4096, 256);

        const int curp = int(qvFourCC("curp"));
        int n = 0;
        const void* held = rig.module().getData(curp, n);
        ASSERT_TRUE(held != nullptr && n == 4) << type << " answers its position while playing";
        const float before = readFloat(held);

        rig.run(4096, 256);
        float otherAnswer = before;
        std::thread editor([&] {
            int m = 0;
            if (const void* answer = rig.module().getData(curp, m))
                otherAnswer = readFloat(answer);
        });
        editor.join();
        ASSERT_NE(otherAnswer, before) << type << ": the position moved";
        EXPECT_EQ(readFloat(held), before) << type << ": the other thread's answer overwrote this one's";
    }
}

} // namespace positionanswertest
