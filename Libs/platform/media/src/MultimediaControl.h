#pragma once
// The Qt Multimedia backend: a QMediaPlayer drawing into a QVideoWidget.
// An error (no backend, no codec, a missing file) clears the media; the
// widget stays and shows nothing.

#include "platform/media/MediaControl.h"

#include <QVariantMap>

class QMediaPlayer;
class QVideoWidget;

namespace platform {

class MultimediaControl : public MediaControl
{
public:
    explicit MultimediaControl(QWidget* parent);
    ~MultimediaControl() override;
    QWidget* widget() const override;
    bool setProperty(const QString& name, const QVariant& value) override;
    QVariant property(const QString& name) const override { return m_values.value(name); }

private:
    void setUrl(const QString& text);

    QVideoWidget* m_video;
    /// Child of the video widget, so both go together.
    QMediaPlayer* m_player;
    QVariantMap m_values;
};

} // namespace platform
