/*
 * Converts one audio file into another within a single blocking call, and runs the file dialogs
 * that supply the two names. Setting the output type creates the writer, which the quality getters
 * and the conversion then share. convert() keeps out nested calls and publishes the error text,
 * while runConversion() makes its checks, opens the writer and copies block by block. The event
 * loop runs between blocks, so QML may change properties or delete the item in the middle of a
 * run; local references and guarded pointers cover both cases.
 */
#include "gui/QelDeclarativeFileConverter.h"

#include "Files/FileProblems.h"
#include "controller/ConfinedQmlEngine.h"

#include "qelBase/MonotonicClock.h"
#include "qelFileFormats/qelFileFormats.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QPointer>
#include <QtDebug>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <system_error>
#include <vector>

namespace {

/// The translation context of the dialogs' captions.
const char* const kDialogContext = "Qel Sound Labs Varnel";

// The default dialog. Both calls block until the user answers and return an empty string on
// cancel, which the select slots store like any other name.
QString standardDialog(const QelDeclarativeFileConverter::FileDialogRequest& request)
{
    using Kind = QelDeclarativeFileConverter::FileDialogRequest::Kind;
    if (request.kind == Kind::Open)
        return QFileDialog::getOpenFileName(nullptr, request.caption, request.folder, request.filter);
    return QFileDialog::getSaveFileName(nullptr, request.caption, request.folder, request.filter);
}

// Lets the functions of this namespace use the class's translation context; inside the members,
// tr() is the class's own.
QString tr(const char* text)
{
    return QelDeclarativeFileConverter::tr(text);
}

/// Why `path` cannot be read as audio, naming it.
QString unreadable(const QString& path)
{
    // When the file system offers no reason, the content is named as the cause.
    const QString why = fileproblems::whyUnreadable(path);
    return tr("%1 cannot be converted: %2")
        .arg(QDir::toNativeSeparators(path), why.isEmpty() ? tr("it is not an audio file this program reads") : why);
}

/// Why `path` cannot be written, naming it.
QString unwritable(const QString& path)
{
    const QString why = fileproblems::whyUnwritable(path);
    const QString shown = QDir::toNativeSeparators(path);
    // Both texts go in with one arg() call, so a "%2" inside the file name is not taken for the
    // place of the reason.
    return why.isEmpty() ? tr("%1 cannot be written").arg(shown) : tr("%1 cannot be written: %2").arg(shown, why);
}

/// Whether both paths name one file (through links too). A path that does
/// not exist names no file yet.
bool sameFile(const QString& a, const QString& b)
{
    // The overload with an error code does not throw and answers false on failure, so an output
    // file that does not exist yet passes as a different file.
    std::error_code error;
    return std::filesystem::equivalent(std::filesystem::path(QFile::encodeName(a).toStdString()),
                                       std::filesystem::path(QFile::encodeName(b).toStdString()), error);
}

} // namespace

QelDeclarativeFileConverter::QelDeclarativeFileConverter(QQuickItem* parent)
    : QQuickItem(parent), m_fileDialog(standardDialog), m_clock(qel::monotonicMs)
{
    // Connected to the item's own signal, so the writer is already replaced when
    // setOutputFileType() returns.
    connect(this, &QelDeclarativeFileConverter::outputFileTypeChanged, this,
            &QelDeclarativeFileConverter::onOutputFileTypeChanged);
    connect(this, &QelDeclarativeFileConverter::qualityLevelChanged, this,
            &QelDeclarativeFileConverter::qualityInfoChanged);
}

QelDeclarativeFileConverter::~QelDeclarativeFileConverter() = default;

void QelDeclarativeFileConverter::setInputFile(const QString& path)
{
    m_inputFile = path;
    emit inputFileChanged();
}

void QelDeclarativeFileConverter::setOutputFile(const QString& path)
{
    m_outputFile = path;
    emit outputFileChanged();
}

void QelDeclarativeFileConverter::setOutputFileType(const QString& type)
{
    m_outputFileType = type;
    emit outputFileTypeChanged();
}

int QelDeclarativeFileConverter::qualityLevelsCount() const
{
    return m_writer ? m_writer->qualityCount() : 0;
}

void QelDeclarativeFileConverter::setQualityLevel(int level)
{
    // Stored without a range check, because the level may be set before there is a writer to ask.
    // runConversion() refuses one that does not fit.
    m_qualityLevel = level;
    emit qualityLevelChanged();
}

QString QelDeclarativeFileConverter::qualityInfo() const
{
    return m_writer ? m_writer->qualityName(m_qualityLevel) : QString();
}

