#pragma once
// What the component tests share: audio files written as 32-bit float WAV
// through the program's own format registry, a builder bound to such a
// file, and a QML scene made from a text.
//
// GUI thread only.

#include "AudioPlayback/CAudioSource.h"
#include "gui/Components/WaveFormBuilder.h"

#include "qelFileFormats/qelFileFormats.h"

#include <QByteArray>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

namespace componentstest {

/// A sample of channel `channel` at frame `frame`.
using Signal = std::function<float(int frame, int channel)>;

/// Writes `frames` frames of `signal` as a float WAV at `path`.
inline bool writeWav(const QString& path, int frames, int channels, const Signal& signal, int rate = 44100)
{
    qelFileFormats formats;
    qel::refptr<qelAudioFormatWriter> writer = formats.createAudioWriterFor("AUDIO::wav");
    constexpr int kFloatQuality = 2;
    constexpr int kBlock = 4096;
    if (!writer || !writer->open(path.toUtf8().constData(), kBlock, rate, channels, kFloatQuality))
        return false;
    std::vector<float> block(size_t(kBlock) * size_t(channels));
    for (int first = 0; first < frames; first += kBlock) {
        const int count = std::min(kBlock, frames - first);
        for (int f = 0; f < count; ++f)
            for (int c = 0; c < channels; ++c)
                block[size_t(f * channels + c)] = signal(first + f, c);
        if (!writer->write(block.data(), count * channels))
            return false;
    }
    return writer->close();
}

/// A source over the file at `path` (a source of no frames when it cannot
/// be read).
inline qel::refptr<CAudioSource> openSource(const QString& path)
{
    qelFileFormats formats;
    qel::refptr<qelAudioFormatReader> reader = formats.createAudioReaderFor(path.toUtf8().constData());
    return qel::refptr<CAudioSource>(new CAudioSource(reader.get()));
}

/// A builder bound straight to the file at `path`.
inline std::unique_ptr<WaveFormBuilder> builderOn(const QString& path)
{
    auto builder = std::make_unique<WaveFormBuilder>();
    builder->setSource(openSource(path).get());
    return builder;
}

/// The object `qml` makes in `engine`'s root context; null with the
/// errors in `error`.
inline QObject* make(QQmlEngine* engine, const QByteArray& qml, QString* error = nullptr)
{
    QQmlComponent component(engine);
    component.setData(qml, QUrl());
    QObject* made = component.create();
    if (!made && error)
        *error = component.errorString();
    return made;
}

} // namespace componentstest
