// Every DSP type the build installs beside the program, added as a user adds
// an instrument or an effect while the song plays: the node of that type is
// made on the GUI thread and put into a new mixer channel while another
// thread renders the sound card's blocks, then the channel goes again. The
// processor's first prepare (which sizes its buffers) happens before the
// channel reaches the audio thread, so the audio thread allocates and frees
// nothing, also in the blocks that take the new channel in or let it go.

#include "InstalledEngine.h"

#include "TestSupport/AllocationCounter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace installedtypestest {

using namespace bouncetest;

/// The sound card on a thread of its own: blocks a little faster than real
/// time, each counted, and the allocations and frees of the whole run.
class CardThread
{
public:
    explicit CardThread(SongEngine& engine)
        : m_thread([this, &engine] {
              varnel::test::CountAllocations counted;
              while (!m_stop.load(std::memory_order_acquire)) {
                  engine.cardBlock();
                  m_blocks.fetch_add(1, std::memory_order_release);
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
              }
              allocations = counted.count();
              frees = counted.frees();
          })
    {
    }
    ~CardThread() { stop(); }

    /// Returns once `count` more blocks have run.
    void waitBlocks(long count)
    {
        const long until = m_blocks.load(std::memory_order_acquire) + count;
        while (m_blocks.load(std::memory_order_acquire) < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void stop()
    {
        m_stop.store(true, std::memory_order_release);
        if (m_thread.joinable())
            m_thread.join();
    }

    long allocations = -1;
    long frees = -1;

private:
    std::atomic<bool> m_stop{false};
    std::atomic<long> m_blocks{0};
    std::thread m_thread;
};

TEST(InstalledTypes, EachTypeComesAndGoesWhileBlocksRunWithoutAnAudioThreadAllocation)
{
    ASSERT_EQ(varnel::test::uncountedAllocationKinds(), "");
    apptest::InstalledEngine installed;
    SongEngine& engine = installed.engine;
    engine.selectSong(4.0);
    InstrumentControllerManager& instruments = *installed.instruments;
    MixerController& mixer = *installed.mixer;
    const QStringList types = installed.dsps->dspTypes();
    ASSERT_TRUE(types.contains("Plexa") && types.contains("AudioPlayback") && types.contains("Delay"))
        << types.join(' ').toStdString();
    // The device's first blocks prepare the fixed channels for its format.
    for (int i = 0; i < 4; ++i)
        engine.cardBlock();
    mixer.idle();

    for (const QString& type : types) {
        SCOPED_TRACE(type.toStdString());
        CardThread card(engine);
        card.waitBlocks(2);
        const QString id = instruments.createInstrumentOfType(type);
        ASSERT_FALSE(id.isEmpty());
        const QString channel = mixer.addChannelForInstrument(id);
        ASSERT_FALSE(channel.isEmpty());
        card.waitBlocks(6);
        mixer.removeChannel(channel);
        card.waitBlocks(2);
        mixer.idle();
        instruments.releaseInstrument(id);
        card.waitBlocks(2);
        card.stop();
        EXPECT_EQ(card.allocations, 0);
        EXPECT_EQ(card.frees, 0);
        mixer.idle();
    }
}

} // namespace installedtypestest
