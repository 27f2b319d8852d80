#include "Arranger/MIDIExportController.h"

#include "Arranger/SongArrangerController.h"
#include "Clips/ClipController.h"
#include "Session/SessionDialogs.h"
#include "Support/PropertyValues.h"

#include "StateMap/StateMap.h"
#include "StateMap/StateTranslator/ActionTriggerTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"

#include <QCoreApplication>
#include <QDir>
#include <QtDebug>

using namespace controllers;

MIDIExportController::MIDIExportController(qel::INode* parent, const std::string& name, StateMap* map,
                                           SongArrangerController* arranger)
    : qel::refcounted(), StateNode(parent, name, map, true), m_arranger(arranger)
{
    m_startMidiExport = addState(
        "StartMidiExport", ActionTriggerTranslator::createInitialState(false, false, "", "Start Midi Export"), Observe);
    m_isExporting =
        addState("IsExporting", TwoStateTranslator::createInitialState(false, false, "Off", "On"), Observe);
}

MIDIExportController::~MIDIExportController() = default;

bool MIDIExportController::isExporting() const
{
    return isOn(m_isExporting.get());
}

QString MIDIExportController::selectedClip(const char* warning) const
{
    const QString id = text(stateMap()->property(m_arranger->path() + "/SelectedClip").get());
    if (id.isEmpty() || id == QLatin1String("Preview")) {
        qWarning("%s", warning);
        return QString();
    }
    return id;
}

void MIDIExportController::stateChanged(Property* property)
{
    if (property != m_startMidiExport.get() || isPresentationChange(property) || !isOn(property))
        return;
    setOn(property, false);
    if (isExporting())
        return;
    if (selectedClip("MIDIExportController: Clip is not selected or selected clip is Preview clip").isEmpty())
        return;
    SessionDialogs* dialogs = m_arranger->dialogs();
    m_outputFileName =
        dialogs ? dialogs->saveFileName(
                      QCoreApplication::translate("SelectOutputFile", "MIDI Export: Select Output File"),
                      QDir::homePath(), QCoreApplication::translate("Output MIDI file pattern", "MIDI file (*.mid)"),
                      nullptr)
                : QString();
    setOn(m_isExporting.get(), !m_outputFileName.isEmpty());
}

void MIDIExportController::idle()
{
    if (!isExporting())
        return;
    if (m_outputFileName.isEmpty())
        qWarning("MIDIExportController: outputFileName is empty");
    const QString id = selectedClip("MIDIExportController: Can't export Preview clip or clip is not selected");
    if (!id.isEmpty()) {
        if (ClipController* clip = m_arranger->findClip(id))
            m_arranger->exportClipMidiFile(clip, m_outputFileName);
        else
            qWarning().noquote() << "MIDIExportController: Can't find this clip:" << id << "so nothing was exported!";
    }
    setOn(m_isExporting.get(), false);
}
