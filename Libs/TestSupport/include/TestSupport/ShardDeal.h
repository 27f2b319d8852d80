#pragma once
// The shards of a test program dealt by the times of its tests. ctest runs a
// program of long tests as n entries (cmake/VarnelTesting.cmake, SHARDS and
// TIMES); each entry deals the program's tests alike and runs its own share.
// GoogleTest's own sharding deals the tests in turn, which put two of the
// longest in one shard while the others ended early: here the longest are
// dealt first, each to the shard with the least time so far, so that a new
// long test, once listed, lands beside short ones.

#include <string>
#include <string_view>
#include <vector>

namespace varnel::test {

/// A line of a program's times list: the seconds of the tests whose full
/// names ("Suite.Name", parameters included) match `pattern`, written as
/// --gtest_filter takes one ('*' any run of characters, '?' one).
struct TestTime
{
    int seconds = 0;
    std::string pattern;
};

/// The seconds a test no line names.
constexpr int kUnlistedTestSeconds = 1;

/// Reads a times list: one "<seconds> <pattern>" a line, seconds a whole
/// number from 1 to 86400; blank lines and lines starting with '#' are
/// skipped. Answers false, with the line and what is wrong in `error`, for
/// any other line.
bool parseTestTimes(std::string_view text, std::vector<TestTime>& times, std::string& error);

/// The seconds of `test`: those of the first line whose pattern matches it,
/// else kUnlistedTestSeconds.
int secondsOf(const std::vector<TestTime>& times, const std::string& test);

/// The patterns of `times` that match none of `tests` but "*": a test
/// renamed or gone leaves its line behind, and the tests it listed would
/// count the "*" line's seconds only, so that long tests share a shard again.
std::vector<std::string> unmatchedTimes(const std::vector<TestTime>& times, const std::vector<std::string>& tests);

/// The shard (0 to shards - 1) of each of `tests`, given in the program's
/// order: the longest first, each to the shard with the least seconds so far
/// (the lowest on a tie), tests of equal seconds in the program's order. With
/// every test unlisted, test k goes to shard k mod shards, as GoogleTest
/// deals them.
std::vector<int> dealTests(const std::vector<std::string>& tests, const std::vector<TestTime>& times, int shards);

/// Reads "<index>/<count>" (0 <= index < count <= 1000).
bool parseShard(std::string_view text, int& index, int& count);

/// `filter` (a --gtest_filter value) narrowed to the tests dealt to
/// `index`: the tests of the other shards join its negative patterns.
std::string shardFilter(const std::string& filter, const std::vector<std::string>& tests,
                        const std::vector<int>& dealt, int index);

} // namespace varnel::test
