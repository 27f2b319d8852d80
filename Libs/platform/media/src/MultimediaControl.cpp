/*
 * Plays media by turning named properties into calls on a player and its video widget. setProperty
 * stores a known value before acting on it, so property() returns what was asked for even when the
 * media then fails to play. A failure shows up either at once, as an invalid URL in setUrl, or
 * later through the player's error signal. Both paths log a line and clear the media.
 */
#include "MultimediaControl.h"

#include <QDir>
#include <QFileInfo>
#include <QMediaPlayer>
#include <QUrl>
#include <QVideoWidget>
#include <QtDebug>

namespace platform {

MultimediaControl::MultimediaControl(QWidget* parent)
    : m_video(new QVideoWidget(parent)), m_player(new QMediaPlayer(m_video))
{
    m_player->setVideoOutput(m_video);
    QMediaPlayer* player = m_player;
    // The handler captures the player and not this: widget and player belong to the Qt parent and
    // can outlive the control. With the player as context, the connection ends when the player
    // does.
    QObject::connect(player, QOverload<QMediaPlayer::Error>::of(&QMediaPlayer::error), player, [player] {
        qWarning().noquote() << "Media control: no media:" << player->errorString();
        player->setMedia(QMediaContent());
    });
}

MultimediaControl::~MultimediaControl() = default;

QWidget* MultimediaControl::widget() const
{
    return m_video;
}

bool MultimediaControl::setProperty(const QString& name, const QVariant& value)
{
    if (!isKnownMediaProperty(name)) {
        qWarning().noquote() << "Media control: unknown property" << name;
        return false;
    }
    m_values.insert(name, value);
    if (name == QLatin1String("URL"))
        setUrl(value.toString());
    else if (name == QLatin1String("AutoSize"))
        m_video->setSizePolicy(value.toBool() ? QSizePolicy::Preferred : QSizePolicy::Ignored,
                               value.toBool() ? QSizePolicy::Preferred : QSizePolicy::Ignored);
    // ShowControls: the video widget has none to show; the display-size
    // names are kept only.
    return true;
}

void MultimediaControl::setUrl(const QString& text)
{
    m_player->stop();
    if (text.isEmpty()) {
        m_player->setMedia(QMediaContent());
        return;
    }
    // A local path becomes a file URL; anything with a scheme is taken as
    // written.
    const QUrl url = QDir::isAbsolutePath(text) ? QUrl::fromLocalFile(text) : QUrl(text);
    if (!url.isValid()) {
        qWarning().noquote() << "Media control: no media: not a URL:" << text;
        m_player->setMedia(QMediaContent());
        return;
    }
    m_player->setMedia(url);
    m_player->play();
}

} // namespace platform
