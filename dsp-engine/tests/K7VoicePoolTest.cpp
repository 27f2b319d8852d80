// The voice pool: allocation and stealing at the pool's limit, the patch's
// mute groups and polyphony, the user's own limit, the processing-load limit,
// per-voice storage, and users retired while an audio thread steals voices,
// stalls inside the pool or has stopped without saying so.
#include "K7Engine/K7PatchVoices.h"
#include "K7Engine/K7ProcessingGate.h"
#include "K7Engine/K7VoiceManager.h"
#include "K7Engine/K7VoiceUser.h"

#include "K7EngineTest/K7PausePoints.h"

#include "TestSupport/JoinedThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Fixtures

struct Event
{
    // TakenAway is logged by voiceReclaimed, the path on which the pool takes a voice for itself.
    // Stolen is logged by stealVoice, the path on which the user is asked to stop one of its
    // voices.
    enum Kind { TakenAway, Stolen } kind;
    int user;
    int voiceIndex;
    bool stillOwnedByUser;  // voice->owner was this user when told
    float stealLevelWhenTold;
    // Filled from the watched user on TakenAway. It is null on Stolen and when no user is watched,
    // so a null proves something only in a test that sets watched.
    K7Voice* newOwnersHead; // the other party's list head at that moment
};

// Each override writes its event first and calls the base class afterwards, so an event shows the
// voice as it was before the user let go of it. A Stolen event is therefore logged even when the
// base class then refuses the steal.
class RecordingUser : public K7VoiceUser
{
public:
    RecordingUser(int id, std::vector<Event>* log) : m_id(id), m_log(log) {}
    // Retiring here, in the most derived destructor, matters while an audio thread runs: until
    // this body ends, virtual calls still reach this class's overrides and its members are alive.
    // Left to a base destructor, both would already be gone.
    ~RecordingUser() override
    {
        // Must be read before retireVoices, which leaves the user without voices.
        if (voiceCount() > 0)
            retiredHolding.fetch_add(1, std::memory_order_relaxed);
        retireVoices();
    }

    /// Users destroyed while they still held voices.
    static inline std::atomic<int> retiredHolding{0};

    void voiceReclaimed(K7Voice* voice) override
    {
        // The level and the owner are copied now because the record may be reused for another
        // voice as soon as the pool hands it on.
        if (m_log)
            m_log->push_back({Event::TakenAway, m_id, voice->index, voice->owner == this,
                              voice->stealLevel, watched ? watched->voices() : nullptr});
        K7VoiceUser::voiceReclaimed(voice);
    }
    K7Voice* stealVoice(K7Voice* voice, float* out) override
    {
        if (m_log)
            m_log->push_back({Event::Stolen, m_id, voice->index, voice->owner == this,
                              voice->stealLevel, nullptr});
        return K7VoiceUser::stealVoice(voice, out);
    }

    /// A user whose list is observed during callbacks.
    K7VoiceUser* watched = nullptr;

private:
    int m_id;
    // Not owned, and null means nothing is recorded. Tests that use a log declare it before their
    // users, so it outlives their destructors. The vector has no lock, and the tests that run an
    // audio thread pass null.
    std::vector<Event>* m_log;
};

// Follows nextOfUser from the head, so the newest voice comes first. The copy lets a test compare
// the links with voiceCount, which is counted separately from this walk.
std::vector<K7Voice*> listOf(K7VoiceUser& user)
{
    std::vector<K7Voice*> voices;
    for (K7Voice* v = user.voices(); v; v = v->nextOfUser)
        voices.push_back(v);
    return voices;
}

// Walks the patch's list, which spans all its users, and adds 1 for each voice whose group
// matches. Group 0 counts the ungrouped voices.
int groupCount(const K7PatchVoices& patch, int group)
{
    int n = 0;
    for (K7Voice* v = patch.firstVoice(); v; v = v->nextOfPatch)
        n += v->muteGroup == group;
    return n;
}

// The manager is declared before the patch that points to it, so it is built first and destroyed
// last. Tests declare the Pool ahead of their users for the same reason: a user's destructor still
// needs both.
struct Pool
{
    Pool()
    {
        // With 0 the patch stops no voices on its own account. The tests that fill the pool from
        // this single patch depend on that, or the patch limit would act before the pool's.
        patch.setMaxPolyphony(0);
    }
    K7VoiceManager manager;
    K7PatchVoices patch{&manager};
};

// ---------------------------------------------------------------------------
// Pool allocation and stealing

class PoolLimit : public ::testing::TestWithParam<int>
{
};

