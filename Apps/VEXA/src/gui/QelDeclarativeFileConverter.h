#pragma once
// The QML item "QelFileConverter" (module "VEXA" 1.0): converts one audio
// file into another through the audio format registry. A page picks the
// input and output files (standard file dialogs), the output format
// (outputFileType, a name the registry's writers accept: "wav",
// "AUDIO::wav"), one of that writer's quality levels, and calls convert().
// The item draws nothing.
//
// convert() runs the whole conversion on the GUI thread inside the call:
// - it refuses (false, no file touched) an input the registry cannot read or
//   that is no audio, an input that holds no frames, an output name no
//   writer takes, a missing writer, and an output that is the input itself
//   by whatever path (a link included);
// - the input is read for what it holds: a file whose header sizes are
//   placeholders (one still being written, or never finished) or claim more
//   than is there is read to its end (qelAudioFormatReader::framesInFile);
//   a conversion that delivers no frame at all fails and writes nothing;
// - the output is written to a work file beside it that replaces it only
//   once complete (the writer's close, qel::ReplacingFile): a writer that
//   cannot open, a failed write or close leave no partial file, and an
//   earlier file of that name as it was;
// - it reads and writes 512 frames at a time;
// - every false answer leaves errorString naming the file and saying why
//   (a page shows it); a true one empties it;
// - progress is frames done / frames of the input, 0 to 1, and 1 at the
//   end; progressChanged comes for the first block, then at most about 30
//   times a second, and at the end. After each, the event loop runs once
//   without user input so that the page can repaint; a convert() reached
//   from there answers false.
//
// One made by QML from outside the program's content (ConfinedQmlEngine)
// converts nothing.
//
// Property writes from QML emit their notify signal also when the value is
// unchanged. The writer is chosen when outputFileType is set to a non-empty
// name and stays until then (an empty name keeps it).
//
// GUI thread only.

#include "qelBase/Refcounted.h"

#include <QQuickItem>
#include <QString>

#include <cstdint>
#include <functional>

class qelAudioFormatWriter;

class QelDeclarativeFileConverter : public QQuickItem
{
    Q_OBJECT
    Q_PROPERTY(QString inputFile READ inputFile WRITE setInputFile NOTIFY inputFileChanged)
    Q_PROPERTY(QString outputFile READ outputFile WRITE setOutputFile NOTIFY outputFileChanged)
    Q_PROPERTY(double progress READ progress NOTIFY progressChanged)
    Q_PROPERTY(QString outputFileType READ outputFileType WRITE setOutputFileType NOTIFY outputFileTypeChanged)
    Q_PROPERTY(int qualityLevelsCount READ qualityLevelsCount NOTIFY qualityLevelsCountChanged)
    Q_PROPERTY(int qualityLevel READ qualityLevel WRITE setQualityLevel NOTIFY qualityLevelChanged)
    Q_PROPERTY(QString qualityInfo READ qualityInfo NOTIFY qualityInfoChanged)
    Q_PROPERTY(QString errorString READ errorString NOTIFY errorStringChanged)

public:
    /// Frames read and written per block.
    static constexpr int kBlockFrames = 512;
    /// Least spacing of two progress notifications (the first and the last
    /// aside): a little over 1/30 s.
    static constexpr int64_t kProgressIntervalMs = 34;

    /// What a file dialog is asked for.
    struct FileDialogRequest
    {
        enum class Kind { Open, Save };
        Kind kind;
        QString caption;
        QString folder;
        QString filter;
    };
    /// Shows a file dialog; the chosen path, empty when cancelled.
    using FileDialog = std::function<QString(const FileDialogRequest&)>;
    /// Milliseconds from any fixed origin; never goes backwards.
    using Clock = std::function<int64_t()>;

    explicit QelDeclarativeFileConverter(QQuickItem* parent = nullptr);
    ~QelDeclarativeFileConverter() override;

    QString inputFile() const { return m_inputFile; }
    void setInputFile(const QString& path);
    QString outputFile() const { return m_outputFile; }
    void setOutputFile(const QString& path);
    double progress() const { return m_progress; }
    QString outputFileType() const { return m_outputFileType; }
    void setOutputFileType(const QString& type);
    int qualityLevelsCount() const;
    int qualityLevel() const { return m_qualityLevel; }
    void setQualityLevel(int level);
    QString qualityInfo() const;
    /// Why the last convert() answered false, naming the file; empty before
    /// any and after one that succeeded.
    QString errorString() const { return m_errorString; }

    /// Replaces the standard dialogs (tests; null restores them).
    void setFileDialog(FileDialog dialog);
    /// Replaces the clock that spaces progress notifications (tests; null
    /// restores the monotonic clock).
    void setClock(Clock clock);

signals:
    void inputFileChanged();
    void outputFileChanged();
    void progressChanged();
    void outputFileTypeChanged();
    void qualityLevelsCountChanged();
    void qualityLevelChanged();
    void qualityInfoChanged();
    void errorStringChanged();

public slots:
    bool convert();
    void selectInputFile();
    void selectOutputFile();
    void onOutputFileTypeChanged();
    void onInputFileSelected(QString fileName);
    void onOutputFileSelected(QString fileName);

private:
    /// The progress notifications of one conversion so far.
    struct ProgressPace
    {
        /// The clock at the last one; -1 before the first.
        int64_t lastMs = -1;
        double shown = -1.0;
    };
    /// Stores `value` (at most 1) as progress and emits progressChanged
    /// when the value is new and it is time to (always for the first and
    /// the `last`); whether it did.
    bool reportProgress(double value, bool last, ProgressPace& pace);
    /// The conversion itself; false with `why` set.
    bool runConversion(QString& why);
    void setErrorString(const QString& text);

    QString m_inputFile;
    QString m_outputFile;
    QString m_outputFileType;
    QString m_errorString;
    double m_progress = 0.0;
    int m_qualityLevel = 0;
    qel::refptr<qelAudioFormatWriter> m_writer;
    FileDialog m_fileDialog;
    Clock m_clock;
    bool m_converting = false;
};
