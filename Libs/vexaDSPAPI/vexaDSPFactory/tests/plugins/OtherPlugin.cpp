// A Qt plug-in of another interface: loads, but offers no DSP creator.
#include <QObject>
#include <QtPlugin>

class OtherInterface
{
public:
    virtual ~OtherInterface() = default;
    virtual int answer() const = 0;
};
Q_DECLARE_INTERFACE(OtherInterface, "com.qelsoundlabs.varnel.test.other/1.0")

class OtherPlugin : public QObject, public OtherInterface
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "com.qelsoundlabs.varnel.test.other/1.0")
    Q_INTERFACES(OtherInterface)
public:
    int answer() const override { return 42; }
};

#include "OtherPlugin.moc"
