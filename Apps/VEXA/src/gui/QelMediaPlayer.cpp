/*
 * Wraps a media control of the platform layer in a widget that web pages can embed.
 * registerMediaPlayerPlugin() has to run before a page asks for the class id; the factory it
 * registers makes a player and passes it the page's parameters, which set size and source. The
 * source text is kept as given, while the control receives a converted form.
 */
#include "gui/QelMediaPlayer.h"

#include "gui/PluginObjectRegistry.h"

#include "platform/media/MediaControl.h"

#include <QDir>
#include <QUrl>

/// The widget that holds the control, child of the player.
class QelMediaPlayerPrivate : public QWidget
{
public:
    explicit QelMediaPlayerPrivate(QelMediaPlayer* parent)
        : QWidget(parent), control(platform::createMediaControl(this))
    {
        control->setProperty(QStringLiteral("ShowControls"), false);
        control->setProperty(QStringLiteral("AllowChangeDisplaySize"), true);
        control->setProperty(QStringLiteral("DisplaySize"), 0);
        control->setProperty(QStringLiteral("AutoSize"), false);
    }

    void setSource(const QString& s)
    {
        source = s;
        control->setProperty(QStringLiteral("URL"), controlUrl(s));
    }

    /// Only a local path gets native separators: a URL's "/" are its own.
    static QString controlUrl(const QString& s)
    {
        const QUrl url(s);
        const bool hasScheme = url.isValid() && url.scheme().size() > 1;
        return hasScheme ? s : QDir::toNativeSeparators(s);
    }

    // As a member it is destroyed before the QWidget base, so the control goes while its parent
    // widget still exists.
    std::unique_ptr<platform::MediaControl> control;
    QString source;
};

QelMediaPlayer::QelMediaPlayer(QWidget* parent) : QWidget(parent), d(std::make_shared<QelMediaPlayerPrivate>(this))
{
}

QelMediaPlayer::~QelMediaPlayer()
{
    // The private widget is a child too: it goes with the shared pointer,
    // before QWidget would delete it again.
    d.reset();
}

QString QelMediaPlayer::source() const
{
    return d->source;
}

void QelMediaPlayer::setSource(const QString& source)
{
    d->setSource(source);
}

void QelMediaPlayer::setParameters(const QStringList& names, const QStringList& values)
{
    for (int i = 0; i < names.size(); ++i) {
        // value() gives an empty string when `values` is the shorter list; a "width" without a
        // value thus fixes the width at 0.
        const QString value = values.value(i);
        if (names[i] == QLatin1String("width")) {
            const int width = value.toInt(nullptr, 10);
            d->setFixedWidth(width);
            d->control->widget()->setFixedWidth(width);
        } else if (names[i] == QLatin1String("height")) {
            const int height = value.toInt(nullptr, 10);
            d->setFixedHeight(height);
            d->control->widget()->setFixedHeight(height);
        } else if (names[i] == QLatin1String("source")) {
            setSource(value);
        }
    }
}

void registerMediaPlayerPlugin()
{
    PluginObjectRegistry::add(QString::fromLatin1(QelMediaPlayer::kClassId),
                              [](QWidget* parent, const QStringList& names, const QStringList& values) {
                                  auto* player = new QelMediaPlayer(parent);
                                  player->setParameters(names, values);
                                  return player;
                              });
}
