#pragma once
// A loop-stopper over the number states of a program's clips, for the tests
// that open songs with numbers at and beyond their ranges.

#include "SongStates.h"

#include "Arranger/SongArrangerController.h"
#include "Clips/ClipController.h"

#include "StateMap/StateMap.h"
#include "TestSupport/StateLoopStopper.h"

#include <QObject>

#include <string>

namespace apptest {

/// Stops and names a loop of writes into the number states of the preview
/// clip and of every clip made while it lives (a song's open makes them),
/// which would otherwise recurse until the stack overflows and take the
/// test program with it (StateLoopStopper).
class ClipNumberLoops
{
public:
    ClipNumberLoops(StateMap* map, SongArrangerController* arranger) : m_map(map), m_stopper(100)
    {
        watch("Preview", QStringLiteral("DSPClip"));
        m_made = QObject::connect(arranger, &SongArrangerController::createdClip, [this](ClipController* clip) {
            watch(clip->name(), clip->typeName());
        });
    }
    ~ClipNumberLoops() { QObject::disconnect(m_made); }
    ClipNumberLoops(const ClipNumberLoops&) = delete;
    ClipNumberLoops& operator=(const ClipNumberLoops&) = delete;

    bool stopped() const { return m_stopper.stopped(); }
    std::string report() const { return m_stopper.report(); }

private:
    void watch(const std::string& id, const QString& type)
    {
        for (const ClipNumber& number : clipNumbersOf(type))
            m_stopper.watch(m_map->property("/Client/Arranger/Clips/" + id + "/" + number.state).get());
    }

    StateMap* const m_map;
    varnel::test::StateLoopStopper m_stopper;
    QMetaObject::Connection m_made;
};

} // namespace apptest