void QelDeclarativeFileConverter::setFileDialog(FileDialog dialog)
{
    // An empty function would throw when called, so null brings back the default and the member
    // stays callable.
    m_fileDialog = dialog ? std::move(dialog) : FileDialog(standardDialog);
}

void QelDeclarativeFileConverter::setClock(Clock clock)
{
    m_clock = clock ? std::move(clock) : Clock(qel::monotonicMs);
}

void QelDeclarativeFileConverter::onOutputFileTypeChanged()
{
    if (m_outputFileType.isEmpty())
        return;
    qel::refptr<qelFileFormats> registry(new qelFileFormats);
    // The quality level is kept across a change of writer: level 5 chosen for a format with six
    // levels is refused by runConversion() if the new one has three. The signals below make a page
    // read the count, level and name again.
    m_writer = registry->createAudioWriterFor(m_outputFileType.toUtf8().constData());
    emit qualityLevelsCountChanged();
    emit qualityLevelChanged();
    emit qualityInfoChanged();
}

void QelDeclarativeFileConverter::selectInputFile()
{
    const FileDialogRequest request{FileDialogRequest::Kind::Open,
                                    QCoreApplication::translate(kDialogContext, "Open File"), QDir::homePath(),
                                    QStringLiteral("*.wav")};
    onInputFileSelected(m_fileDialog(request));
    // A new choice of file starts the display from zero; this is sent directly, outside the pacing
    // of reportProgress().
    m_progress = 0.0;
    emit progressChanged();
}

void QelDeclarativeFileConverter::selectOutputFile()
{
    const FileDialogRequest request{FileDialogRequest::Kind::Save,
                                    QCoreApplication::translate(kDialogContext, "Export to File"), QDir::homePath(),
                                    QStringLiteral("*.") + m_outputFileType};
    onOutputFileSelected(m_fileDialog(request));
    m_progress = 0.0;
    emit progressChanged();
}

void QelDeclarativeFileConverter::onInputFileSelected(QString fileName)
{
    setInputFile(fileName);
}

void QelDeclarativeFileConverter::onOutputFileSelected(QString fileName)
{
    setOutputFile(fileName);
}

bool QelDeclarativeFileConverter::reportProgress(double value, bool last, ProgressPace& pace)
{
    // Stored even when no signal follows, so progress() can be ahead of the last notification.
    m_progress = std::min(1.0, value);
    // A file that fits in one block already shows 1 after it, so the closing call adds no second
    // signal.
    if (m_progress == pace.shown)
        return false;
    const int64_t now = m_clock();
    // After a notification at 1000 ms, one at 1020 is held back and one at 1034 goes out. The -1
    // of a fresh pace lets the first through whatever the clock says.
    if (pace.lastMs >= 0 && !last && now - pace.lastMs < kProgressIntervalMs)
        return false;
    pace.lastMs = now;
    pace.shown = m_progress;
    emit progressChanged();
    return true;
}

void QelDeclarativeFileConverter::setErrorString(const QString& text)
{
    if (text == m_errorString)
        return;
    m_errorString = text;
    emit errorStringChanged();
}

bool QelDeclarativeFileConverter::convert()
{
    // Reached when a page calls convert() while the loop below handles events. The running
    // conversion's error text is left alone.
    if (m_converting)
        return false;
    // Events handled during the run may delete this item. `why` is a local for the same reason: it
    // outlives the object, whose members must not be touched once `alive` is null.
    const QPointer<QelDeclarativeFileConverter> alive(this);
    QString why;
    const bool converted = runConversion(why);
    if (!alive)
        return false;
    if (!converted)
        qWarning().noquote() << "Not converted:" << why;
    setErrorString(converted ? QString() : why);
    return converted;
}

