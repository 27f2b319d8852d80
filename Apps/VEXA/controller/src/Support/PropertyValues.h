#pragma once
// Typed reads and writes of single properties for the controllers: a text
// state (StringTranslator), a list of texts (StringListTranslator) and a
// switch (TwoStateTranslator, action triggers included). A
// write goes through the property's translator like any other writer's, so
// filters, observers and the undo manager see it. A property of another
// kind reads as empty and ignores writes.
//
// Owner thread of the state map.

#include <QString>
#include <QStringList>

class Property;

namespace controllers {

QString text(const Property* property);
void setText(Property* property, const QString& text);
QStringList entries(const Property* property);
void setEntries(Property* property, const QStringList& entries);
bool isOn(const Property* property);
void setOn(Property* property, bool on);

} // namespace controllers
