// The phrase players between the threads: phrases replaced on the control
// thread while the audio thread plays them, and Latch and slot changes made
// while a block runs. Run under the thread and address sanitizers.
#include "PauseGate.h"
#include "PlayerTestSupport.h"

#include "players/ChordDetection.h"
#include "players/DrumPlayer.h"
#include "players/PhrasePlayer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace phraseplayersthreadstest {

using miditest::MidiRig;
using miditest::phraseFile;
using players::PhraseSlotModule;
using players::SlotPausePoint;
using playertest::setRow;

struct Player
{
    const char* type;
    int firstFile;
    /// The keys that start slot 0 (chord detection: C major, whose chord
    /// leaves phrase keys 60..72 of C major as they are).
    std::vector<int> keys;
    /// The slot parameter; -1 for none.
    int curPhrase;
};
const Player kPlayers[] = {
    {"ChordDetection", ChordDetection::FirstFileRow, {48, 52, 55}, ChordDetection::CurPhrase},
    {"PhrasePlayer", PhrasePlayer::FirstFileRow, {36}, PhrasePlayer::CurPhrase},
    {"DrumPlayer", DrumPlayer::FirstFileRow, {36}, -1},
};

std::vector<uint8_t> eighths(int key)
{
    std::vector<miditest::PhraseNote> notes;
    for (int i = 0; i < 8; ++i)
        notes.push_back({0.5 * i, key, 0.25});
    return phraseFile(notes);
}

TEST(PhrasePlayersThreads, APhraseReplacedWhileTheAudioThreadHoldsItStaysWhole)
{
    // The audio thread is held holding an event of slot 0's phrase (it
    // schedules the first event for the key it just got); the control
    // thread replaces the phrase twice and frees what it can. The phrase
    // held must still be there: the event queued is the old phrase's, and
    // the next block plays the new one.
    for (const Player& player : kPlayers) {
        MidiRig rig(player.type);
        auto* module = rig.as<PhraseSlotModule>();
        setRow(rig, player.firstFile, eighths(60));
        rig.process(64);

        std::atomic<bool> held{false};
        std::atomic<bool> go{false};
        std::atomic<bool> once{false};
        module->slotPausePoint().set([&](SlotPausePoint) {
            if (once.exchange(true))
                return;
            held.store(true);
            while (!go.load())
                std::this_thread::yield();
        });
        int queuedKey = -1;
        std::thread audio([&] {
            rig.noteOn(player.keys[0]);
            if (const uint8_t* e = rig.as<K7MidiPartArp>()->queuedEvent(0))
                queuedKey = e[1];
            for (std::size_t i = 1; i < player.keys.size(); ++i)
                rig.noteOn(player.keys[i]);
            rig.process(256);
        });
        while (!held.load())
            std::this_thread::yield();
        setRow(rig, player.firstFile, eighths(70));
        setRow(rig, player.firstFile, eighths(72));
        module->idle();
        go.store(true);
        audio.join();
        module->slotPausePoint().set({});

        EXPECT_EQ(queuedKey, 60) << player.type;
        const std::vector<playertest::Hit> h = rig.notes();
        ASSERT_FALSE(h.empty()) << player.type;
        EXPECT_EQ(h.front().key, 72) << player.type;
        module->idle();
    }
}

TEST(PhrasePlayersThreads, SlotsReplacedFromAnotherThreadWhileThisOnePlays)
{
    // A real audio thread plays blocks and keys while the control thread
    // keeps replacing every slot, renaming it and switching slots.
    for (const Player& player : kPlayers) {
        MidiRig rig(player.type, 256);
        rig.capture().reserve(1 << 16);
        auto* module = rig.as<PhraseSlotModule>();
        rig.module().setParameter(player.firstFile - 2, 0.5f);
        std::atomic<bool> done{false};
        std::thread audio([&] {
            int block = 0;
            while (!done.load()) {
                if (block % 16 == 0) {
                    for (int key : player.keys)
                        rig.noteOn(key + (block / 16) % 2);
                }
                if (block % 16 == 8) {
                    for (int key : player.keys)
                        rig.noteOff(key + (block / 16) % 2);
                }
                rig.process(256);
                ++block;
            }
        });
        for (int round = 0; round < 150; ++round) {
            const int slot = round % 3;
            setRow(rig, player.firstFile + slot, eighths(60 + round % 12));
            const std::string name = "take " + std::to_string(round);
            rig.module().setData(player.firstFile + 12 + slot, name.c_str(), int(name.size()) + 1);
            if (player.curPhrase >= 0)
                rig.module().setParameter(player.curPhrase, float(slot) / 12.0f);
            module->idle();
            std::this_thread::yield();
        }
        done.store(true);
        audio.join();
        for (const playertest::Hit& h : rig.notes())
            EXPECT_TRUE(h.key >= 60 && h.key < 74) << player.type << " " << h;
    }
}

// Runs one block of the rig on another thread, held after it took the
// pending work, while `act` runs here.
template <class Act>
void holdBlock(MidiRig& rig, Act act)
{
    miditest::HeldBlock held(&rig.module());
    std::thread audio([&] { rig.process(256); });
    EXPECT_TRUE(held.waitUntilHeld());
    act();
    held.release();
    audio.join();
}

TEST(PhrasePlayersThreads, LatchAndSlotChangesFromTheControlThreadActAtTheNextBlock)
{
    {
        MidiRig rig("DrumPlayer");
        setRow(rig, DrumPlayer::FirstFileRow, eighths(60));
        rig.noteOn(36);
        rig.noteOff(36);
        rig.process(256);
        auto* drums = rig.as<DrumPlayer>();
        holdBlock(rig, [&] { rig.module().setParameter(DrumPlayer::Latch, 0.0f); });
        EXPECT_TRUE(drums->slotPlaying(0)) << "not within the block that was running";
        EXPECT_TRUE(rig.allNotesOff().empty());
        std::thread next([&] { rig.process(256); });
        next.join();
        EXPECT_FALSE(drums->slotPlaying(0));
        EXPECT_EQ(rig.allNotesOff(), (std::vector<int64_t>{512}));
    }
    {
        MidiRig rig("PhrasePlayer");
        setRow(rig, PhrasePlayer::FirstFileRow, eighths(60));
        setRow(rig, PhrasePlayer::FirstFileRow + 1, eighths(70));
        rig.noteOn(36);
        rig.process(256);
        auto* player = rig.as<PhrasePlayer>();
        holdBlock(rig, [&] {
            rig.module().setParameter(PhrasePlayer::CurPhrase, 1.0f / 12.0f);
            rig.module().setParameter(PhrasePlayer::Latch, 1.0f);
        });
        EXPECT_EQ(player->currentSlot(), 0);
        std::thread next([&] { rig.process(256); });
        next.join();
        EXPECT_EQ(player->currentSlot(), 1);
        // Latch took effect too: the key up keeps the phrase going.
        rig.noteOff(36);
        EXPECT_TRUE(player->playing());
    }
}

} // namespace phraseplayersthreadstest
