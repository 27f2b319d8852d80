#pragma once
// The audio format registry: hands out readers by the path of the file to
// read and writers by a format identifier, "AUDIO::" followed by the format's
// file extension ("AUDIO::wav").
//
// Every lookup takes the first entry, in registration order, whose predicate
// accepts; no later entry is consulted even when that entry's factory fails.
// Each component that needs the registry makes its own instance; the
// constructor registers the WAV entry. Lookups only read the entry list, so
// several threads may look up at once while nobody registers.

#include "qelFileFormats/qelFormatInterfaces.h"

#include "qelBase/Refcounted.h"

#include <functional>
#include <list>
#include <string>
#include <vector>

class qelFileFormats : public qel::refcounted
{
public:
    struct FormatEntry
    {
        /// One or more format identifiers separated by ";".
        std::string names;
        std::function<bool(const char* path)> canRead;
        /// May throw a std::exception; the registry turns it into null.
        std::function<qelFormatReader*(const char* path)> createReader;
        std::function<bool(const char* formatId)> canWrite;
        /// A writer that is not open yet.
        std::function<qelFormatWriter*()> createWriter;
    };

    qelFileFormats();
    ~qelFileFormats() override;

    void registerFormat(const FormatEntry& entry);

    bool canRead(const char* path) const;
    bool canWrite(const char* formatId) const;

    /// Reader on the file, or null (a failing factory is logged at debug
    /// level, and its text given in `error` when asked for).
    qel::refptr<qelFormatReader> createReaderFor(const char* path, std::string* error = nullptr) const;
    /// Writer for the format, not open yet, or null. Exceptions of the factory
    /// pass to the caller.
    qel::refptr<qelFormatWriter> createWriterFor(const char* formatId) const;
    qel::refptr<qelAudioFormatReader> createAudioReaderFor(const char* path, std::string* error = nullptr) const;
    qel::refptr<qelAudioFormatWriter> createAudioWriterFor(const char* formatId) const;
    qel::refptr<qelMidiFormatReader> createMidiReaderFor(const char* path) const;
    qel::refptr<qelMidiFormatWriter> createMidiWriterFor(const char* formatId) const;

    /// Identifiers of the formats that can be read, in entry order.
    std::list<std::string> formatNames() const;
    /// Identifiers of the formats that can be written, in entry order.
    std::list<std::string> writableFormatNames() const;

private:
    const FormatEntry* readerEntry(const char* path) const;
    const FormatEntry* writerEntry(const char* formatId) const;

    std::vector<FormatEntry> m_entries;
};
