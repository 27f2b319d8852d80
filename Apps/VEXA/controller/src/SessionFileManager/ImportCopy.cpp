#include "SessionFileManager/ImportCopy.h"

#include "qelFileFormats/qelFormatInterfaces.h"

#include <QDebug>
#include <QFile>

#include <algorithm>
#include <utility>
#include <vector>

QEL_PAUSE_HOOK_DEFINE(ImportCopy::PausePoint);

ImportCopy::ImportCopy(qel::refptr<qelAudioFormatReader> reader, qel::refptr<qelAudioFormatWriter> writer,
                       const QString& destination, int64_t samples, int blockSamples)
    : m_reader(std::move(reader)),
      m_writer(std::move(writer)),
      m_destination(destination),
      m_samples(samples),
      m_blockSamples(std::max(1, blockSamples))
{
}

ImportCopy::~ImportCopy()
{
    if (m_worker.joinable()) {
        stop();
        finish();
    }
}

void ImportCopy::start(std::function<void()> ended)
{
    m_onEnded = std::move(ended);
    m_worker = std::thread([this] { work(); });
}

void ImportCopy::work()
{
    std::vector<float> buffer(static_cast<size_t>(m_blockSamples));
    Outcome outcome = Outcome::Copied;
    int64_t done = 0;
    while (done < m_samples) {
        if (stopAsked()) {
            outcome = Outcome::Stopped;
            break;
        }
        const int count = int(std::min<int64_t>(m_blockSamples, m_samples - done));
        // Positions are samples over all channels: an import whose copy
        // would pass the 4 GiB one WAV file holds is refused before it
        // starts, so they stay below 2^30.
        const int got = m_reader->read(buffer.data(), int(done), count);
        // A file that shrank meanwhile ends the copy.
        if (got <= 0) {
            outcome = Outcome::ReadFailed;
            break;
        }
        if (!m_writer->write(buffer.data(), got)) {
            outcome = Outcome::WriteFailed;
            m_writeError = m_writer->errorString();
            break;
        }
        done += got;
        m_copied.store(done, std::memory_order_release);
        Pause::pass(PausePoint::BlockWritten, this);
    }
    if (outcome == Outcome::Copied && stopAsked())
        outcome = Outcome::Stopped;
    if (outcome == Outcome::Copied) {
        Pause::pass(PausePoint::Whole, this);
        // The copy takes its name only whole.
        if (!m_writer->close()) {
            outcome = Outcome::WriteFailed;
            m_writeError = m_writer->errorString();
        }
    } else {
        m_writer->abandon();
    }
    m_outcome = outcome;
    m_ended.store(true, std::memory_order_release);
    if (m_onEnded)
        m_onEnded();
}

ImportCopy::Outcome ImportCopy::finish()
{
    if (m_finished)
        return m_outcome;
    if (m_worker.joinable())
        m_worker.join();
    m_finished = true;
    m_reader = nullptr;
    m_writer = nullptr;
    // Asked to stop after the worker last looked: the copy took its name
    // all the same, and goes now.
    if (m_outcome == Outcome::Copied && stopAsked()) {
        if (!QFile::remove(m_destination))
            qWarning().noquote() << "Import: could not remove the stopped copy" << m_destination;
        m_outcome = Outcome::Stopped;
    }
    return m_outcome;
}
