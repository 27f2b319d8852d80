// The root object of the test plug-ins; each build names itself and its
// types through TEST_CREATOR_NAME and TEST_CREATOR_TYPES (comma-separated).
#include "TestDSP.h"

#include "vexaDSPAPI/vexaDSPCreator.h"

#include <QObject>
#include <QtPlugin>

class TestCreator : public QObject, public vexaDSPCreator
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "com.qelsoundlabs.varnel.testcreator")
    Q_INTERFACES(vexaDSPCreator)
public:
    TestCreator()
    {
        // Each name refers to the plug-in's own data, as a QStringLiteral
        // name does.
        static const QString types = QStringLiteral(TEST_CREATOR_TYPES);
        for (const QStringRef& type : types.splitRef(QLatin1Char(','))) {
            registerDSP(QString::fromRawData(type.unicode(), type.size()),
                        [](qel::INode* parent, const QString& name, StateMap* map, const QString& typeName,
                           qvStreamInfo* info) -> vexaDSP* {
                            return new TestDSP(parent, name, map, typeName, info, TEST_CREATOR_NAME);
                        },
                        2);
        }
    }
};

#include "TestCreator.moc"
