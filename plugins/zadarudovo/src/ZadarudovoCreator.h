#pragma once
// The root object of the Zadarudovo plug-in ("Zadarudovo.plugin"): its DSP
// types, registered from the type table in ZadarudovoCreator.cpp. The
// program's plug-in loader reaches it through qt_metacast with the creator
// interface's id. GUI thread.

#include "vexaDSPAPI/vexaDSPCreator.h"

#include <QObject>
#include <QtPlugin>

class ZadarudovoCreator : public QObject, public vexaDSPCreator
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "com.qelsoundlabs.varnel.zadarudovocreator" FILE "zadarudovo.json")
    Q_INTERFACES(vexaDSPCreator)
public:
    ZadarudovoCreator();
};
