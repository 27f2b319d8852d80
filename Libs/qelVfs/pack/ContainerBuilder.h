#pragma once
// Builds content containers: a tree of {path: bytes} packed into the
// container format, plain or scrambled. The build packs the repository's
// content with it (qelVfsPack); tests and the benchmark build their own, with
// the byte positions of every index field recorded so that a test can damage
// exactly the field it means. The program itself never writes containers.

#include <QByteArray>
#include <QMap>
#include <QString>

#include <cstdint>
#include <vector>

namespace vfstest {

/// 38 printable ASCII characters of our own; unrelated to any real key.
QByteArray testKey();

/// Appends little-endian fields; for index bytes built by hand.
class Bytes
{
public:
    Bytes& i32(int32_t v);
    Bytes& raw(const QByteArray& b);
    /// A name: int32 length, then the bytes.
    Bytes& name(const QByteArray& b);
    qint64 pos() const { return m_bytes.size(); }
    QByteArray bytes() const { return m_bytes; }

private:
    QByteArray m_bytes;
};

/// Overwrites the int32 at pos.
void patchInt(QByteArray& bytes, qint64 pos, int32_t value);
int32_t readInt(const QByteArray& bytes, qint64 pos);

class ContainerBuilder
{
public:
    enum class Magic { vfsb, vfsp, vfsx };

    /// Where each index field of a built container lies.
    struct DirFields
    {
        qint64 nameLength, subOffset, subCount, fileOffset, fileCount;
    };
    struct FileFields
    {
        qint64 nameLength, dataOffset, dataSize;
    };
    struct Layout
    {
        qint64 tag = 20;
        qint64 topCount = 24;
        qint64 indexEnd = 0; // first byte after the index (data follows)
        QMap<QString, DirFields> dirs;   // by path as added, e.g. "UI/AppSkin"
        QMap<QString, FileFields> files; // by path as added
    };

    /// Adds a file; its directories are created in the order first named.
    /// Names keep their case: "UI" and "ui" are two directories here.
    ContainerBuilder& add(const QString& path, const QByteArray& data);
    /// Adds an empty directory.
    ContainerBuilder& addDir(const QString& path);

    /// vfsx scrambles names and data with key.
    QByteArray build(Magic magic = Magic::vfsb, const QByteArray& key = testKey(),
                     Layout* layout = nullptr, const QByteArray& reserved = QByteArray(16, '\0')) const;
    /// Builds and writes to fileName; false when the file cannot be written.
    bool write(const QString& fileName, Magic magic = Magic::vfsb, const QByteArray& key = testKey()) const;

    /// The stored form of a name in a scrambled container: UTF-16 units XORed
    /// with the key from key byte 0, then UTF-8.
    static QByteArray scrambleName(const QString& name, const QByteArray& key);

private:
    struct Node
    {
        QString name;
        std::vector<Node> dirs;
        std::vector<std::pair<QString, QByteArray>> files;
    };
    Node* dirAt(const QStringList& parts);

    Node m_root;
};

} // namespace vfstest
