// The bounded chunk walk over a range of RIFF chunks: it stops past the
// bound of chunks with why, counting the chunks of the lists its visitor
// walks from within a visit as well, and a walk after it counts afresh.
#include "qelFileFormats/RIFFReader.h"

#include "RiffBuilder.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

using wavtest::Bytes;
using wavtest::chunk;

/// Walks every "LIST" chunk it meets as chunks of its own, as the sample
/// reader does, and counts what it visits.
class ListWalker : public RIFFReader::ChunkVisitor
{
public:
    explicit ListWalker(std::istream& stream) : m_stream(stream) {}

    RIFFReader::WalkEnd walk(int64_t begin, int64_t length)
    {
        return RIFFReader::walk(m_stream, RIFFReader::Layout::Riff, begin, length, *this);
    }
    bool visit(const RIFFReader::RiffChunk& chunk) override
    {
        ++visits;
        if (chunk.id != RIFFReader::fourCC("LIST"))
            return true;
        return walk(chunk.dataStart + 4, chunk.size - 4) == RIFFReader::WalkEnd::Complete;
    }

    int visits = 0;

private:
    std::istream& m_stream;
};

/// `count` chunks of two bytes each (a range's last eight bytes are too
/// few for the walk to visit: a chunk of nothing at the end goes unseen).
Bytes tinyChunks(int count)
{
    Bytes chunks;
    for (int i = 0; i < count; ++i)
        chunks.append(chunk("JUNK", Bytes().u16(0)));
    return chunks;
}

Bytes list(int count)
{
    return chunk("LIST", Bytes().tag("junk").append(tinyChunks(count)));
}

} // namespace

TEST(RIFFReaderWalk, AWalkPastTheBoundOfChunksListsCountedStopsThereSayingSo)
{
    const int bound = RIFFReader::kMaxChunks;
    struct Case
    {
        const char* what;
        Bytes chunks;
        RIFFReader::WalkEnd end;
        int visits;
    };
    const Case cases[] = {
        {"at the bound", tinyChunks(bound), RIFFReader::WalkEnd::Complete, bound},
        {"past the bound", tinyChunks(bound + 1), RIFFReader::WalkEnd::TooManyChunks, bound},
        // Each list holds fewer than the bound; together they hold more.
        {"lists past the bound", Bytes().append(list(bound / 2)).append(list(bound / 2)),
         RIFFReader::WalkEnd::TooManyChunks, bound},
        {"lists at the bound", Bytes().append(list(bound / 2 - 1)).append(list(bound / 2 - 1)),
         RIFFReader::WalkEnd::Complete, bound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto& bytes = c.chunks.bytes();
        std::istringstream stream(std::string(bytes.begin(), bytes.end()));
        ListWalker walker(stream);
        EXPECT_EQ(walker.walk(0, int64_t(bytes.size())), c.end);
        EXPECT_EQ(walker.visits, c.visits);
        // The next walk counts from nothing.
        walker.visits = 0;
        EXPECT_EQ(walker.walk(0, int64_t(bytes.size())), c.end);
        EXPECT_EQ(walker.visits, c.visits);
    }
}
