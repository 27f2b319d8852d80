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
/// A double (DoubleTranslator); 0 for another kind.
double number(const Property* property);
void setNumber(Property* property, double value);
/// A number as a message names it: the shortest text that reads back as the
/// same double, so that a value from a file is named as it was written
/// there ("262144.125", not rounded to six digits); "nan", "inf", "-inf".
QString numberText(double value);
/// An integer (IntegerTranslator); 0 for another kind.
int integer(const Property* property);
void setInteger(Property* property, int value);
/// A normalised float (NormalizedFloatTranslator): its 0..1 value, and the
/// value in its own unit (the range and curve applied); 0 for another kind.
float normalized(const Property* property);
void setNormalized(Property* property, float value);
float unnormalized(const Property* property);
/// The current index of a string list; -1 for another kind.
int listIndex(const Property* property);
void setListIndex(Property* property, int index);

// The presentation flags of a controller-drivable state (switches, string
// lists: ExternalControllerTranslator). Setting one changes neither the
// value nor the undo stack's record of it; a state of another kind reads
// false and ignores the write.
bool isFlashing(const Property* property);
void setFlashing(Property* property, bool on);
bool isEditable(const Property* property);
void setEditable(Property* property, bool on);
/// The state's last change touched its presentation only (flashing,
/// editable, a learned assignment): observers acting on values skip it.
bool isPresentationChange(const Property* property);
QStringList entries(const Property* property);
void setEntries(Property* property, const QStringList& entries);
bool isOn(const Property* property);
void setOn(Property* property, bool on);

} // namespace controllers
