#pragma once
// A control that records every property it is given, in order, on a plain
// widget; and a factory that keeps the controls it made for the test.

#include "platform/media/MediaControl.h"

#include <QVariantMap>

#include <utility>
#include <vector>

namespace platform {

class FakeMediaControl : public MediaControl
{
public:
    explicit FakeMediaControl(QWidget* parent);
    QWidget* widget() const override { return m_widget; }
    bool setProperty(const QString& name, const QVariant& value) override;
    QVariant property(const QString& name) const override { return m_values.value(name); }

    /// Every accepted call, in order.
    std::vector<std::pair<QString, QVariant>> calls;

private:
    QWidget* m_widget;
    QVariantMap m_values;
};

class FakeMediaControlFactory : public MediaControlFactory
{
public:
    std::unique_ptr<MediaControl> create(QWidget* parent) override;
    /// Each control made, for as long as it lives (its owner deletes it).
    std::vector<FakeMediaControl*> made;
};

/// Selects a fake factory for the length of a scope.
class ScopedFakeMediaControls
{
public:
    ScopedFakeMediaControls() { setMediaControlFactory(&fake); }
    ~ScopedFakeMediaControls() { setMediaControlFactory(nullptr); }
    ScopedFakeMediaControls(const ScopedFakeMediaControls&) = delete;
    ScopedFakeMediaControls& operator=(const ScopedFakeMediaControls&) = delete;

    FakeMediaControlFactory fake;
};

} // namespace platform
