#pragma once
// A scene model for the framework's tests: it writes down the signals and
// calls that reach it, and mirrors one state ("/Client/Arranger/ZoomFactorX")
// the way a concrete model does.
//
// GUI thread only.

#include "gui/scenes/AbstractSceneModel.h"

#include <QStringList>

namespace scenetest {

/// A change of the mirrored state asks the views to look again.
class ProbeModel : public AbstractSceneModelController
{
    Q_OBJECT

public:
    explicit ProbeModel(QObject* parent = nullptr) : AbstractSceneModelController(parent)
    {
        connect(this, &AbstractSceneModelController::isSessionLoadingChanged, this,
                [this] { log << (isSessionLoading() ? "loading" : "loaded"); });
        connect(this, &AbstractSceneModel::realSceneRectChanged, this, [this] { log << "rect"; });
        connect(this, &AbstractSceneModel::modelChanged, this,
                [this] { log << (isSessionLoading() ? "model while loading" : "model"); });
    }

    void setVexa(QObject* vexa) override
    {
        AbstractSceneModelController::setVexa(vexa);
        if (stateMap())
            m_zoom = watch("/Client/Arranger/ZoomFactorX");
    }
    void stateChanged(Property* property) override
    {
        if (property != m_zoom.get())
            return;
        mirroredWhileLoading += isSessionLoading() ? 1 : 0;
        itemChangedSlot();
    }
    void onSessionLoaded() override
    {
        log << "onSessionLoaded";
        AbstractSceneModelController::onSessionLoaded();
    }

    QStringList log;
    int mirroredWhileLoading = 0;

private:
    qel::refptr<Property> m_zoom;
};

} // namespace scenetest
