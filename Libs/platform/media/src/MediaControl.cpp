/*
 * Chooses who makes a media control and implements the fake that tests put in its place.
 * createMediaControl asks the selected factory first and otherwise builds the Qt Multimedia
 * control. The fake checks names against the same list as the real control, so a test sees the
 * same names refused.
 */
#include "platform/media/MediaControl.h"

#include "platform/media/FakeMediaControl.h"
#include "MultimediaControl.h"

#include <QWidget>
#include <QtDebug>

#include <atomic>

namespace platform {

namespace {
std::atomic<MediaControlFactory*> g_selected{nullptr};
}

MediaControl::~MediaControl() = default;
MediaControlFactory::~MediaControlFactory() = default;

bool isKnownMediaProperty(const QString& name)
{
    static const QStringList known{"URL", "ShowControls", "AutoSize", "AllowChangeDisplaySize", "DisplaySize"};
    return known.contains(name);
}

std::unique_ptr<MediaControl> createMediaControl(QWidget* parent)
{
    if (MediaControlFactory* selected = g_selected.load(std::memory_order_acquire))
        return selected->create(parent);
    return std::make_unique<MultimediaControl>(parent);
}

void setMediaControlFactory(MediaControlFactory* factory)
{
    g_selected.store(factory, std::memory_order_release);
}

FakeMediaControl::FakeMediaControl(QWidget* parent) : m_widget(new QWidget(parent))
{
    m_widget->setObjectName(QStringLiteral("FakeMediaControl"));
}

bool FakeMediaControl::setProperty(const QString& name, const QVariant& value)
{
    if (!isKnownMediaProperty(name)) {
        qWarning().noquote() << "Media control: unknown property" << name;
        return false;
    }
    // The map keeps the latest value per name, while calls keeps repeats: setting "URL" twice
    // leaves one entry here and two there.
    m_values.insert(name, value);
    calls.emplace_back(name, value);
    return true;
}

std::unique_ptr<MediaControl> FakeMediaControlFactory::create(QWidget* parent)
{
    auto control = std::make_unique<FakeMediaControl>(parent);
    made.push_back(control.get());
    return control;
}

} // namespace platform
