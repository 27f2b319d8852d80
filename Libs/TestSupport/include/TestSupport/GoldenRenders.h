#pragma once
// Renders that must not move. A test hashes what each module makes (its
// samples or its events, bit for bit) under a name such as "Sampler/Turned"
// and compares the hash with the one kept for that name in a reference file
// beside the test. A refactoring that claims to change nothing is proven by
// these files staying as they are.
//
// With VARNEL_GOLDEN_WRITE=1 in the environment the test writes the file
// afresh instead of comparing: run it so on the code whose output is the
// reference, look at the diff and commit the file. A writing test renders
// each case twice and refuses a case whose two renders differ (a module
// that depends on the time, on a thread or on memory left unset), so that
// no reference can fail by chance later.
//
// The file: one line a case, "<name> <16 hex digits>", in the order the
// test renders them; lines starting with '#' are comments.

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace varnel::test {

/// FNV-1a over 64 bits: order-sensitive, cheap, and the same on every
/// build, which is all a "nothing moved" check needs.
class RenderHash
{
public:
    void add(const void* data, std::size_t bytes)
    {
        const auto* p = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < bytes; ++i) {
            m_value ^= p[i];
            m_value *= 0x100000001b3ull;
        }
    }
    template <class T>
    void addValue(const T& value)
    {
        add(&value, sizeof value);
    }
    uint64_t value() const { return m_value; }

private:
    uint64_t m_value = 0xcbf29ce484222325ull;
};

class GoldenRenders
{
public:
    /// Reads the reference file at `path` (a missing file has no cases).
    explicit GoldenRenders(std::string path) : m_path(std::move(path))
    {
        const char* write = std::getenv("VARNEL_GOLDEN_WRITE");
        m_writing = write && std::strcmp(write, "1") == 0;
        std::ifstream in(m_path);
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#')
                continue;
            std::istringstream fields(line);
            std::string name;
            std::string hex;
            fields >> name >> hex;
            m_reference[name] = std::strtoull(hex.c_str(), nullptr, 16);
        }
    }

    /// Whether this run writes the reference file rather than comparing.
    bool writing() const { return m_writing; }

    /// Checks one case: `render` answers the hash of a fresh render. When
    /// writing, it is rendered twice and must agree with itself.
    template <class Render>
    void check(const std::string& name, Render render)
    {
        const uint64_t hash = render();
        if (m_writing) {
            const uint64_t again = render();
            EXPECT_EQ(hash, again) << name << " renders differently each time: it cannot be a reference";
            if (hash == again)
                m_written.emplace_back(name, hash);
            return;
        }
        m_seen.push_back(name);
        const auto kept = m_reference.find(name);
        if (kept == m_reference.end()) {
            ADD_FAILURE() << name << " has no reference in " << m_path
                          << " (a new case: write the file with VARNEL_GOLDEN_WRITE=1)";
            return;
        }
        EXPECT_EQ(hex(hash), hex(kept->second)) << name << " renders differently from its reference";
    }

    /// Writes the file (writing), or fails for reference cases no longer
    /// rendered (a type gone, or renamed).
    void finish(const std::string& header)
    {
        if (m_writing) {
            std::ofstream out(m_path, std::ios::trunc);
            ASSERT_TRUE(out) << "cannot write " << m_path;
            out << "# " << header << "\n"
                << "# Written by the test with VARNEL_GOLDEN_WRITE=1; see TestSupport/GoldenRenders.h.\n";
            for (const auto& c : m_written)
                out << c.first << ' ' << hex(c.second) << '\n';
            return;
        }
        for (const auto& r : m_reference) {
            bool seen = false;
            for (const std::string& s : m_seen)
                seen = seen || s == r.first;
            EXPECT_TRUE(seen) << r.first << " is in " << m_path << " but no longer rendered";
        }
    }

    static std::string hex(uint64_t value)
    {
        char text[17];
        std::snprintf(text, sizeof text, "%016" PRIx64, value);
        return text;
    }

private:
    std::string m_path;
    bool m_writing = false;
    std::map<std::string, uint64_t> m_reference;
    std::vector<std::pair<std::string, uint64_t>> m_written;
    std::vector<std::string> m_seen;
};

} // namespace varnel::test
