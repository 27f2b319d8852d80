// A creator linked into the test program as a Qt static plug-in: "Builtin",
// and "Broken", registered with an empty factory.
#include "TestDSP.h"

#include "vexaDSPAPI/vexaDSPCreator.h"

#include <QObject>
#include <QtPlugin>

class StaticTestCreator : public QObject, public vexaDSPCreator
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "com.qelsoundlabs.varnel.statictestcreator")
    Q_INTERFACES(vexaDSPCreator)
public:
    StaticTestCreator()
    {
        registerDSP(QStringLiteral("Builtin"),
                    [](qel::INode* parent, const QString& name, StateMap* map, const QString& typeName,
                       qvStreamInfo* info) -> vexaDSP* {
                        return new TestDSP(parent, name, map, typeName, info, "Static");
                    },
                    0);
        registerDSP(QStringLiteral("Broken"), Factory(), 0);
    }
};

#include "StaticTestCreator.moc"
