// libFuzzer target: the content readers on any bytes. The first byte picks
// the reader: a bank file (then every entry, alternate and user sample of
// it is read and checked as the content manager checks it), a container
// (then every bank member is read from it), or a loaded block checked as
// each kind. Nothing may be read past the bytes given.
#include "PlexaBank.h"
#include "PlexaContainer.h"
#include "PlexaFile.h"
#include "PlexaSampleBlock.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace {

/// The fuzzer's bytes as a file.
class MemoryFile : public QVPlexaFile
{
public:
    MemoryFile(const uint8_t* data, size_t size) : m_bytes(data, data + size) {}
    bool isOpen() const override { return !m_bytes.empty(); }
    int32_t size() const override { return int32_t(m_bytes.size()); }
    bool seek(int32_t position) override
    {
        if (position < 0 || size_t(position) > m_bytes.size())
            return false;
        m_at = size_t(position);
        return true;
    }
    int32_t read(void* buffer, int32_t count) override
    {
        const size_t n = std::min(size_t(std::max(count, 0)), m_bytes.size() - m_at);
        std::memcpy(buffer, m_bytes.data() + m_at, n);
        m_at += n;
        return int32_t(n);
    }
    bool readLine(char* buffer, int32_t capacity) override
    {
        if (m_at >= m_bytes.size() || capacity < 2)
            return true;
        int32_t n = 0;
        while (n < capacity - 1 && m_at < m_bytes.size()) {
            const char c = char(m_bytes[m_at++]);
            buffer[n++] = c;
            if (c == '\n')
                break;
        }
        buffer[n] = 0;
        return false;
    }

private:
    std::vector<uint8_t> m_bytes;
    size_t m_at = 0;
};

void readEverything(const PlexaBank& bank, const qvPlexaFileFactory& files)
{
    for (int i = 0; i < bank.entryCount(); ++i) {
        for (uint32_t flag : {0u, PlexaBank::AlternateId}) {
            const QByteArray data = bank.readElement(uint32_t(i) | flag, files);
            plexa::validBlock(bank.kind(), false, data);
        }
    }
    for (int i = 0; i < bank.userSampleCount() + 1; ++i) {
        const QByteArray data = bank.readElement(uint32_t(i) | PlexaBank::UserSampleId, files);
        plexa::validBlock(bank.kind(), true, data);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > (1 << 22))
        return 0;
    const qvPlexaFileFactory files;
    auto file = std::make_shared<MemoryFile>(data + 1, size - 1);
    switch (data[0] % 3) {
    case 0: {
        PlexaBank bank(QVPlexaContent::Kind::Samples, "/fuzz/bank", "fuzz");
        if (bank.readFile(files, file, 0, file->size()))
            readEverything(bank, files);
        break;
    }
    case 1: {
        std::vector<PlexaContainerMember> members;
        if (!readContainer(*file, "/fuzz/content.zip", members))
            break;
        for (const PlexaContainerMember& m : members) {
            PlexaBank bank(QVPlexaContent::Kind::Patches, "/fuzz/content.zip", m.name);
            if (bank.readFile(files, file, m.dataOffset, m.size))
                readEverything(bank, files);
        }
        break;
    }
    default: {
        const QByteArray block(reinterpret_cast<const char*>(data + 1), int(size - 1));
        for (int kind = 1; kind <= 7; ++kind) {
            plexa::validBlock(QVPlexaContent::Kind(kind), false, block);
            plexa::validBlock(QVPlexaContent::Kind(kind), true, block);
        }
        plexa::parseTuning(*file);
        break;
    }
    }
    return 0;
}
