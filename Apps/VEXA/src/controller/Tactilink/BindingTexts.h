#pragma once
// What a personality shows of a binding: the name of the bound parameter,
// and its value as text (the binding's own text state when it has one that
// holds a value, else the value state's text form), optionally shortened
// for the device's display (abbreviateText; a desired length of 0 keeps the
// whole text). Anything missing on the way gives the empty text.
//
// GUI thread (the state map's owner).

#include <QString>

class Property;
class StateMap;
struct ParameterBinding;

namespace qel::Tactilink {

/// The text of `property`'s value; empty when it is null or holds no value.
QString propertyText(const Property* property);
/// `text` shortened to `desiredLength` UTF-8 bytes; 0 or an empty text:
/// unchanged.
QString shortened(const QString& text, int desiredLength);

/// The name of the parameter `binding` (may be null) is bound to.
QString bindingName(const ParameterBinding* binding, int desiredLength);
/// The text of its value.
QString bindingText(const ParameterBinding* binding, int desiredLength);
/// The display name of the instrument whose id `currentInstrument` (may be
/// null) holds: "/Client/Instruments/<id>/DisplayName", looked up now.
QString currentInstrumentName(StateMap* map, const Property* currentInstrument, int desiredLength);

} // namespace qel::Tactilink