bool QelDeclarativeFileConverter::runConversion(QString& why)
{
    const QString input = QDir::toNativeSeparators(m_inputFile);
    const QString output = QDir::toNativeSeparators(m_outputFile);
    // Made by QML from outside the program's content (a personality's
    // script): it reads and writes no file.
    if (ConfinedQmlEngine::confines(this)) {
        why = tr("%1 was not converted: QML from outside the program's content has no file access").arg(input);
        return false;
    }
    qel::refptr<qelFileFormats> registry(new qelFileFormats);
    // The file system's own bytes: a name that is no UTF-8 still names the
    // file the user picked.
    const QByteArray inputName = QFile::encodeName(m_inputFile);
    const QByteArray outputName = QFile::encodeName(m_outputFile);
    // This and the following checks come before the writer is opened, so a refusal leaves an
    // existing output file untouched.
    if (!registry->canRead(inputName.constData())) {
        why = unreadable(m_inputFile);
        return false;
    }
    if (!registry->canWrite(outputName.constData())) {
        why = tr("%1 cannot be written: it is not a kind of file this program writes").arg(output);
        return false;
    }
    // Writing the input while it is read would destroy it.
    if (sameFile(m_inputFile, m_outputFile)) {
        why = tr("%1 would be converted into itself: choose another output file").arg(input);
        return false;
    }
    qel::refptr<qelAudioFormatReader> reader = registry->createAudioReaderFor(inputName.constData());
    if (!reader) {
        why = unreadable(m_inputFile);
        return false;
    }
    // Held for the whole run: a new output type may replace the member.
    const qel::refptr<qelAudioFormatWriter> writer = m_writer;
    if (!writer) {
        why = tr("%1 was not converted: no output format was chosen").arg(input);
        return false;
    }
    // Valid levels run from 0 to the count less one: 0 to 2 for a writer that offers three.
    if (m_qualityLevel < 0 || m_qualityLevel >= writer->qualityCount()) {
        why = tr("%1 was not converted: the chosen quality is not one the output format offers").arg(input);
        return false;
    }
    // Whatever the header says, the frames that are there.
    reader->setLengthInFrames(reader->framesInFile());
    const int channels = reader->channels();
    // Held in 64 bits so that the product with the channel count cannot overflow before it is
    // compared with INT_MAX. Stereo therefore passes up to 1073741823 frames. A negative length
    // counts as none.
    const int64_t frames = std::max(0, reader->lengthInFrames());
    if (channels < 1 || frames == 0) {
        why = tr("%1 holds no audio: nothing was converted").arg(input);
        return false;
    }
    // Reader positions are sample indexes in an int.
    if (frames * channels > INT_MAX) {
        why = tr("%1 is too long to convert").arg(input);
        return false;
    }

    // The writer's file takes the output's name only at its close, whole.
    if (!writer->open(QFile::encodeName(m_outputFile).constData(), kBlockFrames, reader->sampleRate(), channels,
                      m_qualityLevel)) {
        why = unwritable(m_outputFile);
        return false;
    }

    // Set only once the writer is open. Each later exit has to clear it, or the item would refuse
    // all further conversions; the one exception is the exit where the item itself is gone.
    m_converting = true;
    const QPointer<QelDeclarativeFileConverter> alive(this);
    // Sized in samples, not frames: 1024 floats for stereo.
    std::vector<float> block(size_t(kBlockFrames) * size_t(channels));
    int64_t done = 0;
    ProgressPace pace;
    bool ok = true;
    while (done < frames) {
        // Counts samples for whole frames. 1200 stereo frames are asked for as 1024, 1024 and
        // finally 352 samples.
        const int want = int(std::min<int64_t>(kBlockFrames, frames - done)) * channels;
        int got = reader->read(block.data(), int(done * channels), want);
        // A file shorter than it was measured ends here, on a whole frame.
        got -= std::max(0, got) % channels;
        // Stereo with 7 samples delivered was cut to 6 above, and a single sample to none. A
        // negative result passes the cut unchanged and ends the loop here too.
        if (got <= 0)
            break;
        if (!writer->write(block.data(), got)) {
            ok = false;
            break;
        }
        done += got / channels;
        if (!reportProgress(double(done) / double(frames), false, pace))
            continue;
        // The page repaints; the user's input waits for the end.
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        // From here only locals may be used. The writer is still valid through the local
        // reference, and abandoning it drops the unfinished output.
        if (!alive) {
            writer->abandon();
            return false;
        }
    }
    // Asked before close, which may leave a word of its own.
    QString refused = ok ? QString() : writer->errorString();
    // The reader counted frames but delivered none; closing the writer would put an empty file in
    // the place of an earlier one.
    if (ok && done == 0) {
        writer->abandon();
        m_converting = false;
        why = tr("%1 holds no audio: nothing was converted").arg(input);
        return false;
    }
    if (ok) {
        ok = writer->close();
    } else {
        writer->abandon();
    }
    m_converting = false;
    if (!ok) {
        // The system's word for it ("No space left on device"), where the
        // writer has one.
        if (refused.isEmpty())
            refused = writer->errorString();
        why = refused.isEmpty()
                  ? tr("%1 could not be written completely (is the disk full?): nothing was written").arg(output)
                  : tr("%1 could not be written completely: %2. Nothing was written.").arg(output, refused);
        return false;
    }
    // Brings the display to 1 when the input ended early: with 900 of 1000 counted frames
    // delivered, the loop stopped at 0.9.
    reportProgress(1.0, true, pace);
    return true;
}
