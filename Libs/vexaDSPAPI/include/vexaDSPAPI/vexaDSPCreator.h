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
//       MyCreator() { registerTypes(kTypes); }
//   };
//
// with a type table in the creator's source, one row per DSP type:
//
//   const vexaDSPCreator::TypeRow kTypes[] = {
//       {"Mine", &vexaDSPCreator::construct<MineDSP>, vexaDSPCreator::TypeCode::PlaybackOrTest},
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

#include <cstddef>
#include <cstdint>
#include <new>

class vexaDSPCreator
{
public:
    /// Makes one DSP from the five creation values; returns its vexaDSP part
    /// (count 0), or null when it cannot.
    using Factory = boost::function<vexaDSP*(qel::INode* parent, const QString& name, StateMap* map,
                                             const QString& typeName, qvStreamInfo* info)>;

    /// What a type is. Kept with its name for the plug-in's own use: the
    /// program does not act on it.
    enum class TypeCode : int32_t {
        PlaybackOrTest = 0,    ///< audio playback of audio clips, test voices
        Synth = 1,             ///< a synth instrument
        EffectOrMetronome = 2, ///< an insert or master effect, the metronome
    };
    /// One row of a plug-in's type table.
    struct TypeRow
    {
        const char* typeName;
        vexaDSP* (*create)(qel::INode* parent, const QString& name, StateMap* map, const QString& typeName,
                           qvStreamInfo* info);
        TypeCode typeCode;
    };
    /// The factory of a table row: a new T, constructed as the most derived
    /// object from the five values, as its vexaDSP part; null when memory
    /// runs out.
    template <class T>
    static vexaDSP* construct(qel::INode* parent, const QString& name, StateMap* map, const QString& typeName,
                              qvStreamInfo* info)
    {
        return new (std::nothrow) T(parent, name, map, typeName, info);
    }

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

    /// Registers the rows of a type table in their order.
    template <size_t N>
    void registerTypes(const TypeRow (&rows)[N])
    {
        for (const TypeRow& row : rows)
            registerDSP(QString::fromUtf8(row.typeName), row.create, int(row.typeCode));
    }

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
