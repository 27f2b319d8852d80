/*
 * Keeps a registry from type name to factory and type code. registerDSP fills it, and createDSP
 * finds the exact name and passes its arguments on to the stored factory.
 */
#include "vexaDSPAPI/vexaDSPCreator.h"

vexaDSPCreator::~vexaDSPCreator()
{
    m_registry.clear();
}

vexaDSP* vexaDSPCreator::createDSP(qel::INode* parent, const QString& name, StateMap* map,
                                   const QString& typeName, qvStreamInfo* info)
{
    const auto it = m_registry.constFind(typeName);
    // An unknown name gives null, while a registered but empty factory throws when called.
    if (it == m_registry.constEnd())
        return nullptr;
    return it->factory(parent, name, map, typeName, info);
}

QStringList vexaDSPCreator::typeNames() const
{
    return m_registry.keys();
}

void vexaDSPCreator::registerDSP(const QString& typeName, Factory factory, int typeCode)
{
    Entry& entry = m_registry[typeName];
    entry.typeCode = typeCode;
    entry.factory = std::move(factory);
}

int vexaDSPCreator::typeCode(const QString& typeName) const
{
    const auto it = m_registry.constFind(typeName);
    return it == m_registry.constEnd() ? -1 : it->typeCode;
}
