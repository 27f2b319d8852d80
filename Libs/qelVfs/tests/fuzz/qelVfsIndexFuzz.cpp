// Feeds arbitrary bytes to the container index reader as a whole container
// (header included), three ways that must agree: from memory, through a
// device with a small read window (the fourth header byte, reserved in the
// format, picks its size, so small inputs move the window back and forth),
// and as the program opens a container file. The magic decides scrambling,
// as it does for the program. Every file the index lists is then read in
// pieces and after a seek, which must give the same bytes.
//
// Run: bin/qelVfsIndexFuzz -max_total_time=60 [corpus folder]
#include "qelVfs/qelVfsFile.h"
#include "qelVfsIndexReader.h"

#include <QBuffer>
#include <QCoreApplication>

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

using DirEntry = qelVfsFile::qelVfsDirEntry;

void quiet(QtMsgType type, const QMessageLogContext&, const QString&)
{
    if (type == QtFatalMsg)
        abort();
}

void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

bool sameTree(const DirEntry& a, const DirEntry& b)
{
    if (a.name != b.name || a.files.size() != b.files.size() || a.subdirectories.size() != b.subdirectories.size())
        return false;
    for (size_t i = 0; i < a.files.size(); ++i) {
        const auto& f = a.files[i];
        const auto& g = b.files[i];
        if (f.name != g.name || f.offset != g.offset || f.size != g.size)
            return false;
    }
    for (size_t i = 0; i < a.subdirectories.size(); ++i) {
        if (!sameTree(a.subdirectories[i], b.subdirectories[i]))
            return false;
    }
    return true;
}

/// Reads every listed file (a bounded number of them): whole in odd-sized
/// pieces, then from its middle after a seek.
void readFiles(const qelVfsFile* container, const DirEntry& dir, int& budget)
{
    for (const auto& f : dir.files) {
        if (--budget < 0)
            return;
        QelVfsFileProxy proxy(container, f.offset, f.size);
        if (!proxy.open())
            continue;
        QByteArray whole;
        char piece[7];
        for (qint64 n; (n = proxy.read(piece, sizeof piece)) > 0;)
            whole.append(piece, int(n));
        // The index reader let this entry through: its bytes are all there.
        check(whole.size() == proxy.size());
        const qint64 middle = proxy.size() / 2;
        check(proxy.seek(middle));
        QByteArray tail(int(proxy.size() - middle), '\0');
        check(proxy.read(tail.data(), tail.size()) == tail.size());
        check(tail == whole.mid(int(middle)));
    }
    for (const auto& sub : dir.subdirectories)
        readFiles(container, sub, budget);
}

/// The input as a file that the container opens by name, as it opens any
/// file; an anonymous in-memory file leaves nothing on disk.
struct InputFile
{
    int fd = memfd_create("qelVfsIndexFuzz", 0);
    QString name = QStringLiteral("/proc/self/fd/%1").arg(fd);
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static QCoreApplication app(*argc, *argv);
    qInstallMessageHandler(quiet);
    qelVfsFile::setContentKey("Fuzz-Key:0123456789abcdefghijklmnopqrs");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const InputFile input;
    const auto* bytes = reinterpret_cast<const char*>(data);
    const QByteArray key = size >= 4 && memcmp(data, "vfsx", 4) == 0 ? qelVfsFile::contentKey() : QByteArray();

    qelVfsIndexReader::MemorySource memory(bytes, qint64(size));
    DirEntry fromMemory;
    QString memoryProblem;
    const bool memoryOk = qelVfsIndexReader::readIndex(memory, qelVfsIndexReader::HeaderSize, key, fromMemory,
                                                       &memoryProblem);

    QBuffer buffer;
    buffer.setData(bytes, int(size));
    buffer.open(QIODevice::ReadOnly);
    const qint64 window = 4 + (size > 4 ? data[4] % 61 : 0);
    qelVfsIndexReader::DeviceSource device(buffer, qint64(size), window);
    DirEntry fromDevice;
    QString deviceProblem;
    const bool deviceOk = qelVfsIndexReader::readIndex(device, qelVfsIndexReader::HeaderSize, key, fromDevice,
                                                       &deviceProblem);
    check(deviceOk == memoryOk && deviceProblem == memoryProblem && sameTree(fromDevice, fromMemory));

    if (input.fd < 0 || ftruncate(input.fd, 0) != 0 || pwrite(input.fd, data, size, 0) != ssize_t(size))
        return 0;
    qel::refptr<qelVfsFile> container(new qelVfsFile(input.name));
    check(container->isDamaged() == !memoryOk && sameTree(container->root(), fromMemory));
    int budget = 64;
    readFiles(container.get(), container->root(), budget);
    return 0;
}
