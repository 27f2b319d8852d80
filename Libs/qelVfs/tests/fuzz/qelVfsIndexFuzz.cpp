// Feeds arbitrary bytes to the container index reader as a whole container
// (header included). The first byte's low bit selects scrambled names.
#include "qelVfsIndexReader.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const QByteArray key("Fuzz-Key:0123456789abcdefghijklmnopqrs");
    const auto* bytes = reinterpret_cast<const char*>(data);
    qelVfsIndexReader::MemorySource source(bytes, static_cast<qint64>(size));
    qelVfsFile::qelVfsDirEntry root;
    QString problem;
    const bool scrambled = size > 0 && (data[0] & 1);
    qelVfsIndexReader::readIndex(source, qelVfsIndexReader::HeaderSize, scrambled ? key : QByteArray(), root,
                                 &problem);
    return 0;
}