// User a fills the pool to its limit, then b asks for a voice. The log shows what a was told and
// when, and the lists and counters of both users, the patch and the manager are then checked
// against each other.
TEST_P(PoolLimit, StealsTheWeakestVoiceAndTellsItsOwnerBeforeHandingItOn)
{
    const int limit = GetParam();
    Pool pool;
    pool.manager.setPolyphonyLimit(limit);
    std::vector<Event> log;
    RecordingUser a(1, &log);
    RecordingUser b(2, &log);
    a.watched = &b;
    a.init(&pool.patch);
    b.init(&pool.patch);

    std::vector<K7Voice*> started;
    for (int i = 0; i < limit; ++i) {
        K7Voice* v = a.startVoice(0, nullptr);
        ASSERT_NE(v, nullptr) << i;
        EXPECT_EQ(v->stealLevel, K7Voice::FreshStealLevel);
        // Levels run from 100 to 106 and repeat, so they all stay well above the 5.0 given to the
        // pair below and the victim is not left to chance.
        v->stealLevel = 100.0f + float(i % 7);
        started.push_back(v);
    }
    EXPECT_EQ(pool.manager.activeCount(), limit);
    // Two voices share the lowest level: the newer of them goes.
    K7Voice* older = started[limit / 4];
    // With a limit of 32 the pair is started[8] and started[16]. Both lie inside the list, so a
    // search that merely took the first or last voice would fail.
    K7Voice* newer = started[limit / 2];
    older->stealLevel = 5.0f;
    newer->stealLevel = 5.0f;
    // Saved before the steal because the same record comes back as b's voice; from then on the
    // pointer newer describes that voice and no longer the victim.
    const int victim = newer->index;

    K7Voice* got = b.startVoice(0, nullptr);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->index, victim);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].kind, Event::TakenAway);
    EXPECT_EQ(log[0].user, 1);
    EXPECT_EQ(log[0].voiceIndex, victim);
    EXPECT_TRUE(log[0].stillOwnedByUser);
    EXPECT_EQ(log[0].stealLevelWhenTold, 5.0f);
    // b's list was still empty when a was told. Linking the voice to b first would leave one
    // record in two users' lists at once.
    EXPECT_EQ(log[0].newOwnersHead, nullptr) << "the new owner had the voice already";

    EXPECT_EQ(got->owner, &b);
    EXPECT_EQ(got->stealLevel, K7Voice::FreshStealLevel);
    EXPECT_EQ(got->state, 4);
    EXPECT_EQ(pool.manager.activeCount(), limit);
    EXPECT_EQ(a.voiceCount(), limit - 1);
    EXPECT_EQ(b.voiceCount(), 1);
    EXPECT_EQ(int(listOf(a).size()), limit - 1);
    EXPECT_EQ(pool.patch.patchVoiceCount(), limit);
    // A reused record must move to the newest end of the in-use list, since age is judged by
    // position and a stale place would make it look old.
    EXPECT_EQ(pool.manager.newestInUse(), got);
    for (K7Voice* v : listOf(a))
        EXPECT_NE(v->index, victim);

    // The next steal finds the older of the pair.
    K7Voice* second = b.startVoice(0, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->index, older->index);
}

// At 32 the limit acts while records are still free; at PoolSize no free record is left, so the
// steal has to supply the record itself.
INSTANTIATE_TEST_SUITE_P(Limits, PoolLimit, ::testing::Values(32, K7VoiceManager::PoolSize));

TEST(VoicePool, FreeVoicesFirstThenTheLimitHolds)
{
    Pool pool;
    pool.manager.setPolyphonyLimit(4);
    RecordingUser a(1, nullptr);
    a.init(&pool.patch);
    std::set<int> indexes;
    for (int i = 0; i < 4; ++i)
        indexes.insert(a.startVoice(0, nullptr)->index);
    EXPECT_EQ(indexes.size(), 4u);
    // The fifth start finds four voices in use, all of them a's. One is taken and one is added, so
    // both counts stay at 4.
    a.startVoice(0, nullptr);
    EXPECT_EQ(pool.manager.activeCount(), 4);
    EXPECT_EQ(a.voiceCount(), 4) << "stealing from itself keeps the count";

    a.releaseAll();
    EXPECT_EQ(pool.manager.activeCount(), 0);
    EXPECT_EQ(a.voiceCount(), 0);
    EXPECT_EQ(pool.patch.patchVoiceCount(), 0);
}

// Both entrances are tried: allocate on the manager, and startVoice, which must pass the failure
// on as null without linking anything to the user.
TEST(VoicePool, ALimitOfZeroGivesNothing)
{
    Pool pool;
    pool.manager.setPolyphonyLimit(0);
    RecordingUser a(1, nullptr);
    a.init(&pool.patch);
    EXPECT_EQ(pool.manager.allocate(&a), nullptr);
    EXPECT_EQ(a.startVoice(0, nullptr), nullptr);
    EXPECT_EQ(a.voiceCount(), 0);
    EXPECT_EQ(pool.manager.activeCount(), 0);
}

