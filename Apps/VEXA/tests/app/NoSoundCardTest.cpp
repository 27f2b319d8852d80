// The whole program on a machine where no sound card runs a block: what a
// session open removes (the previous session's instruments, with their
// sample banks) must still be freed.
#include "ProgramRig.h"

#include "dsp/Mixer.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <chrono>

namespace {

/// Bytes the allocator hands out now (0 under a sanitizer's allocator).
long long heapInUse()
{
    malloc_trim(0);
    return static_cast<long long>(mallinfo2().uordblks);
}

TEST(NoSoundCard, EachOpenFreesThePreviousSession)
{
    varnel::test::TempDir dir;
    apptest::Program program(dir, demosession::HostDevices::LeftClosed);
    ASSERT_EQ(program.host->currentAudioDevice(), nullptr);
    // Every idle tick after one without a block counts as quiet.
    program.client->setQuietBeforeTakingTheEngine(std::chrono::milliseconds(0));
    // Five synth instruments with their banks.
    const QString harbour = apptest::committedDemo(demosession::songs().at(1));
    program.open(harbour);
    program.open(harbour);
    Mixer* mixer = program.client->mixer();
    const int copiesAfterOneReopen = mixer->listCopiesAlive();
    const long long heapAfterOneReopen = heapInUse();
    constexpr int kMoreOpens = 3;
    for (int n = 0; n < kMoreOpens; ++n)
        program.open(harbour);
    EXPECT_EQ(mixer->listCopiesAlive(), copiesAfterOneReopen) << "every open keeps the instruments it removed";
    const long long perOpen = (heapInUse() - heapAfterOneReopen) / kMoreOpens;
    RecordProperty("heap_bytes_per_open", std::to_string(perOpen));
    // The session weighs several megabytes; what stays per open is noise.
    EXPECT_LT(perOpen, 1024 * 1024) << "heap kept per open";
}

} // namespace
