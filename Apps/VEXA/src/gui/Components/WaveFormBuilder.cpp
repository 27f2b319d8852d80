/*
 * Finds an audio file in the node tree, opens a separate reader on it and reduces ranges of its
 * frames to lowest, highest and RMS sample. The id and the service object may come in either
 * order: whichever comes second triggers resolve, which looks up the node and hands a copied
 * source to bind. setSource goes to bind directly, without a lookup. The figures are computed from
 * m_source on each call, with m_samples as the shared read buffer.
 */
#include "gui/Components/WaveFormBuilder.h"

#include "AudioPlayback/CAudioSource.h"
#include "AudioPlayback/StretchableAudioSource.h"
#include "AudioSources/AudioSourceController.h"
#include "gui/ScriptRoot.h"

#include "qelFileFormats/qelFormatInterfaces.h"
#include "qelUtils/NodeParser.h"

#include <QtDebug>

#include <cmath>

WaveFormBuilder::WaveFormBuilder(QObject* parent) : QObject(parent) {}

WaveFormBuilder::~WaveFormBuilder() = default;

qel::refptr<CAudioSource> WaveFormBuilder::copyAudioSource(CAudioSource* source)
{
    qelAudioFormatReader* reader = source ? source->reader() : nullptr;
    return qel::refptr<CAudioSource>(new CAudioSource(reader ? reader->clone() : nullptr));
}

void WaveFormBuilder::setVexa(ScriptRoot* scriptRoot)
{
    m_vexa = scriptRoot;
    m_nodeFinder.reset();
    // The service object's parent is the main window, a node below the
    // client node.
    auto* window = scriptRoot ? dynamic_cast<qel::INode*>(scriptRoot->parent()) : nullptr;
    if (window && window->parent())
        m_nodeFinder = std::make_shared<qel::NodeParser>(window->parent());
    else if (scriptRoot)
        qWarning() << "WaveFormBuilder: the service object is not below the client node";
    // An id that came first is resolved now.
    if (m_nodeFinder && !m_audioId.isEmpty()) {
        resolve();
        emit sourceChanged();
    }
}

void WaveFormBuilder::setAudioId(QString audioId)
{
    m_audioId = audioId;
    if (audioId.isEmpty())
        m_source = nullptr;
    else
        resolve();
    emit audioIdChanged();
    emit sourceChanged();
}

// Without a node finder or a matching node the present source stays; a controller that has no file
// source drops it.
void WaveFormBuilder::resolve()
{
    if (!m_nodeFinder)
        return;
    const std::string path = "SessionFileManager/Audio/" + m_audioId.toUtf8().toStdString();
    auto* controller = dynamic_cast<AudioSourceController*>(m_nodeFinder->node(path));
    if (!controller)
        return;
    // Holds a reference so that the controller outlives the copying of its source.
    qel::refptr<AudioSourceController> held(controller);
    StretchableAudioSource* source = controller->audioSource();
    CAudioSource* file = source ? source->fileSource() : nullptr;
    bind(file ? copyAudioSource(file) : nullptr);
}

void WaveFormBuilder::bind(qel::refptr<CAudioSource> source)
{
    m_source = std::move(source);
    // A file that cannot be read leaves the view empty; say so once.
    if (m_source && (!m_source->reader() || m_source->channels() <= 0))
        qWarning() << "WaveFormBuilder: the audio file" << m_audioId << "cannot be read; nothing is drawn";
}

void WaveFormBuilder::setSource(CAudioSource* source)
{
    bind(qel::refptr<CAudioSource>(source));
    emit sourceChanged();
}

bool WaveFormBuilder::hasSource() const
{
    return bool(m_source);
}

int WaveFormBuilder::numFrames()
{
    return m_source ? m_source->length() : 0;
}

int WaveFormBuilder::sampleRate()
{
    return m_source ? m_source->sampleRate() : 0;
}

// Offsets and counts for readRaw are in samples, not frames: frames 100 to 140 of a stereo file
// are 80 samples from sample 200.
WaveFormSummary WaveFormBuilder::summary(int startFrame, int endFrame)
{
    if (!m_source || endFrame < startFrame || startFrame < 0)
        return {};
    const int frames = endFrame == startFrame ? 1 : endFrame - startFrame;
    const int channels = m_source->channels();
    if (channels <= 0)
        return {};
    const size_t wanted = size_t(channels) * size_t(frames);
    // The buffer grows but never shrinks, so repeated calls for ranges of similar size do not
    // allocate again.
    if (m_samples.size() < wanted)
        m_samples.resize(wanted);
    const int read = m_source->readRaw(m_samples.data(), channels * startFrame, int(wanted));
    if (read <= 0)
        return {};
    // Both seeds lie outside the range -1 to 1, so the first sample in that range replaces both.
    float low = 2.0f;
    float high = -2.0f;
    double sum = 0.0;
    for (int i = 0; i < read; ++i) {
        const float s = m_samples[size_t(i)];
        sum += double(s) * s;
        if (s > high)
            high = s;
        if (!(s > low))
            low = s;
    }
    // Divides by the samples really read, so a range cut short by the end of the file is not
    // diluted.
    return {low, high, float(std::sqrt(sum / read))};
}
