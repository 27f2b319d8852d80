#pragma once
// A media-playing widget driven by named properties, the way web pages and
// the media-player plug-in object set it up:
//   "URL"                    the file or address to play (a local path or a
//                            URL), empty for none;
//   "ShowControls"           whether playback controls show (bool);
//   "AutoSize"               whether the widget follows the media's size;
//   "AllowChangeDisplaySize", "DisplaySize"
//                            accepted and kept (the picture always fills
//                            the widget).
// An unknown name is logged and changes nothing.
//
// Media that cannot be played (a missing file, no codec, no sound card)
// leave the widget showing no media; nothing fails beyond a log line.
//
// The backend can be replaced: tests select a fake factory that records
// what the control was told. GUI thread only.

#include <QString>
#include <QVariant>

#include <memory>

class QWidget;

namespace platform {

class MediaControl
{
public:
    virtual ~MediaControl();
    /// The widget that shows the media; owned by its Qt parent.
    virtual QWidget* widget() const = 0;
    /// False (and logged) for a name the control does not know.
    virtual bool setProperty(const QString& name, const QVariant& value) = 0;
    virtual QVariant property(const QString& name) const = 0;
};

class MediaControlFactory
{
public:
    virtual ~MediaControlFactory();
    /// A control whose widget is a child of `parent`.
    virtual std::unique_ptr<MediaControl> create(QWidget* parent) = 0;
};

/// A control from the selected factory, else from Qt Multimedia.
std::unique_ptr<MediaControl> createMediaControl(QWidget* parent);
/// Selects `factory` (not owned); null goes back to Qt Multimedia.
void setMediaControlFactory(MediaControlFactory* factory);

/// The property names every control knows.
bool isKnownMediaProperty(const QString& name);

} // namespace platform
