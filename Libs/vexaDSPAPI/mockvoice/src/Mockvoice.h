#pragma once
// The root object of the Mockvoice plug-in ("Mockvoice.plugin"): two test
// instruments for the DSP plug-in interface, "TestDSP" (a sine per note) and
// "RectDSP" (noise). Nothing in the program names them; they show that an
// instrument made outside the program sounds through it. GUI thread.

#include "vexaDSPAPI/vexaDSPCreator.h"

#include <QObject>
#include <QtPlugin>

class Mockvoice : public QObject, public vexaDSPCreator
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "com.qelsoundlabs.varnel.mockvoice" FILE "mockvoice.json")
    Q_INTERFACES(vexaDSPCreator)
public:
    Mockvoice();
};