TEST(VoicePool, ReleaseIgnoresForeignAndFreeVoices)
{
    Pool pool;
    K7VoiceManager other;
    RecordingUser a(1, nullptr);
    a.init(&pool.patch);
    K7Voice* v = pool.manager.allocate(&a);
    ASSERT_NE(v, nullptr);
    // This voice belongs to the first manager, so the second must leave it alone even though its
    // index would also be valid there.
    other.release(v);
    pool.manager.release(nullptr);
    K7Voice outsider;
    // The stranger carries a valid index that is in use. A release that trusted the index instead
    // of comparing the record itself would free v here.
    outsider.index = v->index;
    pool.manager.release(&outsider);
    EXPECT_EQ(pool.manager.activeCount(), 1);
    pool.manager.release(v);
    // A second release of the same voice must do nothing; otherwise the count would drop below
    // zero or the record would enter the free list twice.
    pool.manager.release(v);
    EXPECT_EQ(pool.manager.activeCount(), 0);
    EXPECT_EQ(pool.manager.newestInUse(), nullptr);
}

// ---------------------------------------------------------------------------
// Voice records

struct LevelVoice : K7Voice
{
    float firstLevel() const override { return left; }
    float secondLevel() const override { return right; }
    float left = 0.25f;
    float right = 0.75f;
    // Bulk that makes the type far larger than the plain header, so the size check and the
    // in-place construction are tried with a realistic load.
    unsigned char state_[2000] = {};
};

// A module's own voice type is built over a pool record. The pool's fields must survive that, and
// the record must lose the module's type once it is released.
TEST(VoicePool, ModuleVoiceTypesKeepTheHeaderAndFitARecord)
{
    static_assert(K7VoiceManager::voiceSizeAtLeast(sizeof(LevelVoice)));
    // The bound is inclusive: a type of exactly the record size fits, and one byte more does not.
    EXPECT_TRUE(K7VoiceManager::voiceSizeAtLeast(K7VoiceRecordSize));
    EXPECT_FALSE(K7VoiceManager::voiceSizeAtLeast(K7VoiceRecordSize + 1));
    EXPECT_EQ(sizeof(K7Voice) % alignof(void*), 0u);

    Pool pool;
    RecordingUser a(1, nullptr);
    a.init(&pool.patch);
    K7Voice* v = a.startVoice(3, nullptr);
    ASSERT_NE(v, nullptr);
    const int index = v->index;
    // Builds the derived type in the same memory and carries the header over. The address must not
    // change, because the user's, patch's and pool's lists already point at it.
    LevelVoice* lv = K7Voice::emplace<LevelVoice>(v);
    EXPECT_EQ(static_cast<K7Voice*>(lv), v);
    EXPECT_EQ(lv->index, index);
    EXPECT_EQ(lv->owner, &a);
    EXPECT_EQ(lv->state, 4);
    EXPECT_EQ(lv->muteGroup, 3);
    EXPECT_EQ(a.voices(), v);
    // Called through the plain pointer, so 0.25 shows that the virtual call reaches the new type.
    // A plain voice answers 0, as the check after the release relies on.
    EXPECT_EQ(v->firstLevel(), 0.25f);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(v) % K7VoiceRecordAlign, 0u);

    // Back in the pool the record is a plain voice again.
    a.releaseAll();
    K7Voice* again = pool.manager.allocate(&a);
    ASSERT_EQ(again->index, index);
    EXPECT_EQ(again->firstLevel(), 0.0f);
    pool.manager.release(again);
}

// ---------------------------------------------------------------------------
// Steal candidates

TEST(VoicePool, StealCandidateWeighsAgeAlongThePatchAndSkipsSilencedVoices)
{
    // Newest first: chain[0] is the newest voice.
    K7Voice chain[4];
    for (int i = 0; i < 4; ++i) {
        chain[i].state = 4;
        // Both links describe the same order, so each case has one right answer whichever of the
        // two lists the search follows.
        chain[i].nextOfPatch = i < 3 ? &chain[i + 1] : nullptr;
        chain[i].nextOfUser = i < 3 ? &chain[i + 1] : nullptr;
    }
    struct Case
    {
        const char* what;
        float levels[4];
        int states[4];
        // True adds the age term to each level, false compares the bare levels.
        bool weighted;
        int expected;
    };
    // In the second case the scores are 11, 10.95, 11.01 and 11.029, so voice 1 wins although
    // voice 0 has the lowest level. In the fourth, voice 1 is passed over for its state 0, and of
    // 11, 10.81 and 10.729 the last is lowest. Without weights, equal levels go to the voice
    // further down the chain. States 0 and -1 do not compete, while 1 and 4 do.
    const Case cases[] = {
        // Weighted scores: level + 1, + 0.9, + 0.81, + 0.729.
        {"equal levels: the oldest", {10, 10, 10, 10}, {4, 4, 4, 4}, true, 3},
        {"weights decide", {10, 10.05f, 10.2f, 10.3f}, {4, 4, 4, 4}, true, 1},
        {"a low level beats age", {1, 10, 10, 10}, {4, 4, 4, 4}, true, 0},
        {"fading voices never compete", {10, 1, 10, 10}, {4, 0, 4, 4}, true, 3},
        {"plain: lowest level", {3, 2, 5, 4}, {4, 4, 4, 4}, false, 1},
        {"plain: the older of equals", {2, 2, 5, 4}, {4, 4, 4, 4}, false, 1},
        {"plain: released voices compete", {3, 2, 5, 1}, {4, 4, 4, 1}, false, 3},
        {"nothing competes: the first", {1, 1, 1, 1}, {0, 0, 0, -1}, false, 0},
    };
    for (const Case& c : cases) {
        for (int i = 0; i < 4; ++i) {
            chain[i].stealLevel = c.levels[i];
            chain[i].state = c.states[i];
        }
        EXPECT_EQ(K7VoiceManager::findStealCandidate(&chain[0], c.weighted), &chain[c.expected])
            << c.what;
    }
    // An empty list has no first voice to fall back on, so the answer is null.
    EXPECT_EQ(K7VoiceManager::findStealCandidate(nullptr, true), nullptr);
}

