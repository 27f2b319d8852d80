#pragma once
// Gives file names the encoding of another locale for one scope, as a
// desktop whose file names are Latin-1 bytes has them: QFile::encodeName and
// decodeName (and every Qt path) follow the locale's codec, which this
// replaces while it lives. Names that are no UTF-8 (the bytes ff fe) then
// have a text form, and a path that goes through the file system's encoding
// finds the file again; one that goes through UTF-8 does not.

#include <QTextCodec>

namespace varnel::test {

class FileNameEncoding
{
public:
    explicit FileNameEncoding(const char* codec) : m_previous(QTextCodec::codecForLocale())
    {
        QTextCodec::setCodecForLocale(QTextCodec::codecForName(codec));
    }
    ~FileNameEncoding() { QTextCodec::setCodecForLocale(m_previous); }
    FileNameEncoding(const FileNameEncoding&) = delete;
    FileNameEncoding& operator=(const FileNameEncoding&) = delete;

private:
    QTextCodec* m_previous;
};

} // namespace varnel::test
