/*
 * Gives Qt's meta-type system the unqualified names of nested enumerations and of an int list,
 * because a queued connection finds the type of an argument to copy by the name its signal spells.
 */
#include "controller/Tactilink/PersonalityTypes.h"

#include <QList>
#include <QMetaType>

namespace qel::Tactilink::Scripted {

void registerEnumMetaTypes()
{
    qRegisterMetaType<Navigation::NavigationButton>("NavigationButton");
    qRegisterMetaType<Transport::TransportButton>("TransportButton");
    qRegisterMetaType<Display::ViewArea>("ViewArea");
    qRegisterMetaType<Control::ControlButtonAction>("ControlButtonAction");
    qRegisterMetaType<ControlGroup::GroupButtonAction>("GroupButtonAction");
    qRegisterMetaType<QList<int>>("QList<int>");
}

} // namespace qel::Tactilink::Scripted
