#pragma once
// The session file manager as the client builds it, on a state map of its
// own: under a "Client" node with a conductor, a task manager, an undo
// stack, the session controller's "CurrentSessionFolder" (a package folder
// in a temporary folder) and the arranger's "CreateAudioClip". The cache
// folder of the run is a temporary folder too, so a manager's clean-up at
// its end never reaches the user's own cache.
//
// The time-stretch engine is the fake (instant, its length rule only)
// unless a test asks for the real one.

#include "AudioSources/AudioSourceController.h"
#include "SessionFileManager/SessionFileManager.h"
#include "Support/PropertyValues.h"

#include "AudioPlayback/StretchableAudioSource.h"
#include "Tasks/TaskManagerController.h"
#include "Undo/UndoManager.h"
#include "dsp/VEXAConductor.h"

#include "StateMap/StateMap.h"
#include "StateMap/StateNode.h"
#include "StateMap/StateTranslator/NormalizedFloatTranslator.h"
#include "StateMap/StateTranslator/StringTranslator.h"
#include "StateMap/TranslatorFactory.h"
#include "TestSupport/TempDir.h"
#include "platform/timestretch/FakeTimeStretchEngine.h"
#include "qelFileFormats/qelFileFormats.h"
#include "qelFileFormats/wavFileReader.h"
#include "qelFileFormats/wavFileWriter.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

#include <cmath>
#include <filesystem>
#include <memory>
#include <vector>

namespace mediatest {

/// Points the cache location into `folder` while it lives.
class CacheFolderScope
{
public:
    explicit CacheFolderScope(const QString& folder) : m_previous(qgetenv("XDG_CACHE_HOME"))
    {
        QStandardPaths::setTestModeEnabled(false);
        qputenv("XDG_CACHE_HOME", folder.toUtf8());
    }
    ~CacheFolderScope()
    {
        qputenv("XDG_CACHE_HOME", m_previous);
        QStandardPaths::setTestModeEnabled(true);
    }

private:
    QByteArray m_previous;
};

/// Selects the fake stretch engine while it lives.
struct FakeStretchScope
{
    explicit FakeStretchScope(const platform::FakeTimeStretchEngine::Script& script = {})
    {
        platform::setTimeStretchEngineFactory(platform::FakeTimeStretchEngine::factory(
            script, std::make_shared<platform::FakeTimeStretchEngine::Journal>()));
    }
    ~FakeStretchScope() { platform::setTimeStretchEngineFactory({}); }
};

/// A float WAV of `frames` frames: a sine of `frequency` Hz at half scale
/// (both channels), or frame f = (f + 1) / frames without a frequency.
inline bool writeWav(const QString& path, int frames, int channels = 2, int rate = 44100, double frequency = 0)
{
    qel::refptr<wavFileWriter> writer(new wavFileWriter);
    if (!writer->open(path.toUtf8().constData(), std::max(frames, 1), rate, channels, 2))
        return false;
    std::vector<float> samples(size_t(frames) * size_t(channels));
    for (int f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c)
            samples[size_t(f * channels + c)] =
                frequency > 0 ? float(0.5 * std::sin(2 * M_PI * frequency * f / rate)) : float(f + 1) / frames;
    return (frames == 0 || writer->write(samples.data(), int(samples.size()))) && writer->close();
}

class MediaRig
{
public:
    MediaRig()
        : cache(dir.filePath("cache")),
          map(new StateMap(translators.get())),
          client(nullptr, "Client", map.get(), false),
          conductor(new VEXAConductor(&client, "Conductor", map.get(), true)),
          taskManager(new TaskManagerController(&client, "TaskManager", map.get()))
    {
        sessionFolder = map->createProperty("/Client/Session/CurrentSessionFolder",
                                            StringTranslator::createInitialState(packageFolder("A").toStdString(), false),
                                            true);
        createAudioClip = map->createProperty("/Client/Arranger/CreateAudioClip",
                                              StringTranslator::createInitialState("", true), true);
        manager = new SessionFileManager(formats.get(), &client, "SessionFileManager", map.get(), taskManager.get(),
                                         &undo);
    }
    ~MediaRig()
    {
        manager = nullptr;
        taskManager = nullptr;
        conductor->clearQueues();
    }

    QString packageFolder(const QString& name) const { return dir.filePath("Sessions/" + name); }
    QString audioFolder() const { return controllers::text(state("AudioFileFolderPath")); }
    QString audioFile(const QString& name) const { return QDir(audioFolder()).filePath(name); }

    Property* state(const std::string& name) const
    {
        return map->property("/Client/SessionFileManager/" + name).get();
    }
    Property* sourceState(const AudioSourceController& source, const std::string& name) const
    {
        return map->property(source.path() + "/" + name).get();
    }

    void setSongTempo(double bpm)
    {
        auto* tempo = qobject_cast<NormalizedFloatTranslator*>(map->property("/Client/Conductor/Tempo")->translator());
        tempo->setUnnormalized(float(bpm));
    }
    void setOriginalTempo(AudioSourceController& source, double bpm)
    {
        qobject_cast<NormalizedFloatTranslator*>(sourceState(source, "OriginalTempo")->translator())
            ->setUnnormalized(float(bpm));
    }

    /// A source under `name` playing a new file of that name in "Audio Files".
    AudioSourceController& addSource(const QString& name, int frames = 1000)
    {
        EXPECT_TRUE(writeWav(audioFile(name), frames));
        AudioSourceController* source = manager->createNamedAudioSource(name);
        controllers::setText(sourceState(*source, "FileName"), name);
        return *source;
    }

    /// Idle ticks until every started task has been reported.
    void runTasks()
    {
        for (int tick = 0; tick < 100000 && taskManager->startedCount() > 0; ++tick) {
            taskManager->idle();
            QCoreApplication::processEvents();
        }
    }

    varnel::test::TempDir dir;
    CacheFolderScope cache;
    qel::refptr<TranslatorFactory> translators{new TranslatorFactory};
    qel::refptr<StateMap> map;
    StateNode client;
    qel::refptr<VEXAConductor> conductor;
    UndoManager undo;
    qel::refptr<TaskManagerController> taskManager;
    qel::refptr<qelFileFormats> formats{new qelFileFormats};
    qel::refptr<Property> sessionFolder;
    qel::refptr<Property> createAudioClip;
    qel::refptr<SessionFileManager> manager;
};

} // namespace mediatest
