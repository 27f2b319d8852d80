#pragma once
// The engine's file abstraction and its openers.
//
// The engine reads and writes files only through K7File, opened through one
// replaceable opener (k7OpenFile / k7SetFileOpener). Positions and lengths are
// 64-bit so that files past 2 GiB are measured and patched correctly; the
// writers refuse to grow a RIFF file past its 4 GiB size field themselves.
//
// A K7File serves one thread at a time.

#include <cstdint>
#include <cstdio>
#include <iosfwd>
#include <memory>
#include <string>

class QFile;
namespace qel {
class ReplacingFile;
}

class K7File
{
public:
    K7File() = default;
    /// Both arguments are ignored; kept for callers that construct adaptors
    /// with a name and a mode.
    K7File(const std::string& name, int mode);
    K7File(const K7File&) = delete;
    K7File& operator=(const K7File&) = delete;
    /// Closes the file.
    virtual ~K7File();

    /// Length in bytes at the time of opening (0 for a file opened for writing).
    virtual int64_t length() const = 0;
    /// The current byte position as the object counts it.
    virtual int64_t position() const = 0;
    /// Moves to offset from the start.
    virtual bool seek(int64_t offset) = 0;
    /// Reads up to length bytes; returns the bytes read.
    virtual int read(void* buffer, int length) = 0;
    /// Reads up to length bytes at offset, for bulk data: the stdio file
    /// reads them straight from the system into buffer, past its own buffer.
    /// Afterwards position() still tells where the next read() goes on.
    /// Returns the bytes read.
    virtual int64_t readAt(int64_t offset, void* buffer, int64_t length);
    /// True when all bytes were written. After a short write the position has
    /// moved only by the bytes that reached the file.
    virtual bool write(const void* data, int length) = 0;
    /// Pushes written bytes to the operating system; false when that fails
    /// (a disk that filled up after the last write, for example).
    virtual bool flush() { return true; }
    /// Flushes and closes the file now; false when either fails (a write
    /// the system took back only at the close, on a network file system).
    /// A file that is to take a name's place takes it here, whole. Nothing
    /// is read or written afterwards.
    virtual bool close() { return flush(); }
    /// Closes the file without keeping it where that can be undone: a file
    /// that was to take a name's place leaves the name as it was. Others
    /// close as close() does.
    virtual void abandon() { close(); }

    int64_t size() const { return length(); }
    int64_t tell() const { return position(); }
};

/// The default implementation over the C runtime's files. A file opened for
/// reading is a regular file, opened without waiting on what its name leads
/// to (a FIFO, a device is not opened). A file opened for writing is written
/// beside its name and takes the name's place only at close, whole and on
/// the disk (qel::ReplacingFile); abandon, or the object's end without a
/// close, leaves the name as it was. A growing file takes the name at once
/// (qel::createInPlace), for a recording that is read under its name while
/// it grows. Either way whatever the name held, a link too, is replaced,
/// never written through. Files opened for writing are unbuffered: each
/// write reaches the operating system at once, so a reader on another
/// handle sees it and a failure is reported by the write that caused it.
class K7File_stdio : public K7File
{
public:
    enum class Mode {
        Read,
        /// Takes the name's place at close.
        Replace,
        /// Takes the name's place at once.
        Grow,
    };
    /// Read, or Replace for writing.
    K7File_stdio(const char* path, bool forWriting);
    K7File_stdio(const char* path, Mode mode);
    /// A file for writing not closed is abandoned.
    ~K7File_stdio() override;

    bool isOpen() const { return m_file != nullptr || m_fd >= 0; }

    int64_t length() const override { return m_length; }
    int64_t position() const override { return m_position; }
    bool seek(int64_t offset) override;
    int read(void* buffer, int length) override;
    int64_t readAt(int64_t offset, void* buffer, int64_t length) override;
    bool write(const void* data, int length) override;
    bool flush() override;
    bool close() override;
    void abandon() override;

private:
    int64_t m_position = 0;
    int64_t m_length = 0;
    /// A file read.
    std::FILE* m_file = nullptr;
    /// A file written: its descriptor, and for one that takes the name's
    /// place at close the work file it belongs to.
    int m_fd = -1;
    std::unique_ptr<qel::ReplacingFile> m_replacing;
};

/// Read-only file over Qt's file class, for hosts whose files live behind Qt
/// file engines (content "vfs:" names); any other name opens as a regular
/// file only, as the stdio file's do. The object exists even when opening
/// failed; it then has length 0 and reads nothing.
class K7File_QT : public K7File
{
public:
    explicit K7File_QT(const char* path);
    ~K7File_QT() override;

    bool isOpen() const;

    int64_t length() const override { return m_length; }
    int64_t position() const override;
    bool seek(int64_t offset) override;
    int read(void* buffer, int length) override;
    bool write(const void*, int) override { return false; }

private:
    QFile* m_file;
    int64_t m_length = 0;
};

/// A K7File over an output stream that it does not own: the destructor leaves
/// the stream open. It cannot read (length and read answer 0).
class K7File_ostream : public K7File
{
public:
    explicit K7File_ostream(std::ostream* stream);
    K7File_ostream(std::ostream* stream, const std::string& name, int mode);
    ~K7File_ostream() override;

    int64_t length() const override { return 0; }
    /// The stream's put position (-1 once the stream has failed).
    int64_t position() const override;
    /// Moves the put position; true when the position reached is offset.
    bool seek(int64_t offset) override;
    int read(void*, int) override { return 0; }
    /// True unless the stream reports an error afterwards.
    bool write(const void* data, int length) override;
    bool flush() override;

private:
    std::ostream* m_stream;
};

using K7FileOpener = K7File* (*)(const char* path, bool forWriting);

/// Opens through the engine-wide opener; null when the file cannot be opened
/// (the Qt opener answers an empty object instead).
K7File* k7OpenFile(const char* path, bool forWriting);
/// Replaces the opener for the whole engine; null restores the default.
void k7SetFileOpener(K7FileOpener opener);
/// The default opener: a K7File_stdio, or null when opening fails.
K7File* k7OpenStdioFile(const char* path, bool forWriting);
/// A K7File_stdio growing under its name (Mode::Grow), or null when it
/// cannot be created.
K7File* k7OpenGrowingFile(const char* path);
/// The opener over Qt's file class, for hosts that install it.
K7File* k7OpenQtFile(const char* path, bool forWriting);

/// Reads *size bytes from offset (negative: from the current position) into a
/// new array (free with delete[]). *size <= 0 means up to the end of the file.
/// Null, with *size 0, when the seek fails, nothing is left to read, or fewer
/// bytes arrive than asked for.
char* k7ReadAll(K7File* file, int* size, int offset);

/// Finds a name that is not taken yet: "take.wav" becomes "take.1.wav", then
/// "take.2.wav", up to ".999". A name counts as taken when anything exists
/// under it. The number goes before the extension of the file name itself
/// (a dot in a folder name is not an extension). True with the free name in
/// path; false after 999 taken names (path then holds the last candidate).
/// The buffer must have room for 4 more characters.
bool k7UniqueFileName(char* path);
bool k7UniqueFileName(std::string& path);
