#pragma once
// The developer's window of a run started with "-m": where the state traffic
// goes. A table, sortable by any column (a header click), of every state
// path the metered state map has counted, with its smoothed bytes and
// changes per interval (PipeMeterModel over the map's PropertyPipeMeter).
// The form's "Record" button does nothing.
//
// A window of its own (no parent), made and shown by the main window. It
// holds the state map for its lifetime. Closing it only hides it, and it
// does not keep the program running once the main window has closed.
//
// GUI thread only.

#include "StateMap/StateMap.h"

#include "ui_PipeDebugWindow.h"

#include <QWidget>

class PipeMeterModel;
class PropertyPipeMeter;

class PipeDebugWindow : public QWidget, public Ui_PipeDebugWindow
{
    Q_OBJECT
public:
    /// A null meter ends the program (fatal log).
    PipeDebugWindow(PropertyPipeMeter* meter, QWidget* parent, StateMap* stateMap);
    ~PipeDebugWindow() override;

    PipeMeterModel* model() const { return m_model; }

private:
    PropertyPipeMeter* m_meter;
    PipeMeterModel* m_model = nullptr;
    qel::refptr<StateMap> m_stateMap;
};
