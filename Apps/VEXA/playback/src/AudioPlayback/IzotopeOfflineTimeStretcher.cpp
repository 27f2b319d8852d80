#include "AudioPlayback/IzotopeOfflineTimeStretcher.h"

#include "AudioPlayback/CAudioSource.h"

#include "K7Base/K7WavWriter.h"
#include "platform/timestretch/TimeStretchEngine.h"
#include "qelBase/BoundedFile.h"
#include "qelFileFormats/qelFileFormats.h"
#include "qelFileFormats/qelFormatInterfaces.h"

#include <QFile>
#include <QLocale>
#include <QtGlobal>

#include <algorithm>
#include <cmath>
#include <exception>

#include <sys/stat.h>
#include <unistd.h>

namespace {
// The writer's quality index for 32-bit float samples.
constexpr int kOfflineFloatQuality = 2;
constexpr int kOfflineStereo = 2;
// The copy's WAV: its header before the samples (RIFF, "fmt " with its
// extension, "fact", the "data" chunk's own 8 bytes), then float stereo.
constexpr double kCopyHeaderBytes = 58.0;
constexpr double kCopyFrameBytes = 4.0 * kOfflineStereo;

/// How many bytes of `path` lie before its first hole (its size when it has
/// none); -1 when it cannot be opened as a regular file.
qint64 storedBytes(const QString& path)
{
    const qel::Descriptor file(qel::openRegularFile(path));
    if (file.get() < 0)
        return -1;
    // Where holes are not told apart, the end of the file comes back.
    const off_t hole = ::lseek(file.get(), 0, SEEK_HOLE);
    if (hole >= 0)
        return hole;
    struct stat status = {};
    return ::fstat(file.get(), &status) == 0 ? qint64(status.st_size) : -1;
}
} // namespace

IzotopeOfflineTimeStretcher::IzotopeOfflineTimeStretcher(CAudioSource* source, qelAudioFormatWriter* writer,
                                                         const QString& path, double ratio)
    : m_source(source), m_writer(writer), m_path(path)
{
    m_total = m_source ? m_source->length() : 0;
    const int rate = m_source ? m_source->sampleRate() : 0;

    m_engine = platform::TimeStretchEngine::Create();
    platform::TimeStretchEngine::InstanceOptions options;
    options.channels = kOfflineStereo;
    options.sampleRate = rate;
    options.blockFrames = kStepFrames;
    m_engine->createInstance(&m_instance, options);
    if (m_instance != 0) {
        m_engine->setRatio(m_instance, ratio);
        m_engine->setSecondValue(m_instance, 0.0);
    }

    m_interleaved.assign(size_t(kOutputFrames) * kOfflineStereo, 0.0f);
    for (int c = 0; c < kOfflineStereo; ++c) {
        m_input[c].assign(kStepFrames, 0.0f);
        m_output[c].assign(kOutputFrames, 0.0f);
    }

    if (!m_writer || !m_writer->open(path.toUtf8().constData(), kOutputFrames, rate, kOfflineStereo, kOfflineFloatQuality)) {
        qWarning("Failed initializing import writer for %s!", qUtf8Printable(path));
        m_failed = true;
        return;
    }
    m_writerOpen = true;
    if (m_instance == 0 || !m_source)
        fail("the time-stretch engine could not be set up");
    else if (m_source->channels() != 1 && m_source->channels() != 2)
        // The source reads nothing else: the rendering would be silence.
        fail("only mono and stereo audio can be read");
}

IzotopeOfflineTimeStretcher::~IzotopeOfflineTimeStretcher()
{
    // A rendering abandoned half way leaves no partial file either.
    if (m_writerOpen)
        m_writer->abandon();
    if (m_instance != 0)
        m_engine->destroyInstance(m_instance);
    platform::TimeStretchEngine::Destroy(m_engine);
}

bool IzotopeOfflineTimeStretcher::process()
{
    if (m_ended)
        return true;
    if (m_failed) {
        m_ended = true;
        return true;
    }
    if (m_engine->isDone(m_instance)) {
        m_ended = true;
        m_writerOpen = false;
        // A file that cannot be completed never takes its name.
        if (!m_writer->close())
            fail("the file could not be completed");
        return true;
    }
    try {
        if (!step())
            m_ended = true;
    } catch (const std::exception& e) {
        qWarning("Failed timestretching temporary audio file!!! %s", e.what());
        fail("the time-stretch engine failed");
        m_ended = true;
    }
    return m_ended;
}

