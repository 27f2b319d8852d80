#pragma once
// One content container (".vfsb"): a packed directory tree behind an index,
// plain ("vfsb", "vfsp") or scrambled ("vfsx"), and the proxies that read
// single packed files out of it.
//
// A container's records are filled once by its constructor and never change
// afterwards; any thread may read them without a lock, and pointers to its
// entries stay valid for the container's life. Nothing in the program writes
// containers.

#include "qelBase/Refcounted.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cstdint>
#include <vector>

class QSettings;
class IQelVfsFileProxy;

class qelVfsFile : public qel::refcounted
{
public:
    struct qelVfsFileEntry
    {
        QString name;       // descrambled, case as stored
        int32_t offset = 0; // data offset as stored
        int32_t size = 0;   // data size as stored
    };

    struct qelVfsDirEntry
    {
        QString name; // descrambled; empty for the root record
        std::vector<qelVfsDirEntry> subdirectories;
        std::vector<qelVfsFileEntry> files;
    };

    /// Opens and indexes a container the caller has recognised with
    /// qelVfsPrivate::isContainer. A container whose index is damaged still
    /// constructs, with an empty root, after a "will not be used" warning.
    explicit qelVfsFile(const QString& fileName);
    ~qelVfsFile() override;

    QString fileName() const { return m_fileName; }
    bool isScrambled() const { return m_scrambled; }
    /// True when the index was refused as damaged (the root is then empty).
    bool isDamaged() const { return m_damaged; }
    /// Size of the container file when it was indexed.
    qint64 fileSize() const { return m_fileSize; }
    const qelVfsDirEntry& root() const { return m_root; }
    /// The key this container descrambles with (captured at construction).
    const QByteArray& key() const { return m_key; }

    /// Case-sensitive lookups inside this one container (the file system
    /// goes through its merged index instead).
    const qelVfsDirEntry* dirEntry(const QString& path) const;
    IQelVfsFileProxy* createFileProxy(const QString& path) const;

    //==========================================================================
    // The content key: 38 ASCII characters shared by every scrambled
    // container. It is a setting with a build-time default; set it up once at
    // start-up, before mounting. Containers copy it when they are constructed.

    static constexpr int KeyLength = 38;
    /// Settings key (in the application's QSettings) holding the content key.
    static const char* const ContentKeySetting;

    /// The key compiled in (VARNEL_CONTENT_KEY at configure time).
    static QByteArray defaultContentKey();
    /// The key new containers use: the last one set, else the default.
    static QByteArray contentKey();
    /// Sets the key; refuses (false, key unchanged) anything but 38 bytes of
    /// 1..127, since a zero byte would leave data plain.
    static bool setContentKey(const QByteArray& key);
    /// Reads ContentKeySetting; an absent or unusable value selects the
    /// default (an unusable one with a warning that does not show the value).
    static void loadContentKey(const QSettings& settings);
    /// True for 38 bytes in 1..127.
    static bool isValidKey(const QByteArray& key);

private:
    void readHeader();
    void buildIndex();

    QString m_fileName;
    QByteArray m_key;
    qelVfsDirEntry m_root;
    QFile m_file;
    qint64 m_fileSize = 0;
    bool m_scrambled = false;
    bool m_damaged = false;
};

/// Reads one packed file. Not counted: its creator owns it. Used on one
/// thread at a time; each proxy has its own handle on the container file.
class IQelVfsFileProxy
{
public:
    virtual ~IQelVfsFileProxy();
    virtual qint64 read(char* data, qint64 maxlen) = 0;

    /// Opens a handle on the container and seeks to the data; false when the
    /// container cannot be opened or the size is negative.
    bool open();
    bool close();
    /// Position within the packed file.
    qint64 pos() const;
    /// False for p < 0 or p > size (p == size is allowed: reads then give 0).
    bool seek(qint64 p);
    qint64 size() const { return m_size; }
    bool isOpen() const { return m_file.isOpen(); }

protected:
    /// A stored -1 for start or size means 0.
    IQelVfsFileProxy(const qelVfsFile* container, int32_t start, int32_t size);

    QFile m_file;
    qint64 m_start;
    qint64 m_size;
    // Counted, so that a proxy stays readable even if it outlives its
    // file system.
    qel::refptr<const qelVfsFile> m_container;
};

class QelVfsFileProxy : public IQelVfsFileProxy
{
public:
    QelVfsFileProxy(const qelVfsFile* container, int32_t start, int32_t size);
    /// Reads up to maxlen bytes, never past the packed file's end, and
    /// descrambles them in place; the key index is the byte's position in
    /// the packed file, so piece sizes and seeks do not change the result.
    qint64 read(char* data, qint64 maxlen) override;
};
