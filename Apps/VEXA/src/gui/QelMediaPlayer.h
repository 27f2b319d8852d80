#pragma once
// The media player that web pages embed as the plug-in object
// "QelMediaPlayer", with the parameters "width", "height" and "source".
// It plays through a media control of the platform layer (Qt Multimedia,
// or the tests' fake), without controls, at the fixed size the page gives.
//
// GUI thread only.

#include <QString>
#include <QStringList>
#include <QWidget>

#include <memory>

class QelMediaPlayerPrivate;

class QelMediaPlayer : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(QString source READ source WRITE setSource NOTIFY sourceChanged)

public:
    /// The class id pages use.
    static constexpr const char* kClassId = "QelMediaPlayer";

    explicit QelMediaPlayer(QWidget* parent = nullptr);
    ~QelMediaPlayer() override;

    QString source() const;
    /// A local path reaches the control with the platform's separators; a
    /// URL ("http:", "file:", ...) as written.
    void setSource(const QString& source);
    /// For each name: "width" and "height" fix that size (base-10 text),
    /// "source" sets the source; other names are ignored.
    void setParameters(const QStringList& names, const QStringList& values);

signals:
    void sourceChanged();

private:
    std::shared_ptr<QelMediaPlayerPrivate> d;
};

/// Makes QelMediaPlayer the plug-in object of its class id.
void registerMediaPlayerPlugin();