// ---------------------------------------------------------------------------
// Patch limits

TEST(VoicePool, MuteGroupsHoldTheirLimits)
{
    for (int limit : {1, 2, 3, 32}) {
        Pool pool;
        std::vector<Event> log;
        RecordingUser a(1, &log);
        a.init(&pool.patch);
        pool.patch.setMuteGroupLimit(5, limit);
        K7Voice* other = a.startVoice(2, nullptr);
        // Both bystanders are far weaker than the group's voices at 50. A search that looked
        // beyond group 5 would pick them first, and the counts below would show it.
        other->stealLevel = 1.0f;
        K7Voice* ungrouped = a.startVoice(0, nullptr);
        ungrouped->stealLevel = 1.0f;

        // Holds indexes and not pointers, because a stopped voice's record can be reused by a
        // later start.
        std::vector<int> started;
        // Three starts beyond the limit give exactly three stops. With a limit of 2, five voices
        // start, and started[0], started[1] and started[2] are stopped in that order.
        for (int i = 0; i < limit + 3; ++i) {
            K7Voice* v = a.startVoice(5, nullptr);
            ASSERT_NE(v, nullptr);
            started.push_back(v->index);
            EXPECT_LE(groupCount(pool.patch, 5), limit) << "limit " << limit << " voice " << i;
            // Raised after each start because a group of one spares voices that are still at the
            // fresh level; without this, the run with limit 1 would exceed its limit.
            v->stealLevel = 50.0f; // established
        }
        EXPECT_EQ(groupCount(pool.patch, 5), limit);
        EXPECT_EQ(groupCount(pool.patch, 2), 1);
        EXPECT_EQ(groupCount(pool.patch, 0), 1);
        // The oldest voices of the group were stopped, in order.
        ASSERT_EQ(int(log.size()), 3) << "limit " << limit;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(log[i].kind, Event::Stolen);
            EXPECT_EQ(log[i].voiceIndex, started[i]);
        }
        // The group at its limit plus the two bystanders.
        EXPECT_EQ(a.voiceCount(), limit + 2);
        EXPECT_EQ(pool.patch.patchVoiceCount(), limit + 2);
    }
}

// Notes started together in one block form a chord and must not cut each other off, so a group of
// one may briefly hold more than one voice. No limit is set here: the test relies on group 1
// having a limit of one by default.
TEST(VoicePool, AMuteGroupOfOneStopsThePreviousVoiceOnlyOnceItIsEstablished)
{
    Pool pool;
    std::vector<Event> log;
    RecordingUser a(1, &log);
    a.init(&pool.patch);
    K7Voice* first = a.startVoice(1, nullptr);
    // Still at the fresh level (started in the same block): kept.
    K7Voice* second = a.startVoice(1, nullptr);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(groupCount(pool.patch, 1), 2);
    first->stealLevel = 10.0f;
    second->stealLevel = 10.0f;
    // Both earlier voices have left the fresh level, so this single start stops the two of them
    // and not just one.
    a.startVoice(1, nullptr);
    EXPECT_EQ(log.size(), 2u);
    EXPECT_EQ(groupCount(pool.patch, 1), 1);
}

