#pragma once
// Reading a file that is outside input, once its caller has opened it (how
// it is found and opened, links followed or not, stays with the caller):
// only a regular file is read, never more than a bound, and a read that a
// signal interrupts goes on. Opening with O_NONBLOCK is the caller's part,
// so that a FIFO swapped in does not hold the open; the check here refuses
// it once open.
//
// Any thread: no state.

#include <QByteArray>
#include <QString>

namespace qel::Tactilink {

/// Closes a descriptor when it goes.
class Descriptor
{
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor();
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

/// The system's text for errno value `error`.
QString errorText(int error);

/// "it is larger than `limit` bytes".
QString largerThan(qint64 limit);

/// Reads the file open at `fd` into `bytes` when it is a regular file; false
/// with `error` set (and `bytes` empty) when it is not or cannot be read.
///
/// With `longer`: its first `limit` bytes by its size when checked (a file
/// that shrank since gives what is left), and whether it held more.
/// Without: a file larger than `limit` is refused whole, unread; one that
/// grew past it since it was checked is read to one byte past it and
/// refused then.
bool readOpenedRegularFile(int fd, qint64 limit, QByteArray* bytes, QString* error, bool* longer = nullptr);

} // namespace qel::Tactilink
