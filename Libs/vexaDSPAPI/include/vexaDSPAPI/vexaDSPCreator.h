#pragma once
// The root object of every DSP plug-in: a QObject that also derives from
// vexaDSPCreator, registers its DSP types in its constructor and answers the
// interface id below through qt_metacast (Q_INTERFACES(vexaDSPCreator)):
//
//   class MyCreator : public QObject, public vexaDSPCreator
//   {
//       Q_OBJECT
//       Q_PLUGIN_METADATA(IID "com.qelsoundlabs.varnel.mycreator")
//       Q_INTERFACES(vexaDSPCreator)
//   public:
//       MyCreator() { registerDSP("Mine", &makeMine, 0); }
//   };
//
// A plug-in file is a CMake MODULE "<Name>.plugin" made with vexa_add_plugin
// (hidden visibility; only Qt's plug-in entry is exported).
//
// The order of the virtual operations is shared with every plug-in: append,
// never insert. Main thread only.

#include "vexaDSPAPI/vexaDSP.h"

#include <boost/function.hpp>

#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>

class vexaDSPCreator
{
public:
    /// Makes one DSP from the five creation values; returns its vexaDSP part
    /// (count 0), or null when it cannot.
    using Factory = boost::function<vexaDSP*(qel::INode* parent, const QString& name, StateMap* map,
                                             const QString& typeName, qvStreamInfo* info)>;

    vexaDSPCreator() = default;
    /// Empties the registry.
    virtual ~vexaDSPCreator();

    /// The registered factory's object for `typeName` (exact, case-sensitive),
    /// all five values passed on unchanged; null for a name never registered.
    /// A name registered with an empty factory throws boost::bad_function_call.
    virtual vexaDSP* createDSP(qel::INode* parent, const QString& name, StateMap* map,
                               const QString& typeName, qvStreamInfo* info);
    /// Every registered name in QString order (UTF-16 code units), whatever
    /// the order of registration.
    virtual QStringList typeNames() const;
    /// Registers or replaces `typeName`. The type code (1 synth instrument, 2
    /// effect or metronome, 0 audio playback and test voices) is kept for the
    /// plug-in's own use; the program does not act on it.
    virtual void registerDSP(const QString& typeName, Factory factory, int typeCode);

    /// The type code of a registered name, or -1.
    int typeCode(const QString& typeName) const;

private:
    struct Entry
    {
        int32_t typeCode = 0;
        Factory factory;
    };
    QMap<QString, Entry> m_registry;
};

Q_DECLARE_INTERFACE(vexaDSPCreator, "com.oclo.vexa.dspcreator/1.0")