// The patch limit counts the voices of all its users. Here b starts the fourth voice, yet a is
// told to stop one, because the oldest voice is a's.
TEST(VoicePool, PatchPolyphonyStopsTheAgeWeightedCandidate)
{
    Pool pool;
    pool.patch.setMaxPolyphony(3);
    std::vector<Event> log;
    RecordingUser a(1, &log);
    RecordingUser b(2, &log);
    a.init(&pool.patch);
    b.init(&pool.patch);
    K7Voice* oldest = a.startVoice(0, nullptr);
    K7Voice* middle = b.startVoice(0, nullptr);
    K7Voice* newest = a.startVoice(0, nullptr);
    // Equal levels leave the decision to age: the three score 21, 20.9 and 20.81 from newest to
    // oldest, and the lowest goes.
    for (K7Voice* v : {oldest, middle, newest})
        v->stealLevel = 20.0f;
    const int oldestIndex = oldest->index;
    b.startVoice(0, nullptr);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].user, 1);
    EXPECT_EQ(log[0].voiceIndex, oldestIndex);
    EXPECT_EQ(pool.patch.patchVoiceCount(), 3);
    EXPECT_EQ(pool.patch.priorityStep(), 1);
    EXPECT_EQ(newest->priority, 2.0f) << "patch step 1 + user priority 1";
}

// ---------------------------------------------------------------------------
// The user's own limit

TEST(VoicePool, UserPolyphonyStealsItsWeakestAndReportsItsLevels)
{
    Pool pool;
    std::vector<Event> log;
    RecordingUser a(1, &log);
    a.init(&pool.patch);
    a.setPolyphony(2);
    // Given a type with known levels so that the values reported on the steal can be recognised.
    K7Voice* v1 = K7Voice::emplace<LevelVoice>(a.startVoice(0, nullptr));
    K7Voice* v2 = a.startVoice(0, nullptr);
    v1->stealLevel = 3.0f;
    v2->stealLevel = 7.0f;
    // Starts at -1, a value neither level function returns, so an array left unwritten would be
    // noticed.
    float out[2] = {-1.0f, -1.0f};
    K7Voice* v3 = a.startVoice(0, out);
    ASSERT_NE(v3, nullptr);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].kind, Event::Stolen);
    EXPECT_EQ(out[0], 0.25f);
    EXPECT_EQ(out[1], 0.75f);
    EXPECT_EQ(a.voiceCount(), 2);
    EXPECT_EQ(pool.manager.activeCount(), 2);
    // The new voice stands at the head and v2 has kept its place. v1 had the lower level, 3
    // against 7, and is gone.
    EXPECT_EQ(listOf(a), (std::vector<K7Voice*>{v3, v2}));
}

TEST(VoicePool, StealingAVoiceThatIsNotTheUsersChangesNothing)
{
    Pool pool;
    RecordingUser a(1, nullptr);
    RecordingUser b(2, nullptr);
    a.init(&pool.patch);
    b.init(&pool.patch);
    K7Voice* v = a.startVoice(0, nullptr);
    // Ownership is checked before anything is unlinked, so the refusal leaves the lists and counts
    // as they were.
    EXPECT_EQ(b.stealVoice(v, nullptr), nullptr);
    EXPECT_EQ(a.voiceCount(), 1);
    EXPECT_EQ(pool.manager.activeCount(), 1);
    pool.patch.removeVoice(nullptr);
    K7Voice stranger;
    // A voice that is not in the patch's list must not lower its count.
    pool.patch.removeVoice(&stranger);
    EXPECT_EQ(pool.patch.patchVoiceCount(), 1);
}

// ---------------------------------------------------------------------------
// Processing load

TEST(VoicePool, LoadLimitShedsVoicesUnderLoad)
{
    Pool pool;
    std::vector<Event> log;
    RecordingUser a(1, &log);
    a.init(&pool.patch);
    // Levels run from 10 to 29 in starting order, so the weakest voice is also the oldest and each
    // step below has a known victim.
    for (int i = 0; i < 20; ++i)
        a.startVoice(0, nullptr)->stealLevel = 10.0f + float(i);

    pool.manager.loadLimit(K7VoiceManager::Load::Over); // over the hard budget: taken away
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].kind, Event::TakenAway);
    EXPECT_EQ(log[0].stealLevelWhenTold, 10.0f);
    EXPECT_EQ(pool.manager.activeCount(), 19);
    // The limit follows the number of voices left: 20 were sounding, one was shed, and 19 becomes
    // the ceiling.
    EXPECT_EQ(pool.manager.currentLoadLimit(), 19);
    EXPECT_EQ(a.voiceCount(), 19);

    pool.manager.loadLimit(K7VoiceManager::Load::Moderate); // moderately over: asked to stop
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].kind, Event::Stolen);
    EXPECT_EQ(log[1].stealLevelWhenTold, 11.0f);
    EXPECT_EQ(pool.manager.effectiveLimit(), 18);

    a.startVoice(0, nullptr); // at the load limit: steals
    EXPECT_EQ(pool.manager.activeCount(), 18);

    // Brings the count down to the floor without the load limit's help, so the next call meets
    // exactly 16 voices.
    while (a.voiceCount() > 16)
        a.stealVoice(a.voices(), nullptr);
    pool.manager.loadLimit(K7VoiceManager::Load::Over);
    EXPECT_EQ(pool.manager.currentLoadLimit(), K7VoiceManager::LoadFloor);
    EXPECT_EQ(pool.manager.activeCount(), 16) << "no voice is shed at or below 16";

    // Once the load is back within budget the limit opens fully in one step; it does not climb
    // back voice by voice.
    pool.manager.loadLimit(K7VoiceManager::Load::Within);
    EXPECT_EQ(pool.manager.currentLoadLimit(), K7VoiceManager::PoolSize);
    pool.manager.setPolyphonyLimit(5000);
    // A user limit beyond the pool is cut to PoolSize, as there are no more records to give.
    EXPECT_EQ(pool.manager.effectiveLimit(), K7VoiceManager::PoolSize);
}

