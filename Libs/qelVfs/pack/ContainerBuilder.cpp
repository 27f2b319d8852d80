/*
 * Collects named byte arrays in a tree of nodes and serialises it as one container: a 4-byte tag,
 * 16 reserved bytes, "vfsi", the index, then the file data. The index is written before the data
 * positions are known, so its offsets and the directory counts start as four-byte gaps that
 * patchInt fills in later. File contents wait in a list until the index is complete. Building
 * leaves the tree unchanged, so one builder can give several containers.
 */
#include "ContainerBuilder.h"

#include <QFile>
#include <QStringList>

#include <cstring>
#include <functional>

namespace vfstest {

QByteArray testKey()
{
    return QByteArrayLiteral("Test-Key:scrambled/containers#0123456!");
}

Bytes& Bytes::i32(int32_t v)
{
    char b[4];
    std::memcpy(b, &v, 4); // little-endian host
    m_bytes.append(b, 4);
    return *this;
}

Bytes& Bytes::raw(const QByteArray& b)
{
    m_bytes.append(b);
    return *this;
}

// The length counts encoded bytes, not characters: a name that is a single "é" is stored with
// length 2 in UTF-8.
Bytes& Bytes::name(const QByteArray& b)
{
    return i32(b.size()).raw(b);
}

// Overwrites in place and never grows the array, so pos + 4 must not exceed its size.
void patchInt(QByteArray& bytes, qint64 pos, int32_t value)
{
    std::memcpy(bytes.data() + pos, &value, 4);
}

int32_t readInt(const QByteArray& bytes, qint64 pos)
{
    int32_t v;
    std::memcpy(&v, bytes.constData() + pos, 4);
    return v;
}

// Creates each missing directory on the way down. The result points into a vector that a later
// insertion may move, so use it at once and don't keep it.
ContainerBuilder::Node* ContainerBuilder::dirAt(const QStringList& parts)
{
    Node* node = &m_root;
    for (const QString& part : parts) {
        Node* next = nullptr;
        for (Node& d : node->dirs) {
            if (d.name == part)
                next = &d;
        }
        if (!next) {
            node->dirs.push_back(Node{part, {}, {}});
            next = &node->dirs.back();
        }
        node = next;
    }
    return node;
}

// "UI/Skin/a.png" puts a.png into the directory Skin below UI. The path needs at least one "/",
// because build() writes the root's directories but no files lying directly in the root.
ContainerBuilder& ContainerBuilder::add(const QString& path, const QByteArray& data)
{
    QStringList parts = path.split(QLatin1Char('/'));
    const QString name = parts.takeLast();
    dirAt(parts)->files.emplace_back(name, data);
    return *this;
}

ContainerBuilder& ContainerBuilder::addDir(const QString& path)
{
    dirAt(path.split(QLatin1Char('/')));
    return *this;
}

// The key index restarts with every name and wraps at the key's end, so the key must not be empty.
// With a key byte of 3, "A" (65) is stored as 66.
QByteArray ContainerBuilder::scrambleName(const QString& name, const QByteArray& key)
{
    QString s = name;
    for (int i = 0; i < s.size(); ++i)
        s[i] = QChar(static_cast<ushort>(s[i].unicode() ^ static_cast<unsigned char>(key[i % key.size()])));
    return s.toUtf8();
}

QByteArray ContainerBuilder::build(Magic magic, const QByteArray& key, Layout* layoutOut,
                                   const QByteArray& reserved) const
{
    const bool scrambled = magic == Magic::vfsx;
    const char* tags[] = {"vfsb", "vfsp", "vfsx"};
    QByteArray out(tags[static_cast<int>(magic)]);
    // Cut or padded to exactly 16 bytes, which puts "vfsi" at 4 + 16 = 20 and the top-level count
    // at 24, as Layout states.
    out.append(reserved.left(16).leftJustified(16, '\0'));
    out.append("vfsi");
    Layout layout;
    auto append = [&](const Bytes& b) { out.append(b.bytes()); };
    auto encode = [&](const QString& n) { return scrambled ? scrambleName(n, key) : n.toUtf8(); };
    auto placeholder = [&]() {
        const qint64 p = out.size();
        out.append(4, '\0');
        return p;
    };

    struct PendingData
    {
        qint64 offsetField;
        QByteArray data;
    };
    std::vector<PendingData> pending;

    // Entries of one list lie together; each directory's own lists follow.
    std::function<void(const std::vector<Node>&, const QString&)> writeList =
        [&](const std::vector<Node>& list, const QString& prefix) {
            // Keeps the positions of the gaps, since the second loop can fill them only after the
            // whole list has been written.
            std::vector<DirFields> fields;
            for (const Node& d : list) {
                DirFields f;
                f.nameLength = out.size();
                append(Bytes().name(encode(d.name)));
                f.subOffset = placeholder();
                f.subCount = placeholder();
                f.fileOffset = placeholder();
                f.fileCount = placeholder();
                fields.push_back(f);
                layout.dirs.insert(prefix + d.name, f);
            }
            for (size_t i = 0; i < list.size(); ++i) {
                const Node& d = list[i];
                const DirFields& f = fields[i];
                const QString path = prefix + d.name + QLatin1Char('/');
                patchInt(out, f.subCount, static_cast<int32_t>(d.dirs.size()));
                // The size is taken before the recursion appends anything, so it is where the
                // child list will start; -1 stands for no list.
                patchInt(out, f.subOffset, d.dirs.empty() ? -1 : static_cast<int32_t>(out.size()));
                if (!d.dirs.empty())
                    writeList(d.dirs, path);
                patchInt(out, f.fileCount, static_cast<int32_t>(d.files.size()));
                patchInt(out, f.fileOffset, d.files.empty() ? -1 : static_cast<int32_t>(out.size()));
                for (const auto& [name, data] : d.files) {
                    FileFields ff;
                    ff.nameLength = out.size();
                    append(Bytes().name(encode(name)));
                    ff.dataOffset = placeholder();
                    ff.dataSize = out.size();
                    append(Bytes().i32(static_cast<int32_t>(data.size())));
                    layout.files.insert(path + name, ff);
                    pending.push_back({ff.dataOffset, data});
                }
            }
        };

    append(Bytes().i32(static_cast<int32_t>(m_root.dirs.size())));
    writeList(m_root.dirs, QString());
    layout.indexEnd = out.size();

    // Offsets count from the start of the container and are stored as int32, so each file's data
    // must begin below 2 GiB.
    for (const PendingData& p : pending) {
        patchInt(out, p.offsetField, static_cast<int32_t>(out.size()));
        QByteArray data = p.data;
        if (scrambled) {
            // The key starts again at byte 0 for each file, so a byte's key position depends only
            // on its place within that file.
            for (int i = 0; i < data.size(); ++i)
                data[i] = static_cast<char>(data[i] ^ key[i % key.size()]);
        }
        out.append(data);
    }
    if (layoutOut)
        *layoutOut = layout;
    return out;
}

bool ContainerBuilder::write(const QString& fileName, Magic magic, const QByteArray& key) const
{
    QFile f(fileName);
    const QByteArray bytes = build(magic, key);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

} // namespace vfstest
