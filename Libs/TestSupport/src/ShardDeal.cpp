/*
 * Splits a list of tests over shards so that their expected running times come out even.
 * parseTestTimes() reads lines of seconds and a name pattern, dealTests() uses them to give each
 * test a shard, and shardFilter() turns one shard's part into a test filter. Nothing random enters
 * the deal, so separate processes given the same tests, times and shard count agree on it without
 * talking to each other.
 */
#include "TestSupport/ShardDeal.h"

#include <algorithm>
#include <charconv>
#include <numeric>

#include <fnmatch.h>

namespace varnel::test {

namespace {

constexpr int kMostSeconds = 86400;
constexpr int kMostShards = 1000;

// The whole text must be a number: "12x", " 12" and "+12" fail. A minus sign is accepted, so
// callers check the range. The value may have changed even when the answer is false.
bool readNumber(std::string_view text, int& value)
{
    const char* end = text.data() + text.size();
    const auto [stop, failure] = std::from_chars(text.data(), end, value);
    return failure == std::errc() && stop == end && !text.empty();
}

std::string_view trimmed(std::string_view text)
{
    // The carriage return is included so that files with Windows line ends parse the same.
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && space(text.back()))
        text.remove_suffix(1);
    return text;
}

} // namespace

bool parseTestTimes(std::string_view text, std::vector<TestTime>& times, std::string& error)
{
    times.clear();
    int number = 0;
    while (!text.empty()) {
        // The last line may lack a newline; the end is then the end of the text, and the step past
        // the newline is clamped below.
        const size_t end = std::min(text.find('\n'), text.size());
        const std::string_view line = trimmed(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
        ++number;
        if (line.empty() || line.front() == '#')
            continue;
        // The line is already trimmed, so a blank found here has a pattern after it.
        const size_t gap = line.find_first_of(" \t");
        TestTime time;
        if (gap == std::string_view::npos || !readNumber(line.substr(0, gap), time.seconds) || time.seconds < 1
            || time.seconds > kMostSeconds) {
            error = "line " + std::to_string(number) + ": not \"<seconds from 1 to " + std::to_string(kMostSeconds)
                    + "> <pattern>\"";
            return false;
        }
        const std::string_view pattern = trimmed(line.substr(gap));
        // A colon separates names in the filter that shardFilter() builds, so no test name could
        // contain one.
        if (pattern.find_first_of(" \t:") != std::string_view::npos) {
            error = "line " + std::to_string(number) + ": a pattern is one test name, with '*' or '?'";
            return false;
        }
        time.pattern = std::string(pattern);
        times.push_back(std::move(time));
    }
    return true;
}

// The first matching line decides, so a specific pattern must stand above a broad one such as "*".
int secondsOf(const std::vector<TestTime>& times, const std::string& test)
{
    for (const TestTime& time : times)
        if (::fnmatch(time.pattern.c_str(), test.c_str(), 0) == 0)
            return time.seconds;
    return kUnlistedTestSeconds;
}

std::vector<std::string> unmatchedTimes(const std::vector<TestTime>& times, const std::vector<std::string>& tests)
{
    std::vector<std::string> unmatched;
    for (const TestTime& time : times) {
        const bool matches = std::any_of(tests.begin(), tests.end(), [&](const std::string& test) {
            return ::fnmatch(time.pattern.c_str(), test.c_str(), 0) == 0;
        });
        // "*" matches any name, so it could go unmatched only with an empty test list, and that is
        // not worth reporting.
        if (!matches && time.pattern != "*")
            unmatched.push_back(time.pattern);
    }
    return unmatched;
}

std::vector<int> dealTests(const std::vector<std::string>& tests, const std::vector<TestTime>& times, int shards)
{
    std::vector<int> seconds(tests.size());
    for (size_t i = 0; i < tests.size(); ++i)
        seconds[i] = secondsOf(times, tests[i]);
    std::vector<size_t> order(tests.size());
    std::iota(order.begin(), order.end(), size_t(0));
    // Longest first, each to the least loaded shard. Times 5, 3, 3, 2 on two shards go to 0, 1, 1,
    // 0, for loads of 7 and 6. The stable sort keeps equal times in list order, so the deal is
    // repeatable.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return seconds[a] > seconds[b]; });
    std::vector<long long> load(size_t(std::max(shards, 1)), 0);
    std::vector<int> dealt(tests.size(), 0);
    for (const size_t test : order) {
        // On a tie the lowest shard number is taken.
        const auto least = std::min_element(load.begin(), load.end());
        dealt[test] = int(least - load.begin());
        *least += seconds[test];
    }
    return dealt;
}

bool parseShard(std::string_view text, int& index, int& count)
{
    const size_t slash = text.find('/');
    if (slash == std::string_view::npos)
        return false;
    // Read into locals, so the caller's index and count stay untouched on failure. Indexes start
    // at 0: "0/4" to "3/4" are valid, "4/4" is not.
    int i = 0;
    int n = 0;
    if (!readNumber(text.substr(0, slash), i) || !readNumber(text.substr(slash + 1), n) || n < 1
        || n > kMostShards || i < 0 || i >= n)
        return false;
    index = i;
    count = n;
    return true;
}

std::string shardFilter(const std::string& filter, const std::vector<std::string>& tests,
                        const std::vector<int>& dealt, int index)
{
    // Leaves out the other shards' tests instead of naming its own, which keeps the caller's
    // filter in force. The dealt list must have an entry for each test.
    std::string others;
    for (size_t i = 0; i < tests.size(); ++i) {
        if (dealt[i] == index)
            continue;
        if (!others.empty())
            others += ':';
        others += tests[i];
    }
    if (others.empty())
        return filter;
    const std::string all = filter.empty() ? std::string("*") : filter;
    // What follows the '-' is left out. An empty filter gives "*-B.b"; "A*-A.slow" already has its
    // '-', so names are added as "A*-A.slow:B.b".
    return all + (all.find('-') == std::string::npos ? "-" : ":") + others;
}

} // namespace varnel::test