// ---------------------------------------------------------------------------
// Voice storage

TEST(VoicePool, VoiceStorageGivesEveryVoiceABlockOfItsOwn)
{
    constexpr std::size_t ring = 10000 * sizeof(float); // a 40 kB delay ring
    Pool pool;
    RecordingUser a(1, nullptr);
    a.init(&pool.patch);
    ASSERT_TRUE(a.reserveVoiceStorage(ring, 3));
    EXPECT_EQ(a.freeVoiceStorage(), 3);

    std::set<void*> blocks;
    std::vector<K7Voice*> voices;
    for (int i = 0; i < 3; ++i) {
        K7Voice* v = a.startVoice(0, nullptr);
        ASSERT_NE(v, nullptr);
        ASSERT_NE(v->storage, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(v->storage) % K7VoiceRecordAlign, 0u);
        // Each block is filled from end to end with its own value: 0x5A, 0x5B, 0x5C. The last
        // bytes are read after all three are written, so blocks that overlapped would show a later
        // voice's value.
        std::memset(v->storage, 0x5A + i, ring);
        blocks.insert(v->storage);
        voices.push_back(v);
    }
    EXPECT_EQ(blocks.size(), 3u);
    EXPECT_EQ(a.freeVoiceStorage(), 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(static_cast<unsigned char*>(voices[i]->storage)[ring - 1], 0x5A + i);

    // No block left: the note is dropped and nothing else changes.
    EXPECT_EQ(a.startVoice(0, nullptr), nullptr);
    // The failed start must also give back any pool voice it had taken, or the pool would slowly
    // fill with voices nobody owns.
    EXPECT_EQ(a.voiceCount(), 3);
    EXPECT_EQ(pool.manager.activeCount(), 3);
    // Replacing the blocks now would pull the memory from under sounding voices, so the request is
    // refused while voices are held.
    EXPECT_FALSE(a.reserveVoiceStorage(ring, 8)) << "voices are held";

    a.stealVoice(voices[1], nullptr);
    EXPECT_EQ(a.freeVoiceStorage(), 1);
    K7Voice* again = a.startVoice(0, nullptr);
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again->storage, nullptr);

    // The pool taking a voice away returns its block as well.
    pool.manager.setPolyphonyLimit(3);
    RecordingUser b(2, nullptr);
    b.init(&pool.patch);
    // a holds all three voices the pool allows, so this start takes one from it. b has reserved no
    // storage, hence its voice has none, while a's block goes back to a.
    ASSERT_NE(b.startVoice(0, nullptr), nullptr);
    EXPECT_EQ(a.freeVoiceStorage(), 1);
    EXPECT_EQ(b.voices()->storage, nullptr);
    b.releaseAll();
    a.releaseAll();
    EXPECT_EQ(a.freeVoiceStorage(), 3);
    // With no voices held, a request for nothing drops the reserved blocks.
    EXPECT_TRUE(a.reserveVoiceStorage(0, 0));
    EXPECT_EQ(a.voiceStorageCount(), 0);
}

// ---------------------------------------------------------------------------
// Retiring users

TEST(VoicePool, AUserDestroyedWithoutAudioRunningFreesItsVoicesAtOnce)
{
    Pool pool;
    auto a = std::make_unique<RecordingUser>(1, nullptr);
    a->init(&pool.patch);
    for (int i = 0; i < 5; ++i)
        a->startVoice(0, nullptr);
    // The precondition of the test: with no audio thread counted as running, nobody else can be
    // inside the pool and the destructor need not wait.
    ASSERT_FALSE(pool.manager.audioRunning());
    a.reset();
    EXPECT_EQ(pool.manager.activeCount(), 0);
    EXPECT_EQ(pool.patch.patchVoiceCount(), 0);
}

