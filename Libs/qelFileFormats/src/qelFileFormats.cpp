/*
 * Keeps an ordered list of format entries and finds the one for a path or format id by asking each
 * entry's predicate in turn. The first entry that accepts makes the reader or writer through its
 * factory, and the audio and MIDI variants then narrow that general object to the kind wanted. The
 * constructor registers wave, so it is asked before formats added later. A null result can mean
 * that no entry accepted, that a factory is unset, that opening failed or that the object is of
 * another kind.
 */
#include "qelFileFormats/qelFileFormats.h"

#include "qelFileFormats/wavFileReader.h"
#include "qelFileFormats/wavFileWriter.h"

#include <QDebug>
#include <QString>

#include <cstring>
#include <exception>
#include <filesystem>

namespace {

qelFileFormats::FormatEntry wavEntry()
{
    qelFileFormats::FormatEntry e;
    e.names = "AUDIO::wav";
    e.canRead = [](const char* path) {
        if (!path)
            return false;
        const QString name = QString::fromUtf8(path);
        // Only the name counts, not the content: "TAKE.WAV" passes, "take.wave" does not. The bare
        // id is accepted too, or namesAccepted would leave it out of the readable names.
        return name.endsWith(".wav", Qt::CaseInsensitive) || name == "AUDIO::wav";
    };
    e.createReader = [](const char* path) -> qelFormatReader* {
        return new wavFileReader(std::filesystem::u8path(path));
    };
    e.canWrite = [](const char* formatId) {
        const size_t n = formatId ? std::strlen(formatId) : 0;
        // Compares the last three characters, case included: "AUDIO::wav" has 10, so the
        // comparison starts at index 7. The length test keeps that start inside the string.
        return n >= 3 && std::strcmp(formatId + n - 3, "wav") == 0;
    };
    e.createWriter = []() -> qelFormatWriter* { return new wavFileWriter(); };
    return e;
}

template <class T, class From>
qel::refptr<T> narrow(const qel::refptr<From>& object)
{
    // A reader or writer of another kind is released here.
    return qel::refptr<T>(dynamic_cast<T*>(object.get()));
}

std::list<std::string> namesAccepted(const std::vector<qelFileFormats::FormatEntry>& entries, bool reading)
{
    std::list<std::string> out;
    for (const auto& e : entries) {
        size_t from = 0;
        // For "a;b" the pieces start at 0 and 2, then from becomes 4 and ends the loop. After a
        // trailing ';' from equals the size, where substr still gives an empty piece, dropped
        // below.
        while (from <= e.names.size()) {
            size_t to = e.names.find(';', from);
            if (to == std::string::npos)
                to = e.names.size();
            const std::string piece = e.names.substr(from, to - from);
            if (!piece.empty()) {
                const auto& accepts = reading ? e.canRead : e.canWrite;
                if (accepts && accepts(piece.c_str()))
                    out.push_back(piece);
            }
            from = to + 1;
        }
    }
    return out;
}

} // namespace

qelFileFormats::qelFileFormats() { registerFormat(wavEntry()); }

qelFileFormats::~qelFileFormats() = default;

// Growing the vector can move its entries, so a pointer from readerEntry or writerEntry must not
// be kept across a registration.
void qelFileFormats::registerFormat(const FormatEntry& entry) { m_entries.push_back(entry); }

const qelFileFormats::FormatEntry* qelFileFormats::readerEntry(const char* path) const
{
    for (const auto& e : m_entries)
        if (e.canRead && e.canRead(path))
            return &e;
    return nullptr;
}

const qelFileFormats::FormatEntry* qelFileFormats::writerEntry(const char* formatId) const
{
    for (const auto& e : m_entries)
        if (e.canWrite && e.canWrite(formatId))
            return &e;
    return nullptr;
}

bool qelFileFormats::canRead(const char* path) const { return readerEntry(path) != nullptr; }

bool qelFileFormats::canWrite(const char* formatId) const { return writerEntry(formatId) != nullptr; }

qel::refptr<qelFormatReader> qelFileFormats::createReaderFor(const char* path, std::string* error) const
{
    const FormatEntry* e = readerEntry(path);
    // This return leaves *error as it was; only a caught exception fills it.
    if (!e || !e->createReader)
        return nullptr;
    try {
        return qel::refptr<qelFormatReader>(e->createReader(path));
    } catch (const std::exception& failure) {
        qDebug() << "Couldn't open" << QString::fromUtf8(path) << ". Error:" << failure.what();
        if (error)
            *error = failure.what();
        return nullptr;
    }
}

qel::refptr<qelFormatWriter> qelFileFormats::createWriterFor(const char* formatId) const
{
    const FormatEntry* e = writerEntry(formatId);
    if (!e || !e->createWriter)
        return nullptr;
    return qel::refptr<qelFormatWriter>(e->createWriter());
}

qel::refptr<qelAudioFormatReader> qelFileFormats::createAudioReaderFor(const char* path, std::string* error) const
{
    return narrow<qelAudioFormatReader>(createReaderFor(path, error));
}

qel::refptr<qelAudioFormatWriter> qelFileFormats::createAudioWriterFor(const char* formatId) const
{
    return narrow<qelAudioFormatWriter>(createWriterFor(formatId));
}

qel::refptr<qelMidiFormatReader> qelFileFormats::createMidiReaderFor(const char* path) const
{
    // The file is opened and parsed before its kind is known, and a failure's text reaches only
    // the debug log.
    return narrow<qelMidiFormatReader>(createReaderFor(path));
}

qel::refptr<qelMidiFormatWriter> qelFileFormats::createMidiWriterFor(const char* formatId) const
{
    return narrow<qelMidiFormatWriter>(createWriterFor(formatId));
}

std::list<std::string> qelFileFormats::formatNames() const { return namesAccepted(m_entries, true); }

std::list<std::string> qelFileFormats::writableFormatNames() const { return namesAccepted(m_entries, false); }
