#pragma once
// The QML object "WaveFormBuilder" (module "VEXA" 1.0): the audio behind a
// waveform. QML gives it the service object (vexa) and the id of one audio
// file of the session (the name of its node below
// "/Client/SessionFileManager/Audio"); the builder opens its own reader on
// that file, independent of playback and of time-stretching, and answers
// the file's length and rate and summaries (lowest, highest and RMS sample,
// all channels pooled) of any range of frames. It keeps no overview: every
// summary reads the file; the view caches what it drew.
//
// - An empty id drops the source; an id that names no audio file keeps the
//   source as it was. audioIdChanged and sourceChanged come in every case.
// - An id set before vexa is resolved when vexa comes.
// - Without a source, or when a range yields no sample, a summary is
//   {0, 0, 0}; a reversed range reads nothing.
//
// GUI thread only.

#include "gui/ScriptRoot.h"

#include "qelBase/Refcounted.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <vector>

class CAudioSource;
namespace qel {
class NodeParser;
}

struct WaveFormSummary
{
    float min = 0.0f;
    float max = 0.0f;
    float rms = 0.0f;
};

class WaveFormBuilder : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString audioId READ audioId WRITE setAudioId NOTIFY audioIdChanged)
    Q_PROPERTY(ScriptRoot* vexa READ vexa WRITE setVexa)
    Q_PROPERTY(int sampleRate READ sampleRate NOTIFY sourceChanged)
    Q_PROPERTY(int numFrames READ numFrames NOTIFY sourceChanged)

public:
    explicit WaveFormBuilder(QObject* parent = nullptr);
    ~WaveFormBuilder() override;

    /// The frames [startFrame, endFrame); equal bounds read the single
    /// frame startFrame.
    WaveFormSummary summary(int startFrame, int endFrame);
    /// Binds the builder to `source` directly (null drops it); emits
    /// sourceChanged.
    void setSource(CAudioSource* source);
    bool hasSource() const;
    ScriptRoot* vexa() const { return m_vexa; }

    /// A new source over a clone of `source`'s reader (over no reader when
    /// it has none).
    static qel::refptr<CAudioSource> copyAudioSource(CAudioSource* source);

signals:
    void audioIdChanged();
    /// Declared for the content; the builder never emits it.
    void waveformUpdated();
    void sourceChanged();

public slots:
    void setAudioId(QString audioId);
    QString audioId() { return m_audioId; }
    void setVexa(ScriptRoot* scriptRoot);
    int numFrames();
    int sampleRate();

private:
    void resolve();
    void bind(qel::refptr<CAudioSource> source);

    QString m_audioId;
    QPointer<ScriptRoot> m_vexa;
    std::shared_ptr<qel::NodeParser> m_nodeFinder;
    qel::refptr<CAudioSource> m_source;
    std::vector<float> m_samples;
};