// The control thread destroys users that hold voices while the audio thread
// keeps starting voices and stealing from every user.
TEST(VoicePool, UsersRetiredWhileTheAudioThreadSteals)
{
    Pool pool;
    pool.manager.setPolyphonyLimit(48);
    pool.manager.setAudioRunning(true);

    std::atomic<RecordingUser*> handed{nullptr};
    std::atomic<bool> voicesStarted{false};
    std::atomic<bool> stop{false};
    std::atomic<int> blocks{0};
    RecordingUser player(0, nullptr);
    player.init(&pool.patch);

    std::thread audio([&] {
        // Grows with each start, so voices started earlier are weaker than later ones.
        float level = 0.0f;
        while (!stop.load(std::memory_order_acquire)) {
            pool.manager.beginBlock();
            // The exchange takes the pointer out, so the audio thread picks each user up once and
            // cannot fetch it again after its destruction.
            if (RecordingUser* user = handed.exchange(nullptr, std::memory_order_acq_rel)) {
                for (int i = 0; i < 12; ++i)
                    if (K7Voice* v = user->startVoice(0, nullptr))
                        v->stealLevel = level += 0.5f;
                voicesStarted.store(true, std::memory_order_release);
            }
            for (int i = 0; i < 6; ++i) {
                if (K7Voice* v = player.startVoice(0, nullptr))
                    v->stealLevel = level += 0.5f;
                // Keeps the player at 20 voices or fewer by stopping its newest, at the head of
                // its list.
                if (player.voiceCount() > 20)
                    player.stealVoice(player.voices(), nullptr);
            }
            blocks.fetch_add(1, std::memory_order_relaxed);
            std::this_thread::yield();
        }
    });

    // The counter is shared by all tests in the process, and earlier ones also retire users that
    // hold voices.
    RecordingUser::retiredHolding.store(0);
    for (int round = 0; round < 200; ++round) {
        auto user = std::make_unique<RecordingUser>(round + 1, nullptr);
        user->init(&pool.patch);
        // Cleared before the user is handed over. The other way round, the audio thread could set
        // the flag first and this store would erase it, leaving the loop below waiting for ever.
        voicesStarted.store(false, std::memory_order_relaxed);
        handed.store(user.get(), std::memory_order_release);
        while (!voicesStarted.load(std::memory_order_acquire))
            std::this_thread::yield();
        user.reset(); // retires whatever the audio thread has not stolen yet
    }
    stop.store(true, std::memory_order_release);
    audio.join();
    // Said after the join and before the player is destroyed, as its destructor would otherwise
    // wait for a block that no thread will begin.
    pool.manager.setAudioRunning(false);

    EXPECT_GT(blocks.load(), 0);
    // Guards against an empty pass: if each user had lost its voices beforehand, the retirement
    // under test would not have run.
    EXPECT_GT(RecordingUser::retiredHolding.load(), 0) << "no user was retired holding voices";
    // A voice still owned by one of the destroyed users would hold a dangling owner pointer.
    for (K7Voice* v = pool.manager.newestInUse(); v; v = pool.manager.nextInUse(v))
        EXPECT_EQ(v->owner, &player);
    EXPECT_EQ(pool.manager.activeCount(), player.voiceCount());
    EXPECT_EQ(pool.patch.patchVoiceCount(), player.voiceCount());
}


// The audio thread stalls inside an allocation (a long block) while the
// control thread destroys a user that holds voices. However long the stall,
// the retirement frees nothing beside the audio thread: it waits until the
// audio thread serves it at its next block.
TEST(VoicePool, ARetireNeverFreesVoicesBesideAnAudioThreadStalledInThePool)
{
    Pool pool;
    pool.manager.setAudioRunning(true);
    pool.manager.setAnswerBound(20); // ms: the stall below outlasts it
    RecordingUser player(0, nullptr);
    player.init(&pool.patch);
    auto user = std::make_unique<RecordingUser>(1, nullptr);
    user->init(&pool.patch);
    for (int i = 0; i < 3; ++i)
        ASSERT_NE(user->startVoice(0, nullptr), nullptr);

    k7test::PausePoints points;
    // Set after the user's three voices are started, since those starts run on this thread and
    // would be held too.
    points.hold(K7PausePoint::VoiceAllocate, &pool.manager);
    std::atomic<bool> stop{false};
    // Both steps are needed: the audio thread reads stop only after leaving the held startVoice,
    // so setting stop alone could not end it.
    const auto letGo = [&] {
        points.release(K7PausePoint::VoiceAllocate);
        stop.store(true);
    };
    varnel::test::JoinedThread audio(letGo, [&] {
        pool.manager.beginBlock();
        player.startVoice(0, nullptr); // held inside the pool
        while (!stop.load()) {
            pool.manager.beginBlock();
            std::this_thread::yield();
        }
    });
    ASSERT_TRUE(points.waitHeld(K7PausePoint::VoiceAllocate));
    // Taken while the audio thread is held. The later comparison uses this figure and not a fixed
    // number, so it holds whether or not the stalled allocation is already counted.
    const int inUse = pool.manager.activeCount();

    std::atomic<bool> retired{false};
    varnel::test::JoinedThread control(letGo, [&] {
        user.reset();
        retired.store(true);
    });
    ASSERT_TRUE(points.waitPasses(K7PausePoint::VoiceRetireOverdue, 1, &retired));
    // Past the bound: either the retirement goes on waiting, or it is over.
    const int steps = points.passes(K7PausePoint::VoiceRetireWaiting);
    ASSERT_TRUE(points.waitPasses(K7PausePoint::VoiceRetireWaiting, steps + 2, &retired));
    EXPECT_FALSE(retired.load()) << "the retirement did not wait for the audio thread";
    EXPECT_EQ(pool.manager.activeCount(), inUse)
        << "voices freed while the audio thread is inside the pool";

    points.release(K7PausePoint::VoiceAllocate);
    // Joined before stop is set: the retirement is served by a beginBlock, and stopping the loop
    // first could leave none to come.
    control.join();
    stop.store(true);
    audio.join();
    pool.manager.setAudioRunning(false);
    EXPECT_EQ(player.voiceCount(), 1);
    EXPECT_EQ(pool.manager.activeCount(), 1) << "the user's three voices went at the next block";
    EXPECT_EQ(pool.patch.patchVoiceCount(), 1);
}