bool IzotopeOfflineTimeStretcher::step()
{
    float* input[kOfflineStereo] = {m_input[0].data(), m_input[1].data()};
    float* output[kOfflineStereo] = {m_output[0].data(), m_output[1].data()};
    int endMarker = -1;
    if (m_inputEnded) {
        std::fill(m_input[0].begin(), m_input[0].end(), 0.0f);
        std::fill(m_input[1].begin(), m_input[1].end(), 0.0f);
        endMarker = 0;
    } else {
        const int n = std::clamp(m_source->read(m_consumed, kStepFrames, input[0], input[1]), 0, kStepFrames);
        if (n < kStepFrames) {
            std::fill(m_input[0].begin() + n, m_input[0].end(), 0.0f);
            std::fill(m_input[1].begin() + n, m_input[1].end(), 0.0f);
            endMarker = n;
            m_inputEnded = true;
        }
    }

    int frames = 0;
    if (!m_engine->stretchStep(m_instance, input, kStepFrames, output, kOutputFrames, endMarker, &frames)) {
        fail("the time-stretch engine refused a step");
        return false;
    }
    frames = std::clamp(frames, 0, kOutputFrames);
    if (frames > 0) {
        for (int i = 0; i < frames; ++i) {
            m_interleaved[size_t(2 * i)] = m_output[0][size_t(i)];
            m_interleaved[size_t(2 * i + 1)] = m_output[1][size_t(i)];
        }
        if (!m_writer->write(m_interleaved.data(), kOfflineStereo * frames)) {
            fail("the file could not be written");
            return false;
        }
    }
    m_consumed += kStepFrames;
    m_progress = m_total > 0 ? float(m_consumed) / float(m_total) : 1.0f;
    return true;
}

void IzotopeOfflineTimeStretcher::fail(const char* why)
{
    qWarning("Time-stretching into %s failed: %s; the unstretched audio stays in use", qUtf8Printable(m_path), why);
    m_failed = true;
    if (m_writerOpen) {
        m_writerOpen = false;
        m_writer->abandon();
    }
}

namespace {

/// A reader of `input` whose length is the audio the file stores; null
/// when it cannot be read.
qel::refptr<qelAudioFormatReader> storedAudioReader(const qelFileFormats& formats, const QString& input)
{
    const qel::refptr<qelAudioFormatReader> reader = formats.createAudioReaderFor(input.toUtf8().constData());
    const qint64 stored = reader ? storedBytes(input) : -1;
    const int frameBytes = reader ? reader->blockAlign() : 0;
    if (stored < 0 || frameBytes <= 0)
        return nullptr;
    // The header's bytes count too: a bound a few frames above the audio.
    const qint64 storedFrames = stored / frameBytes;
    if (storedFrames < reader->lengthInFrames())
        reader->setLengthInFrames(int(storedFrames));
    return reader;
}

} // namespace

bool renderStretchedFile(const qelFileFormats& formats, const QString& input, const QString& output, double ratio,
                         const std::function<void(float)>& progress, const std::function<bool()>& stop)
{
    const qel::refptr<qelAudioFormatReader> reader = storedAudioReader(formats, input);
    if (!reader) {
        qWarning("Time-stretching %s: the file cannot be read", qUtf8Printable(input));
        return false;
    }
    const qel::refptr<qelAudioFormatWriter> writer = formats.createAudioWriterFor("AUDIO::wav");
    if (!writer) {
        qWarning("Time-stretching %s: no WAV writer", qUtf8Printable(input));
        return false;
    }
    const qel::refptr<CAudioSource> source(new CAudioSource(reader.get()));
    const qel::refptr<IzotopeOfflineTimeStretcher> stretcher(
        new IzotopeOfflineTimeStretcher(source.get(), writer.get(), output, ratio));
    while (!stretcher->process()) {
        // Dropped with the stretcher, the partial file goes too.
        if (stop && stop())
            return false;
        if (progress)
            progress(std::clamp(stretcher->getProgress(), 0.0f, 1.0f));
    }
    return !stretcher->failed();
}

qint64 stretchedCopyBytes(const qelFileFormats& formats, const QString& input, double ratio)
{
    if (!(ratio > 0.0) || !std::isfinite(ratio))
        return -1;
    const qel::refptr<qelAudioFormatReader> reader = storedAudioReader(formats, input);
    if (!reader)
        return -1;
    // The engine ends its output at the input's length times the ratio.
    const double frames = std::ceil(double(std::max(reader->lengthInFrames(), 0)) * ratio);
    // A ratio far out of the tempos' range still gives a number.
    constexpr double kLargest = double(qint64(1) << 62);
    return qint64(std::min(kCopyHeaderBytes + frames * kCopyFrameBytes, kLargest));
}

QString whyStretchedCopyDoesNotFit(qint64 bytes, qint64 freeBytes)
{
    const QLocale locale;
    if (bytes > K7WavWriter::kMaxFileBytes)
        return QStringLiteral("its stretched copy would take %1, more than a WAV file holds (%2)")
            .arg(locale.formattedDataSize(bytes), locale.formattedDataSize(K7WavWriter::kMaxFileBytes));
    if (freeBytes < 0)
        return QStringLiteral("the free space of its folder cannot be told");
    if (bytes > freeBytes - kStretchRoomMargin)
        return QStringLiteral("its stretched copy would take %1 of the %2 free on the disk, which keeps %3 free")
            .arg(locale.formattedDataSize(bytes), locale.formattedDataSize(freeBytes),
                 locale.formattedDataSize(kStretchRoomMargin));
    return QString();
}
