/*
 * Registers under the type name "Plexa" a factory that builds a new PlexaDSP from the parent,
 * name, state map and stream info handed in.
 */
#include "PlexaCreator.h"

#include "PlexaDSP.h"

namespace {

/// The type code of a synth instrument.
constexpr int kInstrumentType = 1;

} // namespace

PlexaCreator::PlexaCreator()
{
    registerDSP(QStringLiteral("Plexa"),
                [](qel::INode* parent, const QString& name, StateMap* map, const QString& typeName,
                   qvStreamInfo* info) -> vexaDSP* { return new PlexaDSP(parent, name, map, typeName, info); },
                kInstrumentType);
}
