#pragma once
// How the content reads files: a small file interface made by a replaceable
// factory, so that the same bank reader reads plain files through the C
// library's buffered streams or any name Qt can open (the content file
// system's "vfs:" names among them), and a folder lister on Qt.
//
// A content location comes from a song, so from anywhere: a name is opened
// for reading without waiting on what it leads to, and only a regular file
// is kept (qelBase/BoundedFile.h); the content's own packed names go
// through Qt.
//
// Sizes and positions are 32-bit: a file of 2 GB or more does not open.
// Main thread (the content's service and location scan).

#include <QByteArray>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

class QFile;

class QVPlexaFile
{
public:
    QVPlexaFile() = default;
    virtual ~QVPlexaFile();
    QVPlexaFile(const QVPlexaFile&) = delete;
    QVPlexaFile& operator=(const QVPlexaFile&) = delete;

    virtual bool isOpen() const = 0;
    /// Bytes in the file; -1 when it is not open.
    virtual int32_t size() const = 0;
    /// To `position` from the start; false when that fails.
    virtual bool seek(int32_t position) = 0;
    /// Up to `count` bytes into `buffer`: the bytes read (-1 when not open).
    virtual int32_t read(void* buffer, int32_t count) = 0;
    /// One line (with its newline, cut to `capacity` - 1 bytes, terminated)
    /// into `buffer`: true when no line could be read (at the end).
    virtual bool readLine(char* buffer, int32_t capacity) = 0;
    /// Why a file that is not open was refused ("it is a FIFO", the
    /// system's text); empty when it opened.
    const std::string& refusal() const { return m_refusal; }

protected:
    std::string m_refusal;
};

/// A file through the C library's buffered streams. An empty file counts as
/// not open.
class QVPlexaFile_stdio : public QVPlexaFile
{
public:
    QVPlexaFile_stdio(const char* path, const char* mode);
    ~QVPlexaFile_stdio() override;

    bool isOpen() const override { return m_stream && m_size > 0; }
    int32_t size() const override { return m_stream ? m_size : -1; }
    bool seek(int32_t position) override;
    int32_t read(void* buffer, int32_t count) override;
    bool readLine(char* buffer, int32_t capacity) override;

private:
    std::FILE* m_stream = nullptr;
    int32_t m_size = 0;
};

/// A file through Qt: any name QFile opens. Modes "rb" (read-only) and "r"
/// (read-only text); any other mode does not open.
class QPlexaFile : public QVPlexaFile
{
public:
    QPlexaFile(const QString& path, const char* mode);
    ~QPlexaFile() override;

    bool isOpen() const override { return m_open; }
    int32_t size() const override;
    bool seek(int32_t position) override;
    int32_t read(void* buffer, int32_t count) override;
    bool readLine(char* buffer, int32_t capacity) override;

private:
    std::unique_ptr<QFile> m_file;
    bool m_open = false;
};

/// Opens files as QVPlexaFile_stdio.
class qvPlexaFileFactory
{
public:
    virtual ~qvPlexaFileFactory();
    /// A new file object for `path` (UTF-8), opened with `mode`; check
    /// isOpen.
    virtual std::unique_ptr<QVPlexaFile> open(const std::string& path, const char* mode) const;
};

/// Opens files as QPlexaFile, always read-only ("rb") whatever is asked.
class QPlexaFileFactory : public qvPlexaFileFactory
{
public:
    std::unique_ptr<QVPlexaFile> open(const std::string& path, const char* mode) const override;
};

/// The entries of a folder (Qt's default filters and order, so "." and ".."
/// too), one by one.
class PlexaFolderLister
{
public:
    enum Entry : int { End = 0, File = 1, Folder = 2 };

    /// Lists `path` (UTF-8); a missing folder lists nothing.
    void open(const std::string& path);
    /// The next entry's kind and its own name (UTF-8) in `name`.
    Entry next(std::string& name);
    void close();

private:
    struct Item
    {
        std::string name;
        bool folder;
    };
    std::vector<Item> m_items;
    size_t m_next = 0;
};
