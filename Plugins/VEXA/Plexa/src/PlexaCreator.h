#pragma once
// The root object of the Plexa plug-in: offers the DSP type "Plexa" (a synth
// instrument, type code 1).

#include "vexaDSPAPI/vexaDSPCreator.h"

#include <QObject>
#include <QtPlugin>

class PlexaCreator : public QObject, public vexaDSPCreator
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "com.qelsoundlabs.varnel.plexacreator" FILE "plexa.json")
    Q_INTERFACES(vexaDSPCreator)
public:
    PlexaCreator();
};
