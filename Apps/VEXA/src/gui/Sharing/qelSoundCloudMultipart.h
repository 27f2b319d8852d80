#pragma once
// The body of one track upload (multipart/form-data), read by the network
// stack as a device: the text parts and the file part's head are built at
// once, the file's bytes are streamed from disk as the upload goes, so a
// large bounce never sits in memory.
//
// Layout, every line ending in CR LF:
//   --<boundary>
//   Content-Disposition: form-data; name="<name>"
//   <empty line>
//   <value>
//   ... one such part per text field, then the file part:
//   --<boundary>
//   Content-Disposition: form-data; name="<name>"; filename="<file name>"
//   Content-Type: application/octet-stream
//   Content-Transfer-Encoding: binary
//   <empty line>
//   <the file's bytes>
//   --<boundary>--
//
// Outside text never shapes the body: the boundary is random per body (a
// title cannot name it), CR and LF in names and values become spaces, and a
// quotation mark in a name or file name is written %22.

#include <QByteArray>
#include <QFile>
#include <QIODevice>
#include <QString>

class qelSoundCloudMultipart : public QIODevice
{
    Q_OBJECT
public:
    explicit qelSoundCloudMultipart(QObject* parent = nullptr);

    /// Before open(): appends a text part.
    void addText(const QString& name, const QString& value);
    /// Before open(): the file part (always last). False when the file
    /// cannot be opened for reading; it is then not part of the body.
    bool setFile(const QString& name, const QString& path);

    QString boundary() const { return m_boundary; }
    /// "multipart/form-data; boundary=" and the boundary.
    QByteArray contentType() const;

    /// ReadOnly only: the head, the file and the tail become readable.
    bool open(OpenMode mode) override;
    bool isSequential() const override { return false; }
    qint64 size() const override;

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray m_head;
    QByteArray m_tail;
    QFile m_file;
    qint64 m_fileSize = 0;
    QString m_boundary;
};