// The stream stopped after its last block without anyone saying so: the
// pool still counts the audio as running. A retirement then waits out the
// answer bound and is carried out under the owner's processing gate, which
// proves that no block is inside; it does not wait for a block that will
// not come.
TEST(VoicePool, ARetirementNoBlockServesIsCarriedOutUnderTheProcessingGate)
{
    Pool pool;
    K7ProcessingGate gate;
    pool.manager.setProcessingGate(&gate);
    pool.manager.setAnswerBound(20);
    pool.manager.beginBlock(); // the last block
    // beginBlock alone marks the audio as running. Without that the destructor would free the
    // voices at once and the gate would play no part.
    ASSERT_TRUE(pool.manager.audioRunning());
    auto user = std::make_unique<RecordingUser>(1, nullptr);
    user->init(&pool.patch);
    for (int i = 0; i < 3; ++i)
        ASSERT_NE(user->startVoice(0, nullptr), nullptr);

    // Rescued (the audio said to stop) only when it waits for ever.
    const bool inTime = k7test::finishesInTime([&] { user.reset(); },
                                               [&] { pool.manager.setAudioRunning(false); });
    EXPECT_TRUE(inTime) << "the retirement waited for a block that never came";
    EXPECT_EQ(pool.manager.activeCount(), 0);
    EXPECT_EQ(pool.patch.patchVoiceCount(), 0);
    EXPECT_EQ(gate.skipped(), 0);
}

// However overdue, a retirement is never carried out while a block is
// inside the gate (a long block that has not reached the pool's beginBlock):
// it waits for that block to leave.
TEST(VoicePool, AnOverdueRetirementWaitsForTheBlockInsideTheGate)
{
    Pool pool;
    K7ProcessingGate gate;
    pool.manager.setProcessingGate(&gate);
    pool.manager.setAnswerBound(20);
    pool.manager.setAudioRunning(true);
    auto user = std::make_unique<RecordingUser>(1, nullptr);
    user->init(&pool.patch);
    for (int i = 0; i < 3; ++i)
        ASSERT_NE(user->startVoice(0, nullptr), nullptr);

    std::atomic<bool> inside{false};
    std::atomic<bool> leave{false};
    // This block enters the gate but does not call beginBlock, so the retirement can finish only
    // through the gate, once the block has left.
    varnel::test::JoinedThread audio([&] { leave.store(true); }, [&] {
        if (!gate.enterAudio())
            return;
        inside.store(true);
        while (!leave.load())
            std::this_thread::yield();
        gate.leaveAudio();
    });
    // The retirement must not begin before the gate is occupied, or it could be carried out at
    // once.
    while (!inside.load())
        std::this_thread::yield();

    k7test::PausePoints points;
    std::atomic<bool> retired{false};
    varnel::test::JoinedThread control([&] { leave.store(true); }, [&] {
        user.reset();
        retired.store(true);
    });
    ASSERT_TRUE(points.waitPasses(K7PausePoint::VoiceRetireOverdue, 1, &retired));
    const int steps = points.passes(K7PausePoint::VoiceRetireWaiting);
    ASSERT_TRUE(points.waitPasses(K7PausePoint::VoiceRetireWaiting, steps + 3, &retired));
    EXPECT_FALSE(retired.load()) << "retired beside the block";
    // All three voices are still in use, so nothing was freed part way while the retirement
    // waited.
    EXPECT_EQ(pool.manager.activeCount(), 3);

    leave.store(true);
    audio.join();
    control.join();
    EXPECT_EQ(pool.manager.activeCount(), 0) << "carried out once the block left";
    pool.manager.setAudioRunning(false);
}

} // namespace
